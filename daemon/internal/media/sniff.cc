/*
 * Names a media type from the leading bytes of a buffer and reads a picture's width and height
 * from its header. SniffMime tries signature tables and container checks in a fixed order and
 * falls back to plain text or octet-stream. PictureMime narrows that answer to a few picture types
 * and then, like VideoBrandMime, turns to the brand in an ISO ftyp box. PictureSize tries one
 * header reader per format. No pixels are decoded, so a size is what the header claims, and the
 * functions keep no state between calls.
 */
#include "internal/media/sniff.h"

#include <array>
#include <cctype>

namespace quiv::media {
namespace {

// Vertical tab, 0x0b, is not in this set; IsBinaryByte counts it as binary.
bool IsWhitespaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x20;
}

// Escape, 0x1b, is left out, so text with terminal colour codes still counts as text. So do bytes
// from 0x80 up, which UTF-8 needs.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// The caller must have checked that i + 4 bytes exist; the other readers here likewise do no
// bounds check. The cast through uint8_t stops a signed char such as 0xff from spreading its sign
// into the upper bits.
uint32_t Be32(std::string_view b, size_t i) {
  return (uint32_t(uint8_t(b[i])) << 24) | (uint32_t(uint8_t(b[i + 1])) << 16) |
         (uint32_t(uint8_t(b[i + 2])) << 8) | uint32_t(uint8_t(b[i + 3]));
}
uint32_t Le16(std::string_view b, size_t i) {
  return uint32_t(uint8_t(b[i])) | (uint32_t(uint8_t(b[i + 1])) << 8);
}
uint32_t Le24(std::string_view b, size_t i) { return Le16(b, i) | (uint32_t(uint8_t(b[i + 2])) << 16); }
uint32_t Be16(std::string_view b, size_t i) {
  return (uint32_t(uint8_t(b[i])) << 8) | uint32_t(uint8_t(b[i + 1]));
}

// One row of the WHATWG pattern tables: bytes masked with `mask` must equal `pattern`; leading
// whitespace is skipped first when `skip_ws`.
struct Masked {
  std::string_view pattern;
  // Must be as long as the pattern, since MatchMasked indexes both together. Where it is 0x00 the
  // pattern must be 0x00 too, or the row can never match.
  std::string_view mask;
  std::string_view mime;
  bool skip_ws = false;
};

bool MatchMasked(std::string_view b, const Masked& m) {
  size_t i = 0;
  if (m.skip_ws) {
    while (i < b.size() && IsWhitespaceByte(uint8_t(b[i]))) ++i;
  }
  // i never passes the size, so the subtraction cannot wrap.
  if (b.size() - i < m.pattern.size()) return false;
  for (size_t k = 0; k < m.pattern.size(); ++k) {
    if ((uint8_t(b[i + k]) & uint8_t(m.mask[k])) != uint8_t(m.pattern[k])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// HTML openers: matched case-insensitively after whitespace and followed by a tag-terminating byte.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

bool MatchHtml(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && IsWhitespaceByte(uint8_t(b[i]))) ++i;
  for (std::string_view tag : kHtmlTags) {
    // The extra byte is the terminator, so a tag that ends the buffer does not count. A tag too
    // long for the buffer is skipped, as a shorter one later in the list may still fit.
    if (b.size() - i < tag.size() + 1) continue;
    bool ok = true;
    for (size_t k = 0; k < tag.size() && ok; ++k) {
      // Only the input is folded to upper case, so the table entries must be upper case.
      ok = std::toupper(uint8_t(b[i + k])) == uint8_t(tag[k]);
    }
    const uint8_t end = uint8_t(b[i + tag.size()]);
    // For "<body>" the entry "<B" matches its letters but is followed by "o"; the later "<BODY" is
    // followed by ">" and succeeds.
    if (ok && (end == 0x20 || end == 0x3e)) return true;
  }
  return false;
}

// Rows are tried in order and the first match wins. The byte order marks have to be caught here:
// UTF-16 text often holds zero bytes, which the last scan in SniffMime would call binary.
const std::array kScriptable = {
    Masked{"<?xml"sv, "\xff\xff\xff\xff\xff"sv, "text/xml"sv, true},
    Masked{"%PDF-"sv, "\xff\xff\xff\xff\xff"sv, "application/pdf"sv},
    Masked{"%!PS-Adobe-"sv, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"sv, "application/postscript"sv},
    Masked{"\xfe\xff"sv, "\xff\xff"sv, "text/plain"sv},
    Masked{"\xff\xfe"sv, "\xff\xff"sv, "text/plain"sv},
    Masked{"\xef\xbb\xbf"sv, "\xff\xff\xff"sv, "text/plain"sv},
};

// RIFF files share their first four bytes, so the zeros in the mask skip the size field and the
// form type after it decides between WebP, AVI and WAVE. Some literals are split because a hex
// escape would otherwise swallow a following letter such as A.
const std::array kBinaryTables = {
    // Images.
    Masked{"\x00\x00\x01\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"sv},
    Masked{"\x00\x00\x02\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"sv},
    Masked{"BM"sv, "\xff\xff"sv, "image/bmp"sv},
    Masked{"GIF87a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"sv},
    Masked{"GIF89a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"sv},
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv,
           "image/webp"sv},
    Masked{"\x89PNG\r\n\x1a\n"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, "image/png"sv},
    Masked{"\xff\xd8\xff"sv, "\xff\xff\xff"sv, "image/jpeg"sv},
    // Audio and video.
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "audio/aiff"sv},
    Masked{"ID3"sv, "\xff\xff\xff"sv, "audio/mpeg"sv},
    Masked{"OggS\x00"sv, "\xff\xff\xff\xff\xff"sv, "application/ogg"sv},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, "audio/midi"sv},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "video/avi"sv},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv,
           "audio/wave"sv},
};

