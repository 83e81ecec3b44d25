#include "internal/linkloop/linkloop.h"

#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "internal/clock/executor.h"
#include "internal/clock/manual.h"

namespace quiv::linkloop {
namespace {

TEST(Backoff, DoublesUpToTheCeilingWithJitterOfUpToHalf) {
  struct Case {
    std::int64_t failures;
    Duration lo, hi;
  } cases[] = {{0, 1s, 1500ms}, {1, 1s, 1500ms}, {2, 2s, 3s},   {3, 4s, 6s},
               {5, 16s, 24s},   {6, 32s, 48s},   {7, 60s, 60s}, {40, 60s, 60s}};
  for (const auto& c : cases) {
    EXPECT_EQ(Backoff(c.failures, 0), c.lo) << c.failures;
    EXPECT_LE(Backoff(c.failures, 0.9999), c.hi) << c.failures;
    EXPECT_GT(Backoff(c.failures, 0.5), c.lo == c.hi ? c.lo - 1ms : c.lo) << c.failures;
  }
  std::set<double> draws;
  for (int i = 0; i < 64; ++i) {
    double x = UniformRand();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
    draws.insert(x);
  }
  EXPECT_GT(draws.size(), 60u);
  std::string id = NewID();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(NewID(), id);
}

TEST(DialBudget, TenFailingDialsAWindowThenTheOldestMustLeave) {
  clock::ManualClock clk;
  DialBudget b(300s);
  EXPECT_EQ(b.Delay(clk.Now()), 0s);
  // Dials that succeed are never held by the budget.
  for (int i = 0; i < 20; ++i) b.Dialed(clk.Now());
  EXPECT_EQ(b.Delay(clk.Now()), 0s);

  DialBudget f(300s);
  Time first = clk.Now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(f.Delay(clk.Now()), 0s) << i;
    f.Dialed(clk.Now());
    Duration d = f.Failed(clk.Now(), 0);
    EXPECT_EQ(d, Backoff(i + 1, 0));
    if (i < 9) EXPECT_EQ(f.Delay(clk.Now()), d) << i;
    // A summons skips the back-off, not the budget.
    f.Hurry();
    clk.Advance(1s);
  }
  EXPECT_EQ(f.Delay(clk.Now()), first + 300s - clk.Now());
  clk.Set(first + 300s);
  EXPECT_EQ(f.Delay(clk.Now()), 0s) << "the oldest dial has left the window";
  f.Dialed(clk.Now());
  EXPECT_GT(f.Delay(clk.Now()), 0s);
  f.Reset();
  EXPECT_EQ(f.Delay(clk.Now()), 0s) << "a healthy session lifts the budget";
  EXPECT_EQ(f.Failures(), 0);
}

class LoopTest : public ::testing::Test {
 protected:
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
};

// A wait ends on a kick (one sent before it counts once), on its time on the clock, or on Stop; after
// Stop returns the body has returned, and nothing of it runs when the clock moves on.
TEST_F(LoopTest, WaitsEndOnAKickTheClockOrStop) {
  Loop loop(clk);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::atomic<bool> after_stop{false};
  auto note = [&](std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  };
  auto wait_seen = [&](std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return seen.size() >= n; });
  };
  loop.Kick();
  loop.Start([&] {
    loop.Wait(std::nullopt);
    note("kicked before");
    loop.Wait(std::nullopt);
    note("kicked");
    loop.Wait(30s);
    note("timed");
    loop.Wait(30s);  // a back-off that Stop ends
    if (loop.Context().Done()) note("stopped");
    after_stop = loop.Running();
  });
  ASSERT_TRUE(wait_seen(1));
  loop.Kick();
  ASSERT_TRUE(wait_seen(2));
  ASSERT_TRUE(clk->WaitForPending(1));
  clk->Advance(29s);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen.size(), 2u);
  }
  clk->Advance(1s);
  ASSERT_TRUE(wait_seen(3));
  ASSERT_TRUE(clk->WaitForPending(1));
  loop.Stop();
  EXPECT_FALSE(loop.Running());
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"kicked before", "kicked", "timed", "stopped"}));
  EXPECT_TRUE(after_stop);
  EXPECT_EQ(clk->Pending(), 0u) << "the back-off's timer went with its wait";
}

// Stop during a dial cancels the loop's context, which the dial honours; Stop from the body itself
// only cancels; a Start after Stop runs nothing.
TEST_F(LoopTest, StopEndsADialAndMayComeFromTheBody) {
  {
    Loop loop(clk);
    std::atomic<bool> dialing{false}, returned{false};
    loop.Start([&] {
      auto ctx = loop.Context();
      std::mutex m;
      std::condition_variable c;
      auto reg = ctx.OnCancel([&] {
        std::lock_guard l(m);
        c.notify_all();
      });
      dialing = true;
      std::unique_lock l(m);
      c.wait(l, [&] { return ctx.Done(); });
      returned = true;
    });
    while (!dialing) std::this_thread::yield();
    loop.Stop();
    EXPECT_TRUE(returned);
  }
  Loop self(clk);
  std::atomic<bool> done{false};
  self.Start([&] {
    self.Stop();
    done = self.Context().Done();
  });
  self.Stop();
  EXPECT_TRUE(done);
  std::atomic<bool> ran{false};
  self.Start([&] { ran = true; });
  self.Stop();
  EXPECT_FALSE(ran);
}

// Stop waits for every task a link posted, and for the tasks those post before they end; a task the
// executor refuses counts off at once; a task may run after the Tasks that posted it are gone.
TEST(Tasks, WaitOutlastsEveryTaskAndWhatItPosted) {
  clock::ManualExecutor ex;
  auto t = std::make_unique<Tasks>();
  std::atomic<bool> second{false};
  t->Post(ex, [&] { t->Post(ex, [&] { second = true; }); });
  auto waited = std::async(std::launch::async, [&] { t->Wait(); });
  ASSERT_EQ(ex.RunPending(), 1u);
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(ex.RunPending(), 1u);
  waited.get();
  EXPECT_TRUE(second);

  clock::PoolExecutor drained;
  drained.Drain();
  bool refused = false, ran = false;
  t->Post(
      drained, [&] { ran = true; }, [&] { refused = true; });
  EXPECT_TRUE(refused);
  EXPECT_FALSE(ran);
  t->Wait();

  bool late = false;
  t->Post(ex, [&] { late = true; });
  t.reset();
  ex.RunPending();
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace quiv::linkloop
