// Background work runs on an injected Executor, beside the injected Clock, so that no engine starts a
// thread of its own and tests run posted work by hand instead of waiting for it.
//
//   Executor        runs posted tasks later, on a worker, never on the caller's stack.
//   Sequence        runs the tasks posted to it one at a time, in the order posted, on another
//                   executor's workers (a strand): state touched only by its tasks needs no lock.
//   ManualExecutor  for tests: tasks run only when the test calls RunPending or RunUntilIdle, on the
//                   test's own thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quiv::clock {

class Executor {
 public:
  virtual ~Executor() = default;
  // Queues fn to run once. A task may post further tasks. After the executor is drained, a post is
  // dropped (fn is destroyed without running).
  virtual void Post(std::function<void()> fn) = 0;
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
