// The first form of the redaction, kept for the tests alone: each rule a global replace over the
// whole text. The fast form in redact.cc must give the same bytes for every input.
#include <re2/re2.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>

#include "internal/consent/redact_reference.h"

namespace quiv::consent::reference {
namespace {

// RE2 takes this limit for each pattern on its own, for the compiled program and the matcher's
// state cache together: 32 << 20 is 32 MiB.
constexpr int64_t kReMem = 32 << 20;

// Patterns read case as written unless they open with (?i), as no option here changes that.
std::unique_ptr<RE2> Compile(const std::string& pattern) {
  RE2::Options o;
  o.set_max_mem(kReMem);
  o.set_log_errors(false);
  return std::make_unique<RE2>(pattern, o);
}

constexpr const char* kKeyMarkerShape = "-----(?:BEGIN|END) [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----";

// One pass of the redaction. Several rules may share a kind, which is then reported once; the
// rewrite puts back the captured groups (\1, \2) that must survive.
struct Rule {
  const char* kind;
  std::unique_ptr<RE2> re;
  const char* rewrite;
  // Lower-case literals one of which every match holds: a text without any skips the pass.
  std::vector<std::string> needs;
};

// The order of rules is the order in which Redact runs them, each over what the one before left,
// so moving an entry can change the output.
struct Patterns {
  std::unique_ptr<RE2> env_line, marker, card, key_body, key_end, b64, hex, urlsafe, path_seg;
  std::vector<Rule> rules;

