/*
 * Builds short JPEG, PNG, GIF, WebP and ISO box headers by hand and checks what the sniffer and
 * the header readers make of them. The helper functions write the fields up to and just past the
 * sides and stop there, so the bytes hold no pixels. One table covers content types, a second
 * covers picture sizes with cut or zero-sided headers, and the last test covers the brand lookups.
 * Literals with zero bytes inside carry the `s` suffix, since a plain literal would end at the
 * first zero.
 */
#include "internal/media/sniff.h"

#include <gtest/gtest.h>

namespace quiv::media {
namespace {

using namespace std::string_literals;

// The sides are big-endian: 8 bytes of signature and 8 of chunk length and name put the width at
// offset 16 and the height at 20. A cut at 20 bytes therefore keeps the width and loses the
// height.
std::string Png(uint32_t w, uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n"s + "\x00\x00\x00\x0dIHDR"s;
  for (uint32_t v : {w, h}) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(char((v >> sh) & 0xff));
  }
  return s + "\x08\x06\x00\x00\x00"s;
}

// GIF sides are little-endian, low byte first: 5000 is 0x1388 and goes out as 88 13.
std::string Gif(uint16_t w, uint16_t h) {
  return "GIF89a"s + char(w & 0xff) + char(w >> 8) + char(h & 0xff) + char(h >> 8) + "\xf7\x00\x00"s;
}

std::string Jpeg(uint16_t w, uint16_t h) {
  // SOI, an APP0 segment to skip, then SOF0 with precision, height, width.
  std::string s = "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"s;
  // The APP0 segment ends at offset 20, so this marker and its length fill bytes 20 to 23. A cut
  // at 24 leaves the frame without its sides. Height comes before width here.
  s += "\xff\xc0\x00\x11\x08"s + char(h >> 8) + char(h & 0xff) + char(w >> 8) + char(w & 0xff);
  return s + "\x03\x01\x22\x00"s;
}

// Both length fields stay zero, so the expected sizes must come from the body at offset 20.
std::string Riff(std::string_view chunk, std::string body) {
  return "RIFF\x00\x00\x00\x00WEBP"s + std::string(chunk) + "\x00\x00\x00\x00"s + body;
}

// The box length 0x18 is 24, the whole string. The compatible brands are the same whatever the
// major brand, so `heic` and `M4A ` must be told apart by the major brand.
std::string Ftyp(std::string_view brand) {
  return "\x00\x00\x00\x18"s + "ftyp" + std::string(brand) + "\x00\x00\x00\x00mp41isom"s;
}

TEST(Sniff, Table) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"", "text/plain"},
      {"hello, world\n", "text/plain"},
      {"  \n<!DOCTYPE html><html>", "text/html"},
      {"<HTML>", "text/html"},
      {"<a href=x>", "text/html"},
      {"<abbr>", "text/plain"},  // "<A" must be followed by a space or ">"
      {"<p>", "text/html"},
      {"<!-- c -->", "text/html"},
      {"<?xml version='1.0'?>", "text/xml"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xef\xbb\xbfhi", "text/plain"},
      {"\xfe\xff\x00h", "text/plain"},
      {Png(1, 1), "image/png"},
      {Gif(2, 2), "image/gif"},
      {"GIF87a", "image/gif"},
      {Jpeg(3, 4), "image/jpeg"},
      {"BM\x00\x00", "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {Riff("VP8 ", ""), "image/webp"},
      {"RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x00\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"ID3\x03\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {Ftyp("mp42"), "video/mp4"},
      {Ftyp("isom"), "video/mp4"},  // "mp4" among the compatible brands
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"wOFF", "font/woff"},
      {"\x00\x01\x02\x03"s, "application/octet-stream"},
      {std::string(600, 'a') + "\x00"s, "text/plain"},  // only the first 512 bytes count
  };
  for (const auto& c : cases) EXPECT_EQ(SniffMime(c.bytes), c.want) << c.bytes;
}

// VP8L packs each side less one into 14 bits: 7f 80 07 00 is 0x0007807f, whose low bits give 127 +
// 1 = 128 and the next 30 + 1 = 31. VP8X stores each side less one in 3 bytes, so ff 03 00 is 1023
// + 1.
TEST(Sniff, PictureSizes) {
  struct Case {
    std::string bytes;
    std::optional<std::pair<uint32_t, uint32_t>> want;
  } cases[] = {
      {Png(640, 480), std::pair(640u, 480u)},
      {Gif(5000, 4000), std::pair(5000u, 4000u)},
      {Jpeg(1920, 1080), std::pair(1920u, 1080u)},
      {Riff("VP8 ", "\x00\x00\x00\x9d\x01\x2a\x80\x02\xe0\x01"s), std::pair(640u, 480u)},
      {Riff("VP8L", "\x2f\x7f\x80\x07\x00"s), std::pair(128u, 31u)},
      {Riff("VP8X", "\x00\x00\x00\x00\xff\x03\x00\x3f\x02\x00"s), std::pair(1024u, 576u)},
      {Png(0, 10), std::nullopt},                 // a zero side
      {Png(10, 10).substr(0, 20), std::nullopt},  // cut header
      {Jpeg(10, 10).substr(0, 24), std::nullopt},
      {"\xff\xd8\xff\xda\x00\x02"s, std::nullopt},  // scan data before any frame
      {"not a picture", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = PictureSize(c.bytes);
    // Stops the test on a mismatch, so the reads of `want` below run just when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->width, c.want->first);
      EXPECT_EQ(got->height, c.want->second);
    }
  }
}

TEST(Sniff, Brands) {
  EXPECT_EQ(PictureMime(Png(1, 1)), "image/png");
  EXPECT_EQ(PictureMime(Ftyp("heic")), "image/heic");
  EXPECT_EQ(PictureMime(Ftyp("avif")), "image/avif");
  EXPECT_EQ(PictureMime("<html> "), "");
  EXPECT_EQ(VideoBrandMime(Ftyp("qt  ")), "video/quicktime");
  EXPECT_EQ(VideoBrandMime(Ftyp("M4V ")), "video/x-m4v");
  EXPECT_EQ(VideoBrandMime(Ftyp("M4A ")), "");
  EXPECT_EQ(VideoBrandMime(Ftyp("heic")), "");
  EXPECT_EQ(VideoBrandMime(Ftyp("isom")), "video/mp4");
  EXPECT_EQ(VideoBrandMime("no box here at all"), "");
}

}  // namespace
}  // namespace quiv::media
