/*
 * Opens append-only log files, moves a full one aside and builds the text lines that go into them.
 * Open makes the folder first and gives a rotating Writer, while OpenExtra takes a bare path and
 * gives one that never rotates. Both hand out the Writer only after OpenFile has succeeded. From
 * then on Write and Close share the descriptor and byte count under one mutex, and a descriptor of
 * -1 means closed.
 */
#include "internal/shelllog/shelllog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "internal/base/files.h"
#include "internal/paths/paths.h"

namespace quiv::shelllog {
namespace {

// Works from the root down: "/a/b" makes "/a", then "/a/b". The search starts at pos + 1, so a
// leading slash never yields an empty path.
base::Status MakeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t slash = dir.find('/', pos + 1);
    path = dir.substr(0, slash);
    pos = slash;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::PathError("mkdir", path, errno));
  }
  struct stat st;
  // EEXIST is also what mkdir gives for a plain file of that name, so the last part still has to
  // prove it is a folder.
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::PathError("mkdir", dir, ENOTDIR));
  return {};
}

}  // namespace

Writer::~Writer() { (void)Close(); }

base::Status Writer::OpenFile() {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (!rotate_) flags |= O_NONBLOCK;  // a FIFO must not hold the app's start
  int fd = ::open(path_.c_str(), flags, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path_, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathError("stat", path_, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Failf("shelllog: {} is not a regular file", path_);
  }
  if (!rotate_) {
    // Writes wait as for any file once it is known to be one.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  (void)::fchmod(fd, 0600);
  fd_ = fd;
  // Content from earlier runs counts towards the limit.
  size_ = st.st_size;
  return {};
}

// Runs with mu_ held by Write. If the rename fails, the full file is deleted instead, and its
// lines are lost. If the reopening fails, fd_ stays -1 and later writes are dropped.
void Writer::Rotate() {
  ::close(fd_);
  fd_ = -1;
  const std::string old = path_ + ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0) {
    if (::unlink(path_.c_str()) != 0) no_rotate_ = true;  // it keeps growing for the rest of the run
  }
  (void)OpenFile();
}

size_t Writer::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ < 0) return bytes.size();
  // With a limit of 10 and 6 bytes in the file, 4 more still fit and 5 more rotate first. An empty
  // file takes a write of any size, as rotating it would gain no room.
  if (rotate_ && size_ > 0 && size_ + static_cast<long long>(bytes.size()) > max_ && !no_rotate_) {
    Rotate();
    if (fd_ < 0) return bytes.size();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The rest of the bytes are dropped, and only those written count in size_.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<long long>(done);
  return bytes.size();
}

base::Status Writer::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ < 0) return {};
  // Cleared even when close fails, so the same descriptor number is never closed twice.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path_, errno));
  return {};
}

std::string UserDir(std::string_view name,
                    const std::function<std::optional<std::string>(const char*)>& env) {
  auto state = env("XDG_STATE_HOME");
  if (state && !state->empty() && (*state)[0] == '/') return paths::Join({*state, name});
  auto home = env("HOME");
  if (!home || home->empty()) return {};
  return paths::Join({*home, ".local/state", name});
}

std::string UserDir(std::string_view name) {
  return UserDir(name, [](const char* k) -> std::optional<std::string> {
    const char* v = std::getenv(k);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

base::Result<std::unique_ptr<Writer>> Open(const std::string& folder, const std::string& name,
                                           long long limit) {
  if (folder.empty() || name.empty()) return base::Fail("shelllog: no place to write");
  if (auto st = MakeDirs(folder); !st) return base::Fail(st.error());
  (void)::chmod(folder.c_str(), 0700);
  // The constructor is private to the friends, so make_unique cannot call it.
  auto w = std::unique_ptr<Writer>(
      new Writer(paths::Join({folder, name}), limit <= 0 ? kDefaultLimit : limit, /*rotate=*/true));
  if (auto st = w->OpenFile(); !st) return base::Fail(st.error());
  return w;
}

base::Result<std::unique_ptr<Writer>> OpenExtra(const std::string& path) {
  if (path.empty()) return base::Fail("shelllog: no place to write");
  auto w = std::unique_ptr<Writer>(new Writer(path, 0, /*rotate=*/false));
  if (auto st = w->OpenFile(); !st) return base::Fail(st.error());
  return w;
}

std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view message) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds towards zero, which is up for times before 1970: -0.5 s becomes 0, then -1
  // here, leaving 500000 microseconds instead of a negative count.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("[node-shell] {:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace quiv::shelllog
