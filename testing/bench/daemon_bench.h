// The daemon's test build started for a benchmark in a private home of its own (no system bus, no
// leak report), its socket read from its ready line; stopped and its home removed when it goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiv::benchkit {

class BenchDaemon {
 public:
  // `name` begins the lines said when there is no daemon or it did not start; null either way, with
  // `*rc` the exit status the benchmark ends with: 0 with no daemon (nothing to time), 1 when it failed.
  static std::unique_ptr<BenchDaemon> Start(const char* name, const std::string& default_bin, int* rc) {
    *rc = 1;
    const char* bin_env = std::getenv("QUIV_BENCH_DAEMON");
    const std::string bin = bin_env && *bin_env ? bin_env : default_bin;
    if (::access(bin.c_str(), X_OK) != 0) {
      std::printf("%s: no daemon at %s (build quivlets-rader-testbuild or set QUIV_BENCH_DAEMON)\n", name,
                  bin.c_str());
      *rc = 0;
      return nullptr;
    }
    auto d = std::unique_ptr<BenchDaemon>(new BenchDaemon());
    std::string tmpl = std::string("/tmp/quiv-") + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return nullptr;
    d->root_ = tmpl;
    std::filesystem::create_directories(d->root_ / "run");
    std::filesystem::permissions(d->root_ / "run", std::filesystem::perms::owner_all);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    d->pid_ = ::fork();
    if (d->pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDERR_FILENO);
      const std::vector<std::string> env = {
          "HOME=" + d->root_.string(),
          "XDG_RUNTIME_DIR=" + (d->root_ / "run").string(),
          "XDG_CONFIG_HOME=" + (d->root_ / "config").string(),
          "PATH=/usr/bin:/bin",
          "ASAN_OPTIONS=detect_leaks=0",
          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (d->root_ / "no-bus").string()};
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string ready;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') ready += c;
    ::close(out[0]);
    auto rj = nlohmann::json::parse(ready, nullptr, false);
    if (!rj.is_object() || !rj.contains("socket") || !rj["socket"].is_string()) {
      std::printf("%s: the daemon did not start\n", name);
      return nullptr;
    }
    d->socket_ = rj["socket"].get<std::string>();
    return d;
  }

  ~BenchDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  const std::string& Socket() const { return socket_; }
  std::string Token() const { return (std::filesystem::path(socket_).parent_path() / "node.token").string(); }
  const std::filesystem::path& Root() const { return root_; }

 private:
  BenchDaemon() = default;
  pid_t pid_ = -1;
  std::filesystem::path root_;
  std::string socket_;
};

}  // namespace quiv::benchkit
