// Secret redaction: the last step before a text leaves the laptop. Every pattern is RE2 (linear, with
// a memory cap) and compiled once; the extra conditions (mixed case, a digit, the Luhn check, the
// path shape, a value that is already a marker) are code, never lookarounds.
#include <re2/re2.h>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "internal/consent/sanitize.h"
#include "internal/consent/scans.h"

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
  uint64_t lit_bits = 0;     // its start literals, as bits of Patterns::lits
};

struct Patterns {
  std::unique_ptr<RE2> env_line, marker, card, key_body, key_end, b64, hex, urlsafe, path_seg;
  std::unique_ptr<RE2> key_begin, key_end_line;  // a key's first and last lines, for the regions
  std::vector<Rule> rules;
  // Every start literal once, and how a scan finds them: by their first two bytes as they stand in
  // the text (either case of a letter; a one-byte literal under every second byte). After the
  // rules' literals come the two code points case folding turns into ASCII letters.
  std::vector<std::string> lits;
  size_t folded_lits = 0;           // lits[folded_lits..] are those
  std::vector<uint64_t> rule_bits;  // each rule's lit_bits, in one array: a region reads all of them
  size_t max_lit = 0;
  std::array<uint16_t, 65536> gram{};      // 0 none, else 1 + the index into grams
  std::array<uint64_t, 1024> gram_bits{};  // which pairs gram names: a scan's first look stays in cache
  std::vector<std::vector<size_t>> grams;
  std::array<int, 256> single{};  // a one-byte literal at the text's last byte

  void IndexLiterals() {
    single.fill(-1);
    for (auto& r : rules) {
      for (auto& s : r.starts) {
        auto it = std::find(lits.begin(), lits.end(), s.lit);
        s.id = static_cast<size_t>(it - lits.begin());
        if (it == lits.end()) lits.push_back(s.lit);
        if (s.id < 64) r.lit_bits |= uint64_t{1} << s.id;
      }
    }
    folded_lits = lits.size();
    for (const auto& r : rules) rule_bits.push_back(r.lit_bits);
    lits.push_back("\xC5\xBF");
    lits.push_back("\xE2\x84\xAA");
    if (lits.size() > 64) std::abort();  // Occurrences keeps one bit a literal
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
      gram_bits[key >> 6] |= uint64_t{1} << (key & 63);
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
    key_begin = Compile(begin);
    key_end_line = Compile(end);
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
bool NameBeforeEquals(std::string_view line);  // below, beside the readers it shares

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
// The classes of a byte as bits: 1 lower, 2 upper, 4 digit, 8 "+" or "/", 16 "+" or "=".
const std::array<unsigned char, 256>& ClassBits() {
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
  return table;
}

Classes ClassesOf(std::string_view s) {
  // One table look-up per byte over a raw pointer: runs can be a megabyte long.
  const auto& table = ClassBits();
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

#if defined(__x86_64__)
// The bytes of x from lo to hi, as a mask of 16 (SSE2, which every x86-64 has). Bytes past ASCII are
// negative as signed bytes and fall in no ASCII range.
inline __m128i Within16(__m128i x, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), x));
}
#endif

// Whether s holds both cases and a digit or "+" or "=" (ClassesOf's test for a blob). It is asked of
// runs under 48 bytes only, which are read whole: the classes only gather, and one test at the end
// costs less than one at every byte, which a run of hex digits (no upper case) would pay throughout.
bool MixedBlob(std::string_view s) {
#if defined(__x86_64__)
  // 16 bytes a step, the last step over the last 16 (again over some already read: the classes only
  // gather).
  if (s.size() >= 16) {
    const auto within = Within16;
    __m128i lower = _mm_setzero_si128(), upper = lower, other = lower;
    for (size_t i = 0;; i += 16) {
      const size_t at = std::min(i, s.size() - 16);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      lower = _mm_or_si128(lower, within(v, 'a', 'z'));
      upper = _mm_or_si128(upper, within(v, 'A', 'Z'));
      other = _mm_or_si128(
          other, _mm_or_si128(within(v, '0', '9'), _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')),
                                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('=')))));
      if (at + 16 >= s.size()) break;
    }
    return _mm_movemask_epi8(lower) && _mm_movemask_epi8(upper) && _mm_movemask_epi8(other);
  }
#endif
  const auto& table = ClassBits();
  unsigned bits = 0;
  for (unsigned char c : s) bits |= table[c];
  return (bits & 3) == 3 && (bits & (4 | 16)) != 0;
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
  uint64_t used = 0;           // the lists that may be non-empty (there are at most 64 literals)
  std::vector<size_t> merged;  // Update's buffer

  void Add(size_t id, size_t pos) {
    at[id].push_back(pos);
    used |= uint64_t{1} << id;
  }

  void Clear() {
    at.resize(P().lits.size());
    for (uint64_t u = used; u; u &= u - 1) at[static_cast<size_t>(__builtin_ctzll(u))].clear();
    used = 0;
  }

  // Adds the literals starting in [from, to) of text.
  void Scan(std::string_view text, size_t from, size_t to) {
    const auto& p = P();
    const auto& low = LowerTable();
    const auto* d = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    to = std::min(to, n);
    const size_t pairs = std::min(to, n ? n - 1 : 0);
    for (size_t i = from; i < pairs; i++) {
      const size_t key = d[i] | static_cast<size_t>(d[i + 1]) << 8;
      if (!(p.gram_bits[key >> 6] >> (key & 63) & 1)) [[likely]]
        continue;
      uint16_t g = p.gram[key];
      for (size_t id : p.grams[g - 1]) {
        const auto& l = p.lits[id];
        if (i + l.size() > n) continue;
        size_t k = 1;
        while (k < l.size() && low[d[i + k]] == static_cast<unsigned char>(l[k])) k++;
        if (k == l.size()) Add(id, i);
      }
    }
    if (to == n && n > 0 && from < n && p.single[d[n - 1]] >= 0)
      Add(static_cast<size_t>(p.single[d[n - 1]]), n - 1);
  }

  void Build(std::string_view text) {
    Clear();
    Scan(text, 0, text.size());
  }
};

struct Change {
  size_t old_start, old_end, new_start, new_end;
};

// Moves the places past the changes and finds the literals again around each change.
void Update(Occurrences& occ, const std::vector<Change>& changes, std::string_view text, Occurrences& more) {
  if (changes.empty()) return;
  const auto& p = P();
  for (uint64_t u = occ.used; u; u &= u - 1) {
    const auto id = static_cast<size_t>(__builtin_ctzll(u));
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
  more.Clear();
  const size_t reach = p.max_lit - 1;
  size_t scanned = 0;
  for (const auto& c : changes) {
    size_t from = std::max(scanned, c.new_start > reach ? c.new_start - reach : 0);
    size_t to = c.new_end + reach;
    if (from < to) more.Scan(text, from, to);
    scanned = std::max(scanned, std::min(to, text.size()));
  }
  for (uint64_t u = more.used; u; u &= u - 1) {
    const auto id = static_cast<size_t>(__builtin_ctzll(u));
    occ.used |= uint64_t{1} << id;
    auto& list = occ.at[id];
    auto& merged = more.merged;  // both in order
    merged.resize(list.size() + more.at[id].size());
    std::merge(list.begin(), list.end(), more.at[id].begin(), more.at[id].end(), merged.begin());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    list.swap(merged);
  }
}

// Where the rule's start literals occur, less their backs: in order, each once.
void Candidates(const Occurrences& occ, const std::vector<Start>& starts, std::vector<size_t>& out) {
  out.clear();
  for (const auto& s : starts)
    for (size_t k : occ.at[s.id])
      if (k >= s.back) out.push_back(k - s.back);
  if (starts.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

// Fills occ with the rule literals of text, found through the triggers' scan (below): every rule
// literal holds a trigger, or (a "?" or "&", "gh") is held by one wherever its rule can match there.
void FindRuleLiterals(std::string_view text, Occurrences& occ);

// A trigger found in the whole text by the first scan, and the triggers of a region among them: a
// region's literals come from these instead of a scan of its own (the same set: a region is whole
// lines, and a trigger lying whole in it is found by either scan).
struct Hit {
  // The place and the trigger's index in kTriggers in one word (fewer than 256 triggers): the list
  // holds every trigger of the text, and its size decides whether a large text's redaction returns
  // its heap to the system at every call.
  uint64_t word;
  size_t at() const { return static_cast<size_t>(word >> 8); }
  size_t trigger() const { return static_cast<size_t>(word & 0xff); }
};
struct RegionHits {
  const Hit* begin = nullptr;
  const Hit* end = nullptr;
  size_t base = 0;  // the region's start in the whole text
};
void FindRuleLiterals(std::string_view text, Occurrences& occ, const RegionHits& hits);
// The same after a rule changed the text from `first` on, with occ as it was before: the literals
// lying whole before first are kept.
void FindRuleLiteralsAfter(std::string_view text, Occurrences& occ, size_t first);

// The buffers one redaction reuses from rule to rule and from region to region.
struct Work {
  Occurrences occ, more;
  std::string scratch;
  std::vector<size_t> cands;
  std::vector<Change> changes;
  std::string fold;  // the text before the rules as FoldLower gives it, when it holds a folding character
};

// The text as a pattern that ignores case reads it, for the test of its literals: ASCII letters in
// lower case, and the long s (U+017F) and the Kelvin sign (U+212A), which case folding makes "s"
// and "k", as those letters.
void FoldLower(std::string_view text, std::string& out) {
  const auto& low = LowerTable();
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC5 && text.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(low[c]);
    }
  }
}

// White space as the patterns' \s has it.
// The classes of a byte that the readers below test at every byte, as bits of one table.
enum : uint8_t {
  kSpace = 1,         // white space as the patterns' \s has it
  kWord = 2,          // \w
  kName = 4,          // a name character of an assignment: \w, "." or "-"
  kHeaderStop = 8,    // what ends a header's value: white space, a quote, "," or ";"
  kAssignValue = 16,  // an ASCII byte an assignment's value may hold
  kSign = 32,         // a header's or an assignment's sign: ":" or "="
  kEnvName = 64       // an environment variable's name character: A to Z, a digit or "_"
};
constexpr std::array<uint8_t, 256> kCharBits = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    const bool quote = c == '"' || c == '\'';
    uint8_t b = 0;
    if (space) b |= kSpace;
    if (word) b |= kWord;
    if (word || c == '.' || c == '-') b |= kName;
    if (space || quote || c == ',' || c == ';') b |= kHeaderStop;
    if (c < 0x80 && !space && !quote && c != ',' && c != ';' && c != ')' && c != '}' && c != ']')
      b |= kAssignValue;
    if (c == ':' || c == '=') b |= kSign;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') b |= kEnvName;
    t[static_cast<size_t>(c)] = b;
  }
  return t;
}();
inline bool Is(char c, uint8_t bits) { return (kCharBits[static_cast<unsigned char>(c)] & bits) != 0; }
inline bool PatternSpace(char c) { return Is(c, kSpace); }
inline bool WordChar(char c) { return Is(c, kWord); }
inline bool NameChar(char c) { return Is(c, kName); }

