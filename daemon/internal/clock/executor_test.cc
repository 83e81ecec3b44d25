#include "internal/clock/executor.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/clock/manual.h"

namespace quiv::clock {
namespace {

using namespace std::chrono_literals;

// A gate a task waits at until the test opens it.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
  void Wait() const { f.wait(); }
};

// Spins (yielding, never sleeping) until the executor refuses a post, that is until a Drain under
// way has stopped the posts.
void UntilRefused(Executor& ex) {
  std::atomic<bool> refused{false};
  while (!refused) {
    PostOrElse(
        ex, [] {}, [&] { refused = true; });
    std::this_thread::yield();
  }
}

TEST(PoolExecutor, RunsTasksOnWorkersIncludingThoseTasksPost) {
  PoolExecutor ex;
  const auto caller = std::this_thread::get_id();
  std::latch done(100);
  std::atomic<bool> on_caller{false};
  std::function<void(int)> chain = [&](int left) {
    if (std::this_thread::get_id() == caller) on_caller = true;
    done.count_down();
    if (left > 1) ex.Post([&, left] { chain(left - 1); });
  };
  ex.Post([&] { chain(100); });
  done.wait();
  EXPECT_FALSE(on_caller.load());
  ex.Drain();
  EXPECT_EQ(ex.Workers(), 0u);
}

TEST(PoolExecutor, GrowsOnDemandUpToTheCapThenQueues) {
  PoolExecutor ex(PoolOptions{3, std::chrono::minutes(1)});
  Gate gate;
  std::latch started(3);
  for (int i = 0; i < 3; ++i)
    ex.Post([&] {
      started.count_down();
      gate.Wait();
    });
  started.wait();  // three tasks block at once: each took a worker of its own
  EXPECT_EQ(ex.Workers(), 3u);

  std::mutex mu;
  std::vector<int> order;
  std::latch queued_done(5);
  for (int i = 0; i < 5; ++i)
    ex.Post([&, i] {
      {
        std::lock_guard l(mu);
        order.push_back(i);
      }
      queued_done.count_down();
    });
  EXPECT_EQ(ex.Workers(), 3u);  // at the cap: the rest wait
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty());
  }
  gate.Open();
  queued_done.wait();
  ex.Drain();
  EXPECT_EQ(order.size(), 5u);
}

TEST(PoolExecutor, DrainWaitsForRunningAndQueuedTasksAndDropsLaterPosts) {
  PoolExecutor ex(PoolOptions{1, std::chrono::minutes(1)});
  Gate gate;
  std::latch started(1);
  std::atomic<int> ran{0};
  std::atomic<bool> drain_returned{false};
  std::atomic<bool> seen_drain_returned{false};
  std::atomic<bool> inner_ran{false};
  auto inner_capture = std::make_shared<int>(0);
  std::weak_ptr<int> inner_weak = inner_capture;
  ex.Post([&, c = std::move(inner_capture)]() mutable {
    started.count_down();
    gate.Wait();
    seen_drain_returned = drain_returned.load();
    // Posted while the drain is under way: dropped, its fn destroyed without running.
    ex.Post([&, c = std::move(c)] { inner_ran = true; });
    ++ran;
  });
  ex.Post([&] { ++ran; });  // queued behind the first (one worker): still runs
  started.wait();

  std::thread drainer([&] {
    ex.Drain();
    drain_returned = true;
  });
  UntilRefused(ex);
  gate.Open();
  drainer.join();

  EXPECT_FALSE(seen_drain_returned.load());  // Drain was still waiting while the task ran
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(inner_ran.load());
  EXPECT_TRUE(inner_weak.expired());
  EXPECT_EQ(ex.Workers(), 0u);

  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> late_weak = late;
  bool dropped = false;
  PostOrElse(
      ex, [late = std::move(late)] { ADD_FAILURE() << "ran after Drain"; }, [&] { dropped = true; });
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(late_weak.expired());
  ex.Drain();  // a second Drain returns at once
}

TEST(PoolExecutor, DrainFromItsOwnTaskStopsPostsAndALaterDrainFinishes) {
  PoolExecutor ex;
  std::promise<bool> refused_inside;
  ex.Post([&] {
    ex.Drain();
    bool refused = false;
    PostOrElse(
        ex, [] {}, [&] { refused = true; });
    refused_inside.set_value(refused);
  });
  EXPECT_TRUE(refused_inside.get_future().get());
  ex.Drain();
  EXPECT_EQ(ex.Workers(), 0u);
}

