/*
 * Splits URL texts into parts, joins them again, resolves references and converts between raw and
 * escaped text. ParseUrl is the strict parser: ParseAnyUrl falls back to it for whatever is not
 * opaque, and ResolveReference uses it for references that bring their own authority, building the
 * others from the base's parts. A Url keeps its path and query escaped; decoding is left to
 * Segments and the unescape functions, so that an escaped delimiter is not mistaken for a real
 * one. The functions share no mutable state.
 */
#include "internal/egress/url.h"

#include <cctype>

#include "internal/base/text.h"

namespace quiv::egress {

namespace {

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// "a b/c" becomes "a+b%2Fc" for a query and "a%20b%2Fc" for a path segment, where "+" would stand
// for itself.
std::string Escape(std::string_view text, bool path_segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give a valid index below: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool keep = IsUnreserved(c);
    if (path_segment && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) keep = true;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (!path_segment && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Returns -1 for anything that is not a hex digit, since 0 is a valid value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  // Works as a stack of segments: "/a/b/../c" pushes a and b, drops b and pushes c, giving "/a/c".
  // A ".." with nothing left to drop is ignored, so "/../x" gives "/x".
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  bool trailing = false;
  size_t i = absolute ? 1 : 0;
  // The bound includes path.size() so that a closing slash yields a last empty segment, and "/a/"
  // keeps its slash.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result.push_back('/');
    result.append(out[k]);
  }
  // A path ending in "." or ".." names a directory: "/a/b/.." gives "/a/", not "/a".
  if (trailing && (result.empty() || result.back() != '/')) result.push_back('/');
  return result;
}

}  // namespace

std::string Url::Hostname() const {
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    // Without a closing bracket, everything after "[" is taken as the name.
    return end == std::string::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string Url::Port() const {
  auto colon = host.rfind(':');
  auto bracket = host.rfind(']');
  // A colon before the closing bracket belongs to the IPv6 address, so "[::1]" has no port. A host
  // ending in ":" gives "" as well, and PortOrDefault then uses the scheme's default.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return "";
  return host.substr(colon + 1);
}

std::string Url::PortOrDefault() const {
  auto p = Port();
  if (!p.empty()) return p;
  return (scheme == "https" || scheme == "wss") ? "443" : "80";
}

std::string Url::RequestTarget() const {
  std::string t = path.empty() ? "/" : path;
  // Tests has_query rather than the text, so "/x?" keeps its bare question mark.
  if (has_query) t.append("?").append(raw_query);
  return t;
}

std::string Url::String() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s.append(userinfo).append("@");
  s.append(host).append(path);
  if (has_query) s.append("?").append(raw_query);
  return s;
}

base::Result<Url> ParseUrl(std::string_view text) {
  // Captures text by reference, so once the fragment is cut off below, messages show the URL
  // without it. At most 200 bytes are quoted.
  auto fail = [&](std::string_view why) {
    std::string shown(text.substr(0, 200));
    if (text.size() > 200) shown += "...";
    return base::Failf("egress: parse {}: {}", base::Quote(shown), why);
  };
  // Refuses control characters, spaces and DEL anywhere, the fragment included; bytes from 0x80 up
  // pass.
  for (unsigned char c : text) {
    if (c < 0x21 || c == 0x7f) return fail("invalid character in URL");
  }
  std::string_view fragment;
  // The fragment goes first, so that a "?", "@" or "://" inside it is not read as part of the URL.
  auto hash = text.find('#');
  if (hash != std::string_view::npos) {
    fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  Url u;
  u.fragment = std::string(fragment);
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return fail("invalid scheme");
    }
    // Lowered here so that other code can compare schemes with plain ==.
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(colon + 3);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" ends the userinfo: "a@b@h" gives the userinfo "a@b" and the host "h".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return fail("missing host");
  u.host = std::string(authority);
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  if (!u.Port().empty()) {
    for (char c : u.Port()) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port");
    }
  }
  return u;
}

