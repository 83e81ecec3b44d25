#include "internal/base/encoding.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/base/base64_into.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quiv::base {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alpha, bool pad) {
  const size_t full = in.size() / 3, rest = in.size() % 3;
  std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  for (size_t i = 0; i < full; ++i, p += 3, o += 4) {
    const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    o[0] = alpha[v >> 18];
    o[1] = alpha[(v >> 12) & 63];
    o[2] = alpha[(v >> 6) & 63];
    o[3] = alpha[v & 63];
  }
  if (rest == 1) {
    o[0] = alpha[p[0] >> 2];
    o[1] = alpha[(p[0] & 3) << 4];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    o[0] = alpha[p[0] >> 2];
    o[1] = alpha[(p[0] & 3) << 4 | p[1] >> 4];
    o[2] = alpha[(p[1] & 15) << 2];
    if (pad) o[3] = '=';
  }
  return out;
}

std::array<int8_t, 256> Table(const char* alpha) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}

const std::array<int8_t, 256>& TableFor(const char* alpha) {
  static const auto std_table = Table(kStd);
  static const auto url_table = Table(kUrl);
  return alpha == kStd ? std_table : url_table;
}

// The decoded size of a text of this length and padding, and the count of its alphabet characters;
// nullopt when no strict text has that shape.
std::optional<std::pair<size_t, size_t>> Shape(std::string_view text, bool pad) {
  size_t n = text.size();
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    // "x=" before a last character that is not padding is no padding: the '=' is refused below.
    size_t pads = 0;
    if (n >= 1 && text[n - 1] == '=') pads = 1;
    if (pads == 1 && n >= 2 && text[n - 2] == '=') pads = 2;
    n -= pads;
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  const size_t rest = n % 4;
  return std::make_pair(n / 4 * 3 + (rest == 0 ? 0 : rest - 1), n);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUIV_BASE64_SSSE3 1
// Sixteen characters of the standard alphabet at a time into twelve bytes, with SSSE3 (present on
// nearly every x86-64 machine; asked once): each character is placed in its range (A-Z, a-z, 0-9, '+'
// or '/') by compares, any other character refuses the whole text as the table would, and the six-bit
// values are packed by two multiply-adds and a shuffle. Returns how many characters it decoded (a
// multiple of 16, at most n), or -1 when one of them is outside the alphabet.
__attribute__((target("ssse3"))) long DecodeStd16(const unsigned char* in, size_t n, unsigned char* out) {
  size_t i = 0;
  const __m128i pack_ab = _mm_set1_epi32(0x01400140), pack_abcd = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  auto in_range = [](__m128i c, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  for (; i + 16 <= n; i += 16, out += 12) {
    // Bytes of 0x80 and above are negative here and fall in no range.
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i upper = in_range(c, 'A', 'Z'), lower = in_range(c, 'a', 'z'), digit = in_range(c, '0', '9');
    const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+')), slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
    const __m128i any =
        _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(plus, slash)));
    if (_mm_movemask_epi8(any) != 0xFFFF) return -1;
    // 'A' - 65 = 0, 'a' - 71 = 26, '0' + 4 = 52, '+' + 19 = 62, '/' + 16 = 63.
    const __m128i shift = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-65)), _mm_and_si128(lower, _mm_set1_epi8(-71))),
        _mm_or_si128(
            _mm_and_si128(digit, _mm_set1_epi8(4)),
            _mm_or_si128(_mm_and_si128(plus, _mm_set1_epi8(19)), _mm_and_si128(slash, _mm_set1_epi8(16)))));
    const __m128i v = _mm_add_epi8(c, shift);
    // Per four values a, b, c, d: a<<6|b and c<<6|d, then (a<<6|b)<<12 | (c<<6|d), its three bytes
    // put in order.
    const __m128i bytes = _mm_shuffle_epi8(_mm_madd_epi16(_mm_maddubs_epi16(v, pack_ab), pack_abcd), order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
    const uint32_t tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
    std::memcpy(out + 8, &tail, 4);
  }
  return static_cast<long>(i);
}

bool HaveSSSE3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

// Four characters at a time into three bytes: a character outside the alphabet sets the sign bit of
// the OR of the four values. The last one to three characters must leave their unused bits zero, or
// two texts would decode to the same bytes. The standard alphabet's long texts go sixteen characters
// at a time first (DecodeStd16), to the same bytes and the same refusals.
bool DecodeRun(const unsigned char* in, size_t n, const std::array<int8_t, 256>& t, unsigned char* out) {
  const size_t full = n / 4 * 4;
  size_t i = 0;
#ifdef QUIV_BASE64_SSSE3
  if (full >= 16 && &t == &TableFor(kStd) && HaveSSSE3()) {
    const long done = DecodeStd16(in, full, out);
    if (done < 0) return false;
    i = static_cast<size_t>(done);
    out += i / 4 * 3;
  }
#endif
  for (; i < full; i += 4, out += 3) {
    const int a = t[in[i]], b = t[in[i + 1]], c = t[in[i + 2]], d = t[in[i + 3]];
    if ((a | b | c | d) < 0) return false;
    const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                       static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
  }
  const size_t rest = n - full;
  if (rest == 0) return true;
  const unsigned char* q = in + full;
  const int a = t[q[0]], b = t[q[1]], c = rest == 3 ? t[q[2]] : 0;
  if ((a | b | c) < 0) return false;
  out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
  if (rest == 2) return (b & 15) == 0;
  out[1] = static_cast<unsigned char>((b & 15) << 4 | c >> 2);
  return (c & 3) == 0;
}

std::optional<std::string> Decode(std::string_view text, const char* alpha, bool pad) {
  auto shape = Shape(text, pad);
  if (!shape) return std::nullopt;
  std::string out(shape->first, '\0');
  if (!DecodeRun(reinterpret_cast<const unsigned char*>(text.data()), shape->second, TableFor(alpha),
                 reinterpret_cast<unsigned char*>(out.data())))
    return std::nullopt;
  return out;
}
}  // namespace

std::string Base64StdEncode(std::string_view d) { return Encode(d, kStd, true); }
std::string Base64RawStdEncode(std::string_view d) { return Encode(d, kStd, false); }
std::string Base64UrlEncode(std::string_view d) { return Encode(d, kUrl, true); }
std::string Base64RawUrlEncode(std::string_view d) { return Encode(d, kUrl, false); }
std::optional<std::string> Base64StdDecode(std::string_view t) { return Decode(t, kStd, true); }

std::optional<size_t> Base64StdDecodedSize(std::string_view text) {
  auto shape = Shape(text, true);
  if (!shape) return std::nullopt;
  return shape->first;
}

bool Base64StdDecodeInto(std::string_view text, char* out) {
  auto shape = Shape(text, true);
  return shape && DecodeRun(reinterpret_cast<const unsigned char*>(text.data()), shape->second,
                            TableFor(kStd), reinterpret_cast<unsigned char*>(out));
}
std::optional<std::string> Base64RawStdDecode(std::string_view t) { return Decode(t, kStd, false); }
std::optional<std::string> Base64UrlDecode(std::string_view t) { return Decode(t, kUrl, true); }
std::optional<std::string> Base64RawUrlDecode(std::string_view t) { return Decode(t, kUrl, false); }

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace quiv::base
