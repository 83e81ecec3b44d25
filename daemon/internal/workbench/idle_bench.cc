// What idle sessions cost the process that holds the manager, against the same process with none:
// a child builds the manager on real tmux (the test fixture's folders) with 0 or 10 shell sessions
// that nobody is attached to and waits; after 5 s of settling the parent counts the child's system
// calls over 10 s (perf's raw_syscalls tracepoint), its CPU over 60 s and its PSS.
//   goals: system calls <= 1.1x, CPU <= the floor + 10 ms, PSS <= 1.1x
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/workbench/manager.h"
#include "testing/workbench/fixture.h"

using namespace quiv;

namespace {

int Child(int sessions, int ready_fd) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  testing_wb::Fixture fx;
  auto& m = fx.Open();
  for (int i = 0; i < sessions; ++i) {
    auto r = m.Start(base::Context(), workbench::Spec{"shell", "idle" + std::to_string(i), "g1"});
    if (!r) {
      std::fprintf(stderr, "idle: %s\n", r.error().Text().c_str());
      return 1;
    }
    (void)m.SendBytes(r->sid, "echo up\r");
    fx.WaitScreen(r->sid, "up\r\n");
  }
  (void)!::write(ready_fd, "r", 1);
  ::close(ready_fd);
  // Until told to end; then the fixture closes the manager, kills its servers and removes its folders.
  int sig = 0;
  sigwait(&term, &sig);
  return 0;
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string tok;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> tok; ++i)
    if (i == 14 || i == 15) ticks += std::stol(tok);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double PssMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4)) / 1024.0;
  return 0;
}

// The child's system calls over the span, all its threads; -1 when perf cannot count them.
long Syscalls(pid_t pid, int seconds) {
  std::string cmd = "perf stat -e raw_syscalls:sys_enter -x, -p " + std::to_string(pid) + " -- sleep " +
                    std::to_string(seconds) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  long n = -1;
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
    if (line[0] >= '0' && line[0] <= '9') n = std::stol(line);
    // A task that never ran in the span was never counted: it made no call.
    if (line.rfind("<not counted>", 0) == 0) n = 0;
  }
  ::pclose(p);
  return n;
}

struct Figures {
  long syscalls = -1;
  double cpu_ms = 0, pss = 0;
};

Figures Measure(const char* self, int sessions) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string n = std::to_string(sessions), fd = std::to_string(fds[1]);
    ::execl(self, self, "--child", n.c_str(), fd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char c;
  Figures f;
  if (::read(fds[0], &c, 1) == 1) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    f.syscalls = Syscalls(pid, 10);
    double cpu0 = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    f.cpu_ms = (CpuSeconds(pid) - cpu0) * 1000;
    f.pss = PssMiB(pid);
  }
  ::close(fds[0]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return Child(std::atoi(argv[2]), std::atoi(argv[3]));
  if (::access("/usr/bin/tmux", X_OK) != 0) {
    std::printf("idle sessions: no /usr/bin/tmux\n");
    return 0;
  }
  const Figures none = Measure(argv[0], 0);
  const Figures ten = Measure(argv[0], 10);
  std::printf("idle: the manager alone: %ld system calls in 10 s, %.0f ms CPU in 60 s, PSS %.1f MiB\n",
              none.syscalls, none.cpu_ms, none.pss);
  std::printf(
      "idle: with 10 idle shell sessions: %ld system calls in 10 s, %.0f ms CPU in 60 s, PSS %.1f MiB\n",
      ten.syscalls, ten.cpu_ms, ten.pss);
  if (none.syscalls > 0 && ten.syscalls >= 0)
    std::printf("idle system calls: ratio %.2f (goal <= 1.1)\n",
                static_cast<double>(ten.syscalls) / static_cast<double>(none.syscalls));
  else if (none.syscalls == 0 && ten.syscalls >= 0)
    std::printf("idle system calls: %s (%ld against none)\n", ten.syscalls == 0 ? "met" : "MISSED",
                ten.syscalls);
  else
    std::printf("idle system calls: not counted (perf's raw_syscalls tracepoint is not open to this user)\n");
  std::printf("idle CPU over 60 s: %s (%.0f ms, floor %.0f ms, goal the floor + 10 ms)\n",
              ten.cpu_ms <= none.cpu_ms + 10 ? "met" : "MISSED", ten.cpu_ms, none.cpu_ms);
  if (none.pss > 0) std::printf("idle PSS: ratio %.2f (goal <= 1.1)\n", ten.pss / none.pss);
  return 0;
}
