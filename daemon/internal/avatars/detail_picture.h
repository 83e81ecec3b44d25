// The picture the benchmark and the tests share: detail everywhere (a gradient each way and noise),
// so neither an encoder nor a reduction has an easy time.
#pragma once

#include <string>

#include "internal/avatars/picture.h"

namespace quiv::avatars::testing {

inline Canvas DetailedCanvas(int w, int h) {
  Canvas c;
  c.width = w;
  c.height = h;
  uint8_t* p = c.px.Allocate(size_t(w) * h * 4);
  uint32_t x = 12345;
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    x = x * 1103515245 + 12345;
    const int row = int(i / w), col = int(i % w);
    p[4 * i] = uint8_t(col * 255 / w);
    p[4 * i + 1] = uint8_t(row * 255 / h);
    p[4 * i + 2] = uint8_t((x >> 16) & 0x3f);
    p[4 * i + 3] = 0xff;
  }
  return c;
}

inline std::string DetailedPicture(int w, int h, bool png) {
  const Canvas c = DetailedCanvas(w, h);
  return png ? *EncodePng(c) : *EncodeJpeg(c, 90);
}

}  // namespace quiv::avatars::testing