  Patterns() {
    // Group 1 is kept (indent, export, name, "=" and the blanks after it) and group 2 is the value
    // to hide. One letter and {2,} more make the shortest name three characters.
    env_line = Compile(R"(^(\s*(?:export\s+)?[A-Z][A-Z0-9_]{2,}\s*=\s*)(.*)$)");
    marker = Compile(R"(\[redacted:[a-z_]+\])");
    // One digit and 12 to 18 more, each after at most one space or dash, gives 13 to 19 digits,
    // the same range Luhn accepts.
    card = Compile(R"(\b\d(?:[ -]?\d){12,18}\b)");
    key_body = Compile(R"([A-Za-z0-9+/]{64}(?:[A-Za-z0-9+/]{12})?={0,2})");
    // For a key whose BEGIN line is not in the text. It takes in the [redacted:key_body] lines
    // KeyBodies wrote, one last shorter line of base64 and the END line, so the tail of a key
    // becomes one marker and not several.
    key_end = Compile(
        R"((?m)(?:^\[redacted:key_body\]\n)*(?:^[A-Za-z0-9+/]{1,64}={0,2}\n)?-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)");
    b64 = Compile(R"([A-Za-z0-9+/]{40,}={0,2})");
    // A 40-digit commit hash in lower case is too short for this and stays; a 64-digit SHA-256 is
    // replaced.
    hex = Compile(R"(\b[0-9a-fA-F]{48,}\b)");
    urlsafe = Compile(R"([A-Za-z0-9+_-]{40,}={0,2})");
    // The shapes of words in a path: lower case, Capitalised, CamelCase, camelCase or an acronym,
    // then at most two digits. "HTTPServer2" fits as HTTP, Server, 2; "aB3xK9" does not.
    path_seg = Compile(
        R"((?:[a-z]+|[A-Z][a-z]+|(?:[A-Z][a-z]+){2,}|[A-Z]{2,}(?:[A-Z][a-z]+)*|[a-z]+(?:[A-Z][a-z]+)+)[0-9]{0,2})");
    std::string begin = "-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----";
    std::string end = "-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----";
    (void)kKeyMarkerShape;
    auto add = [&](const char* kind, const std::string& p, const char* rw, std::vector<std::string> needs) {
      rules.push_back(Rule{kind, Compile(p), rw, std::move(needs)});
    };
    // The lazy match stops at the first END line. When there is none, \z lets it run to the end of
    // the text, so a key that was cut off is hidden with all that follows it.
    add("private_key", "(?s)" + begin + ".*?(?:" + end + R"(|\z))", "[redacted:private_key]",
        {"-----begin "});
    // The scheme word is matched outside the groups: "Authorization: Bearer abc" becomes
    // "Authorization: [redacted:auth]". Without that part the value would end at the blank after
    // "Bearer" and leave "abc" in the text.
    add("auth_header",
        R"((?i)\b(authorization|proxy-authorization|x-api-key|x-auth-token|x-access-token|api-key)(["']?\s*[:=]\s*["']?)(?:(?:bearer|basic|token|digest)\s+)?[^\s"',;]+)",
        R"(\1\2[redacted:auth])",
        {"authorization", "x-api-key", "x-auth-token", "x-access-token", "api-key"});
    add("cookie", R"((?i)\b(cookie|set-cookie)(\s*:\s*)[^\r\n]+)", R"(\1\2[redacted:cookie])", {"cookie"});
    // Finds tokens outside a header. The minimum of 12 characters leaves prose such as "bearer of
    // news" alone.
    add("bearer", R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]{12,})", "Bearer [redacted:token]", {"bearer"});
    add("url_password", R"(([A-Za-z][A-Za-z0-9+.-]*://[^/\s:@]*:)[^@\s/]+(@))", R"(\1[redacted:password]\2)",
        {"://"});
    // The value stops before "&", which is left for the next match, so in "?token=a&sig=b" both
    // values are replaced.
    add("url_token",
        R"((?i)([?&](?:access_token|refresh_token|id_token|token|api_key|apikey|key|secret|password|passwd|sig|signature|auth|client_secret|x-amz-signature|x-amz-credential|x-amz-security-token)=)[^&\s"'<>]+)",
        R"(\1[redacted:token])", {"?", "&"});
    // One pattern per vendor format: together in one alternation their counters multiply the states
    // of the matcher past its memory, and it would fall back to its slow form.
    const std::vector<std::pair<const char*, std::vector<std::string>>> vendors = {
        {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", {"akia", "asia"}},
        {R"(\bsk-(?:proj-|ant-|or-)?[A-Za-z0-9_-]{16,})", {"sk-"}},
        {R"(\b(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{10,})", {"_live_", "_test_"}},
        {R"(\bwhsec_[A-Za-z0-9]{10,})", {"whsec_"}},
        {R"(\brzp_(?:live|test)_[A-Za-z0-9]{8,})", {"rzp_"}},
        {R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,})", {"gh"}},
        {R"(\bgithub_pat_[A-Za-z0-9_]{20,})", {"github_pat_"}},
        {R"(\bxox[abprs]-[A-Za-z0-9-]{10,})", {"xox"}},
        {R"(\bAIza[A-Za-z0-9_-]{35})", {"aiza"}},
        {R"(\bglpat-[A-Za-z0-9_-]{20,})", {"glpat-"}},
        {R"(\bnpm_[A-Za-z0-9]{30,})", {"npm_"}},
        {R"(\bpypi-[A-Za-z0-9_-]{30,})", {"pypi-"}},
        {R"(\bSG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,})", {"sg."}},
        {R"(\bhooks\.slack\.com/services/[A-Za-z0-9/]+)", {"hooks.slack.com"}},
        {R"(\bfc-[0-9a-f]{24,})", {"fc-"}},
        {R"(\bdop_v1_[0-9a-f]{40,})", {"dop_v1_"}},
    };
    for (const auto& [v, needs] : vendors) add("provider_key", v, "[redacted:key]", needs);
    // The pattern wants "eyJ" exactly, yet its literal is "eyj", because the literals are looked
    // for in a lower-cased copy. They only decide whether the pass runs; the pattern decides what
    // matches.
    add("jwt", R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", "[redacted:jwt]", {"eyj"});
    // The first character of a value may not be a bracket, so "token=[redacted:token]" from an
    // earlier rule is not redacted again. With the {3,} after it, a value needs at least four
    // characters.
    add("secret_assign",
        R"((?i)\b([A-Za-z0-9_.-]*(?:password|passwd|passphrase|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|private[_-]?key|client[_-]?secret|credentials?)s?)(["']?\s*[:=]\s*)(["']?)[^\s"',;)}\[\]][^\s"',;)}\]]{3,})",
        R"(\1\2\3[redacted:secret])", {"pass", "pwd", "secret", "token", "key", "credential"});
  }
};

// Compiled once, at the first call, and shared by every caller after that; the language makes this
// first call safe between threads, and matching does not change an RE2.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// Keeps the kinds in the order they were first found, without duplicates.
void Note(std::vector<std::string>& kinds, const char* kind) {
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.emplace_back(kind);
}

// Every match of re for which keep holds becomes the marker; true when anything changed.
bool ReplaceIf(std::string& text, const RE2& re, const std::function<bool(std::string_view)>& keep,
               std::string_view marker) {
  std::string out;
  std::string_view in = text;
  size_t pos = 0, copied = 0;
  bool changed = false;
  re2::StringPiece m;
  // The whole text is passed with a start offset, not a substring, so \b at pos still sees the
  // byte before it.
  while (pos <= in.size() && re.Match(in, pos, in.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - in.data());
    size_t end = start + m.size();
    // A match that keep refuses is stepped over whole: nothing shorter inside it is tried. Its
    // bytes reach out with the next accepted match or with the tail.
    if (keep(std::string_view(m.data(), m.size()))) {
      out.append(in.substr(copied, start - copied));
      out.append(marker);
      copied = end;
      changed = true;
    }
    // An empty match moves on by one byte, or the loop would never end.
    pos = end > start ? end : start + 1;
  }
  if (!changed) return false;
  out.append(in.substr(copied));
  // Only now may text change: in and m point into its bytes.
  text = std::move(out);
  return true;
}

