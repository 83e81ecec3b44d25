// ProcessTo and the steps of ours around the decoders: the sniff and header gate, orientation,
// scaling, the re-encoding loop and the wiping of every pixel buffer on the way out.
#include <algorithm>
#include <bit>
#include <chrono>
#include <semaphore>
#include <string_view>

#include <string.h>

#include "internal/avatars/photo.h"
#include "internal/avatars/picture.h"
#include "internal/base/context.h"
#include "internal/media/sniff.h"

namespace quiv::avatars {

bool WithinPixelBound(uint64_t w, uint64_t h) { return w > 0 && h > 0 && w <= kPixelBound / h; }

Pixels& Pixels::operator=(Pixels&& o) noexcept {
  if (this != &o) {
    Wipe();
    data_ = std::move(o.data_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

uint8_t* Pixels::Allocate(size_t n) {
  Wipe();
  if (n == 0) return nullptr;
  data_.reset(new (std::nothrow) uint8_t[n]());
  size_ = data_ ? n : 0;
  return data_.get();
}

void Pixels::Wipe() {
  if (data_) explicit_bzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

void WipePixels(Canvas& c) { c.px.Wipe(); }

namespace {

uint16_t Rd16(std::span<const uint8_t> b, size_t i, bool le) {
  return le ? uint16_t(b[i] | (b[i + 1] << 8)) : uint16_t((b[i] << 8) | b[i + 1]);
}
uint32_t Rd32(std::span<const uint8_t> b, size_t i, bool le) {
  return le ? uint32_t(b[i]) | (uint32_t(b[i + 1]) << 8) | (uint32_t(b[i + 2]) << 16) |
                  (uint32_t(b[i + 3]) << 24)
            : (uint32_t(b[i]) << 24) | (uint32_t(b[i + 1]) << 16) | (uint32_t(b[i + 2]) << 8) |
                  uint32_t(b[i + 3]);
}

}  // namespace

int TiffOrientation(std::span<const uint8_t> p) {
  if (p.size() <= 13 || memcmp(p.data(), "Exif\0\0", 6) != 0) return 0;
  const std::span<const uint8_t> t = p.subspan(6);
  bool le;
  if (t[0] == 'I' && t[1] == 'I') {
    le = true;
  } else if (t[0] == 'M' && t[1] == 'M') {
    le = false;
  } else {
    return 0;
  }
  if (Rd16(t, 2, le) != 42) return 0;
  const uint64_t ifd = Rd32(t, 4, le);
  if (ifd < 8 || ifd + 2 > t.size()) return 0;
  const uint32_t count = Rd16(t, ifd, le);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t e = ifd + 2 + 12 * i;
    if (e + 12 > t.size()) return 0;
    if (Rd16(t, e, le) != 274) continue;
    if (Rd16(t, e + 2, le) != 3) return 0;  // an Orientation that is not a SHORT says nothing
    const uint16_t v = Rd16(t, e + 8, le);
    return v >= 1 && v <= 8 ? v : 0;
  }
  return 0;
}

int ExifOrientation(std::span<const uint8_t> b) {
  if (b.size() < 2 || b[0] != 0xff || b[1] != 0xd8) return 1;
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xff) return 1;
    const uint8_t m = b[i + 1];
    if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {
      i += 2;
      continue;
    }
    if (m == 0xd9 || m == 0xda) return 1;
    if (m == 0xff) {
      i += 1;
      continue;
    }
    const size_t len = (size_t(b[i + 2]) << 8) | b[i + 3];
    if (len < 2 || i + 2 + len > b.size()) return 1;
    if (m == 0xe1) {
      const int o = TiffOrientation(b.subspan(i + 4, len - 2));
      if (o != 0) return o;
    }
    i += 2 + len;
  }
  return 1;
}

tl::expected<void, std::string> WebpFrameGuard(std::span<const uint8_t> b, uint32_t w, uint32_t h) {
  const auto not_picture = tl::unexpected(std::string(kNotAPicture));
  if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(b.data() + 8, "WEBP", 4) != 0)
    return not_picture;
  // The RIFF size may claim less or more than there is; the walk stays inside both.
  const size_t end = std::min<uint64_t>(b.size(), uint64_t(Rd32(b, 4, true)) + 8);
  bool extended = false;
  size_t i = 12;
  while (i + 8 <= end) {
    const std::string_view tag(reinterpret_cast<const char*>(b.data() + i), 4);
    const uint64_t len = Rd32(b, i + 4, true);
    const size_t body = i + 8;
    if (len > end - body) return not_picture;
    const std::span<const uint8_t> c = b.subspan(body, len);
    uint32_t fw = 0, fh = 0;
    if (tag == "VP8X") {
      extended = true;
    } else if (tag == "VP8 ") {
      if (c.size() < 10 || c[3] != 0x9d || c[4] != 0x01 || c[5] != 0x2a) return not_picture;
      fw = Rd16(c, 6, true) & 0x3fff;
      fh = Rd16(c, 8, true) & 0x3fff;
    } else if (tag == "VP8L") {
      if (c.size() < 5 || c[0] != 0x2f) return not_picture;
      const uint32_t bits = Rd32(c, 1, true);
      fw = (bits & 0x3fff) + 1;
      fh = ((bits >> 14) & 0x3fff) + 1;
    }
    if (fw != 0 || fh != 0) {
      if (!WithinPixelBound(fw, fh) || (extended && (fw != w || fh != h)))
        return tl::unexpected(std::string(kTooManyPixels));
      return {};
    }
    i = body + len + (len & 1);  // chunks are padded to an even length
  }
  return not_picture;
}

bool IsOpaque(const Decoded& d) {
  if (d.says_opaque) return true;
  const uint8_t* p = d.canvas.px.data();
  const size_t n = size_t(d.canvas.width) * size_t(d.canvas.height);
  for (size_t i = 0; i < n; ++i) {
    if (p[4 * i + 3] != 0xff) return false;
  }
  return true;
}

void FitSide(int w, int h, int s, int* ow, int* oh) {
  *ow = w;
  *oh = h;
  if (w <= s && h <= s) return;
  if (w >= h) {
    *ow = s;
    *oh = std::max<int>(1, int(int64_t(h) * s / w));
  } else {
    *oh = s;
    *ow = std::max<int>(1, int(int64_t(w) * s / h));
  }
}

tl::expected<Canvas, std::string> Scale(const Canvas& src, int side, bool opaque) {
  int w, h;
  FitSide(src.width, src.height, side, &w, &h);
  return ScaleTo(src, w, h, opaque);
}

tl::expected<Canvas, std::string> ScaleTo(const Canvas& src, int w, int h, bool opaque) {
  Canvas out;
  out.width = w;
  out.height = h;
  out.form = opaque ? PixelForm::kPremultiplied : PixelForm::kStraight;
  const size_t n = size_t(out.width) * size_t(out.height) * 4;
  uint8_t* dst = out.px.Allocate(n);
  if (dst == nullptr) return tl::unexpected(std::string("avatars: out of memory for the picture"));
  if (out.width == src.width && out.height == src.height) {
    memcpy(dst, src.px.data(), n);
  } else if (!ResizeRgba(src.px.data(), src.width, src.height, dst, out.width, out.height, opaque)) {
    return tl::unexpected(std::string("avatars: the picture could not be scaled"));
  }
  if (opaque) {
    // Opaque pictures land on white: any alpha below full a hostile decoder let through is
    // composited instead of leaking colour the encoder would drop the alpha of.
    for (size_t i = 0; i < n; i += 4) {
      const unsigned a = dst[i + 3];
      for (int k = 0; k < 3; ++k) dst[i + k] = uint8_t(std::min(255u, dst[i + k] + (255 - a)));
      dst[i + 3] = 0xff;
    }
  }
  return out;
}

uint32_t ReducedSideFloor(uint32_t side, int fit) {
  if (fit <= 0) return side;
  return std::min<uint64_t>(side, (uint64_t(fit) * 3 + 1) / 2);
}

uint32_t BoxFactor(uint32_t side, int fit) {
  const uint32_t keep = ReducedSideFloor(side, fit);
  return keep == 0 ? 1 : std::max<uint32_t>(1, side / keep);
}

bool BoxReducer::Start(uint32_t w, uint32_t h, uint32_t fx, uint32_t fy, Pixels* out) {
  w_ = w;
  h_ = h;
  fx_ = std::max<uint32_t>(1, fx);
  fy_ = std::max<uint32_t>(1, fy);
  rw_ = (w + fx_ - 1) / fx_;
  rh_ = (h + fy_ - 1) / fy_;
  y_ = 0;
  band_ = 0;
  band_weighted_ = false;
  band_plain_ = false;
  sums_used_ = false;
  opaque_ = true;
  rounding_n_ = 0;
  narrow_ = uint64_t(fx_) * fy_ * 255 * 255 < (uint64_t(1) << 31);
  // A very wide picture (only ever a few rows high) is not worth twice its row in column sums.
  by_column_ = narrow_ && uint64_t(fx_) * fy_ <= 257 && w <= (1u << 17);
  out_ = out;
  columns_.Wipe();
  const size_t lane = narrow_ ? sizeof(uint32_t) : sizeof(uint64_t);
  return row_.Allocate(size_t(w) * 4) != nullptr && sums_.Allocate(size_t(rw_) * 4 * lane) &&
         (!by_column_ || columns_.Allocate(size_t(w) * 4 * sizeof(uint16_t))) &&
         out->Allocate(size_t(rw_) * rh_ * 4) != nullptr;
}

namespace {

typedef uint32_t U4 __attribute__((vector_size(16)));
typedef uint16_t S4 __attribute__((vector_size(8)));
typedef uint8_t B4 __attribute__((vector_size(4)));

// One RGBA pixel as four 32-bit lanes.
inline U4 Lanes(const uint8_t* q) {
  B4 b;
  memcpy(&b, q, 4);
  return __builtin_convertvector(b, U4);
}

// The same weighted by its alpha: colour times alpha (each within 16 bits) and the alpha itself.
inline U4 Weighted(const uint8_t* q) {
  B4 b;
  memcpy(&b, q, 4);
  const S4 v = __builtin_convertvector(b, S4);
  const S4 m = {v[3], v[3], v[3], 1};
  return __builtin_convertvector(v * m, U4);
}

}  // namespace

void BoxReducer::Push() {
  if (y_ >= h_) return;
  // Most rows are opaque: their colour needs no weighting, only adding (and 255 times the sum). The
  // alpha bytes are the top byte of each pixel's word; their AND is the AND of the words' tops.
  const uint8_t* p = row_.data();
  uint32_t all = 0xffffffff;
  for (uint32_t x = 0; x < w_; ++x) {
    uint32_t word;
    memcpy(&word, p + 4 * size_t(x), 4);
    all &= word;
  }
  const bool opaque = (all & 0xff000000) == 0xff000000;
  if (opaque && by_column_) {
    // Plain sums down each column, all lanes alike: a loop the compiler widens.
    uint16_t* __restrict col = reinterpret_cast<uint16_t*>(columns_.data());
    const uint8_t* __restrict src = p;
    const size_t lanes = size_t(w_) * 4;
    if (band_plain_) {
      for (size_t j = 0; j < lanes; ++j) col[j] = uint16_t(col[j] + src[j]);
    } else {
      for (size_t j = 0; j < lanes; ++j) col[j] = src[j];  // the band's first: nothing to clear
    }
    band_plain_ = true;
  } else if (narrow_) {
    PushNarrow(opaque);
  } else {
    PushWide(opaque);
  }
  band_weighted_ |= !opaque;
  opaque_ = opaque_ && opaque;
  ++y_;
  if (++band_ == fy_ || y_ == h_) Emit();
}

void BoxReducer::PushNarrow(bool opaque) {
  sums_used_ = true;
  const uint8_t* q = row_.data();
  auto* sum = reinterpret_cast<U4*>(sums_.data());
  const uint32_t full = w_ / fx_, rest = w_ - full * fx_;
  if (opaque) {
    // The plain sum's alpha lane is 255 a pixel; times 255 it would be 255 * 255, so it is put back.
    auto add = [&](uint32_t bx, uint32_t cols) {
      U4 acc = {0, 0, 0, 0};
      for (uint32_t i = 0; i < cols; ++i, q += 4) acc += Lanes(q);
      const U4 fix = {0, 0, 0, 255 * 254 * cols};
      sum[bx] += (acc << 8) - acc - fix;
    };
    if (fx_ == 1) {
      for (uint32_t bx = 0; bx < full; ++bx) add(bx, 1);
    } else if (fx_ == 2) {
      for (uint32_t bx = 0; bx < full; ++bx) add(bx, 2);
    } else {
      for (uint32_t bx = 0; bx < full; ++bx) add(bx, fx_);
    }
    if (rest != 0) add(full, rest);
  } else {
    auto add = [&](uint32_t bx, uint32_t cols) {
      U4 acc = {0, 0, 0, 0};
      for (uint32_t i = 0; i < cols; ++i, q += 4) acc += Weighted(q);
      sum[bx] += acc;
    };
    for (uint32_t bx = 0; bx < full; ++bx) add(bx, fx_);
    if (rest != 0) add(full, rest);
  }
}

void BoxReducer::PushWide(bool opaque) {
  const uint8_t* p = row_.data();
  auto* sum = reinterpret_cast<uint64_t*>(sums_.data());
  // One row of a box sums to at most fx * 255 * 255: within 32 bits for 16,384 pixels at a time,
  // moved into the 64-bit sums after each run of them. Colour times alpha, and alpha, four at once.
  constexpr uint32_t kRun = 16384;
  for (uint32_t bx = 0; bx < rw_; ++bx, sum += 4) {
    const uint32_t end = std::min(w_, (bx + 1) * fx_);
    for (uint32_t x = bx * fx_; x < end;) {
      const uint32_t stop = std::min(end, x + kRun);
      U4 acc = {0, 0, 0, 0};
      const uint8_t* q = p + 4 * size_t(x);
      if (opaque) {
        for (; x < stop; ++x, q += 4) acc += U4{q[0], q[1], q[2], 1};
        acc = (acc << 8) - acc;
      } else {
        for (; x < stop; ++x, q += 4) acc += U4{q[0], q[1], q[2], 1} * uint32_t(q[3]);
      }
      for (int k = 0; k < 4; ++k) sum[k] += acc[k];
    }
  }
}

namespace {

// A box's sums to its pixel: colour back from colour times alpha, rounded to nearest; alpha the
// mean of n pixels rounded down (with a margin for the reciprocal), so 255 only when every pixel was.
// Sums stay below 2^53, so the doubles are exact and only the reciprocal rounds.
inline void BoxPixel(uint64_t s0, uint64_t s1, uint64_t s2, uint64_t a, double n, double inv_n,
                     uint8_t* dst) {
  if (a != 0) {
    const double inv = 1.0 / double(int64_t(a));
    dst[0] = uint8_t(std::min(255.0, double(int64_t(s0)) * inv + 0.5));
    dst[1] = uint8_t(std::min(255.0, double(int64_t(s1)) * inv + 0.5));
    dst[2] = uint8_t(std::min(255.0, double(int64_t(s2)) * inv + 0.5));
  } else {
    dst[0] = dst[1] = dst[2] = 0;
  }
  dst[3] = a == uint64_t(255 * n) ? 255 : uint8_t(std::min(254.0, double(int64_t(a)) * inv_n + 1e-7));
}

}  // namespace

void BoxReducer::Emit() {
  uint8_t* dst = out_->data() + size_t((y_ - 1) / fy_) * rw_ * 4;
  if (narrow_) {
    EmitNarrow(dst);
  } else {
    EmitWide(dst);
  }
  band_ = 0;
  band_weighted_ = false;
}

namespace {

// Whole boxes of opaque column sums to pixels through the rounding table; F is fx when the
// compiler may unroll it (0: fx as given).
template <uint32_t F>
void LookUpBoxes(const uint64_t* __restrict col, const uint8_t* __restrict rounding, uint32_t boxes,
                 uint32_t fx, uint8_t* __restrict dst) {
  const uint32_t f = F != 0 ? F : fx;
  for (uint32_t bx = 0; bx < boxes; ++bx, col += f, dst += 4) {
    uint64_t t = 0;
    for (uint32_t i = 0; i < f; ++i) t += col[i];
    dst[0] = rounding[t & 0xffff];
    dst[1] = rounding[(t >> 16) & 0xffff];
    dst[2] = rounding[(t >> 32) & 0xffff];
    dst[3] = 255;
  }
}

}  // namespace

const uint8_t* BoxReducer::Rounding(uint32_t n) {
  if (rounding_n_ != n) {
    // The very sums, reciprocal and rounding BoxPixel works an opaque box out with, done once.
    uint8_t* t = rounding_.Allocate(size_t(255) * n + 1);
    if (t == nullptr) return nullptr;
    const double inv = 1.0 / double(255 * uint64_t(n));
    for (uint32_t v = 0; v <= 255 * n; ++v)
      t[v] = uint8_t(std::min(255.0, double(int64_t(255 * v)) * inv + 0.5));
    rounding_n_ = n;
  }
  return rounding_.data();
}

void BoxReducer::EmitNarrow(uint8_t* __restrict dst) {
  auto* __restrict sum = reinterpret_cast<uint32_t*>(sums_.data());
  const uint32_t full = w_ / fx_, rest = w_ - full * fx_;
  // A column's four 16-bit lanes are one 64-bit word, and a box's words add without carrying from
  // lane to lane (at most 257 * 255 in each).
  static_assert(std::endian::native == std::endian::little, "a column's lanes from the low bits up");
  const auto* col = reinterpret_cast<const uint64_t*>(columns_.data());
  auto column_box = [&](uint32_t bx) {
    uint64_t t = 0;
    for (uint32_t i = 0, n = bx < full ? fx_ : rest; i < n; ++i) t += col[size_t(bx) * fx_ + i];
    return t;
  };
  uint32_t bx = 0;
  const uint8_t* rounding = band_plain_ && !band_weighted_ ? Rounding(fx_ * band_) : nullptr;
  if (rounding != nullptr) {
    // Every row of the band went to the column sums: each whole box's colour is looked up.
    switch (fx_) {
      case 1:
        LookUpBoxes<1>(col, rounding, full, fx_, dst);
        break;
      case 2:
        LookUpBoxes<2>(col, rounding, full, fx_, dst);
        break;
      case 3:
        LookUpBoxes<3>(col, rounding, full, fx_, dst);
        break;
      case 4:
        LookUpBoxes<4>(col, rounding, full, fx_, dst);
        break;
      default:
        LookUpBoxes<0>(col, rounding, full, fx_, dst);
        break;
    }
    bx = full;
  } else if (!band_plain_ && !band_weighted_) {
    // Every pixel of the band's whole boxes is opaque, so each box's alpha sum is 255 * n: one
    // reciprocal serves them all. The loop runs over every lane alike and the alpha is set after.
    const double inv = 1.0 / double(255 * uint64_t(fx_) * band_);
    const size_t lanes = size_t(full) * 4;
    for (size_t j = 0; j < lanes; ++j) dst[j] = uint8_t(std::min(255.0, double(int32_t(sum[j])) * inv + 0.5));
    for (size_t j = 3; j < lanes; j += 4) dst[j] = 255;
    bx = full;
  }
  const double n_full = double(fx_) * band_;
  for (; bx < rw_; ++bx) {
    uint32_t* s = sum + 4 * size_t(bx);
    if (band_plain_) {
      // The opaque rows' column sums into the box as PushNarrow would have added them: colour times
      // 255, alpha as it is.
      const uint64_t t = column_box(bx);
      for (int k = 0; k < 4; ++k) {
        const uint32_t lane = uint32_t(t >> (16 * k)) & 0xffff;
        s[k] += k == 3 ? lane : 255 * lane;
      }
      sums_used_ = true;
    }
    const double n = bx < full ? n_full : double(rest) * band_;
    BoxPixel(s[0], s[1], s[2], s[3], n, 1.0 / n, dst + 4 * size_t(bx));
  }
  if (sums_used_) memset(sum, 0, size_t(rw_) * 4 * sizeof(uint32_t));
  sums_used_ = false;
  band_plain_ = false;
}

void BoxReducer::EmitWide(uint8_t* dst) {
  auto* sum = reinterpret_cast<uint64_t*>(sums_.data());
  const double full = double(fx_) * band_, inv_full = 1.0 / full;
  for (uint32_t bx = 0; bx < rw_; ++bx, sum += 4, dst += 4) {
    const uint32_t cols = std::min(w_, (bx + 1) * fx_) - bx * fx_;
    const double n = cols == fx_ ? full : double(cols) * band_;
    BoxPixel(sum[0], sum[1], sum[2], sum[3], n, cols == fx_ ? inv_full : 1.0 / n, dst);
    sum[0] = sum[1] = sum[2] = sum[3] = 0;
  }
}

Canvas Orient8(Canvas c, int o) {
  if (o < 2 || o > 8 || (c.form != PixelForm::kStraight && c.form != PixelForm::kPremultiplied)) return c;
  const int W = c.width, H = c.height;
  Canvas out;
  out.form = c.form;
  out.width = o >= 5 ? H : W;
  out.height = o >= 5 ? W : H;
  uint32_t* dst = reinterpret_cast<uint32_t*>(out.px.Allocate(size_t(W) * size_t(H) * 4));
  if (dst == nullptr) return c;
  const uint32_t* s = reinterpret_cast<const uint32_t*>(c.px.data());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case 2:
          sx = W - 1 - x;
          break;
        case 3:
          sx = W - 1 - x;
          sy = H - 1 - y;
          break;
        case 4:
          sy = H - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = H - 1 - x;
          break;
        case 7:
          sx = W - 1 - y;
          sy = H - 1 - x;
          break;
        case 8:
          sx = W - 1 - y;
          sy = x;
          break;
      }
      dst[size_t(y) * out.width + x] = s[size_t(sy) * W + sx];
    }
  }
  WipePixels(c);
  return out;
}

