// Start to the ready line of the release daemon in a private home whose login profile sleeps 2 s,
// against the same with an empty profile: 5 starts each, alternated; the ratio of the medians.
//   goal: <= 1.25 (the ready line does not wait for the login shell)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds from the start to the first line on standard output; negative when none came.
double StartToReady(const std::string& bin, const fs::path& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  int out[2];
  // Both ends close at exec, but the copy dup2 puts on standard output does not carry the flag, so
  // the daemon holds the write end only as its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "PATH=/usr/bin:/bin",
                                        "SHELL=/bin/bash",
                                        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()};
  std::vector<char*> envp;
  // These pointers borrow from the strings in env, which must stay alive and unchanged until the
  // child has called execve.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  double ms = -1;
  pollfd p{out[0], POLLIN, 0};
  // Waits up to 30 s. If the daemon exits without a word, the closed pipe also wakes poll, read
  // then returns 0 and ms stays -1.
  if (::poll(&p, 1, 30000) > 0) {
    char c;
    if (::read(out[0], &c, 1) == 1) ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  ::close(out[0]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Needs a non-empty list. Five values give index 2, the middle one; an even count would give the
  // upper of the two middle ones.
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string bin = std::string(QUIV_BIN_DIR) + "/quivlets-rader";
  // A missing prerequisite skips the measurement and exits 0, so it does not count as a failure.
  if (::access(bin.c_str(), X_OK) != 0 || ::access("/bin/bash", X_OK) != 0) {
    std::printf("start with a login profile: no daemon at %s or no bash\n", bin.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/quiv-startbench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  std::vector<double> slow, plain;
  for (int i = 0; i < 5; ++i) {
    // Each start gets its own home, so none finds files left by an earlier one.
    const fs::path a = root / ("slow" + std::to_string(i)), b = root / ("plain" + std::to_string(i));
    fs::create_directories(a);
    fs::create_directories(b);
    // A bash login shell reads this file. The temporary stream closes at the end of the statement,
    // so the text is on disk before the daemon starts.
    std::ofstream(a / ".bash_profile") << "sleep 2\n";
    std::ofstream(b / ".bash_profile") << "";
    slow.push_back(StartToReady(bin, a));
    plain.push_back(StartToReady(bin, b));
  }
  fs::remove_all(root);
  // Checked before the medians, which could hide a failure: -1, 40, 41, 42, 43 still has the
  // median 41.
  if (*std::min_element(slow.begin(), slow.end()) < 0 || *std::min_element(plain.begin(), plain.end()) < 0) {
    std::printf("start with a login profile: the daemon gave no ready line\n");
    return 1;
  }
  const double s = Median(slow), f = Median(plain);
  // The goal is only printed: a ratio above 1.25 still exits 0.
  std::printf(
      "start to ready with a 2 s login profile: %.1f ms, empty profile (floor) %.1f ms, ratio %.2f (goal <= "
      "1.25); 5 alternated starts each\n",
      s, f, s / f);
  return 0;
}
