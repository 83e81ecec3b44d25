// The plain links of a received message's `uri`, from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/media/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::media;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto items = LegacyItems(in);
  if (items.size() > kMaxLegacyItems) __builtin_trap();
  for (const auto& it : items) {
    if (it.uri.empty() || it.duration_sec < 0) __builtin_trap();
  }
  return 0;
}
