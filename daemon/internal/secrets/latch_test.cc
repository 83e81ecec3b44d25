#include "internal/secrets/latch.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/manual.h"

namespace quiv::secrets {
namespace {

using namespace std::chrono_literals;
using Waited = Latch::Waited;

// Polls cond on real time, as a guard against a hang only: nothing here is timed.
bool SpinUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// One keyring call that hangs until the test lets it answer, and counts what the latch did with it.
struct HeldCall {
  std::promise<void> answer;
  std::shared_future<void> answered{answer.get_future().share()};
  std::atomic<int> runs{0}, lates{0}, cancels{0};
  std::atomic<bool> ended{false};

  Latch::Attempt Attempt() {
    Latch::Attempt a;
    a.run = [this] {
      ++runs;
      answered.wait();
      ended = true;
    };
    a.cancel = [this] {
      if (cancels++ == 0) answer.set_value();
    };
    a.late = [this] { ++lates; };
    return a;
  }
  void Answer() { answer.set_value(); }
};

struct Rig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> executor = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<Latch> latch = Latch::New();

  std::future<Waited> Start(HeldCall& call, std::chrono::nanoseconds bound = kCallBound) {
    return std::async(std::launch::async,
                      [this, &call, bound] { return latch->Run(*clk, *executor, bound, call.Attempt()); });
  }
  ~Rig() { executor->Drain(); }
};

TEST(Latch, OneCallGivenUpHoldsEveryOtherCallUntilItsLateAnswer) {
  Rig rig;
  HeldCall first;
  auto waited = rig.Start(first);
  ASSERT_TRUE(rig.clk->WaitForPending(1));
  ASSERT_TRUE(SpinUntil([&] { return first.runs == 1; }));
  rig.clk->Advance(kCallBound - 1ms);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(rig.latch->Hung());
  rig.clk->Advance(1ms);
  EXPECT_EQ(waited.get(), Waited::kTimedOut);
  EXPECT_TRUE(rig.latch->Hung());
  EXPECT_EQ(first.cancels, 0);  // given up on, not stopped: its answer is what clears the latch

  // Every further call fails without being run and without arming a bound, however many there are.
  for (int i = 0; i < 3; ++i) {
    HeldCall next;
    EXPECT_EQ(rig.latch->Run(*rig.clk, *rig.executor, kCallBound, next.Attempt()), Waited::kHung);
    EXPECT_EQ(next.runs, 0);
    EXPECT_EQ(rig.clk->Pending(), 0u);
  }

  // The late answer is handed to the call's own zeroing, once, and the keyring is asked again.
  first.Answer();
  ASSERT_TRUE(SpinUntil([&] { return !rig.latch->Hung(); }));
  EXPECT_EQ(first.lates, 1);
  HeldCall after;
  after.Answer();
  EXPECT_EQ(rig.latch->Run(*rig.clk, *rig.executor, kCallBound, after.Attempt()), Waited::kAnswered);
  EXPECT_EQ(after.runs, 1);
  EXPECT_EQ(after.lates, 0);
  EXPECT_EQ(rig.clk->Pending(), 0u);  // an answer in time stops its bound
}

TEST(Latch, CallsAlreadyWaitingAreGivenUpWithTheFirstAndEachHoldsUntilItAnswers) {
  Rig rig;
  HeldCall first, second;
  auto first_waited = rig.Start(first);
  ASSERT_TRUE(rig.clk->WaitForPending(1));
  rig.clk->Advance(3s);
  // The second reader comes 3 s in: its own bound would end 4 s later, but the first's says enough.
  auto second_waited = rig.Start(second);
  ASSERT_TRUE(rig.clk->WaitForPending(2));
  ASSERT_TRUE(SpinUntil([&] { return second.runs == 1; }));
  rig.clk->Advance(1s);
  EXPECT_EQ(first_waited.get(), Waited::kTimedOut);
  EXPECT_EQ(second_waited.get(), Waited::kTimedOut);
  EXPECT_EQ(rig.clk->Pending(), 0u);

  // Both were given up on; the latch holds until the last of them has answered.
  first.Answer();
  ASSERT_TRUE(SpinUntil([&] { return first.lates == 1; }));
  EXPECT_TRUE(rig.latch->Hung());
  second.Answer();
  ASSERT_TRUE(SpinUntil([&] { return !rig.latch->Hung(); }));
  EXPECT_EQ(second.lates, 1);
}

TEST(Latch, AnAnswerInTimeLeavesTheLatchOpen) {
  struct Case {
    const char* name;
    bool drop;  // the executor refuses the task
  };
  for (const Case& c : {Case{"answered", false}, Case{"dropped by a drained executor", true}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.drop) rig.executor->Drain();
    std::atomic<int> runs{0}, dropped{0}, lates{0};
    Latch::Attempt a;
    a.run = [&] { ++runs; };
    a.dropped = [&] { ++dropped; };
    a.late = [&] { ++lates; };
    EXPECT_EQ(rig.latch->Run(*rig.clk, *rig.executor, kCallBound, a), Waited::kAnswered);
    EXPECT_EQ(runs, c.drop ? 0 : 1);
    EXPECT_EQ(dropped, c.drop ? 1 : 0);
    EXPECT_EQ(lates, 0);
    EXPECT_FALSE(rig.latch->Hung());
  }
}

TEST(Latch, CloseCancelsTheCallsUnderWayAndRefusesLaterOnes) {
  struct Case {
    const char* name;
    bool given_up_first;  // the call's bound passed before the close
  };
  for (const Case& c : {Case{"a call within its bound", false}, Case{"a call given up on earlier", true}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    HeldCall out;
    auto waited = rig.Start(out);
    ASSERT_TRUE(rig.clk->WaitForPending(1));
    ASSERT_TRUE(SpinUntil([&] { return out.runs == 1; }));
    if (c.given_up_first) {
      rig.clk->Advance(kCallBound);
      EXPECT_EQ(waited.get(), Waited::kTimedOut);
    }
    rig.latch->Close();
    if (!c.given_up_first) EXPECT_EQ(waited.get(), Waited::kClosed);
    // Cancelled, so that draining the workers does not wait on a keyring that never answers; what
    // it answered is dropped as a late answer.
    ASSERT_TRUE(SpinUntil([&] { return !rig.latch->Hung() && out.lates == 1; }));
    EXPECT_EQ(out.cancels, 1);
    EXPECT_TRUE(out.ended);

    HeldCall later;
    EXPECT_EQ(rig.latch->Run(*rig.clk, *rig.executor, kCallBound, later.Attempt()), Waited::kClosed);
    EXPECT_EQ(later.runs, 0);
  }
}

TEST(Latch, TheProcessHasOne) { EXPECT_EQ(ProcessLatch(), ProcessLatch()); }

}  // namespace
}  // namespace quiv::secrets
