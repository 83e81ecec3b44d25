// The controller over a real hands engine: one task at a time, its ends (turn over, superseded, idle,
// the kill switch), refused steps, a failed launch, and the sign-in window.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/hands/browserhand/cdp/cdp.h"
#include "internal/hands/browserhand/controller.h"
#include "internal/hands/browserhand/testchrome.h"
#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"

namespace quiv::browserhand {
namespace {

using namespace std::chrono_literals;

// Approves every plan card the moment it is shown, unless told to hold them.
struct PlanApprover : hands::Surface {
  // Filled in by SetUp once the engine exists, because the engine's own config already needs this
  // surface.
  hands::Engine* engine = nullptr;
  std::atomic<bool> hold{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<hands::Card> shown;
  void Show(const hands::Card& c) override {
    {
      std::lock_guard<std::mutex> l(mu);
      shown.push_back(c);
      cv.notify_all();
    }
    // A held card stays undecided, so the HandleTask call behind it keeps waiting until the test
    // decides the card itself.
    if (hold) return;
    // The approval calls back into the engine, so it runs on its own thread and lets Show return
    // first. The card is captured by value, since the reference need not outlive this call.
    std::thread([this, c] {
      auto w = engine->IssueWitness(c.id, "shortcut", 0);
      if (w) (void)engine->Approve(c.id, c.digest, "laptop", *w);
    }).detach();
  }
  void Drop(const std::string&, const std::string&) override {}
  // Searches the cards shown so far before it sleeps, so a card that arrived ahead of the call is
  // found too. There is no time limit.
  void WaitFor(const std::string& id) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] {
      for (const auto& c : shown) {
        if (c.id == id) return true;
      }
      return false;
    });
  }
};

// Runs a real engine in a temporary directory. The engine and the controllers share one manual
// clock, so idle time passes only when a test advances it. Ends arrive through on_end, are stored
// in order under mu_, and WaitEnd picks them up by position. The controllers are locals of the
// tests and so are gone before the members their callback uses.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string home = dir_ / "home";
    std::filesystem::create_directories(home);
    hands::Config cfg;
    cfg.dir = home + "/.config/quivlets";
    cfg.home = home;
    cfg.device_id = "laptop";
    cfg.clock = clk_;
    cfg.link = std::make_shared<hands::SecureLink>();
    cfg.surface = approver_;
    auto e = hands::Engine::New(cfg);
    ASSERT_TRUE(e) << e.error();
    engine_ = std::move(*e);
    // The engine took the approver as its surface when it was built, so the pointer back can be
    // set only now.
    approver_->engine = engine_.get();
    Resume();
  }

  void Resume() {
    auto t = engine_->IssueWitness("resume", "tap", 0);
    ASSERT_TRUE(engine_->Resume(*t));
  }

  std::unique_ptr<Controller> Make(std::string chrome) {
    ControllerConfig c;
    c.engine = engine_.get();
    c.state_dir = dir_ / "state";
    c.chrome_path = std::move(chrome);
    c.headless = true;
    // Chrome will not run as root with its sandbox on, so a root run has to turn it off.
    c.no_sandbox = geteuid() == 0;
    c.resolve = {{"shop.example.test", "127.0.0.1"}};
    c.extra_flags = {"--disable-gpu"};
    c.clock = clk_;
    // May run on another thread than the test's, hence the lock and the wake-up for WaitEnd.
    c.on_end = [this](const std::string& id, const std::string& reason) {
      std::lock_guard<std::mutex> l(mu_);
      ends_.emplace_back(id, reason);
      cv_.notify_all();
    };
    return std::make_unique<Controller>(c);
  }

  // Each call gets a new id (c1, c2 and so on), which later serves as the task's id in follow-up
  // steps and in the recorded ends. Another origin_dev makes the call look as if it was asked on a
  // different device.
  hands::Call TaskCall(std::string turn, std::string origin_dev = "laptop") {
    hands::Call c;
    c.id = "c" + std::to_string(++next_);
    c.tool = "laptop_browser_task";
    c.args = R"({"goal": "look at socks", "hosts": ["shop.example.test"]})";
    c.turn_id = std::move(turn);
    c.turn_origin = "app_ws";
    c.origin_device = std::move(origin_dev);
    c.target_device = "laptop";
    return c;
  }

  // Takes n counted from one and returns the nth end in order of arrival. The 30 seconds are real
  // time, not the manual clock's; when they run out the pair is empty, so the comparison in the
  // test fails instead of hanging.
  std::pair<std::string, std::string> WaitEnd(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 30s, [&] { return ends_.size() >= n; });
    return ends_.size() >= n ? ends_[n - 1] : std::pair<std::string, std::string>{};
  }

  std::vector<hands::Row> Rows(const std::string& kind) {
    std::vector<hands::Row> out;
    auto all = engine_->AuditLog()->Recent(0);
    if (!all) {
      ADD_FAILURE() << all.error();
      return out;
    }
    for (auto& r : *all) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }

  // Declared first so that it is destroyed last, after the engine that keeps its files under it.
  hands::TestDir dir_;
  int next_ = 0;
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<PlanApprover> approver_ = std::make_shared<PlanApprover>();
  std::unique_ptr<hands::Engine> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> ends_;
};