// Pictures over this many pixels take one of two daemon-wide places while they are decoded and
// scaled: most are read at a reduced size now, but an interlaced 16 Mpx PNG or GIF is still a 64 MiB
// canvas, and avatars, pictures and the proxy may all be at work.
namespace {
constexpr uint64_t kLargePicture = 4'000'000;
std::counting_semaphore<2> large_places(2);
}  // namespace

class LargePlace {
 public:
  // Waits for a place while the fetch lasts; held() is false when it ended first.
  explicit LargePlace(const base::Context& fetch) : held_(false) {
    while (!fetch.Done()) {
      if (large_places.try_acquire_for(std::chrono::milliseconds(20))) {
        held_ = true;
        return;
      }
    }
  }
  bool held() const { return held_; }
  ~LargePlace() {
    if (held_) large_places.release();
  }
  LargePlace(const LargePlace&) = delete;
  LargePlace& operator=(const LargePlace&) = delete;

 private:
  bool held_;
};

tl::expected<Prepared, std::string> Prepare(std::span<const uint8_t> bytes, int max_side,
                                            const base::Context& fetch, DecodeSize size) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string mime = media::SniffMime(view.substr(0, media::kSniffLen));
  enum { kGif, kPng, kJpeg, kWebp } format;
  if (mime == "image/gif") {
    format = kGif;
  } else if (mime == "image/png") {
    format = kPng;
  } else if (mime == "image/jpeg") {
    format = kJpeg;
  } else if (mime == "image/webp") {
    format = kWebp;
  } else {
    return tl::unexpected(std::string(kNotAPicture));
  }
  const auto dims = media::PictureSize(view);
  if (!dims) return tl::unexpected(std::string(kNotAPicture));
  if (!WithinPixelBound(dims->width, dims->height)) return tl::unexpected(std::string(kTooManyPixels));
  Prepared p;
  if (format == kJpeg) p.orientation = ExifOrientation(bytes);
  if (format == kWebp) {
    if (auto ok = WebpFrameGuard(bytes, dims->width, dims->height); !ok) return tl::unexpected(ok.error());
  }
  if (max_side < 1) return tl::unexpected(std::string(kTooManyPixels));

  if (uint64_t(dims->width) * dims->height > kLargePicture) {
    p.place = std::make_shared<LargePlace>(fetch);
    if (!p.place->held()) return tl::unexpected(std::string(kPastDeadline));
  }
  if (fetch.Done()) return tl::unexpected(std::string(kPastDeadline));
  Fit fit;
  if (size == DecodeSize::kReduced)
    FitSide(int(dims->width), int(dims->height), max_side, &fit.width, &fit.height);
  tl::expected<Decoded, std::string> decoded = format == kGif    ? DecodeGif(bytes, &fetch, fit)
                                               : format == kPng  ? DecodePng(bytes, &fetch, fit)
                                               : format == kJpeg ? DecodeJpeg(bytes, &fetch, fit)
                                                                 : DecodeWebp(bytes, &fetch, fit);
  if (!decoded) return tl::unexpected(decoded.error());
  // The decoders refuse what disagrees with the header, but the bound is ours to keep whatever
  // a library reads.
  if (!WithinPixelBound(decoded->canvas.width, decoded->canvas.height) ||
      !WithinPixelBound(decoded->source_width, decoded->source_height) ||
      decoded->canvas.width > decoded->source_width || decoded->canvas.height > decoded->source_height) {
    return tl::unexpected(std::string(kTooManyPixels));
  }
  p.opaque = IsOpaque(*decoded);
  p.decoded = std::move(*decoded);
  return p;
}

