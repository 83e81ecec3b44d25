// The test build's hosts: the same services under .test names, which only its host map resolves.
// Header only and included by the tests and the test build's entry alone, so that the release
// program carries none of these names.
#pragma once

#include "internal/pictures/pictures.h"

namespace quiv::pictures {

inline Hosts TestHosts() {
  Hosts h;
  h.movie_images = "image.tmdb.test";
  h.video_thumbs = "i.ytimg.test";
  h.object_storage = "storage.quivlets.test";
  h.bucket = "sanctuary";
  h.story_hosts = {"i.ytimg.test", "i9.ytimg.test", "yt3.ggpht.test", "yt3.usercontent.test",
                   "image.tmdb.test"};
  return h;
}

}  // namespace quiv::pictures
