// ProcessTo over any bytes, with the side and the cap taken from the first three bytes; also the
// orientation readers, the WebP frame guard and the header readers on the rest. Run it with
// -rss_limit_mb and -timeout so a bomb or a slow picture counts as a finding, seeded with
// testing/pictures:
//   fuzz_avatars_process -rss_limit_mb=512 -timeout=5 corpus/ testing/pictures/
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/avatars/photo.h"
#include "internal/avatars/picture.h"
#include "internal/media/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::avatars;
  if (size < 3) return 0;
  const int side = 1 + data[0] * 4;                        // 1 to 1021
  const size_t cap = 256 + size_t(data[1]) * data[2] * 8;  // 256 bytes to 520 KiB
  const std::span<const uint8_t> rest(data + 3, size - 3);
  const std::string_view view(reinterpret_cast<const char*>(rest.data()), rest.size());

  (void)ExifOrientation(rest);
  (void)TiffOrientation(rest);
  const auto dims = quiv::media::PictureSize(view);
  (void)WebpFrameGuard(rest, dims ? dims->width : 1, dims ? dims->height : 1);

  auto photo = ProcessTo(rest, side, cap);
  if (photo) {
    if (photo->data.size() > cap || photo->width < 1 || photo->height < 1 || photo->width > side ||
        photo->height > side) {
      __builtin_trap();
    }
  }
  return 0;
}
