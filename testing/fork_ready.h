// A child forked for a kill test: it runs body, which writes a byte to its end of the pipe once it has
// come to where the kill is to fall (past its start, say). The parent gets the pid after that byte,
// or -1 when the fork failed or the child ended or said nothing within the bound (then it is killed
// and reaped).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace quiv::testkit {

inline pid_t ForkReady(const std::function<void(int ready)>& body, int bound_ms = 30000) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(ready[0]);
    body(ready[1]);
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  char c;
  const bool said = ::poll(&pfd, 1, bound_ms) == 1 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!said) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace quiv::testkit
