/*
 * Writes, reads and checks the basic values that contract records are built from: strings,
 * numbers, booleans and raw JSON members. JsonWriter either appends text or, without an output
 * string, only adds up its length. The Read overloads turn parsed JSON into C++ values and the
 * Check functions test values against limits; both report through a context that keeps the first
 * fault with its path, and return false so that the caller can stop. ParseJson is the way from
 * text to a document here and refuses deep nesting before it parses.
 */
#include "pkg/nodeapi/wire.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "pkg/nodeapi/wire_internal.h"

namespace quiv::nodeapi {

RawJson RawJson::Of(const nlohmann::json& value) {
  // Replace, not throw, on invalid UTF-8 inside the value.
  return RawJson{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// Empty text stands for an empty object. Text that does not parse gives a discarded value, for
// which is_object, is_string and the like are all false, so the checks below refuse it without a
// test of their own.
nlohmann::json RawJson::Parse() const {
  if (text.empty()) return nlohmann::json::object();
  nlohmann::json out;
  std::string error;
  if (!internal::ParseJson(text, &out, &error)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size();
  if (c < 0x80) return 1;
  // Lead bytes start at C2, because C0 and C1 could only begin overlong forms. A sequence cut off
  // by the end of the text gives 0.
  if (c >= 0xC2 && c <= 0xDF) return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    // A second byte below 90 would spell a character under U+10000, which has a shorter form.
    if (c == 0xF0 && c1 < 0x90) return 0;
    // A second byte above 8F would go past U+10FFFF, the last code point.
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Whether any of eight bytes needs a look of its own: a control byte, '"', '\\' or a byte past
// ASCII. Texts are mostly plain ASCII, so a run of them is passed over eight bytes at a time.
bool AnySpecial(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t v;
  // Copied because p may be unaligned. Byte order does not matter, since the answer is only
  // whether some byte matched.
  std::memcpy(&v, p, 8);
  // Sets the high bit of a byte that is zero: 00 - 01 gives FF, and ~00 keeps the bit. XOR with a
  // repeated character turns its matches into zero bytes. A borrow may also mark the byte above a
  // match, but only where there is a match, so the overall answer stays right.
  auto zero_byte = [&](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // For a line feed, 0A - 20 gives EA, whose high bit is set; for 'a', 61 - 20 gives 41, whose
  // high bit is clear.
  const uint64_t below_space = (v - kOnes * 0x20) & ~v & kHigh;
  return ((v & kHigh) | below_space | zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\'))) != 0;
}

// Walks s as String writes it: `run(from, to)` for each stretch of bytes written as they are, and
// `escape(text)` for the text that stands for the one byte after it. Writing and counting share this
// walk, so that a counted length is the written one for every text.
template <class Run, class Escape>
void WalkString(std::string_view s, Run&& run, Escape&& escape) {
  // The bytes from from up to i are plain and not yet handed to run.
  size_t i = 0, from = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size() && !AnySpecial(s.data() + i)) {
      i += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      i++;
      continue;
    }
    if (c >= 0x80) {
      // A valid sequence stays part of the current stretch. An invalid one falls through to the
      // escape below.
      size_t n = Utf8Len(s, i);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    run(from, i);
    switch (c) {
      case '"':
        escape("\\\"");
        break;
      case '\\':
        escape("\\\\");
        break;
      case '\n':
        escape("\\n");
        break;
      case '\r':
        escape("\\r");
        break;
      case '\t':
        escape("\\t");
        break;
      case '\b':
        escape("\\b");
        break;
      case '\f':
        escape("\\f");
        break;
      default:
        if (c < 0x20) {
          const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          escape(std::string_view(u, sizeof u));
        } else {
          escape("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
        }
    }
    // Only one byte is consumed, so a three-byte character cut off after two bytes yields two
    // replacement characters.
    i++;
    from = i;
  }
  run(from, s.size());
}

// Whether no byte of s needs a look of its own (AnySpecial over the whole text): the common short
// word or id then goes out in one piece. The tail is read through a copy padded with a plain byte.
bool Plain(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8)
    if (AnySpecial(s.data() + i)) return false;
  // No tail is left when the length is a multiple of eight, the empty text included.
  if (i == s.size()) return true;
  char tail[8];
  std::memset(tail, 'a', sizeof tail);
  std::memcpy(tail, s.data() + i, s.size() - i);
  return !AnySpecial(tail);
}

}  // namespace

// Without out_ only count_ grows, by the number of bytes that writing would append. For the four
// bytes ab"c that is 2 for the quotes, 3 for the plain bytes and 2 for the escape, 7 in all.
void JsonWriter::WriteString(std::string_view s) {
  if (Plain(s)) {
    if (!out_) {
      count_ += s.size() + 2;
      return;
    }
    std::string& o = *out_;
    o.reserve(o.size() + s.size() + 2);
    o.push_back('"');
    o.append(s);
    o.push_back('"');
    return;
  }
  if (!out_) {
    size_t n = 2;
    WalkString(
        s, [&](size_t from, size_t to) { n += to - from; }, [&](std::string_view e) { n += e.size(); });
    count_ += n;
    return;
  }
  std::string& o = *out_;
  o.reserve(o.size() + s.size() + 2);
  o.push_back('"');
  WalkString(
      s, [&](size_t from, size_t to) { o.append(s.data() + from, to - from); },
      [&](std::string_view e) { o.append(e); });
  o.push_back('"');
}

void JsonWriter::Int(std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  Append(std::string_view(buf.data(), static_cast<size_t>(r.ptr - buf.data())));
}

void JsonWriter::Number(double v) {
  // JSON has no spelling for NaN or the infinities, so 0 is written to keep the output valid.
  if (!std::isfinite(v)) {
    Put('0');
    return;
  }
  std::array<char, 32> buf;
  // Gives the shortest text that reads back as the same double, at most 24 characters. A whole
  // value has no fraction: 1.0 is written as 1.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  Append(std::string_view(buf.data(), static_cast<size_t>(r.ptr - buf.data())));
}

namespace internal {

// A step with an index of 0 or more is a list position; otherwise its key is used. The steps
// items, 2, id read "items[2].id".
std::string PathText(const std::vector<PathStep>& path) {
  std::string out;
  for (const auto& s : path) {
    if (s.index >= 0) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out.push_back('.');
      out.append(s.key);
    }
  }
  return out;
}

// Only the first fault is kept. The path is turned into text now, because it changes as decoding
// goes on.
bool DecodeCtx::Fail(std::string_view what) {
  if (error.empty()) {
    std::string p = PathText(path);
    error = p.empty() ? std::string(what) : fmt::format("{}: {}", p, what);
  }
  return false;
}

// The path ends at the record that lacks the member, so the key is added here: at items[2], a
// missing id reads "items[2].id is required".
bool DecodeCtx::Missing(std::string_view key) {
  if (error.empty()) {
    std::string p = PathText(path);
    error = p.empty() ? fmt::format("{} is required", key) : fmt::format("{}.{} is required", p, key);
  }
  return false;
}

bool CheckCtx::Fail(std::string_view what) {
  if (error.empty()) {
    std::string p = PathText(path);
    error = p.empty() ? std::string(what) : fmt::format("{}: {}", p, what);
  }
  return false;
}

bool Read(const json& j, std::string* out, DecodeCtx& c) {
  if (!j.is_string()) return c.Fail("want a string");
  *out = j.get_ref<const std::string&>();
  return true;
}

// The parser stores literals without a minus sign as unsigned, so they need the range test:
// 9223372036854775808 is refused. Floats are refused even when whole, so 2.0 is not an integer
// here, although the schema validator accepts it as one.
bool Read(const json& j, std::int64_t* out, DecodeCtx& c) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return c.Fail("integer out of range");
      *out = static_cast<std::int64_t>(u);
    } else {
      *out = j.get<std::int64_t>();
    }
    return true;
  }
  return c.Fail("want an integer");
}

// Integers are accepted as well, which a whole double needs, since JsonWriter::Number writes it
// without a fraction.
bool Read(const json& j, double* out, DecodeCtx& c) {
  if (!j.is_number()) return c.Fail("want a number");
  *out = j.get<double>();
  return true;
}

bool Read(const json& j, bool* out, DecodeCtx& c) {
  if (!j.is_boolean()) return c.Fail("want a boolean");
  *out = j.get<bool>();
  return true;
}

// Takes any value, null included. The text is written anew from the parsed value, so white space
// and the order of members are not those of the input.
bool Read(const json& j, RawJson* out, DecodeCtx&) {
  *out = RawJson::Of(j);
  return true;
}

bool ReadScalar(const json& j, RawJson* out, DecodeCtx& c) {
  if (!j.is_string() && !j.is_number() && !j.is_boolean()) return c.Fail("want a string, number or boolean");
  *out = RawJson::Of(j);
  return true;
}

// Returns the deepest nesting of brackets without recursion, ignoring those inside strings: [[1]]
// gives 2 and "[[" gives 0. It does not check the syntax, which is left to the parser.
int NestingDepth(std::string_view text) {
  int depth = 0, max = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        // Skips the escaped byte, so that \" does not end the string.
        i++;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      if (++depth > max) max = depth;
    } else if (ch == '}' || ch == ']') {
      depth--;
    }
  }
  return max;
}

