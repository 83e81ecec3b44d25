/*
 * Repeats a call by chaining one-shot timers: Start arms the first, and Pass runs the call and
 * then arms the next. A mutex guards the stop flag and the current timer.
 */
#include "internal/clock/ticker.h"

namespace quiv::clock {

std::shared_ptr<Ticker> Ticker::Start(std::shared_ptr<Clock> clock, Duration period,
                                      std::function<void()> fn) {
  auto t = std::make_shared<Ticker>(Token{}, std::move(clock), period, std::move(fn));
  std::lock_guard l(t->mu_);
  t->ArmLocked();
  return t;
}

Ticker::Ticker(Token, std::shared_ptr<Clock> clock, Duration period, std::function<void()> fn)
    : clock_(std::move(clock)), period_(period), fn_(std::move(fn)) {}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    timer = std::move(timer_);
  }
  if (timer) timer->Stop();
}

void Ticker::ArmLocked() {
  // The timer holds the ticker weakly: dropping the last owner ends the ticking.
  timer_ = clock_->AfterFunc(period_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Pass();
  });
}

void Ticker::Pass() {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
  }
  // Runs without mu_, so fn may call Stop, which takes mu_; the flag is therefore read again
  // before arming the next timer.
  fn_();
  std::lock_guard l(mu_);
  if (!stopped_) ArmLocked();
}

}  // namespace quiv::clock
