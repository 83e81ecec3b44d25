/*
 * Drives the controller with a recording link, a clock moved by hand and an executor run on
 * demand, so the 120 s and 600 s limits are tested without waiting. A test typically calls Ready,
 * changes an input, then compares the recorded calls and the words from State. Take empties the
 * record while Count leaves it, so a later expectation depends on which was used before. Setting
 * busy or open on the fake has no effect until something causes the next evaluation.
 */
#include "internal/presence/controller.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/clock/manual.h"

namespace quiv::presence {
namespace {

using std::chrono::seconds;

// Records every call in order; Busy, LinkOpen and the optional operations are set by the test.
class FakeLink : public Link {
 public:
  // Busy, LinkOpen and Offers leave no entry in calls, so expected lists hold only the operations
  // that act.
  bool Busy() override {
    std::lock_guard<std::mutex> l(mu);
    return busy;
  }
  void Close(clock::Duration g) override { Note("Close" + Secs(g)); }
  void Declare(const std::string& w) override {
    Note("Declare " + w);
    // Runs with the fake's mu released but the controller's act_ held. The hook may call Poke, but
    // a setter would wait for act_ for ever.
    if (on_declare) on_declare();
  }
  bool LinkOpen() override {
    std::lock_guard<std::mutex> l(mu);
    return open;
  }
  void Open() override { Note("Open"); }
  void Summon() override { Note("Summon"); }
  bool Offers(Extra e) override {
    std::lock_guard<std::mutex> l(mu);
    // Clearing hidden withdraws CloseHidden alone; clearing extras withdraws all three operations.
    return extras && (e != Extra::kCloseHidden || hidden);
  }
  void CloseHidden(clock::Duration g) override { Note("CloseHidden" + Secs(g)); }
  void PollOnce() override { Note("PollOnce"); }
  void CatchUpOnce() override { Note("CatchUpOnce"); }

  // The calls since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(calls, {});
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    // Matches by prefix, so "Declare" counts both words and "Close" would count "CloseHidden 2s"
    // as well.
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  std::mutex mu;
  bool busy = false, open = false, extras = true, hidden = true;
  std::function<void()> on_declare;  // runs inside an evaluation
  std::vector<std::string> calls;

 private:
  static std::string Secs(clock::Duration g) {
    return " " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(g).count()) + "s";
  }
  void Note(std::string c) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(c));
  }
};

using Calls = std::vector<std::string>;

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void Make() {
    c = Controller::New(Config{clk, link, ex, [this] { changes++; }});
  }
  // Face attached, signed in, awake, nothing shown; the calls so far forgotten.
  void Ready() {
    c->SetFace(true);
    // This evaluation ends in row 7 with a face attached, so a test starts with the hidden poll
    // already armed unless extras is off.
    c->SetSignedIn(true);
    link->Take();
    changes = 0;
  }
  std::pair<std::string, std::string> Words() {
    auto s = c->State();
    return {s.declared, s.link};
  }

  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<clock::ManualExecutor> ex = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<Controller> c;
  std::atomic<int> changes{0};
};

TEST_F(PresenceTest, StartsSignedOutAndClosedYetDeclaresOnEveryEvaluation) {
  EXPECT_EQ(Words(), (std::pair<std::string, std::string>{"none", "closed"}));
  c->SetFace(true);
  // Signed out is row 3 whatever else holds, so the plain Close is used although the fake offers
  // CloseHidden.
  EXPECT_EQ(link->Take(), (Calls{"Declare inactive", "Close 2s"}));
  EXPECT_EQ(Words(), (std::pair<std::string, std::string>{"none", "closed"}));
  c->SetPanel(true);
  EXPECT_EQ(link->Take(), (Calls{"Declare inactive", "Close 2s"}));
  c->SetSignedIn(true);
  EXPECT_EQ(Words(), (std::pair<std::string, std::string>{"active", "open"}));
  // Nothing changed, yet the word is declared again.
  c->CloseWindow("unknown");
  c->CloseWindow("unknown");
  // One comes from SetSignedIn and two from closing an unknown id, which changes nothing but still
  // evaluates.
  EXPECT_EQ(link->Count("Declare active"), 3);
  c->SetSignedIn(false);
  EXPECT_EQ(Words(), (std::pair<std::string, std::string>{"none", "closed"}));
  EXPECT_EQ(link->Take().back(), "Close 2s");
  EXPECT_EQ(changes, 0);  // setters never call back
}

