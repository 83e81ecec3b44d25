// Content types from the bytes themselves, and picture sizes from their headers.
//
// Received legacy media and uploads carry whatever type their sender claimed; what the daemon tells a
// client is what the first bytes say, by the WHATWG content sniffing tables (a table of our own, not
// libmagic, whose answers differ). The size readers look at a picture's header only and decode no
// pixels, so a hostile file costs a few hundred bytes of reading whatever it claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quiv::media {

inline constexpr size_t kSniffLen = 512;

// The WHATWG "identify an unknown type" answer for the first 512 bytes, without parameters:
// "text/html", "image/png", "video/mp4", ..., "text/plain" for text without binary bytes, else
// "application/octet-stream".
std::string SniffMime(std::string_view bytes);

struct PictureDims {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Width and height from a JPEG (first SOF frame), PNG (IHDR), GIF (logical screen) or WebP (VP8,
// VP8L, VP8X) header; nullopt for anything else, a cut header or a zero side.
std::optional<PictureDims> PictureSize(std::string_view bytes);

// The GIF logical screen, sides possibly 0; nullopt when the bytes are not a GIF of 10 bytes or more.
std::optional<PictureDims> GifScreen(std::string_view bytes);

// "image/gif", "image/png", "image/jpeg", "image/webp" by the sniffer, "image/heic" or "image/avif"
// by an ISO box brand; empty for anything else.
std::string PictureMime(std::string_view bytes);

// A video's type by its ISO "ftyp" brand: "video/quicktime", "video/x-m4v", "video/mp4"; empty for
// picture and audio brands or without the box.
std::string VideoBrandMime(std::string_view bytes);

}  // namespace quiv::media
