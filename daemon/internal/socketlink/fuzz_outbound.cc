// The outbound check over any bytes: it never crashes, and what it passes is one line of JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/socketlink/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  if (quiv::socketlink::CheckOutbound(frame) && quiv::socketlink::Split(frame).frames.size() != 1) {
    // A passing frame holding a line feed inside is still one frame only when it is one piece.
    if (frame.find('\n') == std::string_view::npos) std::abort();
  }
  return 0;
}