#if defined(__x86_64__)
// The bytes of v in one class of kCharBits, as the low 16 bits of a word: the same sets, found by
// comparisons of 16 bytes at once (Within16's); no class holds a byte past ASCII.
template <uint8_t kBits>
inline unsigned Members16(__m128i v) {
  auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const auto within = Within16;
  auto space = [&] {
    return _mm_or_si128(_mm_or_si128(eq(' '), eq('\t')),
                        _mm_or_si128(_mm_or_si128(eq('\n'), eq('\r')), eq('\f')));
  };
  auto quote = [&] { return _mm_or_si128(eq('"'), eq('\'')); };
  __m128i m;
  if constexpr (kBits == kSpace) {
    m = space();
  } else if constexpr (kBits == kName) {
    // A letter of either case is one of a..z once its 0x20 bit is set.
    const __m128i letter = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    m = _mm_or_si128(_mm_or_si128(letter, within(v, '0', '9')),
                     _mm_or_si128(_mm_or_si128(eq('_'), eq('.')), eq('-')));
  } else if constexpr (kBits == kHeaderStop) {
    m = _mm_or_si128(_mm_or_si128(space(), quote()), _mm_or_si128(eq(','), eq(';')));
  } else if constexpr (kBits == kAssignValue) {
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(space(), quote()), _mm_or_si128(eq(','), eq(';'))),
                     _mm_or_si128(_mm_or_si128(eq(')'), eq('}')), eq(']')));
    m = _mm_andnot_si128(stop, _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));
  } else if constexpr (kBits == kEnvName) {
    m = _mm_or_si128(_mm_or_si128(within(v, 'A', 'Z'), within(v, '0', '9')), eq('_'));
  } else {
    static_assert(kBits == kSign);
    m = _mm_or_si128(eq(':'), eq('='));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Where the run from i of bytes in the class kBits (kIn) or outside it (!kIn) ends, within [i, e):
// the loops below that read a name, a value or a word to its end. 16 bytes a step while the text
// holds them (a load may read past e, never past the text), then a byte at a time.
template <uint8_t kBits, bool kIn>
size_t RunEnd(std::string_view s, size_t i, size_t e) {
  const char* d = s.data();
#if defined(__x86_64__)
  for (; i < e && i + 16 <= s.size(); i += 16) {
    unsigned stop = Members16<kBits>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)));
    if constexpr (kIn) stop = ~stop & 0xffff;
    if (stop) return std::min(e, i + static_cast<size_t>(__builtin_ctz(stop)));
  }
  if (i >= e) return e;
#endif
  while (i < e && Is(d[i], kBits) == kIn) i++;
  return i;
}

// Where the run of bytes in the class kBits (kIn) or outside it (!kIn) that ends at a begins, not
// before lo.
template <uint8_t kBits, bool kIn>
size_t RunStart(std::string_view s, size_t lo, size_t a) {
  const char* d = s.data();
#if defined(__x86_64__)
  for (; a >= lo + 16; a -= 16) {
    unsigned stop = Members16<kBits>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + a - 16)));
    if constexpr (kIn) stop = ~stop & 0xffff;
    if (stop) return a - 16 + static_cast<size_t>(32 - __builtin_clz(stop));
  }
#endif
  while (a > lo && Is(d[a - 1], kBits) == kIn) a--;
  return a;
}

bool NameBeforeEquals(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  size_t end = eq;
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) end--;
  const size_t start = RunStart<kEnvName, true>(line, 0, end);
  return end - start >= 3 && line[start] >= 'A' && line[start] <= 'Z';
}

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
  while (i < e && PatternSpace(text[i])) i++;
  if (i >= e || (text[i] != ':' && text[i] != '=')) return 0;
  i++;
  while (i < e && PatternSpace(text[i])) i++;
  if (i < e && Quote(text[i])) i++;
  bool wide = false;  // the value holds a byte past ASCII: characters, not bytes, are its units
  auto value_end = [&](size_t from) {
    const size_t v = RunEnd<kHeaderStop, false>(text, from, e);
    size_t k = from;
    for (uint64_t x; k + 8 <= v && !wide; k += 8) {
      std::memcpy(&x, text.data() + k, 8);
      wide = (x & 0x8080808080808080ULL) != 0;
    }
    for (; k < v && !wide; k++) wide = static_cast<unsigned char>(text[k]) >= 0x80;
    return v;
  };
  for (auto scheme : kSchemes) {
    if (!HasWordAt(text.substr(0, e), i, scheme)) continue;
    size_t j = i + scheme.size();
    if (j >= e || !PatternSpace(text[j])) break;
    while (j < e && PatternSpace(text[j])) j++;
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
  // A word's last letter stands at the run's end, or before its plural "s": only the words ending in
  // that letter are compared.
  static const auto by_last = [] {
    std::array<uint32_t, 256> t{};
    for (size_t k = 0; k < std::size(kWords); k++) {
      const auto c = static_cast<unsigned char>(kWords[k].back());
      t[c] |= uint32_t{1} << k;
      t[static_cast<unsigned char>(c - 'a' + 'A')] |= uint32_t{1} << k;
    }
    return t;
  }();
  auto named_at = [&](size_t end) {
    for (uint32_t m = by_last[static_cast<unsigned char>(text[end - 1])]; m; m &= m - 1) {
      const std::string_view w = kWords[__builtin_ctz(m)];
      if (end - s >= w.size() && HasWordAt(text, end - w.size(), w)) return true;
    }
    return false;
  };
  const bool named =
      b > s && (named_at(b) || (b - s > 1 && (text[b - 1] == 's' || text[b - 1] == 'S') && named_at(b - 1)));
  if (!named) return 0;
  size_t i = q + 1;
  while (i < e && PatternSpace(text[i])) i++;
  if (i < e && Quote(text[i])) i++;
  auto value_char = [](char ch) {
    return !PatternSpace(ch) && !Quote(ch) && ch != ',' && ch != ';' && ch != ')' && ch != '}' && ch != ']';
  };
  if (i >= e || !value_char(text[i]) || text[i] == '[') return 0;
  // The value's characters; a byte past ASCII (a value character) is the matcher's to read.
  const size_t v = RunEnd<kAssignValue, true>(text, i, e);
  if (v < e && static_cast<unsigned char>(text[v]) >= 0x80) return kAskMatcher;
  return v - (i + 1) >= 3 ? v : 0;
}

// The longest text whose literals are found again by a scan of its own, from just before its first
// change, after a rule changed it.
constexpr size_t kRescanWhole = 2048;

