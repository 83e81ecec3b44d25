// Sanitize and Redact on arbitrary bytes: no crash, valid UTF-8 out, never longer than the input plus
// the markers put in.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/consent/sanitize.h"

namespace {
bool Valid(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}
size_t Markers(const std::string& s) {
  size_t n = 0;
  for (size_t i = s.find("[redacted:"); i != std::string::npos; i = s.find("[redacted:", i + 1)) n++;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto [clean, st] = quiv::consent::Sanitize(text);
  if (!Valid(clean)) __builtin_trap();
  // The longest marker is 22 bytes; stripping never adds a byte.
  if (clean.size() > size + 22 * Markers(clean)) __builtin_trap();
  auto [red, kinds] = quiv::consent::Redact(text);
  if (red.size() > size + 22 * Markers(red)) __builtin_trap();
  return 0;
}
