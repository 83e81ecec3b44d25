#include "internal/calls/group.h"

#include <cctype>

#ifndef QUIV_LIVEKIT_ORIGIN
#define QUIV_LIVEKIT_ORIGIN ""
#endif

namespace quiv::calls {

std::string_view BuiltInMediaOrigin() { return QUIV_LIVEKIT_ORIGIN; }

bool TokenOK(std::string_view origin, std::string_view url, std::string_view token) {
  if (origin.empty()) origin = BuiltInMediaOrigin();
  if (origin.empty() || url != origin) return false;
  if (token.size() > 4096) return false;
  int parts = 1;
  std::size_t run = 0;
  for (char c : token) {
    if (c == '.') {
      if (run == 0) return false;
      ++parts;
      run = 0;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '_') return false;
    ++run;
  }
  return parts == 3 && run > 0;
}

}  // namespace quiv::calls