// The parts are views into s, which must outlive them. "a\n" gives "a" and "", and an empty text
// gives one empty line, so joining with "\n" restores the input exactly.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t j = s.find('\n', start);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, j - start));
    start = j + 1;
  }
}

// What an environment line needs before its "=": a name of three or more upper-case letters, digits
// and "_" that starts with a letter. A cheap test that spares the matcher most lines.
bool NameBeforeEquals(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  size_t end = eq;
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) end--;
  size_t start = end;
  while (start > 0) {
    char c = line[start - 1];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) break;
    start--;
  }
  // The length is tested first, so line[start] exists when it is read. In "export FOO_BAR=1" the
  // walk back stops at the blank and finds the seven characters of FOO_BAR.
  return end - start >= 3 && line[start] >= 'A' && line[start] <= 'Z';
}

// Whether any line of the text passes the test; no list is made.
template <class F>
bool AnyLine(std::string_view s, F&& f) {
  for (size_t start = 0;;) {
    size_t j = s.find('\n', start);
    if (f(s.substr(start, j == std::string_view::npos ? std::string_view::npos : j - start))) return true;
    if (j == std::string_view::npos) return false;
    start = j + 1;
  }
}

// Hides the values in runs of three or more neighbouring environment lines and keeps the names;
// one or two such lines alone are left to the later rules.
bool EnvBlocks(std::string& text) {
  const auto& p = P();
  if (!AnyLine(text, NameBeforeEquals)) return false;
  auto lines = Lines(text);
  // The matcher's yes or no first (no captures, so no copies); the parts only for lines that change.
  std::vector<char> env(lines.size());
  for (size_t i = 0; i < lines.size(); i++)
    env[i] = NameBeforeEquals(lines[i]) && RE2::FullMatch(lines[i], *p.env_line);
  std::string out;
  bool changed = false;
  size_t copied = 0;  // lines[0..copied) are in out
  // Copies the lines not yet written, unchanged. Nothing is copied until a first line changes.
  auto flush = [&](size_t upto) {
    for (; copied < upto; copied++) {
      if (copied) out += '\n';
      out.append(lines[copied]);
    }
  };
  for (size_t i = 0; i < lines.size();) {
    if (!env[i]) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < lines.size() && env[j]) j++;
    if (j - i >= 3) {
      for (size_t k = i; k < j; k++) {
        re2::StringPiece prefix, value;
        if (!RE2::FullMatch(lines[k], *p.env_line, &prefix, &value)) continue;
        std::string_view v(value.data(), value.size());
        bool blank = v.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
        // A blank value, or one that already holds a marker, stays as it is, but its line still
        // counts towards the three.
        if (blank || RE2::PartialMatch(value, *p.marker)) continue;
        flush(k);
        if (k) out += '\n';
        out.append(prefix.data(), prefix.size());
        out += "[redacted:env]";
        copied = k + 1;
        changed = true;
      }
    }
    i = j;
  }
  if (!changed) return false;
  flush(lines.size());
  text = std::move(out);
  return true;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Which classes of character a run holds, in one pass.
struct Classes {
  // "+" belongs to both of the last two classes, "/" only to plus_slash and "=" only to plus_eq.
  bool lower = false, upper = false, digit = false, plus_slash = false, plus_eq = false;
};
Classes ClassesOf(std::string_view s) {
  // One table look-up per byte over a raw pointer: runs can be a megabyte long.
  static const auto table = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 'a'; c <= 'z'; c++) t[c] = 1;
    for (int c = 'A'; c <= 'Z'; c++) t[c] = 2;
    for (int c = '0'; c <= '9'; c++) t[c] = 4;
    t['/'] = 8;
    t['+'] = 8 | 16;
    t['='] = 16;
    return t;
  }();
  unsigned bits = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // 31 is all five bits: once every class was seen, the rest of the run cannot change the answer.
  for (; p != end && bits != 31; ++p) bits |= table[*p];
  Classes c;
  c.lower = bits & 1;
  c.upper = bits & 2;
  c.digit = bits & 4;
  c.plus_slash = bits & 8;
  c.plus_eq = bits & 16;
  return c;
}

