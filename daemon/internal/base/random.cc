#include "internal/base/random.h"

#include <sodium.h>

#include "internal/base/encoding.h"

namespace quiv::base {

void RandomFill(void* buf, size_t n) {
  // randombytes_buf needs no sodium_init for the system generator, but initialising keeps every
  // later libsodium call on the same footing.
  static const int init = sodium_init();
  (void)init;
  randombytes_buf(buf, n);
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RandomFill(s.data(), n);
  return s;
}

std::string RandomHex(size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

}  // namespace quiv::base
