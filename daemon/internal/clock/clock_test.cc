/*
 * Checks the clocks, the ticker and the latch, mostly on a ManualClock, so time moves only when a
 * test says so and timer callbacks run inside Advance or Set on the calling thread. Tests with a
 * second thread first wait for a timer to be pending, or for a future, rather than sleeping. The
 * SkewedClock tests put a shifted clock on a manual base and move either one, to show that a timer
 * reachable from both sides runs once. The RealClock tests use real time with generous bounds, or
 * a ManualExecutor that holds tasks until told to run them.
 */
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/clock/clock.h"
#include "internal/clock/latch.h"
#include "internal/clock/manual.h"
#include "internal/clock/skewed.h"
#include "internal/clock/ticker.h"

namespace quiv::clock {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, StartsAtFixedTimeAndStandsStill) {
  ManualClock c;
  EXPECT_EQ(base::FormatRFC3339(c.Now()), "2026-01-01T00:00:00Z");
  EXPECT_EQ(c.Now(), c.Now());
  c.Advance(1500ms);
  EXPECT_EQ(base::FormatRFC3339Millis(c.Now()), "2026-01-01T00:00:01.500Z");
}

TEST(ManualClock, FiresInDueOrderThenCreationOrder) {
  ManualClock c;
  std::vector<std::string> order;
  c.AfterFunc(3s, [&] { order.push_back("c3"); });
  c.AfterFunc(1s, [&] { order.push_back("a1"); });
  c.AfterFunc(2s, [&] { order.push_back("b2-first"); });
  c.AfterFunc(2s, [&] { order.push_back("b2-second"); });
  c.AfterFunc(10s, [&] { order.push_back("late"); });
  EXPECT_EQ(c.Pending(), 5u);
  // Timers were created in the order 3s, 1s, 2s, 2s, 10s. Advancing to 3s runs four of them by due
  // time, the two at 2s in the order they were armed, and leaves the one at 10s, which is 7s away
  // from the new time.
  c.Advance(3s);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b2-first", "b2-second", "c3"}));
  EXPECT_EQ(c.Pending(), 1u);
  EXPECT_EQ(c.NextDue(), c.Now() + 7s);
}

TEST(ManualClock, DueEqualToTargetFiresAndZeroAdvanceFiresDue) {
  ManualClock c;
  int fired = 0;
  c.AfterFunc(5s, [&] { ++fired; });
  c.Advance(4999ms);
  EXPECT_EQ(fired, 0);
  // 4999ms + 1ms lands exactly on the 5s due time, so the comparison with the target must include
  // equality.
  c.Advance(1ms);
  EXPECT_EQ(fired, 1);
  c.AfterFunc(0s, [&] { ++fired; });
  c.AfterFunc(-1s, [&] { ++fired; });
  auto before = c.Now();
  // The zero and negative timers were not run by AfterFunc itself. They wait for the next Advance,
  // even one of 0s, which takes the count from 1 to 3 without moving the time.
  c.Advance(0s);
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(c.Now(), before);
}

