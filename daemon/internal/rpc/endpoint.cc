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

using base::Fail;
using base::PathError;
using base::Result;
using base::Status;
using base::UniqueFd;

namespace {

base::Error Rpc(const base::Error& e) { return e.Wrap("rpc"); }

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

// Removes whatever socket is at the path (we hold the lock), refuses anything else there.
Status ClearSocketPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Failf("rpc: {} exists and is not a socket", path);
    // Left by a daemon that died; safe to remove because we now hold the lock.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Rpc(PathError("remove", path, errno)));
  } else if (errno != ENOENT) {
    return Fail(Rpc(PathError("lstat", path, errno)));
  }
  return {};
}

struct Bound {
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

// A listening socket bound at path, mode 0600; the path must be free.
Result<Bound> Bind(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return base::Failf("rpc: listen unix {}: socket path is too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  Bound b;
  b.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!b.fd) return base::Failf("rpc: socket: {}", base::ErrnoText(errno));
  if (::bind(b.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return base::Failf("rpc: listen unix {}: bind: {}", path, base::ErrnoText(errno));
  // A deep queue, never less than 4096 whatever the C library's SOMAXCONN says (the kernel holds it
  // to net.core.somaxconn): a burst of a thousand clients, or a client that dials among hundreds of
  // connections that never say hello, waits there while the accept loop takes them in.
  constexpr int kListenQueue = SOMAXCONN > 4096 ? SOMAXCONN : 4096;
  if (::listen(b.fd.get(), kListenQueue) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Failf("rpc: listen unix {}: {}", path, base::ErrnoText(err));
  }
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    b.fd.reset();
    ::unlink(path.c_str());
    return Fail(Rpc(PathError("chmod", path, err)));
  }
  b.dev = st.st_dev;
  b.ino = st.st_ino;
  return b;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
  auto cleanup = [&](base::Error e) -> Status {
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
  if (!lock) {
    struct stat sock {};
    if (lock.error().Is(kErrAlreadyRunning) &&
        (::lstat(paths.socket.c_str(), &sock) != 0 || !S_ISSOCK(sock.st_mode)))
      return Fail(kErrSocketGone.Mark(kErrAlreadyRunning));
    return Fail(lock.error());
  }
  // From here on every failure drops `lock`, which releases the flock.
  if (auto cleared = ClearSocketPath(paths.socket); !cleared) return Fail(cleared.error());
  auto token = NewToken();
  if (!token) return Fail(token.error());
  if (auto w = WriteToken(paths.token, *token); !w) return Fail(w.error().Wrap("rpc: token"));

  auto ln = Bind(paths.socket);
  if (!ln) return Fail(ln.error());
  Endpoint ep;
  ep.paths_ = paths;
  ep.token_ = std::move(*token);
  ep.listener_ = std::move(ln->fd);
  ep.socket_dev_ = ln->dev;
  ep.socket_ino_ = ln->ino;
  ep.lock_ = std::move(*lock);
  return ep;
}

Endpoint::Endpoint(Endpoint&& o) noexcept
    : paths_(std::move(o.paths_)),
      token_(std::move(o.token_)),
      listener_(std::move(o.listener_)),
      lock_(std::move(o.lock_)),
      socket_dev_(o.socket_dev_),
      socket_ino_(o.socket_ino_) {}

Endpoint& Endpoint::operator=(Endpoint&& o) noexcept {
  if (this != &o) {
    Close();
    paths_ = std::move(o.paths_);
    token_ = std::move(o.token_);
    listener_ = std::move(o.listener_);
    lock_ = std::move(o.lock_);
    socket_dev_ = o.socket_dev_;
    socket_ino_ = o.socket_ino_;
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

bool Endpoint::SocketIntact() const {
  struct stat st {};
  return ::lstat(paths_.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socket_dev_ &&
         st.st_ino == socket_ino_;
}

Result<bool> Endpoint::Keep() {
  if (!listener_ || !lock_) return false;
  struct stat held {
  }, named{};
  bool lock_named =
      ::fstat(lock_.get(), &held) == 0 && ::lstat(paths_.lock.c_str(), &named) == 0 && SameFile(held, named);
  if (!lock_named) {
    // Without its name a lock keeps no second daemon out: take one at the path again before
    // anything else, or leave everything to the process that holds it now.
    if (auto st = EnsureDir(paths_.socket_dir); !st) return Fail(st.error());
    auto lock = TakeLock(paths_.lock);
    if (!lock) {
      if (lock.error().Is(kErrAlreadyRunning)) return Fail(kErrLockLost);
      return Fail(lock.error());
    }
    lock_ = std::move(*lock);
  }
  if (struct stat tok{}; ::lstat(paths_.token.c_str(), &tok) != 0) {
    if (auto st = EnsureDir(paths_.socket_dir); !st) return Fail(st.error());
    if (auto w = WriteToken(paths_.token, token_); !w) return Fail(w.error().Wrap("rpc: token"));
  }
  if (SocketIntact()) return false;
  if (auto st = EnsureDir(paths_.socket_dir); !st) return Fail(st.error());
  if (auto cleared = ClearSocketPath(paths_.socket); !cleared) return Fail(cleared.error());
  auto ln = Bind(paths_.socket);
  if (!ln) return Fail(ln.error());
  // The same descriptor number from now on: whoever serves it goes on with the new socket.
  if (::dup3(ln->fd.get(), listener_.get(), O_CLOEXEC) < 0) {
    int err = errno;
    ::unlink(paths_.socket.c_str());
    return base::Failf("rpc: dup3: {}", base::ErrnoText(err));
  }
  socket_dev_ = ln->dev;
  socket_ino_ = ln->ino;
  return true;
}

}  // namespace quiv::rpc
