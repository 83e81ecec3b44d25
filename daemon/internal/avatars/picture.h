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
  // The picture's own size; the canvas is smaller when the decoder was asked to reduce.
  int source_width = 0;
  int source_height = 0;
  bool says_opaque = false;  // no pixel below full alpha: the format carries none, or no row read had any
};

// The size a decoded picture is going to be scaled to. A decoder given one may hand back a canvas
// smaller than the picture, down to 1.5 times this on each side (or the picture's own side when that
// is smaller): every source pixel still counts, only the resolution before the final Catmull-Rom
// pass changes, so that pass still averages at least 1.5 source pixels for each pixel it makes.
struct Fit {
  int width = 0;  // 0: no reduction, the whole picture at its own size
  int height = 0;
};

// The side a reduced canvas keeps at least: 1.5 times `fit`, rounded up, never past `side`.
uint32_t ReducedSideFloor(uint32_t side, int fit);
// The box factor along one side: the largest that keeps ReducedSideFloor; 1 when none reduces.
uint32_t BoxFactor(uint32_t side, int fit);

// Sums boxes of fx by fy source pixels as rows stream past, so a decoder holds one source row and
// the reduced canvas instead of the whole picture. Colour is weighted by alpha (a transparent
// pixel's colour does not bleed); alpha is rounded down, so a box holding any pixel below full
// alpha stays below it and the picture's opacity reads the same as at full size. Every buffer it
// holds is zeroed on the way out.
class BoxReducer {
 public:
  // False when the memory cannot be had; the canvas is ceil(w / fx) by ceil(h / fy).
  bool Start(uint32_t w, uint32_t h, uint32_t fx, uint32_t fy, Pixels* out);
  uint8_t* Row() { return row_.data(); }  // w RGBA pixels, to be filled before each Push
  void Push();                            // adds the next source row, from Row()
  uint32_t width() const { return rw_; }
  uint32_t height() const { return rh_; }
  uint32_t rows() const { return y_; }     // source rows pushed so far
  bool opaque() const { return opaque_; }  // every row pushed so far had full alpha throughout

 private:
  void PushNarrow(bool opaque);
  void PushWide(bool opaque);
  void Emit();
  void EmitNarrow(uint8_t* dst);
  void EmitWide(uint8_t* dst);
  const uint8_t* Rounding(uint32_t n);
  uint32_t w_ = 0, h_ = 0, fx_ = 1, fy_ = 1, rw_ = 0, rh_ = 0, y_ = 0, band_ = 0;
  // A box's sums fit 31 bits (fx * fy * 255 * 255 below 2^31): kept in 32-bit lanes, four a box,
  // whole rows added at a time. Larger boxes keep 64-bit sums.
  bool narrow_ = false;
  // Boxes of at most 257 pixels: an opaque row is added to plain per-column sums (four 16-bit
  // lanes a column), folded into the boxes once a band.
  bool by_column_ = false;
  bool band_weighted_ = false;  // a row of the present band had alpha below full
  bool band_plain_ = false;     // a row of the present band went to the column sums
  bool sums_used_ = false;      // the box sums hold something to clear
  bool opaque_ = true;
  // The colour of an opaque box of rounding_n_ pixels from its plain sum, one byte for each sum.
  uint32_t rounding_n_ = 0;
  Pixels rounding_;
  Pixels row_;
  Pixels sums_;     // per reduced column: colour times alpha (three) and alpha
  Pixels columns_;  // per source column: colour and alpha, 16 bits each
  Pixels* out_ = nullptr;
};

// The decoders: each reads a whole picture (a GIF's first frame on its logical screen) into a Canvas
// we own, refusing with kNotAPicture on any error or warning of the library, with kTooManyPixels
// when what the library reads past the bound, and with kPastDeadline once `stop` (when given) ends.
// With a `fit`, the canvas may be reduced as Fit says: JPEG by the library's DCT scaling, WebP by
// its scaler, PNG and GIF by a BoxReducer over their rows (interlaced files, whose rows come in
// passes, are read whole).
tl::expected<Decoded, std::string> DecodeJpeg(std::span<const uint8_t> bytes,
                                              const base::Context* stop = nullptr, Fit fit = {});
tl::expected<Decoded, std::string> DecodePng(std::span<const uint8_t> bytes,
                                             const base::Context* stop = nullptr, Fit fit = {});
tl::expected<Decoded, std::string> DecodeGif(std::span<const uint8_t> bytes,
                                             const base::Context* stop = nullptr, Fit fit = {});
tl::expected<Decoded, std::string> DecodeWebp(std::span<const uint8_t> bytes,
                                              const base::Context* stop = nullptr, Fit fit = {});

// Encoders: JPEG drops alpha; PNG keeps it. Only the pixels are written, no metadata chunk or marker
// beyond the format's own.
tl::expected<std::string, std::string> EncodeJpeg(const Canvas& c, int quality);
tl::expected<std::string, std::string> EncodePng(const Canvas& c);

// Zeroed memory whose free zeroes it again: for the libraries' own buffers that hold rows of pixels.
void* ZeroingAlloc(size_t n);
void ZeroingFree(void* p);

// Catmull-Rom resampling of straight or premultiplied RGBA; false when the resizer fails.
bool ResizeRgba(const uint8_t* in, int w, int h, uint8_t* out, int ow, int oh, bool premultiplied);

bool IsOpaque(const Decoded& d);
// The size a w by h picture takes when fitted in s: the longer side becomes s when over it.
void FitSide(int w, int h, int s, int* ow, int* oh);
tl::expected<Canvas, std::string> Scale(const Canvas& src, int side, bool opaque);
// The same to a given size, w by h (a reduced canvas is scaled to what its source's size fits in).
tl::expected<Canvas, std::string> ScaleTo(const Canvas& src, int w, int h, bool opaque);
// The EXIF orientation applied; 1 and values outside 2..8 leave the canvas as it is. The source is
// wiped when a new canvas is made.
Canvas Orient8(Canvas c, int orientation);
void WipePixels(Canvas& c);

class LargePlace;
// What ProcessTo holds between decoding and its encoding loop, a large picture's place included.
struct Prepared {
  Decoded decoded;
  int orientation = 1;
  bool opaque = false;
  std::shared_ptr<LargePlace> place;
};
enum class DecodeSize { kReduced, kFull };
// Sniffs, checks the header, waits for a large picture's place while `fetch` lasts, and decodes
// (reduced for `max_side`, or in full).
tl::expected<Prepared, std::string> Prepare(std::span<const uint8_t> bytes, int max_side,
                                            const base::Context& fetch,
                                            DecodeSize size = DecodeSize::kReduced);
// The prepared picture scaled to fit `side` and turned upright: what is encoded.
tl::expected<Canvas, std::string> Render(const Prepared& p, int side);

// Orientation of a JPEG from its first APP1 Exif segment that says one; 1 when none.
int ExifOrientation(std::span<const uint8_t> jpeg);
// Orientation from an APP1 payload ("Exif\0\0" and a TIFF block); 0 when it says none.
int TiffOrientation(std::span<const uint8_t> app1);
// Checks that a WebP holds a still frame within the bound that matches an extended file's canvas.
tl::expected<void, std::string> WebpFrameGuard(std::span<const uint8_t> webp, uint32_t w, uint32_t h);

}  // namespace quiv::avatars
