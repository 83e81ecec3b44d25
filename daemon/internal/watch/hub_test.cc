// The hub's state tables, its streams on the manual clock and executor with a recording source and
// sink, and the take-over and hand-over rules.
#include "internal/watch/hub.h"

#include <turbojpeg.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/clock/manual.h"
#include "pkg/nodeapi/types.h"
#include "pkg/nodeapi/wire.h"

namespace quiv::watch {
namespace {

using testing::ElementsAre;

// A w x h JPEG of a repeating colour pattern, to stand in for a captured screen.
std::string PatternJpeg(int w, int h) {
  // The cast widens w before the multiplication, so the whole product is computed as size_t rather
  // than int.
  std::vector<unsigned char> px(size_t(w) * h * 3);
  // 31 is odd, so the bytes run through all 256 values before repeating: 0, 31, 62 for the first
  // pixel, and byte 9 is 279 % 256 = 23.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 31 % 256);
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A null out with size 0 makes TurboJPEG allocate the buffer itself, which is why it goes back
  // through tjFree and not free or delete. The bytes are copied into s before that.
  tjCompress2(t, px.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return s;
}

// A source that answers every capture with the same shot and logs each input in calls before
// deciding its result, so a refused input is logged too. Its mutex covers the capture path; the
// other methods touch their fields without it, which relies on the tests driving the hub from one
// thread.
struct RecSource : Source {
  std::mutex mu;
  Shot shot;
  int captures = 0, takeovers = 0, handbacks = 0;
  std::vector<std::string> calls;
  base::Status tap_result;
  // When set, each capture takes this long on that clock.
  std::shared_ptr<clock::ManualClock> clk;
  clock::Duration takes{0};
  base::Result<Shot> Capture(const base::Context&) override {
    // Time passes before mu is taken, so a timer that falls due inside the capture does not fire
    // with the lock held.
    if (clk) clk->Advance(takes);
    std::lock_guard<std::mutex> l(mu);
    ++captures;
    return shot;
  }
  void HandBack() override { ++handbacks; }
  void TakeOver() override { ++takeovers; }
  // The empty key fails with an ordinary error, which the hub turns into "the page did not take
  // that".
  base::Status Key(const base::Context&, const std::string& key) override {
    calls.push_back("key:" + key);
    return key.empty() ? base::Fail("browserhand: unknown key") : base::Status{};
  }
  base::Status Scroll(const base::Context&, double, double dy) override {
    calls.push_back("scroll:" + std::to_string(int(dy)));
    return {};
  }
  // The range check on x comes before tap_result, so x = 1.5 reports a tap outside the frame even
  // when a test has set tap_result to the delete error. y is not looked at.
  base::Status Tap(const base::Context&, double x, double) override {
    calls.push_back("tap");
    if (x < 0 || x > 1) return base::Fail("browserhand: tap outside the frame");
    return tap_result;
  }
  base::Status Type(const base::Context&, const std::string&) override {
    calls.push_back("type");
    return {};
  }
  // Logs the mask id and drops the text, so a test can tell masked typing ("masked:m1") from plain
  // typing ("type").
  base::Status TypeMasked(const base::Context&, const std::string& id, const std::string&) override {
    calls.push_back("masked:" + id);
    return {};
  }
};

// One object serves as both the frame sink and the presence test. A test switches the link with
// up, the phone with present, and refuses frames with fail.
struct RecSink : Sink, Presence {
  bool up = true, present = true;
  std::optional<base::Error> fail;
  std::vector<std::pair<std::string, watch::Frame>> frames;  // accepted
  std::vector<watch::Frame> tried;
  base::Status Frame(const std::string& device, const watch::Frame& f) override {
    // Logged before the failure check, so tried also holds refused frames while frames holds the
    // accepted ones.
    tried.push_back(f);
    // fail stays in force for every later frame until a test resets it.
    if (fail) return base::Fail(*fail);
    frames.emplace_back(device, f);
    return {};
  }
  bool Up() override { return up; }
  bool Has(const std::string&) override { return present; }
};

// The id of a task card is also the id of its task: the tests pass the same string to CardShown,
// CardGone, Attach and State.
hands::Card TaskCard(const std::string& id, const std::string& goal = "buy socks") {
  hands::Card c;
  c.id = id;
  c.kind = "task";
  c.task = hands::CardTaskInfo{goal, {"shop.example.com"}};
  c.digest = std::string(64, 'a');
  c.expires_at = base::FromUnixSeconds(1767225660);
  return c;
}

// Nothing in this card names a task, so the hub has to pick one itself. With del set, a decline or
// an expiry ends that task instead of letting it go on.
hands::Card CheckpointCard(const std::string& id, bool del = false) {
  hands::Card c;
  c.id = id;
  c.kind = "checkpoint";
  c.title = "Pay";
  c.del = del;
  c.digest = std::string(64, 'b');
  c.expires_at = base::FromUnixSeconds(1767225700);
  return c;
}

// Builds a hub on a manual clock and executor, so nothing moves until a test advances them. The
// gate functions read the fixture's flags at each call, so a test can flip workbench_, secure_,
// drive_ or phone_ while the hub is running. What the hub reports back through its callbacks lands
// in the vectors at the end.
class HubTest : public testing::Test {
 protected:
  void SetUp() override { Make(); }

  void Make(std::function<void(Config&)> tweak = nullptr) {
    // A replaced hub is closed first because the clock, executor and sink are shared: its leftover
    // steps would otherwise mix with those of the new hub.
    if (hub_) hub_->Close();
    Config c;
    c.clock = clk_;
    c.executor = ex_;
    c.sink = sink_;
    // With this sealer, sealed is the painted JPEG in raw base64url, so the frame tests can decode
    // it and compare it byte for byte with Paint's output.
    c.sealer = std::make_shared<ChannelSealer>();
    c.gate.workbench_on = [this] { return workbench_; };
    c.gate.secure = [this] { return secure_; };
    c.gate.paired = [](const std::string& d) { return d != "stranger"; };
    c.gate.phone = [this] { return phone_; };
    c.gate.drive_on = [this](const std::string&) { return drive_; };
    c.has_browser = [] { return true; };
    c.emit = [this](const std::string& name, const EventData& d) {
      std::string json = std::visit([](const auto& v) { return nodeapi::Encode(v); }, d);
      // Every event the hub emits passes the contract's own checks.
      auto checked = std::visit([](const auto& v) { return nodeapi::Check(v); }, d);
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(checked) << name << " " << json << ": " << checked.error();
      std::lock_guard<std::mutex> l(mu_);
      // The stored form is the event name, one space, then the JSON. Tests match on that prefix
      // and cut it off, so a change here breaks their substr offsets.
      events_.push_back(name + " " + json);
      if (auto* t = std::get_if<nodeapi::EventDataWatchTask>(&d)) states_.push_back(t->task.state.str());
    };
    c.end_task = [this](const std::string& id) { ended_.push_back(id); };
    c.audit = [this](const std::string& ev, const std::string&) { audits_.push_back(ev); };
    c.on_checkpoint_gone = [this](const std::string&, const hands::Card& card, const std::string& reason) {
      gone_.push_back(card.id + ":" + reason);
    };
    // Runs last, so a tweak can override any default set above.
    if (tweak) tweak(c);
    hub_ = Hub::New(std::move(c));
  }

  // A task whose card was approved and whose browser runs.
  void Running(const std::string& id) {
    // The order matters: the card creates the task, the approval makes it run, and Attach gives it
    // the browser, without which Start is refused. Every task made here shares src_, so its
    // counters add up over tasks.
    hub_->CardShown(TaskCard(id));
    hub_->CardGone(id, "approved");
    hub_->Attach(id, src_);
  }

  // One tick of every stream.
  void Tick() {
    // 250 ms is the frame period the hub uses when frame_every is left at 0. Advancing the clock
    // only posts the due steps; RunUntilIdle is what runs them, and a test that needs a posted but
    // unrun step calls Advance alone.
    clk_->Advance(std::chrono::milliseconds(250));
    ex_->RunUntilIdle();
  }

  // Gives the state, plus "/reason" once the task has ended, as in "ended/timeout". It reads List,
  // so "missing" means not listed: the task may be gone, or kept but past the list's limit.
  std::string State(const std::string& id) {
    auto [tasks, cards] = hub_->List();
    for (const auto& t : tasks)
      if (t.task_id == id) return t.state.str() + (t.ended_reason ? "/" + t.ended_reason->str() : "");
    return "missing";
  }

  // An error that is not a refusal gets its own prefix, so it cannot match an expected "reason:
  // msg" by accident and its text shows in the failure.
  std::string Reason(const base::Error& e) {
    auto* r = AsError(e);
    return r ? r->reason + ": " + r->msg : "not a refusal: " + e.Text();
  }

  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> ex_ = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<RecSink> sink_ = std::make_shared<RecSink>();
  std::shared_ptr<RecSource> src_ = [] {
    auto s = std::make_shared<RecSource>();
    s->shot.jpeg = PatternJpeg(64, 40);
    s->shot.host = "shop.example.com";
    return s;
  }();
  // The defaults let every gate pass; a test changes just the one it is about.
  bool workbench_ = true, secure_ = true, drive_ = true;
  std::pair<bool, std::string> phone_{true, ""};
  std::shared_ptr<Hub> hub_;
  std::mutex mu_;
  std::vector<std::string> events_, states_, ended_, audits_, gone_;
};

// The reason a card goes away decides the task's next state. A task card that is not approved ends
// its task without calling end_task, while a declined or expired delete checkpoint ends the task
// and does call it. Killed or cancelled checkpoints put the task back to running.
TEST_F(HubTest, CardsMoveTheTask) {
  struct Case {
    const char* name;
    bool checkpoint, del;
    std::string reason;
    std::string want;
    bool end_task;
  } cases[] = {
      {"task card approved", false, false, "approved", "running", false},
      {"task card expired", false, false, "expired", "ended/timeout", false},
      {"task card declined", false, false, "declined", "ended/declined", false},
      {"task card killed", false, false, "killed", "ended/stop_everything", false},
      {"task card cancelled", false, false, "cancelled", "ended/stop_everything", false},
      {"checkpoint declined", true, false, "declined", "running", false},
      {"delete checkpoint declined", true, true, "declined", "ended/refused", true},
      {"delete checkpoint expired", true, true, "expired", "ended/refused", true},
      {"delete checkpoint approved", true, true, "approved", "running", false},
      {"delete checkpoint killed", true, true, "killed", "running", false},
      {"delete checkpoint cancelled", true, true, "cancelled", "running", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "call_" + std::to_string(++n);
    ended_.clear();
    gone_.clear();
    hub_->CardShown(TaskCard(id));
    EXPECT_EQ(State(id), "card");
    std::string card = id;
    // For a checkpoint case the task is first approved, and card then names the checkpoint. In the
    // other cases card stays the task's own id, so the shared checks below apply to both.
    if (c.checkpoint) {
      hub_->CardGone(id, "approved");
      card = "cp_" + id;
      hub_->CardShown(CheckpointCard(card, c.del));
      EXPECT_EQ(State(id), "checkpoint");
      auto cps = hub_->Checkpoints();
      // Exactly one checkpoint is open because every earlier case ended its task.
      ASSERT_EQ(cps.size(), 1u);
      EXPECT_EQ(cps[0].task_id, id);
      auto ref = hub_->TaskOf(card);
      ASSERT_TRUE(ref);
      EXPECT_TRUE(ref->checkpoint);
    }
    hub_->CardGone(card, c.reason);
    EXPECT_EQ(State(id), c.want);
    EXPECT_EQ(ended_.size(), c.end_task ? 1u : 0u);
    if (c.checkpoint) EXPECT_THAT(gone_, ElementsAre(card + ":" + c.reason));
    // Once a card is gone it no longer leads to a task, even when the task itself lives on.
    EXPECT_FALSE(hub_->TaskOf(card));
    hub_->End(id, "done");  // the next case's checkpoint goes to its own task
  }
}

// The hub gives a checkpoint to the most recent live task. If that task is taken over, the card
// changes nothing and does not fall back to the older running task.
TEST_F(HubTest, ACheckpointGoesToTheNewestLiveTaskUnlessItIsTakenOver) {
  hub_->CardShown(CheckpointCard("cp_0"));
  EXPECT_TRUE(events_.empty());  // no task: nothing at all
  Running("old");
  Running("new");
  hub_->CardShown(CheckpointCard("cp_1"));
  EXPECT_EQ(State("new"), "checkpoint");
  EXPECT_EQ(State("old"), "running");
  hub_->CardGone("cp_1", "approved");
  ASSERT_TRUE(hub_->TakeoverStart("new", "phone"));
  // An unchanged count after the card proves that no event went out, which the state alone would
  // not show.
  size_t before = events_.size();
  hub_->CardShown(CheckpointCard("cp_2"));
  EXPECT_EQ(events_.size(), before);
  EXPECT_EQ(State("new"), "taken_over");
}

// Tasks 4, 9 and 15 stay live and the other 17 end. The expected order is t15, t9, t4, then the
// ended ones from t19 down to t0.
TEST_F(HubTest, ListKeepsTwentyLiveFirstNewestFirst) {
  for (int i = 0; i < 20; ++i) {
    hub_->CardShown(TaskCard("t" + std::to_string(i)));
    if (i != 4 && i != 9 && i != 15) hub_->End("t" + std::to_string(i), "done");
  }
  auto [tasks, cards] = hub_->List();
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.task_id);
  std::vector<std::string> want = {"t15", "t9", "t4"};
  for (int i = 19; i >= 0; --i)
    if (i != 4 && i != 9 && i != 15) want.push_back("t" + std::to_string(i));
  EXPECT_EQ(ids, want);

  // A 21st task drops the oldest ended one.
  hub_->CardShown(TaskCard("t20"));
  EXPECT_EQ(State("t0"), "missing");
  EXPECT_EQ(hub_->List().first.size(), 20u);
  // With 21 live tasks nothing is dropped, and the list still holds 20.
  for (int i = 21; i < 40; ++i) hub_->CardShown(TaskCard("t" + std::to_string(i)));
  // The live tasks are now t4, t9, t15 and t20 to t39, 23 in all. The list takes the newest 20,
  // t39 down to t20, so the three oldest fall off it.
  auto live = hub_->List().first;
  EXPECT_EQ(live.size(), 20u);
  EXPECT_EQ(live.front().task_id, "t39");
  EXPECT_EQ(State("t4"), "missing");  // past the 20 listed, still kept
  // The card of t4 was never answered, so finding it by card id shows that the task is still held.
  EXPECT_TRUE(hub_->TaskOf("t4"));

  // With Workbench off the list hides the tasks, whatever the hub still holds.
  workbench_ = false;
  EXPECT_TRUE(hub_->List().first.empty());
}

// Each row breaks one condition and leaves the rest passing, so the refusal must come from that
// condition. "nosrc" has a card but no source, which gives the case of a browser not yet started.
TEST_F(HubTest, StartIsGatedInOrder) {
  hub_->CardShown(TaskCard("nosrc"));
  Running("t");
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string task, device, want;
  } cases[] = {
      {"no such task", [] {}, "zz", "phone", "not_found: no such task"},
      {"workbench off", [this] { workbench_ = false; }, "t", "phone",
       "workbench_off: Workbench is not available on this laptop"},
      {"plain link", [this] { secure_ = false; }, "t", "phone",
       "insecure_link: Watch live runs only over the encrypted link"},
      {"relay down", [this] { sink_->up = false; }, "t", "phone",
       "relay_off: the link to your phone is down"},
      {"not paired", [] {}, "t", "stranger", "not_paired: pair Workbench to watch live"},
      {"locked",
       [this] {
         // The phone test's word is "locked_laptop" but the refusal's reason is "laptop_locked";
         // the hub translates between them.
         phone_ = {false, "locked_laptop"};
       },
       "t", "phone", "laptop_locked: the laptop is locked"},
      {"no pairing",
       [this] {
         // This answer leads to the same refusal as a device the paired test rejects.
         phone_ = {false, "pair_workbench"};
       },
       "t", "phone", "not_paired: pair Workbench to watch live"},
      {"no browser yet", [] {}, "nosrc", "phone", "invalid_state: the browser has not started yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row's change; without it the gates would stay broken and later rows
    // would report the wrong one.
    workbench_ = secure_ = sink_->up = true;
    phone_ = {true, ""};
    c.set();
    auto r = hub_->Start(c.task, c.device);
    ASSERT_FALSE(r);
    EXPECT_EQ(Reason(r.error()), c.want);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  hub_->End("t", "done");
  // All gates are open again, so the refusal can come only from the task having ended.
  workbench_ = secure_ = sink_->up = true;
  phone_ = {true, ""};
  EXPECT_EQ(Reason(hub_->Start("t", "phone").error()), "invalid_state: that task is over");
}

// At most two frames may be unacknowledged, so five ticks deliver only frames 1 and 2.
TEST_F(HubTest, FramesStopAtMaxUnackedUntilAcknowledged) {
  Running("t");
  ASSERT_TRUE(hub_->Start("t", "phone"));
  EXPECT_TRUE(hub_->Viewing("t", "phone"));
  for (int i = 0; i < 5; ++i) Tick();
  ASSERT_EQ(sink_->frames.size(), 2u);
  EXPECT_EQ(sink_->frames[0].second.seq, 1);
  EXPECT_EQ(sink_->frames[1].second.seq, 2);
  EXPECT_EQ(src_->captures, 2);  // no capture while the phone is behind

  // The rows build on each other. Acks 3 and 0 are ignored while 2 is the last delivered; ack 1
  // frees one slot for frame 3; a second ack 1 frees nothing; ack 3 then clears all, and frames 4
  // and 5 follow before the limit of two holds again.
  struct Case {
    const char* name;
    int64_t seq;
    size_t frames_after;
  } acks[] = {
      {"above the last delivered", 3, 2},
      {"zero", 0, 2},
      {"the first", 1, 3},
      {"not above the last acknowledged", 1, 3},
      {"the last delivered", 3, 5},
  };
  for (const auto& a : acks) {
    SCOPED_TRACE(a.name);
    // An ignored acknowledgement still succeeds, so a late or repeated one is no error for the
    // phone.
    ASSERT_TRUE(hub_->Ack("t", a.seq));
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(sink_->frames.size(), a.frames_after);
  }
  const auto& f = sink_->frames.back().second;
  EXPECT_EQ(f.seq, 5);
  EXPECT_EQ(f.w, 64);
  EXPECT_EQ(f.h, 40);
  EXPECT_EQ(base::Base64RawUrlDecode(f.sealed), Paint(src_->shot.jpeg, {}, 60)->jpeg);
  EXPECT_EQ(Reason(hub_->Ack("zz", 1).error()), "not_found: no such task");

  // The same phone starting again replaces its stream, numbered from 1.
  ASSERT_TRUE(hub_->Start("t", "phone"));
  Tick();
  EXPECT_EQ(sink_->frames.back().second.seq, 1);
  // Frame 2 uses up the new stream's allowance, so the next tick adds nothing: 5 old frames plus 2
  // new ones make 7.
  Tick();
  Tick();
  EXPECT_EQ(sink_->frames.back().second.seq, 2);
  EXPECT_EQ(sink_->frames.size(), 7u);  // the old stream sent nothing more

  // Ending the task removes its viewers, so an Ack is then refused for having nobody watching
  // rather than for an unknown task.
  hub_->End("t", "done");
  Tick();
  EXPECT_EQ(sink_->frames.size(), 7u);
  EXPECT_EQ(Reason(hub_->Ack("t", 1).error()), "invalid_state: nobody is watching");
}

// The period runs from the start of a step: a shot that takes 100 ms leaves 150 ms to the next one,
// and one slower than the period is followed at once, never overlapped.
TEST_F(HubTest, ASlowCaptureDoesNotStretchThePeriod) {
  src_->clk = clk_;
  // Counted from Start: the step begins at 250 ms and the capture moves the clock to 350. The next
  // step is due at 500, which leaves 150.
  src_->takes = std::chrono::milliseconds(100);
  Running("t");
  ASSERT_TRUE(hub_->Start("t", "phone"));
  Tick();
  ASSERT_EQ(sink_->frames.size(), 1u);
  ASSERT_TRUE(clk_->NextDue());
  EXPECT_EQ(*clk_->NextDue() - clk_->Now(), std::chrono::milliseconds(150));
  ASSERT_TRUE(hub_->Ack("t", 1));
  // The second step begins at 500 ms and its capture ends at 800, past the 750 when the next was
  // due. That step is therefore armed for now. The clock does not move again, so it has not run
  // and the capture count stays at 2.
  src_->takes = std::chrono::milliseconds(300);
  clk_->Advance(std::chrono::milliseconds(150));
  ex_->RunUntilIdle();
  ASSERT_EQ(sink_->frames.size(), 2u);
  ASSERT_TRUE(clk_->NextDue());
  EXPECT_EQ(*clk_->NextDue(), clk_->Now());
  EXPECT_EQ(src_->captures, 2);
}

// Each frame refused as too big lowers the quality by 15, down to a floor of 15. Refused frames do
// not count as unacknowledged, which is why all five ticks make an attempt without any Ack.
TEST_F(HubTest, QualityFallsWhileFramesDoNotFit) {
  Running("t");
  sink_->fail = kErrFrameTooBig;
  ASSERT_TRUE(hub_->Start("t", "phone"));
  for (int i = 0; i < 5; ++i) Tick();
  ASSERT_EQ(sink_->tried.size(), 5u);
  int qualities[] = {60, 45, 30, 15, 15};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(qualities[i]);
    EXPECT_EQ(sink_->tried[i].seq, 1);  // the number is not used up
    EXPECT_EQ(base::Base64RawUrlDecode(sink_->tried[i].sealed),
              Paint(src_->shot.jpeg, {}, qualities[i])->jpeg);
  }
  // Another failure only skips the frame.
  sink_->fail = base::Error("channel: closed");
  Tick();
  EXPECT_EQ(base::Base64RawUrlDecode(sink_->tried.back().sealed), Paint(src_->shot.jpeg, {}, 15)->jpeg);
  sink_->fail.reset();
  Tick();
  ASSERT_EQ(sink_->frames.size(), 1u);
  // Seven attempts in all, yet the first accepted frame is number 1: a number is used up only on
  // delivery.
  EXPECT_EQ(sink_->frames[0].second.seq, 1);
}

// Presence is tested before the capture, so an absent phone costs no screenshot and is dropped on
// its next step.
TEST_F(HubTest, AnAbsentPhoneIsDroppedAndCloseStopsEveryStream) {
  Running("t");
  ASSERT_TRUE(hub_->Start("t", "a"));
  ASSERT_TRUE(hub_->Start("t", "b"));
  sink_->present = false;
  Tick();
  EXPECT_FALSE(hub_->Viewing("t", "a"));
  EXPECT_FALSE(hub_->Viewing("t", "b"));
  EXPECT_EQ(src_->captures, 0);

  sink_->present = true;
  ASSERT_TRUE(hub_->Start("t", "a"));
  clk_->Advance(std::chrono::milliseconds(250));  // the step is posted, not run
  ASSERT_EQ(ex_->Pending(), 1u);
  size_t events = events_.size();
  // The step is already queued when Close is called, so stopping timers is not enough: the queued
  // step must find the hub closed and do nothing when the executor later runs it.
  hub_->Close();
  ex_->RunUntilIdle();
  Tick();
  EXPECT_EQ(src_->captures, 0);
  EXPECT_EQ(events_.size(), events);  // nothing emitted
  EXPECT_EQ(State("t"), "running");   // tasks keep their state
}

// An empty reason counts as the laptop. The first stop fixes the ended reason; a later one with
// another reason succeeds, returns the earlier view and emits nothing.
TEST_F(HubTest, StopMapsItsReasonAndAnEndedTaskAnswersItsFinalView) {
  struct Case {
    std::string reason, want;
  } cases[] = {{"esc", "esc"},
               {"phone", "stopped_phone"},
               {"stop_everything", "stop_everything"},
               {"laptop", "stopped_laptop"},
               {"", "stopped_laptop"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string id = "s" + std::to_string(++n);
    Running(id);
    // Cleared per case, so the check below sees exactly one end_task call for this id.
    ended_.clear();
    auto v = hub_->Stop(id, c.reason);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ended_reason->str(), c.want);
    EXPECT_THAT(ended_, ElementsAre(id));
    size_t events = events_.size();
    auto again = hub_->Stop(id, "phone");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ended_reason->str(), c.want);
    EXPECT_EQ(events_.size(), events);
  }
  EXPECT_EQ(Reason(hub_->Stop("zz", "").error()), "not_found: no such task");
}

// A step of 0 means no step and is left out of the event. A caption of 300 characters is cut to
// 200, and one for an unknown task is dropped without an event or a number.
TEST_F(HubTest, CaptionsCountFromOneAndAreCutToTheContract) {
  Running("t");
  hub_->Caption("t", "first", 0);
  hub_->Caption("t", std::string(300, 'x'), 2);
  hub_->Caption("zz", "nobody", 1);
  std::vector<nodeapi::EventDataWatchCaptions> caps;
  for (const auto& e : events_)
    if (e.rfind("watch.captions ", 0) == 0) {
      // 15 is the length of "watch.captions " with its space, which leaves the bare JSON.
      nodeapi::EventDataWatchCaptions d;
      ASSERT_TRUE(nodeapi::Decode(e.substr(15), &d));
      caps.push_back(d);
    }
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].seq, 1);
  EXPECT_FALSE(caps[0].step);
  EXPECT_EQ(caps[1].seq, 2);
  EXPECT_EQ(caps[1].text.size(), kMaxCaption);
  EXPECT_EQ(caps[1].step, 2);
}

