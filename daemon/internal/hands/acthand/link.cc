/*
 * Decides whether a link or a file may be opened and gathers the notes to show about a link;
 * nothing is opened here. CheckLink tests the whole text first, then hands mail links to
 * CheckMailto and takes web links apart itself. The first check that fails ends the work with a
 * reason and a message, so the order decides which refusal is reported. An accepted link comes
 * back as a LinkCheck with its scheme and notes, and for web links the host as typed and in ASCII.
 * CheckOpenable tests a path in the same stepwise way, using two fixed sets of extensions.
 */
#include "internal/hands/acthand/link.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include <utf8proc.h>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"

namespace quiv::acthand {

namespace {

constexpr std::string_view kSiteUnusable = "the site's name is not usable";
constexpr std::string_view kNoSite = "the link does not name a site";

base::Error BadLink(std::string_view msg) { return hands::Refuse("bad_link", std::string(msg)); }

std::string Lower(std::string_view s) {
  std::string out;
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    int r = base::DecodeRune(s, i, len);
    if (r < 0) {
      out.append(s.substr(i, len));
      continue;
    }
    base::AppendRune(out, r < 0x80 ? (r >= 'A' && r <= 'Z' ? r + 32 : r) : utf8proc_tolower(r));
  }
  return out;
}

// A negative r stands for bytes that did not decode. This test and the next are false for it, so
// SanitizeLine checks r < 0 itself.
bool IsControl(int r) { return (r >= 0 && r <= 0x1f) || (r >= 0x7f && r <= 0x9f); }
bool IsFormat(int r) { return r >= 0 && utf8proc_category(r) == UTF8PROC_CATEGORY_CF; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_space reads "+" as a space (query form). False on a bad escape.
bool Unescape(std::string_view s, bool plus_space, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two more characters: in "%41" i + 2 is 2 and the size is 3, which passes,
      // while "%4" has size 2 and fails. On failure out keeps what was decoded so far.
      if (i + 2 >= s.size()) return false;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // The result may be any byte. %0A gives a line feed that CheckLink saw only as three plain
      // characters, so decoded addresses go through SanitizeLine before they are put in a note.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plus_space && s[i] == '+') {
      out->push_back(' ');
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

bool EscapesValid(std::string_view s) {
  std::string ignored;
  return Unescape(s, false, &ignored);
}

struct IP {
  bool v4 = false;
  unsigned char b[16] = {};
};

std::optional<IP> ParseIP(std::string_view host) {
  std::string h(host);
  IP ip;
  in_addr a4{};
  // inet_pton takes only the full four-part form, so 127.1 and 2130706433 are no addresses here
  // and are left for OddNumericHost to catch.
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.b, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    std::memcpy(ip.b, &a6, 16);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.b, mapped, 12) == 0) {
      ip.v4 = true;
      std::memmove(ip.b, ip.b + 12, 4);
    }
    return ip;
  }
  return std::nullopt;
}

