// Black-box tests of the release daemon's start beside the login keyring: a gnome-keyring of the
// test's own on a private session bus, in the daemon's home folder, either unlocked or stopped with
// SIGSTOP so that it never answers. Only the release program reads the keyring: the test build keeps
// its secrets in files, or has none.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_files.h"
#include "testing/bus/private_bus.h"
#include "testing/die_with_parent.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using quiv::radertest::ReadAll;
using ::testing::HasSubstr;

const std::string kRelease = std::string(QUIV_BIN_DIR) + "/quivlets-rader";

// The daemon's bound on one keyring call.
constexpr auto kKeyringBound = 4s;
// Two keyring bounds, the least that a start waiting on the keyring twice would take. A ready line
// before it waited once at most; on an idle machine it comes about one bound after the start.
constexpr auto kTwoBounds = 2 * kKeyringBound;
// Well under one keyring bound: an answer this quick did not wait on the keyring.
constexpr auto kWithoutTheKeyring = kKeyringBound - 1s;
// Under the 25 s that GLib gives a bus call on its own: a stop that comes before it did not wait for
// the stopped keyring's call to end.
constexpr auto kStopWithin = 15s;

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The environment that the keyring and the daemon share: the same home, runtime folder and bus.
std::vector<std::string> SessionEnv(const fs::path& root, const std::string& bus) {
  return {
      "HOME=" + root.string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus,
      // No system bus: the daemon runs without sleep and wake events, whatever machine runs the test.
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string(),
      "TMPDIR=" + (root / "tmp").string(),
      "PATH=/usr/bin:/bin",
      "ASAN_OPTIONS=detect_leaks=0",
  };
}

// gnome-keyring-daemon with its login collection unlocked, on the bus, keeping its files in root.
class Keyring {
 public:
  Keyring(const fs::path& root, const std::string& bus) : bus_(bus) {
    std::string env = "env -i";
    for (const auto& e : SessionEnv(root, bus)) env += " " + Quote(e);
    start_output_ = Shell(env +
                          " /bin/sh -c \"printf '%s' quiv-test-pass | gnome-keyring-daemon --unlock "
                          "--components=secrets\"");
    // It answers on the bus once it owns the Secret Service's name.
    for (int i = 0; i < 400 && pid_ <= 0; ++i) {
      std::string out = Shell("DBUS_SESSION_BUS_ADDRESS=" + Quote(bus_) +
                              " dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                              "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "
                              "string:org.freedesktop.secrets");
      if (auto at = out.find("uint32 "); at != std::string::npos) {
        pid_ = static_cast<pid_t>(std::atol(out.c_str() + at + 7));
      } else {
        std::this_thread::sleep_for(25ms);
      }
    }
  }
  ~Keyring() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    // Not our child (it left its starter behind): gone once no signal reaches it.
    for (int i = 0; i < 400 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  pid_t Pid() const { return pid_; }
  const std::string& StartOutput() const { return start_output_; }
  void Stop() { ASSERT_EQ(::kill(pid_, SIGSTOP), 0); }

 private:
  std::string bus_;
  std::string start_output_;
  pid_t pid_ = 0;
};

// The release daemon in the session, its standard output on a pipe and its standard error in a file.
class Daemon {
 public:
  Daemon(const fs::path& root, std::vector<std::string> env) : root_(root), env_(std::move(env)) {}
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  void Start() {
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    const std::string err_path = (root_ / "stderr.txt").string();
    const pid_t parent = ::getpid();
    started_ = SteadyClock::now();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(pipefd[1], STDOUT_FILENO);
      int errfd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(errfd, STDERR_FILENO);
      char* argv[] = {const_cast<char*>(kRelease.c_str()), nullptr};
      std::vector<char*> envp;
      for (auto& e : env_) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(kRelease.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    out_ = pipefd[0];
  }

  // The ready line, and how long after the start it came; nullopt when none came within limit.
  std::optional<json> Ready(std::chrono::milliseconds limit = 60s) {
    const auto until = started_ + limit;
    std::string line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') break;
      line += c;
    }
    took_ = SteadyClock::now() - started_;
    return json::parse(line, nullptr, false);
  }
  SteadyClock::duration Took() const { return took_; }

