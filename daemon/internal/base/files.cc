/*
 * Replaces files whole, reads them under a size cap, renames damaged ones out of the way and
 * overwrites others before removal. Failures come back as Error values built from errno, which is
 * read before a later call can change it. A replacement is written to a temporary neighbour,
 * synced and then renamed over the target; a crash in between can leave that neighbour behind for
 * RemoveAtomicLeftovers to delete.
 */
#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/base/random.h"

namespace quiv::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {
// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result is never empty.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {
sigset_t PipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

// Blocks SIGPIPE for this thread only, so a write to a closed pipe or socket fails with EPIPE
// instead of ending the process. Whether one was already pending is noted first, because the
// destructor must leave a signal that was there before the guard.
SigpipeGuard::SigpipeGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  sigset_t set = PipeSet();
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
}

SigpipeGuard::~SigpipeGuard() {
  const int saved = errno;
  sigset_t set = PipeSet();
  if (!was_pending_) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      // The zero timeout takes the pending signal without waiting. This must come before the old
      // mask returns, or the signal would be delivered at that point.
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  errno = saved;
}

bool WriteNoSigpipe(int fd, std::string_view data) {
  SigpipeGuard guard;
  return WriteAll(fd, data);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirOf(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // In the target's own directory, because rename cannot cross file systems. For "a/b" the name is
  // "a/.b.tmp-" plus random hex, the pattern RemoveAtomicLeftovers looks for.
  std::string tmp = dir + "/." + base + ".tmp-" + RandomHex(6);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(PathError("open", tmp, errno));
  // The argument is built before the call, so the Error already holds the errno of the failed step
  // when close and unlink run.
  auto cleanup = [&](Error e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (!WriteAll(fd.get(), data)) return cleanup(PathError("write", tmp, errno));
  // The mode before the sync, so that one commit holds both.
  if (::fchmod(fd.get(), mode) != 0) return cleanup(PathError("chmod", tmp, errno));
  // The data must reach storage before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd.get()) != 0) return cleanup(PathError("sync", tmp, errno));
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("rename {} {}: {}", tmp, path, ErrnoText(err)));
  }
  // The new name is an entry in the directory, so that is synced too. A failure here is not
  // reported, as the new file is already in place.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return {};
}

// Run this only while no WriteFileAtomic for the same path is at work: a temporary file still in
// use matches the prefix as well.
void RemoveAtomicLeftovers(const std::string& path) {
  const std::string dir = DirOf(path);
  const std::string prefix =
      "." + path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > prefix.size() && name.starts_with(prefix))
      ::unlink((dir + "/" + std::string(name)).c_str());
  }
  ::closedir(d);
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    Error e = PathError("open", path, err);
    if (err == ENOENT) e = e.Mark(kErrNotExist);
    return Fail(e);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past max_bytes; a file of exactly that size is
    // accepted.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Failf("read {}: file is larger than {} bytes", path, max_bytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> SetAside(const std::string& path, Time now) {
  // Never over an earlier file set aside in the same second: that one is evidence too. A taken name
  // gets ".1", ".2", ... after it.
  const std::string first = fmt::format("{}.corrupt-{}", path, UnixSeconds(now));
  for (int n = 0; n < kSetAsideNames; ++n) {
    std::string to = n == 0 ? first : fmt::format("{}.{}", first, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS)
      return Fail(Errorf("rename {} {}: {}", path, to, ErrnoText(errno)));
    // A file system without no-replace renames: look first (a race here only loses to another
    // set-aside of the same file in the same second).
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), to.c_str()) != 0)
      return Fail(Errorf("rename {} {}: {}", path, to, ErrnoText(errno)));
    return to;
  }
  return Fail(Errorf("rename {}: every set-aside name for this second is taken", path));
}

Status MakePrivateDir(const std::string& dir) {
  if (dir.empty()) return Fail("mkdir: empty path");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", dir, ENOTDIR));
    return {};
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    // Parents come first: for "a/b/c" the recursion makes "a", then "a/b", and stops early at a
    // directory that exists.
    if (auto s = MakePrivateDir(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  return {};
}

Status ZeroAndRemove(const std::string& path) {
  // O_NONBLOCK: a named pipe in the key file's place fails the open instead of waiting for a reader;
  // only a regular file's bytes are overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // One buffer of at most 1 MiB serves any size: a file of 2.5 MiB is overwritten in steps of
      // 1, 1 and 0.5 MiB.
      std::vector<char> zeros(static_cast<size_t>(std::min<off_t>(st.st_size, 1 << 20)), 0);
      off_t left = st.st_size;
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(zeros.size())));
        if (!WriteAll(fd.get(), std::string_view(zeros.data(), n))) break;
        left -= static_cast<off_t>(n);
      }
      ::fsync(fd.get());
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

}  // namespace quiv::base
