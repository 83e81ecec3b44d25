/*
 * Starts the terminal client: it fills a set of callbacks with the process's real output, folder,
 * terminal, environment and home, then hands them with the arguments to Run, whose result is the
 * exit code. The exec callback replaces this process with another program, after PrepareForExec
 * has closed the extra descriptors and reset the signals. It returns only when that fails.
 */
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/termcli/termcli.h"
#include "pkg/nodeclient/cli.h"

extern char** environ;

namespace {

// The terminal client gets the terminal as it found it: nothing of ours stays open in it and every
// signal behaves as the new program expects.
void PrepareForExec() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // The numbers are gathered first and closed after, since closing during the walk would change
    // the folder being read. "." and ".." read as 0 and fail the fd > 2 test.
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != ::dirfd(d)) fds.push_back(fd);
    }
    ::closedir(d);
  }
  for (int fd : fds) ::close(fd);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, SIG_DFL);
  }
  // The signal mask survives execve, so a blocked signal would stay blocked in the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  quiv::termcli::Deps d;
  d.stdout_write = [](std::string_view s) { (void)quiv::nodeclient::WriteAll(1, s); };
  d.stderr_write = [](std::string_view s) { (void)quiv::nodeclient::WriteAll(2, s); };
  d.getwd = []() -> quiv::base::Result<std::string> {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf))
      return quiv::base::Fail(quiv::base::Error("getwd: " + quiv::base::ErrnoText(errno)));
    return std::string(buf);
  };
  d.is_tty = [] {
    winsize ws{};
    return ::ioctl(0, TIOCGWINSZ, &ws) == 0;
  };
  for (char** e = environ; e && *e; ++e) d.environ.emplace_back(*e);
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) {
    d.home = h;
  } else if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    d.home = pw->pw_dir;
  }
  d.options = [] { return quiv::nodeclient::DefaultOptions("cli", "quivlets-cli"); };
  d.exec = [](const std::vector<std::string>& av, const std::vector<std::string>& env) {
    // The pointers borrow from av and env, which stay alive until execve has copied them.
    std::vector<char*> cargv, cenv;
    for (const auto& a : av) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    PrepareForExec();
    ::execve(cargv[0], cargv.data(), cenv.data());
    return quiv::base::Error(quiv::base::ErrnoText(errno));
  };
  return quiv::termcli::Run(args, d);
}
