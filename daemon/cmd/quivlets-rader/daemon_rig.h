// The daemon's black-box rigs the test files share: the daemon process with its own folders, a local
// API connection, the stand-in shell installed where the test build's wall accepts it, and a daemon
// signed in to an account whose droplet is the test Companion gateway.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/nodeapi/validate.h"
#include "test_files.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/die_with_parent.h"

namespace quiv::radertest {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quiv::testcloud::CompanionGateway;

inline const std::string kRelease = std::string(QUIV_BIN_DIR) + "/quivlets-rader";
inline const std::string kTestBuild = std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild";

// One daemon process with its own folders.
class Daemon {
 public:
  explicit Daemon(const fs::path& root) : root_(root) {}
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // hold_stop: the child starts with SIGTERM blocked, so a signal sent at once is still pending when
  // the daemon's own code runs (the mask survives exec), exactly like one that arrives during start-up.
  // One more NAME=value for the next Start.
  void AddEnv(std::string e) { extra_env_.push_back(std::move(e)); }

  void Start(const std::string& bin, const std::vector<std::string>& args = {}, bool hold_stop = false) {
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    std::vector<std::string> env = extra_env_;
    env.insert(
        env.end(),
        {
            "HOME=" + root_.string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "TMPDIR=" + (root_ / "tmp").string(),
            "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=detect_leaks=0",
            // No system bus: the daemon runs without sleep and wake events, whatever machine runs the test.
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-system-bus").string(),
        });
    fs::create_directories(root_ / "tmp");
    std::string err_path = (root_ / "stderr.txt").string();
    // Blocked across the fork, so that the child has it blocked from its first instruction.
    sigset_t hold, old;
    sigemptyset(&hold);
    if (hold_stop) sigaddset(&hold, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &hold, &old);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ != 0) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(pipefd[1], STDOUT_FILENO);
      int errfd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(errfd, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    out_ = pipefd[0];
  }

  // The next line of standard output, or nullopt at end of output or after the time limit.
  std::optional<std::string> StdoutLine(std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for the ready line and answers its JSON.
  json Ready() {
    auto line = StdoutLine();
    EXPECT_TRUE(line) << "no ready line; stderr:\n" << Stderr();
    if (!line) return nullptr;
    return json::parse(*line);
  }

  // Waits for the process to end; its exit code (or 128 + signal).
  int Wait(std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      ::usleep(5000);
    }
    return -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  std::string Stderr() { return ReadAll(root_ / "stderr.txt"); }
  fs::path SocketDir() const { return root_ / "run" / "quivlets-node"; }
  fs::path ConfigDir() const { return root_ / "config" / "quivlets-node"; }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string out_buf_;
  std::vector<std::string> extra_env_;
};

// One local API connection.
class Conn {
 public:
  explicit Conn(const std::string& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // An already connected stream (one end of a socket pair whose other end speaks to the daemon).
  explicit Conn(int fd) : fd_(fd), ok_(fd >= 0) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  void Send(const json& j) {
    std::string line = j.dump() + "\n";
    ASSERT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  std::optional<json> Read(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // Every line the daemon writes conforms to the contract (a figure's timing reads them raw).
        if (validate) {
          auto v = quiv::nodeapi::ValidateLine(line);
          EXPECT_TRUE(v) << (v ? "" : v.error().Text()) << "\n" << line;
        }
        return json::parse(line);
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Sends a request and answers its reply; events that arrive first are kept in events.
  json Call(const std::string& method, const json& params = json::object(),
            std::chrono::milliseconds limit = 10s) {
    int id = ++next_id_;
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (;;) {
      auto line = Read(limit);
      if (!line) return nullptr;
      if (line->contains("id") && (*line)["id"] == id) return *line;
      events.push_back(*line);
    }
  }
  json Hello(const std::string& token, const std::string& kind = "test") {
    return Call(
        "hello",
        {{"token", token},
         {"contract", "0.2.3"},
         {"client", {{"kind", kind}, {"name", "daemon_test"}, {"version", "0.1.0"}, {"platform", "linux"}}}});
  }
  // The next event of that name (among those kept, then those still to come).
  std::optional<json> Event(const std::string& name, std::chrono::milliseconds limit = 10s) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].value("method", "") == name) {
        json e = events[i];
        events.erase(events.begin() + static_cast<long>(i));
        return e;
      }
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto line = Read(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (line->value("method", "") == name) return *line;
      events.push_back(*line);
    }
    return std::nullopt;
  }

  std::vector<json> events;
  bool validate = true;

