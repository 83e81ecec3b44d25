// Room bodies from outside: content and nonce texts split from the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/envelope/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = quiv::envelope::fuzzutil::Get();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  const std::string_view content = in.substr(0, cut);
  const std::string_view iv = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  (void)w.room->Open(content, iv, size % 3 == 0 ? 0 : 1);
  return 0;
}
