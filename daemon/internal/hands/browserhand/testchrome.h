// The Chromium the browser hand's tests drive: found the way the hand itself finds one, so a test
// runs against the browser a task would get; empty when none is installed, and those tests skip.
#pragma once

#include <string>

#include "internal/hands/browserhand/profile.h"

namespace quiv::browserhand {

inline std::string Chromium() {
  ChromeFinder f{PlatformWord(), "", nullptr};
  return f.Find().path;
}

}  // namespace quiv::browserhand
