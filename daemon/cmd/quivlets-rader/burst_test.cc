// Black-box tests of the test build under bursts of clients: many that connect together, each saying
// hello and making one call at once (the hooks of several agents, a script's loop, the app's
// reconnects), beside connections that never say hello.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/rpc/rpc_testkit.h"
#include "test_files.h"
#include "testing/die_with_parent.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string kTestBuild = std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild";

// The test build with folders of its own under root, its ready line read.
class BurstDaemon {
 public:
  explicit BurstDaemon(fs::path root) : root_(std::move(root)) {}
  ~BurstDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The socket path of the ready line, or "" when none came within the limit.
  std::string Start(std::chrono::milliseconds limit = 30s) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    fs::create_directories(root_ / "tmp");
    std::vector<std::string> env = {
        "HOME=" + root_.string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "TMPDIR=" + (root_ / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "ASAN_OPTIONS=detect_leaks=0",
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-system-bus").string(),
    };
    std::string err_path = (root_ / "stderr.txt").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) return "";
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(out[1], STDOUT_FILENO);
      int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, STDERR_FILENO);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string program = kTestBuild;
      char* argv[] = {program.data(), nullptr};
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    auto until = SteadyClock::now() + limit;
    std::string buf;
    while (buf.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf.append(b, static_cast<std::size_t>(n));
    }
    json j = json::parse(buf.substr(0, buf.find('\n')), nullptr, false);
    return j.is_object() ? j.value("socket", "") : "";
  }

  std::string Token() {
    std::string t = quiv::radertest::ReadAll(root_ / "run" / "quivlets-node" / "node.token");
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  std::string Stderr() { return quiv::radertest::ReadAll(root_ / "stderr.txt"); }

  // SIGTERM, then the exit code (or 128 + signal); -1 while it still runs after the limit.
  int Stop(std::chrono::milliseconds limit = 30s) {
    ::kill(pid_, SIGTERM);
    auto until = SteadyClock::now() + limit;
    while (SteadyClock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      ::usleep(5000);
    }
    return -1;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string HelloLine(const std::string& token) {
  return json{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "hello"},
      {"params",
       {{"token", token},
        {"contract", "0.2.3"},
        {"client", {{"kind", "test"}, {"name", "burst_test"}, {"version", "0.1.0"}, {"platform", "linux"}}}}}}
      .dump();
}

// A connection that never says a word, dialed without waiting.
quiv::base::UniqueFd DialSilent(const std::string& socket) {
  quiv::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

class BurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rader-burst-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
};

// Every client of a burst is answered, rounds one after another on one daemon, with connections
// that never say hello held open beside the later ones.
TEST_F(BurstTest, EveryClientOfABurstIsAnswered) {
  ASSERT_TRUE(quiv::rpc::testkit::RaiseFdLimit(4096));
  BurstDaemon d(root_);
  std::string socket = d.Start();
  ASSERT_FALSE(socket.empty()) << d.Stderr();
  const std::string hello = HelloLine(d.Token());
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"status.get","params":{}})";
  struct Round {
    int honest;
    int silent;  // dialed first and held open through the round
  };
  for (Round round : {Round{200, 0}, Round{200, 200}, Round{1000, 200}}) {
    SCOPED_TRACE(std::to_string(round.honest) + " honest beside " + std::to_string(round.silent) + " silent");
    std::vector<quiv::base::UniqueFd> silent;
    for (int i = 0; i < round.silent; ++i) {
      silent.push_back(DialSilent(socket));
      ASSERT_TRUE(silent.back()) << i;
    }
    auto r = quiv::rpc::testkit::Burst(socket, hello, call, round.honest);
    EXPECT_EQ(r.answered, round.honest) << r.Lost();
  }
  EXPECT_EQ(d.Stop(), 0) << d.Stderr();
}

}  // namespace