base::Result<Url> ParseAnyUrl(std::string_view text) {
  // The scheme ends at the first colon before any fragment: "x#:" has none.
  std::string_view body = text.substr(0, text.find('#'));
  const auto colon = body.find(':');
  // Whatever has a scheme-like start without "//" counts as opaque, even "localhost:8080", which
  // gives the scheme "localhost" and the opaque text "8080".
  if (colon != std::string_view::npos && colon > 0 && text.substr(colon, 3) != "://") {
    Url u;
    for (char c : body.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return ParseUrl(text);  // not a scheme: the ordinary refusal
      }
      u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // Applies ParseUrl's character rule to the whole text, and calls it so that the error is the
    // same one.
    for (unsigned char c : text) {
      if (c < 0x21 || c == 0x7f) return ParseUrl(text);
    }
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return ParseUrl(text);
    u.is_opaque = true;
    u.opaque = std::string(body.substr(colon + 1));
    const auto q = u.opaque.find('?');
    if (q != std::string::npos) {
      u.has_query = true;
      u.raw_query = u.opaque.substr(q + 1);
      u.opaque.resize(q);
    }
    const auto hash = text.find('#');
    if (hash != std::string_view::npos) u.fragment = std::string(text.substr(hash + 1));
    return u;
  }
  return ParseUrl(text);
}

std::optional<std::string> PathUnescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be present: in "a%2" the "%" is at 1 and 1 + 2 reaches the size 3, so the
    // text is malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    const int a = hex(text[i + 1]), b = hex(text[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    // The result can be any byte, "/" included ("%2F" is 2 * 16 + 15 = 47), so a decoded text must
    // not be split as a path again.
    out.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return out;
}

std::optional<std::vector<std::string>> Url::Segments() const {
  std::vector<std::string> out;
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return out;
  size_t i = 0;
  while (true) {
    const size_t j = p.find('/', i);
    // Splits first and unescapes after, so "/a%2Fb/c" gives {"a/b", "c"}. A closing slash adds an
    // empty last segment: "/a/" gives {"a", ""}.
    auto seg = PathUnescape(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

base::Result<Url> ResolveReference(const Url& base, std::string_view ref) {
  auto hash = ref.find('#');
  if (hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (ref.find("://") != std::string_view::npos && ref.find("://") < ref.find_first_of("/?")) {
    return ParseUrl(ref);
  }
  // A reference beginning with "//" names a new host and takes only the scheme from the base.
  if (ref.substr(0, 2) == "//") return ParseUrl(base.scheme + ":" + std::string(ref));
  Url u = base;
  u.fragment.clear();
  u.has_query = false;
  u.raw_query.clear();
  std::string_view path = ref;
  auto q = ref.find('?');
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(ref.substr(q + 1));
    path = ref.substr(0, q);
  }
  if (path.empty()) {
    // "?" alone is not empty: it keeps the base's path but replaces its query with an empty one.
    if (q == std::string_view::npos) {  // an empty reference is the base itself
      u.has_query = base.has_query;
      u.raw_query = base.raw_query;
    }
    return u;
  }
  if (path.front() == '/') {
    u.path = RemoveDotSegments(path);
  } else {
    // Drops what follows the base's last slash: with base "/a/b", "c" gives "/a/c", and "../c"
    // goes through "/a/../c" to "/c".
    std::string dir = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
    u.path = RemoveDotSegments(dir + std::string(path));
  }
  return u;
}

std::string QueryEscape(std::string_view text) { return Escape(text, false); }
std::string PathEscape(std::string_view text) { return Escape(text, true); }

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keeps order and repeated keys. "a=1&&b&c=x=y" gives (a, 1), (b, "") and (c, "x=y"): empty parts
// are skipped and only the first "=" separates.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // A malformed escape on either side drops that pair alone: "a=%zz&b=2" still gives (b, 2).
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace quiv::egress
