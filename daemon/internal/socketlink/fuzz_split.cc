// Inbound messages of any shape: splitting them and reading every frame's pulse, status and typing
// never crash, and every frame kept has a type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/socketlink/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto split = quiv::socketlink::Split(msg);
  for (const auto& f : split.frames) {
    if (f.type.empty()) std::abort();
    auto p = quiv::socketlink::ParsePulse(f.data, "dm", "u1");
    if (p && p->message_id.empty()) std::abort();
    (void)quiv::socketlink::ParseStatus(f.data);
    (void)quiv::socketlink::ParseTyping(f.type, f.data);
  }
  return 0;
}
