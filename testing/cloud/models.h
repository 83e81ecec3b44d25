// The speech-model hosting site on the "models" service: the files of a folder (Config.models_dir)
// under the site's path, each answer scripted as a test wants it to go wrong: a short file, bytes
// more, a flipped byte, a Content-Length that lies, a wait before the headers, a slow body, a stall
// before the headers or in the middle of the body, or a redirect elsewhere. Its two names (the site
// and a mirror) are in the cloud's host map and certificate, so a redirect can lead to another host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {

// How one request of a file is answered.
struct ModelServe {
  enum class Stall {
    kNone,
    kBeforeHeaders,  // read the request, never answer, keep the connection open
    kMidBody,        // send the headers (the real length) and stall_at bytes, then keep it open
  };
  std::string name;                             // the file's name in the folder
  std::optional<std::size_t> truncate_at;       // only the file's first bytes, as if it were all
  std::size_t extra_bytes = 0;                  // this many bytes after the file
  std::optional<std::size_t> flip_byte_at;      // this byte's lowest bit flipped
  std::optional<std::uint64_t> content_length;  // the header says this, whatever is sent
  std::chrono::milliseconds delay{0};           // before the headers
  std::size_t piece_bytes = 0;                  // a slow body: pieces of this size ...
  std::chrono::milliseconds piece_gap{0};       // ... with this pause between two
  Stall stall = Stall::kNone;
  std::optional<std::size_t> stall_at;  // kMidBody: bytes sent before the stall (none: half the body)
  std::string redirect_to;              // a 302 to this URL instead of the file
  int times = 1;                        // requests it answers; 0: every one from now on

  // From the control API's {"name", "truncate_at", "extra_bytes", "flip_byte_at", "content_length",
  // "delay_ms", "piece_bytes", "piece_gap_ms", "stall": "before_headers"|"mid_body", "stall_at",
  // "redirect_to", "times"}.
  static base::Result<ModelServe> FromJson(const nlohmann::json& in);
};

class ModelHost {
 public:
  // The site's path of the files (the daemon's model store asks for its files under it).
  static constexpr const char* kPath = "/quivlets-stt/v1/";
  // The site's names and a mirror's, both served here (map them with the host map).
  static constexpr const char* kHost = "models.test";
  static constexpr const char* kMirrorHost = "mirror.models.test";

  explicit ModelHost(Cloud* cloud, std::string dir) : cloud_(cloud), dir_(std::move(dir)) {}

  void Install();
  void InstallControl();

  const std::string& Dir() const { return dir_; }
  // Queued per file name; the first with requests left answers, then the file as it is.
  void Serve(ModelServe serve);
  // Every scripted answer gone (the folder stays).
  void Reset();
  // How many requests of each file name arrived.
  std::map<std::string, std::size_t> Counts();

 private:
  HttpResponse Answer(const HttpRequest& req);

  Cloud* cloud_;
  const std::string dir_;
  std::mutex mu_;
  struct Slot {
    ModelServe serve;
    int used = 0;
  };
  std::map<std::string, std::vector<Slot>> scripts_;
  std::map<std::string, std::size_t> counts_;
};

}  // namespace quiv::testcloud
