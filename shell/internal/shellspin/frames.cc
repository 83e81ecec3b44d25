#include "internal/shellspin/frames.h"

#include <png.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace quiv::shellspin {

namespace {

constexpr double kPi = 3.14159265358979323846;
// A pixel's centre this far from an edge has its whole square on one side of it.
constexpr double kHalfDiagonal = 0.7072;
constexpr double kDotX = 35, kDotY = 9, kClear = 7.4, kDot = 4.8;

}  // namespace

namespace {

// Newton's steps from the angle e, whose sine and cosine are s and c; answers the distance and
// leaves the last angle in *out.
double Newton(double px, double py, double a, double b, double e, double s, double c, int steps,
              double* out) {
  for (int k = 0; k < steps; ++k) {
    const double f = a * c - px, g = b * s - py;
    const double n = -a * s * f + b * c * g;
    const double h = (a * s) * (a * s) + (b * c) * (b * c) - a * c * f - b * s * g;
    if (h == 0) break;
    e = e - n / h;
    ::sincos(e, &s, &c);
  }
  if (out) *out = e;
  const double dx = a * c - px, dy = b * s - py;
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

double EllipseDist(double px, double py, double a, double b, double* cache) {
  double e = 0;
  int steps = 6;
  if (cache && !std::isnan(*cache)) {
    e = *cache;
    steps = 3;
  } else {
    e = std::atan2(a * py, b * px);
  }
  // One sine and cosine per angle (sincos gives the same values as sin and cos apart).
  double s = 0, c = 0;
  ::sincos(e, &s, &c);
  return Newton(px, py, a, b, e, s, c, steps, cache);
}

double Shape::Distance(double x, double y, double* cache) const {
  const double dx = x - cx, dy = y - cy;
  switch (kind) {
    case kRing:
      return std::fabs(std::sqrt(dx * dx + dy * dy) - radius);
    case kDisc:
      return std::sqrt(dx * dx + dy * dy);
    case kEllipse:
      return EllipseDist(dx * cos_t - dy * sin_t, dx * sin_t + dy * cos_t, a, b, cache);
  }
  return 0;
}

std::vector<Shape> Strokes(int i) {
  std::vector<Shape> out;
  Shape ring;
  ring.kind = Shape::kRing;
  ring.radius = 17.5;
  ring.reach = 1.5;
  out.push_back(ring);
  struct Ellipse {
    double a, b, tilt;
  };
  for (const Ellipse& el : {Ellipse{8.5, 17.5, 23}, Ellipse{17.5, 5.5, -23}}) {
    Shape s;
    s.kind = Shape::kEllipse;
    s.a = el.a;
    s.b = el.b;
    s.theta = i * kPi / 36 - el.tilt * kPi / 180;
    s.cos_t = std::cos(s.theta);
    s.sin_t = std::sin(s.theta);
    s.reach = 1.2;
    out.push_back(s);
  }
  return out;
}

double Coverage(const Shape& s, int x, int y) {
  double cache = std::numeric_limits<double>::quiet_NaN();
  const double d = s.Distance(x + 0.5, y + 0.5, &cache);
  if (d <= s.reach - kHalfDiagonal) return 1;
  if (d >= s.reach + kHalfDiagonal) return 0;
  int count = 0;
  if (s.kind == Shape::kEllipse) {
    // Every sample starts from the centre's angle: its sine and cosine are worked out once.
    double s0 = 0, c0 = 0;
    ::sincos(cache, &s0, &c0);
    for (int j = 0; j < 8; ++j) {
      for (int k = 0; k < 8; ++k) {
        const double dx = x + (j + 0.5) / 8 - s.cx, dy = y + (k + 0.5) / 8 - s.cy;
        const double px = dx * s.cos_t - dy * s.sin_t, py = dx * s.sin_t + dy * s.cos_t;
        if (Newton(px, py, s.a, s.b, cache, s0, c0, 3, nullptr) <= s.reach) ++count;
      }
    }
    return count * 0.015625;
  }
  for (int j = 0; j < 8; ++j) {
    for (int k = 0; k < 8; ++k) {
      double start = cache;
      if (s.Distance(x + (j + 0.5) / 8, y + (k + 0.5) / 8, &start) <= s.reach) ++count;
    }
  }
  return count * 0.015625;
}

Frame TurnDraw(int i, bool dot) {
  Frame f(static_cast<size_t>(kSide) * kSide * 4, 0);
  const std::vector<Shape> shapes = Strokes(i);
  Shape clear, fill;
  clear.kind = fill.kind = Shape::kDisc;
  clear.cx = fill.cx = kDotX;
  clear.cy = fill.cy = kDotY;
  clear.reach = kClear;
  fill.reach = kDot;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Where the dot covers a pixel whole, or its clear zone does, the strokes under it cannot
      // change the answer, and a stroke that covers a pixel whole makes the others moot: those
      // shapes are not looked at (the result is the same to the bit).
      double c1 = 0, c2 = 0;
      if (dot) {
        c1 = Coverage(clear, x, y);
        c2 = Coverage(fill, x, y);
      }
      double ink = 0;
      if (!dot || (c1 < 1 && c2 < 1)) {
        double keep = 1;
        for (const Shape& s : shapes) {
          keep *= 1 - Coverage(s, x, y);
          if (keep == 0) break;
        }
        ink = 1 - keep;
      }
      if (dot) ink = ink * (1 - c1) * (1 - c2) + c2;
      const long alpha = std::lround(255 * ink) % 256;
      if (alpha != 0) f[(static_cast<size_t>(y) * kSide + x) * 4 + 3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return f;
}

namespace {

struct Reader {
  std::string_view data;
  size_t at = 0;
};

void ReadFrom(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->at + n > r->data.size()) png_error(png, "short");
  std::memcpy(out, r->data.data() + r->at, n);
  r->at += n;
}

void WriteTo(png_structp png, png_bytep in, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(in), n);
}

void Flush(png_structp) {}

// A bad picture is an answer (none), not a message on standard error.
[[noreturn]] void Fatal(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Warn(png_structp, png_const_charp) {}

}  // namespace

std::optional<Frame> RestingPicture(std::string_view data) {
  if (data.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) != 0)
    return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fatal, Warn);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  Reader r{data, 0};
  // Filled before the jump point: libpng's longjmp may not see later writes.
  std::vector<png_uint_16> rows(static_cast<size_t>(kSide) * kSide * 4);
  std::vector<png_bytep> row_ptrs(kSide);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &r, ReadFrom);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != kSide || png_get_image_height(png, info) != kSide) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  // Every form as 16-bit RGBA, so the alpha is read at its full depth.
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  png_set_expand_16(png);
  png_set_swap(png);  // host order for png_uint_16
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(kSide) * 8) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  for (int y = 0; y < kSide; ++y)
    row_ptrs[y] = reinterpret_cast<png_bytep>(rows.data() + static_cast<size_t>(y) * kSide * 4);
  png_read_image(png, row_ptrs.data());
  png_destroy_read_struct(&png, &info, nullptr);
  Frame f(static_cast<size_t>(kSide) * kSide * 4, 0);
  for (size_t p = 0; p < static_cast<size_t>(kSide) * kSide; ++p) f[p * 4 + 3] = rows[p * 4 + 3] >> 8;
  return f;
}

Frame TurnFrame(int i, bool dot, const std::optional<Frame>& rest) {
  if (i % kFrames == 0 && rest) return *rest;
  return TurnDraw(i, dot);
}

std::vector<Frame> TurnFrames(bool dot, const std::optional<Frame>& rest) {
  std::vector<Frame> out;
  out.reserve(kFrames);
  for (int i = 0; i < kFrames; ++i) out.push_back(TurnFrame(i, dot, rest));
  return out;
}

std::string EncodePNG(const Frame& f) {
  if (f.size() != static_cast<size_t>(kSide) * kSide * 4) return {};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fatal, Warn);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  std::string out;
  std::vector<png_const_bytep> rows(kSide);
  for (int y = 0; y < kSide; ++y) rows[y] = f.data() + static_cast<size_t>(y) * kSide * 4;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(png, &out, WriteTo, Flush);
  png_set_IHDR(png, info, kSide, kSide, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace quiv::shellspin
