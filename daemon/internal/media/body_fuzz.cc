// File message bodies from outside: the file line and its size text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/media/body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::media;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const FileLine line = DecodeFileBodySize(in);
  if (line.size < 0 || line.size > 1099511627776LL) __builtin_trap();
  if (line.ok && line.name.empty()) __builtin_trap();
  const int64_t n = ParseFileSize(in);
  if (n < 0 || n > 1099511627776LL) __builtin_trap();
  (void)CleanFileName(in);
  (void)FileExt(in);
  return 0;
}
