// The resizer's implementation, compiled here once. Its work buffer holds rows of the picture, so it
// comes from an allocator that hands out zeroed memory and zeroes it again before freeing.
#include <cstdlib>
#include <cstring>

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

bool ResizeRgba(const uint8_t* in, int w, int h, uint8_t* out, int ow, int oh, bool premultiplied) {
  // Catmull-Rom both ways: the library's default for shrinking is another kernel.
  return stbir_resize_uint8_generic(in, w, h, 0, out, ow, oh, 0, 4, 3,
                                    premultiplied ? STBIR_FLAG_ALPHA_PREMULTIPLIED : 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr) == 1;
}

}  // namespace quiv::avatars