// Holding the card freezes the first task between proposal and start. Already in that state the
// controller must count as busy and turn away a second call of the same turn.
TEST_F(ControllerTest, OneTaskAtATimeAndRefusedSteps) {
  auto ctl = Make("/bin/true");
  approver_->hold = true;
  auto first = TaskCall("t1");
  hands::Result r1;
  // HandleTask blocks until the card is decided, so it needs its own thread; r1 is read only after
  // the join.
  std::thread th([&] { r1 = ctl->HandleTask({}, first).second; });
  approver_->WaitFor(first.id);
  EXPECT_TRUE(ctl->Busy());
  EXPECT_EQ(ctl->HandleTask({}, TaskCall("t1")).second.reason, "task_running");
  EXPECT_TRUE(engine_->Decline(first.id));
  th.join();
  EXPECT_EQ(r1.status, "declined");
  // A declined plan has to free the slot, or later calls would still meet task_running.
  EXPECT_FALSE(ctl->Busy());

  auto bad = TaskCall("t1");
  bad.args = "{\"hosts\": 5}";
  EXPECT_EQ(ctl->HandleTask({}, bad).second.reason, "bad_args");
  auto step = TaskCall("t1");
  step.args = "{}";
  EXPECT_EQ(ctl->Follow({}, "read", step).reason, "bad_args");
  step.args = R"({"task_id": "nope"})";
  EXPECT_EQ(ctl->Follow({}, "read", step).reason, "unknown_card");
  // The arguments are the same as in the unknown_card case above, so the new answer shows that the
  // origin is judged before the task id.
  step.turn_origin = "channel";
  EXPECT_EQ(ctl->Follow({}, "read", step).reason, "origin_refused");
  // Five calls were refused above: one task_running, two bad_args, one unknown_card and one
  // origin_refused.
  EXPECT_GE(Rows("browser_refusal").size(), 4u);
}

// The plan is approved, but /bin/true exits at once and never becomes a browser. At the end
// waitpid must return -1, meaning no child at all; 0 would mean a child still running, and a pid
// one that was left unreaped.
TEST_F(ControllerTest, AFailedLaunchEndsTheTaskAndLeavesNothing) {
  auto ctl = Make("/bin/true");
  auto c = TaskCall("t1");
  auto [sess, r] = ctl->HandleTask({}, c);
  EXPECT_EQ(sess, nullptr);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reason, "hand_failed");
  EXPECT_EQ(r.card_id, c.id);
  ASSERT_EQ(Rows("browser_launch").size(), 1u);
  EXPECT_EQ(Rows("browser_launch")[0].reason, "hand_failed");
  EXPECT_FALSE(ctl->Busy());
  // Nothing of it is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(ControllerTest, LoginWindowRefusals) {
  auto ctl = Make("/bin/true");
  auto bad = ctl->OpenLogin("file:///etc/passwd");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrLoginURL));
  engine_->Pause("stop_button", "stop_button");
  // An empty address is valid and opens a blank page, so the pause is the one reason left to
  // refuse.
  auto paused = ctl->OpenLogin("");
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().Is(kErrPaused));
}