// Marks lines that look like the body of a key even when neither its BEGIN nor its END line is
// there.
bool KeyBodies(std::string& text) {
  const auto& p = P();
  if (!AnyLine(text, [](std::string_view l) { return l.size() >= 64; })) return false;
  auto lines = Lines(text);
  std::string joined;
  bool changed = false;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = lines[i];
    std::string_view cut = line;
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t' || cut.back() == '\r'))
      cut.remove_suffix(1);
    bool body = false;
    // The pattern allows 64 or 76 characters and up to two "=", hence 64 to 78.
    if (cut.size() >= 64 && cut.size() <= 78 && RE2::FullMatch(cut, *p.key_body)) {
      Classes c = ClassesOf(cut);
      // Mixed case is required, so a line that is a 64-digit hash in lower case is not taken for a
      // key body.
      body = (c.digit || c.plus_slash) && c.lower && c.upper;
    }
    if (i) joined += '\n';
    if (body) {
      // The trailing blanks and "\r" go with the body, so the marker is followed directly by "\n",
      // as key_end expects. A line that is kept is written with its blanks.
      joined += "[redacted:key_body]";
      changed = true;
    } else {
      joined += line;
    }
  }
  if (changed) text = std::move(joined);
  return changed;
}

}  // namespace

// From the right, every second digit is doubled, less 9 when over 9. For 4111 1111 1111 1111 the
// eight plain ones give 8, seven doubled ones 14 and the doubled four 8: 30, which passes. Empty
// text fails on the count.
bool Luhn(std::string_view text) {
  int sum = 0, n = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    if (*it == ' ' || *it == '-') continue;
    if (!Digit(*it)) return false;
    int d = *it - '0';
    if (n % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    n++;
  }
  return n >= 13 && n <= 19 && sum % 10 == 0;
}

bool PathShaped(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return false;
  const auto& p = P();
  size_t start = 0;
  for (;;) {
    size_t j = text.find('/', start);
    std::string_view seg =
        text.substr(start, j == std::string_view::npos ? std::string_view::npos : j - start);
    // Segments of up to three characters, empty ones too, pass unchecked; one longer segment that
    // is no word makes the whole text not a path.
    if (seg.size() > 3 && !RE2::FullMatch(seg, *p.path_seg)) return false;
    if (j == std::string_view::npos) return true;
    start = j + 1;
  }
}

// Each pass reads the output of the one before, and kinds lists what was found in that order. The
// narrow rules come first and the general blob passes last, so a secret of known form gets its own
// marker.
std::pair<std::string, std::vector<std::string>> Redact(std::string_view input) {
  const auto& p = P();
  std::string text(input);
  std::vector<std::string> kinds;
  if (text.find('=') != std::string::npos && EnvBlocks(text)) Note(kinds, "env");
  // The literals are looked for as the patterns that ignore case read the text: ASCII letters in
  // lower case, and the long s (U+017F) and the Kelvin sign (U+212A), which case folding makes "s"
  // and "k", as those letters. Otherwise "pa\u017Fsword=..." would be redacted only when some other
  // word of the text held "pass".
  std::string lower;
  // Made once, after the environment pass, and not renewed as the rules change the text. It can be
  // shorter than text, so it serves for yes or no and never for offsets.
  lower.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (text.compare(i, 2, "\xC5\xBF") == 0) {
      lower += 's';
      i += 1;
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      lower += 'k';
      i += 2;
    } else {
      lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  for (const auto& r : p.rules) {
    bool maybe = r.needs.empty() || std::any_of(r.needs.begin(), r.needs.end(), [&](const std::string& n) {
                   return ::memmem(lower.data(), lower.size(), n.data(), n.size()) != nullptr;
                 });
    if (maybe && RE2::GlobalReplace(&text, *r.re, r.rewrite) > 0) Note(kinds, r.kind);
  }
  if (ReplaceIf(text, *p.card, Luhn, "[redacted:card]")) Note(kinds, "card");
  // Must come before the key_end pass, which absorbs the markers written here.
  if (KeyBodies(text)) Note(kinds, "private_key");
  if (text.find("-----END ") != std::string::npos &&
      RE2::GlobalReplace(&text, *p.key_end, "[redacted:private_key]") > 0)
    Note(kinds, "private_key");
  auto b64 = [](std::string_view s) {
    Classes c = ClassesOf(s);
    // "/" alone does not count as a sign of base64, since paths are full of it, and a run made of
    // path-like words is spared.
    return c.lower && c.upper && (c.digit || c.plus_eq) && !PathShaped(s);
  };
  if (ReplaceIf(text, *p.b64, b64, "[redacted:blob]")) Note(kinds, "blob");
  if (RE2::GlobalReplace(&text, *p.hex, "[redacted:blob]") > 0) Note(kinds, "blob");
  auto urlsafe = [](std::string_view s) {
    Classes c = ClassesOf(s);
    // A digit is required as well, so a long name of words joined by "-" or "_" stays.
    return c.lower && c.upper && c.digit;
  };
  if (ReplaceIf(text, *p.urlsafe, urlsafe, "[redacted:blob]")) Note(kinds, "blob");
  return {std::move(text), std::move(kinds)};
}

}  // namespace quiv::consent::reference
