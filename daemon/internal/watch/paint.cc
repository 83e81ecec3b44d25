// Painting on libjpeg-turbo's TurboJPEG API: one decode into an RGB canvas of the picture's own size,
// the masks filled black in place, one encode.
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/watch/watch.h"

namespace quiv::watch {

namespace {

// Owns one TurboJPEG handle, so every return path in Paint destroys it. The handle may be null
// when the library did not start; Paint checks h before use. Copying is off because two owners
// would destroy the same handle twice.
struct TJ {
  tjhandle h;
  explicit TJ(tjhandle handle) : h(handle) {}
  ~TJ() {
    if (h) tjDestroy(h);
  }
  TJ(const TJ&) = delete;
  TJ& operator=(const TJ&) = delete;
};

double Clamp01(double v) {
  if (!(v >= 0)) return 0;  // also NaN
  if (v > 1) return 1;
  return v;
}

// True when a mask has no usable place: a NaN or infinite number, or a width or height of zero or
// less.
bool Broken(const Mask& m) {
  for (double v : {m.x, m.y, m.w, m.h})
    if (!std::isfinite(v)) return true;
  return !(m.w > 0) || !(m.h > 0);
}

// Blackens columns l to r-1 and rows t to b-1. Clipping to the canvas comes before any write, so
// callers may pass edges outside it, and a box left empty writes nothing.
void Fill(unsigned char* px, int W, int H, int l, int t, int r, int b) {
  if (l > r) std::swap(l, r);
  if (t > b) std::swap(t, b);
  l = std::clamp(l, 0, W);
  r = std::clamp(r, 0, W);
  t = std::clamp(t, 0, H);
  b = std::clamp(b, 0, H);
  if (l >= r || t >= b) return;
  for (int y = t; y < b; ++y)
    std::memset(px + (static_cast<size_t>(y) * W + l) * 3, 0, static_cast<size_t>(r - l) * 3);
}

// One extra pixel on every side; the right and bottom edges are exclusive.
void FillMask(unsigned char* px, int W, int H, const Mask& m) {
  // The far edge is summed before clamping, so a mask at x -0.25 with width 0.5 ends at 0.25, not
  // 0.5. With W 100, x 0.25 and w 0.5, l is 24 and r is 76, which blackens columns 24 to 75.
  double x0 = Clamp01(m.x), y0 = Clamp01(m.y), x1 = Clamp01(m.x + m.w), y1 = Clamp01(m.y + m.h);
  int l = static_cast<int>(std::floor(W * x0)) - 1;
  int t = static_cast<int>(std::floor(H * y0)) - 1;
  int r = static_cast<int>(std::ceil(W * x1)) + 1;
  int b = static_cast<int>(std::ceil(H * y1)) + 1;
  Fill(px, W, H, l, t, r, b);
}

}  // namespace

base::Result<Painted> Paint(std::string_view jpeg, const std::vector<Mask>& masks, int quality) {
  if (jpeg.empty() || jpeg.size() > static_cast<size_t>(std::numeric_limits<unsigned long>::max()))
    return base::Fail(kErrNotJPEG);
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  TJ dec(tjInitDecompress());
  if (!dec.h) return base::Fail("watch: the JPEG decoder did not start");
  int W = 0, H = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(dec.h, src, static_cast<unsigned long>(jpeg.size()), &W, &H, &subsamp,
                          &colorspace) != 0)
    return base::Fail(kErrNotJPEG);
  // The product is taken in 64 bits, since two large ints could overflow. The bound must hold
  // before the canvas is allocated, because the size comes from the input's own header.
  if (W <= 0 || H <= 0 || static_cast<int64_t>(W) * H > kMaxFramePixels) return base::Fail(kErrNotJPEG);
  std::vector<unsigned char> px(static_cast<size_t>(W) * H * 3);
  // A damaged stream that still yields a picture is a warning to TurboJPEG; only a hard error refuses.
  if (tjDecompress2(dec.h, src, static_cast<unsigned long>(jpeg.size()), px.data(), W, W * 3, H, TJPF_RGB,
                    TJFLAG_FASTDCT) != 0 &&
      tjGetErrorCode(dec.h) != TJERR_WARNING)
    return base::Fail(kErrNotJPEG);

  bool all = std::any_of(masks.begin(), masks.end(), Broken);
  // One mask without a usable place blackens the whole picture, as nobody can tell which part it
  // meant to hide. The call still succeeds, with the same width and height.
  if (all) {
    std::memset(px.data(), 0, px.size());
  } else {
    for (const auto& m : masks) FillMask(px.data(), W, H, m);
  }

  if (quality < 1 || quality > 100) quality = 60;
  TJ enc(tjInitCompress());
  if (!enc.h) return base::Fail("watch: the JPEG encoder did not start");
  // TurboJPEG allocates this buffer itself because it starts null, so it must go back through
  // tjFree on both the failure and the success path.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (tjCompress2(enc.h, px.data(), W, W * 3, H, TJPF_RGB, &out, &out_size, TJSAMP_420, quality,
                  TJFLAG_FASTDCT) != 0) {
    if (out) tjFree(out);
    return base::Fail(base::Errorf("watch: the frame did not encode: {}", tjGetErrorStr2(enc.h)));
  }
  Painted p;
  p.jpeg.assign(reinterpret_cast<const char*>(out), out_size);
  tjFree(out);
  p.w = W;
  p.h = H;
  return p;
}

}  // namespace quiv::watch
