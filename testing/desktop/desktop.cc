#include "testing/desktop/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "testing/die_with_parent.h"

namespace quiv::testing {

namespace {

std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Starts `argv` with fd 3 as a pipe and reads its first line from it (up to 10 s of real time); the
// program's own chatter on standard output and error is dropped.
base::Result<std::pair<pid_t, std::string>> StartNaming(const std::string& program, const char* const* argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", "", errno));
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(base::PathError("fork", program, errno));
  }
  if (pid == 0) {
    testkit::DieWithParent(parent);
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Fail("desktop: " + program + " did not answer");
  }
  return std::make_pair(pid, line);
}

}  // namespace

std::string Xvfb::Find() { return FindOnPath("Xvfb"); }

base::Result<std::unique_ptr<SessionBus>> SessionBus::Start() {
  std::string program = FindOnPath("dbus-daemon");
  if (program.empty()) return base::Fail("desktop: no dbus-daemon on PATH");
  const char* argv[] = {program.c_str(), "--session", "--nofork", "--nosyslog", "--print-address=3", nullptr};
  auto started = StartNaming(program, argv);
  if (!started) return base::Fail(started.error());
  return std::unique_ptr<SessionBus>(new SessionBus(started->first, started->second));
}

SessionBus::~SessionBus() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(const std::string& screen) {
  std::string program = Find();
  if (program.empty()) return base::Fail("desktop: no Xvfb on PATH");
  // The display number comes back on fd 3.
  const char* argv[] = {program.c_str(), "-displayfd", "3",        "-nolisten", "tcp", "-screen", "0",
                        screen.c_str(),  "-nolock",    "-noreset", nullptr};
  auto started = StartNaming(program, argv);
  if (!started) return base::Fail(started.error());
  return std::unique_ptr<Xvfb>(new Xvfb(started->first, ":" + started->second));
}

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace quiv::testing
