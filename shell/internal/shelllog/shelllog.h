// The desktop app's log file: size-limited, with one older generation beside it (".1"). It never
// makes the app fail: what cannot be written is dropped. Lines from any task are written whole and
// in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::shelllog {

inline constexpr long long kDefaultLimit = 2 * 1024 * 1024;

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Always reports every byte written.
  size_t Write(std::string_view bytes);
  // Closes the file; later writes are dropped.
  base::Status Close();

  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Writer>> Open(const std::string&, const std::string&, long long);
  friend base::Result<std::unique_ptr<Writer>> OpenExtra(const std::string&);
  Writer(std::string path, long long max, bool rotate) : path_(std::move(path)), max_(max), rotate_(rotate) {}
  base::Status OpenFile();
  void Rotate();

  std::mutex mu_;
  std::string path_;
  long long max_;
  bool rotate_;
  int fd_ = -1;
  long long size_ = 0;
  bool no_rotate_ = false;
};

// The log folder `name` in the user's state folder ($XDG_STATE_HOME, else ~/.local/state); empty when
// there is no home.
std::string UserDir(std::string_view name);
std::string UserDir(std::string_view name, const std::function<std::optional<std::string>(const char*)>& env);

// Makes `folder` (0700, with parents) and opens `folder/name` for appending (0600). A limit of 0 or
// less means 2 MiB.
base::Result<std::unique_ptr<Writer>> Open(const std::string& folder, const std::string& name,
                                           long long limit);

// The further log named by QUIVLETS_NODE_LOG: appended only when it is a regular file (or does not
// exist and is made 0600); a FIFO, a link or a folder is refused. Never rotated.
base::Result<std::unique_ptr<Writer>> OpenExtra(const std::string& path);

// "[node-shell] 2026/01/02 15:04:05.000000 message\n" in local time.
std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view message);

}  // namespace quiv::shelllog
