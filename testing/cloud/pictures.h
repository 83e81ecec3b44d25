// The cloud's picture hosts: the movie-image, video-thumbnail, object-storage and profile-photo
// hosts under ".test" names, all served by the "pictures" service (which tells them apart by the
// Host header), and the account API's source-logo route. A test puts crafted pictures at URLs,
// scripts a URL's answer (a status, a redirect, a slow or lying answer, an oversize body) and reads
// how many requests each URL got.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/cloud/storage.h"
#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

class Cloud;

class PictureHosts {
 public:
  // Picture classes' hosts (the daemon's test build names the same).
  static constexpr const char* kMovieImages = "image.tmdb.test";
  static constexpr const char* kVideoThumbs = "i.ytimg.test";
  static constexpr const char* kObjectStorage = "storage.quivlets.test";
  static constexpr const char* kBucket = "sanctuary";
  // The profile-photo hosts of people's photos.
  static constexpr const char* kProfile[] = {"lh3.photos.test", "lh4.photos.test", "lh5.photos.test",
                                             "lh6.photos.test"};
  // Every name the "pictures" service answers for.
  static std::vector<std::string> Names();

  // A scripted answer for one URL, in place of the object (or before it, for the delay).
  struct Answer {
    int status = 0;        // answered with an empty body when set (404, 503, ...)
    std::string location;  // a 302 to there when set
    // These two match the URL's path on its service whatever the host (the cloud's own scripts).
    std::chrono::milliseconds delay{0};  // wait before answering, connection open
    bool lying_length = false;           // declare the object's length, send half of it, close
    int64_t oversize = 0;                // a body of that many bytes (a JPEG head, then zeros)
    int times = 0;                       // requests it answers; 0: every one
  };

  // URLs are "https://host/path", with "?query" when the request carries one; the host is the Host
  // header without its port ("127.0.0.1" for the source-logo route of the API).
  void Put(const std::string& url, StoredObject object);
  void Script(const std::string& url, Answer answer);
  size_t Count(const std::string& url);
  // Every URL asked so far with its count.
  std::map<std::string, size_t> Counts();
  void Clear();

  // For the routes: counts the request and answers it.
  HttpResponse Serve(const std::string& url);

 private:
  friend void InstallPictureRoutes(Cloud& cloud);
  Cloud* cloud_ = nullptr;  // the delay and the lying length go through its scripts
  std::mutex mu_;
  std::map<std::string, StoredObject> objects_;
  struct Slot {
    Answer answer;
    int used = 0;
  };
  std::map<std::string, std::vector<Slot>> scripts_;
  std::map<std::string, size_t> counts_;
};

// Installs the "pictures" routes and the API's source-logo route; the cloud keeps the hosts.
void InstallPictureRoutes(Cloud& cloud);
PictureHosts& PicturesOf(Cloud& cloud);
// The control API's picture routes (the testcloud program).
void InstallPictureControl(Cloud& cloud);

// Every picture and storage name the test build dials under its own name, with the cloud's TLS
// address that serves it ("127.0.0.1:port"); the storage names include the GIF host.
std::map<std::string, std::string> HostMap(const Cloud& cloud);
// The same as the lines of a daemon's host map file ("name 127.0.0.1:port").
std::string HostMapText(const Cloud& cloud);

}  // namespace quiv::testcloud
