/*
 * Feeds arbitrary bytes to ParseWAV and traps when the samples returned outweigh the input.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/talk/talk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = quiv::talk::ParseWAV(std::string_view(reinterpret_cast<const char*>(data), size));
  if (p && p->pcm.size() * 2 > size) __builtin_trap();
  return 0;
}
