#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/text.h"
#include "internal/speak/speak.h"

// Plain then Chunks: no chunk is blank or longer than 2,000 code points.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& c : quiv::speak::Chunks(quiv::speak::Plain(in)))
    if (c.empty() || quiv::base::RuneCount(c) > quiv::speak::kChunkPoints) __builtin_trap();
  return 0;
}
