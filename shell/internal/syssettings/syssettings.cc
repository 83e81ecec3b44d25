#include "internal/syssettings/syssettings.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace quiv::syssettings {
namespace {

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

base::Error SpawnError(const std::string& program, int err) {
  return base::Errorf("syssettings: start {}: {}", program, base::ErrnoText(err));
}

}  // namespace

base::Status Start(const std::string& program, const std::vector<std::string>& args) {
  auto argv = Argv(program, args);
  // The intermediate child starts the program and leaves at once, so the program is adopted by init
  // and never waits as a zombie for a wait of ours. Its start error comes back through the pipe.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(SpawnError(program, errno));
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(SpawnError(program, e));
  }
  if (mid == 0) {
    pid_t pid;
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    (void)!::write(fds[1], &rc, sizeof rc);
    ::_exit(0);
  }
  ::close(fds[1]);
  int rc = -1;
  ssize_t n;
  do {
    n = ::read(fds[0], &rc, sizeof rc);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  int status;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof rc)) return base::Fail(SpawnError(program, ECHILD));
  if (rc != 0) return base::Fail(SpawnError(program, rc));
  return {};
}

base::Status Run(const std::string& program, const std::vector<std::string>& args) {
  auto argv = Argv(program, args);
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return base::Fail(SpawnError(program, rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(SpawnError(program, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return base::Failf("syssettings: {} exited with status {}", program, WEXITSTATUS(status));
  return base::Failf("syssettings: {} ended by signal {}", program, WTERMSIG(status));
}

std::string Find(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;  // a relative PATH entry would run what the folder holds
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

base::Status OpenMic() {
  struct Cmd {
    std::string_view program;
    std::vector<std::string> args;
  };
  const Cmd cmds[] = {
      {"gnome-control-center", {"sound"}}, {"systemsettings", {"kcm_pulseaudio"}}, {"pavucontrol", {}}};
  for (const auto& c : cmds) {
    std::string full = Find(c.program);
    if (!full.empty()) return Start(full, c.args);
  }
  return base::Fail(kErrNoProgram);
}

base::Status OpenNotify() {
  struct Cmd {
    std::string_view program;
    std::vector<std::string> args;
  };
  const Cmd cmds[] = {{"gnome-control-center", {"notifications"}}, {"systemsettings", {"kcm_notifications"}}};
  base::Status last = base::Fail(kErrNoProgram);
  for (const auto& c : cmds) {
    std::string full = Find(c.program);
    if (full.empty()) continue;
    last = Run(full, c.args);
    if (last) return last;
  }
  return last;
}

}  // namespace quiv::syssettings