const std::array kLateTables = {
    // Fonts.
    Masked{"\x00\x01\x00\x00"sv, "\xff\xff\xff\xff"sv, "font/ttf"sv},
    Masked{"OTTO"sv, "\xff\xff\xff\xff"sv, "font/otf"sv},
    Masked{"ttcf"sv, "\xff\xff\xff\xff"sv, "font/collection"sv},
    Masked{"wOFF"sv, "\xff\xff\xff\xff"sv, "font/woff"sv},
    Masked{"wOF2"sv, "\xff\xff\xff\xff"sv, "font/woff2"sv},
    // Archives.
    Masked{"\x1f\x8b\x08"sv, "\xff\xff\xff"sv, "application/x-gzip"sv},
    Masked{"PK\x03\x04"sv, "\xff\xff\xff\xff"sv, "application/zip"sv},
    Masked{"Rar!\x1a\x07\x00"sv, "\xff\xff\xff\xff\xff\xff\xff"sv, "application/x-rar-compressed"sv},
    Masked{"\x00"
           "asm"sv,
           "\xff\xff\xff\xff"sv, "application/wasm"sv},
};

// The embedded OpenType font signature: "LP" at offset 34.
bool MatchEot(std::string_view b) { return b.size() >= 36 && b[34] == 'L' && b[35] == 'P'; }

