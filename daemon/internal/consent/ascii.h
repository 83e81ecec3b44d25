// ASCII checks and case folding for the hex fields a phone or a Companion sends (digests, MACs,
// chip signatures): they are compared byte for byte, so the folding must not follow the locale.
#pragma once

#include <cstddef>
#include <string>

namespace quiv::consent {

// Exactly n hex digits, either case.
inline bool IsHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// s with A-Z folded to a-z; every other byte kept.
inline std::string AsciiLower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace quiv::consent