  // Sends SIGTERM; the exit code, or -1 when the process is still there after limit.
  int Stop(std::chrono::milliseconds limit) {
    ::kill(pid_, SIGTERM);
    const auto until = SteadyClock::now() + limit;
    while (SteadyClock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  std::string Stderr() const { return ReadAll(root_ / "stderr.txt"); }

 private:
  fs::path root_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  int out_ = -1;
  SteadyClock::time_point started_;
  SteadyClock::duration took_{};
};

// One local API connection, past its hello.
class Conn {
 public:
  Conn(const std::string& socket, const std::string& token) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    json hello = Call(
        "hello",
        {{"token", token},
         {"contract", "0.2.3"},
         {"client",
          {{"kind", "test"}, {"name", "keyring_start_test"}, {"version", "0.1.0"}, {"platform", "linux"}}}});
    ok_ = hello.contains("result");
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // The reply to one request (events before it are skipped); null when none came within limit.
  json Call(const std::string& method, const json& params = json::object(),
            std::chrono::milliseconds limit = 30s) {
    const int id = ++next_id_;
    std::string line =
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return nullptr;
    const auto until = SteadyClock::now() + limit;
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        json j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (j.is_object() && j.contains("id") && j["id"] == id) return j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char b[65536];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return nullptr;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int next_id_ = 0;
  std::string buf_;
};

class KeyringStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the socket's path under it must fit a unix socket's address.
    static int tests = 0;
    root_ = fs::temp_directory_path() / ("rk-" + std::to_string(::getpid()) + "-" + std::to_string(++tests));
    fs::remove_all(root_);
  }
  // A home folder of its own for one run of the daemon and its keyring.
  fs::path Home(const std::string& name) {
    fs::path home = root_ / name;
    for (const char* d : {"run", "tmp", "data", "config"}) fs::create_directories(home / d);
    fs::permissions(home / "run", fs::perms::owner_all);
    return home;
  }
  void TearDown() override {
    // The keyring may still be taking its own files away while the tree goes.
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      fs::remove_all(root_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "could not remove " << root_ << ": " << ec.message();
  }

  static fs::path ConfigDir(const fs::path& home) { return home / "config" / "quivlets-node"; }
  static std::string Token(const fs::path& home) {
    std::string t = ReadAll(home / "run" / "quivlets-node" / "node.token");
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

  fs::path root_;
};

TEST_F(KeyringStartTest, AStoppedKeyringCostsTheStartOneBoundAtMost) {
  struct Case {
    const char* name;
    // What the earlier run left in the config folder.
    std::function<void(const fs::path& config)> before;
    // Log lines of the readers that were held back.
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"a fresh home: the saved session is the one reader on the way",
       [](const fs::path&) {},
       {"the secret store is unavailable; staying signed out err=keychain_unavailable"}},
      // The workbench consent's seal key, read to check the file, then the saved session: two readers
      // of the keyring one after the other.
      {"a consent file from an earlier run: its seal key and the saved session",
       [](const fs::path& config) {
         fs::create_directories(config);
         std::ofstream(config / "workbench-consent.json") << R"({"enabled":true,"gen":3,"seal":"00"})";
         fs::permissions(config / "workbench-consent.json", fs::perms::owner_read | fs::perms::owner_write);
       },
       {"the consent file's seal key could not be read from the keychain",
        "the secret store is unavailable; staying signed out err=keychain_unavailable"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path home = Home("c" + std::to_string(i));
    quiv::testing::PrivateBus bus;
    Keyring keyring(home, bus.Address());
    ASSERT_GT(keyring.Pid(), 0) << "gnome-keyring-daemon did not come up: " << keyring.StartOutput();
    c.before(ConfigDir(home));
    keyring.Stop();

    Daemon d(home, SessionEnv(home, bus.Address()));
    d.Start();
    auto ready = d.Ready();
    ASSERT_TRUE(ready && ready->is_object()) << d.Stderr();
    EXPECT_EQ((*ready)["ok"], true);
    EXPECT_LT(d.Took(), kTwoBounds) << "the start waited on the keyring more than once: ready after "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(d.Took()).count()
                                    << " ms\n"
                                    << d.Stderr();
    const std::string err = d.Stderr();
    EXPECT_THAT(err, HasSubstr("keys: key store chosen store=secret_service why="));
    for (const auto& line : c.said) EXPECT_THAT(err, HasSubstr(line));

    // Served at once: the key state and everything else in the status do not wait on the keyring.
    Conn conn((*ready)["socket"].get<std::string>(), Token(home));
    ASSERT_TRUE(conn.ok());
    const auto asked = SteadyClock::now();
    json status = conn.Call("status.get");
    const auto answered = SteadyClock::now() - asked;
    ASSERT_TRUE(status.contains("result")) << status.dump();
    EXPECT_LT(answered, kWithoutTheKeyring);

    // The stop does not wait for the call still out on the stopped keyring.
    EXPECT_EQ(d.Stop(kStopWithin), 0) << d.Stderr();
    EXPECT_THAT(d.Stderr(), HasSubstr("main: stopping"));
  }
}

TEST_F(KeyringStartTest, AnUnlockedKeyringIsStillTheKeyStoreAndHoldsNothingBack) {
  const fs::path home = Home("h");
  quiv::testing::PrivateBus bus;
  Keyring keyring(home, bus.Address());
  ASSERT_GT(keyring.Pid(), 0) << "gnome-keyring-daemon did not come up: " << keyring.StartOutput();
  Daemon d(home, SessionEnv(home, bus.Address()));
  d.Start();
  auto ready = d.Ready();
  ASSERT_TRUE(ready && ready->is_object()) << d.Stderr();
  const std::string err = d.Stderr();
  EXPECT_THAT(err, HasSubstr("keys: key store chosen store=secret_service why="));
  // The keyring answered: no saved session is no warning.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("the secret store is unavailable")));
  Conn conn((*ready)["socket"].get<std::string>(), Token(home));
  ASSERT_TRUE(conn.ok());
  json status = conn.Call("status.get");
  ASSERT_TRUE(status.contains("result")) << status.dump();
  EXPECT_EQ(d.Stop(kStopWithin), 0) << d.Stderr();
}

}  // namespace
