// For the tests: an executor that runs each task at once, on the poster's thread, unless held; then
// the tasks wait until Release. It stands in for a reaper whose stop takes its time.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "internal/clock/executor.h"

namespace quiv::callrtc {

class HoldingExecutor final : public clock::Executor {
 public:
  void Post(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (held_) {
        queue_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = true;
  }
  void Release() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard<std::mutex> l(mu_);
      held_ = false;
      q.swap(queue_);
    }
    for (auto& fn : q) fn();
  }
  // Tasks waiting for Release.
  size_t Waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return queue_.size();
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::function<void()>> queue_;
};

}  // namespace quiv::callrtc
