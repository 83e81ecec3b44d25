#include "internal/base/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "internal/base/files.h"

namespace quiv::base {

namespace {
// What stands at a path instead of a regular file, in the words of an error.
std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

Error NotRegular(const std::string& path, mode_t mode) {
  return Errorf("open {}: is {}, not a regular file", path, KindOf(mode)).Mark(kErrNotRegular);
}
}  // namespace

Result<std::string> ReadStateFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK makes the open of a named pipe return at once instead of waiting for a writer;
  // O_NOFOLLOW refuses a link in the file's place (a link to /dev/zero or a pipe elsewhere).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return Fail(PathError("open", path, err).Mark(kErrNotExist));
    // ELOOP is a link at the last step; ENXIO a socket. Say which, when the path still shows it.
    struct stat st;
    if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return Fail(NotRegular(path, st.st_mode));
    return Fail(PathError("open", path, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  auto too_large = [&] {
    return Fail(Errorf("read {}: file is larger than {} bytes", path, max_bytes).Mark(kErrTooLarge));
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // Read straight into the answer, sized for the file and one byte more (so that its end is seen
  // without growing): a bounce buffer would copy every byte twice.
  // Never more than one byte past the cap, so a file that grows after the size check is caught
  // without taking in what it grew by.
  const size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  std::string out(std::min(static_cast<size_t>(st.st_size) + 1, limit), '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (len > max_bytes) return too_large();
      out.resize(std::min(std::max<size_t>(len * 2, 65536), limit));
    }
    ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len > max_bytes) return too_large();
  }
  out.resize(len);
  return out;
}

Result<UniqueFd> OpenStateLogForAppend(const std::string& path, mode_t mode) {
  // O_NONBLOCK: a named pipe without a reader fails the open (ENXIO) instead of waiting for one, and
  // one with a reader is refused below before anything is written to it.
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    const int err = errno;
    struct stat st;
    if ((err == ELOOP || err == ENXIO || err == EISDIR) && ::lstat(path.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode))
      return Fail(NotRegular(path, st.st_mode));
    return Fail(PathError("open", path, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  // Appends to a regular file are plain blocking writes again.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace quiv::base
