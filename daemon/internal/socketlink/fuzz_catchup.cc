// The catch-up's answer decoding over any bytes: it never crashes, and a page's largest id is one of
// its rows' ids.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/socketlink/catchup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)quiv::socketlink::DecodeIndex(body);
  auto b = quiv::socketlink::DecodeBatch(body, "c");
  if (b && b->largest_id != 0) {
    bool found = false;
    for (const auto& p : b->pulses) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(p.message_id.data(), p.message_id.data() + p.message_id.size(), v);
      found = found ||
              (ec == std::errc() && end == p.message_id.data() + p.message_id.size() && v == b->largest_id);
    }
    if (!found) std::abort();
  }
  return 0;
}