// One rule over the text: the same replacements as RE2::GlobalReplace, found where they can be.
// scratch is the buffer the new text is written into, swapped with text after: the rules take turns
// with two buffers whose pages are already in memory, instead of a fresh one each.
// last: no rule comes after this one, so the occurrences need not follow its replacements.
bool ApplyRule(const Rule& r, std::string& text, bool folded, Work& w, bool last) {
  Occurrences& occ = w.occ;
  if (folded && r.re->pattern().rfind("(?i)", 0) == 0) {
    // Such a rule's keyword may be spelt with a folding character ("pa\u017Fsword"), which the
    // literals' scan, on ASCII, does not see: its literals are looked for in the folded text, as it
    // stood before the rules, as the first form does (a keyword inside a marker is closed by its "]",
    // which no rule's match runs through). Its literals have no back: an occurrence anywhere is the
    // whole test.
    if (std::none_of(r.starts.begin(), r.starts.end(), [&](const Start& st) {
          return ::memmem(w.fold.data(), w.fold.size(), st.lit.data(), st.lit.size()) != nullptr;
        }))
      return false;
    if (RE2::GlobalReplace(&text, *r.re, r.rewrite) == 0) return false;
    FindRuleLiterals(text, occ);
    return true;
  }
  if (std::none_of(r.starts.begin(), r.starts.end(), [&](const Start& st) { return !occ.at[st.id].empty(); }))
    return false;
  auto& cands = w.cands;
  Candidates(occ, r.starts, cands);
  if (cands.empty()) return false;
  const size_t n = text.size();
  const int nvec = r.groups + 1;
  re2::StringPiece vec[4];
  std::string& out = w.scratch;
  out.clear();
  out.reserve(text.size() + 256);
  auto& changes = w.changes;
  changes.clear();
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
    while (g < n && PatternSpace(text[g])) g++;
    if (g < n && (text[g] == '"' || text[g] == '\'')) g++;
    out.append(text, copied, g - copied);
    // The groups stand as they were: the change begins after them, so the literals in them (the
    // header's name, the keyword) are kept and not looked for again.
    const size_t ns = out.size();
    out.append(r.tail);
    changes.push_back(Change{g, s + vec[0].size(), ns, out.size()});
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
          sign_at = RunEnd<kSign, false>(text, c, n);
          if (sign_at >= n) continue;
          e = sign_at + 1;
          for (int run = 0; run < 2; run++)
            e = RunEnd<kSpace, false>(text, RunEnd<kSpace, true>(text, e, n), n);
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
        const size_t a = RunStart<kSpace, false>(text, 0, k), b = RunEnd<kSpace, false>(text, k, n);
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
        const size_t a = RunStart<kName, true>(text, 0, k), b = RunEnd<kName, true>(text, k, n);
        done = b;
        // The name ends where the run does, and a ":" or "=" follows it after a quote and white
        // space at most; so a match found here ends past the run.
        size_t q = b;
        if (q < n && (text[q] == '"' || text[q] == '\'')) q++;
        while (q < n && PatternSpace(text[q])) q++;
        if (q >= n || (text[q] != ':' && text[q] != '=')) continue;
        // The value (and a quote before it) is the run of non-space after the sign and its white
        // space: no match reaches past it, so the matcher may stop there.
        const size_t e = RunEnd<kSpace, false>(text, RunEnd<kSpace, true>(text, q + 1, n), n);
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
  if (!last) {
    // A short text is scanned again from its first change on, which costs less than following the
    // changes; a long one keeps its places and finds the literals again around each change alone.
    if (text.size() <= kRescanWhole)
      FindRuleLiteralsAfter(text, occ, changes.front().new_start);
    else
      Update(occ, changes, text, w.more);
  }
  return true;
}

// A class of ASCII bytes: a table, and the same set as two nibble tables (a byte is in the class when
// lo[its low nibble] and hi[its high nibble] share a bit), so that 32 bytes are classed at once.
struct ClassTable {
  std::array<bool, 256> in{};
  alignas(16) uint8_t lo[16]{}, hi[16]{};
  bool operator[](unsigned char c) const { return in[c]; }
};

ClassTable ClassOf(std::string_view chars, bool letters, bool digits) {
  ClassTable t;
  for (unsigned char c : chars) t.in[c] = true;
  for (int c = 0; c < 256; c++)
    if ((letters && (Lower(static_cast<char>(c)) || Upper(static_cast<char>(c)))) ||
        (digits && Digit(static_cast<char>(c))))
      t.in[c] = true;
  // One bit per high nibble of ASCII; the high nibbles of 0x80 and up have none, so no such byte is
  // in a class.
  for (int c = 0; c < 128; c++)
    if (t.in[c]) t.lo[c & 15] |= static_cast<uint8_t>(1u << (c >> 4));
  for (int h = 0; h < 8; h++) t.hi[h] = static_cast<uint8_t>(1u << h);
  return t;
}

// The bytes of count blocks of 64 from d in the class, as one word of bits a block.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void ClassMasksAvx2(const ClassTable& cls, const unsigned char* d,
                                                    size_t count, uint64_t* out) {
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(cls.lo)));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(cls.hi)));
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  for (size_t k = 0; k < count; k++, d += 64) {
    uint64_t m = 0;
    for (int half = 0; half < 2; half++) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 32 * half));
      __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(v, low4));
      __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), low4));
      auto outside = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(l, h), _mm256_setzero_si256())));
      m |= static_cast<uint64_t>(~outside) << (32 * half);
    }
    out[k] = m;
  }
}

// The same, a block in one step.
__attribute__((target("avx512bw"))) void ClassMasksAvx512(const ClassTable& cls, const unsigned char* d,
                                                          size_t count, uint64_t* out) {
  const __m512i lo =
      _mm512_maskz_broadcast_i32x4(0xffff, _mm_load_si128(reinterpret_cast<const __m128i*>(cls.lo)));
  const __m512i hi =
      _mm512_maskz_broadcast_i32x4(0xffff, _mm_load_si128(reinterpret_cast<const __m128i*>(cls.hi)));
  const __m512i low4 = _mm512_set1_epi8(0x0f);
  for (size_t k = 0; k < count; k++, d += 64) {
    const __m512i v = _mm512_loadu_si512(d);
    const __m512i l = _mm512_shuffle_epi8(lo, _mm512_and_si512(v, low4));
    const __m512i h = _mm512_shuffle_epi8(hi, _mm512_and_si512(_mm512_srli_epi16(v, 4), low4));
    out[k] = _mm512_test_epi8_mask(l, h);
  }
}
#endif

// The widest form this processor runs.
detail::Scan Widest() {
  if (detail::HaveAvx512()) return detail::Scan::kAvx512;
  return detail::HaveAvx2() ? detail::Scan::kAvx2 : detail::Scan::kPlain;
}

void ClassMasks([[maybe_unused]] detail::Scan scan, const ClassTable& cls, const unsigned char* d,
                size_t count, uint64_t* out) {
#if defined(__x86_64__)
  if (scan == detail::Scan::kAvx512) return ClassMasksAvx512(cls, d, count, out);
  if (scan == detail::Scan::kAvx2) return ClassMasksAvx2(cls, d, count, out);
#endif
  for (size_t b = 0; b < count; b++, d += 64) {
    uint64_t m = 0;
    for (int k = 0; k < 64; k++) m |= static_cast<uint64_t>(cls[d[k]]) << k;
    out[b] = m;
  }
}

void ClassMasks(const ClassTable& cls, const unsigned char* d, size_t count, uint64_t* out) {
  static const detail::Scan scan = Widest();
  ClassMasks(scan, cls, d, count, out);
}

// Whether the bits hold min_len (8 to 64) set bits in a row: each step leaves the bits that begin a
// row twice as long.
inline bool HasOnes(uint64_t x, size_t min_len) {
  x &= x >> 1;
  x &= x >> 2;
  x &= x >> 4;  // bit i: bits i..i+7 all set
  size_t k = 8;
  if (min_len >= 16) {
    x &= x >> 8;
    k = 16;
    if (min_len >= 32) {
      x &= x >> 16;
      k = 32;
    }
  }
  x &= x >> (min_len - k) % 64;  // the rest: 0 to 32 more
  return x != 0;
}

// Calls f(start, end) for each run of class bytes at least min_len long, in order, until an f that
// gives a bool gives false. Whole blocks of 64 bytes are classed at once; a block with no run of
// min_len inside it costs a few operations. The last bytes look at the last byte a run of min_len
// would need first, so short runs cost about one look each.
template <class F>
void ForRuns(std::string_view s, const ClassTable& cls, size_t min_len, F&& f) {
  const auto* d = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  auto call = [&](size_t a, size_t b) {
    if constexpr (std::is_same_v<decltype(f(a, b)), bool>) {
      return f(a, b);  // false: the caller has what it wanted
    } else {
      f(a, b);
      return true;
    }
  };
  // 0 or just after a byte outside the class: where the current run starts.
  size_t i = 0;
  constexpr size_t kBatch = 64;  // blocks classed in one call
  uint64_t masks[kBatch];
  if (min_len >= 8 && min_len <= 64) {
    for (size_t blk = 0; blk + 64 <= n; blk += 64) {
      const size_t b = blk / 64 % kBatch;
      if (b == 0) ClassMasks(cls, d + blk, std::min(kBatch, (n - blk) / 64), masks);
      const uint64_t m = masks[b];
      if (m == ~uint64_t{0}) continue;
      const uint64_t out = ~m;
      const auto first = static_cast<size_t>(__builtin_ctzll(out));
      const auto last = static_cast<size_t>(63 - __builtin_clzll(out));
      if (blk + first - i >= min_len && !call(i, blk + first)) return;
      // The runs wholly inside the block, between its first and last outside bytes.
      if (last > first) {
        // (A row reaching the block's end may pass the test too; the walk below leaves it.)
        if (HasOnes(m & (~uint64_t{0} << first), min_len)) {
          size_t prev = first;
          for (uint64_t z = out & (out - 1); z; z &= z - 1) {
            const auto at = static_cast<size_t>(__builtin_ctzll(z));
            if (at - prev - 1 >= min_len && !call(blk + prev + 1, blk + at)) return;
            prev = at;
          }
        }
      }
      i = blk + last + 1;
    }
  }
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
    if (!call(i, e)) return;
    i = e + 1;
  }
}

