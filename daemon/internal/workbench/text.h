// Small ASCII text helpers that several parts of the workbench share.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace quiv::workbench {

// ASCII white space: space, tab, newline, carriage return, vertical tab and form feed.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// s without its leading and trailing ASCII white space.
inline std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace quiv::workbench
