#include "daemon.h"

// Any C library header: it says which C library this is (__GLIBC__), which the check below reads;
// daemon.h includes none, and without one the tuning was compiled out.
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Every connection has two threads of its own, and glibc gives threads up to eight arenas per core.
// Trimming returns an arena's free chunks but never the top of a thread arena's heap, and a freed
// large buffer raises the threshold below which that top is kept: after a burst each arena would
// hold on to its share for good. Few arenas and fixed thresholds keep a quiet daemon small; the
// daemon's allocations are not hot enough for the shared arena's lock to matter.
void TuneAllocator() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  TuneAllocator();
  quiv::rader::HoldStopSignals();
  return quiv::rader::Run(argc, argv);
}
