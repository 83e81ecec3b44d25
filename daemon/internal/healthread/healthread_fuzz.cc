// Opened record bytes from outside: the MessagePack reader and both decoder forms must refuse or
// read them within their limits, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/healthread/healthread.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)quiv::healthread::mpDecode(in);
  (void)quiv::healthread::Decode(in, 1);
  auto decoded = quiv::healthread::Decode(in, 2);
  if (decoded) {
    std::vector<quiv::healthread::Record> records{{"sleep", "", *decoded}, {"heart_rate", "", *decoded}};
    (void)quiv::healthread::Summarize(records, 1.7e12, 7);
  }
  return 0;
}
