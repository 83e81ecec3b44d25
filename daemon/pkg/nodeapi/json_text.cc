/*
 * Checks, compacts, quotes and decodes JSON text without building a tree. The checking, compacting
 * and decoding entry points at the end each run a local Scanner over the input and turn its result
 * into a bool, a status or a string. A scanner method that fails stores the fault text, offset and
 * offending byte, then returns false up the chain, and FaultText() formats them afterwards.
 * Compaction happens during the same walk: bytes go out as they are accepted, so a failed run
 * leaves partial output for the caller to cut off. Scanning and quoting share SkipPlain() for
 * ordinary bytes and Utf8Prefix() for the rest.
 */
#include "pkg/nodeapi/json_text.h"

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "pkg/nodeapi/json_scan.h"

namespace quiv::nodeapi {
namespace internal {
namespace {

// Bytes that a string token holds as they are: printable ASCII other than '"' and '\'.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  // The range includes 0x7F, which JSON allows unescaped, so DEL is copied raw by both the scanner
  // and the writer.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// Skips the plain bytes at p: eight at a time while a whole word is plain, then one at a time.
inline const char* SkipPlain(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t w;
    // memcpy makes the unaligned load legal. Byte order does not matter, because the word is only
    // tested for having some hit, not for where the hit is.
    std::memcpy(&w, p, 8);
    // Any byte below 0x20, equal to '"' or '\\', or with its high bit set stops the fast path (a
    // borrow can flag a byte after a real hit, never miss one).
    uint64_t low = (w - kOnes * 0x20) & ~w;
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t slash = w ^ (kOnes * '\\');
    // For a control byte such as 0x1F, subtracting 0x20 borrows and gives 0xFF, and ~0x1F keeps
    // its high bit, so it is flagged. XOR turns a quote or backslash into 0x00, which the
    // subtraction of 1 flags in the same way. The loop below then finds the exact byte.
    uint64_t hit = (low | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w) & kHigh;
    if (hit != 0) break;
    p += 8;
  }
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-digit, which String() uses to refuse an escape. AppendDecodedString()
// shifts the result unchecked and so depends on that earlier test.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check for surrogates or values above U+10FFFF; the caller has to rule them out. For
// example, U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The accepted range of the second byte after a lead byte (the later bytes are always 80..BF), and
// how many continuation bytes follow; need == 0 for bytes that cannot start a sequence.
struct Lead {
  int need;
  unsigned char lo, hi;
};
// The order matters: E0 and ED must be tested before the E1..EF range, since ED would otherwise
// accept encoded surrogates. The narrowed second byte after E0 and F0 refuses overlong forms, and
// C0 and C1 fall through to need 0 for the same reason.
inline Lead LeadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// How many bytes of the sequence at p are a valid prefix (the lead included); sets complete when the
// whole sequence is there and valid.
std::size_t Utf8Prefix(const char* p, const char* end, bool& complete) {
  complete = false;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  Lead lead = LeadOf(u[0]);
  if (lead.need == 0) return 1;
  std::size_t avail = static_cast<std::size_t>(end - p);
  for (int k = 1; k <= lead.need; ++k) {
    // A sequence cut off by the end of the text counts as an invalid prefix, and u[k] is not read
    // past the end.
    if (static_cast<std::size_t>(k) >= avail) return k;
    unsigned char lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
    if (u[k] < lo || u[k] > hi) return k;
  }
  complete = true;
  return static_cast<std::size_t>(lead.need) + 1;
}

}  // namespace

std::size_t Utf8SequenceLength(const char* p, const char* end) {
  bool complete;
  std::size_t n = Utf8Prefix(p, end, complete);
  return complete ? n : 0;
}

std::size_t InvalidSubpartLength(const char* p, const char* end) {
  bool complete;
  return Utf8Prefix(p, end, complete);
}

bool Scanner::Bad(const char* context) {
  // Callers may report a bad byte without testing for the end first; at the end there is no byte
  // to show, so the fault becomes the end-of-input one.
  if (p_ >= end_) return Eof();
  // Only the pointer is kept, so the context must outlive the scanner; the callers here pass
  // string literals.
  what_ = context;
  fault_at_ = Offset();
  fault_char_ = static_cast<unsigned char>(*p_);
  return false;
}

bool Scanner::Eof() {
  what_ = "unexpected end of JSON input";
  fault_at_ = Offset();
  fault_char_ = -1;
  return false;
}

bool Scanner::BadUtf8() {
  what_ = "invalid UTF-8";
  fault_at_ = Offset();
  fault_char_ = -1;
  return false;
}

bool Scanner::TooDeep() {
  what_ = "nesting deeper than 1000 levels";
  static_assert(kMaxDepth == 1000, "the fault text names the depth limit");
  fault_at_ = Offset();
  fault_char_ = -1;
  return false;
}

std::string Scanner::FaultText() const { return "nodeapi: " + FaultDetail(); }

std::string Scanner::FaultDetail() const {
  if (what_ == nullptr) return "no fault";
  if (fault_char_ < 0) {
    // Recognised by its text, so this literal must stay identical to the one in Eof(), or the
    // message would gain an offset.
    if (std::strcmp(what_, "unexpected end of JSON input") == 0) return what_;
    return fmt::format("{} at offset {}", what_, fault_at_);
  }
  std::string ch;
  if (fault_char_ == '\'') {
    ch = "'\\''";
  } else if (fault_char_ >= 0x20 && fault_char_ < 0x7F) {
    ch = fmt::format("'{}'", static_cast<char>(fault_char_));
  } else {
    ch = fmt::format("'\\x{:02x}'", fault_char_);
  }
  return fmt::format("invalid character {} {} at offset {}", ch, what_, fault_at_);
}

bool Scanner::Expect(char c, const char* context) {
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ != c) return Bad(context);
  ++p_;
  // Only the expected byte is emitted, not the white space skipped before it, which is how the
  // output gets compacted.
  Emit(c);
  return true;
}

bool Scanner::End() {
  SkipSpace();
  if (p_ < end_) return Bad("after top-level value");
  return true;
}

bool Scanner::String(bool* escaped) {
  // Start of the run not yet written to out_, opening quote included. It is flushed at the closing
  // quote or just before an invalid byte, so escapes are copied as written and not decoded.
  const char* copy_from = p_;
  ++p_;  // the opening quote
  bool any_escape = false;
  for (;;) {
    p_ = SkipPlain(p_, end_);
    if (p_ >= end_) return Eof();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      if (out_) out_->append(copy_from, p_);
      if (escaped) *escaped = any_escape;
      return true;
    }
    if (c == '\\') {
      any_escape = true;
      ++p_;
      if (p_ >= end_) return Eof();
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int k = 0; k < 4; ++k) {
            if (p_ >= end_) return Eof();
            if (HexValue(*p_) < 0) return Bad("in \\u hexadecimal character escape");
            ++p_;
          }
          break;
        default:
          return Bad("in string escape code");
      }
      continue;
    }
    if (c < 0x20) return Bad("in string literal");
    // c >= 0x80: a UTF-8 sequence.
    std::size_t n = Utf8SequenceLength(p_, end_);
    if (n != 0) {
      p_ += n;
      continue;
    }
    if (out_ == nullptr) return BadUtf8();
    // With the bytes a, FF, b in the string, this writes the quote and a, then the escape for
    // U+FFFD, and the next run starts at b. The replacement is pure ASCII, so it needs no further
    // check.
    out_->append(copy_from, p_);
    out_->append("\\ufffd");
    p_ += InvalidSubpartLength(p_, end_);
    copy_from = p_;
  }
}

