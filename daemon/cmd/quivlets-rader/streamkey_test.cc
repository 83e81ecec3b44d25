// Black-box: the Stream's thoughts wait for the droplet's key. The real test build against the
// in-process test cloud, whose Companion gateway is the account's droplet over wss and whose
// droplet REST side answers the Stream's export: a thought posted while the droplet does not hold
// the key, or while its export is refused, stays on this laptop, and goes out as one stream_event
// frame at the first pass after the export says the key is ready.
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_files.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/die_with_parent.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quiv::radertest::ReadAll;
using quiv::testcloud::CompanionGateway;

const std::string kTestBuild = std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild";

// The test build with its own folders; killed if the test ends first.
class TestBuild {
 public:
  explicit TestBuild(fs::path root) : root_(std::move(root)) {}
  ~TestBuild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  void Start(const std::vector<std::string>& args) {
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    fs::create_directories(root_ / "tmp");
    const std::vector<std::string> env = {
        "HOME=" + root_.string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "TMPDIR=" + (root_ / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "ASAN_OPTIONS=detect_leaks=0",
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-system-bus").string(),
    };
    const std::string err_path = (root_ / "stderr.txt").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(pipefd[1], STDOUT_FILENO);
      int errfd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(errfd, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(kTestBuild.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(kTestBuild.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    out_ = pipefd[0];
  }
  // The ready line's JSON, or null when none came.
  json Ready() {
    std::string line;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.find('\n') == std::string::npos) return nullptr;
    return json::parse(line.substr(0, line.find('\n')), nullptr, false);
  }
  int Stop() {
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      ::usleep(5000);
    }
    return -1;
  }
  std::string Stderr() { return ReadAll(root_ / "stderr.txt"); }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// One local API connection, said hello to as a face.
class Face {
 public:
  explicit Face(const json& ready) {
    const std::string socket = ready.value("socket", "");
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::string token = ReadAll(fs::path(socket).parent_path() / "node.token");
    if (!token.empty() && token.back() == '\n') token.pop_back();
    json h =
        Call("hello",
             {{"token", token},
              {"contract", "0.2.3"},
              {"client",
               {{"kind", "face"}, {"name", "streamkey_test"}, {"version", "0.1.0"}, {"platform", "linux"}}}});
    ok_ = ok_ && h.contains("result");
  }
  ~Face() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  json Call(const std::string& method, const json& params = json::object()) {
    const int id = ++next_id_;
    std::string line =
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return nullptr;
    for (;;) {
      auto got = Read(30s);
      if (!got) return nullptr;
      if (got->contains("id") && (*got)["id"] == id) return *got;
      events_.push_back(*got);
    }
  }
  // The next event of that name, kept or still to come.
  std::optional<json> Event(const std::string& name, std::chrono::milliseconds limit) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->value("method", "") == name) {
        json e = *it;
        events_.erase(it);
        return e;
      }
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto got = Read(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!got) return std::nullopt;
      if (got->value("method", "") == name) return *got;
      events_.push_back(*got);
    }
    return std::nullopt;
  }
  bool Holds(const std::string& name) const {
    for (const auto& e : events_)
      if (e.value("method", "") == name) return true;
    return false;
  }

 private:
  std::optional<json> Read(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line, nullptr, false);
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

  int fd_ = -1;
  bool ok_ = false;
  int next_id_ = 0;
  std::string buf_;
  std::vector<json> events_;
};

// An account signed in from its session file, whose droplet is the test Companion gateway over wss.
struct DropletAccount {
  explicit DropletAccount(const fs::path& root) : root(root) {
    auto c = quiv::testcloud::Cloud::Start();
    if (!c) return;
    cloud = std::move(*c);
    quiv::testcloud::Account a;
    a.first_name = "Ann";
    a.droplet = {.active = true, .status = "running", .companion = cloud->Url("companion", true)};
    user = cloud->state().AddAccount(std::move(a));
    const std::string token = cloud->state().IssueSession(user);
    std::ofstream(root / "ca.pem") << cloud->CaPem();
    const std::string item =
        json{{"token", token}, {"user_id", user}, {"atom", {{"id", user}, {"name", "Ann"}}}}.dump();
    std::string b64(sodium_base64_ENCODED_LEN(item.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(item.data()),
                      item.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.find('\0'));
    std::ofstream(root / "secrets.json") << json{{"session", b64}}.dump();
  }
  std::vector<std::string> Args() const {
    return {"--socket-dir",   (root / "s").string(),
            "--config-dir",   (root / "c").string(),
            "--session-file", (root / "secrets.json").string(),
            "--rig-ca",       (root / "ca.pem").string(),
            "--api-url",      cloud->Url("api", true)};
  }
  CompanionGateway& gw() { return cloud->Companion(); }
  void Droplet(bool key_ready, int refuse) {
    cloud->state().With([&](quiv::testcloud::Data& d) {
      d.stream_key_ready = key_ready;
      d.stream_export_status = refuse;
    });
  }
  // The export's requests and the Stream's frames, in the order the cloud saw them.
  std::vector<quiv::testcloud::LogEntry> Seen() {
    std::vector<quiv::testcloud::LogEntry> out;
    for (auto& e : cloud->Log()) {
      const bool frame = e.method == "FRAME" && e.body.find("\"stream_event\"") != std::string::npos;
      if (frame || (e.service == "companion" && e.path == "/api/stream/export")) out.push_back(e);
    }
    return out;
  }
  size_t Exports() { return cloud->Requests("companion", "/api/stream/export").size(); }

  fs::path root;
  std::unique_ptr<quiv::testcloud::Cloud> cloud;
  std::string user;
};

class StreamKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rader-" + std::to_string(::getpid()) + "-" +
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

// Polls until cond holds; a real process is waited for, so the bound is far above what it takes.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    ::usleep(10000);
  }
  return cond();
}

