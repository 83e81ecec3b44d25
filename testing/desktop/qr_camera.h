// What a phone's camera reads off the screen in the real-app tests: the QR codes in a picture of the
// display.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "testing/desktop/look.h"

namespace quiv::testing {

// A phone's camera on the screen: libzbar's image scanner over a grey picture of the display,
// through its C interface (the library alone is installed, so its few functions are looked up).
class QrCamera {
 public:
  QrCamera() {
    lib_ = ::dlopen("libzbar.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::decay_t<decltype(fn)>>(::dlsym(lib_, name));
    };
    sym(scanner_create_, "zbar_image_scanner_create");
    sym(scanner_destroy_, "zbar_image_scanner_destroy");
    sym(image_create_, "zbar_image_create");
    sym(image_destroy_, "zbar_image_destroy");
    sym(set_format_, "zbar_image_set_format");
    sym(set_size_, "zbar_image_set_size");
    sym(set_data_, "zbar_image_set_data");
    sym(scan_, "zbar_scan_image");
    sym(first_, "zbar_image_first_symbol");
    sym(next_, "zbar_symbol_next");
    sym(data_, "zbar_symbol_get_data");
    sym(length_, "zbar_symbol_get_data_length");
  }
  ~QrCamera() {
    if (lib_) ::dlclose(lib_);
  }
  bool Ready() const {
    return scanner_create_ && scanner_destroy_ && image_create_ && image_destroy_ && set_format_ &&
           set_size_ && set_data_ && scan_ && first_ && next_ && data_ && length_;
  }
  // The texts of the codes in the picture, in the order the scanner found them.
  std::vector<std::string> Read(const quiv::testing::Shot& shot) const {
    std::vector<std::string> out;
    if (!Ready()) return out;
    const int w = shot.Width(), h = shot.Height();
    std::vector<std::uint8_t> grey(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint32_t p = shot.At(x, y);
        grey[static_cast<size_t>(y) * w + x] = static_cast<std::uint8_t>(
            (((p >> 16) & 0xff) * 299 + ((p >> 8) & 0xff) * 587 + (p & 0xff) * 114) / 1000);
      }
    void* scanner = scanner_create_();
    void* image = image_create_();
    set_format_(image, 'Y' | ('8' << 8) | ('0' << 16) | (static_cast<unsigned long>('0') << 24));
    set_size_(image, static_cast<unsigned>(w), static_cast<unsigned>(h));
    set_data_(image, grey.data(), grey.size(), nullptr);
    if (scan_(scanner, image) > 0)
      for (const void* s = first_(image); s; s = next_(s)) out.emplace_back(data_(s), length_(s));
    image_destroy_(image);
    scanner_destroy_(scanner);
    return out;
  }

 private:
  void* lib_ = nullptr;
  void* (*scanner_create_)() = nullptr;
  void (*scanner_destroy_)(void*) = nullptr;
  void* (*image_create_)() = nullptr;
  void (*image_destroy_)(void*) = nullptr;
  void (*set_format_)(void*, unsigned long) = nullptr;
  void (*set_size_)(void*, unsigned, unsigned) = nullptr;
  void (*set_data_)(void*, const void*, unsigned long, void*) = nullptr;
  int (*scan_)(void*, void*) = nullptr;
  const void* (*first_)(const void*) = nullptr;
  const void* (*next_)(const void*) = nullptr;
  const char* (*data_)(const void*) = nullptr;
  unsigned (*length_)(const void*) = nullptr;
};

}  // namespace quiv::testing
