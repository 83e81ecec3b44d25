// ProcessTo and the steps of ours around the decoders: the sniff and header gate, orientation,
// scaling, the re-encoding loop and the wiping of every pixel buffer on the way out.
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
  Canvas out;
  FitSide(src.width, src.height, side, &out.width, &out.height);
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

namespace {

// Pictures over this many pixels take one of two daemon-wide places while they are decoded and
// scaled: a 16 Mpx canvas is 64 MiB, and avatars, pictures and the proxy may all be at work.
constexpr uint64_t kLargePicture = 4'000'000;
std::counting_semaphore<2> large_places(2);

class LargePlace {
 public:
  // Waits for a place while the fetch lasts; held() is false when it ended first.
  LargePlace(bool take, const base::Context& fetch) : held_(false) {
    if (!take) return;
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

}  // namespace

tl::expected<Photo, std::string> ProcessTo(std::span<const uint8_t> bytes, int max_side, size_t max_bytes) {
  return ProcessTo(bytes, max_side, max_bytes, base::Context::Background());
}

tl::expected<Photo, std::string> ProcessTo(std::span<const uint8_t> bytes, int max_side, size_t max_bytes,
                                           const base::Context& fetch) {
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
  int orientation = 1;
  if (format == kJpeg) orientation = ExifOrientation(bytes);
  if (format == kWebp) {
    if (auto ok = WebpFrameGuard(bytes, dims->width, dims->height); !ok) return tl::unexpected(ok.error());
  }
  if (max_side < 1) return tl::unexpected(std::string(kTooManyPixels));

  const bool large = uint64_t(dims->width) * dims->height > kLargePicture;
  LargePlace place(large, fetch);
  if (fetch.Done() || (large && !place.held())) return tl::unexpected(std::string(kPastDeadline));
  tl::expected<Decoded, std::string> decoded = format == kGif    ? DecodeGif(bytes, &fetch)
                                               : format == kPng  ? DecodePng(bytes, &fetch)
                                               : format == kJpeg ? DecodeJpeg(bytes, &fetch)
                                                                 : DecodeWebp(bytes, &fetch);
  if (!decoded) return tl::unexpected(decoded.error());
  // The decoders refuse what disagrees with the header, but the bound is ours to keep whatever
  // a library reads.
  if (!WithinPixelBound(decoded->canvas.width, decoded->canvas.height)) {
    return tl::unexpected(std::string(kTooManyPixels));
  }
  const bool opaque = IsOpaque(*decoded);
  for (int s = max_side; s >= kSmallestSide || s == max_side; s /= 2) {
    if (fetch.Done()) return tl::unexpected(std::string(kPastDeadline));
    auto scaled = Scale(decoded->canvas, s, opaque);
    if (!scaled) return tl::unexpected(scaled.error());
    Canvas turned = Orient8(std::move(*scaled), orientation);
    auto encoded = opaque ? EncodeJpeg(turned, kJpegQuality) : EncodePng(turned);
    WipePixels(turned);
    if (!encoded) return tl::unexpected(encoded.error());
    if (encoded->size() <= max_bytes) {
      return Photo{opaque ? "image/jpeg" : "image/png", std::move(*encoded), turned.width, turned.height};
    }
  }
  return tl::unexpected(std::string(kTooManyPixels));
}

}  // namespace quiv::avatars
