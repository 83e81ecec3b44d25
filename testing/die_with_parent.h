// For a test's child processes (a daemon, the test cloud, a relay): killed when the test process that
// started them ends, also when it aborts or is killed, so that none outlives it holding ctest's output
// pipe until the time limit.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace quiv::testkit {

// Call in the child between fork and exec, with `parent` the test's getpid() read before the fork.
// The kernel sends the signal when the thread that forked ends, so fork from a thread that lives as
// long as the child should (the test's own). A change of user clears the guard: call it after one.
inline void DieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the guard was set: nobody would send the signal then.
  if (::getppid() != parent) ::_exit(127);
}

}  // namespace quiv::testkit
