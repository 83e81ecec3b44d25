/*
 * Counts each stop before posting it to the sequence and counts it off once run, so Drain can
 * sleep until the count is zero.
 */
#include "internal/callrtc/reaper.h"

namespace quiv::callrtc {

Reaper::Reaper(std::shared_ptr<clock::Executor> on)
    : seq_(std::make_shared<clock::Sequence>(on ? std::move(on) : clock::DefaultExecutor())) {}

Reaper::~Reaper() { Drain(); }

void Reaper::Stop(std::function<void()> stop) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++pending_;
  }
  auto run = [this, stop = std::move(stop)] {
    stop();
    std::lock_guard<std::mutex> l(mu_);
    // Notified under the lock, so a drained reaper isn't destroyed mid-notify.
    if (--pending_ == 0) done_.notify_all();
  };
  clock::PostOrElse(*seq_, run, run);
}

void Reaper::Drain() {
  std::unique_lock<std::mutex> l(mu_);
  done_.wait(l, [this] { return pending_ == 0; });
}

}  // namespace quiv::callrtc
