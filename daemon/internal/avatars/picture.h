// The steps ProcessTo is made of, open to the tests and the fuzz targets. Nothing here is for other
// packages: they take pictures through ProcessTo only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace quiv::base {
class Context;
}

namespace quiv::avatars {

inline constexpr char kNotAPicture[] = "avatars: not a picture the node takes";
inline constexpr char kTooManyPixels[] = "avatars: the picture declares too many pixels";
inline constexpr char kPastDeadline[] = "avatars: the picture was not ready before its fetch ended";
inline constexpr uint32_t kPixelBound = 16'000'000;
inline constexpr int kJpegQuality = 82;
inline constexpr int kSmallestSide = 16;

// w by h is taken when both are above 0 and w <= kPixelBound / h (no product that could overflow).
bool WithinPixelBound(uint64_t w, uint64_t h);

// A byte buffer that is zeroed before its memory goes back, and on Wipe.
class Pixels {
 public:
  Pixels() = default;
  Pixels(Pixels&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) { o.size_ = 0; }
  Pixels& operator=(Pixels&& o) noexcept;
  ~Pixels() { Wipe(); }
  // Zero-filled storage of n bytes (replacing any held); nullptr when it cannot be had.
  uint8_t* Allocate(size_t n);
  void Wipe();  // zeroes and frees
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// 8-bit RGBA, four bytes a pixel, rows packed. Straight is non-premultiplied; Premultiplied holds
// colour already multiplied by alpha (only ever made for opaque pictures, where the two agree).
enum class PixelForm { kStraight, kPremultiplied, kOther };

struct Canvas {
  int width = 0;
  int height = 0;
  PixelForm form = PixelForm::kStraight;
  Pixels px;
};

struct Decoded {
  Canvas canvas;
  bool says_opaque = false;  // the format itself carries no alpha
};

// The decoders: each reads a whole picture (a GIF's first frame on its logical screen) into a Canvas
// we own, refusing with kNotAPicture on any error or warning of the library, with kTooManyPixels
// when what the library reads past the bound, and with kPastDeadline once `stop` (when given) ends.
tl::expected<Decoded, std::string> DecodeJpeg(std::span<const uint8_t> bytes,
                                              const base::Context* stop = nullptr);
tl::expected<Decoded, std::string> DecodePng(std::span<const uint8_t> bytes,
                                             const base::Context* stop = nullptr);
tl::expected<Decoded, std::string> DecodeGif(std::span<const uint8_t> bytes,
                                             const base::Context* stop = nullptr);
tl::expected<Decoded, std::string> DecodeWebp(std::span<const uint8_t> bytes,
                                              const base::Context* stop = nullptr);

// Encoders: JPEG drops alpha; PNG keeps it. Only the pixels are written, no metadata chunk or marker
// beyond the format's own.
tl::expected<std::string, std::string> EncodeJpeg(const Canvas& c, int quality);
tl::expected<std::string, std::string> EncodePng(const Canvas& c);

// Catmull-Rom resampling of straight or premultiplied RGBA; false when the resizer fails.
bool ResizeRgba(const uint8_t* in, int w, int h, uint8_t* out, int ow, int oh, bool premultiplied);

bool IsOpaque(const Decoded& d);
// The size a w by h picture takes when fitted in s: the longer side becomes s when over it.
void FitSide(int w, int h, int s, int* ow, int* oh);
tl::expected<Canvas, std::string> Scale(const Canvas& src, int side, bool opaque);
// The EXIF orientation applied; 1 and values outside 2..8 leave the canvas as it is. The source is
// wiped when a new canvas is made.
Canvas Orient8(Canvas c, int orientation);
void WipePixels(Canvas& c);

// Orientation of a JPEG from its first APP1 Exif segment that says one; 1 when none.
int ExifOrientation(std::span<const uint8_t> jpeg);
// Orientation from an APP1 payload ("Exif\0\0" and a TIFF block); 0 when it says none.
int TiffOrientation(std::span<const uint8_t> app1);
// Checks that a WebP holds a still frame within the bound that matches an extended file's canvas.
tl::expected<void, std::string> WebpFrameGuard(std::span<const uint8_t> webp, uint32_t w, uint32_t h);

}  // namespace quiv::avatars
