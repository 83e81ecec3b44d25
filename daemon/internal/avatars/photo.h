// Photo and ProcessTo: the one road every picture from outside takes before a client, the avatar
// engine or the picture engine sees a byte of it. A Photo is only ever made here, so anything that
// holds one holds pixels we decoded and re-encoded ourselves, with no metadata or trailing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace quiv::base {
class Context;
}

namespace quiv::avatars {

struct Photo {
  std::string mime;  // "image/jpeg" or "image/png"
  std::string data;  // the encoded bytes
  int width = 0;
  int height = 0;
};

// Keeps no state and may run on many tasks at once; the input bytes are neither changed nor kept.
tl::expected<Photo, std::string> ProcessTo(std::span<const uint8_t> bytes, int max_side, size_t max_bytes);
// The same, ending with "avatars: the picture was not ready before its fetch ended" once `fetch`
// ends (cancelled or past its deadline), checked between scans, rows and steps.
tl::expected<Photo, std::string> ProcessTo(std::span<const uint8_t> bytes, int max_side, size_t max_bytes,
                                           const base::Context& fetch);

}  // namespace quiv::avatars