bool ParseJson(std::string_view text, json* out, std::string* error) {
  // Measured on the text before a document is built, so that code which recurses over the value,
  // such as the schema validator, meets bounded nesting.
  if (NestingDepth(text) > kMaxDepth) {
    *error = fmt::format("nesting deeper than {} levels", kMaxDepth);
    return false;
  }
  *out = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out->is_discarded()) {
    // Parse again with exceptions only to learn the parser's own fault text.
    try {
      json again = json::parse(text.begin(), text.end());
      (void)again;
      *error = "syntax error";
    } catch (const json::exception& e) {
      *error = e.what();
    }
    return false;
  }
  return true;
}

// Counts the bytes that start a character by leaving out continuation bytes (10xxxxxx): "né" has
// three bytes and gives 2.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

bool HasLinkText(std::string_view s) {
  if (s.find("://") != std::string_view::npos) return true;
  static constexpr std::string_view kJs = "javascript:";
  if (s.size() < kJs.size()) return false;
  for (size_t i = 0; i + kJs.size() <= s.size(); i++) {
    size_t k = 0;
    while (k < kJs.size()) {
      char ch = s[i + k];
      // Lowers ASCII letters only, which is enough because kJs is lower-case ASCII: "JavaScript:"
      // matches.
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != kJs[k]) break;
      k++;
    }
    if (k == kJs.size()) return true;
  }
  return false;
}

