/*
 * Checks the motion code in three layers: the easing curves against an independent solver, the
 * pure Opening and Growth plans at chosen times, and Motion with a fake Native underneath. No real
 * window or clock takes part. A test starts a run with Begin, or with Open or Grow, which also go
 * through Native::Drive, then plays the driver itself by passing elapsed times to StepRun and
 * reporting Ended. Completion callbacks land in a shared list only once the manual executor runs,
 * so the tests drain it before reading results.
 */
#include "internal/winmotion/winmotion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quiv::winmotion {
namespace {

using std::chrono::milliseconds;

// The curve's y at x = t found by plain bisection on the parameter to 1e-13: a reference that shares
// nothing with the Newton path.
double Reference(const Curve& c, double t) {
  // A cubic Bezier coordinate whose end points are fixed at 0 and 1, so only the two inner control
  // values a and b are passed.
  auto poly = [](double s, double a, double b) {
    return 3 * s * (1 - s) * (1 - s) * a + 3 * s * s * (1 - s) * b + s * s * s;
  };
  double lo = 0, hi = 1;
  // Keeps the wanted parameter between lo and hi, which relies on x rising with the parameter. The
  // answer is then y at that parameter, not at t itself.
  while (hi - lo > 1e-13) {
    double mid = (lo + hi) / 2;
    (poly(mid, c.x1, c.x2) < t ? lo : hi) = mid;
  }
  return poly((lo + hi) / 2, c.y1, c.y2);
}

TEST(CurveTest, MatchesTheCssEaseAndClamps) {
  // CSS "ease" at one half, as browsers compute it.
  EXPECT_NEAR(kOpeningAlpha.At(0.5), 0.8024033877, 1e-6);
  for (const Curve& c : {kOpeningAlpha, kOpeningLift, kGrowth}) {
    for (double t : {0.01, 0.1, 0.25, 0.4, 0.5, 0.75, 0.9, 0.999})
      EXPECT_NEAR(c.At(t), Reference(c, t), 1e-6) << t;
  }
  EXPECT_EQ(kOpeningAlpha.At(-1), 0);
  EXPECT_EQ(kOpeningAlpha.At(2), 1);
}

TEST(PlanTest, OpeningAndGrowthAtTheirEnds) {
  // The Step initialisers below are positional: way, lift, alpha, card, done, hold. A -1 for card
  // means the plan leaves the card's alpha alone.
  struct Case {
    const char* what;
    Step got;
    Step want;
  } cases[] = {
      {"open attached 0", Opening(milliseconds(0), true, false), {1, 8, 0, -1, false, false}},
      {"open attached 220", Opening(milliseconds(220), true, false), {1, 0, 1, -1, true, false}},
      {"open reduced 0", Opening(milliseconds(0), true, true), {1, 0, 0, -1, false, false}},
      {"open detached 0", Opening(milliseconds(0), false, false), {1, 0, 0, -1, false, false}},
      {"grow card 0", Growth(milliseconds(0), true, true), {0, 0, 0, 1, false, false}},
      {"grow card 340", Growth(milliseconds(340), true, true), {1, 0, 1, 0, true, false}},
      {"fade 0", Growth(milliseconds(0), false, false), {1, 0, 0, -1, false, false}},
      {"fade 220", Growth(milliseconds(220), false, false), {1, 0, 1, -1, true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(c.got.way, c.want.way, 1e-9) << c.what;
    EXPECT_NEAR(c.got.lift, c.want.lift, 1e-9) << c.what;
    EXPECT_NEAR(c.got.alpha, c.want.alpha, 1e-9) << c.what;
    EXPECT_NEAR(c.got.card, c.want.card, 1e-9) << c.what;
    EXPECT_EQ(c.got.done, c.want.done) << c.what;
  }
  // Opaque once 40 % of the way is covered, while the frame is still growing.
  Step mid = Growth(milliseconds(100), true, true);
  EXPECT_LT(mid.way, 1);
  // The frame's progress drives the alpha, not the time: a way of 0.2 would give 0.5, and 0.4 or
  // more gives 1.
  EXPECT_EQ(mid.alpha, std::min(1.0, mid.way / 0.4));
  // Reduced motion only fades: never a lift on the way.
  for (int ms = 0; ms <= 220; ms += 20) EXPECT_EQ(Opening(milliseconds(ms), true, true).lift, 0);
}

// Stands in for the platform: it logs simple calls as text and drive requests as records, and
// answers with values a test can change. Handles are really C strings here, so the log can name
// the window.
class FakeNative final : public Native {
 public:
  void SetAlpha(Handle win, double a) override {
    // std::to_string prints six decimals, hence the "0.000000" in the expected log.
    calls.push_back("alpha " + Name(win) + " " + std::to_string(a));
  }
  void Settle(Handle win) override { calls.push_back("settle " + Name(win)); }
  void Stage(Handle win, Handle card, bool grow) override {
    calls.push_back("stage " + Name(win) + " " + Name(card) + (grow ? " grow" : ""));
  }
  bool Frame(Handle win, Rect& out) override {
    if (!win) return false;
    out = frame;
    return true;
  }
  bool SameScreen(Handle, Handle) override { return true; }
  bool Drive(std::uint64_t id, Handle win, Handle, bool chrome, bool fresh, bool page, const Rect& from,
             const Rect& to) override {
    if (!win) return false;
    // Recorded before drive_ok is returned, so a refused run still leaves its id for the test to
    // use. A null window is turned away earlier and leaves no record.
    driven.push_back({id, chrome, fresh, page, from, to});
    return drive_ok;
  }
  static std::string Name(Handle h) { return h ? static_cast<const char*>(h) : "-"; }
  struct Driven {
    std::uint64_t id;
    bool chrome, fresh, page;
    Rect from, to;
  };
  std::vector<std::string> calls;
  std::vector<Driven> driven;
  Rect frame{10, 20, 380, 560};
  bool drive_ok = true;
};

class MotionTest : public ::testing::Test {
 protected:
  Handle panel = const_cast<char*>("panel");
  Handle rooms = const_cast<char*>("rooms");
  FakeNative native;
  std::shared_ptr<clock::ManualExecutor> tasks = std::make_shared<clock::ManualExecutor>();
  // Declared after native and tasks because members are built in order and this one takes both.
  Motion motion{&native, tasks};
  std::vector<bool> thens;
  std::function<void(bool)> Then() {
    return [this](bool landed) { thens.push_back(landed); };
  }
};

TEST_F(MotionTest, AHeldRunWaitsForThePageButNeverLongerThanSixtyMs) {
  // -1 stands for a page that never reports; the other pass reports after 20 ms.
  for (Duration fresh_at : {Duration(-1), Duration(milliseconds(20))}) {
    auto id = motion.Begin(
        rooms, nullptr, [](Duration e) { return Growth(e, true, false); }, true, nullptr);
    if (fresh_at >= Duration::zero()) {
      motion.Fresh(id, fresh_at);
      motion.Fresh(id, milliseconds(40));  // only the first report counts
    }
    // The growth's own clock starts when the hold ends. With a report at 20 ms the 340 ms growth
    // is done at 360 ms; without one it is held for 60 ms and done at 400 ms.
    const Duration wait = fresh_at >= Duration::zero() ? fresh_at : Duration(milliseconds(60));
    Step s;
    ASSERT_TRUE(motion.StepRun(id, wait - milliseconds(1), s));
    EXPECT_TRUE(s.hold);
    EXPECT_EQ(s.way, 0);
    ASSERT_TRUE(motion.StepRun(id, wait + milliseconds(339), s));
    EXPECT_FALSE(s.done);
    EXPECT_FALSE(s.hold);
    ASSERT_TRUE(motion.StepRun(id, wait + milliseconds(340), s));
    EXPECT_TRUE(s.done);
    motion.Ended(id);
  }
}

TEST_F(MotionTest, GenerationsMakeOlderRunsStaleAndCardsLand) {
  auto first = motion.Begin(
      panel, nullptr, [](Duration e) { return Opening(e, true, false); }, false, Then());
  auto second = motion.Begin(
      panel, nullptr, [](Duration e) { return Opening(e, true, false); }, false, Then());
  Step s;
  // A second Begin on the same window replaces the first run, whose next step is refused.
  EXPECT_FALSE(motion.StepRun(first, milliseconds(10), s));
  EXPECT_TRUE(motion.StepRun(second, milliseconds(10), s));
  // The rooms window grows out of the fading panel: the panel's run lands at its next frame.
  auto grow = motion.Begin(
      rooms, panel, [](Duration e) { return Growth(e, true, true); }, false, Then());
  EXPECT_TRUE(motion.Lent(panel));
  ASSERT_TRUE(motion.StepRun(second, milliseconds(20), s));
  // Done at 20 ms instead of the usual 220, because the panel now belongs to the growth as its
  // card. The alpha of -1 keeps this run from setting the panel's alpha as well.
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.alpha, -1);
  // A cancel on the card leaves it alone from then on, and the window still finishes.
  motion.Cancel(panel);
  ASSERT_TRUE(motion.StepRun(grow, milliseconds(340), s));
  EXPECT_EQ(s.card, -1);
  EXPECT_TRUE(s.done);
  EXPECT_FALSE(motion.Lent(panel));

  motion.Ended(first);         // stale: false
  motion.Ended(second);        // landed, not finished by itself: false
  motion.Ended(grow);          // finished and current: true
  motion.Ended(grow);          // gone: nothing
  EXPECT_TRUE(thens.empty());  // only ever in tasks of their own
  tasks->RunUntilIdle();
  EXPECT_EQ(thens, (std::vector<bool>{false, false, true}));
}

TEST_F(MotionTest, ControllerOperationsReachTheDriver) {
  // Null windows must not reach the native side: the call log checked at the end has no entry for
  // these two.
  motion.Prepare(nullptr);
  motion.Settle(nullptr);
  motion.Prepare(panel);
  EXPECT_TRUE(motion.Open(panel, true, false, Then()));
  ASSERT_EQ(native.driven.size(), 1u);
  // An opening keeps the window where it is, so both ends are its current frame.
  EXPECT_EQ(native.driven[0].from, native.frame);
  EXPECT_EQ(native.driven[0].to, native.frame);
  EXPECT_FALSE(native.driven[0].chrome);
  EXPECT_FALSE(motion.Open(nullptr, true, false, Then()));

  Rect before;
  EXPECT_TRUE(motion.Stage(rooms, panel, true, before));
  EXPECT_EQ(before, native.frame);
  const Rect to{100, 100, 900, 700};
  EXPECT_TRUE(motion.Grow(rooms, panel, true, true, Then(), to));
  ASSERT_EQ(native.driven.size(), 2u);
  EXPECT_EQ(native.driven[1].from, native.frame);  // from the card's frame, where staging put it
  EXPECT_EQ(native.driven[1].to, to);
  EXPECT_TRUE(native.driven[1].chrome && native.driven[1].fresh && native.driven[1].page);
  EXPECT_TRUE(motion.Grow(rooms, panel, false, false, Then(), to));
  EXPECT_EQ(native.driven[2].from, to);  // a fade starts at its end frame
  EXPECT_FALSE(native.driven[2].page);

  // A driver that cannot start forgets the run: no then, ever.
  native.drive_ok = false;
  EXPECT_FALSE(motion.Grow(rooms, nullptr, false, false, Then(), to));
  // The refused run is already forgotten, so reporting its end must queue no callback.
  motion.Ended(native.driven.back().id);
  motion.Settle(rooms);
  EXPECT_EQ(native.calls,
            (std::vector<std::string>{"alpha panel 0.000000", "stage rooms panel grow", "settle rooms"}));
  tasks->RunUntilIdle();
  // The three runs that did start were never reported as ended, so their callbacks have not been
  // queued either.
  EXPECT_TRUE(thens.empty());
}

TEST_F(MotionTest, ThePlainCallbacksReachTheDefaultTable) {
  SetDefault(&motion);
  auto id = motion.Begin(
      panel, nullptr, [](Duration e) { return Opening(e, true, false); }, false, Then());
  // The -9 values are markers that show whether a step wrote to the record.
  StepRecord r{-9, -9, -9, -9, -9};
  EXPECT_EQ(WinmotionStep(id + 100, &r, 0.1), 0);
  EXPECT_EQ(r.way, -9);  // left alone
  // These callbacks take seconds: 0.22 is the opening's full 220 ms, so this step is the last one
  // and the later end counts as landed.
  EXPECT_EQ(WinmotionStep(id, &r, 0.22), 1);
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.alpha, 1);
  WinmotionFresh(id, 0.01);
  WinmotionEnded(id);
  tasks->RunUntilIdle();
  EXPECT_EQ(thens, (std::vector<bool>{true}));
  // Must be cleared before the fixture destroys motion, or the default would point to a dead
  // object. With no default set, even a known id steps to 0.
  SetDefault(nullptr);
  EXPECT_EQ(WinmotionStep(id, &r, 0.1), 0);
}

}  // namespace
}  // namespace quiv::winmotion
