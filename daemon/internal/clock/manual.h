// A clock for tests. Time stands still until the test moves it; moving it fires every timer that
// becomes due, in order of due time and then of creation, on the calling thread and outside the
// clock's lock, so a callback may arm, stop or read the clock. While a timer's callback runs, Now
// reads that timer's due time, so a callback that re-arms itself relative to Now (a ticker) fires
// again within the same Advance when its next due time is still inside the span.
#pragma once

#include "internal/clock/clock.h"

namespace quiv::clock {

class ManualClock : public Clock {
 public:
  // 2026-01-01T00:00:00Z unless told otherwise.
  ManualClock();
  ~ManualClock() override;
  explicit ManualClock(Time start);

  Time Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;

  // Moves time forward by d (d < 0 is treated as 0) and fires every timer due by then.
  void Advance(Duration d);
  // Moves time to t (also backwards) and fires every timer due by then.
  void Set(Time t);
  // Moves time to the earliest pending timer's due time and fires the timers due then. False if no
  // timer is pending.
  bool AdvanceToNext();

  // How many timers are armed and have neither fired nor been stopped.
  size_t Pending();
  // The due time of the earliest pending timer.
  std::optional<Time> NextDue();
  // Blocks until at least n timers are pending (another thread is arming them), bounded by a span of
  // real time; true if reached. For engines that arm timers on their own threads.
  bool WaitForPending(size_t n, std::chrono::nanoseconds real_timeout = std::chrono::seconds(10));

  // Internal state, shared with the timers so that a timer handle may outlive its clock.
  struct Core;

 private:
  void RunUntil(Time target);

  std::shared_ptr<Core> core_;
};

}  // namespace quiv::clock
