// Random bytes from the system's generator.
#pragma once

#include <cstddef>
#include <string>

namespace quiv::base {

void RandomFill(void* buf, size_t n);
std::string RandomBytes(size_t n);
// 2*nbytes lower-case hexadecimal digits.
std::string RandomHex(size_t nbytes);

}  // namespace quiv::base
