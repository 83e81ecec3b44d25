// White space as Unicode's White_Space property has it (what Go's unicode.IsSpace answers), for the
// trimming rules of settings and payload texts.
#pragma once

#include <string_view>

#include "internal/base/text.h"

namespace quiv::base {

inline bool IsSpaceRune(int r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// s without leading and trailing white space (a byte that is not UTF-8 is not space).
inline std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0, end = 0;
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    bool space = IsSpaceRune(DecodeRune(s, i, len));
    if (space && i == begin) begin = i + len;
    if (!space) end = i + len;
  }
  return end > begin ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace quiv::base
