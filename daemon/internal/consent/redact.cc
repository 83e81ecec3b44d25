// Secret redaction: the last step before a text leaves the laptop. Every pattern is RE2 (linear, with
// a memory cap) and compiled once; the extra conditions (mixed case, a digit, the Luhn check, the
// path shape, a value that is already a marker) are code, never lookarounds.
#include <re2/re2.h>

#include <string.h>

#include <cstring>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>

#include "internal/consent/sanitize.h"

namespace quiv::consent {
namespace {

constexpr int64_t kReMem = 32 << 20;

std::unique_ptr<RE2> Compile(const std::string& pattern) {
  RE2::Options o;
  o.set_max_mem(kReMem);
  o.set_log_errors(false);
  return std::make_unique<RE2>(pattern, o);
}

constexpr const char* kKeyMarkerShape = "-----(?:BEGIN|END) [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----";

// How a rule's matches are found without scanning the whole text with its pattern. Each way rests
// on what every match of the pattern holds, so the matches found are the ones a replace over the
// whole text would find, in the same order.
enum class Find {
  // Every match starts at a start literal's occurrence, less its back: the pattern is tried
  // anchored at each such place in turn.
  kAnchored,
  // No match holds white space and every match holds a start literal: the pattern runs over the
  // stretches between white space that hold one.
  kSegment,
  // The assignment form: the name is a run of name characters ending at the run's end and holding a
  // start literal; the pattern is tried anchored at each word boundary of such a run.
  // Only secret_assign has this shape, and its matches are read by SecretAssignEnd.
  kAssign,
};

struct Start {
  std::string lit;  // lower case; found ignoring the case of ASCII letters
  size_t back = 0;
  size_t id = 0;  // the literal's place in Patterns::lits
};

struct Rule {
  const char* kind;
  std::unique_ptr<RE2> re;
  std::string rewrite;
  Find find;
  std::vector<Start> starts;
  int groups = 0;            // the groups the rewrite uses
  bool word_start = false;   // the pattern begins with \b and a word character
  bool letter_next = false;  // the pattern begins with [?&] and a letter
  bool header_end = false;   // a header's shape (auth_header, read by AuthHeaderEnd): its match ends
                             // within two words after its sign
  std::string tail;          // the rewrite after its groups
};

struct Patterns {
  std::unique_ptr<RE2> env_line, marker, card, key_body, key_end, b64, hex, urlsafe, path_seg;
  std::vector<Rule> rules;
  // Every start literal once, and how a scan finds them: by their first two bytes as they stand in
  // the text (either case of a letter; a one-byte literal under every second byte). After the
  // rules' literals come the two code points case folding turns into ASCII letters.
  std::vector<std::string> lits;
  size_t folded_lits = 0;  // lits[folded_lits..] are those
  size_t max_lit = 0;
  std::array<uint16_t, 65536> gram{};  // 0 none, else 1 + the index into grams
  std::vector<std::vector<size_t>> grams;
  std::array<int, 256> single{};  // a one-byte literal at the text's last byte

  void IndexLiterals() {
    single.fill(-1);
    for (auto& r : rules) {
      for (auto& s : r.starts) {
        auto it = std::find(lits.begin(), lits.end(), s.lit);
        s.id = static_cast<size_t>(it - lits.begin());
        if (it == lits.end()) lits.push_back(s.lit);
      }
    }
    folded_lits = lits.size();
    lits.push_back("\xC5\xBF");
    lits.push_back("\xE2\x84\xAA");
    auto cases = [](unsigned char c) {
      std::vector<unsigned char> v{c};
      if (c >= 'a' && c <= 'z') v.push_back(static_cast<unsigned char>(c - 'a' + 'A'));
      return v;
    };
    auto add = [&](size_t key, size_t id) {
      if (!gram[key]) {
        grams.emplace_back();
        gram[key] = static_cast<uint16_t>(grams.size());
      }
      grams[gram[key] - 1].push_back(id);
    };
    for (size_t id = 0; id < lits.size(); id++) {
      const auto& l = lits[id];
      max_lit = std::max(max_lit, l.size());
      auto c0 = static_cast<unsigned char>(l[0]);
      if (l.size() == 1) {
        for (unsigned char a : cases(c0)) {
          single[a] = static_cast<int>(id);
          for (size_t x = 0; x < 256; x++) add(a | x << 8, id);
        }
        continue;
      }
      for (unsigned char a : cases(c0))
        for (unsigned char b : cases(static_cast<unsigned char>(l[1])))
          add(a | static_cast<size_t>(b) << 8, id);
    }
  }