bool Scanner::Number() {
  const char* start = p_;
  if (*p_ == '-') {
    ++p_;
    if (p_ >= end_) return Eof();
  }
  // A leading zero ends the integer part. For "01" the method succeeds after the 0 and the caller
  // then refuses the 1 as a stray byte.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    ++p_;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    // Value() calls this only on '-' or a digit, so this is reached only after a minus sign, as in
    // "-x".
    return Bad("in numeric literal");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) return Eof();
    if (!IsDigit(*p_)) return Bad("after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return Eof();
    if (!IsDigit(*p_)) return Bad("in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (out_) out_->append(start, p_);
  return true;
}

// Compares byte by byte so the fault points at the first mismatch: "trux" fails at offset 3. Bytes
// after the word are left for the caller to judge.
bool Scanner::Literal(std::string_view word) {
  for (char c : word) {
    if (p_ >= end_) return Eof();
    if (*p_ != c) return Bad("in literal");
    ++p_;
  }
  if (out_) out_->append(word);
  return true;
}

// A small state machine: `value` reads a value or opens a container, `key` reads a member name and
// its colon, and `after` decides what may follow a finished value. For [{"a":1}] the stack grows
// to two entries, and each closing bracket pops one and returns to `after`, until n is 0.
bool Scanner::Value(int depth) {
  // Kinds of the open containers, innermost last: '{' or '['.
  char stack[kMaxDepth];
  int n = 0;

value:
  SkipSpace();
  if (p_ >= end_) return Eof();
  switch (*p_) {
    case '{':
      // This test also bounds the write to stack, given that depth is not negative. With depth 0,
      // 1000 open containers fit and the 1001st is refused.
      if (depth + n >= kMaxDepth) return TooDeep();
      stack[n++] = '{';
      ++p_;
      Emit('{');
      SkipSpace();
      if (p_ >= end_) return Eof();
      if (*p_ == '}') {
        ++p_;
        Emit('}');
        --n;
        goto after;
      }
      goto key;
    case '[':
      if (depth + n >= kMaxDepth) return TooDeep();
      stack[n++] = '[';
      ++p_;
      Emit('[');
      SkipSpace();
      if (p_ >= end_) return Eof();
      if (*p_ == ']') {
        ++p_;
        Emit(']');
        --n;
        goto after;
      }
      // Only the position right after '[' accepts ']'. After a comma the jump goes to `value`, so
      // "[1,]" fails there; an object likewise goes to `key`, so a trailing comma before '}' is
      // refused.
      goto value;
    case '"':
      if (!String()) return false;
      goto after;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!Number()) return false;
      goto after;
    case 't':
      if (!Literal("true")) return false;
      goto after;
    case 'f':
      if (!Literal("false")) return false;
      goto after;
    case 'n':
      if (!Literal("null")) return false;
      goto after;
    default:
      return Bad("looking for beginning of value");
  }

key:  // at the first byte after '{' or ',' and its white space
  if (*p_ != '"') return Bad("looking for beginning of object key string");
  if (!String()) return false;
  if (!Expect(':', "after object key")) return false;
  goto value;

after:
  // Stops directly behind the outermost value and leaves trailing white space unread, so the
  // caller can take the exact span or call End().
  if (n == 0) return true;
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (stack[n - 1] == '{') {
    if (*p_ == ',') {
      ++p_;
      Emit(',');
      SkipSpace();
      if (p_ >= end_) return Eof();
      goto key;
    }
    if (*p_ == '}') {
      ++p_;
      Emit('}');
      --n;
      goto after;
    }
    return Bad("after object key:value pair");
  }
  if (*p_ == ',') {
    ++p_;
    Emit(',');
    goto value;
  }
  if (*p_ == ']') {
    ++p_;
    Emit(']');
    --n;
    goto after;
  }
  return Bad("after array element");
}

