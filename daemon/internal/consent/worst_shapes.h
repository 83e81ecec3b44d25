// The worst shapes of agent output for the sanitizer's passes, shared by its test and its benchmark:
// one long run of a letter, of a base64-looking word, of a digit, of shell exports, and one
// unterminated OSC sequence.
#pragma once

#include <cstddef>
#include <string>

namespace quiv::consent::testing {

inline std::string WorstShape(std::size_t size, int which) {
  std::string s;
  switch (which) {
    case 0:
      return std::string(size, 'A');
    case 1:
      while (s.size() < size) s += "Ab1+";
      return s;
    case 2:
      return std::string(size, '7');
    case 3:
      while (s.size() < size) s += "export A=1\n";
      return s;
    default:
      return "\x1b]" + std::string(size, 'x');
  }
}

inline constexpr int kWorstShapes = 5;

}  // namespace quiv::consent::testing
