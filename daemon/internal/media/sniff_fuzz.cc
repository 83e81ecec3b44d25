// The sniffer and the picture header readers over downloaded bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/media/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::media;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (SniffMime(in).empty()) __builtin_trap();
  if (auto d = PictureSize(in); d && (d->width == 0 || d->height == 0)) __builtin_trap();
  (void)GifScreen(in);
  (void)PictureMime(in);
  (void)VideoBrandMime(in);
  return 0;
}