// Relies on a validated body: the byte after a backslash and the four hex digits are read without
// bounds checks. The body must not point into out, because appending may move its buffer.
void AppendDecodedString(std::string& out, std::string_view body) {
  const char* p = body.data();
  const char* end = p + body.size();
  while (p < end) {
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (bs == nullptr) {
      out.append(p, end);
      return;
    }
    out.append(p, bs);
    p = bs + 1;
    char e = *p++;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [](const char* h) {
          return static_cast<uint32_t>((HexValue(h[0]) << 12) | (HexValue(h[1]) << 8) |
                                       (HexValue(h[2]) << 4) | HexValue(h[3]));
        };
        uint32_t cp = hex4(p);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            uint32_t lo = hex4(p + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              p += 6;
              AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
          }
          cp = 0xFFFD;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
    }
  }
}

// Judged by spelling, not by value: 1e3 is refused although it is whole. The result in value
// counts only when true is returned, since a partial parse may already have stored a number.
bool ParseInt64Token(std::string_view token, int64_t& value) {
  if (token.empty()) return false;
  for (char c : token) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  const char* first = token.data();
  const char* last = first + token.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && ptr == last;
}

bool NumberFitsDouble(std::string_view token) {
  double d;
  const char* first = token.data();
  const char* last = first + token.size();
  auto [ptr, ec] = std::from_chars(first, last, d, std::chars_format::general);
  if (ec == std::errc()) return ptr == last;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range is either overflow (refused) or underflow to zero (fine, as a JSON decoder reads it
  // as 0). Tell them apart by the decimal exponent of the first significant digit.
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  int64_t int_digits = 0;  // significant digits before the point, counted from the first non-zero
  int64_t lead_zeros_after_point = 0;
  bool seen_nonzero = false;
  for (; i < token.size() && IsDigit(token[i]); ++i) {
    if (token[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    for (; i < token.size() && IsDigit(token[i]); ++i) {
      if (seen_nonzero) continue;
      if (token[i] != '0') {
        seen_nonzero = true;
      } else {
        ++lead_zeros_after_point;
      }
    }
  }
  // Without a non-zero digit there is no magnitude to compute, and zero fits with any exponent.
  if (!seen_nonzero) return true;  // zero, however written
  int64_t exp = 0;
  bool exp_negative = false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) exp_negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Once exp reaches 2^40 further digits are ignored, so it stays near 10^13 at most and
      // cannot overflow int64_t.
      if (exp < (int64_t{1} << 40)) exp = exp * 10 + (token[i] - '0');  // saturates far beyond any range
    }
  }
  if (exp_negative) exp = -exp;
  // The value is d.ddd * 10^magnitude.
  int64_t magnitude = int_digits > 0 ? int_digits - 1 + exp : -(lead_zeros_after_point + 1) + exp;
  // The sign is enough, because only out-of-range numbers get here. 1e400 gives 0 + 400 and is
  // refused; 0.001e-400 has two zeros after the point, giving -3 - 400 = -403, and is accepted.
  return magnitude < 0;
}

}  // namespace internal

