// The daemon's local door: one daemon per user (an exclusive flock on node.lock held for the whole
// run), a fresh secret token in node.token, and the listening Unix socket node.sock, all in one private
// socket folder. The server (server.h) serves connections accepted on Endpoint::Listener().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace quiv::rpc {

// Returned by Listen when another daemon of this user holds node.lock. The entry tells this one apart
// (exit code 4) through any wrapping with Is.
inline const base::Error kErrAlreadyRunning =
    base::Error::Sentinel("rpc: another Quivlets Node is already running here");

// Returned by Listen when the lock is held but no socket is at the path: a running daemon whose socket
// was removed. It is also kErrAlreadyRunning.
inline const base::Error kErrSocketGone =
    base::Error::Sentinel("rpc: another Quivlets Node is running here but its socket is gone");

// Returned by Endpoint::Keep when the lock file was replaced and another process now holds the lock.
inline const base::Error kErrLockLost = base::Error::Sentinel("rpc: another process holds the lock now");

// How often a running daemon checks that its socket is still there (SocketKeeper), and the bound it
// tells a second start by which a removed socket is back.
inline constexpr std::chrono::seconds kSocketCheckEvery{2};
inline constexpr std::chrono::seconds kSocketBackWithin{3};

// The endpoint's files, as the folder rules resolve them.
struct SocketPaths {
  std::string socket_dir;  // the private folder holding the three files below
  std::string socket;      // node.sock
  std::string token;       // node.token
  std::string lock;        // node.lock
  // The usual layout: the three files by their names inside dir.
  static SocketPaths In(const std::string& dir);
};

class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Closes (see Close) when still open.
  ~Endpoint();

  const SocketPaths& Paths() const { return paths_; }
  // The secret of this run, as written into the token file (without its line feed).
  const std::string& Token() const { return token_; }
  // The listening socket (close-on-exec). Give it to Server::Serve; the endpoint keeps owning it.
  int Listener() const { return listener_.get(); }
  bool IsOpen() const { return lock_.get() >= 0; }

  // Stops listening (a blocked accept returns), removes the socket and token files, removes the lock
  // file while the lock is still held, then releases the lock. Errors are ignored; safe to call twice.
  void Close();

  // Puts back what was removed under the running daemon, with the rules of Listen: the lock file
  // (locked anew; kErrLockLost when another process got it first, and then nothing else is touched),
  // the token file (the same token) and the socket. A socket bound again takes the listener's
  // descriptor number, so Server::ListenerReplaced lets the accept loops go on with it. Answers
  // whether the socket was bound again. Not safe to call beside Close.
  base::Result<bool> Keep();

 private:
  friend base::Result<Endpoint> Listen(const SocketPaths& paths);
  bool SocketIntact() const;
  SocketPaths paths_;
  std::string token_;
  base::UniqueFd listener_;
  base::UniqueFd lock_;
  dev_t socket_dev_ = 0;  // the socket file this endpoint bound
  ino_t socket_ino_ = 0;
};

// Takes the single-instance lock, replaces a stale socket, writes a fresh token and listens. Every
// failure after the lock is taken releases it again.
base::Result<Endpoint> Listen(const SocketPaths& paths);

// 32 bytes from the system's random source in unpadded base64url: 43 characters.
base::Result<std::string> NewToken();

// Writes "<token>\n" to path atomically with mode 0600 through a ".token-*.tmp" file in the same
// folder; a reader sees the old or the new complete file, never a part.
base::Status WriteToken(const std::string& path, const std::string& token);

// The effective user id of the process at the other end of an accepted Unix-socket connection.
base::Result<uid_t> PeerUID(int fd);

}  // namespace quiv::rpc
