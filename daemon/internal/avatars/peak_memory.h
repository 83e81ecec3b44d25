// The process's peak resident memory, for the tests and the benchmark that bound what a picture costs.
#pragma once

#include <malloc.h>

#include <fstream>
#include <string>

namespace quiv::avatars::testing {

// VmHWM in KiB, 0 when it cannot be read.
inline long PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Resets the peak to the present size (Linux's clear_refs "5") and answers it. Freed heap goes back
// first: what an earlier picture left resident would otherwise hide what the next one takes.
inline long ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return PeakKiB();
}

}  // namespace quiv::avatars::testing