// Whether s holds a run of class bytes at least min_len long: ForRuns, stopped at the first.
bool HasRun(std::string_view s, const ClassTable& cls, size_t min_len) {
  bool found = false;
  ForRuns(s, cls, min_len, [&](size_t, size_t) {
    found = true;
    return false;
  });
  return found;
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

namespace {

// What a region needs of the stages; the stages that can change nothing in it are passed over.
enum Need : unsigned {
  kNeedEnv = 1,
  kNeedRules = 2,
  kNeedCard = 4,
  kNeedRuns = 8,
  kNeedEnd = 16,
  kNeedAll = 31,
};

// The stages in order, as bits of what changed: the environment blocks, each rule, the cards, the
// key bodies, the key ends, then the three blob shapes.
size_t StageCard() { return 1 + P().rules.size(); }

// Every stage over the text, as the whole-text form runs them; gives the stages that changed it.
uint64_t RedactStages(std::string& text, unsigned need, Work& w, const RegionHits* hits = nullptr) {
  const auto& p = P();
  const size_t card = StageCard();
  uint64_t changed = 0;
  const bool env = (need & kNeedEnv) && text.find('=') != std::string::npos && EnvBlocks(text);
  if (env) changed |= 1;
  if (need & kNeedRules) {
    // The first scan's triggers hold for the region as long as the environment stage left it as it
    // was.
    if (hits && !env)
      FindRuleLiterals(text, w.occ, *hits);
    else
      FindRuleLiterals(text, w.occ);
    // Case folding lets a letter of the patterns that ignore case match the long s (U+017F) or the
    // Kelvin sign (U+212A): for a text holding either, those rules take the whole-text replace,
    // which sees them, whenever the folded text holds one of their literals. Replacements never
    // bring them in: markers are ASCII and never empty.
    const bool folded = !w.occ.at[p.folded_lits].empty() || !w.occ.at[p.folded_lits + 1].empty();
    if (folded) FoldLower(text, w.fold);
    // Nothing after the rules reads the occurrences, and the next text finds its own.
    // A rule none of whose literals may occur is passed over at once (a folded text takes every rule).
    const size_t rules = p.rules.size();
    for (size_t i = 0; i < rules; i++)
      if ((folded || (w.occ.used & p.rule_bits[i])) && ApplyRule(p.rules[i], text, folded, w, i + 1 == rules))
        changed |= uint64_t{1} << (1 + i);
  }
  static const ClassTable card_class = ClassOf(" -", false, true);
  static const ClassTable b64_class = ClassOf("+/=", true, true);
  static const ClassTable hex_class = ClassOf("abcdefABCDEF", false, true);
  static const ClassTable urlsafe_class = ClassOf("+_=-", true, true);
  if ((need & kNeedCard) &&
      ReplaceInRuns(text, *p.card, card_class, 13, 13, Luhn, nullptr, "[redacted:card]", w.scratch))
    changed |= uint64_t{1} << card;
  // Every key body line, blob and hex run lies within a run of these bytes of 40 or more (its
  // characters are all among them), so a text without one is left alone by the stages below that
  // look for them. The stages between can make no such run: their markers begin and end outside it
  // and hold no word of 40.
  static const ClassTable run_class = ClassOf("+/=_-", true, true);
  const bool runs = (need & kNeedRuns) && HasRun(text, run_class, 40);
  if (runs && KeyBodies(text)) changed |= uint64_t{1} << (card + 1);
  if ((need & kNeedEnd) && text.find("-----END ") != std::string::npos &&
      RE2::GlobalReplace(&text, *p.key_end, "[redacted:private_key]") > 0)
    changed |= uint64_t{1} << (card + 2);
  if (!runs) return changed;
  auto b64 = [](std::string_view s) {
    Classes c = ClassesOf(s);
    return c.lower && c.upper && (c.digit || c.plus_eq) && !PathShaped(s);
  };
  // What a kept blob needs of its classes holds for the run around it.
  auto b64_could = [](const Classes& c) { return c.lower && c.upper && (c.digit || c.plus_eq); };
  auto urlsafe_could = [](const Classes& c) { return c.lower && c.upper && c.digit; };
  if (ReplaceInRuns(text, *p.b64, b64_class, 40, 0, b64, b64_could, "[redacted:blob]", w.scratch))
    changed |= uint64_t{1} << (card + 3);
  if (ReplaceInRuns(text, *p.hex, hex_class, 48, 0, nullptr, nullptr, "[redacted:blob]", w.scratch))
    changed |= uint64_t{1} << (card + 4);
  auto urlsafe = [](std::string_view s) {
    Classes c = ClassesOf(s);
    return c.lower && c.upper && c.digit;
  };
  if (ReplaceInRuns(text, *p.urlsafe, urlsafe_class, 40, 0, urlsafe, urlsafe_could, "[redacted:blob]",
                    w.scratch))
    changed |= uint64_t{1} << (card + 5);
  return changed;
}

std::vector<std::string> KindsOf(uint64_t changed) {
  const auto& p = P();
  const size_t card = StageCard();
  std::vector<std::string> kinds;
  auto at = [&](size_t stage) { return (changed >> stage & 1) != 0; };
  if (at(0)) Note(kinds, "env");
  for (size_t i = 0; i < p.rules.size(); i++)
    if (at(1 + i)) Note(kinds, p.rules[i].kind);
  if (at(card)) Note(kinds, "card");
  if (at(card + 1) || at(card + 2)) Note(kinds, "private_key");
  if (at(card + 3) || at(card + 4) || at(card + 5)) Note(kinds, "blob");
  return kinds;
}

// The literals one of which every match of every rule holds, found ignoring the case of ASCII
// letters ("?" and "&" count only before a letter). A line without any, outside an environment
// block and without a long run, is one no stage changes.
struct Trigger {
  std::string_view lit;
  bool letter_next;  // lit is one byte, and a letter must follow it
  // kAssign: a keyword only the assignment rule looks for.
  enum Kind : uint8_t { kLit, kBegin, kEnd, kAssign } kind;
  // Where in lit the three bytes the scan looks for begin, and their bucket: chosen, over a sample of
  // prose, code and agent output, so that few places of ordinary text look like any trigger.
  uint8_t off, bucket;
};
constexpr Trigger kTriggers[] = {
    {"authorization", false, Trigger::kLit, 7, 7},
    {"token", false, Trigger::kLit, 1, 3},
    {"cookie", false, Trigger::kLit, 2, 3},
    {"bearer", false, Trigger::kLit, 0, 3},
    {"://", false, Trigger::kLit, 0, 5},
    {"?", true, Trigger::kLit, 0, 4},
    {"&", true, Trigger::kLit, 0, 4},
    {"akia", false, Trigger::kLit, 1, 0},
    {"asia", false, Trigger::kLit, 1, 0},
    {"sk-", false, Trigger::kLit, 0, 0},
    {"_live_", false, Trigger::kLit, 3, 1},
    {"_test_", false, Trigger::kLit, 3, 1},
    {"whsec_", false, Trigger::kLit, 1, 2},
    {"rzp_", false, Trigger::kLit, 1, 7},
    {"ghp_", false, Trigger::kLit, 0, 6},
    {"gho_", false, Trigger::kLit, 1, 5},
    {"ghu_", false, Trigger::kLit, 1, 1},
    {"ghs_", false, Trigger::kLit, 0, 6},
    {"ghr_", false, Trigger::kLit, 1, 1},
    {"github_pat_", false, Trigger::kLit, 7, 7},
    {"xox", false, Trigger::kLit, 0, 5},
    {"aiza", false, Trigger::kLit, 0, 6},
    {"glpat-", false, Trigger::kLit, 2, 7},
    {"npm_", false, Trigger::kLit, 1, 7},
    {"pypi-", false, Trigger::kLit, 2, 0},
    {"sg.", false, Trigger::kLit, 0, 7},
    {"hooks.slack.com", false, Trigger::kLit, 3, 2},
    {"fc-", false, Trigger::kLit, 0, 5},
    {"dop_v1_", false, Trigger::kLit, 4, 1},
    {"eyj", false, Trigger::kLit, 0, 0},
    {"pass", false, Trigger::kAssign, 0, 7},
    {"pwd", false, Trigger::kAssign, 0, 0},
    {"secret", false, Trigger::kAssign, 2, 2},
    {"key", false, Trigger::kLit, 0, 1},
    {"credential", false, Trigger::kAssign, 0, 2},
    {"-----begin ", false, Trigger::kBegin, 0, 5},
    {"-----end ", false, Trigger::kEnd, 0, 5},
    {"\xC5\xBF", false, Trigger::kLit, 0, 4},
    {"\xE2\x84\xAA", false, Trigger::kLit, 0, 6},
};
constexpr size_t kTriggerCount = sizeof(kTriggers) / sizeof(kTriggers[0]);
static_assert(kTriggerCount <= 256, "a hit keeps its trigger in one byte");

// Finds the triggers with the nibble-mask method: each trigger goes to one of eight buckets, and
// for each of three of its bytes a bucket bit is set under the byte's low and high nibble. A place
// whose three bytes agree on a bucket is checked against that bucket's triggers; the others, nearly
// all of a text, cost a few vector operations per 32 bytes.
struct Teddy {
  uint8_t lo[3][16]{}, hi[3][16]{};
  std::vector<uint8_t> bucket[8];
  // The triggers whose scanned byte is the byte (either case of a letter), in the order the buckets
  // and their lists give them, each with its bucket's bit: a place that passed the masks is checked
  // only against the triggers its byte can start.
  struct Entry {
    uint8_t id, bit;
  };
  std::array<std::vector<Entry>, 256> by_byte;
  // The bucket of "?" and "&": its masks take any letter after the sign, so its nibbles alone let
  // through the signs' mixes ("/" and "6" from "?" and "&"), which are common in paths and hex. Its
  // few scanned bytes are compared whole instead (an exact test: Check finds nothing else there).
  uint8_t sharp_bit = 0;
  std::array<uint8_t, 4> sharp_bytes{};
  // Each trigger as two words of its bytes, read as the text's are read from memory, so that a place
  // 16 bytes or more before the text's end is compared in two steps: under `fold` a letter's 0x20
  // bit (what sets its upper case apart) is set in the text's word too; `mask` covers the trigger.
  struct Words {
    uint64_t word[2], fold[2], mask[2];
  };
  std::array<Words, kTriggerCount> words{};

  Teddy() {
    for (size_t id = 0; id < kTriggerCount; id++) {
      const Trigger& t = kTriggers[id];
      bucket[t.bucket].push_back(static_cast<uint8_t>(id));
      for (size_t k = 0; k < 3; k++) {
        std::vector<unsigned char> set;
        const size_t j = t.off + k;
        if (t.letter_next && k == 1) {
          for (int c = 'a'; c <= 'z'; c++) {
            set.push_back(static_cast<unsigned char>(c));
            set.push_back(static_cast<unsigned char>(c - 'a' + 'A'));
          }
        } else if (j < t.lit.size() && !(t.letter_next && k > 1)) {
          auto c = static_cast<unsigned char>(t.lit[j]);
          set.push_back(c);
          if (Lower(static_cast<char>(c))) set.push_back(static_cast<unsigned char>(c - 'a' + 'A'));
        } else {
          for (int c = 0; c < 256; c++) set.push_back(static_cast<unsigned char>(c));
        }
        for (unsigned char c : set) {
          lo[k][c & 15] |= static_cast<uint8_t>(1u << t.bucket);
          hi[k][c >> 4] |= static_cast<uint8_t>(1u << t.bucket);
        }
      }
    }
    const auto& low = LowerTable();
    for (size_t b = 0; b < 8; b++)
      for (uint8_t id : bucket[b]) {
        const Trigger& t = kTriggers[id];
        const auto scanned = static_cast<unsigned char>(t.letter_next ? t.lit[0] : t.lit[t.off]);
        for (int c = 0; c < 256; c++)
          if (low[c] == scanned) by_byte[c].push_back(Entry{id, static_cast<uint8_t>(1u << b)});
      }
    static_assert(std::endian::native == std::endian::little);
    for (size_t id = 0; id < kTriggerCount; id++) {
      const std::string_view lit = kTriggers[id].lit;
      if (lit.size() > 16) std::abort();  // the compare reads two words
      for (size_t k = 0; k < lit.size(); k++) {
        const auto c = static_cast<unsigned char>(lit[k]);
        const unsigned shift = 8 * (k % 8);
        words[id].word[k / 8] |= uint64_t{c} << shift;
        words[id].mask[k / 8] |= uint64_t{0xff} << shift;
        if (Lower(static_cast<char>(c))) words[id].fold[k / 8] |= uint64_t{0x20} << shift;
      }
    }
    for (const Trigger& tr : kTriggers) {
      if (!tr.letter_next) continue;
      const auto bit = static_cast<uint8_t>(1u << tr.bucket);
      std::vector<uint8_t> bytes;
      for (int c = 0; c < 256; c++)
        for (const Entry& e : by_byte[c])
          if (e.bit == bit && (bytes.empty() || bytes.back() != c)) bytes.push_back(static_cast<uint8_t>(c));
      if (bytes.empty() || bytes.size() > sharp_bytes.size()) break;
      sharp_bit = bit;
      for (size_t k = 0; k < sharp_bytes.size(); k++) sharp_bytes[k] = bytes[std::min(k, bytes.size() - 1)];
      break;
    }
  }

  uint8_t MaskAt(const unsigned char* d, size_t n, size_t i) const {
    uint8_t m = lo[0][d[i] & 15] & hi[0][d[i] >> 4];
    for (size_t k = 1; k < 3 && m; k++)
      if (i + k < n) m &= lo[k][d[i + k] & 15] & hi[k][d[i + k] >> 4];
    return m;
  }

  // Calls f(start, trigger) for each trigger whose scanned bytes begin at i, among the buckets in m.
  template <class F>
  void Check(const unsigned char* d, size_t n, size_t i, uint8_t m, F&& f) const {
    const auto& low = LowerTable();
    // The scanned byte itself first: most places that pass the masks fail here.
    for (const Entry& e : by_byte[d[i]]) {
      if (!(m & e.bit)) continue;
      const Trigger& t = kTriggers[e.id];
      if (i < t.off) continue;
      const size_t at = i - t.off;
      if (t.letter_next) {
        if (d[at] == static_cast<unsigned char>(t.lit[0]) && at + 1 < n &&
            (Lower(static_cast<char>(d[at + 1])) || Upper(static_cast<char>(d[at + 1]))))
          f(at, t);
        continue;
      }
      if (at + t.lit.size() > n) continue;
      if (at + 16 <= n) {
        const Words& w = words[e.id];
        uint64_t x[2];
        std::memcpy(x, d + at, 16);
        if (!((((x[0] | w.fold[0]) & w.mask[0]) ^ w.word[0]) |
              (((x[1] | w.fold[1]) & w.mask[1]) ^ w.word[1])))
          f(at, t);
        continue;
      }
      size_t k = 0;
      while (k < t.lit.size() && low[d[at + k]] == static_cast<unsigned char>(t.lit[k])) k++;
      if (k == t.lit.size()) f(at, t);
    }
  }
};

const Teddy& T() {
  static const Teddy t;
  return t;
}

struct Candidate {
  size_t at;
  uint8_t mask;
};

#if defined(__x86_64__)
// Whole blocks of 32 positions from i while the three loads stay inside the text; stops early when
// out could not take another block's candidates. Gives where it stopped.
__attribute__((target("avx2"))) size_t TeddyBlocks(const Teddy& t, const unsigned char* d, size_t n, size_t i,
                                                   Candidate* out, size_t cap, size_t* count) {
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  __m256i lo[3], hi[3];
  for (int k = 0; k < 3; k++) {
    lo[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.lo[k])));
    hi[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.hi[k])));
  }
  const __m256i sharp_bit = _mm256_set1_epi8(static_cast<char>(t.sharp_bit));
  const __m256i other_bits = _mm256_set1_epi8(static_cast<char>(~t.sharp_bit));
  __m256i sharp[4];
  for (int k = 0; k < 4; k++)
    sharp[k] = _mm256_set1_epi8(static_cast<char>(t.sharp_bytes[static_cast<size_t>(k)]));
  size_t c = 0;
  for (; i + 34 <= n; i += 32) {
    __m256i m = _mm256_set1_epi8(-1);
    for (int k = 0; k < 3; k++) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + k));
      __m256i l = _mm256_shuffle_epi8(lo[k], _mm256_and_si256(v, low4));
      __m256i h = _mm256_shuffle_epi8(hi[k], _mm256_and_si256(_mm256_srli_epi16(v, 4), low4));
      m = _mm256_and_si256(m, _mm256_and_si256(l, h));
      if (k == 0) {
        // The sharp bucket's bit stays only where one of its scanned bytes stands.
        __m256i eq =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, sharp[0]), _mm256_cmpeq_epi8(v, sharp[1])),
                            _mm256_or_si256(_mm256_cmpeq_epi8(v, sharp[2]), _mm256_cmpeq_epi8(v, sharp[3])));
        m = _mm256_and_si256(m, _mm256_or_si256(other_bits, _mm256_and_si256(eq, sharp_bit)));
      }
    }
    auto bits = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())));
    if (!bits) continue;
    if (c + 32 > cap) break;
    alignas(32) uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), m);
    for (; bits; bits &= bits - 1) {
      unsigned j = static_cast<unsigned>(__builtin_ctz(bits));
      out[c++] = Candidate{i + j, bytes[j]};
    }
  }
  *count = c;
  return i;
}

