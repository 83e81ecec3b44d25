#include "testing/desktop/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
base::Result<std::pair<pid_t, std::string>> StartNaming(const std::string& program, const char* const* argv,
                                                        const std::vector<std::string>& env = {}) {
  // The environment is built before the fork: the child of a threaded test must not allocate.
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const std::string& set : env)
      replaced = replaced || v.substr(0, v.find('=') + 1) == set.substr(0, set.find('=') + 1);
    if (!replaced) vars.emplace_back(v);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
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
    ::execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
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
  // The services the bus starts on demand get a runtime folder of this bus's own. The accessibility
  // bus launcher puts its bus's socket there; without one it falls back to ~/.cache/at-spi/bus, one
  // path for every test of the user, so a test running beside (or just after) another finds the
  // other's bus there, or the path gone, once the other's bus takes it over or removes it on exit:
  // whatever connects after that (the app, or one of its web processes) misses this test's bus.
  char tmpl[] = "/tmp/quiv-bus-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Fail(base::PathError("mkdtemp", tmpl, errno));
  const std::string runtime = tmpl;
  const char* argv[] = {program.c_str(), "--session", "--nofork", "--nosyslog", "--print-address=3", nullptr};
  auto started = StartNaming(program, argv, {"XDG_RUNTIME_DIR=" + runtime});
  if (!started) {
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
    return base::Fail(started.error());
  }
  return std::unique_ptr<SessionBus>(new SessionBus(started->first, started->second, runtime));
}

SessionBus::~SessionBus() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(runtime_, ec);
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
