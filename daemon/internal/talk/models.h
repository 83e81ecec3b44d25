// The local speech models: the few known ones, which is current and in which state, the download
// after the person agreed to the real size (streamed to a ".part" file, hashed while written, renamed
// only once size and SHA-256 match), deletion, and the check of the file before each use. Every change
// goes out as "talk.model". The transfer runs as a task of the injected executor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/logring/logger.h"
#include "pkg/nodeapi/family/chat.h"

namespace quiv::egress {
class HttpClient;
}

namespace quiv::talk {

struct ModelSpec {
  std::string id;
  std::string file;
  std::int64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
};

// Where model files are served on the hosting site, below its base address.
inline constexpr std::string_view kModelsPath = "/quivlets-stt/v1/";

struct ModelsConfig {
  std::string dir;  // required: the models folder
  std::string base_url;
  // The models the installation carries (<prefix>/share/quivlets-node/models): a model found there is
  // copied from it, through the same checks as a download, and nothing is fetched; empty, or a model
  // not there: fetched from base_url.
  std::string bundled_dir;
  std::vector<ModelSpec> specs;               // required, not empty
  std::shared_ptr<egress::HttpClient> http;   // none: the following client with no overall limit
  std::shared_ptr<clock::Clock> clock;        // required
  std::shared_ptr<clock::Executor> executor;  // required
  std::function<void(std::string_view event, std::string json)> emit;
  std::function<void()> deleted;  // after Delete removed the files
  std::shared_ptr<logring::Logger> log;
  clock::Duration gap{0};  // least time between two progress events; 250 ms when 0 or less
};

class Models : public std::enable_shared_from_this<Models> {
 public:
  // After the start-up scan: ".part" files removed, a file of the right size found "ready".
  static std::shared_ptr<Models> New(ModelsConfig c);
  explicit Models(ModelsConfig c);

  nodeapi::ModelStatus Status();
  bool Ready();
  // The current model's path when it is ready and its checksum holds, or a refusal.
  base::Result<std::string> Verify();
  base::Result<nodeapi::ModelStatus> Download(const std::string& id, bool granted, std::int64_t size);
  nodeapi::ModelStatus Cancel();
  nodeapi::ModelStatus Delete();
  void Close() { Cancel(); }

 private:
  struct Dl;
  // Hands the file's bytes to `sink` until it refuses or the file ends; true when a read failed.
  bool CopyInto(const std::shared_ptr<Dl>& dl, const std::string& from,
                const std::function<bool(std::string_view)>& sink);
  // A transfer's end once every byte is in the ".part" file: the size and sum, then the rename.
  void Settle(const std::shared_ptr<Dl>& dl, const ModelSpec& spec, const std::string& path,
              const std::string& part, std::int64_t count, const std::string& sum,
              const std::function<void()>& finish);
  const ModelSpec* Find(const std::string& id) const;
  nodeapi::ModelStatus StatusLocked(const std::string& id);
  void Transfer(const std::shared_ptr<Dl>& dl, ModelSpec spec);
  void Failed(const std::shared_ptr<Dl>& dl, const ModelSpec& spec, const std::string& path,
              const std::string& reason, const std::string& message);
  void Bad(const std::shared_ptr<Dl>& dl, const ModelSpec& spec, const std::string& path);
  void EmitStatus(const nodeapi::ModelStatus& s);
  template <class... KV>
  void Log(std::string_view msg, const KV&... kv) {
    if (c_.log) c_.log->Info("voice", msg, kv...);
  }

  ModelsConfig c_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::string current_;
  std::map<std::string, std::string> state_;
  std::map<std::string, std::int64_t> got_;
  std::map<std::string, std::optional<nodeapi::Problem>> problem_;
  std::map<std::string, bool> verified_;
  std::shared_ptr<Dl> dl_;
};

// The SHA-256 of a file as lowercase hex, read in 256 KiB pieces.
base::Result<std::string> FileSHA256(const std::string& path);

}  // namespace quiv::talk
