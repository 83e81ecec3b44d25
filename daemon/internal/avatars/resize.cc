// Catmull-Rom resampling: our own separable pass for every shrink a picture takes, and the library
// resizer (compiled here once) for extreme ones. Every work buffer holds rows of the picture, so each
// comes zeroed and is zeroed again before it is freed.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <string.h>

#include "internal/avatars/picture.h"

namespace quiv::avatars {

// The block's size sits in front of it so the free can zero all of it.
void* ZeroingAlloc(size_t n) {
  auto* p = static_cast<unsigned char*>(calloc(1, n + 16));
  if (p == nullptr) return nullptr;
  memcpy(p, &n, sizeof n);
  return p + 16;
}

void ZeroingFree(void* q) {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - 16;
  size_t n;
  memcpy(&n, p, sizeof n);
  explicit_bzero(p, n + 16);
  free(p);
}

}  // namespace quiv::avatars

using quiv::avatars::ZeroingAlloc;
using quiv::avatars::ZeroingFree;

#define STBIR_MALLOC(size, c) ((void)(c), ZeroingAlloc(size))
#define STBIR_FREE(ptr, c) ((void)(c), ZeroingFree(ptr))
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace quiv::avatars {
namespace {

// Catmull-Rom (B = 0, C = 1/2).
float CatmullRom(float x) {
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

// Which source pixels, with which weights, make each output pixel along one side: the kernel is
// widened by the shrink so every source pixel counts, edges are clamped, and weights sum to one.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weight;  // count[i] weights from offset[i]
  std::vector<size_t> offset;
  int widest = 0;
};

Taps MakeTaps(int in, int out) {
  Taps t;
  const double scale = double(out) / in;
  const double shrink = std::min(1.0, scale);
  const double radius = 2 / shrink;
  t.first.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  std::vector<float> w;
  for (int o = 0; o < out; ++o) {
    const double center = (o + 0.5) / scale;
    const int lo = int(std::floor(center - radius)), hi = int(std::ceil(center + radius));
    const int a = std::clamp(lo, 0, in - 1), b = std::clamp(hi, 0, in - 1);
    w.assign(size_t(b - a + 1), 0.f);
    double sum = 0;
    for (int i = lo; i <= hi; ++i) {
      const float k = CatmullRom(float((i + 0.5 - center) * shrink));
      w[size_t(std::clamp(i, 0, in - 1) - a)] += k;
      sum += k;
    }
    t.first[o] = a;
    t.count[o] = b - a + 1;
    t.offset[o] = t.weight.size();
    for (float& k : w) t.weight.push_back(float(k / sum));
    t.widest = std::max(t.widest, b - a + 1);
  }
  return t;
}

// Four channels at once (the compilers' vector extension).
typedef float V4 __attribute__((vector_size(16)));

uint8_t ToByte(float v) { return uint8_t(std::clamp(v + 0.5f, 0.f, 255.f)); }

// The taps across a row laid out for a loop of fixed length: every output has `n` taps (zero weights
// pad a window, after its taps where the row has room and before them at the right edge) and each
// weight is spread over the four lanes. Adding a zero product leaves a sum as it is, and the real
// taps are added in the same order, so the result is the same to the bit.
struct EvenTaps {
  std::vector<int> first;
  std::vector<V4> weight;  // n a output, from o * n
  int n = 0;               // 0: the row is shorter than the widest window
};

EvenTaps Even(const Taps& t, int in) {
  EvenTaps e;
  if (t.widest > in) return e;
  e.n = t.widest;
  const size_t outs = t.first.size();
  e.first.resize(outs);
  e.weight.assign(outs * size_t(e.n), V4{0, 0, 0, 0});
  for (size_t o = 0; o < outs; ++o) {
    const int lead = std::max(0, t.first[o] + e.n - in);
    e.first[o] = t.first[o] - lead;
    V4* w = e.weight.data() + o * size_t(e.n) + lead;
    const float* k = t.weight.data() + t.offset[o];
    for (int i = 0; i < t.count[o]; ++i) w[i] = V4{k[i], k[i], k[i], k[i]};
  }
  return e;
}

template <int N>
void AcrossN(const V4* __restrict row, const EvenTaps& t, int ow, V4* __restrict dst) {
  const V4* k = t.weight.data();
  for (int ox = 0; ox < ow; ++ox, k += N) {
    const V4* p = row + t.first[size_t(ox)];
    V4 sum = {0, 0, 0, 0};
    for (int i = 0; i < N; ++i) sum += k[i] * p[i];
    dst[ox] = sum;
  }
}

// One row filtered across: the fixed-length loop for the common window widths, else as the taps say.
void Across(const V4* __restrict row, const Taps& tx, const EvenTaps& even, int ow, V4* __restrict dst) {
  switch (even.n) {
#define QUIV_ACROSS(N) \
  case N:              \
    return AcrossN<N>(row, even, ow, dst);
    QUIV_ACROSS(1)
    QUIV_ACROSS(2)
    QUIV_ACROSS(3)
    QUIV_ACROSS(4)
    QUIV_ACROSS(5)
    QUIV_ACROSS(6)
    QUIV_ACROSS(7)
    QUIV_ACROSS(8)
    QUIV_ACROSS(9)
    QUIV_ACROSS(10)
    QUIV_ACROSS(11)
    QUIV_ACROSS(12)
    QUIV_ACROSS(13)
    QUIV_ACROSS(14)
    QUIV_ACROSS(15)
    QUIV_ACROSS(16)
#undef QUIV_ACROSS
    default:
      break;
  }
  for (int ox = 0; ox < ow; ++ox) {
    const float* k = tx.weight.data() + tx.offset[ox];
    const V4* p = row + tx.first[ox];
    V4 sum = {0, 0, 0, 0};
    for (int i = 0, n = tx.count[ox]; i < n; ++i) sum += k[i] * p[i];
    dst[ox] = sum;
  }
}

// One output row from the filtered rows of its window: each pixel's taps summed in a register, in
// the order of the taps, then back to bytes. N is the window when the compiler may unroll it (0: ny).
template <int N>
void DownN(const V4* const* __restrict r, const V4* __restrict kv, int ny, int ow, bool premultiplied,
           uint8_t* __restrict o) {
  const int n = N != 0 ? N : ny;
  for (int ox = 0; ox < ow; ++ox) {
    V4 v = {0, 0, 0, 0};
    for (int i = 0; i < n; ++i) v += kv[i] * r[i][ox];
    if (!premultiplied) {
      // Back to straight colour; a pixel left with no alpha has no colour either.
      const float u = v[3] > 0 ? 255.f / v[3] : 0.f;
      v[0] *= u;
      v[1] *= u;
      v[2] *= u;
    }
    for (int c = 0; c < 4; ++c) o[4 * ox + c] = ToByte(v[c]);
  }
}

void Down(const V4* const* r, const V4* kv, int ny, int ow, bool premultiplied, uint8_t* o) {
  switch (ny) {
#define QUIV_DOWN(N) \
  case N:            \
    return DownN<N>(r, kv, ny, ow, premultiplied, o);
    QUIV_DOWN(4)
    QUIV_DOWN(5)
    QUIV_DOWN(6)
    QUIV_DOWN(7)
    QUIV_DOWN(8)
    QUIV_DOWN(9)
    QUIV_DOWN(10)
    QUIV_DOWN(11)
    QUIV_DOWN(12)
#undef QUIV_DOWN
    default:
      return DownN<0>(r, kv, ny, ow, premultiplied, o);
  }
}

}  // namespace

bool ResizeRgba(const uint8_t* in, int w, int h, uint8_t* out, int ow, int oh, bool premultiplied) {
  if (w <= 0 || h <= 0 || ow <= 0 || oh <= 0) return false;
  // Past a shrink of 64 each output pixel has hundreds of taps a side: the library's resizer, which
  // keeps no table of them, takes those (a reduced read never gets here).
  if (w > 64 * ow || h > 64 * oh) {
    return stbir_resize_uint8_generic(in, w, h, 0, out, ow, oh, 0, 4, 3,
                                      premultiplied ? STBIR_FLAG_ALPHA_PREMULTIPLIED : 0, STBIR_EDGE_CLAMP,
                                      STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr) == 1;
  }
  // Separable: each source row a window of output rows needs is filtered across once, into a ring
  // of rows as tall as the widest vertical window, then the columns are filtered down. Straight
  // colour is weighted by alpha first, so a transparent pixel's colour does not bleed.
  const Taps tx = MakeTaps(w, ow), ty = MakeTaps(h, oh);
  const EvenTaps even = Even(tx, w), even_y = Even(ty, h);
  const int ring_rows = ty.widest;
  Pixels row_px, ring_px;
  auto* row = reinterpret_cast<V4*>(row_px.Allocate(size_t(w) * sizeof(V4)));
  auto* ring = reinterpret_cast<V4*>(ring_px.Allocate(size_t(ring_rows) * ow * sizeof(V4)));
  if (row == nullptr || ring == nullptr) return false;
  std::vector<const V4*> rows(static_cast<size_t>(ring_rows));
  std::vector<V4> ks(static_cast<size_t>(ring_rows));
  int next = 0;  // the next source row to filter across
  for (int oy = 0; oy < oh; ++oy) {
    // Windows padded to one height where the picture is tall enough (the padding rows weigh zero).
    const int y0 = even_y.n != 0 ? even_y.first[size_t(oy)] : ty.first[oy];
    const int ny = even_y.n != 0 ? even_y.n : ty.count[oy];
    for (; next < y0 + ny; ++next) {
      if (next < y0) continue;  // rows no window needs any more
      const uint8_t* __restrict src = in + size_t(next) * w * 4;
      if (premultiplied) {
        // Lane by lane, a loop the compiler widens.
        float* __restrict f = reinterpret_cast<float*>(row);
        for (size_t j = 0, n = size_t(w) * 4; j < n; ++j) f[j] = float(src[j]);
      } else {
        for (int x = 0; x < w; ++x) {
          const float a = src[4 * x + 3], m = a * (1.f / 255.f);
          row[x] = V4{src[4 * x] * m, src[4 * x + 1] * m, src[4 * x + 2] * m, a};
        }
      }
      Across(row, tx, even, ow, ring + size_t(next % ring_rows) * ow);
    }
    // Down the columns.
    for (int i = 0; i < ny; ++i) rows[size_t(i)] = ring + size_t((y0 + i) % ring_rows) * ow;
    const V4* kv = even_y.weight.data() + size_t(oy) * size_t(even_y.n);
    if (even_y.n == 0) {
      const float* k = ty.weight.data() + ty.offset[oy];
      for (int i = 0; i < ny; ++i) ks[size_t(i)] = V4{k[i], k[i], k[i], k[i]};
      kv = ks.data();
    }
    Down(rows.data(), kv, ny, ow, premultiplied, out + size_t(oy) * ow * 4);
  }
  return true;
}

}  // namespace quiv::avatars