  Patterns() {
    env_line = Compile(R"(^(\s*(?:export\s+)?[A-Z][A-Z0-9_]{2,}\s*=\s*)(.*)$)");
    marker = Compile(R"(\[redacted:[a-z_]+\])");
    card = Compile(R"(\b\d(?:[ -]?\d){12,18}\b)");
    key_body = Compile(R"([A-Za-z0-9+/]{64}(?:[A-Za-z0-9+/]{12})?={0,2})");
    key_end = Compile(
        R"((?m)(?:^\[redacted:key_body\]\n)*(?:^[A-Za-z0-9+/]{1,64}={0,2}\n)?-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)");
    b64 = Compile(R"([A-Za-z0-9+/]{40,}={0,2})");
    hex = Compile(R"(\b[0-9a-fA-F]{48,}\b)");
    urlsafe = Compile(R"([A-Za-z0-9+_-]{40,}={0,2})");
    path_seg = Compile(
        R"((?:[a-z]+|[A-Z][a-z]+|(?:[A-Z][a-z]+){2,}|[A-Z]{2,}(?:[A-Z][a-z]+)*|[a-z]+(?:[A-Z][a-z]+)+)[0-9]{0,2})");
    std::string begin = "-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----";
    std::string end = "-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----";
    (void)kKeyMarkerShape;
    auto add = [&](const char* kind, const std::string& p, const char* rw, Find find,
                   std::vector<Start> starts) {
      bool word = p.rfind("\\b", 0) == 0 || p.rfind("(?i)\\b", 0) == 0;
      rules.push_back(Rule{kind, Compile(p), rw, find, std::move(starts), RE2::MaxSubmatch(rw), word,
                           p.rfind("(?i)([?&]", 0) == 0, std::string_view(kind) == "auth_header",
                           std::string(rw).substr(std::string(rw).find('['))});
    };
    auto lits = [](std::initializer_list<const char*> l) {
      std::vector<Start> out;
      for (const char* s : l) out.push_back(Start{s, 0});
      return out;
    };
    add("private_key", "(?s)" + begin + ".*?(?:" + end + R"(|\z))", "[redacted:private_key]", Find::kAnchored,
        lits({"-----begin "}));
    add("auth_header",
        R"((?i)\b(authorization|proxy-authorization|x-api-key|x-auth-token|x-access-token|api-key)(["']?\s*[:=]\s*["']?)(?:(?:bearer|basic|token|digest)\s+)?[^\s"',;]+)",
        R"(\1\2[redacted:auth])", Find::kAnchored,
        lits({"authorization", "proxy-authorization", "x-api-key", "x-auth-token", "x-access-token",
              "api-key"}));
    add("cookie", R"((?i)\b(cookie|set-cookie)(\s*:\s*)[^\r\n]+)", R"(\1\2[redacted:cookie])",
        Find::kAnchored, lits({"cookie", "set-cookie"}));
    add("bearer", R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]{12,})", "Bearer [redacted:token]", Find::kAnchored,
        lits({"bearer"}));
    add("url_password", R"(([A-Za-z][A-Za-z0-9+.-]*://[^/\s:@]*:)[^@\s/]+(@))", R"(\1[redacted:password]\2)",
        Find::kSegment, lits({"://"}));
    add("url_token",
        R"((?i)([?&](?:access_token|refresh_token|id_token|token|api_key|apikey|key|secret|password|passwd|sig|signature|auth|client_secret|x-amz-signature|x-amz-credential|x-amz-security-token)=)[^&\s"'<>]+)",
        R"(\1[redacted:token])", Find::kAnchored, lits({"?", "&"}));
    // One pattern per vendor format: together in one alternation their counters multiply the states
    // of the matcher past its memory, and it would fall back to its slow form.
    const std::vector<std::pair<const char*, std::vector<Start>>> vendors = {
        {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", lits({"akia", "asia"})},
        {R"(\bsk-(?:proj-|ant-|or-)?[A-Za-z0-9_-]{16,})", lits({"sk-"})},
        {R"(\b(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{10,})", {{"_live_", 2}, {"_test_", 2}}},
        {R"(\bwhsec_[A-Za-z0-9]{10,})", lits({"whsec_"})},
        {R"(\brzp_(?:live|test)_[A-Za-z0-9]{8,})", lits({"rzp_"})},
        {R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,})", lits({"gh"})},
        {R"(\bgithub_pat_[A-Za-z0-9_]{20,})", lits({"github_pat_"})},
        {R"(\bxox[abprs]-[A-Za-z0-9-]{10,})", lits({"xox"})},
        {R"(\bAIza[A-Za-z0-9_-]{35})", lits({"aiza"})},
        {R"(\bglpat-[A-Za-z0-9_-]{20,})", lits({"glpat-"})},
        {R"(\bnpm_[A-Za-z0-9]{30,})", lits({"npm_"})},
        {R"(\bpypi-[A-Za-z0-9_-]{30,})", lits({"pypi-"})},
        {R"(\bSG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,})", lits({"sg."})},
        {R"(\bhooks\.slack\.com/services/[A-Za-z0-9/]+)", lits({"hooks.slack.com"})},
        {R"(\bfc-[0-9a-f]{24,})", lits({"fc-"})},
        {R"(\bdop_v1_[0-9a-f]{40,})", lits({"dop_v1_"})},
    };
    for (const auto& [v, starts] : vendors) add("provider_key", v, "[redacted:key]", Find::kAnchored, starts);
    add("jwt", R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", "[redacted:jwt]",
        Find::kAnchored, lits({"eyj"}));
    add("secret_assign",
        R"((?i)\b([A-Za-z0-9_.-]*(?:password|passwd|passphrase|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|private[_-]?key|client[_-]?secret|credentials?)s?)(["']?\s*[:=]\s*)(["']?)[^\s"',;)}\[\]][^\s"',;)}\]]{3,})",
        R"(\1\2\3[redacted:secret])", Find::kAssign,
        lits({"pass", "pwd", "secret", "token", "key", "credential"}));
    IndexLiterals();
  }
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

