// Outside bytes into the relay frame decoder; what decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/wblink/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = quiv::wblink::DecodeFrame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (f) (void)quiv::wblink::EncodeFrame(*f);
  return 0;
}