// Takes five tasks through five different ends in a fixed order: turn over, superseded, idle,
// stopped and ended by a step. WaitEnd counts across the whole test, so a task added in the middle
// shifts the numbers after it.
TEST_F(ControllerTest, RealChromeEnds) {
  std::string chrome = Chromium();
  if (chrome.empty()) GTEST_SKIP() << "no chromium installed";
  auto ctl = Make(chrome);
  auto a = TaskCall("t1");
  auto [sa, ra] = ctl->HandleTask({}, a);
  // An installed Chromium may still be unable to start on this machine, which skips the test; a
  // refusal for another reason fails the assertion below.
  if (!sa && ra.reason == "hand_failed") GTEST_SKIP() << "chromium did not start here";
  ASSERT_TRUE(sa) << ra.reason;
  EXPECT_EQ(ra.status, "ok");
  EXPECT_TRUE(ctl->Busy());
  EXPECT_EQ(ctl->HandleTask({}, TaskCall("t1")).second.reason, "task_running");

  // A step from the phone for a task asked here is not this task's.
  auto phone = TaskCall("t1", "phone-1");
  phone.args = nlohmann::json{{"task_id", a.id}}.dump();
  EXPECT_EQ(ctl->Follow({}, "read", phone).reason, "unknown_card");
  EXPECT_EQ(ctl->Follow({}, "end", phone).reason, "unknown_card");

  ctl->EndForTurn("t1");
  EXPECT_EQ(WaitEnd(1), std::make_pair(a.id, std::string("turn_over")));
  // There is no polling here, unlike after the pause: once the end is reported, the process group
  // must already be gone.
  EXPECT_FALSE(GroupAlive(sa->Pid()));

  // Another turn at the laptop supersedes; then ten quiet minutes end the task.
  auto b = TaskCall("t2");
  auto [sb, rb] = ctl->HandleTask({}, b);
  ASSERT_TRUE(sb) << rb.reason;
  auto c = TaskCall("t3");
  auto [sc, rc] = ctl->HandleTask({}, c);
  ASSERT_TRUE(sc) << rc.reason;
  EXPECT_EQ(WaitEnd(2), std::make_pair(b.id, std::string("superseded")));
  // At 9 minutes 59 seconds the task still runs; the one second added below reaches the limit
  // exactly.
  clk_->Advance(kIdleLimit - 1s);
  EXPECT_TRUE(ctl->Busy());
  clk_->Advance(1s);
  EXPECT_EQ(WaitEnd(3), std::make_pair(c.id, std::string("idle")));

  // The kill switch: nothing of Chrome's group stays; after the resume a start works again.
  auto d = TaskCall("t4");
  auto [sd, rd] = ctl->HandleTask({}, d);
  ASSERT_TRUE(sd) << rd.reason;
  int pid = sd->Pid();
  engine_->Pause("stop_button", "stop_button");
  // Signal 9 went to the whole group at once; the kernel takes a moment to tear it down.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (GroupAlive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(GroupAlive(pid));
  EXPECT_FALSE(ctl->Busy());
  EXPECT_EQ(WaitEnd(4), std::make_pair(d.id, std::string("stopped")));
  Resume();
  auto e = TaskCall("t5");
  auto [se, re] = ctl->HandleTask({}, e);
  ASSERT_TRUE(se) << re.reason;
  // The step comes from turn t9 although t5 started the task, so ending by task id does not depend
  // on the turn.
  auto end = TaskCall("t9");
  end.args = nlohmann::json{{"task_id", e.id}}.dump();
  auto ended = ctl->Follow({}, "end", end);
  EXPECT_EQ(ended.data, (nlohmann::json{{"ended", true}}));
  EXPECT_EQ(WaitEnd(5), std::make_pair(e.id, std::string("end")));
  EXPECT_TRUE(ctl->WaitClosed(10s));
}

}  // namespace
}  // namespace quiv::browserhand

namespace quiv::browserhand {
namespace {

// The kernel separates the arguments with NUL bytes; as spaces they can be printed in a failure
// message. A process that is gone gives an empty string.
std::string CmdLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// The sign-in window is a visible one, so it needs a display, and a virtual X server provides it.
// DISPLAY is set before the window opens because ChromeEnv copies it from this process.
TEST_F(ControllerTest, SignInWindowUnderXvfb) {
  std::string chrome = Chromium();
  if (chrome.empty() || ::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no chromium or Xvfb installed";
  auto x = cdp::Spawn("/usr/bin/Xvfb", {":97", "-nolisten", "tcp"}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(x) << x.error();
  ::setenv("DISPLAY", ":97", 1);
  auto ctl = Make(chrome);
  ASSERT_TRUE(ctl->OpenLogin("")) << "first window";
  int pid = ctl->LoginPid();
  ASSERT_GT(pid, 1);
  auto shown = std::chrono::steady_clock::now() + 5s;
  // Polled because a freshly forked child shows its parent's command line until exec replaces it.
  while (CmdLine(pid).find("about:blank") == std::string::npos && std::chrono::steady_clock::now() < shown) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(CmdLine(pid).find("about:blank"), std::string::npos) << CmdLine(pid);
  // The sign-in window and a browser task exclude each other, so a second window and a task both
  // get task_running.
  auto twice = ctl->OpenLogin("");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(kErrTaskRunning));
  EXPECT_EQ(ctl->HandleTask({}, TaskCall("t1")).second.reason, "task_running");

  engine_->Pause("stop_button", "stop_button");
  auto until = std::chrono::steady_clock::now() + 5s;
  // The group's death and the clearing of the recorded pid are separate events, so the loop waits
  // for both.
  while ((GroupAlive(pid) || ctl->LoginPid() != 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(GroupAlive(pid));
  EXPECT_EQ(ctl->LoginPid(), 0);
  ::unsetenv("DISPLAY");
  // Asked to end, Xvfb takes its lock file and socket out of /tmp; killed, it leaves them there.
  ::kill(*x, SIGTERM);
  // Reaps the server, and so also waits until its own cleanup is done.
  cdp::WaitExit(*x);
}

}  // namespace
}  // namespace quiv::browserhand
