// The desktop's URL opener: xdg-open, found once, started without a shell with a small environment,
// and reaped on a task of its own.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/auth/auth.h"
#include "internal/childbox/childbox.h"

namespace quiv::auth {

namespace {

std::string FindOnPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Only absolute folders: a relative entry would find a program in whatever folder we run in.
    if (!dir.empty() && dir.front() == '/') {
      std::string cand = std::string(dir) + "/" + name;
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace

System::System(std::string bin, std::shared_ptr<clock::Executor> executor)
    : bin_(bin.empty() ? FindOnPath("xdg-open") : std::move(bin)),
      exec_(executor ? std::move(executor) : clock::DefaultExecutor()) {}

base::Status System::Open(const std::string& url) {
  if (bin_.empty() || bin_.front() != '/') return base::Fail("auth: no opener on this machine");
  // The desktop session's variables reach the opener; the daemon's other settings stay here.
  std::vector<std::string> env;
  for (const char* name : {"PATH", "LANG", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                           "DBUS_SESSION_BUS_ADDRESS", "HOME"}) {
    if (const char* v = ::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return base::Fail("auth: /dev/null: " + std::string(strerror(errno)));
  auto pid = childbox::Spawn({bin_, url}, null_fd, null_fd, null_fd, &env);
  ::close(null_fd);
  if (!pid) return base::Fail(pid.error());
  pid_t child = *pid;
  exec_->Post([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace quiv::auth