// The same, 64 places a step while the three loads stay inside the text.
__attribute__((target("avx512bw"))) size_t TeddyBlocks512(const Teddy& t, const unsigned char* d, size_t n,
                                                          size_t i, Candidate* out, size_t cap,
                                                          size_t* count) {
  const __m512i low4 = _mm512_set1_epi8(0x0f);
  __m512i lo[3], hi[3];
  for (int k = 0; k < 3; k++) {
    lo[k] = _mm512_maskz_broadcast_i32x4(0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.lo[k])));
    hi[k] = _mm512_maskz_broadcast_i32x4(0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.hi[k])));
  }
  const __m512i other_bits = _mm512_set1_epi8(static_cast<char>(~t.sharp_bit));
  __m512i sharp[4];
  for (int k = 0; k < 4; k++)
    sharp[k] = _mm512_set1_epi8(static_cast<char>(t.sharp_bytes[static_cast<size_t>(k)]));
  size_t c = 0;
  for (; i + 66 <= n; i += 64) {
    __m512i m = _mm512_set1_epi8(-1);
    for (int k = 0; k < 3; k++) {
      const __m512i v = _mm512_loadu_si512(d + i + k);
      const __m512i l = _mm512_shuffle_epi8(lo[k], _mm512_and_si512(v, low4));
      const __m512i h = _mm512_shuffle_epi8(hi[k], _mm512_and_si512(_mm512_srli_epi16(v, 4), low4));
      m = _mm512_and_si512(m, _mm512_and_si512(l, h));
      if (k == 0) {
        // The sharp bucket's bit stays only where one of its scanned bytes stands.
        const __mmask64 eq = _mm512_cmpeq_epi8_mask(v, sharp[0]) | _mm512_cmpeq_epi8_mask(v, sharp[1]) |
                             _mm512_cmpeq_epi8_mask(v, sharp[2]) | _mm512_cmpeq_epi8_mask(v, sharp[3]);
        m = _mm512_mask_blend_epi8(eq, _mm512_and_si512(m, other_bits), m);
      }
    }
    uint64_t bits = _mm512_test_epi8_mask(m, m);
    if (!bits) continue;
    if (c + 64 > cap) break;
    alignas(64) uint8_t bytes[64];
    _mm512_store_si512(reinterpret_cast<__m512i*>(bytes), m);
    for (; bits; bits &= bits - 1) {
      const auto j = static_cast<unsigned>(__builtin_ctzll(bits));
      out[c++] = Candidate{i + j, bytes[j]};
    }
  }
  *count = c;
  return i;
}

