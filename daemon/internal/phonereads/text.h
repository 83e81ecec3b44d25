// Case folding for the phone's reads: completion queries, file names, extensions and media types
// are all matched without regard to case.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace quiv::phonereads {

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace quiv::phonereads