TEST_F(PresenceTest, SummonRules) {
  Ready();
  // The step from hidden to shown with no active window is what summons; the second call below has
  // no such step.
  EXPECT_EQ(c->SetPanel(true), "active");
  EXPECT_EQ(link->Take(), (Calls{"Declare active", "Summon"}));
  EXPECT_EQ(c->SetPanel(true), "active");  // shown a second time: no summon
  EXPECT_EQ(link->Take(), (Calls{"Declare active", "Open"}));
  c->SetPanel(false);
  link->Take();

  // A window gaining focus with the panel hidden and no other window active.
  EXPECT_EQ(c->SetWindow("w1", "news", true, true, false), "active");
  EXPECT_EQ(link->Take(), (Calls{"Declare active", "Summon"}));
  // A second window while the first is active does not summon.
  c->SetWindow("w2", "chat", true, true, false);
  EXPECT_EQ(link->Take(), (Calls{"Declare active", "Open"}));
  // The panel shown while a window is focused: Open.
  c->SetPanel(true);
  EXPECT_EQ(link->Take(), (Calls{"Declare active", "Open"}));
  c->SetPanel(false);
  link->Take();
  // A window focused while the panel is shown does not summon either.
  c->CloseWindow("w1");
  c->CloseWindow("w2");
  c->SetPanel(true);
  link->Take();
  c->SetWindow("w3", "x", true, true, false);
  EXPECT_EQ(link->Take(), (Calls{"Declare active", "Open"}));
}

TEST_F(PresenceTest, StageTimersAt120And600Seconds) {
  Ready();
  auto t0 = clk->Now();
  // An unfocused window starts at stage 1, so the word is active until its count reaches 120 s.
  c->SetWindow("w", "news", true, false, false);
  EXPECT_EQ(Words().first, "active");
  // The sum is 120 - 90, so the first timer is due at 30 s.
  EXPECT_EQ(clk->NextDue(), t0 + seconds(120) - seconds(30) * 3);  // the catch-up comes first
  link->Take();
  clk->Advance(seconds(119));
  EXPECT_EQ(Words().first, "active");
  EXPECT_EQ(changes, 0);
  link->Take();
  clk->Advance(seconds(1));
  // At exactly 120 s the window turns idle: the word drops to inactive but the link stays open. A
  // timer caused it, so the change callback runs.
  EXPECT_EQ(Words(), (std::pair<std::string, std::string>{"inactive", "open"}));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(link->Take().back(), "Open");
  // The second stage wait is 600 - 120 = 480 s, so this stops one second short. At 600 s only the
  // link word changes, which is enough for a second callback.
  clk->Advance(seconds(479));
  EXPECT_EQ(Words().second, "open");
  clk->Advance(seconds(1));
  EXPECT_EQ(Words(), (std::pair<std::string, std::string>{"inactive", "closed"}));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(link->Take().back(), "CloseHidden 2s");
  // Past 600 s no stage timer is left: only the hidden poll.
  EXPECT_EQ(clk->Pending(), 1u);
  EXPECT_EQ(clk->NextDue(), clk->Now() + seconds(60));
}

TEST_F(PresenceTest, RepeatedUnfocusedReportKeepsItsCount) {
  Ready();
  c->SetWindow("w", "news", true, false, false);
  clk->Advance(seconds(100));
  c->SetWindow("w", "news", true, false, false);
  // 100 + 20 reaches 120 s from the first report. Had the second report restarted the count, it
  // would stand at 20 s and the word would still be active.
  clk->Advance(seconds(20));
  EXPECT_EQ(Words().first, "inactive");
  // Focus and unfocus again restarts it.
  c->SetWindow("w", "news", true, true, false);
  // The focus report set since to zero, so this one counts from 0 s and 119 s later the window is
  // still active.
  c->SetWindow("w", "news", true, false, false);
  clk->Advance(seconds(119));
  EXPECT_EQ(Words().first, "active");
}

