// Time for every engine comes through an injected Clock instead of the system's functions, so tests
// can move time by hand and never sleep, and the node can run a clock that is shifted on purpose.
//
//   Real()         the system clock; AfterFunc callbacks run on the default executor's workers, never on
//                  the caller's thread.
//   RealClock      the system clock with timers on a given executor, stopped at shutdown.
//   ManualClock    (manual.h) a clock for tests: time moves only by Advance/Set, which fire due timers
//                  in order (due time, then creation order) on the calling thread.
//   SkewedClock    (skewed.h) wraps another clock, adds a shift and can be moved forward by hand.
//
// Engines hold a std::shared_ptr<clock::Clock>; every operation is safe from any thread, and a timer
// callback may call back into the same clock (arm a timer, read Now, stop a timer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/timefmt.h"
#include "internal/clock/executor.h"

namespace quiv::clock {

using Time = base::Time;  // wall-clock time (system_clock)
using Duration = std::chrono::nanoseconds;

// A pending call that can be cancelled.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents a timer that has not fired from firing. True if this call stopped it; false if it had
  // already fired (or begun firing) or had been stopped before.
  virtual bool Stop() = 0;
};

// The result of After: receives one time value (the clock's Now at the moment the timer fired). A
// waiting thread can block on it; a test can look at it without blocking. Like a channel of capacity
// one, firing never blocks the clock.
class Alarm {
 public:
  // True once the timer fired.
  bool Fired() const;
  // The time delivered, or nullopt while it has not fired.
  std::optional<Time> Value() const;
  // Blocks until the timer fires (returns its time) or the alarm is stopped (returns nullopt).
  std::optional<Time> Wait() const;
  // Like Wait, bounded by a span of real (steady) time; nullopt on timeout or stop.
  std::optional<Time> WaitFor(std::chrono::nanoseconds real_timeout) const;
  // Stops the timer behind the alarm and wakes every waiter. True if this call stopped it before it
  // fired.
  bool Stop();

  struct State;
  Alarm(std::shared_ptr<State> state, std::shared_ptr<Timer> timer)
      : state_(std::move(state)), timer_(std::move(timer)) {}

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Timer> timer_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time.
  virtual Time Now() = 0;
  // Runs f once when the span d has passed (d <= 0: as soon as the clock fires timers). The timer keeps
  // running when the returned handle is dropped.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
  // An alarm that receives this clock's Now when d has passed.
  virtual std::shared_ptr<Alarm> After(Duration d);
};

// The system clock, shared by the whole process, with its timers on DefaultExecutor().
std::shared_ptr<Clock> Real();

// The system clock, its timers kept in order by one thread of its own and each fired as a task of
// `executor` (DefaultExecutor() when null), so that a callback that blocks holds up no other timer.
class RealClock final : public Clock {
 public:
  explicit RealClock(std::shared_ptr<Executor> executor);
  // Stops. Must not run from that timer thread (the last owner must not be a timer's callback).
  ~RealClock() override;
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;

  Time Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;

  // Ends the timer thread and drops every pending timer (its callback is destroyed without running);
  // a timer armed afterwards is dropped at once. Callbacks already handed to the executor still run.
  void Stop();

  struct Scheduler;

 private:
  std::shared_ptr<Scheduler> sched_;
};

struct Alarm::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Time> value;
  bool stopped = false;
};

}  // namespace quiv::clock