TEST_F(HubTest, TakeOver) {
  Running("t");
  drive_ = false;
  EXPECT_EQ(Reason(hub_->TakeoverStart("zz", "phone").error()), "not_found: no such task");
  EXPECT_EQ(Reason(hub_->TakeoverStart("t", "phone").error()),
            "grant_required: driving from the phone is not enabled at this laptop");
  drive_ = true;
  auto id = hub_->TakeoverStart("t", "phone");
  ASSERT_TRUE(id);
  // 3 characters of "tk_" plus 16 hex digits.
  EXPECT_EQ(id->size(), 19u);
  EXPECT_THAT(*id, testing::MatchesRegex("tk_[0-9a-f]{16}"));
  EXPECT_EQ(src_->takeovers, 1);
  EXPECT_EQ(State("t"), "taken_over");
  EXPECT_EQ(Reason(hub_->TakeoverStart("t", "other").error()),
            "invalid_state: the tab is already taken over");
  EXPECT_EQ(Reason(hub_->TakeoverEnd("t", "tk_0000000000000000").error()),
            "invalid_state: the tab is not taken over");

  // Expiry on the clock hands the tab back.
  clk_->Advance(std::chrono::minutes(10));
  // The take-over ran for the default 10 minutes. No RunUntilIdle is needed here: the expiry does
  // its work when the clock fires the timer, unlike the stream steps.
  EXPECT_EQ(State("t"), "running");
  EXPECT_EQ(src_->handbacks, 1);
  EXPECT_THAT(events_, testing::Contains(testing::HasSubstr(R"("state":"expired")")));
  EXPECT_EQ(Reason(hub_->TakeoverEnd("t", "").error()), "invalid_state: the tab is not taken over");

  // Ended by hand, with any id: the timer is stopped.
  auto again = hub_->TakeoverStart("t", "phone");
  ASSERT_TRUE(again);
  // An empty id ends whichever take-over is running, while a wrong id was refused above.
  auto v = hub_->TakeoverEnd("t", "");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->state.str(), "running");
  size_t events = events_.size();
  // 11 minutes is past the expiry of the ended take-over, so an unstopped timer would show up as a
  // new event.
  clk_->Advance(std::chrono::minutes(11));
  EXPECT_EQ(events_.size(), events);
  EXPECT_THAT(audits_, testing::IsSupersetOf({"takeover_start", "takeover_end"}));

  // The task's end hands a running take-over back.
  ASSERT_TRUE(hub_->TakeoverStart("t", "phone"));
  hub_->End("t", "done");
  // One hand-back each from the expiry, from TakeoverEnd and from the end of the task.
  EXPECT_EQ(src_->handbacks, 3);
}

