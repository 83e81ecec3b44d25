#include "internal/rpc/endpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/random.h"

namespace quiv::rpc {

using base::Error;
using base::Fail;
using base::PathError;
using base::Result;
using base::Status;
using base::UniqueFd;

namespace {

Error Rpc(const Error& e) { return e.Wrap("rpc"); }

std::string Dirname(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the folder when missing, refuses a symlink, a non-folder or another user's folder, and
// tightens its mode to exactly 0700.
Status EnsureDir(const std::string& dir) {
  auto NotADir = [&] { return base::Failf("rpc: {} is not a directory (a symlink is refused)", dir); };
  struct stat lst {};
  if (auto st = base::MakePrivateDir(dir); !st) {
    // A file (or a link to one) where the folder should be is told as such, not as a mkdir fault.
    if (::lstat(dir.c_str(), &lst) == 0 && !S_ISDIR(lst.st_mode)) return NotADir();
    return Fail(Rpc(st.error()));
  }
  if (::lstat(dir.c_str(), &lst) != 0) return Fail(Rpc(PathError("lstat", dir, errno)));
  if (!S_ISDIR(lst.st_mode)) return NotADir();
  // Work on the folder we looked at, not on whatever the name points to a moment later.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return NotADir();
    return Fail(Rpc(PathError("open", dir, errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Rpc(PathError("stat", dir, errno)));
  if (st.st_dev != lst.st_dev || st.st_ino != lst.st_ino) return NotADir();
  if (st.st_uid != ::getuid())
    return base::Failf("rpc: {} is owned by uid {}, not by this user", dir, st.st_uid);
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(fd.get(), 0700) != 0) return Fail(Rpc(PathError("chmod", dir, errno)));
  }
  return {};
}

// Opens node.lock and takes the exclusive lock. A daemon that stops removes the file while it still
// holds the lock, so a competitor may lock a file that no longer has the name; it then starts over
// with the file now at the path, which is how two daemons never both believe they hold the lock.
Result<UniqueFd> TakeLock(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Fail(Rpc(PathError("open", path, errno)));
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return Fail(kErrAlreadyRunning);
      return Fail(PathError("flock", path, errno).Wrap("rpc: lock"));
    }
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return Fail(PathError("stat", path, errno).Wrap("rpc: lock"));
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return fd;
    if (attempt >= 16) return base::Failf("rpc: lock: {} keeps changing under the lock", path);
  }
}

}  // namespace

SocketPaths SocketPaths::In(const std::string& dir) {
  return SocketPaths{dir, dir + "/node.sock", dir + "/node.token", dir + "/node.lock"};
}

Result<std::string> NewToken() {
  std::string raw = base::RandomBytes(32);
  if (raw.size() != 32) return Fail("rpc: token: random source failed");
  return base::Base64RawUrlEncode(raw);
}

Status WriteToken(const std::string& path, const std::string& token) {
  std::string dir = Dirname(path);
  if (auto st = base::MakePrivateDir(dir); !st) return st;
  std::string tmp;
  UniqueFd fd;
  for (int i = 0; i < 8 && !fd; ++i) {
    tmp = dir + "/.token-" + base::RandomHex(8) + ".tmp";
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) return Fail(PathError("open", tmp, errno));
  }
  if (!fd) return Fail(PathError("open", tmp, EEXIST));
  auto cleanup = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd.get(), 0600) != 0) return cleanup(PathError("chmod", tmp, errno));
  std::string data = token + "\n";
  if (!base::WriteAll(fd.get(), data)) return cleanup(PathError("write", tmp, errno));
  if (::fsync(fd.get()) != 0) return cleanup(PathError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return cleanup(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Failf("rename {} {}: {}", tmp, path, base::ErrnoText(err));
  }
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return {};
}

Result<uid_t> PeerUID(int fd) {
  int domain = 0;
  socklen_t len = sizeof(domain);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
    return Fail("rpc: not a unix connection");
  struct ucred cred {};
  len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Fail(base::Errorf("getsockopt: {}", base::ErrnoText(errno)));
  return cred.uid;
}

Result<Endpoint> Listen(const SocketPaths& paths) {
  if (auto st = EnsureDir(paths.socket_dir); !st) return Fail(st.error());
  auto lock = TakeLock(paths.lock);
  if (!lock) return Fail(lock.error());
  // From here on every failure drops `lock`, which releases the flock.
  struct stat st {};
  if (::lstat(paths.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Failf("rpc: {} exists and is not a socket", paths.socket);
    // Left by a daemon that died; safe to remove because we now hold the lock.
    if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT)
      return Fail(Rpc(PathError("remove", paths.socket, errno)));
  } else if (errno != ENOENT) {
    return Fail(Rpc(PathError("lstat", paths.socket, errno)));
  }
  auto token = NewToken();
  if (!token) return Fail(token.error());
  if (auto w = WriteToken(paths.token, *token); !w) return Fail(w.error().Wrap("rpc: token"));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (paths.socket.size() >= sizeof(addr.sun_path))
    return base::Failf("rpc: listen unix {}: socket path is too long", paths.socket);
  std::memcpy(addr.sun_path, paths.socket.data(), paths.socket.size());
  UniqueFd ln(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!ln) return base::Failf("rpc: socket: {}", base::ErrnoText(errno));
  if (::bind(ln.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return base::Failf("rpc: listen unix {}: bind: {}", paths.socket, base::ErrnoText(errno));
  if (::listen(ln.get(), 128) != 0) {
    int err = errno;
    ::unlink(paths.socket.c_str());
    return base::Failf("rpc: listen unix {}: {}", paths.socket, base::ErrnoText(err));
  }
  if (::chmod(paths.socket.c_str(), 0600) != 0) {
    int err = errno;
    ln.reset();
    ::unlink(paths.socket.c_str());
    return Fail(Rpc(PathError("chmod", paths.socket, err)));
  }
  Endpoint ep;
  ep.paths_ = paths;
  ep.token_ = std::move(*token);
  ep.listener_ = std::move(ln);
  ep.lock_ = std::move(*lock);
  return ep;
}

Endpoint::Endpoint(Endpoint&& o) noexcept
    : paths_(std::move(o.paths_)),
      token_(std::move(o.token_)),
      listener_(std::move(o.listener_)),
      lock_(std::move(o.lock_)) {}

Endpoint& Endpoint::operator=(Endpoint&& o) noexcept {
  if (this != &o) {
    Close();
    paths_ = std::move(o.paths_);
    token_ = std::move(o.token_);
    listener_ = std::move(o.listener_);
    lock_ = std::move(o.lock_);
  }
  return *this;
}

Endpoint::~Endpoint() { Close(); }

void Endpoint::Close() {
  if (listener_) {
    // shutdown wakes an accept blocked on this socket in another thread; close alone would not.
    ::shutdown(listener_.get(), SHUT_RDWR);
    listener_.reset();
    ::unlink(paths_.socket.c_str());
  }
  if (lock_) {
    ::unlink(paths_.token.c_str());
    // Removed while still held: a competitor that opened the old file finds, once it gets the lock,
    // that the name no longer leads to it, and starts over.
    ::unlink(paths_.lock.c_str());
    lock_.reset();
  }
}

}  // namespace quiv::rpc