// Cuts only before a byte that starts a character, so a character is not split. "aéb" with n = 2
// stops at byte 3 and gives "aé"; a text of n characters or fewer comes back whole.
std::string CutChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(s.substr(0, i));
      chars++;
    }
  }
  return std::string(s);
}

bool CheckString(std::string_view s, long min_len, long max_len, const re2::RE2* re, bool no_link,
                 CheckCtx& c) {
  // A min_len of 0 or less and a negative max_len mean no bound, and a max_len of 0 allows only
  // the empty text. Counting is skipped when neither bound applies.
  if (min_len > 0 || max_len >= 0) {
    size_t n = CountChars(s);
    if (min_len > 0 && n < static_cast<size_t>(min_len))
      return c.Fail(min_len == 1 ? std::string("must not be empty")
                                 : fmt::format("must be at least {} characters", min_len));
    if (max_len >= 0 && n > static_cast<size_t>(max_len))
      return c.Fail(fmt::format("must be at most {} characters", max_len));
  }
  if (re != nullptr && !re2::RE2::PartialMatch(s, *re)) return c.Fail("does not match its pattern");
  if (no_link && HasLinkText(s)) return c.Fail("must not carry a link");
  return true;
}

bool CheckInt(std::int64_t v, std::optional<std::int64_t> min, std::optional<std::int64_t> max, CheckCtx& c) {
  if (min && v < *min) return c.Fail(fmt::format("must be at least {}", *min));
  if (max && v > *max) return c.Fail(fmt::format("must be at most {}", *max));
  return true;
}

bool CheckNumber(double v, std::optional<double> min, std::optional<double> max, CheckCtx& c) {
  // Tested first because every comparison with NaN is false, so NaN would pass both bounds below.
  if (!std::isfinite(v)) return c.Fail("must be a finite number");
  if (min && v < *min) return c.Fail(fmt::format("must be at least {}", *min));
  if (max && v > *max) return c.Fail(fmt::format("must be at most {}", *max));
  return true;
}

// Empty text is refused, since Parse reads it as an object; so are null and text that does not
// parse.
bool CheckScalarJson(const RawJson& v, CheckCtx& c) {
  auto j = v.Parse();
  if (!j.is_string() && !j.is_number() && !j.is_boolean()) return c.Fail("want a string, number or boolean");
  return true;
}

bool CheckObjectJson(const RawJson& v, CheckCtx& c) {
  // Empty text passes as the empty object that Parse makes of it.
  if (v.text.empty()) return true;
  if (!v.Parse().is_object()) return c.Fail("want an object");
  return true;
}

// A negative bound means none, and both bounds are inclusive. The unit is used in the fault as
// given, as in "needs at least 2 items".
bool CheckCount(size_t n, long min, long max, std::string_view unit, CheckCtx& c) {
  if (min >= 0 && n < static_cast<size_t>(min)) return c.Fail(fmt::format("needs at least {} {}", min, unit));
  if (max >= 0 && n > static_cast<size_t>(max))
    return c.Fail(fmt::format("holds more than {} {}", max, unit));
  return true;
}

}  // namespace internal
}  // namespace quiv::nodeapi
