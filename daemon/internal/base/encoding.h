// Base64 (standard and URL alphabets, padded or raw), strict decoding and hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quiv::base {

std::string Base64StdEncode(std::string_view data);     // with padding
std::string Base64RawStdEncode(std::string_view data);  // no padding
std::string Base64UrlEncode(std::string_view data);     // with padding
std::string Base64RawUrlEncode(std::string_view data);  // no padding

// Decoders are strict: no whitespace, the exact padding of their form, and the unused low bits of
// the last character zero, so every accepted text encodes back to itself.
std::optional<std::string> Base64StdDecode(std::string_view text);
std::optional<std::string> Base64RawStdDecode(std::string_view text);
std::optional<std::string> Base64UrlDecode(std::string_view text);
std::optional<std::string> Base64RawUrlDecode(std::string_view text);

std::string HexEncode(std::string_view data);  // lower case
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace quiv::base
