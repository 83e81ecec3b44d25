// Times the local call over the real daemon: the release program, started in a private home, answers
// status.get and diag.info, beside raw Unix-socket ping-pongs in the same run (an echo in another
// process, the floor of the same shape, and an echo thread in this one), and a sign-in door's refusal
// in a build with no service beside status.get on the same link. Pin the whole run to
// one CPU (the daemon inherits it): taskset -c 3 bench/bench_rader_calls [--quick]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/bench/socket_bench.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quiv::benchkit;

std::string Request(const char* method) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":{}})" + "\n";
}

// The daemon's first line on standard output says it is ready.
bool WaitReady(int out) {
  std::string got;
  for (int i = 0; i < 600; ++i) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char b[512];
      ssize_t n = ::read(out, b, sizeof b);
      if (n <= 0) return false;
      got.append(b, static_cast<std::size_t>(n));
      if (got.find('\n') != std::string::npos) return got.find("\"ok\":true") != std::string::npos;
    }
  }
  return false;
}

// The floor with the same shape as a call to the daemon: the echo is another process, so each round
// trip switches address spaces as a call does (the in-thread floor does not).
Stats ProcessPingPong(const std::string& dir, int rounds) {
  const std::string path = dir + "/echo.sock";
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(ln, 1);
  pid_t child = ::fork();
  if (child == 0) {
    ServeEcho(ln);
    ::_exit(0);
  }
  ::close(ln);
  int fd = Dial(path);
  Reader r(fd);
  Stats st = TimeRoundTrips(fd, r, rounds, kRequest);
  ::close(fd);
  int status;
  ::waitpid(child, &status, 0);
  fs::remove(path);
  return st;
}

// A field of /proc/<pid>/status ("Threads:", "VmRSS:" in KiB), or -1.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

// The pool after a burst: the daemon's threads and resident set when idle, then 1,000 connections in
// waves of 50 held at once (the server admits 64 together), each with a hello and a call, then the
// same figures once the workers' idle time (a minute in the shipped program) has passed twice over,
// against the idle ones: threads + 2 at most, the resident set at most twice.
void PoolAfterABurst(pid_t pid, const std::string& sock, const std::string& token,
                     std::chrono::seconds wait) {
  const long idle_threads = StatusField(pid, "Threads:"), idle_rss = StatusField(pid, "VmRSS:");
  long peak_threads = idle_threads, peak_rss = idle_rss;
  for (int wave = 0; wave < 20; ++wave) {
    std::vector<std::pair<int, Reader*>> held;
    for (int i = 0; i < 50; ++i) {
      Reader* r = nullptr;
      int fd = Attach(sock, token, &r);
      held.emplace_back(fd, r);
    }
    for (auto& [fd, r] : held) {
      SendAll(fd, Request("status.get"));
      std::string line;
      (void)r->Line(line);
    }
    peak_threads = std::max(peak_threads, StatusField(pid, "Threads:"));
    peak_rss = std::max(peak_rss, StatusField(pid, "VmRSS:"));
    for (auto& [fd, r] : held) {
      delete r;
      ::close(fd);
    }
  }
  std::this_thread::sleep_for(wait);
  const long threads = StatusField(pid, "Threads:"), rss = StatusField(pid, "VmRSS:");
  std::printf(
      "pool after a burst of 1,000 connections, %lld s later: threads %ld against %ld idle, extra %+ld (goal "
      "at "
      "most 2; peak %ld), resident set %ld KiB against %ld KiB idle, ratio %.2f (goal at most 2; peak %ld "
      "KiB)\n",
      static_cast<long long>(wait.count()), threads, idle_threads, threads - idle_threads, peak_threads, rss,
      idle_rss, idle_rss > 0 ? static_cast<double>(rss) / static_cast<double>(idle_rss) : 0.0, peak_rss);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int rounds = quick ? 2000 : 10000;
  std::string root = (fs::temp_directory_path() / "radercalls-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  for (const char* d : {"run", "config", "cache", "tmp"}) fs::create_directories(fs::path(root) / d);
  ::chmod((root + "/run").c_str(), 0700);

  std::vector<std::string> env = {"HOME=" + root, "XDG_RUNTIME_DIR=" + root + "/run",
                                  "XDG_CONFIG_HOME=" + root + "/config", "XDG_CACHE_HOME=" + root + "/cache",
                                  "TMPDIR=" + root + "/tmp", "PATH=/usr/bin:/bin",
                                  // No system bus: no sleep and wake events, whatever the machine.
                                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root + "/no-system-bus"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string bin = std::string(QUIV_BIN_DIR) + "/quivlets-rader";
  std::vector<char*> args{const_cast<char*>(bin.c_str()), nullptr};

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  const std::string err = root + "/stderr.txt";
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, args.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  int rc = 1;
  if (WaitReady(pipefd[0])) {
    const std::string sock = root + "/run/quivlets-node/node.sock";
    std::ifstream tf(root + "/run/quivlets-node/node.token");
    std::stringstream token;
    token << tf.rdbuf();
    std::string t = token.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    // Three turns of floor, status.get and diag.info in turn, so a change of load falls on all three.
    std::vector<double> raw, proc, status, diag;
    for (int turn = 0; turn < 3; ++turn) {
      raw.push_back(RawPingPong(root + "/tmp", rounds).median_us);
      proc.push_back(ProcessPingPong(root + "/tmp", rounds).median_us);
      status.push_back(RpcRoundTrip(sock, t, rounds, Request("status.get")).median_us);
      diag.push_back(RpcRoundTrip(sock, t, rounds, Request("diag.info")).median_us);
      fs::remove(root + "/tmp/raw.sock");
    }
    std::printf("medians; ratios to the other-process floor (to the in-thread floor in brackets)\n");
    for (int turn = 0; turn < 3; ++turn)
      std::printf(
          "turn %d: floor %6.2f us (in-thread %6.2f)   status.get %6.2f us %.2fx (%.2fx)   diag.info %6.2f "
          "us "
          "%.2fx (%.2fx)\n",
          turn, proc[turn], raw[turn], status[turn], status[turn] / proc[turn], status[turn] / raw[turn],
          diag[turn], diag[turn] / proc[turn], diag[turn] / raw[turn]);
    // A sign-in door in a build with no service (the bench's daemon names none) refuses before any
    // keyring or network step: its answer costs what a plain call on the same link does.
    std::vector<double> door, plain;
    for (int turn = 0; turn < 3; ++turn) {
      plain.push_back(RpcRoundTrip(sock, t, rounds, Request("status.get")).median_us);
      door.push_back(RpcRoundTrip(sock, t, rounds, Request("auth.google.start")).median_us);
    }
    std::sort(door.begin(), door.end());
    std::sort(plain.begin(), plain.end());
    std::printf(
        "sign-in door refused (no service): auth.google.start %.2f us against status.get %.2f us on one "
        "link, ratio %.2f (goal at most 2)\n",
        door[1], plain[1], plain[1] > 0 ? door[1] / plain[1] : 0.0);
    // Two minutes, the workers' idle time twice over; --quick waits past it once.
    PoolAfterABurst(pid, sock, t, quick ? std::chrono::seconds(65) : std::chrono::seconds(120));
    rc = 0;
  } else {
    std::fprintf(stderr, "the daemon did not become ready; see %s\n", err.c_str());
  }
  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
  ::close(pipefd[0]);
  fs::remove_all(root);
  return rc;
}
