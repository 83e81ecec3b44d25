// The link against the real daemon (test build) over its real socket: hello as a face client, calls,
// a refusal with its reason, and an event reaching OnEvent before the same line reaches OnLine; the
// same calls and events typed by the contract's traits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/nodelink/events.h"
#include "internal/nodelink/link.h"
#include "pkg/nodeapi/methods.h"
#include "testing/die_with_parent.h"

namespace quiv::nodelink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs the link against a real daemon process, a fresh one for each test. SetUp builds a private
// folder tree, forks and executes the daemon with its stdout on a pipe, and takes the socket path
// from the first line it prints. Each test then creates a link on that socket, whose callbacks run
// on the link's own thread and report to the test through a mutex and a condition variable.
// TearDown drops the link first, then ends the daemon, then deletes the tree.
class DaemonLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/quiv-linkd-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "tmp");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string bin = std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild";
    // This is the daemon's whole environment, since execve passes nothing else on: its home,
    // runtime, config, cache and temp paths all fall under root_, away from the user's own.
    // Nothing here creates the bus path.
    std::vector<std::string> env = {"HOME=" + root_.string(),
                                    "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                    "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                    "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                    "TMPDIR=" + (root_ / "tmp").string(),
                                    "PATH=/usr/bin:/bin",
                                    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0",
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string()};
    // Taken before the fork, because in the child getpid would return the child's own id.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(out[1], STDOUT_FILENO);
      int err = ::open((root_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(err, STDERR_FILENO);
      // The pointers borrow from bin and env, which must stay unchanged until execve.
      std::vector<char*> argv{const_cast<char*>(bin.c_str()), nullptr};
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The ready line names the socket.
    std::string line;
    // Read byte by byte, so nothing after the newline is consumed. If the child exits early, for
    // instance with 127 after a failed execve, the read meets the end of the pipe, because the
    // parent has closed its own write end.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    // Kept open until TearDown, so that a later write by the daemon to its stdout still finds a
    // reader.
    out_ = out[0];
    // Parsing without exceptions turns a missing or broken line into a value that is not an
    // object, which the next check reports along with the text.
    auto ready = json::parse(line, nullptr, false);
    ASSERT_TRUE(ready.is_object() && ready.contains("socket")) << "no ready line: " << line;
    socket_ = ready["socket"].get<std::string>();
  }
  void TearDown() override {
    link_.reset();
    // pid_ stays -1 until a fork succeeds, and kill with -1 would signal every process the user
    // may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
    // Comes after waitpid, so the daemon has already exited when its folders go.
    fs::remove_all(root_);
  }

  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string socket_;
  std::unique_ptr<Link> link_;
};

TEST_F(DaemonLinkTest, FaceCallsRefusalsAndEvents) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto add = [&](std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  };
  Options o;
  o.socket = socket_;
  o.token_file = (fs::path(socket_).parent_path() / "node.token").string();
  o.on_link = [&](const std::string& s) { add("link " + s); };
  o.on_event = [&](const std::string& n, const std::string&) {
    // Other events are left out, so that the positions checked in seen stay fixed.
    if (n == "settings.changed") add("event " + n);
  };
  // With on_read_line unset, the link hands its front-end lines to this callback.
  o.on_line = [&](const std::string& l) {
    if (l.find("\"settings.changed\"") != std::string::npos) add("line settings.changed");
  };
  link_ = Link::New(std::move(o));
  link_->Start();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !seen.empty(); }));
    // The link reports "up" before it reads its first line, so no event can come ahead of it.
    ASSERT_EQ(seen[0], "link up");
  }
  // One deadline covers both calls and the wait between them.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto got = link_->Call(ctx, "settings.set", R"({"patch":{"read_aloud":true}})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(json::parse(*got)["read_aloud"], true);
  {
    std::unique_lock lk(mu);
    // The event may arrive before or after the call's answer, hence the wait. Its two entries have
    // a fixed order, because one thread runs on_event and then passes the same line on.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return seen.size() >= 3; }));
    EXPECT_EQ(seen[1], "event settings.changed");
    EXPECT_EQ(seen[2], "line settings.changed");
  }
  // A method for the installed shell only: this test process is not it.
  auto refused = link_->Call(ctx, "hands.resume", R"({"gesture":{"kind":"hold"}})");
  ASSERT_FALSE(refused);
  // A CallError shows that the daemon itself answered; a lost connection or a passed deadline
  // gives another kind of error.
  ASSERT_NE(refused.error().As<CallError>(), nullptr) << refused.error();
  EXPECT_EQ(refused.error().As<CallError>()->reason, "peer_not_trusted");
  // Ends the run loop while the locals its callbacks refer to still exist.
  link_->Close();
}

// The app's typed calls and events against the daemon: the records come back decoded, the status
// as the controller reads it, a change heard once by every listener of its event, a refusal with its
// reason as with a raw call.
TEST_F(DaemonLinkTest, TypedCallsAndEvents) {
  namespace method = nodeapi::method;
  namespace event = nodeapi::event;
  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
  std::vector<std::string> heard;
  Events events;
  for (const char* who : {"first", "second"}) {
    // who is captured by value, as it changes with each turn of the loop.
    events.On<event::SettingsChanged>([&, who](const nodeapi::Settings& st) {
      std::lock_guard lk(mu);
      heard.push_back(std::string(who) + (st.read_aloud ? " read_aloud" : " quiet"));
      cv.notify_all();
    });
  }
  Options o;
  o.socket = socket_;
  o.token_file = (fs::path(socket_).parent_path() / "node.token").string();
  o.on_link = [&](const std::string& s) {
    std::lock_guard lk(mu);
    // Once true it stays true, so a later state cannot hide that the link came up.
    up = up || s == "up";
    cv.notify_all();
  };
  o.on_event = [&](const std::string& n, const std::string& d) { events.Deliver(n, d); };
  link_ = Link::New(std::move(o));
  link_->Start();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return up; }));
  }
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  std::string raw;
  auto st = link_->Call<method::StatusGet>(ctx, {}, &raw);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->contract, nodeapi::kContractVersion);
  EXPECT_TRUE(st->auth.state.Known()) << st->auth.state.str();
  // Compares the decoded field with the same field in the raw answer.
  EXPECT_EQ(json::parse(raw)["auth"]["state"], st->auth.state.str());
  auto info = link_->Call<method::NodeInfo>(ctx, {});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->daemon.platform, nodeclient::kPlatform);

  nodeapi::SettingsSetParams set;
  set.patch.read_aloud = true;
  auto changed = link_->Call<method::SettingsSet>(ctx, set);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(changed->read_aloud);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return heard.size() >= 2; }));
    // One change gives one entry per listener, in the order they were registered.
    EXPECT_EQ(heard, (std::vector<std::string>{"first read_aloud", "second read_aloud"}));
  }
  auto refused = link_->Call<method::HandsResume>(ctx, {});
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<CallError>(), nullptr) << refused.error();
  EXPECT_NE(refused.error().As<CallError>()->reason, "");
  link_->Close();
}

}  // namespace
}  // namespace quiv::nodelink