#endif

// Calls f(position, trigger) for every trigger in the text, in order but for the few bytes the
// scanned places of two triggers may differ by.
template <class F>
void ForTriggers([[maybe_unused]] detail::Scan scan, std::string_view text, F&& f) {
  const Teddy& t = T();
  const auto* d = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
#if defined(__x86_64__)
  if (scan != detail::Scan::kPlain) {
    Candidate cands[1024];
    // A processor with AVX-512 has AVX2 too, which takes the last blocks.
    while (scan == detail::Scan::kAvx512 && i + 66 <= n) {
      size_t count = 0;
      i = TeddyBlocks512(t, d, n, i, cands, 1024, &count);
      for (size_t k = 0; k < count; k++) t.Check(d, n, cands[k].at, cands[k].mask, f);
    }
    while (i + 34 <= n) {
      size_t count = 0;
      i = TeddyBlocks(t, d, n, i, cands, 1024, &count);
      for (size_t k = 0; k < count; k++) t.Check(d, n, cands[k].at, cands[k].mask, f);
    }
    // The last bytes from a copy with zeros after it: no trigger's first byte is under 0x10, so the
    // zeros start none, and the check reads the text itself.
    if (i < n) {
      alignas(32) unsigned char tail[64 + 34] = {};
      const size_t len = n - i;  // under 34
      std::memcpy(tail, d + i, len);
      size_t count = 0;
      TeddyBlocks(t, tail, len + 34, 0, cands, 1024, &count);
      for (size_t k = 0; k < count; k++)
        if (i + cands[k].at < n) t.Check(d, n, i + cands[k].at, cands[k].mask, f);
      i = n;
    }
  }
#endif
  for (; i < n; i++) {
    uint8_t m = t.MaskAt(d, n, i);
    if (!m) [[likely]]
      continue;
    t.Check(d, n, i, m, f);
  }
}

template <class F>
void ForTriggers(std::string_view text, F&& f) {
  static const detail::Scan scan = Widest();
  ForTriggers(scan, text, std::forward<F>(f));
}

// For each trigger, the rule literals found through it: the literal and how far before the
// trigger it starts (a literal inside the trigger starts after it: a negative distance).
struct Derived {
  size_t lit;
  std::ptrdiff_t back;
  bool within;            // the literal is the trigger or begins it: the trigger's own check is the literal's
  std::string_view text;  // the literal (Patterns::lits[lit], which lives as long as the program)
};

const std::vector<std::vector<Derived>>& DerivedLiterals() {
  static const auto table = [] {
    const auto& lits = P().lits;
    std::vector<std::vector<Derived>> t(kTriggerCount);
    for (size_t id = 0; id < kTriggerCount; id++) {
      std::string_view trig = kTriggers[id].lit;
      for (size_t l = 0; l < lits.size(); l++) {
        std::string_view lit = lits[l];
        for (size_t o = lit.find(trig); o != std::string_view::npos; o = lit.find(trig, o + 1))
          t[id].push_back(Derived{l, static_cast<std::ptrdiff_t>(o), lit == trig, lit});
        if (lit.size() < trig.size() && trig.substr(0, lit.size()) == lit)
          t[id].push_back(Derived{l, 0, true, lit});
      }
    }
    return t;
  }();
  return table;
}

// The literals a trigger at `at` of text holds.
void AddDerived(std::string_view text, Occurrences& occ, size_t at, size_t trigger) {
  static const auto& table = DerivedLiterals();
  for (const auto& d : table[trigger]) {
    if (static_cast<std::ptrdiff_t>(at) < d.back) continue;
    size_t start = at - static_cast<size_t>(d.back);
    if (d.within || HasWordAt(text, start, d.text)) occ.Add(d.lit, start);
  }
}

