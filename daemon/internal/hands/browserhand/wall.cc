/*
 * Decides which web addresses a browser may open and how serious an action on a page element or
 * link is. Wall holds a list of allowed hosts, and Check runs an address through scheme,
 * character, authority and host tests, returning an empty string for a pass or a short reason for
 * a refusal. Classify and ClassifyURL turn element facts or a bare address into a kind plus a
 * reason, and Changed compares two such kinds by rank. IsSecret and Typeable judge form fields.
 * The pattern tests share one set of compiled expressions.
 */
#include "internal/hands/browserhand/wall.h"

#include <re2/re2.h>

#include <algorithm>
#include <sstream>

#include "internal/base/text.h"
#include "internal/hands/browserhand/text.h"
#include "internal/hands/engine.h"

namespace quiv::browserhand {

namespace {

// Page text is cut before it meets a pattern: a page decides how long its labels are.
constexpr size_t kMaxPageText = 2000;

// The stems in del and pay end in \w*, so "delet" also catches "deleted" and "deleting". Classify
// tries these patterns in a fixed order, so widening one can take labels away from a later one.
struct Patterns {
  RE2 del{
      R"((?i)\b(delet|remov|cancel|discard|eras|unsubscrib|deactivat|clos(e|ing) (my |your |the )?account|clear (all|cart|history)|empty (the |my |your )?(cart|trash|basket))\w*)"};
  RE2 pay{R"((?i)\b(pay|payment|purchas|buy|checkout and pay|proceed to pay|donat|subscrib)\w*)"};
  RE2 order{
      R"((?i)\b(place (your |the |my )?order|order now|confirm (the |my |your )?(order|booking)|book( now| tickets?| seats?)?|reserv|finali[sz]e|complete (the |my |your )?(order|booking|purchase))\b)"};
  RE2 send{
      R"((?i)\b(send|post|publish|reply|forward|invite|share|tweet|submit (a )?(review|comment|message))\b)"};
  RE2 download{R"((?i)\b(download|export|save as|get (the )?(invoice|receipt|ticket))\b)"};
  RE2 submit{
      R"((?i)\b(submit|sign ?in|sign ?up|log ?in|register|apply|save( changes)?|update|confirm|continue to|verify)\b)"};
  // The extension must be followed by ?, # or the end, so "/report.pdf?x=1" matches and "/a.pdfs"
  // does not.
  RE2 download_url{
      R"((?i)\.(pdf|zip|dmg|exe|pkg|csv|xlsx?|docx?|apk|iso|tar|gz|7z|msi|deb|rpm|ics)(\?|#|$))"};
  RE2 delete_url{R"((?i)/(delet|remov|cancel|unsubscrib|deactivat)\w*)"};
  RE2 pay_url{R"((?i)/(pay|payment|purchase|place-?order|confirm-?order|buy)(/|\?|#|$))"};
  RE2 secret{kSecret};
  RE2 postal{R"((?i)(pin ?code|postal|zip))"};
  RE2 pin{R"((?i)\bpin\b)"};
  static constexpr const char* kSecret =
      R"((?i)\b(otp|one[- ]?time|passcode|password|passwd|pwd|cvv|cvc|csc|security code|verification code|auth(entication)? code|2fa|mfa|pin|card number|card no|secret)\b)";
};

// Compiled on the first call and reused after that; initialization of a local static is
// thread-safe.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// Counts decoded characters rather than bytes, so the cut falls between characters as DecodeRune
// sees them and the result may be longer than 2000 bytes.
std::string Cut(std::string_view s) {
  size_t i = 0, n = 0, len = 1;
  while (i < s.size() && n < kMaxPageText) {
    base::DecodeRune(s, i, len);
    i += len;
    ++n;
  }
  return std::string(s.substr(0, i));
}

bool Find(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Parsed {
  std::string scheme;
  bool has_authority = false;
  bool userinfo = false;
  std::string host;  // without port and brackets
  bool ok = false;
};

// Scheme, authority and host of an absolute address, by RFC 3986's grammar; nothing else is read.
Parsed Parse(std::string_view s) {
  Parsed p;
  size_t colon = s.find(':');
  // Every early return that leaves ok false means the address could not be read, and callers must
  // not use the other fields then.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(s[0])) return p;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return p;
  }
  p.scheme = AsciiLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // Without "//" there is no authority: "http:foo" parses with ok set and an empty host, which
  // Check then refuses as malformed_url.
  if (rest.substr(0, 2) != "//") {
    p.ok = true;
    return p;
  }
  rest.remove_prefix(2);
  p.has_authority = true;
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // Stops before reading a host, so host stays empty here and callers have to test userinfo first
  // to give the right reason.
  if (auth.find('@') != std::string_view::npos) {
    p.userinfo = true;
    p.ok = true;
    return p;
  }
  std::string_view host = auth;
  // A colon inside brackets belongs to the address, not to a port: "[::1]:8080" gives host "::1",
  // and only ":8080" is checked as a port.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return p;
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after[0] != ':') return p;
      for (char c : after.substr(1)) {
        if (!IsDigit(c)) return p;
      }
    }
    for (char c : host) {
      if (!IsDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') return p;
    }
  } else {
    size_t pc = host.rfind(':');
    if (pc != std::string_view::npos) {
      for (char c : host.substr(pc + 1)) {
        if (!IsDigit(c)) return p;
      }
      host = host.substr(0, pc);
    }
    // A percent sign would let the browser decode a host that the wall never saw.
    for (char c : host) {
      // The cast keeps bytes above 0x7F from turning negative where char is signed, which would
      // make them count as control characters.
      if (c == '%' || c == '[' || c == ']' || c == '<' || c == '>' || c == '^' || c == '|' || c == '"' ||
          c == '`' || c == '{' || c == '}' || static_cast<unsigned char>(c) < 0x21) {
        return p;
      }
    }
  }
  p.host = std::string(host);
  p.ok = true;
  return p;
}

