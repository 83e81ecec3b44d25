// The outbound check over any bytes: it never crashes, and what passes on a plain session also
// passes on a secure one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/gateway/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  bool plain = static_cast<bool>(quiv::gateway::CheckOutboundOn(frame, false));
  bool secure = static_cast<bool>(quiv::gateway::CheckOutboundOn(frame, true));
  if (plain && !secure) std::abort();
  return 0;
}