void Note(std::vector<std::string>& kinds, const char* kind) {
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.emplace_back(kind);
}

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

bool EnvBlocks(std::string& text) {
  const auto& p = P();
  // A block needs three lines in a row that pass the cheap test.
  int in_row = 0;
  if (!AnyLine(text, [&](std::string_view l) {
        in_row = NameBeforeEquals(l) ? in_row + 1 : 0;
        return in_row >= 3;
      }))
    return false;
  auto lines = Lines(text);
  // The matcher's yes or no first (no captures, so no copies); the parts only for lines that change.
  // Only a run of three or more lines can be a block, so the matcher sees only lines in such a run.
  std::vector<char> env(lines.size());
  for (size_t i = 0; i < lines.size(); i++) env[i] = NameBeforeEquals(lines[i]);
  for (size_t i = 0; i < lines.size();) {
    if (!env[i]) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < lines.size() && env[j]) j++;
    for (size_t k = i; k < j; k++) env[k] = j - i >= 3 && RE2::FullMatch(lines[k], *p.env_line);
    i = j;
  }
  std::string out;
  bool changed = false;
  size_t copied = 0;  // lines[0..copied) are in out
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

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Which classes of character a run holds, in one pass.
struct Classes {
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
  for (; p != end && bits != 31; ++p) bits |= table[*p];
  Classes c;
  c.lower = bits & 1;
  c.upper = bits & 2;
  c.digit = bits & 4;
  c.plus_slash = bits & 8;
  c.plus_eq = bits & 16;
  return c;
}

