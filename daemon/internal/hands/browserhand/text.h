// Case folding for the browser hand's matching of hosts, profile names and element facts: only the
// ASCII letters fold, so a word matches the same way whatever the process's locale is.
#pragma once

#include <string>
#include <string_view>

namespace quiv::browserhand {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quiv::browserhand