// Gives list entries and addresses one spelling: " Example.COM. " becomes "example.com". Only one
// trailing dot is dropped.
std::string NormalHost(std::string_view h) {
  std::string s = AsciiLower(Trim(h));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// Blank entries are dropped. With no entries left, HostOK refuses every host.
Wall::Wall(const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    std::string n = NormalHost(h);
    if (!n.empty()) hosts_.push_back(std::move(n));
  }
}

Wall NewWall(const std::vector<std::string>& hosts) { return Wall(hosts); }

bool Wall::HostOK(std::string_view host) const {
  std::string h(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  h = AsciiLower(h);
  if (h.empty()) return false;
  for (const auto& a : hosts_) {
    if (hands::HostCovers(h, a)) return true;
  }
  return false;
}

std::string Wall::Check(std::string_view address) const {
  std::string_view s = Trim(address);
  if (s.empty()) return "malformed_url";
  size_t colon = s.find(':');
  // The scheme is judged before the length and character tests, so "javascript:a b" is reported as
  // scheme_blocked, not malformed_url. An address without a scheme can land here too: in
  // "example.com:8080" the part before the colon reads as a scheme and is blocked.
  if (colon != std::string_view::npos && colon >= 1 && colon <= 31 && IsAlpha(s[0])) {
    bool word = true;
    for (size_t i = 1; i < colon; ++i) {
      char c = s[i];
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') word = false;
    }
    if (word) {
      std::string w = AsciiLower(s.substr(0, colon));
      if (w != "http" && w != "https") return "scheme_blocked";
    }
  }
  if (s.size() > 8192) return "malformed_url";
  for (char c : s) {
    // Browsers drop tabs and line breaks inside an address and treat a backslash as a slash, so
    // letting these through could make Parse see a different host from the one the browser opens.
    if (c == '\0' || c == '\r' || c == '\n' || c == '\t' || c == '\\' || c == ' ') return "malformed_url";
  }
  Parsed p = Parse(s);
  if (!p.ok) {
    // No scheme at all is a scheme refusal, as for any address that is not http or https.
    return s.find(':') == std::string_view::npos ? "scheme_blocked" : "malformed_url";
  }
  // Still needed after the earlier scheme test, which skips schemes longer than 31 characters.
  if (p.scheme != "http" && p.scheme != "https") return "scheme_blocked";
  if (p.userinfo) return "userinfo_blocked";
  if (p.host.empty()) return "malformed_url";
  if (!HostOK(p.host)) return "host_blocked";
  return "";
}

// Does not consult the allowed list; an empty result means there is no usable http or https host.
std::string HostOf(std::string_view address) {
  Parsed p = Parse(Trim(address));
  if (!p.ok || p.userinfo || (p.scheme != "http" && p.scheme != "https")) return "";
  return NormalHost(p.host);
}

// The first match wins, so order sets the outcome: "Cancel order" is delete rather than order, and
// "Submit review" is send rather than submit. Label words and link address are tested together for
// delete, pay and download.
Class Classify(const Facts& f) {
  const Patterns& pt = P();
  std::string words = Cut(AsciiLower(f.name + " " + f.label));
  std::string tag = AsciiLower(f.tag), type = AsciiLower(f.type), role = AsciiLower(f.role);
  std::string link = tag == "a" ? Cut(AsciiLower(f.href)) : "";
  bool button_like =
      tag == "button" || role == "button" ||
      (tag == "input" && (type == "submit" || type == "button" || type == "image" || type == "reset"));
  auto in_link = [&](const RE2& re) { return !link.empty() && Find(re, link); };
  if (Find(pt.del, words) || in_link(pt.delete_url)) return {"delete", "label_delete"};
  if (Find(pt.pay, words) || in_link(pt.pay_url)) return {"pay", "label_pay"};
  if (Find(pt.order, words)) return {"order", "label_order"};
  if (Find(pt.send, words)) return {"send", "label_send"};
  if (Find(pt.download, words) || f.download || in_link(pt.download_url)) return {"download", "download"};
  // In HTML a button with no type attribute submits its form, hence the empty type.
  if (f.in_form && ((tag == "input" && (type == "submit" || type == "image")) ||
                    (tag == "button" && (type.empty() || type == "submit")))) {
    return {"submit", "form_submit"};
  }
  if ((tag == "button" || tag == "input") && type == "submit") return {"submit", "form_submit"};
  if (button_like && Find(pt.submit, words)) return {"submit", "label_submit"};
  // A button or link with neither name nor label gives no clue to its effect, so it is ranked as
  // submit instead of a plain click.
  bool blank = Trim(f.name).empty() && Trim(f.label).empty();
  if ((!button_like && tag != "a") || !blank) return {"click", "plain"};
  return {"submit", "unlabeled"};
}

// Has only the address to go by, so it never yields order, send or submit. "/delete/report.pdf" is
// delete because that test comes first.
Class ClassifyURL(std::string_view address) {
  const Patterns& pt = P();
  std::string a = AsciiLower(address);
  if (Find(pt.delete_url, a)) return {"delete", "url_delete"};
  if (Find(pt.pay_url, a)) return {"pay", "url_pay"};
  if (Find(pt.download_url, a)) return {"download", "url_download"};
  return {"click", "plain"};
}

// True when the current kind ranks higher than the approved one, or differs from it within the
// same nonzero rank: click to submit and pay to send both count, submit to click does not. A kind
// missing from rank gets 0, so a new serious kind must be added there.
bool Changed(std::string_view approved, std::string_view current) {
  auto rank = [](std::string_view k) {
    if (k == "delete") return 2;
    if (k == "pay" || k == "send" || k == "order" || k == "submit" || k == "download") return 1;
    return 0;
  };
  int a = rank(approved), c = rank(current);
  return c > a || (c == a && c > 0 && approved != current);
}

bool IsSecret(const Facts& f) {
  if (f.marked || AsciiLower(f.type) == "password") return true;
  // The autocomplete value may hold several space-separated tokens, so "billing cc-number" is
  // caught by its second one.
  std::istringstream ac(AsciiLower(f.autocomplete));
  for (std::string tok; ac >> tok;) {
    if (tok == "one-time-code" || tok == "current-password" || tok == "new-password" ||
        tok.rfind("cc-", 0) == 0) {
      return true;
    }
  }
  const Patterns& pt = P();
  std::string text = Cut(AsciiLower(f.field_name + " " + f.name + " " + f.label));
  // "Pin code" can mean a postal code, so those words are blanked before the secret test. Other
  // words remain: "zip and password" is still secret.
  if (Find(pt.postal, text)) {
    RE2::GlobalReplace(&text, pt.postal, " ");
    RE2::GlobalReplace(&text, pt.pin, " ");
  }
  return Find(pt.secret, text);
}

bool Typeable(const Facts& f) {
  std::string tag = AsciiLower(f.tag);
  if (tag == "textarea" || f.editable) return true;
  if (tag != "input") return false;
  // The empty entry covers an input with no type, which HTML treats as text. Types not listed,
  // such as checkbox or file, are refused.
  static const char* kTypes[] = {"",         "text", "search", "email", "tel",   "url",           "number",
                                 "password", "date", "time",   "week",  "month", "datetime-local"};
  std::string type = AsciiLower(f.type);
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return type == t; });
}

// Removes the leading inline flag, so whoever uses the result must ask for case-insensitive
// matching or lower the text first, as IsSecret does.
std::string SecretPattern() {
  std::string s = Patterns::kSecret;
  if (s.rfind("(?i)", 0) == 0) s.erase(0, 4);
  return s;
}

}  // namespace quiv::browserhand
