// The daemon's black-box rigs the test files share: the daemon process with its own folders, a local
// API connection, the stand-in shell installed where the test build's wall accepts it, and a daemon
// signed in to an account whose droplet is the test Companion gateway.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    // A daemon still running at the end of a case stops as at any other stop, so that the leak
    // detection sees what every case left behind; one that does not stop in time is killed.
    if (pid_ > 0 && leaks_ && Stop(10s) >= 0) pid_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
    CloseErrPipe();
  }

  // The process runs as this user (the test runs as root; the user owns the folders).
  void RunAs(uid_t uid) { uid_ = uid; }
  // Sets the running process's limit on its user's processes (threads count) to n, or back to its
  // hard limit for n = 0; false when it could not. Only for a process run as another user: the test
  // may lack the right to change another user's limits, so a child that takes the user sets it.
  bool LimitTasks(rlim_t n) {
    if (pid_ <= 0 || uid_ == 0) return false;
    const pid_t setter = ::fork();
    if (setter < 0) return false;
    if (setter == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid_) != 0 || ::setuid(uid_) != 0) ::_exit(1);
      rlimit lim{};
      if (::prlimit(pid_, RLIMIT_NPROC, nullptr, &lim) != 0) ::_exit(2);
      lim.rlim_cur = n > 0 ? std::min(n, lim.rlim_max) : lim.rlim_max;
      ::_exit(::prlimit(pid_, RLIMIT_NPROC, &lim, nullptr) == 0 ? 0 : 3);
    }
    int st = 0;
    return ::waitpid(setter, &st, 0) == setter && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  // The next Start writes standard error on a pipe instead of the file: the smallest pipe there is,
  // which fills after a few dozen lines.
  void StderrToPipe(bool on = true) { err_to_pipe_ = on; }

  // hold_stop: the child starts with SIGTERM blocked, so a signal sent at once is still pending when
  // the daemon's own code runs (the mask survives exec), exactly like one that arrives during start-up.
  // One more NAME=value for the next Start.
  void AddEnv(std::string e) { extra_env_.push_back(std::move(e)); }
  // The sanitizers' leak detection runs at the daemon's exit (a leak makes it exit 1, and its report
  // is a failure of the test): every start has it, unless a test turns it off for the next Start.
  void DetectLeaks(bool on = true) { leaks_ = on; }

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
            leaks_ ? "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0" : "ASAN_OPTIONS=detect_leaks=0",
            // No system bus: the daemon runs without sleep and wake events, whatever machine runs the test.
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-system-bus").string(),
        });
    int errp[2] = {-1, -1};
    if (err_to_pipe_) {
      ASSERT_EQ(::pipe2(errp, O_CLOEXEC), 0);
      ::fcntl(errp[0], F_SETPIPE_SZ, 4096);
    }
    fs::create_directories(root_ / "tmp");
    std::string program = bin;
    if (uid_ != 0) {
      // The build tree may sit below a folder only root may enter (a checkout in a 0700 temporary
      // folder), so the other user runs a copy of the program from its own folder: under a fresh name
      // for each start, as the kernel may still hold the text of a copy that has just run.
      static int copies = 0;
      program = (root_ / (fs::path(bin).filename().string() + "." + std::to_string(++copies))).string();
      fs::copy_file(bin, program);
      for (auto& p : fs::recursive_directory_iterator(root_)) (void)::lchown(p.path().c_str(), uid_, uid_);
      (void)::chown(root_.c_str(), uid_, uid_);
    }
    std::string err_path = (root_ / "stderr.txt").string();
    std::error_code size_ec;
    const auto err_size = fs::file_size(err_path, size_ec);
    err_from_ = size_ec ? 0 : static_cast<size_t>(err_size);
    // Blocked across the fork, so that the child has it blocked from its first instruction.
    sigset_t hold, old;
    sigemptyset(&hold);
    if (hold_stop) sigaddset(&hold, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &hold, &old);
    const pid_t parent = ::getpid();
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ != 0) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(pipefd[1], STDOUT_FILENO);
      if (errp[1] >= 0) {
        ::dup2(errp[1], STDERR_FILENO);
      } else {
        // Readable by all when another user runs it, so that the test reads what it wrote.
        int errfd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, uid_ != 0 ? 0644 : 0600);
        ::dup2(errfd, STDERR_FILENO);
      }
      if (uid_ != 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
      }
      quiv::testkit::DieWithParent(parent);  // after any change of user, which clears it
      std::vector<char*> argv{program.data()};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    out_ = pipefd[0];
    if (errp[1] >= 0) {
      ::close(errp[1]);
      CloseErrPipe();
      err_ = errp[0];
    }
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

  // Waits for the ready line and answers its JSON (null when none came, with the failure told).
  json Ready(std::chrono::milliseconds limit = 30s) {
    auto line = StdoutLine(limit);
    EXPECT_TRUE(line) << "no ready line; stderr:\n" << Stderr();
    if (!line) return nullptr;
    took_ = std::chrono::steady_clock::now() - started_;
    return json::parse(*line, nullptr, false);
  }
  // How long after the start the ready line came.
  std::chrono::steady_clock::duration Took() const { return took_; }

  // Waits for the process to end; its exit code (or 128 + signal).
  // Once it has ended, the code it ended with.
  int Wait(std::chrono::milliseconds limit = 30s) {
    if (pid_ <= 0) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ToldLeaks();
        return status_;
      }
      ::usleep(5000);
    }
    return -1;
  }

  // SIGTERM, then the exit code (or 128 + signal); -1 while it still runs after the limit.
  int Stop(std::chrono::milliseconds limit = 30s) {
    Signal(SIGTERM);
    return Wait(limit);
  }

  bool Running() {
    int st = 0;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  // The read end of the standard error pipe (StderrToPipe), or -1.
  int ErrPipe() const { return err_; }
  void CloseErrPipe() {
    if (err_ >= 0) ::close(err_);
    err_ = -1;
  }
  // The resident set now, in KiB, from /proc.
  long RssKiB() const { return StatusField("VmRSS:"); }
  // Threads of the process now, from /proc.
  int Threads() const { return static_cast<int>(StatusField("Threads:")); }

  // Only to the process while it runs: never to a pid of -1, which would reach every process.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  pid_t Pid() const { return pid_; }
  std::string Stderr() const { return ReadAll(root_ / "stderr.txt"); }
  // The socket's token, as the daemon wrote it in its default socket folder.
  std::string Token() const;
  fs::path SocketDir() const { return root_ / "run" / "quivlets-node"; }
  fs::path ConfigDir() const { return root_ / "config" / "quivlets-node"; }

 private:
  // What the leak detection reported at the end of this run, as a failure that shows its stacks.
  void ToldLeaks() const {
    if (err_to_pipe_) return;
    const std::string err = Stderr();
    const size_t at = err.find("LeakSanitizer", std::min(err_from_, err.size()));
    if (at == std::string::npos) return;
    const size_t sum = err.find("SUMMARY:", at);
    ADD_FAILURE() << "the daemon left objects behind at its exit: "
                  << (sum == std::string::npos ? "" : err.substr(sum, err.find('\n', sum) - sum)) << "\n"
                  << err.substr(at, 12000);
  }
  long StatusField(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
    return -1;
  }

  fs::path root_;
  uid_t uid_ = 0;
  bool err_to_pipe_ = false;
  bool leaks_ = true;
  size_t err_from_ = 0;  // where this run's standard error begins in the file
  pid_t pid_ = -1;
  int status_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buf_;
  std::vector<std::string> extra_env_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration took_{};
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
    auto line = ReadLine(limit);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  // The next line as the daemon wrote it, byte for byte.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 10s) {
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
        return line;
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
  // Without a limit, each read waits up to call_limit.
  json Call(const std::string& method, const json& params = json::object(),
            std::chrono::milliseconds limit = 0ms) {
    if (limit.count() <= 0) limit = call_limit;
    int id = ++next_id_;
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (;;) {
      auto line = Read(limit);
      if (!line) return nullptr;
      if (line->contains("id") && (*line)["id"] == id) return *line;
      events.push_back(*line);
    }
  }
  // The reply line to a request as the daemon wrote it ("" when none came); the lines that come
  // first are kept as written in `lines`.
  std::string CallRaw(const std::string& method, const json& params = json::object(),
                      std::chrono::milliseconds limit = 10s) {
    int id = ++next_id_;
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (;;) {
      auto line = ReadLine(limit);
      if (!line) return "";
      json j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return *line;
      lines.push_back(*line);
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
  // Every event of that name that came so far (after reading what is waiting), kept.
  std::vector<json> Seen(const std::string& name) {
    while (auto got = Read(0ms)) events.push_back(*got);
    std::vector<json> out;
    for (const auto& e : events)
      if (e.value("method", "") == name) out.push_back(e);
    return out;
  }
  // Whether an event of that name is among those kept.
  bool Holds(const std::string& name) const {
    for (const auto& e : events)
      if (e.value("method", "") == name) return true;
    return false;
  }

  std::vector<json> events;
  std::vector<std::string> lines;  // the kept lines of CallRaw, as written
  bool validate = true;
  std::chrono::milliseconds call_limit = 10s;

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

inline std::string Daemon::Token() const { return radertest::Token(SocketDir()); }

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

// ---- The shared fixture: a cloud, an account, a signed-in daemon, a face, each in one call ----------

// A fresh folder for one test under the temporary folder: prefix, this process and the test's name.
inline fs::path TestRoot(const std::string& prefix = "rader-") {
  fs::path root =
      fs::temp_directory_path() / (prefix + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

// Removes a test's folder. A helper a test started (a private keyring's daemon, a shell writing its
// history) may still be taking its own files away while the tree goes: a file gone under the walk is
// no failure, so the walk is tried again.
inline void RemoveTree(const fs::path& root) {
  if (root.empty()) return;
  std::error_code ec;
  for (int i = 0; i < 100; ++i) {
    fs::remove_all(root, ec);
    if (!ec) return;
    ::usleep(10000);
  }
  ADD_FAILURE() << "could not remove " << root << ": " << ec.message();
}

// The in-process test cloud; null, with the failure told, when it does not start.
inline std::unique_ptr<quiv::testcloud::Cloud> StartCloud(const quiv::testcloud::Config& config = {}) {
  auto c = quiv::testcloud::Cloud::Start(config);
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return nullptr;
  return std::move(*c);
}

// The session file the test build restores its sign-in from: that token of that account.
inline void WriteSession(const fs::path& file, const std::string& token, const std::string& user,
                         const std::string& name = "Ann") {
  const std::string item =
      json{{"token", token}, {"user_id", user}, {"atom", {{"id", user}, {"name", name}}}}.dump();
  std::ofstream(file, std::ios::trunc) << json{{"session", Base64(item)}}.dump();
}

// Ann's account at the cloud, her droplet running with the test Companion gateway as its Companion.
inline quiv::testcloud::Account AnnWithDroplet(quiv::testcloud::Cloud& cloud) {
  quiv::testcloud::Account a;
  a.first_name = "Ann";
  a.droplet = {.active = true, .status = "running", .companion = cloud.Url("companion", true)};
  return a;
}

// An account at the cloud (Ann's with her droplet unless another is given) and a session of it: the
// cloud's CA in root/ca.pem and the session in root/secrets.json, where the test build's flags point.
struct AccountSession {
  std::string user, token;
};
inline AccountSession AddAccount(quiv::testcloud::Cloud& cloud, const fs::path& root,
                                 std::optional<quiv::testcloud::Account> account = std::nullopt) {
  quiv::testcloud::Account a = account ? std::move(*account) : AnnWithDroplet(cloud);
  const std::string name = a.first_name;
  AccountSession out;
  out.user = cloud.state().AddAccount(std::move(a));
  out.token = cloud.state().IssueSession(out.user);
  std::ofstream(root / "ca.pem") << cloud.CaPem();
  WriteSession(root / "secrets.json", out.token, out.user, name);
  return out;
}

// The test build's flags for a daemon signed in from root's files against the cloud's account API:
// its own socket and configuration folders, the session file and the test CA.
inline std::vector<std::string> SignedInArgs(const fs::path& root, const std::string& api_url) {
  return {"--socket-dir",   (root / "s").string(),
          "--config-dir",   (root / "c").string(),
          "--session-file", (root / "secrets.json").string(),
          "--rig-ca",       (root / "ca.pem").string(),
          "--api-url",      api_url};
}

// Starts the daemon; its ready line (null, with the failure and its standard error told, when none
// came within the limit).
inline json StartDaemon(Daemon& d, const std::vector<std::string>& args, const std::string& bin = kTestBuild,
                        std::chrono::milliseconds limit = 30s) {
  d.Start(bin, args);
  json ready = d.Ready(limit);
  EXPECT_TRUE(ready.is_object() && ready.contains("socket")) << ready.dump() << "\n" << d.Stderr();
  return ready.is_object() && ready.contains("socket") ? ready : json();
}

// A face on a ready daemon: a connection to its socket, past its hello (null, with the failure told,
// when either fails).
inline std::unique_ptr<Conn> AttachFace(const json& ready, const std::string& kind = "face") {
  if (!ready.is_object() || !ready.contains("socket")) return nullptr;
  const std::string socket = ready["socket"].get<std::string>();
  auto c = std::make_unique<Conn>(socket);
  EXPECT_TRUE(c->ok()) << socket;
  if (!c->ok()) return nullptr;
  json h = c->Hello(Token(fs::path(socket).parent_path()), kind);
  EXPECT_TRUE(h.contains("result")) << h.dump();
  return h.contains("result") ? std::move(c) : nullptr;
}

// A daemon signed in to an account whose droplet is "ready" at the test Companion gateway's wss
// address, reached over the test CA; its socket has a face attached.
class CompanionRig {
 public:
  explicit CompanionRig(const fs::path& root, const quiv::testcloud::Config& config = {}) : root_(root) {
    cloud = StartCloud(config);
    if (!cloud) return;
    const AccountSession a = AddAccount(*cloud, root);
    user = a.user;
    token = a.token;
  }
  CompanionGateway& gw() { return cloud->Companion(); }

  std::vector<std::string> Args() const { return SignedInArgs(root_, cloud->Url("api", true)); }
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

// The test build signed in through a CompanionRig's account with a face attached: Start brings the
// daemon up, LinkUp shows the face's panel and waits for the droplet's link.
struct SignedInNode {
  explicit SignedInNode(const fs::path& root, const quiv::testcloud::Config& config = {})
      : rig(root, config), d(root) {}
  // The rig's flags, then `more`; with a shell, the test build's wall lets that installed shell
  // through to the peer-verified methods.
  void Start(const std::vector<std::string>& more = {}, const fs::path& shell = {},
             const std::string& kind = "face") {
    ASSERT_TRUE(rig.cloud);
    std::vector<std::string> args = rig.Args();
    args.insert(args.end(), more.begin(), more.end());
    if (!shell.empty()) d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
    ready = StartDaemon(d, args);
    ASSERT_TRUE(ready.is_object());
    token = Token(fs::path(ready["socket"].get<std::string>()).parent_path());
    face = AttachFace(ready, kind);
    ASSERT_TRUE(face);
  }
  // The installed shell relaying one more face to the daemon, past its hello (null, with the failure
  // told, when it does not come up).
  std::unique_ptr<Relay> AttachShell(const fs::path& shell) {
    auto r = std::make_unique<Relay>(shell, ready["socket"].get<std::string>());
    EXPECT_TRUE(r->conn && r->conn->ok());
    if (!r->conn || !r->conn->ok()) return nullptr;
    json h = r->conn->Hello(token, "face");
    EXPECT_TRUE(h.contains("result")) << h.dump();
    return h.contains("result") ? std::move(r) : nullptr;
  }
  void LinkUp() {
    ASSERT_TRUE(face->Call("presence.set", {{"panel_visible", true}}).contains("result"));
    ASSERT_TRUE(rig.gw().WaitPeers(1)) << d.Stderr();
    ASSERT_EQ(WaitDroplet(*face, "connected").value("state", ""), "connected") << d.Stderr();
  }
  CompanionGateway& gw() { return rig.gw(); }
  quiv::testcloud::Cloud& cloud() { return *rig.cloud; }

  CompanionRig rig;
  Daemon d;
  json ready;
  std::string token;  // the socket's
  std::unique_ptr<Conn> face;
};

}  // namespace quiv::radertest
