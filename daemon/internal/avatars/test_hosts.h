// The test build's photo hosts: the same services under .test names, which only its host map
// resolves. Header only and included by the test build's entry alone, so that the release program
// carries none of these names.
#pragma once

#include "internal/avatars/policy.h"

namespace quiv::avatars {

inline PhotoHosts TestHosts() {
  PhotoHosts h;
  h.storage = "storage.test";
  h.download = "download.test";
  h.bucket = "quivlets-test";
  h.profile = {"lh3.photos.test", "lh4.photos.test", "lh5.photos.test", "lh6.photos.test"};
  return h;
}

}  // namespace quiv::avatars