bool LocalIP(const IP& ip) {
  const unsigned char* b = ip.b;
  if (ip.v4) {
    // The mask covers 172.16 to 172.31: 20 & 0xf0 is 16 and matches, 32 & 0xf0 is 32 and does not.
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  }
  bool zero = true;
  for (int i = 0; i < 15; ++i) zero = zero && b[i] == 0;
  if (zero && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
  if ((b[0] & 0xfe) == 0xfc) return true;               // fc00::/7
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;         // fe80::/10
}

std::string_view DropDot(std::string_view h) {
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return h;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// kv alternates names and values. The views may point at temporaries such as a SanitizeLine
// result, which live until the end of the calling statement.
void Note(hands::Prepared& p, std::string_view key, std::initializer_list<std::string_view> kv = {}) {
  p.AddNote(key, kv);
}

// The authority's host part split into the site name and the port ("" without one); false when the
// port is not a number or a bracketed literal does not close.
bool SplitHostPort(std::string_view hostport, std::string* name, std::string* port) {
  port->clear();
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    *name = std::string(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    *port = std::string(rest.substr(1));
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
      *name = std::string(hostport);
      return true;
    }
    *name = std::string(hostport.substr(0, colon));
    *port = std::string(hostport.substr(colon + 1));
  }
  // An empty port passes this loop, so "a.com:" reads the same as "a.com".
  for (char c : *port)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Keeps a note on one line and shows where something was taken out: a control character, a format
// character or an undecodable sequence becomes U+FFFD and does not just vanish.
std::string SanitizeLine(std::string_view text) {
  std::string out;
  for (size_t i = 0, len = 1; i < text.size(); i += len) {
    int r = base::DecodeRune(text, i, len);
    if (r < 0 || IsControl(r) || IsFormat(r)) {
      base::AppendRune(out, 0xFFFD);
    } else {
      out.append(text.substr(i, len));
    }
  }
  return out;
}

// Encodes one label as in RFC 3492, without the "xn--". The ASCII characters come first, then the
// others in order of code point, each as a number that says how far to move on from the last
// insertion. Returns "" if that number would not fit in 32 bits. For bücher the ASCII part is
// "bcher-" and the number 745 becomes "kva".
std::string PunyEncode(std::string_view label) {
  constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kBias = 72, kN = 128;
  std::vector<uint32_t> cps;
  for (size_t i = 0, len = 1; i < label.size(); i += len) {
    int r = base::DecodeRune(label, i, len);
    cps.push_back(r < 0 ? 0xFFFD : static_cast<uint32_t>(r));
  }
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  // Sets the bias for the next number from the size of the last one, so that numbers of similar
  // size take few digits. After the 745 of bücher, 745 / 700 is 1 and the new bias is 36 * 1 / 39,
  // which is 0.
  auto adapt = [&](uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (uint32_t c : cps)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  uint32_t b = static_cast<uint32_t>(out.size()), h = b;
  // Without ASCII characters there is no delimiter. An all-ASCII label would end in "-", but
  // PunyHost copies such labels and does not call this for them.
  if (b > 0) out.push_back('-');
  uint32_t n = kN, delta = 0, bias = kBias;
  while (h < cps.size()) {
    // Finds the smallest code point not yet placed. There is one as long as h, the number of
    // characters placed, is below the total.
    uint32_t m = UINT32_MAX;
    for (uint32_t c : cps)
      if (c >= n && c < m) m = c;
    if (static_cast<uint64_t>(m - n) * (h + 1) + delta > UINT32_MAX) return "";
    // A step of one code point passes h + 1 possible places. For the ü of bücher, (252 - 128) * 6
    // is 744.
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t c : cps) {
      // A smaller code point is already in place and adds one position; the b before ü makes 745.
      // Wrapping round to 0 means overflow.
      if (c < n && ++delta == 0) return "";
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        // The threshold stays between 1 and 26 and marks where the number ends: a digit below it
        // is the last. 745 gives 1 + 744 % 35 = 10 (k), then 21 (v), then 0 (a).
        uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Works label by label on the lowered host and keeps empty labels, so a final dot survives. The
// result differs from Lower(host) just when some label was encoded, and the callers use that to
// decide on a note.
std::string PunyHost(std::string_view host) {
  std::string lower = Lower(host), out;
  size_t start = 0;
  while (true) {
    size_t dot = lower.find('.', start);
    std::string_view label =
        std::string_view(lower).substr(start, dot == std::string::npos ? dot : dot - start);
    bool wide = false;
    // unsigned char matters: where char is signed, bytes from 0x80 up are negative and the test
    // would miss them.
    for (unsigned char c : label) wide = wide || c >= 0x80;
    if (wide) {
      out += "xn--";
      out += PunyEncode(label);
    } else {
      out.append(label);
    }
    if (dot == std::string::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

// A browser takes a host whose last label is a number for an IPv4 address, so 127.1 leads to
// 127.0.0.1. Full addresses are sorted out first; after that the last label decides.
bool OddNumericHost(std::string_view host) {
  if (ParseIP(host)) return false;
  std::string h = Lower(DropDot(host));
  size_t dot = h.rfind('.');
  std::string last = dot == std::string::npos ? h : h.substr(dot + 1);
  if (last.rfind("0x", 0) == 0) return true;
  // The loop below would call an empty label a number.
  if (last.empty()) return false;
  for (char c : last)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsLocalHost(std::string_view host) {
  std::string h = Lower(DropDot(host));
  // Must come before the test for a dot: 2001:db8::1 has none and would pass for a local name.
  if (auto ip = ParseIP(h)) return LocalIP(*ip);
  if (h.find('.') == std::string::npos) return true;
  for (std::string_view end :
       {".local", ".localhost", ".internal", ".lan", ".home.arpa", ".corp", ".intranet"})
    if (EndsWith(h, end)) return true;
  return false;
}

base::Result<std::vector<std::string>> SplitAddrs(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string decoded;
  // Decoding comes before the split, so %2C separates addresses just as a comma does.
  if (!Unescape(text, false, &decoded)) return base::Fail(BadLink("the mail address does not read"));
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t comma = decoded.find(',', start);
    std::string_view piece = std::string_view(decoded).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    piece = base::TrimSpace(piece);
    if (!piece.empty()) {
      size_t at = piece.find('@');
      bool one = at != std::string_view::npos && at > 0 && at + 1 < piece.size() &&
                 piece.find('@', at + 1) == std::string_view::npos;
      // Turns down forms with a display name in quotes or an address in angle brackets, which can
      // hold a single @ and pass the test above.
      if (!one || piece.find_first_of("<>\"") != std::string_view::npos)
        return base::Fail(BadLink("a mail address is not name@site"));
      out.emplace_back(piece);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

base::Result<LinkCheck> CheckMailto(std::string_view rest) {
  if (rest.substr(0, 2) == "//") return base::Fail(BadLink("a mailto link has no site part"));
  size_t q = rest.find('?');
  std::string_view addr_part = rest.substr(0, q);
  std::string_view field_part = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  auto cut = [](std::string_view s) { return s.substr(0, s.find('#')); };
  addr_part = cut(addr_part);
  field_part = cut(field_part);

  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t start = 0; start < field_part.size();) {
    size_t amp = field_part.find('&', start);
    std::string_view pair = field_part.substr(start, amp == std::string_view::npos ? amp : amp - start);
    start = amp == std::string_view::npos ? field_part.size() : amp + 1;
    if (pair.empty()) continue;
    // "a=1;b=2" can be read as one field or as two, so it is refused and not shown in just one of
    // the readings.
    if (pair.find(';') != std::string_view::npos)
      return base::Fail(BadLink("the mail link's fields do not read"));
    size_t eq = pair.find('=');
    std::string name, value;
    // Names are decoded before they are compared, so %61ttach is found as attach below. Without
    // "=" the whole pair is the name and the value is empty.
    if (!Unescape(pair.substr(0, eq), true, &name) ||
        !Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, &value))
      return base::Fail(BadLink("the mail link's fields do not read"));
    fields.emplace_back(std::move(name), std::move(value));
  }
  for (const auto& [name, value] : fields)
    if (Lower(name).rfind("attach", 0) == 0) return base::Fail(BadLink("a mail link can not attach a file"));

  auto to = SplitAddrs(addr_part);
  if (!to) return base::Fail(to.error());
  std::vector<std::string> cc, bcc;
  for (const auto& [name, value] : fields) {
    std::string lname = Lower(name);
    bool addressed = lname == "to" || lname == "cc" || lname == "bcc";
    // Runs for other fields too, where a failure is ignored: a subject such as "hi" is no address.
    auto got = SplitAddrs(value);
    if (!got) {
      if (addressed) return base::Fail(got.error());
      continue;
    }
    // For a field that holds no addresses this names bcc, but nothing is added because addressed
    // is false.
    auto& list = lname == "to" ? *to : lname == "cc" ? cc : bcc;
    if (addressed) list.insert(list.end(), got->begin(), got->end());
  }

  LinkCheck out;
  out.scheme = "mailto";
  if (to->empty() && cc.empty() && bcc.empty()) {
    Note(out.prep, "note_mail_empty");
    return out;
  }
  Note(out.prep, "note_mail_new");
  for (const auto& a : *to) Note(out.prep, "note_mail_to", {"addr", SanitizeLine(a)});
  for (const auto& a : cc) Note(out.prep, "note_mail_cc", {"addr", SanitizeLine(a)});
  for (const auto& a : bcc) Note(out.prep, "note_mail_bcc", {"addr", SanitizeLine(a)});
  for (const auto* list : {&*to, &cc, &bcc}) {
    for (const auto& a : *list) {
      // SplitAddrs lets through only pieces with one @ and text on both sides, so the find
      // succeeds and the domain is not empty.
      std::string domain = a.substr(a.find('@') + 1);
      std::string ascii = PunyHost(domain);
      if (ascii != Lower(domain))
        Note(out.prep, "note_mail_site", {"domain", SanitizeLine(domain), "ascii", SanitizeLine(ascii)});
    }
  }
  return out;
}

base::Result<LinkCheck> CheckLink(std::string_view link) {
  // The limit counts characters, not bytes, and the encoding is tested before the count. The loops
  // below can then rely on valid UTF-8.
  if (link.empty() || !base::IsValidUtf8(link) || base::RuneCount(link) > kMaxLinkChars)
    return base::Fail(hands::Refuse("bad_args", "the link is empty, not text, or too long to show in full"));

  size_t colon = link.find(':');
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool scheme_ok = colon != std::string_view::npos && colon > 0 && letter(link[0]);
  for (size_t i = 1; scheme_ok && i < colon; ++i) {
    char c = link[i];
    scheme_ok = letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return base::Fail(BadLink("the link has no scheme"));
  std::string scheme = Lower(link.substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "mailto")
    return base::Fail(hands::Refuse("scheme_not_allowed", "only http, https and mailto links open"));

  for (size_t i = 0, len = 1; i < link.size(); i += len) {
    int r = base::DecodeRune(link, i, len);
    // Covers the whole link and comes before the mail branch, so both kinds pass it. A browser
    // reads a backslash as a slash: with a.com\@b.com it goes to a.com, although b.com stands
    // after the @.
    if (base::IsSpaceRune(r) || IsControl(r) || IsFormat(r) || r == '\\')
      return base::Fail(BadLink("the link holds a space, a control character or a backslash"));
  }
  if (scheme == "mailto") return CheckMailto(link.substr(colon + 1));

  std::string_view rest = link.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return base::Fail(BadLink(kNoSite));
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view path_frag = tail;
  // In "/x?q=%zz#f" the path is "/x" and the fragment "f"; q=%zz is not tested. Without a "?"
  // path_frag is the whole tail, fragment included.
  if (size_t qm = tail.find('?'); qm != std::string_view::npos) {
    // The query is read as it is; the path before it and a fragment after it must unescape.
    std::string_view frag = tail.substr(qm);
    size_t hash = frag.find('#');
    path_frag = tail.substr(0, qm);
    if (hash != std::string_view::npos && !EscapesValid(frag.substr(hash + 1)))
      return base::Fail(BadLink(kNoSite));
  }
  if (authority.empty() || !EscapesValid(path_frag)) return base::Fail(BadLink(kNoSite));
  if (authority.find('@') != std::string_view::npos)
    return base::Fail(
        hands::Refuse("link_has_credentials", "a name and password before the site hide where it goes"));

  std::string name, port;
  if (!SplitHostPort(authority, &name, &port)) return base::Fail(BadLink(kNoSite));
  // The empty test comes first because front() on an empty string is undefined. The authority
  // ":443" ends up here, as it has a port but no name.
  if (name.empty() || name.find('%') != std::string::npos || name.front() == '.' ||
      name.find("..") != std::string::npos)
    return base::Fail(BadLink(kSiteUnusable));
  for (size_t i = 0, len = 1; i < name.size(); i += len) {
    int r = base::DecodeRune(name, i, len);
    // A browser turns these into plain characters when it normalizes the name: U+3002 acts as a
    // dot, so a name that looks like one label becomes two.
    if (r == 0x3002 || (r >= 0xFF00 && r <= 0xFFEF))
      return base::Fail(BadLink(
          "the site's name has full-width letters or dots that a browser would read as other characters"));
  }
  if (OddNumericHost(name))
    return base::Fail(
        BadLink("the site is a number written in a short form a browser reads as another address"));

  LinkCheck out;
  out.scheme = scheme;
  out.host = name;
  out.ascii_host = PunyHost(name);
  Note(out.prep, "note_site_exact", {"host", SanitizeLine(port.empty() ? name : name + ":" + port)});
  if (out.ascii_host != Lower(name))
    Note(out.prep, "note_site_ascii", {"ascii", SanitizeLine(out.ascii_host)});
  if (scheme == "http") Note(out.prep, "note_http");
  if (IsLocalHost(name)) Note(out.prep, "note_local");
  Note(out.prep, "note_browser");
  return out;
}

namespace {

// Extensions in lower case, without the dot. The set matters most for folders, since bundles are
// folders and no other test stops them. A regular file with one of these would also fail the
// Documents test, so there it just picks the message.
const std::set<std::string>& Runnable() {
  static const std::set<std::string> s = {
      "app",     "command", "tool",        "terminal", "sh",  "bash",      "zsh",          "csh",
      "ksh",     "fish",    "pkg",         "mpkg",     "dmg", "iso",       "workflow",     "action",
      "scpt",    "scptd",   "applescript", "osax",     "jar", "desktop",   "appimage",     "run",
      "bin",     "exe",     "msi",         "bat",      "cmd", "ps1",       "vbs",          "scr",
      "lnk",     "rdp",     "webloc",      "inetloc",  "url", "fileloc",   "mobileconfig", "prefpane",
      "saver",   "plugin",  "kext",        "dylib",    "xpc", "framework", "bundle",       "wdgt",
      "service", "shortcut"};
  return s;
}

const std::set<std::string>& Documents() {
  static const std::set<std::string> s = {
      "txt",  "md",   "markdown", "rtf", "pdf",  "csv",  "tsv",     "json", "log",  "doc",
      "docx", "odt",  "pages",    "xls", "xlsx", "ods",  "numbers", "ppt",  "pptx", "odp",
      "key",  "epub", "png",      "jpg", "jpeg", "gif",  "webp",    "heic", "tif",  "tiff",
      "bmp",  "mp3",  "m4a",      "wav", "aac",  "flac", "mp4",     "m4v",  "mov",  "webm"};
  return s;
}

base::Error NotOpenable(std::string_view msg) { return hands::Refuse("not_openable", std::string(msg)); }

}  // namespace

bool HasOpenWith(const std::string& path) {
  std::vector<char> buf(65536);
  ssize_t n = ::llistxattr(path.c_str(), buf.data(), buf.size());
  // When the attributes can not be read for some other reason the answer is true, so CheckOpenable
  // refuses the file.
  if (n < 0) return !(errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENODATA);
  // The names lie one after another, each ended by a zero byte, which the + 1 steps over.
  for (ssize_t i = 0; i < n;) {
    std::string name(buf.data() + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    if (Lower(name).find("openwith") != std::string::npos) return true;
  }
  return false;
}

base::Status CheckOpenable(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, where stat would describe its target. A failure of another
  // kind, such as a lack of permission, gives the same message.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(NotOpenable("it is not there"));
  if (S_ISLNK(st.st_mode)) return base::Fail(NotOpenable("a link to a file does not open"));
  // Trailing slashes go first: "/x/Tools.app/" would otherwise have an empty last part and no
  // extension to test.
  std::string_view base_name = path;
  while (base_name.size() > 1 && base_name.back() == '/') base_name.remove_suffix(1);
  if (size_t slash = base_name.rfind('/'); slash != std::string_view::npos)
    base_name.remove_prefix(slash + 1);
  size_t dot = base_name.rfind('.');
  // Just the last extension counts, so report.pdf.exe is exe. A name that ends in a dot has an
  // empty extension, which is in neither set.
  std::string ext = dot == std::string_view::npos ? "" : Lower(base_name.substr(dot + 1));
  if (dot != std::string_view::npos && Runnable().count(ext))
    return base::Fail(NotOpenable("a program, a script, an installer or a bundle does not open"));
  // Folders leave here, after the bundle test and before the mode test, since folders normally
  // carry the run bits.
  if (S_ISDIR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) return base::Fail(NotOpenable("only a file or a folder opens"));
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))
    return base::Fail(NotOpenable("a file that can run does not open"));
  if (dot == std::string_view::npos || !Documents().count(ext))
    return base::Fail(NotOpenable("only a document, a picture, a sound or a video opens"));
  if (HasOpenWith(path)) return base::Fail(NotOpenable("a file that names its own app does not open"));
  return {};
}

}  // namespace quiv::acthand
