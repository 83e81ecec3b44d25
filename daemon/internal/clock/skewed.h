// A clock that tells its base clock's time plus a shift, and that can be moved forward by hand. The
// node runs one over its own clock; the shift stays zero unless a test build moves it, so it then tells
// the same time as its base.
#pragma once

#include "internal/clock/clock.h"

namespace quiv::clock {

class SkewedClock : public Clock {
 public:
  // Base time plus the shift.
  Time Now() override;
  // Armed both here (due at the shifted time) and on the base clock (after d of base time); whichever
  // reaches it first fires it, once.
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;
  // Delivers the shifted time at the moment of firing.
  std::shared_ptr<Alarm> After(Duration d) override;

  // Adds d to the shift and fires, on the calling thread, every pending timer now due (due equal to
  // the new time counts), earliest first. Timers armed by those callbacks wait for a later Advance or
  // their base timers.
  void Advance(Duration d);

  Duration Skew();
  size_t Pending();

  explicit SkewedClock(std::shared_ptr<Clock> base);
  ~SkewedClock() override;

  // Internal state, shared with the timers so that a timer handle may outlive its clock.
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quiv::clock
