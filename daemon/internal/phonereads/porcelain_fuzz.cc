// git's -z outputs as any text: the parsers of the changes reply never fail or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/phonereads/phonereads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& [path, status] : quiv::phonereads::ParseNameStatus(in)) {
    if (path.empty() || status.empty()) __builtin_trap();
  }
  for (const auto& [path, ns] : quiv::phonereads::ParseNumstat(in)) {
    if (path.empty() || ns.added < 0 || ns.removed < 0) __builtin_trap();
  }
  return 0;
}
