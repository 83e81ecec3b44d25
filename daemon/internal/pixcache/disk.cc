/*
 * Reads, replaces, zeroes and deletes the files of a cache folder without following a link at the
 * last part of a path. A write goes to a sibling file that is renamed over the target, after which
 * file and folder carry one fixed time. Deletion opens the parent folder and works from that
 * descriptor: DestroyCacheDir zeroes the key files, then RemoveTree runs the recursive RemoveAt
 * and checks what is left. No state is kept between calls.
 */
#include "internal/pixcache/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quiv::pixcache::disk {

namespace {

constexpr time_t kFixedTime = 978307200;  // 2001-01-01 00:00:00 UTC
// The path given to RemoveTree has depth 0, so a folder at depth 16 is still emptied. One at depth
// 17 is left, its ancestors stay non-empty and RemoveTree returns false.
constexpr int kMaxDepth = 16;

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The file is not truncated, so the zeros go over its existing range: 5000 bytes take writes of
// 4096 and 904. A second hard link means another name shares the bytes, so such a file is left
// alone. O_NONBLOCK keeps the open from waiting on a pipe. The fsync comes before a caller unlinks
// the file.
void ZeroOpenKey(int dir_fd, const char* name) {
  Fd fd(::openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return;
  static const char zeros[4096] = {};
  off_t left = st.st_size;
  while (left > 0) {
    const size_t n = left > off_t(sizeof zeros) ? sizeof zeros : size_t(left);
    const ssize_t w = ::write(fd.get(), zeros, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    left -= w;
  }
  ::fsync(fd.get());
}

// Removes `name` inside the folder `dir_fd`; a folder is entered by descriptor, only on `dev`.
void RemoveAt(int dir_fd, const char* name, dev_t dev, int depth) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir_fd, name, 0);
    return;
  }
  if (st.st_dev != dev || depth > kMaxDepth) return;
  {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened;
    // The name may have been replaced between fstatat and openat; equal device and inode numbers
    // show that the opened folder is the one examined.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != dev || opened.st_ino != st.st_ino) {
      ::close(fd);
      return;
    }
    DIR* d = ::fdopendir(fd);  // owns fd from here
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    // Names are gathered before anything is deleted, so that removals cannot disturb the running
    // readdir.
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(d)) {
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
      names.emplace_back(ent->d_name);
    }
    for (const auto& child : names) RemoveAt(::dirfd(d), child.c_str(), dev, depth + 1);
    ::closedir(d);
  }
  ::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

}  // namespace

ReadResult ReadSmall(const std::string& path, size_t limit, std::string* out) {
  out->clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kBad;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || size_t(st.st_size) > limit) {
    return ReadResult::kBad;
  }
  out->resize(size_t(st.st_size));
  size_t got = 0;
  // A read may return less than asked, hence the loop. If the file shrank since fstat, out is cut
  // to the bytes received; growth is ignored.
  while (got < out->size()) {
    const ssize_t r = ::read(fd.get(), out->data() + got, out->size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadResult::kBad;
    if (r == 0) break;
    got += size_t(r);
  }
  out->resize(got);
  return ReadResult::kOk;
}

void SetFixedTime(const std::string& path) {
  const struct timespec times[2] = {{kFixedTime, 0}, {kFixedTime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

base::Status WriteAtomic(const std::string& path, std::string_view data, bool sync) {
  // A leftover path.w would make O_EXCL fail, so it is unlinked first. Two calls for one path
  // share this name and must not overlap.
  const std::string tmp = path + ".w";
  ::unlink(tmp.c_str());
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError(op, BaseOf(tmp), err).Wrap("pixcache"));
  };
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return fail("open", errno);
    size_t put = 0;
    while (put < data.size()) {
      const ssize_t w = ::write(fd.get(), data.data() + put, data.size() - put);
      if (w < 0 && errno == EINTR) continue;
      // A write that returns zero sets no errno, so it is reported as EIO instead of being retried
      // forever.
      if (w <= 0) return fail("write", w < 0 ? errno : EIO);
      put += size_t(w);
    }
    if (sync && ::fsync(fd.get()) != 0) return fail("sync", errno);
  }
  SetFixedTime(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename changes the folder's modification time, so the folder is reset after it, whereas
  // the file gets its time before it appears under path.
  SetFixedTime(ParentOf(path));
  return {};
}

void OverwriteKey(const std::string& path) {
  Fd dir(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.ok()) ZeroOpenKey(dir.get(), BaseOf(path).c_str());
}

bool RemoveTree(const std::string& path) {
  Fd parent(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.ok()) return !Exists(path);
  struct stat st;
  if (::fstat(parent.get(), &st) != 0) return false;
  const std::string name = BaseOf(path);
  RemoveAt(parent.get(), name.c_str(), st.st_dev, 0);
  struct stat gone;
  return ::fstatat(parent.get(), name.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool DestroyCacheDir(const std::string& dir) {
  {
    Fd parent(::open(ParentOf(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parent.ok()) {
      Fd d(::openat(parent.get(), BaseOf(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (d.ok()) {
        // This must precede the removal: once the names are unlinked, the key bytes can no longer
        // be reached through them.
        ZeroOpenKey(d.get(), "k");
        ZeroOpenKey(d.get(), "k.w");
      }
    }
  }
  return RemoveTree(dir);
}

bool ParentIsFolderOrAbsent(const std::string& path) {
  struct stat st;
  if (::lstat(ParentOf(path).c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode);
}

bool IsRealFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace quiv::pixcache::disk