// One literal may be found through triggers whose scanned places differ by a few bytes.
void SortOccurrences(Occurrences& occ) {
  for (uint64_t u = occ.used; u; u &= u - 1) {
    auto& list = occ.at[static_cast<size_t>(__builtin_ctzll(u))];
    if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

void FindRuleLiterals(std::string_view text, Occurrences& occ) {
  occ.Clear();
  ForTriggers(text, [&](size_t at, const Trigger& t) {
    AddDerived(text, occ, at, static_cast<size_t>(&t - kTriggers));
  });
  SortOccurrences(occ);
}

// The longest trigger, as the scan reads it ("?" and "&" with the letter after them).
constexpr size_t kLongestTrigger = [] {
  size_t n = 0;
  for (const Trigger& t : kTriggers) n = std::max(n, t.letter_next ? size_t{2} : t.lit.size());
  return n;
}();

void FindRuleLiteralsAfter(std::string_view text, Occurrences& occ, size_t first) {
  // A trigger starting before `from` ends before `first`: it and the literals found through it (which
  // end where it does or earlier) are as they were. The scan from `from` on finds the others, and
  // again some of those kept (which the sort takes once).
  const size_t from = first > kLongestTrigger ? first - kLongestTrigger : 0;
  if (from == 0) return FindRuleLiterals(text, occ);
  const auto& lits = P().lits;
  for (uint64_t u = occ.used; u; u &= u - 1) {
    const auto id = static_cast<size_t>(__builtin_ctzll(u));
    auto& list = occ.at[id];  // in order
    size_t keep = 0;
    while (keep < list.size() && list[keep] + lits[id].size() <= first) keep++;
    list.resize(keep);
  }
  ForTriggers(text.substr(from), [&](size_t at, const Trigger& t) {
    AddDerived(text, occ, from + at, static_cast<size_t>(&t - kTriggers));
  });
  SortOccurrences(occ);
}

void FindRuleLiterals(std::string_view text, Occurrences& occ, const RegionHits& hits) {
  occ.Clear();
  const size_t n = text.size();
  for (const Hit* h = hits.begin; h != hits.end; ++h) {
    if (h->at() < hits.base) continue;
    const size_t at = h->at() - hits.base;
    const Trigger& t = kTriggers[h->trigger()];
    // Lying whole in the region, as the region's own scan would see it.
    if (at + (t.letter_next ? 2 : t.lit.size()) > n) continue;
    AddDerived(text, occ, at, h->trigger());
  }
  SortOccurrences(occ);
}

// Lines of the text that some stage may change, each [a, b): a at a line's start, b at its end (a
// line feed or the text's end).
struct Span {
  size_t a, b;
  unsigned need;
};

size_t LineStart(std::string_view s, size_t floor, size_t i) {
  const void* q = ::memrchr(s.data() + floor, '\n', i - floor);
  return q ? static_cast<size_t>(static_cast<const char*>(q) - s.data()) + 1 : floor;
}

size_t LineEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  const void* q = std::memchr(s.data() + i, '\n', s.size() - i);
  return q ? static_cast<size_t>(static_cast<const char*>(q) - s.data()) : s.size();
}

// Adds the line around [a, b) unless a span already holds it; spans stay in order. Places come in
// order but for a few bytes, so only the last spans are looked at.
void AddLine(std::vector<Span>& spans, std::string_view s, size_t a, size_t b, unsigned need) {
  size_t j = spans.size();
  while (j > 0 && spans[j - 1].a > a) j--;
  if (j > 0 && spans[j - 1].b >= a) {
    spans[j - 1].need |= need;
    if (b > spans[j - 1].b) spans[j - 1].b = LineEnd(s, b);
    return;
  }
  size_t floor = j > 0 ? spans[j - 1].b : 0;
  spans.insert(spans.begin() + static_cast<std::ptrdiff_t>(j),
               Span{LineStart(s, floor, a), LineEnd(s, b), need});
}

// Whether a match of a pattern that crosses line feeds inside white space (a header, a cookie, a
// bearer word, an assignment) may reach past the line ending at b. Before the line feed such a match
// ends in a quote, a sign, or a word it names (a header or cookie name, a scheme, a secret's keyword
// with an "s" at most), then white space; a line of white space alone may lie inside one.
bool MayContinue(std::string_view s, size_t b) {
  static constexpr std::string_view kWords[] = {
      "authorization", "token",      "bearer", "basic",  "digest", "cookie",     "password",
      "passwd",        "passphrase", "pwd",    "secret", "key",    "credential", "credentials"};
  size_t i = b;
  while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t' || s[i - 1] == '\f' || s[i - 1] == '\r')) i--;
  if (i == 0 || s[i - 1] == '\n') return true;
  char c = s[i - 1];
  if (Quote(c) || c == ':' || c == '=') return true;
  if (!Lower(c) && !Upper(c)) return false;
  // The words' last letters, and the plural's.
  switch (LowerTable()[static_cast<unsigned char>(c)]) {
    case 'n':
    case 'r':
    case 'c':
    case 't':
    case 'e':
    case 'd':
    case 'y':
    case 'l':
    case 's':
      break;
    default:
      return false;
  }
  // The words by their last letter (either case): only those ending in the letter found are compared.
  static const auto by_last = [] {
    std::array<uint16_t, 256> t{};
    static_assert(std::size(kWords) <= 16);
    for (size_t k = 0; k < std::size(kWords); k++) {
      const auto c = static_cast<unsigned char>(kWords[k].back());
      t[c] |= static_cast<uint16_t>(1u << k);
      t[static_cast<unsigned char>(c - 'a' + 'A')] |= static_cast<uint16_t>(1u << k);
    }
    return t;
  }();
  for (size_t plural = 0; plural < 2; plural++) {
    if (plural && c != 's' && c != 'S') break;
    const size_t end = i - plural;
    if (end == 0) break;
    for (unsigned m = by_last[static_cast<unsigned char>(s[end - 1])]; m; m &= m - 1) {
      const std::string_view w = kWords[__builtin_ctz(m)];
      if (end >= w.size() && HasWordAt(s, end - w.size(), w)) return true;
    }
  }
  return false;
}

// A line that is or may become part of a key's body before its end line: body characters alone
// (white space after them), or the body's marker.
bool BodyLike(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line == "[redacted:key_body]") return true;
  if (line.empty()) return false;
  for (char c : line)
    if (!(Lower(c) || Upper(c) || Digit(c) || c == '+' || c == '/' || c == '=')) return false;
  return true;
}

}  // namespace

namespace {

// A region of the text [a, b) replaced by pieces[at, at + len).
struct Edit {
  size_t a, b, at, len;
};

// Applies the edits (in order, apart) to text in place. The stretches between them move by the
// change in length before them: those moving left are moved first from the left, those moving right
// then from the right, so that none is written over before it moved; the pieces go in last.
void Splice(std::string& text, const std::vector<Edit>& edits, const std::string& pieces) {
  const size_t old_n = text.size();
  // shifts[k]: the change in length before stretch k, which lies before edit k (the last one after
  // the last edit).
  std::vector<int64_t> shifts(edits.size() + 1);
  for (size_t k = 0; k < edits.size(); k++)
    shifts[k + 1] =
        shifts[k] + static_cast<int64_t>(edits[k].len) - static_cast<int64_t>(edits[k].b - edits[k].a);
  const auto new_n = static_cast<size_t>(static_cast<int64_t>(old_n) + shifts.back());
  if (new_n > old_n) text.resize(new_n);
  char* d = text.data();
  auto move = [&](size_t k) {
    const size_t from = k ? edits[k - 1].b : 0, to = k < edits.size() ? edits[k].a : old_n;
    if (to > from) std::memmove(d + static_cast<int64_t>(from) + shifts[k], d + from, to - from);
  };
  for (size_t k = 0; k <= edits.size(); k++)
    if (shifts[k] < 0) move(k);
  for (size_t k = edits.size() + 1; k-- > 0;)
    if (shifts[k] > 0) move(k);
  for (size_t k = 0; k < edits.size(); k++)
    std::memcpy(d + static_cast<int64_t>(edits[k].a) + shifts[k], pieces.data() + edits[k].at, edits[k].len);
  if (new_n < old_n) text.resize(new_n);
}

// The redaction of in; owned, when given, holds in and is handed back when nothing changes.
std::pair<std::string, std::vector<std::string>> RedactText(std::string_view in, std::string* owned) {
  const auto& p = P();
  const size_t n = in.size();
  std::string out;
  auto unchanged = [&] {
    if (!owned) out.assign(in);
    return std::pair<std::string, std::vector<std::string>>(owned ? std::move(*owned) : std::move(out),
                                                            std::vector<std::string>());
  };
  // The lines some stage may change; every other line is copied as it stands. Each stage's matches
  // lie within such lines or reach past them in known ways (below), so each region of them, taken
  // alone, comes out as it would within the whole text.
  // The output is taken first, below the lists in the heap: freed after them, it is not handed back
  // to the system at each call only to be faulted in again at the next.
  if (!owned) out.reserve(n + 64);
  std::vector<Span> run_lines, card_lines, env_lines;
  std::vector<size_t> begins, ends;
  bool folded = false;
  std::vector<Hit> hits;
  ForTriggers(in, [&](size_t at, const Trigger& t) {
    // Kept in order: a trigger comes at most a few bytes before the one found last.
    hits.push_back(Hit{uint64_t{at} << 8 | static_cast<uint64_t>(&t - kTriggers)});
    for (size_t k = hits.size() - 1; k > 0 && hits[k - 1].at() > hits[k].at(); k--)
      std::swap(hits[k - 1], hits[k]);
    folded |= t.lit[0] == '\xC5' || t.lit[0] == '\xE2';
    if (t.kind == Trigger::kBegin) begins.push_back(at);
    if (t.kind == Trigger::kEnd) ends.push_back(at);
  });
  static const ClassTable run_class = ClassOf("+/=_-", true, true);
  static const ClassTable card_class = ClassOf(" -", false, true);
  // A blob needs 48 bytes (hex) or both cases and a digit or sign; the bearer rule writes its word
  // as "Bearer", which may give a run ending in that word the case it lacked.
  ForRuns(in, run_class, 40, [&](size_t a, size_t b) {
    if (b - a >= 48 || MixedBlob(in.substr(a, b - a)) || HasWordAt(in, b - 6, "bearer"))
      AddLine(run_lines, in, a, b, kNeedRuns);
  });
  ForRuns(in, card_class, 13, [&](size_t a, size_t b) {
    size_t digits = 0;
    for (size_t k = a; k < b && digits < 13; k++) digits += Digit(in[k]);
    if (digits >= 13) AddLine(card_lines, in, a, b, kNeedCard);
  });
  // The rules that ignore case see the long s and the Kelvin sign as letters, and over a text that
  // holds either they run as a replace of the whole text: whether they run at all then depends on
  // the whole text, so such a text is taken whole.
  if (folded) {
    Work w;
    out.assign(in);
    uint64_t changed = RedactStages(out, kNeedAll, w);
    if (!changed) return unchanged();
    return {std::move(out), KindsOf(changed)};
  }
  // Environment blocks: runs of three or more lines that pass the cheap test, whole.
  {
    size_t run_a = 0, run_b = 0, lines = 0;
    for (size_t i = 0; i < n;) {
      const void* q = std::memchr(in.data() + i, '=', n - i);
      if (!q) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(q) - in.data());
      size_t a = LineStart(in, i, at), b = LineEnd(in, at);
      if (NameBeforeEquals(in.substr(a, b - a))) {
        if (lines && a == run_b + 1) {
          run_b = b;
          lines++;
        } else {
          if (lines >= 3) env_lines.push_back(Span{run_a, run_b, kNeedEnv});
          run_a = a;
          run_b = b;
          lines = 1;
        }
      }
      i = b + 1;
    }
    if (lines >= 3) env_lines.push_back(Span{run_a, run_b, kNeedEnv});
  }
  // The lines holding a trigger, read from the hits as they are taken (no list of their own: a large
  // text's lists decide whether its redaction hands its heap back to the system at every call).
  size_t hit = 0, lit_floor = 0;
  std::optional<Span> lit;
  auto lit_line = [&]() -> const Span* {
    // A keyword of the assignment rule alone needs its line only when a sign may follow the name it
    // stands in (as the rule reads it: the run of name characters, a quote and white space at most).
    // No stage before that rule writes a sign there: their replacements begin at a word, a "?" or an
    // "&" and write it first, or a marker's "[".
    auto needed = [&](const Hit& h) {
      const Trigger& t = kTriggers[h.trigger()];
      if (t.kind != Trigger::kAssign) return true;
      size_t q = RunEnd<kName, true>(in, h.at() + t.lit.size(), n);
      if (q < n && Quote(in[q])) q++;
      while (q < n && PatternSpace(in[q])) q++;
      return q < n && (in[q] == ':' || in[q] == '=');
    };
    while (!lit && hit < hits.size() && !needed(hits[hit])) hit++;
    if (!lit && hit < hits.size()) {
      const size_t at = hits[hit].at();
      Span line{LineStart(in, lit_floor, at), LineEnd(in, at + 1), kNeedRules};
      while (hit < hits.size() && hits[hit].at() <= line.b) hit++;  // the line's other triggers
      lit_floor = line.b;
      lit = line;
    }
    return lit ? &*lit : nullptr;
  };
  // The four lists, each in order, taken together in order (a trigger's line first of equals).
  const std::vector<Span>* lists[] = {&run_lines, &card_lines, &env_lines};
  size_t at[3] = {0, 0, 0};
  auto next = [&](Span* out) {
    int best = -1;
    for (int k = 0; k < 3; k++)
      if (at[k] < lists[k]->size() && (best < 0 || (*lists[k])[at[k]].a < (*lists[best])[at[best]].a))
        best = k;
    if (const Span* l = lit_line(); l && (best < 0 || l->a <= (*lists[best])[at[best]].a)) {
      *out = *l;
      lit.reset();
      return true;
    }
    if (best < 0) return false;
    *out = (*lists[best])[at[best]++];
    return true;
  };
  Span cur;
  if (!next(&cur)) return unchanged();