tl::expected<Canvas, std::string> Render(const Prepared& p, int side) {
  int w, h;
  FitSide(p.decoded.source_width, p.decoded.source_height, side, &w, &h);
  auto scaled = ScaleTo(p.decoded.canvas, w, h, p.opaque);
  if (!scaled) return tl::unexpected(scaled.error());
  return Orient8(std::move(*scaled), p.orientation);
}

tl::expected<Photo, std::string> ProcessTo(std::span<const uint8_t> bytes, int max_side, size_t max_bytes) {
  return ProcessTo(bytes, max_side, max_bytes, base::Context::Background());
}

tl::expected<Photo, std::string> ProcessTo(std::span<const uint8_t> bytes, int max_side, size_t max_bytes,
                                           const base::Context& fetch) {
  auto prepared = Prepare(bytes, max_side, fetch);
  if (!prepared) return tl::unexpected(prepared.error());
  for (int s = max_side; s >= kSmallestSide || s == max_side; s /= 2) {
    if (fetch.Done()) return tl::unexpected(std::string(kPastDeadline));
    auto turned = Render(*prepared, s);
    if (!turned) return tl::unexpected(turned.error());
    auto encoded = prepared->opaque ? EncodeJpeg(*turned, kJpegQuality) : EncodePng(*turned);
    WipePixels(*turned);
    if (!encoded) return tl::unexpected(encoded.error());
    if (encoded->size() <= max_bytes) {
      return Photo{prepared->opaque ? "image/jpeg" : "image/png", std::move(*encoded), turned->width,
                   turned->height};
    }
  }
  return tl::unexpected(std::string(kTooManyPixels));
}

}  // namespace quiv::avatars
