// The size a picture's header claims, read before any decoder sees the bytes, so that a picture
// that would decode to too many pixels is refused unopened.
#include <cstring>

#include "internal/pictures/pictures.h"

namespace quiv::pictures {

namespace {

// A picture of 2048 by 2048 just passes; 2048 by 2049 does not.
constexpr uint64_t kMaxPixels = 4194304;

struct Size {
  uint32_t w = 0, h = 0;
};

// These readers check no bounds; HeaderSize tests the length before calling them.
uint32_t BE16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t BE32(const uint8_t* p) { return BE16(p) << 16 | BE16(p + 2); }
uint32_t LE16(const uint8_t* p) { return uint32_t(p[1]) << 8 | p[0]; }
uint32_t LE24(const uint8_t* p) { return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// Gives nothing for an unknown format or a header cut short, which WithHeaderCheck treats as a
// refusal.
std::optional<Size> HeaderSize(std::span<const uint8_t> b) {
  const size_t n = b.size();
  const uint8_t* p = b.data();
  if (n >= 24 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0) {
    return Size{BE32(p + 16), BE32(p + 20)};
  }
  if (n >= 10 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0)) {
    return Size{LE16(p + 6), LE16(p + 8)};
  }
  if (n >= 30 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0) {
    if (std::memcmp(p + 12, "VP8 ", 4) == 0 && p[23] == 0x9d && p[24] == 0x01 && p[25] == 0x2a) {
      // The top two bits of each field are a scaling hint, not size, so they are masked off.
      return Size{LE16(p + 26) & 0x3fff, LE16(p + 28) & 0x3fff};
    }
    if (std::memcmp(p + 12, "VP8L", 4) == 0 && p[20] == 0x2f) {
      const uint32_t bits =
          uint32_t(p[21]) | uint32_t(p[22]) << 8 | uint32_t(p[23]) << 16 | uint32_t(p[24]) << 24;
      // Both sides are stored less one in 14 bits: a stored 799 means 800.
      return Size{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
    }
    if (std::memcmp(p + 12, "VP8X", 4) == 0) return Size{LE24(p + 24) + 1, LE24(p + 27) + 1};
    return std::nullopt;
  }
  if (n >= 4 && p[0] == 0xff && p[1] == 0xd8) {
    size_t at = 2;
    while (at + 4 <= n) {
      if (p[at] != 0xff) return std::nullopt;
      const uint8_t marker = p[at + 1];
      // Extra 0xff bytes may pad a marker, so step one byte and look again.
      if (marker == 0xff) {
        ++at;
        continue;
      }
      // These markers stand alone, with no length field to skip.
      if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
        at += 2;
        continue;
      }
      const uint32_t len = BE16(p + at + 2);
      if (len < 2) return std::nullopt;
      // c4, c8 and cc lie in the frame range but do not start a frame.
      const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
      if (sof) {
        if (at + 9 > n) return std::nullopt;
        // JPEG stores height before width.
        return Size{BE16(p + at + 7), BE16(p + at + 5)};
      }
      if (marker == 0xda || marker == 0xd9) return std::nullopt;
      // The length counts its own two bytes but not the marker: a segment at 2 with length 16
      // leads to 20.
      at += 2 + len;
    }
  }
  return std::nullopt;
}

}  // namespace

Process WithHeaderCheck(Process inner) {
  return [inner = std::move(inner)](const base::Context& fetch, std::span<const uint8_t> bytes, int side,
                                    size_t cap) -> tl::expected<avatars::Photo, std::string> {
    auto size = HeaderSize(bytes);
    // The product is taken in 64 bits, since 65536 by 65536 would wrap to 0 in 32.
    if (!size || size->w < 1 || size->h < 1 || uint64_t(size->w) * size->h > kMaxPixels) {
      return tl::unexpected(std::string("pictures: refused"));
    }
    return inner(fetch, bytes, side, cap);
  };
}

}  // namespace quiv::pictures
