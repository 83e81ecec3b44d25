// Background work runs on an injected Executor, beside the injected Clock, so that no engine starts a
// thread of its own and tests run posted work by hand instead of waiting for it.
//
//   Executor        runs posted tasks later, on a worker, never on the caller's stack.
//   Sequence        runs the tasks posted to it one at a time, in the order posted, on another
//                   executor's workers (a strand): state touched only by its tasks needs no lock.
//   ManualExecutor  for tests: tasks run only when the test calls RunPending or RunUntilIdle, on the
//                   test's own thread.
//   PoolExecutor    the real one: a bounded set of worker threads, made on demand, drained at shutdown.
//   DefaultExecutor one PoolExecutor shared by every engine that was given none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quiv::clock {

class Executor {
 public:
  virtual ~Executor() = default;
  // Queues fn to run once. A task may post further tasks. After the executor is drained, a post is
  // dropped (fn is destroyed without running).
  virtual void Post(std::function<void()> fn) = 0;
};

// Posts fn; if the executor drops it instead, `dropped` runs where the task is destroyed, which may be
// inside Post on the caller's thread: the caller must hold no lock that `dropped` takes. For owners
// that count their tasks and must not wait forever for one that will never run.
void PostOrElse(Executor& ex, std::function<void()> fn, std::function<void()> dropped);

class Clock;

// Worker threads made on demand, up to max_workers: a task that blocks (a bus call, a network
// request) takes a worker of its own rather than holding up the others, and past the cap tasks wait
// in order for a free worker. A post goes to the worker that went idle last, so the workers a burst
// called up and a trickle no longer needs stay unwoken: a worker idle for idle_exit leaves, so a
// quiet daemon keeps none. When no worker can be made (a process limit) and none is live, the pool
// tries again on the clock, 10 ms after and then at doubled waits up to a second, until one is made.
struct PoolOptions {
  std::size_t max_workers = 32;
  std::chrono::nanoseconds idle_exit = std::chrono::minutes(1);
  // The clock the idle wait and the tries for a worker are timed on; null: the steady clock and the
  // real one. Never a clock whose timers run on this pool (a RealClock over it): the idle workers'
  // timers would keep a worker of their own busy.
  std::shared_ptr<Clock> clock;
  // Whether the allocator's free memory goes back to the system each time workers have left.
  bool give_back_memory = true;
};

class PoolExecutor final : public Executor {
 public:
  explicit PoolExecutor(PoolOptions options = {});
  // Drains. When the last owner is one of its own tasks (the pool is destroyed on one of its
  // workers), it stops the posts and lets the workers finish the queue and leave on their own.
  ~PoolExecutor() override;
  PoolExecutor(const PoolExecutor&) = delete;
  PoolExecutor& operator=(const PoolExecutor&) = delete;

  void Post(std::function<void()> fn) override;

  // Stops accepting posts (from then on every post is dropped, its fn destroyed without running,
  // including posts from the tasks still running), lets the tasks already queued and running finish,
  // and joins every worker. Concurrent calls all wait for the end. Called from one of its own tasks
  // it only stops the posts: a worker cannot join itself, so a later Drain from outside finishes.
  void Drain();

  // Live workers (made and not yet left), for tests and diagnostics.
  std::size_t Workers() const;

 private:
  // The workers' shared state: each worker holds it, so it outlives a pool destroyed on a worker.
  struct Core;
  struct Idle;
  static void Work(const std::shared_ptr<Core>& core);
  // Makes a worker; false when none could be made and none is live to take the queue. Under mu.
  static bool StartWorkerLocked(const std::shared_ptr<Core>& core);
  // While tasks wait with no worker live, tries again after a wait that grows; Retry is the try.
  static void RetryLater(const std::shared_ptr<Core>& core);
  static void Retry(const std::shared_ptr<Core>& core);
  void JoinRetired();

  std::shared_ptr<Core> core_;
};

// The executor of engines that were given none: a PoolExecutor that lives as long as the process and
// is never drained.
std::shared_ptr<Executor> DefaultExecutor();

// A strand on another executor: the tasks posted to it run one at a time, in the order posted, each
// as one task of the base executor. When the base drops one of them (it was drained), the sequence
// closes: what is queued and every later post is dropped.
class Sequence final : public Executor {
 public:
  explicit Sequence(std::shared_ptr<Executor> base);
  void Post(std::function<void()> fn) override;

 private:
  struct State;
  static void Schedule(const std::shared_ptr<State>& s);
  static void RunOne(const std::shared_ptr<State>& s);
  static void Close(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

// A test executor: nothing runs until the test says so.
class ManualExecutor : public Executor {
 public:
  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(fn));
  }
  // Runs the tasks queued at the moment of the call (not those they post); returns how many ran.
  std::size_t RunPending() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> l(mu_);
      batch.swap(queue_);
    }
    for (auto& fn : batch) fn();
    return batch.size();
  }
  // Runs tasks, including those posted meanwhile, until none is left; returns how many ran.
  std::size_t RunUntilIdle() {
    std::size_t n = 0;
    while (std::size_t ran = RunPending()) n += ran;
    return n;
  }
  std::size_t Pending() const {
    std::lock_guard<std::mutex> l(mu_);
    return queue_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace quiv::clock
