// A one-shot signal: Open wakes every waiter, once and for all. For a caller that hands work to the
// executor and waits for it, bounded by a span of the injected clock and by its own scope.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/clock/clock.h"

namespace quiv::clock {

// Copies share one signal, so a task may carry a copy while the caller waits on its own.
class Latch {
 public:
  Latch();

  void Open() const;
  bool IsOpen() const;
  // Blocks until opened.
  void Wait() const;
  // Blocks until opened, `limit` has passed on `clock`, or `ctx` is cancelled or past its deadline;
  // true if opened.
  bool WaitFor(Clock& clock, Duration limit, const base::Context& ctx) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quiv::clock