// A task can hold the last reference to the pool (a clock it captured owns it): the pool then ends
// on its own worker, which must neither join itself nor end the process, and what was queued still
// runs on the remaining workers.
TEST(PoolExecutor, DestroyedByItsOwnTaskLetsTheQueueFinish) {
  auto ex = std::make_shared<PoolExecutor>(PoolOptions{2});
  auto queued_ran = std::make_shared<std::promise<void>>();
  Gate release;
  std::promise<void> destroyed;
  {
    std::weak_ptr<PoolExecutor> weak = ex;
    ex->Post([owner = ex, &release]() mutable {
      release.Wait();
      owner.reset();  // a no-op: the outer pointer still holds it until the test lets go
    });
    ex->Post([queued_ran] { queued_ran->set_value(); });
    auto last = std::move(ex);
    ex = nullptr;
    // The last owner moves into a task: destruction happens on the worker when the task is released.
    last->Post([keep = last, &destroyed]() mutable { destroyed.set_value(); });
    last.reset();
    release.Open();
    EXPECT_EQ(queued_ran->get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(destroyed.get_future().wait_for(30s), std::future_status::ready);
    for (int i = 0; i < 200000 && !weak.expired(); ++i) std::this_thread::yield();
    EXPECT_TRUE(weak.expired());
  }
}

TEST(PoolExecutor, IdleWorkersLeaveAndAreJoined) {
  PoolExecutor ex(PoolOptions{4, std::chrono::nanoseconds(1)});
  for (int round = 0; round < 3; ++round) {
    std::latch done(1);
    ex.Post([&] { done.count_down(); });
    done.wait();
    while (ex.Workers() != 0) std::this_thread::yield();
  }
  std::latch done(1);
  ex.Post([&] { done.count_down(); });  // a fresh worker after the others left
  done.wait();
  ex.Drain();
}

// After a burst called up 30 workers, a trickle of one task every 5 s goes to the worker idle last,
// so the other 29 are never woken and leave once idle_exit has passed on the pool's clock: after two
// idle periods one worker is left, and it still runs the trickle.
TEST(PoolExecutor, ATrickleAfterABurstKeepsOneWorker) {
  auto clk = std::make_shared<ManualClock>();
  PoolOptions o;
  o.max_workers = 32;
  o.idle_exit = 60s;
  o.clock = clk;
  o.give_back_memory = false;
  PoolExecutor ex(o);
  // Every idle worker has one timer of the clock's pending: the pool is settled when all are idle.
  auto settle = [&] {
    while (clk->Pending() != ex.Workers()) std::this_thread::yield();
  };
  {
    std::latch together(30), done(30);
    for (int i = 0; i < 30; ++i)
      ex.Post([&] {
        together.arrive_and_wait();
        done.count_down();
      });
    done.wait();
  }
  ASSERT_EQ(ex.Workers(), 30u);
  settle();
  for (int tick = 1; tick <= 24; ++tick) {  // two idle periods, one task every 5 s
    clk->Advance(5s);
    std::latch ran(1);
    ex.Post([&] { ran.count_down(); });
    ran.wait();
    settle();
  }
  EXPECT_EQ(ex.Workers(), 1u);
  // The one left still serves, and a burst calls workers up again.
  std::latch together(3), done(3);
  for (int i = 0; i < 3; ++i)
    ex.Post([&] {
      together.arrive_and_wait();
      done.count_down();
    });
  done.wait();
  EXPECT_GE(ex.Workers(), 3u);
  ex.Drain();
  EXPECT_EQ(ex.Workers(), 0u);
}

// Runs body in a child as a user of its own whose limit on processes leaves it no task more (the
// limit is real, and counts that user's tasks alone); body gets the call that lifts the limit and
// answers the child's exit code. The child's code, or -1 when it did not exit. Codes 20-24: the child
// could not take its limit or its user.
int AtTheProcessLimit(const std::function<int(const std::function<bool()>& lift)>& body) {
  const auto uid = static_cast<uid_t>(62000 + ::getpid() % 3000);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    rlimit any{};
    if (::getrlimit(RLIMIT_NPROC, &any) != 0) ::_exit(20);
    any.rlim_cur = any.rlim_max;  // the hard limit stays: only a privilege could raise it again
    rlimit none{1, any.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(21);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0) ::_exit(22);
    if (::setuid(uid) != 0) ::_exit(23);
    ::_exit(body([&] { return ::setrlimit(RLIMIT_NPROC, &any) == 0; }));
  }
  int st = 0;
  if (::waitpid(child, &st, 0) != child || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// At the user's process limit no worker can be made: the task waits, the pool tries again on its
// clock at growing waits, and once a thread can be had the task runs, with no further post. (A link's
// loop posts once: its body never ran and its stop waited for ever.)
TEST(PoolExecutor, ATaskPostedWhenNoThreadCanBeMadeRunsOnceOneCan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child takes a user of its own to be limited";
  // 11: a worker was made despite the limit; 12, 13: no try, or not the next one, was armed on the
  // clock; 14: the task never ran.
  EXPECT_EQ(AtTheProcessLimit([](const std::function<bool()>& lift) {
              auto clk = std::make_shared<ManualClock>();
              PoolOptions o;
              o.max_workers = 1;
              o.clock = clk;
              o.give_back_memory = false;
              PoolExecutor ex(o);
              std::atomic<bool> ran{false};
              ex.Post([&] { ran = true; });
              if (ex.Workers() != 0) return 11;  // the case would show nothing
              if (clk->Pending() != 1) return 12;
              clk->Advance(10ms);  // a try that fails arms the next, later one
              if (ex.Workers() != 0 || clk->Pending() != 1 || clk->NextDue() != clk->Now() + 20ms) return 13;
              if (!lift()) return 24;
              clk->Advance(20ms);
              for (int i = 0; i < 10000 && !ran; ++i) std::this_thread::sleep_for(1ms);
              if (!ran) return 14;
              ex.Drain();
              return 0;
            }),
            0);
}

TEST(PostOrElse, DroppedRunsOnlyWhenTheTaskIsDestroyedUnrun) {
  auto manual = std::make_unique<ManualExecutor>();
  int ran = 0, dropped = 0;
  PostOrElse(
      *manual, [&] { ++ran; }, [&] { ++dropped; });
  PostOrElse(
      *manual, [&] { ++ran; }, [&] { ++dropped; });
  EXPECT_EQ(manual->RunPending(), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(dropped, 0);
  PostOrElse(
      *manual, [&] { ++ran; }, [&] { ++dropped; });
  manual.reset();  // destroyed with the task still queued
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(dropped, 1);
}

TEST(Sequence, OneBaseTaskAtATimeInPostedOrder) {
  auto base = std::make_shared<ManualExecutor>();
  Sequence seq(base);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) seq.Post([&, i] { order.push_back(i); });
  EXPECT_TRUE(order.empty());  // nothing on the caller's stack
  EXPECT_EQ(base->Pending(), 1u);
  EXPECT_EQ(base->RunPending(), 1u);
  EXPECT_EQ(order, (std::vector<int>{0}));
  EXPECT_EQ(base->Pending(), 1u);  // the next one is its own task of the base
  base->RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(base->Pending(), 0u);
  seq.Post([&] { order.push_back(3); });  // an idle sequence starts again
  base->RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Sequence, NeverOverlapsOnAManyWorkerPool) {
  auto pool = std::make_shared<PoolExecutor>(PoolOptions{8, std::chrono::minutes(1)});
  Sequence seq(pool);
  constexpr int kTasks = 500;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;  // touched only by the sequence's tasks: no lock
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    seq.Post([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
      done.count_down();
    });
    pool->Post([] {});  // other work on the same workers meanwhile
  }
  done.wait();
  pool->Drain();
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
}

TEST(Sequence, APostFromATaskGoesBehindWhatWasAlreadyQueued) {
  auto pool = std::make_shared<PoolExecutor>();
  Sequence seq(pool);
  Gate gate;
  std::latch started(1), done(3);
  std::vector<std::string> order;
  seq.Post([&] {
    started.count_down();
    gate.Wait();
    order.push_back("a");
    seq.Post([&] {
      order.push_back("c");
      done.count_down();
    });
    done.count_down();
  });
  started.wait();
  seq.Post([&] {
    order.push_back("b");
    done.count_down();
  });
  gate.Open();
  done.wait();
  pool->Drain();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Sequence, FollowsItsBaseDrainWaitingForTheRunningTaskAndDroppingTheRest) {
  auto pool = std::make_shared<PoolExecutor>();
  Sequence seq(pool);
  Gate gate;
  std::latch started(1);
  std::atomic<bool> first_done{false}, drain_returned{false}, seen_drain_returned{false};
  std::atomic<bool> queued_ran{false};
  seq.Post([&] {
    started.count_down();
    gate.Wait();
    seen_drain_returned = drain_returned.load();
    first_done = true;
  });
  started.wait();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> weak = capture;
  seq.Post([&, c = std::move(capture)] { queued_ran = true; });  // queued behind the running one

  std::thread drainer([&] {
    pool->Drain();
    drain_returned = true;
  });
  UntilRefused(*pool);
  gate.Open();
  drainer.join();

  EXPECT_TRUE(first_done.load());
  EXPECT_FALSE(seen_drain_returned.load());
  EXPECT_FALSE(queued_ran.load());  // its turn came after the drain began: dropped
  EXPECT_TRUE(weak.expired());
  bool dropped = false;
  PostOrElse(
      seq, [] { ADD_FAILURE() << "ran on a closed sequence"; }, [&] { dropped = true; });
  EXPECT_TRUE(dropped);
}

TEST(RealClockOnExecutor, TimersFireAsTasksOfTheGivenExecutor) {
  auto manual = std::make_shared<ManualExecutor>();
  RealClock clk(manual);
  std::atomic<int> fired{0};
  clk.AfterFunc(0ms, [&] { ++fired; });
  while (manual->Pending() == 0) std::this_thread::yield();  // handed over, not run
  EXPECT_EQ(fired.load(), 0);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  clk.AfterFunc(0ms, [&] { ran_on = std::this_thread::get_id(); });
  while (manual->Pending() < 2) std::this_thread::yield();
  EXPECT_EQ(manual->RunPending(), 2u);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(ran_on, caller);
}

// A timer armed while the clock's thread cannot be made is no failure of the caller's: it is kept,
// and fires once a timer armed later has made the thread.
TEST(RealClockOnExecutor, ATimerArmedWhenNoThreadCanBeMadeFiresOnceALaterOneMadeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child takes a user of its own to be limited";
  // 11: the first timer was refused; 12: the timers did not both fire.
  EXPECT_EQ(AtTheProcessLimit([](const std::function<bool()>& lift) {
              auto manual = std::make_shared<ManualExecutor>();
              RealClock clk(manual);
              std::atomic<int> fired{0};
              try {
                clk.AfterFunc(1ms, [&] { ++fired; });
              } catch (const std::system_error&) {
                return 11;
              }
              if (!lift()) return 24;
              clk.AfterFunc(1ms, [&] { ++fired; });
              for (int i = 0; i < 10000 && manual->Pending() < 2; ++i) std::this_thread::sleep_for(1ms);
              manual->RunPending();
              clk.Stop();
              return fired == 2 ? 0 : 12;
            }),
            0);
}

TEST(RealClockOnExecutor, StopDropsPendingTimersAndWakesTheirWaiters) {
  auto pool = std::make_shared<PoolExecutor>();
  RealClock clk(pool);
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> weak = capture;
  auto t = clk.AfterFunc(1h, [c = std::move(capture)] { ADD_FAILURE() << "fired after Stop"; });
  auto alarm = clk.After(1h);
  std::promise<bool> woke;
  std::thread waiter([&] { woke.set_value(alarm->Wait().has_value()); });
  clk.Stop();
  EXPECT_FALSE(woke.get_future().get());  // woken with no time: the alarm will never fire
  waiter.join();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(t->Stop());

  auto late = std::make_shared<int>(0);
  weak = late;
  auto lt = clk.AfterFunc(0ms, [l = std::move(late)] { ADD_FAILURE() << "armed after Stop"; });
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(lt->Stop());
  EXPECT_FALSE(clk.After(0ms)->Wait().has_value());
  pool->Drain();
}

}  // namespace
}  // namespace quiv::clock
