// The cache's openers over hostile bytes: a file, an index plaintext and an entry file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pixcache/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::pixcache;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::string key(32, 'k');
  static const std::string name(32, 'a');
  (void)OpenFile(kIndexMagic, key, in, kIndexLabel);
  if (auto t = DecodeIndex(in)) {
    auto again = EncodeIndex(*t);
    if (again.size() != 5 + 29 * t->size()) __builtin_trap();
  }
  (void)OpenEntryAny(key, name, in);
  // The same bytes as an entry plaintext that did open.
  if (auto f = SealFile(kEntryMagic, key, in, EntryAD(name))) {
    if (auto e = OpenEntryAny(key, name, *f)) {
      if (e->data.size() + kEntryHead > size || e->width == 0 || e->height == 0) __builtin_trap();
    }
  }
  return 0;
}
