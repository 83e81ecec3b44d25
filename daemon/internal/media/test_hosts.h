// The test build's media hosts: the same services under .test names, which only its host map
// resolves. Header only and included by the test build's entry alone, so that the release program
// carries none of these names.
#pragma once

#include "internal/media/links.h"

namespace quiv::media {

inline Hosts TestHosts() {
  Hosts h;
  h.storage = "storage.test";
  h.download = "download.test";
  h.bucket = "quivlets-test";
  h.gif = {"gif.test"};
  h.gif_short = "gif.test";
  return h;
}

}  // namespace quiv::media