TEST_F(StreamKeyTest, AThoughtWaitsUntilTheDropletHoldsTheKey) {
  DropletAccount rig(root_);
  ASSERT_TRUE(rig.cloud);
  rig.gw().On("config:stream_event", [](const json&) -> CompanionGateway::Script {
    return {{R"({"type":"config_ack","id":"{{id}}"})"}};
  });
  rig.Droplet(/*key_ready=*/false, 0);
  TestBuild d(root_);
  d.Start(rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  Face c(ready);
  ASSERT_TRUE(c.ok()) << d.Stderr();
  ASSERT_TRUE(c.Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(rig.gw().WaitPeers(1)) << d.Stderr();
  json droplet;
  ASSERT_TRUE(Eventually([&] {
    droplet = c.Call("status.get")["result"]["droplet"];
    return droplet.value("state", "") == "connected";
  })) << droplet.dump();
  ASSERT_EQ(droplet["secure"], true) << droplet.dump();

  // The droplet does not hold the key: the post asks the export for one row and the thought waits.
  json posted = c.Call("stream.post", {{"text", "a thought before the key"}, {"via", "typed"}});
  ASSERT_TRUE(posted.contains("result")) << posted.dump();
  EXPECT_EQ(posted["result"]["state"], "queued");
  const std::string post_id = posted["result"]["post_id"].get<std::string>();
  auto seen = rig.Seen();
  ASSERT_EQ(seen.size(), 1u) << "one export, no frame";
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].raw_query, "limit=1");
  EXPECT_TRUE(seen[0].tls);
  json logs = c.Call("diag.logs.tail", {{"lines", 500}})["result"]["lines"];
  EXPECT_NE(logs.dump().find("quivlets are waiting: the droplet does not hold the key to seal them yet"),
            std::string::npos);

  // The export is refused: a status publication wakes the outbox, which asks again and still waits.
  rig.Droplet(/*key_ready=*/true, 503);
  const size_t before = rig.Exports();
  ASSERT_TRUE(c.Call("settings.set", {{"patch", {{"read_aloud", true}}}}).contains("result"));
  ASSERT_TRUE(Eventually([&] { return rig.Exports() > before; })) << d.Stderr();

  // It succeeds: the next publication's pass sends the waiting thought, once, and the droplet keeps it.
  rig.Droplet(/*key_ready=*/true, 0);
  ASSERT_TRUE(c.Call("settings.set", {{"patch", {{"read_aloud", false}}}}).contains("result"));
  auto kept = c.Event("stream.kept", 60s);
  ASSERT_TRUE(kept) << d.Stderr();
  EXPECT_EQ((*kept)["params"]["data"], (json{{"post_id", post_id}, {"state", "kept"}, {"kind", "reflect"}}));
  seen = rig.Seen();
  std::vector<quiv::testcloud::LogEntry> frames, refused;
  std::optional<uint64_t> first_refused, answered_after;
  for (const auto& e : seen) {
    if (e.method == "FRAME") {
      frames.push_back(e);
      continue;
    }
    if (e.status == 503 && !first_refused) first_refused = e.seq;
    if (e.status == 200 && first_refused && !answered_after) answered_after = e.seq;
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].body.find(post_id), std::string::npos);
  ASSERT_TRUE(first_refused) << "the refused export was asked";
  ASSERT_TRUE(answered_after) << "an export was answered after the refusal";
  EXPECT_GT(frames[0].seq, *answered_after) << "the frame left only after the export said the key is ready";

  // With the key held a new thought asks the export again and goes out at once.
  const size_t asked = rig.Exports();
  json again = c.Call("stream.post", {{"text", "a thought with the key"}, {"via", "voice"}});
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(again["result"]["state"], "sent");
  EXPECT_GT(rig.Exports(), asked) << "the key is asked again, not remembered";
  ASSERT_TRUE(c.Event("stream.kept", 60s)) << d.Stderr();
  EXPECT_EQ(d.Stop(), 0) << d.Stderr();
}

}  // namespace
