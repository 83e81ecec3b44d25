/*
 * Asks glibc to trim its heap; does nothing with other C libraries.
 */
#include "internal/base/memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quiv::base {

void GiveBackMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace quiv::base
