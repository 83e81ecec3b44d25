/*
 * Turns a request for a settings pane into a started program. The desktop string picks a desktop,
 * desktop and pane pick a fixed command, and the command's bare name is looked up on PATH; the
 * full path then goes to Start, which returns once the program has started or failed to. Run is
 * the waiting counterpart and takes no part in opening a pane. Both spawn from an argument array
 * with no shell, so arguments reach the program unparsed.
 */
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

// The array borrows its characters from `program` and `args`, so both must outlive it unchanged.
// The closing null is the end mark posix_spawn needs.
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
  // Close-on-exec keeps both pipe ends out of the started program, which may run for a long time.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(SpawnError(program, errno));
  pid_t mid = ::fork();
  if (mid < 0) {
    // close may overwrite errno, so the fork error is saved before the cleanup.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(SpawnError(program, e));
  }
  if (mid == 0) {
    pid_t pid;
    // posix_spawn returns its error number instead of setting errno, so `rc` itself is what
    // travels through the pipe; 0 means started.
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
  // Reaps only the intermediate child, which exits right after its write, so this wait is short
  // however long the program runs.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // A missing or short result means the intermediate child ended without reporting; ECHILD stands
  // in, as there is no start error to pass on.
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
  // Without WUNTRACED, waitpid reports only ended children, so one that did not exit was ended by
  // a signal.
  return base::Failf("syssettings: {} ended by signal {}", program, WTERMSIG(status));
}

std::string Find(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // With no colon left, `dir` took the whole remainder, and emptying `rest` ends the loop:
    // "/usr/bin:/bin" yields "/usr/bin", then "/bin".
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;  // a relative PATH entry would run what the folder holds
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st;
    // Directories can carry execute permission too, hence the regular-file test; stat follows
    // links, so a link to a program counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Whole entries are compared, case included: "KDE:GNOME" gives kKde because its first entry is
// known, while "gnome" falls through to kOther.
Desktop DesktopOf(std::string_view xdg_current_desktop) {
  std::string_view rest = xdg_current_desktop;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view name = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // GNOME's own sessions and those built on it (Ubuntu's, Budgie's, Unity) carry "GNOME" or
    // "Unity"; Plasma's carry "KDE".
    if (name == "GNOME" || name == "GNOME-Classic" || name == "GNOME-Flashback" || name == "Unity")
      return Desktop::kGnome;
    if (name == "KDE") return Desktop::kKde;
  }
  return Desktop::kOther;
}

std::optional<Command> PaneCommand(Desktop desktop, Pane pane) {
  const bool mic = pane == Pane::kMic;
  switch (desktop) {
    case Desktop::kGnome:
      return Command{"gnome-control-center", {mic ? "sound" : "notifications"}};
    case Desktop::kKde:
      return Command{"systemsettings", {mic ? "kcm_pulseaudio" : "kcm_notifications"}};
    case Desktop::kOther:
      break;
  }
  return std::nullopt;
}

base::Status Open(Pane pane, std::string_view xdg_current_desktop) {
  const char* what = pane == Pane::kMic ? "sound input" : "notification";
  auto cmd = PaneCommand(DesktopOf(xdg_current_desktop), pane);
  if (!cmd) {
    return base::Failf(
        "syssettings: Quivlets can open the {} settings only on GNOME and KDE Plasma; open them from your "
        "desktop's settings",
        what);
  }
  // posix_spawn does not search PATH, so the name must become a full path before Start.
  std::string full = Find(cmd->program);
  if (full.empty()) {
    return base::Failf(
        "syssettings: the {} settings could not be opened: {} is not installed; open them from your "
        "desktop's settings",
        what, cmd->program);
  }
  return Start(full, cmd->args);
}

base::Status OpenMic(std::string_view xdg_current_desktop) { return Open(Pane::kMic, xdg_current_desktop); }

base::Status OpenNotify(std::string_view xdg_current_desktop) {
  return Open(Pane::kNotify, xdg_current_desktop);
}

}  // namespace quiv::syssettings