// The rows run in order on one task. The take-over made in the "take over" row is still held by
// "phone" in those after it, and the last row ends it by switching driving off, so that row must
// stay last.
TEST_F(HubTest, InputIsRefusedOutsideItsRules) {
  Running("t");
  // The delete error is wrapped in another one; the hub must look through the wrapping to answer
  // held_required instead of the general refusal.
  src_->tap_result = base::Fail(kErrDeleteClass.Wrap("browserhand"));
  struct Case {
    const char* name;
    std::function<void()> before;
    // The fields are filled by position: task, take-over id, device, mask id, kind, key, text, x,
    // y. Empty strings keep the places, so reordering InputArgs would silently change these rows.
    InputArgs in;
    std::string want;  // empty: accepted
  } cases[] = {
      {"tap without a take-over",
       [] {},
       {"t", "", "", "", "tap"},
       "invalid_state: the tab is not taken over"},
      {"text for a field never handed over",
       [] {},
       {"t", "", "", "m4", "text", "", "123456"},
       "invalid_state: that field was not handed to you"},
      {"a masked field takes text only",
       [] {},
       {"t", "", "", "m4", "key", "Enter"},
       "invalid_state: a masked field takes text"},
      {"no such task", [] {}, {"zz", "", "", "", "tap"}, "not_found: no such task"},
      {"plain link",
       [this] { secure_ = false; },
       {"t", "", "", "", "tap"},
       "insecure_link: Watch live runs only over the encrypted link"},
      {"take over",
       [this] { ASSERT_TRUE(hub_->TakeoverStart("t", "phone")); },
       {"t", "", "phone", "", "scroll"},
       ""},
      {"another phone",
       [] {},
       {"t", "", "other", "", "scroll"},
       "invalid_state: the tab is held by another phone"},
      {"another take-over id",
       [] {},
       {"t", "tk_1", "", "", "scroll"},
       "invalid_state: the tab is not taken over"},
      {"a tap on a delete",
       [] {},
       {"t", "", "phone", "", "tap", "", "", 0.5, 0.5},
       "held_required: a delete needs your hold at the laptop"},
      {"a tap outside the frame",
       [] {},
       {"t", "", "phone", "", "tap", "", "", 1.5, 0.5},
       "invalid_state: the page did not take that"},
      {"the empty key",
       [] {},
       {"t", "", "phone", "", "key", ""},
       "invalid_state: the page did not take that"},
      {"an unknown kind", [] {}, {"t", "", "phone", "", "swipe"}, "invalid_state: unknown input"},
      {"locked",
       [this] {
         phone_ = {false, "locked_laptop"};
       },
       {"t", "", "phone", "", "scroll"},
       "laptop_locked: the laptop is locked"},
      {"driving switched off ends the take-over",
       [this] { drive_ = false; },
       {"t", "", "phone", "", "scroll"},
       "grant_required: driving from the phone is not enabled at this laptop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link and the phone are restored for each row, but drive_ and the take-over carry over.
    secure_ = true;
    phone_ = {true, ""};
    c.before();
    auto st = hub_->Input(c.in);
    EXPECT_EQ(st ? "" : Reason(st.error()), c.want);
  }
  EXPECT_EQ(State("t"), "running");
}

// The hub learns of masked fields from captured shots, so hand-overs open and close on stream
// steps. One is open at a time, and sending its text closes it at once, without waiting for a
// step.
TEST_F(HubTest, MaskedFieldsAreHandedOverOneAtATimeShorterIdsFirst) {
  Running("t");
  // The order is by id length and then text: m1, m2, m10, where plain text order would put m10
  // before m2. c1 is as short as m1 but is a card field, and it is not handed over.
  src_->shot.masks = {{"m10", "password", 0.1, 0.1, 0.2, 0.05, "Password again"},
                      {"m2", "password", 0.1, 0.3, 0.2, 0.05, "Password"},
                      {"c1", "card", 0.1, 0.5, 0.2, 0.05, ""},
                      {"m1", "otp", 0.1, 0.7, 0.2, 0.05, "Code"}};
  ASSERT_TRUE(hub_->Start("t", "phone"));
  std::vector<std::string> opened;
  auto open_now = [&] {
    std::vector<std::string> ids;
    for (const auto& e : events_)
      if (e.rfind("watch.handover ", 0) == 0 && e.find(R"("state":"open")") != std::string::npos) {
        auto j = nlohmann::json::parse(e.substr(15));
        ids.push_back(j["mask"]["mask_id"]);
      }
    return ids;
  };
  Tick();
  EXPECT_THAT(open_now(), ElementsAre("m1"));
  EXPECT_EQ(State("t"), "handover");
  // Acknowledging each frame keeps the stream under its limit; without new captures the hub would
  // see no change in the masks.
  hub_->Ack("t", 1);
  Tick();
  EXPECT_THAT(open_now(), ElementsAre("m1"));  // nothing new while m1 waits
  const std::string code = "914273";
  ASSERT_TRUE(hub_->Input({"t", "", "phone", "m1", "text", "", code}));
  EXPECT_EQ(State("t"), "running");
  hub_->Ack("t", 2);
  Tick();
  // m1 is still among the shot's masks, yet it is not opened again: a field that has been filled
  // is remembered.
  EXPECT_THAT(open_now(), ElementsAre("m1", "m2"));
  ASSERT_TRUE(hub_->Input({"t", "", "", "m2", "text", "", "hunter2"}));  // the laptop: any viewer acts
  hub_->Ack("t", 3);
  Tick();
  EXPECT_THAT(open_now(), ElementsAre("m1", "m2", "m10"));
  EXPECT_EQ(hub_->SecretSite("t"), "shop.example.com");
  // A field that leaves the page closes its hand-over.
  src_->shot.masks.clear();
  hub_->Ack("t", 4);
  Tick();
  EXPECT_EQ(State("t"), "running");
  // Both texts went through TypeMasked and none through Type. m10 left the page before anything
  // was sent for it, so it has no entry.
  EXPECT_THAT(src_->calls, ElementsAre("masked:m1", "masked:m2"));
  // The typed text may not appear in an event, whatever the event's kind.
  for (const auto& e : events_) {
    EXPECT_EQ(e.find(code), std::string::npos) << e;
    EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
  }
}

// "  *.Example.COM:443 " is reduced to "example.com" before comparing. A host below it must end in
// a dot plus that name, so "badexample.com" fails, as does a host that merely begins with the
// pattern. A pattern left empty, such as "*.", allows nothing.
TEST(HostAllowed, MatchesHostsAsText) {
  struct Case {
    const char* pattern;
    const char* host;
    bool want;
  } cases[] = {
      {"  *.Example.COM:443 ", "shop.example.com", true},
      {"  *.Example.COM:443 ", "example.com", true},
      {"  *.Example.COM:443 ", "badexample.com", false},
      {"example.com", "a.b.example.com", true},
      {"example.com", "example.com.evil.test", false},
      {"", "example.com", false},
      {"*.", "example.com", false},
      {"[::1]:8080", "[::1]", false},  // an address with colons keeps them
      {"[::1]", "[::1]", true},
      {"shop.example.com", "Shop.Example.Com", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostAllowed(c.pattern, c.host), c.want) << c.pattern << " / " << c.host;
}

TEST(ToMask, KnownKindsAndShortLabels) {
  // "secret" is not a kind the contract knows, so it becomes "other", and the 50-character label
  // is cut to 40.
  auto m = ToMask({"m1", "secret", 0.1, 0.2, 0.3, 0.4, std::string(50, 'l')});
  EXPECT_EQ(m.kind.str(), "other");
  EXPECT_EQ(m.label->size(), kMaxLabel);
  // An empty label is left out rather than sent as an empty string.
  EXPECT_FALSE(ToMask({"m1", "otp", 0, 0, 1, 1, ""}).label);
}

}  // namespace
}  // namespace quiv::watch