bool KeyBodies(std::string& text) {
  const auto& p = P();
  static const auto body_char = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++)
      t[c] = Lower(static_cast<char>(c)) || Upper(static_cast<char>(c)) || Digit(static_cast<char>(c));
    t['+'] = t['/'] = t['='] = true;
    return t;
  }();
  std::string joined;
  size_t copied = 0;
  bool changed = false;
  std::string_view all = text;
  for (size_t start = 0;;) {
    size_t j = all.find('\n', start);
    size_t end = j == std::string_view::npos ? all.size() : j;
    std::string_view cut = all.substr(start, end - start);
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t' || cut.back() == '\r'))
      cut.remove_suffix(1);
    bool body = false;
    // Only the body's own characters can make a body line: the matcher sees no other line.
    if (cut.size() >= 64 && cut.size() <= 78 &&
        std::all_of(cut.begin(), cut.end(),
                    [](char c) { return body_char[static_cast<unsigned char>(c)]; }) &&
        RE2::FullMatch(cut, *p.key_body)) {
      Classes c = ClassesOf(cut);
      body = (c.digit || c.plus_slash) && c.lower && c.upper;
    }
    if (body) {
      joined.append(all, copied, start - copied);
      joined += "[redacted:key_body]";
      copied = end;
      changed = true;
    }
    if (j == std::string_view::npos) break;
    start = j + 1;
  }
  if (!changed) return false;
  joined.append(all, copied, std::string_view::npos);
  text = std::move(joined);
  return true;
}

const std::array<unsigned char, 256>& LowerTable() {
  static const auto t = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t;
  }();
  return t;
}

// Where each start literal occurs in the current text, each list in order. Kept across a rule's
// replacements: places outside them move by the change in length, places touching them are found
// again around each replacement alone.
struct Occurrences {
  std::vector<std::vector<size_t>> at;

  // Adds the literals starting in [from, to) of text.
  void Scan(std::string_view text, size_t from, size_t to) {
    const auto& p = P();
    const auto& low = LowerTable();
    const auto* d = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    to = std::min(to, n);
    const size_t pairs = std::min(to, n ? n - 1 : 0);
    for (size_t i = from; i < pairs; i++) {
      uint16_t g = p.gram[d[i] | static_cast<size_t>(d[i + 1]) << 8];
      if (!g) [[likely]]
        continue;
      for (size_t id : p.grams[g - 1]) {
        const auto& l = p.lits[id];
        if (i + l.size() > n) continue;
        size_t k = 1;
        while (k < l.size() && low[d[i + k]] == static_cast<unsigned char>(l[k])) k++;
        if (k == l.size()) at[id].push_back(i);
      }
    }
    if (to == n && n > 0 && from < n && p.single[d[n - 1]] >= 0)
      at[static_cast<size_t>(p.single[d[n - 1]])].push_back(n - 1);
  }

  void Build(std::string_view text) {
    at.assign(P().lits.size(), {});
    Scan(text, 0, text.size());
  }
};

struct Change {
  size_t old_start, old_end, new_start, new_end;
};

