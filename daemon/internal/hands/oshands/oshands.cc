#include "internal/hands/oshands/oshands.h"

#include <cctype>
#include <string>

#include "internal/base/text.h"

namespace quiv::oshands {

namespace {

base::Status Bad(std::string_view why) {
  return base::Fail(base::Error(kErrBadInput.Text() + ": " + std::string(why)).Mark(kErrBadInput));
}

}  // namespace

base::Status CheckURI(std::string_view address) {
  if (address.empty() || address.size() > 8192) return Bad("uri length");
  for (size_t i = 0, len = 1; i < address.size(); i += len) {
    int r = base::DecodeRune(address, i, len);
    if (r >= 0 && (r < 32 || r == 127)) return Bad("control character in uri");
  }
  std::string lower;
  for (char c : address.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0 && lower.rfind("mailto:", 0) != 0) {
    return Bad("scheme not allowed");
  }
  return {};
}

base::Status CheckAbsPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() != '/') {
    return Bad("path must be absolute");
  }
  return {};
}

}  // namespace quiv::oshands