TEST(ManualClock, StopBeforeAndAfterFiring) {
  ManualClock c;
  int fired = 0;
  auto t = c.AfterFunc(1s, [&] { ++fired; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  c.Advance(2s);
  EXPECT_EQ(fired, 0);
  auto u = c.AfterFunc(1s, [&] { ++fired; });
  c.Advance(1s);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(u->Stop());
  EXPECT_EQ(c.Pending(), 0u);
}

TEST(ManualClock, CallbackSeesDueTimeAndMayUseTheClock) {
  ManualClock c;
  auto start = c.Now();
  std::vector<Duration> ticks;
  // A ticker that re-arms itself: every tick inside the span fires within one Advance.
  std::function<void()> tick = [&] {
    ticks.push_back(c.Now() - start);
    // Now inside a callback is that timer's due time, not the target of the Advance, so each new
    // timer is due exactly 1s after the last. The lambda refers to itself through tick, which must
    // therefore outlive every pending copy.
    if (ticks.size() < 10) c.AfterFunc(1s, tick);
  };
  c.AfterFunc(1s, tick);
  std::shared_ptr<Timer> victim = c.AfterFunc(2500ms, [&] { ADD_FAILURE() << "stopped timer ran"; });
  c.AfterFunc(2s, [&] { EXPECT_TRUE(victim->Stop()); });
  // Ticks run at 1s, 2s and 3s. The callback at 2s stops the victim due at 2.5s, so a timer can be
  // cancelled during the same Advance that would have reached it. The tick armed at 3s is due at
  // 4s, past the 3.5s target, and is the one left pending.
  c.Advance(3500ms);
  EXPECT_EQ(ticks, (std::vector<Duration>{1s, 2s, 3s}));
  EXPECT_EQ(c.Now() - start, 3500ms);
  EXPECT_EQ(c.Pending(), 1u);
}

TEST(ManualClock, SetMovesBothWaysAndAdvanceToNext) {
  ManualClock c;
  auto start = c.Now();
  int fired = 0;
  c.AfterFunc(1h, [&] { ++fired; });
  // Moving back leaves the timer's due time at start + 1h, so it stays pending and fires once Set
  // reaches that moment.
  c.Set(start - 1h);
  EXPECT_EQ(c.Now(), start - 1h);
  EXPECT_EQ(fired, 0);
  c.Set(start + 1h);
  EXPECT_EQ(fired, 1);
  // With nothing pending there is no time to move to, so the call reports false. With the 30s
  // timer armed, it moves exactly to that due time and fires it.
  EXPECT_FALSE(c.AdvanceToNext());
  c.AfterFunc(30s, [&] { ++fired; });
  EXPECT_TRUE(c.AdvanceToNext());
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(c.Now(), start + 1h + 30s);
}

TEST(ManualClock, AfterDeliversTimeAtFiringOnceAndCanBeWaitedOn) {
  ManualClock c;
  auto a = c.After(2s);
  EXPECT_FALSE(a->Fired());
  EXPECT_EQ(a->Value(), std::nullopt);
  std::optional<Time> got;
  std::thread waiter([&] { got = a->Wait(); });
  // The pending timer was armed by After on this thread, not by Wait, so this says nothing about
  // whether the waiter has blocked yet. Wait returns the same value either way, since the alarm
  // keeps it.
  ASSERT_TRUE(c.WaitForPending(1));
  c.Advance(5s);
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, c.Now() - 3s);  // the callback ran at its due time
  EXPECT_TRUE(a->Fired());
  EXPECT_FALSE(a->Stop());

  auto b = c.After(1s);
  // Starts with a value, so that the nullopt checked below can only have come from Wait.
  std::optional<Time> stopped_got = Time{};
  std::thread stopper_waiter([&] { stopped_got = b->Wait(); });
  EXPECT_TRUE(b->Stop());
  stopper_waiter.join();
  EXPECT_EQ(stopped_got, std::nullopt);
  c.Advance(1s);
  EXPECT_FALSE(b->Fired());
}

TEST(ManualClock, WaitForPendingSeesTimersArmedOnOtherThreads) {
  ManualClock c;
  std::atomic<int> fired{0};
  std::thread engine([&] {
    for (int i = 0; i < 3; ++i) c.AfterFunc(std::chrono::seconds(i + 1), [&] { ++fired; });
  });
  // Each due time counts from the moment of arming, so all three timers must exist before time
  // moves. One armed after the Advance would be due later than 3s and would not run.
  ASSERT_TRUE(c.WaitForPending(3));
  engine.join();
  c.Advance(3s);
  EXPECT_EQ(fired.load(), 3);
  EXPECT_FALSE(c.WaitForPending(1, 1ms));
}

TEST(ManualClock, TimerHandleMayOutliveClock) {
  std::shared_ptr<Timer> t;
  {
    ManualClock c;
    t = c.AfterFunc(1s, [] {});
  }
  EXPECT_FALSE(t->Stop());
}

TEST(SkewedClock, ZeroSkewTellsBaseTime) {
  auto base = std::make_shared<ManualClock>();
  SkewedClock s(base);
  EXPECT_EQ(s.Now(), base->Now());
  EXPECT_EQ(s.Skew(), Duration::zero());
}

TEST(SkewedClock, AdvanceFiresDueInOrderOnCallerAndBaseFiringIsIgnored) {
  auto base = std::make_shared<ManualClock>();
  SkewedClock s(base);
  std::vector<int> order;
  auto caller = std::this_thread::get_id();
  s.AfterFunc(20s, [&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(2);
  });
  s.AfterFunc(10s, [&] { order.push_back(1); });
  s.AfterFunc(30s, [&] { order.push_back(3); });
  s.Advance(20s);  // due equal to the new time counts
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.Now(), base->Now() + 20s);
  EXPECT_EQ(s.Pending(), 1u);
  // The base timers are due at 10s, 20s and 30s. The first two find their callbacks already run by
  // the skewed Advance, so only the third adds to the order.
  base->Advance(30s);  // every base timer fires now; only the one still pending runs
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(SkewedClock, AdvanceByZeroAndStop) {
  auto base = std::make_shared<ManualClock>();
  SkewedClock s(base);
  int fired = 0;
  s.AfterFunc(0s, [&] { ++fired; });
  auto t = s.AfterFunc(5s, [&] { ++fired; });
  s.Advance(0s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(s.Skew(), Duration::zero());
  EXPECT_EQ(base->Pending(), 2u);  // the fired timer's base timer stays armed and will find it done
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  EXPECT_EQ(base->Pending(), 1u);  // stopping also stopped the base timer
  s.Advance(10s);
  EXPECT_EQ(fired, 1);
}

TEST(SkewedClock, AfterDeliversSkewedTimeOnce) {
  auto base = std::make_shared<ManualClock>();
  SkewedClock s(base);
  auto a = s.After(10s);
  s.Advance(15s);
  ASSERT_TRUE(a->Fired());
  EXPECT_EQ(*a->Value(), base->Now() + 15s);  // the time at firing, not the due time
  base->Advance(10s);                         // the base timer finds it done
  // The base moved 10s, so Now - 10s + 15s is the same moment as before: the second firing did not
  // overwrite the delivered value.
  EXPECT_EQ(*a->Value(), base->Now() - 10s + 15s);
}

TEST(SkewedClock, DestroyedClockStopsItsTimers) {
  auto base = std::make_shared<ManualClock>();
  int fired = 0;
  {
    SkewedClock s(base);
    s.AfterFunc(1s, [&] { ++fired; });
  }
  EXPECT_EQ(base->Pending(), 0u);
  base->Advance(2s);
  EXPECT_EQ(fired, 0);
}

TEST(RealClock, NowFollowsSystemTime) {
  auto before = std::chrono::system_clock::now();
  auto now = Real()->Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

TEST(RealClock, StopBeforeFiringReportsTrue) {
  std::atomic<bool> ran{false};
  auto t = Real()->AfterFunc(1h, [&] { ran = true; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(ran.load());
}

TEST(RealClock, FiresOnAnotherThreadAndBlockingCallbackDoesNotHoldOthers) {
  // Short real timers: the waiting is bounded by futures and alarms, never a sleep.
  auto started = std::make_shared<std::promise<std::thread::id>>();
  auto release = std::make_shared<std::promise<void>>();
  auto started_f = started->get_future();
  auto release_f = release->get_future().share();
  auto blocker = Real()->AfterFunc(0ms, [started, release_f] {
    started->set_value(std::this_thread::get_id());
    release_f.wait();  // holds its worker until the test lets go
  });
  ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(started_f.get(), std::this_thread::get_id());
  // The blocker still occupies its worker, so this alarm needs another one. On a pool capped at
  // one worker its task would stay queued until the release.
  auto a = Real()->After(1ms);
  EXPECT_TRUE(a->WaitFor(10s).has_value());  // fired while the first callback still blocks
  release->set_value();
  EXPECT_FALSE(blocker->Stop());
  EXPECT_FALSE(a->Stop());
}

// A timer due now goes to the executor as it is armed, with no wait for the timer thread: the
// executor holds its task before anything else runs, and Stop still wins until the task has run.
TEST(RealClock, DueNowGoesStraightToTheExecutorAndStopStillWins) {
  struct Case {
    const char* name;
    Duration d;
    bool stop_first;
    bool runs;
  };
  const Case cases[] = {
      {"zero, run", Duration::zero(), false, true},
      {"negative, run", -5ms, false, true},
      {"zero, stopped before its task ran", Duration::zero(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = std::make_shared<ManualExecutor>();
    RealClock clk(ex);
    int ran = 0;
    auto t = clk.AfterFunc(c.d, [&] { ++ran; });
    EXPECT_EQ(ex->Pending(), 1u);  // handed over at once, not by the timer thread later
    if (c.stop_first) EXPECT_TRUE(t->Stop());
    // The task count is 1 even in the stopped case: Stop does not take the task back from the
    // executor, the task runs and finds nothing to do.
    EXPECT_EQ(ex->RunPending(), 1u);
    EXPECT_EQ(ran, c.runs ? 1 : 0);
    EXPECT_FALSE(t->Stop());  // fired, or already stopped
    ex->RunUntilIdle();
    EXPECT_EQ(ran, c.runs ? 1 : 0);
  }
  // A stopped clock drops a timer due now as it drops every other.
  auto ex = std::make_shared<ManualExecutor>();
  RealClock clk(ex);
  clk.Stop();
  bool ran = false;
  auto t = clk.AfterFunc(Duration::zero(), [&] { ran = true; });
  // The stopped clock dropped the timer while arming it, so there was nothing left for Stop to
  // prevent, and no task reached the executor.
  EXPECT_FALSE(t->Stop());
  EXPECT_EQ(ex->RunUntilIdle(), 0u);
  EXPECT_FALSE(ran);
}

TEST(Ticker, PassesEachPeriodUntilStoppedOrDropped) {
  auto c = std::make_shared<ManualClock>();
  int passes = 0;
  auto t = Ticker::Start(c, 250ms, [&] { ++passes; });
  c->Advance(249ms);
  EXPECT_EQ(passes, 0) << "the first pass waits one period";
  c->Advance(1ms);
  EXPECT_EQ(passes, 1);
  // From 250ms to 1250ms there are passes at 500, 750, 1000 and 1250ms, which makes five with the
  // first.
  c->Advance(1s);
  EXPECT_EQ(passes, 5) << "a pass re-arms from its own due time, so one long advance holds several";
  t->Stop();
  t->Stop();
  c->Advance(1s);
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(c->Pending(), 0u);

  int dropped_passes = 0;
  auto d = Ticker::Start(c, 1s, [&] { ++dropped_passes; });
  c->Advance(1s);
  // Drops the only owner without calling Stop. The timer already armed for the next pass finds the
  // ticker gone, so neither a pass nor a new timer follows.
  d.reset();
  c->Advance(5s);
  EXPECT_EQ(dropped_passes, 1) << "the timer holds the ticker weakly";
}

TEST(Ticker, StopFromInsideAPassArmsNoNext) {
  auto c = std::make_shared<ManualClock>();
  int passes = 0;
  std::shared_ptr<Ticker> t;
  // The callback reads t by reference, which is set by then, since no pass can run before the
  // Advance below.
  t = Ticker::Start(c, 1s, [&] {
    if (++passes == 2) t->Stop();
  });
  c->Advance(10s);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(c->Pending(), 0u);
}

TEST(Latch, OpenWakesEveryWaiterAndStaysOpen) {
  Latch l;
  EXPECT_FALSE(l.IsOpen());
  std::vector<std::thread> waiters;
  // Each thread holds its own copy of the latch, and so does the opener: copies share one state,
  // so opening any of them opens all.
  for (int i = 0; i < 3; i++) waiters.emplace_back([l] { l.Wait(); });
  std::thread([l] { l.Open(); }).join();
  for (auto& w : waiters) w.join();
  EXPECT_TRUE(l.IsOpen());
  ManualClock c;
  EXPECT_TRUE(l.WaitFor(c, 1h, base::Context()));
  EXPECT_EQ(c.Pending(), 0u) << "the bound's timer is stopped on return";
}

TEST(Latch, WaitForEndsAtTheBoundTheScopeOrTheOpening) {
  enum class End { kOpened, kClockLimit, kCancelled, kDeadline };
  for (End end : {End::kOpened, End::kClockLimit, End::kCancelled, End::kDeadline}) {
    SCOPED_TRACE(static_cast<int>(end));
    ManualClock c;
    Latch l;
    auto ctx = end == End::kDeadline ? base::Context::WithTimeout(base::Context(), 1ms)
                                     : base::Context::WithCancel(base::Context());
    auto got = std::async(std::launch::async, [&] { return l.WaitFor(c, 2s, ctx); });
    // The deadline case skips this step because the waiter may already have returned and stopped
    // its timer, leaving nothing pending to wait for. The manual clock does not move there, so the
    // 2s bound cannot be what ends the wait.
    if (end != End::kDeadline) {
      ASSERT_TRUE(c.WaitForPending(1)) << "the waiter armed its bound";
      if (end == End::kOpened) l.Open();
      if (end == End::kClockLimit) {
        c.Advance(1999ms);
        EXPECT_EQ(got.wait_for(0ms), std::future_status::timeout) << "still inside the bound";
        c.Advance(1ms);
      }
      if (end == End::kCancelled) ctx.Cancel();
    }
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    // Only an opening counts as success; the clock limit, a cancel and a deadline all give false.
    // In each case the bound's timer is gone once the call returns.
    EXPECT_EQ(got.get(), end == End::kOpened);
    EXPECT_EQ(c.Pending(), 0u);
  }
}

}  // namespace
}  // namespace quiv::clock
