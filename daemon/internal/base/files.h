// File helpers: the atomic write every file that matters goes through, and the set-aside of
// unreadable files.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace quiv::base {

// Writes data to path atomically: a temporary file in the same folder, write, fsync, chmod `mode`,
// rename over path, fsync the folder. On failure the temporary file is removed and path is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// Removes the temporary files WriteFileAtomic(path, ...) leaves when the process is killed mid-write:
// a store calls it as it opens, before it writes, so that no cut-off copy outlives a start.
void RemoveAtomicLeftovers(const std::string& path);

// Writes all of data to a blocking descriptor, retrying short writes and EINTR; false with errno set
// on any other failure.
bool WriteAll(int fd, std::string_view data);

// Holds SIGPIPE off the calling thread while it writes to a pipe whose reader may be gone, so the
// write fails with EPIPE instead of ending the process. A SIGPIPE raised while held is taken back
// on release; one that was already pending before stays pending.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  bool was_pending_ = false;
  sigset_t old_mask_{};
};

// WriteAll under a SigpipeGuard: a gone reader is a false with errno EPIPE.
bool WriteNoSigpipe(int fd, std::string_view data);

// Reads a whole file, refusing one larger than max_bytes. A missing file is an error that Is
// kErrNotExist.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);

// Renames an unreadable file to "<path>.corrupt-<unix seconds>" and returns the new name; when that
// name is taken (another file set aside in the same second), "<path>.corrupt-<unix seconds>.<n>".
Result<std::string> SetAside(const std::string& path, Time now);
// How many names SetAside tries for one second before it gives up.
inline constexpr int kSetAsideNames = 100;

// Creates dir (and its parents) with mode 0700 when missing.
Status MakePrivateDir(const std::string& dir);

// Overwrites a file's bytes with zeros, syncs, then removes it (key files).
Status ZeroAndRemove(const std::string& path);

inline const Error kErrNotExist = Error::Sentinel("file does not exist");

// A descriptor that closes itself once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace quiv::base