bool MatchMp4(std::string_view b) {
  if (b.size() < 12) return false;
  const uint32_t box = Be32(b, 0);
  // The whole ftyp box must lie within the bytes given, which SniffMime has already cut to its
  // sniffing length.
  if (b.size() < box || box % 4 != 0) return false;
  if (b.substr(4, 4) != "ftyp") return false;
  if (b.substr(8, 3) == "mp4") return true;
  // Compatible brands start at 16, after the minor version at 12. A 24-byte box has two of them,
  // at 16 and 20, so "isom" with "mp41" at 20 is a match.
  for (size_t i = 16; i + 3 <= box; i += 4) {
    if (b.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// An EBML variable-length integer at b[i]: its width, or 0 when malformed.
size_t VintWidth(uint8_t first) {
  // The width is the position of the first set bit: 0x84 gives 1, 0x42 gives 2, and 0x00 gives 0.
  for (size_t n = 0; n < 8; ++n) {
    if (first & (0x80 >> n)) return n + 1;
  }
  return 0;
}

bool MatchWebm(std::string_view b) {
  if (b.size() < 4 || b.substr(0, 4) != "\x1a\x45\xdf\xa3") return false;
  // Looks for the DocType element, id 42 82, near the start; the first one found decides the
  // result.
  for (size_t i = 4; i + 1 < b.size() && i < 38; ++i) {
    if (uint8_t(b[i]) != 0x42 || uint8_t(b[i + 1]) != 0x82) continue;
    size_t j = i + 2;
    if (j >= b.size()) return false;
    const size_t w = VintWidth(uint8_t(b[j]));
    if (w == 0 || j + w > b.size()) return false;
    j += w;
    // The length field is stepped over by its width and its value is not used: in 42 82 84 "webm"
    // the width is 1 and the name follows directly.
    return b.size() >= j + 4 && b.substr(j, 4) == "webm";
  }
  return false;
}

bool IsPictureBrand(std::string_view brand) {
  return brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" || brand == "heim" ||
         brand == "heis" || brand == "mif1" || brand == "msf1";
}

// Returns the major brand only, or an empty view when there is no ftyp box. Compatible brands are
// not looked at, unlike in MatchMp4.
std::string_view Brand(std::string_view b) {
  if (b.size() < 12 || b.substr(4, 4) != "ftyp") return {};
  return b.substr(8, 4);
}

}  // namespace

// The order of the checks is part of the result, because the first match wins. Empty input matches
// nothing, holds no binary byte and so comes out as "text/plain".
std::string SniffMime(std::string_view bytes) {
  const std::string_view b = bytes.substr(0, kSniffLen);
  if (MatchHtml(b)) return "text/html";
  for (const auto& row : kScriptable) {
    if (MatchMasked(b, row)) return std::string(row.mime);
  }
  for (const auto& row : kBinaryTables) {
    if (MatchMasked(b, row)) return std::string(row.mime);
  }
  if (MatchMp4(b)) return "video/mp4";
  if (MatchWebm(b)) return "video/webm";
  if (MatchEot(b)) return "application/vnd.ms-fontobject";
  for (const auto& row : kLateTables) {
    if (MatchMasked(b, row)) return std::string(row.mime);
  }
  for (unsigned char c : b) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain";
}

// The bytes 02 00 02 00 after the signature give 2 by 2. A zero side is returned as it stands;
// PictureSize is what rejects it.
std::optional<PictureDims> GifScreen(std::string_view b) {
  if (b.size() < 10 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return std::nullopt;
  return PictureDims{Le16(b, 6), Le16(b, 8)};
}

namespace {

std::optional<PictureDims> PngSize(std::string_view b) {
  // IHDR must be the first chunk: its length is at 8, its type at 12, and the two sides follow at
  // 16 and 20.
  if (b.size() < 24 || b.substr(0, 8) != "\x89PNG\r\n\x1a\n" || b.substr(12, 4) != "IHDR")
    return std::nullopt;
  return PictureDims{Be32(b, 16), Be32(b, 20)};
}

// Walks from marker to marker until a frame header gives the size. Bytes that do not line up as
// markers, or a buffer that ends first, give no size.
std::optional<PictureDims> JpegSize(std::string_view b) {
  if (b.size() < 4 || uint8_t(b[0]) != 0xff || uint8_t(b[1]) != 0xd8) return std::nullopt;
  size_t i = 2;
  while (i < b.size()) {
    if (uint8_t(b[i]) != 0xff) return std::nullopt;
    while (i < b.size() && uint8_t(b[i]) == 0xff) ++i;  // fill bytes
    if (i >= b.size()) return std::nullopt;
    const uint8_t marker = uint8_t(b[i++]);
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // image data before any frame header
    if (i + 2 > b.size()) return std::nullopt;
    // The length counts its own two bytes, so a value below 2 is malformed.
    const uint32_t len = Be16(b, i);
    if (len < 2) return std::nullopt;
    // C4, C8 and CC fall inside this range but are not frame headers.
    const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof) {
      if (len < 7 || i + 7 > b.size()) return std::nullopt;
      // After the length come one byte of precision, then the height at 3 and the width at 5,
      // hence the swapped order.
      return PictureDims{Be16(b, i + 5), Be16(b, i + 3)};
    }
    // i still points at the length field, so adding the length lands on the next marker.
    i += len;
  }
  return std::nullopt;
}

std::optional<PictureDims> WebpSize(std::string_view b) {
  if (b.size() < 16 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes), the start code 9d 01 2a, then 14-bit sides with 2 bits of scale each.
    if (b.size() < 30 || b.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
    // The mask drops the scale bits: 80 42 reads as 0x4280, which leaves 0x0280, or 640.
    return PictureDims{Le16(b, 26) & 0x3fff, Le16(b, 28) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (b.size() < 25 || uint8_t(b[20]) != 0x2f) return std::nullopt;
    const uint32_t bits = uint32_t(uint8_t(b[21])) | (uint32_t(uint8_t(b[22])) << 8) |
                          (uint32_t(uint8_t(b[23])) << 16) | (uint32_t(uint8_t(b[24])) << 24);
    // Lossless files store each side less one in 14 bits, width first.
    return PictureDims{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (chunk == "VP8X") {
    if (b.size() < 30) return std::nullopt;
    // The canvas sides are also stored less one: 7f 07 00 reads as 1919 and gives 1920.
    return PictureDims{Le24(b, 24) + 1, Le24(b, 27) + 1};
  }
  return std::nullopt;
}

}  // namespace

std::optional<PictureDims> PictureSize(std::string_view bytes) {
  std::optional<PictureDims> d;
  // Each reader insists on its own signature, so at most one can succeed and their order does not
  // affect the result.
  if (!(d = PngSize(bytes)) && !(d = GifScreen(bytes)) && !(d = JpegSize(bytes)) && !(d = WebpSize(bytes))) {
    return std::nullopt;
  }
  if (d->width == 0 || d->height == 0) return std::nullopt;
  return d;
}

// The brand is read only after sniffing, because the signature tables have no HEIC or AVIF row.
// Other pictures, such as BMP, give an empty string.
std::string PictureMime(std::string_view bytes) {
  std::string sniffed = SniffMime(bytes);
  if (sniffed == "image/gif" || sniffed == "image/png" || sniffed == "image/jpeg" ||
      sniffed == "image/webp") {
    return sniffed;
  }
  const std::string_view brand = Brand(bytes);
  if (IsPictureBrand(brand)) return "image/heic";
  if (brand == "avif" || brand == "avis") return "image/avif";
  return {};
}

std::string VideoBrandMime(std::string_view bytes) {
  const std::string_view brand = Brand(bytes);
  if (brand.empty()) return {};
  // Brands are four bytes long, so the two trailing spaces are part of this one.
  if (brand == "qt  ") return "video/quicktime";
  if (brand.substr(0, 3) == "M4V") return "video/x-m4v";
  if (IsPictureBrand(brand) || brand == "avif" || brand == "avis" || brand == "crx ") return {};
  if (brand.substr(0, 3) == "M4A" || brand.substr(0, 3) == "M4B") return {};
  // A brand not ruled out above counts as MP4, so "isom" gives "video/mp4" even when no compatible
  // brand says mp4.
  return "video/mp4";
}

}  // namespace quiv::media
