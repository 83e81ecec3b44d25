#include "sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace quiv::rader {

Notifier Notifier::FromEnv() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  std::string address = v ? v : "";
  ::unsetenv("NOTIFY_SOCKET");
  // Only a filesystem path or an abstract name; anything else (vsock addresses and the like) is not
  // a manager this daemon runs under.
  if (address.empty() || (address[0] != '/' && address[0] != '@')) return Notifier("");
  return Notifier(address);
}

bool Notifier::Send(std::string_view state) const {
  if (address_.empty() || state.empty()) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address_.size() >= sizeof(sa.sun_path)) return false;
  std::memcpy(sa.sun_path, address_.data(), address_.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';  // the abstract namespace, no trailing NUL
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

}  // namespace quiv::rader