// Moves the places past the changes and finds the literals again around each change.
void Update(Occurrences& occ, const std::vector<Change>& changes, std::string_view text) {
  if (changes.empty()) return;
  const auto& p = P();
  for (size_t id = 0; id < occ.at.size(); id++) {
    auto& list = occ.at[id];
    const size_t len = p.lits[id].size();
    size_t j = 0, w = 0;
    int64_t delta = 0;
    for (size_t pos : list) {
      while (j < changes.size() && changes[j].old_end <= pos) {
        delta += static_cast<int64_t>(changes[j].new_end - changes[j].new_start) -
                 static_cast<int64_t>(changes[j].old_end - changes[j].old_start);
        j++;
      }
      if (j < changes.size() && changes[j].old_start < pos + len) continue;  // touches a change
      list[w++] = static_cast<size_t>(static_cast<int64_t>(pos) + delta);
    }
    list.resize(w);
  }
  Occurrences more;
  more.at.assign(occ.at.size(), {});
  const size_t reach = p.max_lit - 1;
  size_t scanned = 0;
  for (const auto& c : changes) {
    size_t from = std::max(scanned, c.new_start > reach ? c.new_start - reach : 0);
    size_t to = c.new_end + reach;
    if (from < to) more.Scan(text, from, to);
    scanned = std::max(scanned, std::min(to, text.size()));
  }
  for (size_t id = 0; id < occ.at.size(); id++) {
    if (more.at[id].empty()) continue;
    auto& list = occ.at[id];
    auto mid = static_cast<std::ptrdiff_t>(list.size());
    list.insert(list.end(), more.at[id].begin(), more.at[id].end());
    std::inplace_merge(list.begin(), list.begin() + mid, list.end());  // both in order
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

// Where the rule's start literals occur, less their backs: in order, each once.
std::vector<size_t> Candidates(const Occurrences& occ, const std::vector<Start>& starts) {
  std::vector<size_t> out;
  for (const auto& s : starts)
    for (size_t k : occ.at[s.id])
      if (k >= s.back) out.push_back(k - s.back);
  if (starts.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

// White space as the patterns' \s has it.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool WordChar(char c) { return Lower(c) || Upper(c) || Digit(c) || c == '_'; }
bool NameChar(char c) { return WordChar(c) || c == '.' || c == '-'; }

// What the two readers below answer when the value holds a byte past ASCII: the pattern's classes
// take whole UTF-8 characters (and no byte that is not one), so the matcher itself is asked.
constexpr size_t kAskMatcher = static_cast<size_t>(-1);

// Whether text[i..) starts with word, ignoring the case of ASCII letters (word is lower case).
bool HasWordAt(std::string_view text, size_t i, std::string_view word) {
  if (i + word.size() > text.size()) return false;
  const auto& low = LowerTable();
  for (size_t k = 0; k < word.size(); k++)
    if (low[static_cast<unsigned char>(text[i + k])] != static_cast<unsigned char>(word[k])) return false;
  return true;
}

bool Quote(char c) { return c == '"' || c == '\''; }

// The end of the auth_header pattern's match anchored at c within [c, e), or 0 for none. The pattern
// is read as a backtracking matcher would: the name (no name is a prefix of another, so one at most
// stands at c), an optional quote, white space, the sign, white space, an optional quote, then a
// scheme word and white space if a value follows them, else the value at once. Every other way back
// lands a quote, a space or a sign where the value must start, which it refuses.
size_t AuthHeaderEnd(std::string_view text, size_t c, size_t e) {
  static constexpr std::string_view kNames[] = {"authorization", "proxy-authorization", "x-api-key",
                                                "x-auth-token",  "x-access-token",      "api-key"};
  static constexpr std::string_view kSchemes[] = {"bearer", "basic", "token", "digest"};
  size_t i = c;
  bool named = false;
  for (auto name : kNames)
    if (HasWordAt(text.substr(0, e), i, name)) {
      i += name.size();
      named = true;
      break;
    }
  if (!named) return 0;
  if (i < e && Quote(text[i])) i++;
  while (i < e && Space(text[i])) i++;
  if (i >= e || (text[i] != ':' && text[i] != '=')) return 0;
  i++;
  while (i < e && Space(text[i])) i++;
  if (i < e && Quote(text[i])) i++;
  bool wide = false;  // the value holds a byte past ASCII: characters, not bytes, are its units
  auto value_end = [&](size_t from) {
    size_t v = from;
    while (v < e && !Space(text[v]) && !Quote(text[v]) && text[v] != ',' && text[v] != ';') {
      if (static_cast<unsigned char>(text[v]) >= 0x80) wide = true;
      v++;
    }
    return v;
  };
  for (auto scheme : kSchemes) {
    if (!HasWordAt(text.substr(0, e), i, scheme)) continue;
    size_t j = i + scheme.size();
    if (j >= e || !Space(text[j])) break;
    while (j < e && Space(text[j])) j++;
    if (size_t v = value_end(j); wide || v > j) return wide ? kAskMatcher : v;
    break;
  }
  size_t v = value_end(i);
  if (wide) return kAskMatcher;
  return v > i ? v : 0;
}

// The end of the secret_assign pattern's match anchored at s, where s is a word boundary inside the
// run of name characters [s, b) that the sign at q follows (after a quote and white space at most),
// within [s, e); 0 for none. The name group must end where the run does (what follows it cannot be a
// name character), so it matches when the run ends with a keyword (and an "s" at most) that starts
// at s or later; the rest does not depend on s.
size_t SecretAssignEnd(std::string_view text, size_t s, size_t b, size_t q, size_t e) {
  static constexpr std::string_view kWords[] = {
      "password",     "passwd",        "passphrase",    "pwd",         "secret",
      "token",        "apikey",        "api_key",       "api-key",     "accesskey",
      "access_key",   "access-key",    "privatekey",    "private_key", "private-key",
      "clientsecret", "client_secret", "client-secret", "credential",  "credentials"};
  bool named = false;
  for (auto w : kWords) {
    for (size_t plural = 0; plural < 2 && !named; plural++) {
      const size_t len = w.size() + plural;
      if (b - s < len) continue;
      if (HasWordAt(text, b - len, w) && (!plural || text[b - 1] == 's' || text[b - 1] == 'S')) named = true;
    }
    if (named) break;
  }
  if (!named) return 0;
  size_t i = q + 1;
  while (i < e && Space(text[i])) i++;
  if (i < e && Quote(text[i])) i++;
  auto value_char = [](char ch) {
    return !Space(ch) && !Quote(ch) && ch != ',' && ch != ';' && ch != ')' && ch != '}' && ch != ']';
  };
  if (i >= e || !value_char(text[i]) || text[i] == '[') return 0;
  size_t v = i;
  while (v < e && value_char(text[v])) {
    if (static_cast<unsigned char>(text[v]) >= 0x80) return kAskMatcher;
    v++;
  }
  return v - (i + 1) >= 3 ? v : 0;
}

// One rule over the text: the same replacements as RE2::GlobalReplace, found where they can be.
// scratch is the buffer the new text is written into, swapped with text after: the rules take turns
// with two buffers whose pages are already in memory, instead of a fresh one each.
bool ApplyRule(const Rule& r, std::string& text, Occurrences& occ, bool folded, std::string& scratch) {
  auto cands = Candidates(occ, r.starts);
  if (cands.empty()) return false;
  if (folded && r.re->pattern().rfind("(?i)", 0) == 0) {
    if (RE2::GlobalReplace(&text, *r.re, r.rewrite) == 0) return false;
    occ.Build(text);
    return true;
  }
  const size_t n = text.size();
  const int nvec = r.groups + 1;
  re2::StringPiece vec[4];
  std::string& out = scratch;
  out.clear();
  out.reserve(text.size() + 256);
  std::vector<Change> changes;
  size_t copied = 0;
  size_t pos = 0;  // where the last replacement ended
  auto emit = [&] {
    size_t s = static_cast<size_t>(vec[0].data() - text.data());
    out.append(text, copied, s - copied);
    size_t ns = out.size();
    r.re->Rewrite(&out, r.rewrite, vec, nvec);
    changes.push_back(Change{s, s + vec[0].size(), ns, out.size()});
    copied = pos = s + vec[0].size();
  };
  // For the two assignment shapes the groups are the text from the match's start through the sign,
  // the white space after it and a quote: the greedy parts can take nothing else, since the value
  // begins with neither. So the matcher gives only the extent, and the groups are cut here (the
  // groups' own search costs ten times the extent's).
  auto emit_cut = [&](size_t sign) {
    size_t s = static_cast<size_t>(vec[0].data() - text.data());
    size_t g = sign + 1;
    while (g < n && Space(text[g])) g++;
    if (g < n && (text[g] == '"' || text[g] == '\'')) g++;
    out.append(text, copied, g - copied);
    size_t ns = out.size() - (g - s);
    out.append(r.tail);
    changes.push_back(Change{s, s + vec[0].size(), ns, out.size()});
    copied = pos = s + vec[0].size();
  };
  switch (r.find) {
    case Find::kAnchored:
      for (size_t c : cands) {
        if (c < pos) continue;
        // Cheap conditions every match meets: a word boundary before a word's first letter, or a
        // letter after the "?" or "&" of a query.
        if (r.word_start && c > 0 && WordChar(text[c - 1])) continue;
        if (r.letter_next && (c + 1 >= n || !(Lower(text[c + 1]) || Upper(text[c + 1])))) continue;
        size_t e = n, sign_at = 0;
        if (r.header_end) {
          // Name, quote, white space, the first ":" or "=", white space, then at most a scheme word
          // and the value: two runs of non-space. The matcher may stop after them.
          const char* sign = nullptr;
          for (size_t q = c; q < n && !sign; q++)
            if (text[q] == ':' || text[q] == '=') sign = text.data() + q;
          if (!sign) continue;
          sign_at = static_cast<size_t>(sign - text.data());
          e = sign_at + 1;
          for (int run = 0; run < 2; run++) {
            while (e < n && Space(text[e])) e++;
            while (e < n && !Space(text[e])) e++;
          }
        }
        if (r.header_end) {
          size_t end = AuthHeaderEnd(text, c, e);
          if (end == kAskMatcher) {
            if (r.re->Match(text, c, e, RE2::ANCHOR_START, vec, 1) && !vec[0].empty()) emit_cut(sign_at);
          } else if (end) {
            vec[0] = re2::StringPiece(text.data() + c, end - c);
            emit_cut(sign_at);
          }
          continue;
        }
        if (r.re->Match(text, c, e, RE2::ANCHOR_START, vec, nvec) && !vec[0].empty()) emit();
      }
      break;
    case Find::kSegment: {
      size_t done = 0;
      for (size_t k : cands) {
        if (k < done) continue;
        size_t a = k, b = k;
        while (a > 0 && !Space(text[a - 1])) a--;
        while (b < n && !Space(text[b])) b++;
        done = b;
        if (!std::memchr(text.data() + a, '@', b - a)) continue;  // every match holds an "@"
        for (size_t st = std::max(pos, a); st < b;) {
          if (!r.re->Match(text, st, b, RE2::UNANCHORED, vec, nvec) || vec[0].empty()) break;
          emit();
          st = pos;
        }
      }
      break;
    }
    case Find::kAssign: {
      size_t done = 0;
      for (size_t k : cands) {
        if (k < done) continue;
        size_t a = k, b = k;
        while (a > 0 && NameChar(text[a - 1])) a--;
        while (b < n && NameChar(text[b])) b++;
        done = b;
        // The name ends where the run does, and a ":" or "=" follows it after a quote and white
        // space at most; so a match found here ends past the run.
        size_t q = b;
        if (q < n && (text[q] == '"' || text[q] == '\'')) q++;
        while (q < n && Space(text[q])) q++;
        if (q >= n || (text[q] != ':' && text[q] != '=')) continue;
        // The value (and a quote before it) is the run of non-space after the sign and its white
        // space: no match reaches past it, so the matcher may stop there.
        size_t e = q + 1;
        while (e < n && Space(text[e])) e++;
        while (e < n && !Space(text[e])) e++;
        for (size_t s = std::max(pos, a); s < b; s++) {
          if ((s > 0 && WordChar(text[s - 1])) == WordChar(text[s])) continue;  // the pattern begins at \b
          size_t end = SecretAssignEnd(text, s, b, q, e);
          if (end == kAskMatcher) {
            if (r.re->Match(text, s, e, RE2::ANCHOR_START, vec, 1) && !vec[0].empty()) {
              emit_cut(q);
              break;
            }
          } else if (end) {
            vec[0] = re2::StringPiece(text.data() + s, end - s);
            emit_cut(q);
            break;
          }
        }
      }
      break;
    }
  }
  if (changes.empty()) return false;
  out.append(text, copied, std::string::npos);
  text.swap(out);
  Update(occ, changes, text);
  return true;
}

using ClassTable = std::array<bool, 256>;

ClassTable ClassOf(std::string_view chars, bool letters, bool digits) {
  ClassTable t{};
  for (unsigned char c : chars) t[c] = true;
  for (int c = 0; c < 256; c++)
    if ((letters && (Lower(static_cast<char>(c)) || Upper(static_cast<char>(c)))) ||
        (digits && Digit(static_cast<char>(c))))
      t[c] = true;
  return t;
}

// Calls f(start, end) for each run of class bytes at least min_len long, in order. It looks at the
// last byte a run of min_len would need first, so short runs cost about one look each.
template <class F>
void ForRuns(std::string_view s, const ClassTable& cls, size_t min_len, F&& f) {
  const auto* d = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;  // 0 or just after a byte outside the class
  while (i + min_len <= n) {
    size_t p = i + min_len - 1;
    if (!cls[d[p]]) {
      i = p + 1;
      continue;
    }
    size_t q = p;
    while (q > i && cls[d[q - 1]]) q--;
    if (q > i) {
      i = q;
      continue;
    }
    size_t e = p + 1;
    while (e < n && cls[d[e]]) e++;
    f(i, e);
    i = e + 1;
  }
}

// ReplaceIf for a pattern whose every match lies within one run of the class of at least min_len
// bytes holding at least min_digits digits: the pattern runs over those runs alone.
// could_keep, given the classes a whole run holds, says whether any part of it could be kept; a run
// that could not is passed over.
bool ReplaceInRuns(std::string& text, const RE2& re, const ClassTable& cls, size_t min_len, size_t min_digits,
                   const std::function<bool(std::string_view)>& keep, bool (*could_keep)(const Classes&),
                   std::string_view marker, std::string& scratch) {
  std::string& out = scratch;
  out.clear();
  size_t copied = 0;
  bool changed = false;
  re2::StringPiece m;
  ForRuns(text, cls, min_len, [&](size_t a, size_t b) {
    if (min_digits) {
      size_t digits = 0;
      for (size_t k = a; k < b && digits < min_digits; k++) digits += Digit(text[k]);
      if (digits < min_digits) return;
    }
    if (could_keep && !could_keep(ClassesOf(std::string_view(text).substr(a, b - a)))) return;
    for (size_t st = a; st < b;) {
      if (!re.Match(text, st, b, RE2::UNANCHORED, &m, 1)) break;
      size_t start = static_cast<size_t>(m.data() - text.data());
      size_t end = start + m.size();
      if (!keep || keep(std::string_view(m.data(), m.size()))) {
        out.append(text, copied, start - copied);
        out.append(marker);
        copied = end;
        changed = true;
      }
      st = end > start ? end : start + 1;
    }
  });
  if (!changed) return false;
  out.append(text, copied, std::string::npos);
  text.swap(out);
  return true;
}

}  // namespace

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
    if (seg.size() > 3 && !RE2::FullMatch(seg, *p.path_seg)) return false;
    if (j == std::string_view::npos) return true;
    start = j + 1;
  }
}

std::pair<std::string, std::vector<std::string>> Redact(std::string_view input) {
  return RedactOwned(std::string(input));
}

std::pair<std::string, std::vector<std::string>> RedactOwned(std::string text) {
  const auto& p = P();
  std::vector<std::string> kinds;
  if (text.find('=') != std::string::npos && EnvBlocks(text)) Note(kinds, "env");
  Occurrences occ;
  occ.Build(text);
  std::string scratch;
  // Case folding lets a letter of the patterns that ignore case match the long s (U+017F) or the
  // Kelvin sign (U+212A): for a text holding either, those rules take the whole-text replace, which
  // sees them. Replacements never bring them in: markers are ASCII and never empty.
  const bool folded = !occ.at[p.folded_lits].empty() || !occ.at[p.folded_lits + 1].empty();
  for (const auto& r : p.rules)
    if (ApplyRule(r, text, occ, folded, scratch)) Note(kinds, r.kind);
  static const ClassTable card_class = ClassOf(" -", false, true);
  static const ClassTable b64_class = ClassOf("+/=", true, true);
  static const ClassTable hex_class = ClassOf("abcdefABCDEF", false, true);
  static const ClassTable urlsafe_class = ClassOf("+_=-", true, true);
  if (ReplaceInRuns(text, *p.card, card_class, 13, 13, Luhn, nullptr, "[redacted:card]", scratch))
    Note(kinds, "card");
  if (KeyBodies(text)) Note(kinds, "private_key");
  if (text.find("-----END ") != std::string::npos &&
      RE2::GlobalReplace(&text, *p.key_end, "[redacted:private_key]") > 0)
    Note(kinds, "private_key");
  auto b64 = [](std::string_view s) {
    Classes c = ClassesOf(s);
    return c.lower && c.upper && (c.digit || c.plus_eq) && !PathShaped(s);
  };
  // What a kept blob needs of its classes holds for the run around it.
  auto b64_could = [](const Classes& c) { return c.lower && c.upper && (c.digit || c.plus_eq); };
  auto urlsafe_could = [](const Classes& c) { return c.lower && c.upper && c.digit; };
  if (ReplaceInRuns(text, *p.b64, b64_class, 40, 0, b64, b64_could, "[redacted:blob]", scratch))
    Note(kinds, "blob");
  if (ReplaceInRuns(text, *p.hex, hex_class, 48, 0, nullptr, nullptr, "[redacted:blob]", scratch))
    Note(kinds, "blob");
  auto urlsafe = [](std::string_view s) {
    Classes c = ClassesOf(s);
    return c.lower && c.upper && c.digit;
  };
  if (ReplaceInRuns(text, *p.urlsafe, urlsafe_class, 40, 0, urlsafe, urlsafe_could, "[redacted:blob]",
                    scratch))
    Note(kinds, "blob");
  return {std::move(text), std::move(kinds)};
}

}  // namespace quiv::consent
