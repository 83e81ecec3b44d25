/*
 * Turns loosely written service text into values the engines can use, and writes times, statuses
 * and one-line texts in one fixed form. A time is first trimmed to its core, then read as a number
 * or, failing that, as a date. JSON is walked twice over the original text: the first pass proves
 * the whole value well formed, the second cuts it into views, so the source text must outlive what
 * Members and Elements return. IDOf, StringOf, BoolOf and IntOf then read those raw pieces one at
 * a time. Nothing is remembered between calls.
 */
#include "internal/dm/helpers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/base/unicode_space.h"
#include "internal/rpc/error.h"

namespace quiv::dm {

namespace {

// The whole text must be the number: from_chars takes no leading blank or "+", reports overflow
// through `ec`, and the check on `p` refuses a tail such as the "a" of "12a". A leading "-" is
// accepted.
std::optional<int64_t> ParseI64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Time> TryRFC(const std::string& s) {
  auto r = base::ParseRFC3339(s);
  if (!r) return std::nullopt;
  return *r;
}

// Checks the first 19 bytes only, and leaves the separator at index 10 and whatever follows to the
// caller. Ranges are not judged here: month 13 has the right shape.
bool IsTimeShape(std::string_view s) {
  // YYYY-MM-DD?HH:MM:SS
  if (s.size() < 19) return false;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
    if (s[i] < '0' || s[i] > '9') return false;
  return s[4] == '-' && s[7] == '-' && s[13] == ':' && s[16] == ':';
}

}  // namespace

// Time counts nanoseconds in 64 bits: it holds no moment before 1678 or after 2261, and a peer's
// timestamp out there would overflow on the way in.
constexpr double kMaxSeconds = 9.2e9;

namespace {

// A text that starts and ends with a visible ASCII byte has no white space to trim at either end
// (such a byte is a rune of its own and no space): no rune is read for the common case.
std::string_view Trimmed(std::string_view s) {
  auto visible = [](char c) { return c > 0x20 && c < 0x7f; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return base::TrimSpace(s);
}

}  // namespace

namespace {

// Tries the cheapest form first: plain digits, signed digits, other numbers, then dates. A number
// above 1e11 counts as milliseconds, a smaller one as seconds, so 1700000000 and 1700000000000
// read as the same moment. Seventeen digits stay below 1e17, so the sums cannot overflow 64 bits.
std::optional<Time> ReadCore(std::string_view t) {
  if (t.empty() || t == "null") return std::nullopt;
  if (t.size() <= 17) {
    // Digits only (the usual milliseconds): read in one pass, under the bounds of the whole numbers
    // below.
    int64_t n = 0;
    size_t i = 0;
    for (; i < t.size(); ++i) {
      // Unsigned on purpose: a byte below '0' wraps to a huge value, so the one comparison with 9
      // refuses bytes on both sides of the digits.
      const unsigned d = static_cast<unsigned char>(t[i]) - unsigned{'0'};
      if (d > 9) break;
      n = n * 10 + d;
    }
    if (i == t.size()) {
      if (n > 100'000'000'000) {
        // 9.2e12 milliseconds is the same limit as kMaxSeconds: 9.2e18 nanoseconds, just under the
        // 64-bit maximum of about 9.22e18.
        if (n < 9'200'000'000'000) return Time(std::chrono::milliseconds(n));
        return std::nullopt;
      }
      if (n < 9'200'000'000) return Time(std::chrono::seconds(n));
      return std::nullopt;
    }
  }
  // Looks at the characters only, so "2024-01-01" passes too; strtod then stops after "2024", the
  // end check fails, and the text goes on to the date forms. Words such as "nan" and "inf" do not
  // get as far as strtod.
  const bool numeric = std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
  });
  if (numeric) {
    // A whole number of at most 17 digits (the usual milliseconds) reads exactly without strtod and
    // its copy, under the same bounds as below.
    const std::string_view digits = t.front() == '-' ? t.substr(1) : t;
    if (digits.size() <= 17 && AllDigits(digits)) {
      int64_t n = 0;
      for (char c : digits) n = n * 10 + (c - '0');
      if (t.front() == '-') n = -n;
      if (n > 100'000'000'000) {
        if (n < 9'200'000'000'000) return Time(std::chrono::milliseconds(n));
        return std::nullopt;
      }
      // Negative numbers are read as seconds only: -1700000000000 is not above 1e11, fails this
      // bound and gives none.
      if ((n < 0 ? -n : n) < 9'200'000'000) return Time(std::chrono::seconds(n));
      return std::nullopt;
    }
    const std::string s(t);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size() && std::isfinite(v) && std::fabs(v) < 1e17) {
      // The casts drop the fraction: 1700000000.9 reads as 1700000000 seconds.
      if (v > 1e11) {
        if (v / 1000 < kMaxSeconds) return Time(std::chrono::milliseconds(static_cast<int64_t>(v)));
        return std::nullopt;
      }
      if (std::fabs(v) < kMaxSeconds) return Time(std::chrono::seconds(static_cast<int64_t>(v)));
      return std::nullopt;
    }
  }
  // The year is judged from the text, before a Time is built that could overflow. 1677 and 2262
  // fit in 64-bit nanoseconds only in part, so both are refused whole.
  if (t.size() >= 4 && AllDigits(t.substr(0, 4))) {
    const int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    if (year < 1678 || year > 2261) return std::nullopt;
  }
  if (auto r = base::ParseRFC3339(t)) return *r;
  const std::string s(t);
  if (IsTimeShape(s)) {
    std::string body = s;
    bool blank = body[10] == ' ';
    if (body[10] == 'T' || blank) {
      // A time without a zone is taken as UTC: "2024-05-01 10:00:00" is tried as
      // "2024-05-01T10:00:00Z".
      body[10] = 'T';
      // no zone
      if (auto r = TryRFC(body + "Z")) return *r;
      // The shortest such text is 19 bytes of time and 3 of zone, hence 22. "2024-05-01
      // 10:00:00+02" gets ":00" added, since RFC 3339 wants minutes in the offset.
      if (blank) {
        // a zone of whole hours: +HH or -HH at the end
        if (body.size() >= 22) {
          char sign = body[body.size() - 3];
          if ((sign == '+' || sign == '-') && AllDigits(std::string_view(body).substr(body.size() - 2))) {
            if (auto r = TryRFC(body + ":00")) return *r;
          }
        }
      }
    }
  }
  return std::nullopt;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Whether t is a time exactly as Ts writes it (and ReadCore reads it back): YYYY-MM-DDTHH:MM:SS, an
// optional fraction of one to nine digits without a trailing zero, and "Z", within the years that
// are read at all and with a real day. Such a text is its own Ts.
bool IsTsForm(std::string_view t) {
  // 20 bytes is the form without a fraction; 30 adds a point and nine digits. IsTimeShape has to
  // pass before `num` below, which takes its bytes for digits unchecked.
  if (t.size() < 20 || t.size() > 30 || t.back() != 'Z' || !IsTimeShape(t) || t[10] != 'T') return false;
  const std::string_view frac = t.substr(19, t.size() - 20);
  if (!frac.empty() &&
      (frac.size() < 2 || frac[0] != '.' || !AllDigits(frac.substr(1)) || frac.back() == '0'))
    return false;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month was checked above, so the index stays within the table. February has 29 days in 2000
  // and 2024, 28 in 1900.
  const int days = month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
  return day <= days && num(11, 2) <= 23 && num(14, 2) <= 59 && num(17, 2) <= 59;
}

}  // namespace

// Trims again after the quotes are gone, because blanks may stand inside them, as in `" 1700000000
// "`. The result is a view into `text` and may be empty.
std::string_view TimeCore(std::string_view text) {
  std::string_view t = Trimmed(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return Trimmed(t);
}

std::optional<Time> ReadTimeCore(std::string_view core) { return ReadCore(core); }

Time ParseTime(std::string_view text, Time fallback) {
  auto r = ReadCore(TimeCore(text));
  return r ? *r : fallback;
}

bool IsTsText(std::string_view core) { return IsTsForm(core); }

std::string Ts(Time t) { return base::FormatRFC3339Nano(t); }

namespace {

// Takes quotes and blanks off in any mixture, but no tabs or line breaks, unlike TimeCore.
std::string_view TrimQuotesView(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string TrimQuotes(std::string_view s) { return std::string(TrimQuotesView(s)); }

// The tail goes first, while `from + n` still counts from the old start. For `"ab"` that is from
// 1, n 2: erase from 3, then one byte at the front. Text of nothing but quotes ends up empty.
void TrimQuotesInPlace(std::string& s) {
  std::string_view t = TrimQuotesView(s);
  const size_t from = static_cast<size_t>(t.data() - s.data()), n = t.size();
  s.erase(from + n);
  s.erase(0, from);
}

std::string OneLine(std::string_view text, size_t n) {
  if (n < 1) n = 1;
  std::string out;
  bool space = false;
  for (size_t i = 0, len = 1; i < text.size(); i += len) {
    int r = base::DecodeRune(text, i, len);
    if (base::IsSpaceRune(r)) {
      space = true;
      continue;
    }
    // A blank is written only once a visible rune follows, so the result has none at either end.
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(text.substr(i, len));
  }
  if (base::RuneCount(out) <= n) return out;
  // One code point is kept free for the "…". With n = 7, "hello world" is cut to "hello ",
  // trimmed, and becomes "hello…".
  std::string cut = base::CutRunes(out, n - 1);
  cut = std::string(base::TrimSpace(cut));
  return cut + "…";
}

// As numbers "9" comes before "10"; byte order would put "10" first.
bool IDLess(std::string_view a, std::string_view b) {
  auto x = ParseI64(a), y = ParseI64(b);
  if (x && y) return *x < *y;
  return a < b;
}

// The digit test refuses the sign ParseI64 would accept; ParseI64 refuses digits too large for 64
// bits, such as 9223372036854775808.
bool IsServerMessageID(std::string_view id) { return AllDigits(id) && ParseI64(id).has_value(); }

bool IsPathID(std::string_view id) {
  if (!AllDigits(id)) return false;
  auto v = ParseI64(id);
  return v && *v > 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An unknown word falls back by side: "queued" becomes "sent" on one's own message and "delivered"
// on a peer's. A peer's "sent" becomes "delivered" too.
std::string StatusOf(std::string_view status, bool own) {
  if (status.empty()) return own ? "sent" : "delivered";
  const std::string lower = Lower(status);
  const std::string_view s = lower;
  if (s == "read" || s == "seen") return "read";
  if (s == "failed") return "failed";
  if (s == "delivered") return "delivered";
  return own ? "sent" : "delivered";
}

// `mine` changes only when the reaction is the user's own; a peer's leaves the mark as it was. An
// entry whose count falls to zero is removed, and taking back a reaction that is not listed does
// nothing.
void ApplyReaction(nodeapi::ChatMessage& m, const std::string& emoji, bool on, bool mine) {
  auto it = std::find_if(m.reactions.begin(), m.reactions.end(),
                         [&](const nodeapi::ChatMessageReactionsItem& r) { return r.emoji == emoji; });
  if (it != m.reactions.end()) {
    if (on) {
      it->count++;
      if (mine) it->mine = true;
    } else {
      it->count--;
      if (mine) it->mine = false;
      if (it->count <= 0) m.reactions.erase(it);
    }
    return;
  }
  if (on) m.reactions.push_back({emoji, 1, mine});
}

std::string Clean(std::string_view text, size_t n) {
  // Valid text of at most n bytes has at most n runes: one look and one copy, the common case.
  if (text.size() <= n && base::IsValidUtf8(text)) return std::string(text);
  // Mended before it is cut, so n counts the code points of the mended text.
  return base::CutRunes(base::ToValidUtf8(text), n);
}

std::string CleanTaken(std::string&& text, size_t n) {
  if (text.size() <= n && base::IsValidUtf8(text)) return std::move(text);
  return base::CutRunes(base::ToValidUtf8(text), n);
}

// The answer carries fixed words, not the text of `e`. kErrRefused and errors not named here end
// as api_error.
base::Error RestErr(const base::Error& e) {
  if (e.Is(kErrNotFound)) return rpc::MakeFail("not_found", "not found").ToBase();
  if (e.Is(kErrNotSignedIn)) return rpc::MakeFail("session_expired", "sign in again").ToBase();
  if (e.Is(kErrUnreachable)) return rpc::MakeFail("offline", "api-vell is unreachable", true).ToBase();
  return rpc::MakeFail("api_error", "api-vell refused").ToBase();
}

// ---- raw JSON ----

namespace {

// Bounds the recursion of SkipValue, and so the stack that outside text can use. The outermost
// container is at depth 0, so 64 nested ones pass and the 65th is refused.
constexpr int kMaxDepth = 64;

void SkipWS(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Leaves `i` just past the closing quote. Escapes are stepped over, not judged, so `\"` does not
// end the string; whether an escape is valid is left to the parser that later unquotes the text.
bool SkipString(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      ++i;
      return true;
    }
    // Without the cast, the bytes of non-ASCII text would be negative where char is signed, and
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return false;
}

// On success `i` stands just past the value; on failure its position means nothing.
bool SkipValue(std::string_view s, size_t& i, int depth) {
  SkipWS(s, i);
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    if (depth >= kMaxDepth) return false;
    char close = c == '{' ? '}' : ']';
    ++i;
    SkipWS(s, i);
    // The empty container is settled here because the loop below demands a value after each comma,
    // which is how `[1,]` is refused.
    if (i < s.size() && s[i] == close) {
      ++i;
      return true;
    }
    for (;;) {
      if (c == '{') {
        SkipWS(s, i);
        if (!SkipString(s, i)) return false;
        SkipWS(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
      }
      if (!SkipValue(s, i, depth + 1)) return false;
      SkipWS(s, i);
      if (i >= s.size()) return false;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == close) {
        ++i;
        return true;
      }
      return false;
    }
  }
  // Takes the longest run of token characters, so "truex" is judged whole and refused, not read as
  // "true" with a tail.
  size_t start = i;
  while (i < s.size() &&
         (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' || s[i] == '.'))
    ++i;
  std::string_view tok = s.substr(start, i - start);
  if (tok == "true" || tok == "false" || tok == "null") return true;
  if (tok.empty()) return false;
  // a number: let the strict parser judge it
  return nlohmann::json::accept(tok);
}

// With exceptions turned off, a key the parser refuses comes back as a discarded value, which is
// no string, and so reads as "".
std::string UnquoteKey(std::string_view raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  return j.is_string() ? j.get<std::string>() : std::string();
}

}  // namespace

// `{"id":12, "t":"x"}` gives id with `12` and t with `"x"`, quotes kept. Duplicate keys stay, in
// the order written.
std::optional<std::vector<std::pair<std::string, std::string_view>>> Members(std::string_view obj) {
  size_t i = 0;
  SkipWS(obj, i);
  if (i >= obj.size() || obj[i] != '{') return std::nullopt;
  size_t whole = i;
  if (!SkipValue(obj, whole, 0)) return std::nullopt;
  size_t end = whole;
  SkipWS(obj, end);
  // Only blanks may follow the object: `{} x` is refused.
  if (end != obj.size()) return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> out;
  ++i;
  SkipWS(obj, i);
  // From here on `obj[i]` needs no bound check and the skip results are ignored, because the first
  // pass has already walked this same text to its closing brace.
  if (obj[i] == '}') return out;
  for (;;) {
    SkipWS(obj, i);
    size_t ks = i;
    SkipString(obj, i);
    std::string key = UnquoteKey(obj.substr(ks, i - ks));
    SkipWS(obj, i);
    ++i;  // ':'
    SkipWS(obj, i);
    size_t vs = i;
    // Starts at depth 1, as the first pass did for the same value, so the depth limit cannot give
    // a different answer.
    SkipValue(obj, i, 1);
    out.emplace_back(std::move(key), obj.substr(vs, i - vs));
    SkipWS(obj, i);
    if (obj[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

// Works in two passes like Members, with the same need to keep the source text. `[1, "a"]` gives
// `1` and `"a"`, ready for IDOf or StringOf.
std::optional<std::vector<std::string_view>> Elements(std::string_view arr) {
  size_t i = 0;
  SkipWS(arr, i);
  if (i >= arr.size() || arr[i] != '[') return std::nullopt;
  size_t whole = i;
  if (!SkipValue(arr, whole, 0)) return std::nullopt;
  size_t end = whole;
  SkipWS(arr, end);
  if (end != arr.size()) return std::nullopt;
  std::vector<std::string_view> out;
  ++i;
  SkipWS(arr, i);
  if (arr[i] == ']') return out;
  for (;;) {
    SkipWS(arr, i);
    size_t vs = i;
    SkipValue(arr, i, 1);
    out.push_back(arr.substr(vs, i - vs));
    SkipWS(arr, i);
    if (arr[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

// Numbers are not converted, because a double would round large ids: 9007199254740993 would become
// 9007199254740992.
std::string IDOf(std::string_view raw) {
  std::string_view t = raw;
  size_t i = 0;
  SkipWS(t, i);
  t.remove_prefix(i);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  if (t.empty() || t == "null") return "";
  if (t.front() == '"') return StringOf(t);
  return std::string(t);
}

std::string StringOf(std::string_view raw) {
  size_t i = 0;
  SkipWS(raw, i);
  if (i >= raw.size() || raw[i] != '"') return "";
  auto j = nlohmann::json::parse(raw, nullptr, false);
  return j.is_string() ? j.get<std::string>() : std::string();
}

// Four bytes are enough for values from Members or Elements, where a token starting with "true" is
// exactly that word.
bool BoolOf(std::string_view raw) {
  size_t i = 0;
  SkipWS(raw, i);
  return raw.substr(i, 4) == "true";
}

std::optional<int64_t> IntOf(std::string_view raw) {
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_number_integer()) {
    // The parser keeps non-negative whole numbers as unsigned; one above INT64_MAX would turn
    // negative in the conversion below.
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return j.get<int64_t>();
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // `3.0` and `1e3` count as whole and give 3 and 1000; `2.5` gives none. The bound of 9e18 lies
    // under 2^63, so the cast stays in range.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The first member with the key decides: for `{"a":null,"a":1}` the answer is "", and the second
// is not looked at.
std::string_view RawOf(const std::vector<std::pair<std::string, std::string_view>>& members,
                       std::string_view key) {
  for (const auto& [k, v] : members) {
    if (k != key) continue;
    std::string_view t = v;
    if (t == "null") return {};
    return t;
  }
  return {};
}

// The view points into `text` or `mended`, so both must outlive it. `mended` is left untouched
// when the text is valid.
std::string_view ShownUtf8(const std::string& text, std::string& mended) {
  if (base::IsValidUtf8(text)) return text;
  mended = base::ToValidUtf8(text);
  return mended;
}

}  // namespace quiv::dm
