#include "internal/base/encoding.h"

#include <array>
#include <cstdint>

namespace quiv::base {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = p[i] << 16;
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::array<int8_t, 256> Table(const char* alpha) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}

std::optional<std::string> Decode(std::string_view text, const char* alpha, bool pad) {
  static const auto std_table = Table(kStd);
  static const auto url_table = Table(kUrl);
  const auto& t = alpha == kStd ? std_table : url_table;
  size_t n = text.size();
  size_t pads = 0;
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    if (n >= 1 && text[n - 1] == '=') pads = 1;
    if (n >= 2 && text[n - 2] == '=') pads = 2;
    n -= pads;
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int8_t v = t[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (pad && pads > 0 && (n % 4) + pads != 4) return std::nullopt;
  return out;
}
}  // namespace

std::string Base64StdEncode(std::string_view d) { return Encode(d, kStd, true); }
std::string Base64RawStdEncode(std::string_view d) { return Encode(d, kStd, false); }
std::string Base64UrlEncode(std::string_view d) { return Encode(d, kUrl, true); }
std::string Base64RawUrlEncode(std::string_view d) { return Encode(d, kUrl, false); }
std::optional<std::string> Base64StdDecode(std::string_view t) { return Decode(t, kStd, true); }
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