TEST_F(PresenceTest, MinimisedIsHiddenAndSnapshotSorted) {
  Ready();
  c->SetWindow("b", "two", true, true, true);  // minimised: hidden, focus stored false
  c->SetWindow("a", "one", false, true, false);
  c->SetWindow("c", "three", true, false, false);
  // The windows live in a std::map, so b, a, c comes out as a, b, c.
  auto s = c->State();
  ASSERT_EQ(s.windows.size(), 3u);
  EXPECT_EQ(s.windows[0].id, "a");
  EXPECT_FALSE(s.windows[0].focused);
  EXPECT_EQ(s.windows[1].id, "b");
  EXPECT_FALSE(s.windows[1].visible);
  EXPECT_FALSE(s.windows[1].focused);
  EXPECT_TRUE(s.windows[2].visible);
  // The two windows left are hidden, so nothing keeps the link open.
  c->CloseWindow("c");
  EXPECT_EQ(Words(), (std::pair<std::string, std::string>{"inactive", "closed"}));
}

TEST_F(PresenceTest, LastFaceGoneForgetsWindowsAndClosesPlainly) {
  Ready();
  c->SetPanel(true);
  c->SetWindow("w", "news", true, false, false);
  link->Take();
  c->SetFace(false);
  auto s = c->State();
  EXPECT_TRUE(s.windows.empty());
  EXPECT_FALSE(s.panel);
  // Row 7 without a face takes the plain Close, even though CloseHidden is offered.
  EXPECT_EQ(link->Take(), (Calls{"Declare inactive", "Close 2s"}));
  EXPECT_EQ(clk->Pending(), 0u);  // no stage timer, no poll, no catch-up
  c->SetFace(true);
  // Shows that the panel flag itself was cleared and not just masked while no face was attached.
  EXPECT_FALSE(c->State().panel);
}

TEST_F(PresenceTest, TurnHoldsThenClosesTenSecondsAfterItEnds) {
  Ready();
  c->SetPanel(true);
  link->busy = true;
  link->open = true;
  // The first evaluation to see busy: nothing is visible, so it is row 4 and the links stay open.
  c->SetPanel(false);
  EXPECT_EQ(Words().second, "held_for_turn");
  EXPECT_EQ(link->Take(), (Calls{"Declare active", "Summon", "Declare inactive", "Open"}));
  link->busy = false;
  // Row 5: the turn is over but the connection is open, so the 10 s hold is armed here.
  c->Poke();  // the link's activity hook
  ex->RunUntilIdle();
  EXPECT_EQ(Words().second, "held_for_turn");
  EXPECT_EQ(link->Take(), (Calls{"Declare inactive", "Open"}));
  c->Poke();
  ex->RunUntilIdle();
  EXPECT_EQ(Words().second, "held_for_turn");  // row 6: the hold runs
  clk->Advance(seconds(9));
  EXPECT_EQ(Words().second, "held_for_turn");
  link->Take();
  // The hold fires and leaves its slot empty, so row 7 closes although the fake still reports an
  // open connection.
  clk->Advance(seconds(1));
  EXPECT_EQ(Words().second, "closed");
  EXPECT_EQ(link->Take(), (Calls{"Declare inactive", "CloseHidden 2s"}));
  // Setters do not count here; the step from held to closed does, because a timer made it.
  EXPECT_GE(changes, 1);
}

TEST_F(PresenceTest, TurnEndingWithNoConnectionClosesAtOnce) {
  Ready();
  link->busy = true;
  c->Poke();
  ex->RunUntilIdle();
  EXPECT_EQ(Words().second, "held_for_turn");
  link->busy = false;
  // Rows 5 and 6 both need an open connection, so the end of the turn leads straight to row 7.
  link->open = false;
  c->Poke();
  ex->RunUntilIdle();
  EXPECT_EQ(Words().second, "closed");
  EXPECT_EQ(clk->Pending(), 1u);  // the hidden poll, no hold
}