// Cannot fail on bad input: each invalid UTF-8 subpart becomes an escaped U+FFFD. The view s must
// not refer to out, which may reallocate while it grows.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    p = internal::SkipPlain(p, end);
    out.append(run, p);
    if (p >= end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++p;
      continue;
    }
    std::size_t n = internal::Utf8SequenceLength(p, end);
    if (n == 0) {
      out.append("\\ufffd");
      p += internal::InvalidSubpartLength(p, end);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && static_cast<unsigned char>(p[0]) == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
        (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
      // JSON permits both characters raw, but JavaScript treats them as line terminators, and the
      // escaped form avoids that.
      out.append(static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(p, n);
    }
    p += n;
  }
  out.push_back('"');
}

std::string JsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}

bool IsJsonValue(std::string_view text) {
  internal::Scanner sc(text);
  sc.SkipSpace();
  return sc.Value(0) && sc.End();
}

base::Status CheckJsonValue(std::string_view text) {
  internal::Scanner sc(text);
  sc.SkipSpace();
  if (sc.Value(0) && sc.End()) return {};
  return base::Fail(sc.FaultText());
}

base::Status AppendCompactJson(std::string& out, std::string_view raw) {
  // The scanner appends while it reads, so for "1 x" the 1 is already in out when End() fails.
  // Cutting back to this mark leaves the caller's earlier content as it was.
  std::size_t mark = out.size();
  // Passing out also selects the repairing mode, so text with invalid UTF-8 inside strings is
  // accepted here while CheckJsonValue() refuses it.
  internal::Scanner sc(raw, &out);
  sc.SkipSpace();
  if (sc.Value(0) && sc.End()) return {};
  out.resize(mark);
  return base::Fail(sc.FaultText());
}

base::Result<std::string> DecodeJsonString(std::string_view token) {
  internal::Scanner sc(token);
  if (token.empty() || token.front() != '"') {
    if (token.empty()) {
      sc.Eof();
    } else {
      sc.Bad("looking for beginning of string");
    }
    return base::Fail(sc.FaultText());
  }
  if (!sc.String()) return base::Fail(sc.FaultText());
  // The token must be exactly one string, so white space around it is a fault too.
  if (!sc.AtEnd()) {
    sc.Bad("after string");
    return base::Fail(sc.FaultText());
  }
  std::string out;
  out.reserve(token.size() - 2);
  // A successful String() call guarantees both quotes, so the size is at least 2 and the
  // subtraction cannot wrap; it also meets the decoder's precondition.
  internal::AppendDecodedString(out, token.substr(1, token.size() - 2));
  return out;
}

// An empty view counts as blank.
bool IsJsonBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace quiv::nodeapi