  // Regions: spans joined where they touch, grown until no match can cross their edges.
  std::vector<Span> regions;
  size_t bi = 0, ei = 0;
  size_t settled = n + 1;  // a region end already found not to continue
  auto grow = [&](Span& r) {
    for (bool grew = true; grew;) {
      grew = false;
      while (r.b < n && r.b != settled && MayContinue(in, r.b)) {
        r.b = LineEnd(in, r.b + 1);
        grew = true;
      }
      settled = r.b;
      // A key's block runs from its first line to its end line (the first end line that the
      // environment stage cannot touch), or to the text's end when none follows.
      for (; bi < begins.size() && begins[bi] < r.b; bi++) {
        if (begins[bi] < r.a) continue;
        re2::StringPiece m;
        if (!p.key_begin->Match(in, begins[bi], LineEnd(in, begins[bi]), RE2::ANCHOR_START, &m, 1)) continue;
        size_t from = begins[bi] + m.size(), reach = n;
        while (from < n && p.key_end_line->Match(in, from, n, RE2::UNANCHORED, &m, 1)) {
          size_t at = static_cast<size_t>(m.data() - in.data());
          size_t a = LineStart(in, 0, at), b = LineEnd(in, at);
          if (!NameBeforeEquals(in.substr(a, b - a))) {
            reach = b;
            break;
          }
          from = b;  // the environment stage may take this end line; the next line's may hold
        }
        if (reach > r.b) {
          r.b = reach;
          grew = true;
        }
      }
      // The key end's match may begin on the body lines above it.
      for (; ei < ends.size() && ends[ei] < r.b; ei++) {
        if (ends[ei] < r.a) continue;
        r.need |= kNeedEnd;
        while (r.a > 0) {
          size_t a = LineStart(in, 0, r.a - 1);
          if (!BodyLike(in.substr(a, r.a - 1 - a))) break;
          r.a = a;
        }
      }
    }
  };
  auto close = [&](Span r) {
    while (!regions.empty() && regions.back().b + 1 >= r.a) {
      r.a = std::min(r.a, regions.back().a);
      r.b = std::max(r.b, regions.back().b);
      r.need |= regions.back().need;
      regions.pop_back();
    }
    regions.push_back(r);
  };
  for (;;) {
    grow(cur);
    Span s;
    const bool more = next(&s);
    if (more && s.a <= cur.b + 1) {
      cur.b = std::max(cur.b, s.b);
      cur.need |= s.need;
      continue;
    }
    close(cur);
    if (!more) break;
    cur = s;
  }

  Work w;
  std::string region;
  uint64_t changed = 0;
  size_t first_hit = 0;
  size_t copied = 0;  // the text before it is written out
  // The first scan's triggers within region r (they come in order, and so do the regions).
  auto hits_of = [&](const Span& r) {
    while (first_hit < hits.size() && hits[first_hit].at() < r.a) first_hit++;
    size_t last = first_hit;
    while (last < hits.size() && hits[last].at() < r.b) last++;
    return RegionHits{hits.data() + first_hit, hits.data() + last, r.a};
  };
  if (owned) {
    // The text given up is rewritten where it lies, sparing a second buffer of its size. While the
    // text has not grown, each changed region's new text is written at once behind what was read,
    // with the stretch before it moved up to it: [0, put) is done and [copied, n) not yet read, and
    // put never passes copied. A region that would write past its own end (a marker longer than what
    // it replaced) ends that: from there on the new texts are kept aside, and the rest moves into
    // place around them at the end.
    char* d = owned->data();
    size_t put = 0;
    bool aside = false;
    std::string pieces;
    std::vector<Edit> edits;
    for (const auto& r : regions) {
      region.assign(in, r.a, r.b - r.a);
      const RegionHits h = hits_of(r);
      uint64_t c = RedactStages(region, r.need, w, &h);
      if (!c) continue;
      changed |= c;
      const size_t gap = r.a - copied;
      if (!aside && put + gap + region.size() <= r.b) {
        std::memmove(d + put, d + copied, gap);
        std::memcpy(d + put + gap, region.data(), region.size());
        put += gap + region.size();
        copied = r.b;
        continue;
      }
      aside = true;
      edits.push_back(Edit{r.a, r.b, pieces.size(), region.size()});
      pieces += region;
    }
    if (!changed) return unchanged();
    // The unread rest moves up behind the done part; the regions kept aside move with it.
    if (put != copied) {
      std::memmove(d + put, d + copied, n - copied);
      owned->resize(put + n - copied);
    }
    for (auto& e : edits) {
      e.a -= copied - put;
      e.b -= copied - put;
    }
    if (!edits.empty()) Splice(*owned, edits, pieces);
    return {std::move(*owned), KindsOf(changed)};
  }
  for (const auto& r : regions) {
    out.append(in, copied, r.a - copied);
    region.assign(in, r.a, r.b - r.a);
    const RegionHits h = hits_of(r);
    changed |= RedactStages(region, r.need, w, &h);
    out.append(region);
    copied = r.b;
  }
  if (!changed) return unchanged();
  out.append(in, copied, std::string_view::npos);
  return {std::move(out), KindsOf(changed)};
}

}  // namespace

std::pair<std::string, std::vector<std::string>> Redact(std::string_view input) {
  return RedactText(input, nullptr);
}

std::pair<std::string, std::vector<std::string>> RedactOwned(std::string text) {
  std::string_view in = text;
  return RedactText(in, &text);
}

bool detail::HaveAvx2() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

bool detail::HaveAvx512() {
#if defined(__x86_64__)
  static const bool yes = HaveAvx2() && __builtin_cpu_supports("avx512bw");
  return yes;
#else
  return false;
#endif
}

void detail::ClassMasks(Scan scan, std::string_view chars, bool letters, bool digits, const unsigned char* d,
                        size_t count, uint64_t* out) {
  consent::ClassMasks(scan, ClassOf(chars, letters, digits), d, count, out);
}

std::vector<std::string_view> detail::TriggerLiterals() {
  std::vector<std::string_view> lits;
  for (const Trigger& t : kTriggers) lits.push_back(t.lit);
  return lits;
}

std::vector<detail::TriggerFound> detail::FindTriggers(Scan scan, std::string_view text) {
  std::vector<TriggerFound> found;
  ForTriggers(scan, text, [&](size_t at, const Trigger& t) { found.push_back({at, t.lit}); });
  return found;
}

}  // namespace quiv::consent
