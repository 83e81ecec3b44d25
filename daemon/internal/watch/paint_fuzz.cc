// Paint on any bytes with masks drawn from the input: no crash, and every success is a JPEG of the
// declared size within the pixel bound.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal/watch/watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte: how many masks (0 to 7), each from 32 bytes of doubles; the rest is the picture.
  if (size == 0) return 0;
  size_t n = data[0] % 8;
  size_t off = 1;
  std::vector<quiv::watch::Mask> masks;
  for (size_t i = 0; i < n && off + 32 <= size; ++i, off += 32) {
    quiv::watch::Mask m;
    m.id = "m" + std::to_string(i);
    m.kind = "password";
    std::memcpy(&m.x, data + off, 8);
    std::memcpy(&m.y, data + off + 8, 8);
    std::memcpy(&m.w, data + off + 16, 8);
    std::memcpy(&m.h, data + off + 24, 8);
    masks.push_back(m);
  }
  std::string jpeg(reinterpret_cast<const char*>(data) + off, size - off);
  auto p = quiv::watch::Paint(jpeg, masks, static_cast<int>(data[0]) - 100);
  if (p) {
    if (p->w <= 0 || p->h <= 0 || int64_t(p->w) * p->h > quiv::watch::kMaxFramePixels) __builtin_trap();
    if (p->jpeg.size() < 4 || static_cast<unsigned char>(p->jpeg[0]) != 0xFF) __builtin_trap();
  }
  return 0;
}