 private:
  int fd_ = -1;
  bool ok_ = false;
  int next_id_ = 0;
  std::string buf_;
};

inline std::string Token(const fs::path& socket_dir) {
  std::string t = ReadAll(socket_dir / "node.token");
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// Standard base64 with padding, written here so that the tests stay independent of the daemon's code.
inline std::string Base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int sh = 18; sh >= 0; sh -= 6) out += tbl[(n >> sh) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += "=";
  }
  return out;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rader-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // A helper a test started (the private keyring's daemon) may still be taking its own files away
    // while the tree goes: a file gone under the walk is no failure, so the walk is tried again.
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      fs::remove_all(root_, ec);
      if (!ec) return;
      ::usleep(10000);
    }
    ADD_FAILURE() << "could not remove " << root_ << ": " << ec.message();
  }

  // A started, ready, release daemon with a hello'd connection.
  std::unique_ptr<Conn> Connect(Daemon& d, const json& ready, const std::string& kind = "test") {
    std::string socket = ready["socket"].get<std::string>();
    auto c = std::make_unique<Conn>(socket);
    EXPECT_TRUE(c->ok());
    (void)d;
    json h = c->Hello(Token(fs::path(socket).parent_path()), kind);
    EXPECT_TRUE(h.contains("result")) << h.dump();
    return c;
  }

  fs::path root_;
};

struct Relay {
  Relay(const fs::path& exe, const std::string& socket) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(sv[1], STDIN_FILENO);
      ::dup2(sv[1], STDOUT_FILENO);
      std::string e = exe.string();
      char* argv[] = {e.data(), const_cast<char*>(socket.c_str()), nullptr};
      char* envp[] = {nullptr};
      ::execve(e.c_str(), argv, envp);
      ::_exit(127);
    }
    ::close(sv[1]);
    conn = std::make_unique<Conn>(sv[0]);
  }
  ~Relay() {
    conn.reset();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
  pid_t pid = -1;
  std::unique_ptr<Conn> conn;
};

inline constexpr fs::perms kReadAndRun = fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec;

// The stand-in shell copied to `to`, runnable by all.
inline void CopyShell(const fs::path& to) {
  fs::copy_file(RADER_SHELL_RELAY, to);
  fs::permissions(to, kReadAndRun);
}

// The stand-in shell installed in a root-owned folder under root, on a path every folder of which
// only root may change: the path the test build's wall is told to accept.
inline fs::path InstallShell(const fs::path& root) {
  fs::path inst = root / "usr" / "bin";
  fs::create_directories(inst);
  for (fs::path p = inst; p != root.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
  CopyShell(inst / "quivlets-node-shell");
  return inst / "quivlets-node-shell";
}

// A daemon signed in to an account whose droplet is "ready" at the test Companion gateway's wss
// address, reached over the test CA; its socket has a face attached.
class CompanionRig {
 public:
  explicit CompanionRig(const fs::path& root) : root_(root) {
    auto c = quiv::testcloud::Cloud::Start();
    if (!c) return;
    cloud = std::move(*c);
    quiv::testcloud::Account a;
    a.first_name = "Ann";
    a.droplet = {.active = true, .status = "running", .companion = cloud->Url("companion", true)};
    user = cloud->state().AddAccount(std::move(a));
    token = cloud->state().IssueSession(user);
    std::ofstream(root / "ca.pem") << cloud->CaPem();
    const std::string item =
        json{{"token", token}, {"user_id", user}, {"atom", {{"id", user}, {"name", "Ann"}}}}.dump();
    std::ofstream(root / "secrets.json") << json{{"session", Base64(item)}}.dump();
  }
  CompanionGateway& gw() { return cloud->Companion(); }

  std::vector<std::string> Args() const {
    return {"--socket-dir",   (root_ / "s").string(),
            "--config-dir",   (root_ / "c").string(),
            "--session-file", (root_ / "secrets.json").string(),
            "--rig-ca",       (root_ / "ca.pem").string(),
            "--api-url",      cloud->Url("api", true)};
  }
  // The types of the frames the gateway read, in order.
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& f : gw().Frames()) {
      json j = json::parse(f.text, nullptr, false);
      out.push_back(j.is_object() ? j.value("type", "") : "?");
    }
    return out;
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& f : gw().FramesOf("client_state")) out.push_back(f["data"]["state"].get<std::string>());
    return out;
  }

  std::unique_ptr<quiv::testcloud::Cloud> cloud;
  std::string user, token;

 private:
  fs::path root_;
};

// Polls status.get until the droplet's state is `want` (10 s of real time at most).
inline json WaitDroplet(Conn& c, const std::string& want) {
  json d;
  for (int i = 0; i < 1000; ++i) {
    d = c.Call("status.get")["result"]["droplet"];
    if (d.value("state", "") == want) return d;
    ::usleep(10000);
  }
  return d;
}

}  // namespace quiv::radertest
