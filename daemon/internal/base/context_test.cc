/*
 * Checks the scope rules through the public interface: cancellation flows from parent to child and
 * not back, a registered callback runs once, and a passed deadline shows up in Err() with no timer
 * involved. Each test makes its own scopes, so none depends on another.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace quiv::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  int calls = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  parent.Cancel();
  // The second cancel finds the flag already set and returns early, so calls stays at 1.
  parent.Cancel();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(kErrCanceled));
  // Registering on a cancelled scope runs at once.
  auto late = child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ResetRegistrationStopsTheCall) {
  auto ctx = Context::WithCancel(Context::Background());
  bool called = false;
  {
    // The registration dies with this block, which removes the callback before the cancel.
    auto reg = ctx.OnCancel([&] { called = true; });
  }
  ctx.Cancel();
  EXPECT_FALSE(called);
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DeadlineTakesTheEarlierAndReportsExceeded) {
  auto now = std::chrono::steady_clock::now();
  auto parent = Context::WithDeadline(Context::Background(), now + 1h);
  auto child = Context::WithDeadline(parent, now + 2h);
  EXPECT_EQ(*child.Deadline(), now + 1h);
  // One millisecond ago is earlier than the inherited hour, so it wins and has already passed.
  auto past = Context::WithDeadline(parent, now - 1ms);
  ASSERT_TRUE(past.Err().has_value());
  EXPECT_TRUE(past.Err()->Is(kErrDeadlineExceeded));
  EXPECT_FALSE(past.Err()->Is(kErrCanceled));
}

TEST(Context, CancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::vector<Context::Registration> regs;
  // The vector keeps the registrations alive; a discarded one would remove its callback at once.
  for (int i = 0; i < 16; ++i) regs.push_back(ctx.OnCancel([&] { calls++; }));
  std::thread t([&] { ctx.Cancel(); });
  t.join();
  EXPECT_EQ(calls.load(), 16);
}

}  // namespace
}  // namespace quiv::base