TEST_F(PresenceTest, SleepDuringTurnClosesAtOnceAndCallsBack) {
  Ready();
  link->busy = true;
  link->open = true;
  c->SetPanel(true);
  link->Take();
  bool done = false;
  // Sleep is tested before busy, so the turn in flight gets no hold.
  c->Sleep([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(link->Take(), (Calls{"Declare inactive", "Close 2s"}));
  EXPECT_TRUE(c->State().asleep);
  // The panel flag survives sleep, so waking returns to row 1 without a new report.
  c->Wake();
  EXPECT_EQ(Words(), (std::pair<std::string, std::string>{"active", "open"}));
  c->Quit();
  EXPECT_EQ(Words().second, "closed");
}

TEST_F(PresenceTest, HiddenPollAndCatchUpTimers) {
  Ready();
  c->SetPanel(false);  // hidden with a face: poll armed
  link->Take();
  clk->Advance(seconds(60));
  // The poll comes before the evaluation, which finds row 7 again and arms the next 60 s.
  EXPECT_EQ(link->Take(), (Calls{"PollOnce", "Declare inactive", "CloseHidden 2s"}));
  clk->Advance(seconds(60));
  EXPECT_EQ(link->Count("PollOnce"), 1);
  link->Take();
  c->SetPanel(true);  // visible: the poll stops, the catch-up runs every 30 s
  link->Take();
  // The catch-up has fired once, at 30 s, and is next due at 60 s.
  clk->Advance(seconds(59));
  EXPECT_EQ(link->Count("PollOnce"), 0);
  EXPECT_EQ(link->Count("CatchUpOnce"), 1);
  clk->Advance(seconds(1));
  EXPECT_EQ(link->Count("CatchUpOnce"), 2);
  EXPECT_EQ(changes, 0);  // nothing changed the words
  c->SetPanel(false);
  clk->Advance(seconds(30));
  // The record was not emptied in between, so 2 means that no third catch-up came after the panel
  // was hidden.
  EXPECT_EQ(link->Count("CatchUpOnce"), 2);
}

TEST_F(PresenceTest, WithoutOptionalOperations) {
  // Set before Ready so that its evaluations do not arm the hidden poll.
  link->extras = false;
  Ready();
  c->SetPanel(true);
  c->SetPanel(false);
  EXPECT_EQ(link->Take().back(), "Close 2s");
  EXPECT_EQ(clk->Pending(), 0u);
}

TEST_F(PresenceTest, BurstOfPokesGivesAtMostTwoEvaluations) {
  Ready();
  // The first poke posts the task and the rest set the pending flag, which RunPokes clears before
  // it evaluates, so one evaluation covers them all.
  for (int i = 0; i < 1000; i++) c->Poke();
  ex->RunUntilIdle();
  EXPECT_LE(link->Count("Declare"), 2);
  EXPECT_GE(link->Count("Declare"), 1);
  // Pokes that arrive while an evaluation runs give one more, not one each.
  link->Take();
  bool burst = false;
  link->on_declare = [&] {
    // Without this guard each evaluation would ask for another and RunPokes would not end.
    if (std::exchange(burst, true)) return;
    for (int i = 0; i < 1000; i++) c->Poke();
  };
  c->Poke();
  // The burst posts no task of its own; RunPokes goes round a second time inside the one already
  // running.
  EXPECT_EQ(ex->RunUntilIdle(), 1u);
  EXPECT_EQ(link->Count("Declare"), 2);
}

TEST_F(PresenceTest, PokeChangeCallsBack) {
  Ready();
  link->busy = true;
  c->Poke();
  ex->RunUntilIdle();
  // The declared word stays inactive; the link word going from closed to held_for_turn is the
  // change.
  EXPECT_EQ(changes, 1);
  c->Poke();
  ex->RunUntilIdle();
  EXPECT_EQ(changes, 1);  // unchanged words: no call
}

}  // namespace
}  // namespace quiv::presence
