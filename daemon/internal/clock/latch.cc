#include "internal/clock/latch.h"

namespace quiv::clock {

struct Latch::State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

Latch::Latch() : s_(std::make_shared<State>()) {}

void Latch::Open() const {
  std::lock_guard l(s_->mu);
  s_->open = true;
  s_->cv.notify_all();
}

bool Latch::IsOpen() const {
  std::lock_guard l(s_->mu);
  return s_->open;
}

void Latch::Wait() const {
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return s_->open; });
}

bool Latch::WaitFor(Clock& clock, Duration limit, const base::Context& ctx) const {
  // The timer and the cancel hook only wake the waiter; they may run after this returns, so they hold
  // the state, not this handle.
  auto expired = std::make_shared<bool>(false);
  auto timer = clock.AfterFunc(limit, [s = s_, expired] {
    std::lock_guard l(s->mu);
    *expired = true;
    s->cv.notify_all();
  });
  auto reg = ctx.OnCancel([s = s_] {
    std::lock_guard l(s->mu);
    s->cv.notify_all();
  });
  bool open;
  {
    std::unique_lock l(s_->mu);
    while (!s_->open && !*expired && !ctx.Done()) {
      if (auto dl = ctx.Deadline())
        s_->cv.wait_until(l, *dl);
      else
        s_->cv.wait(l);
    }
    open = s_->open;
  }
  timer->Stop();
  return open;
}

}  // namespace quiv::clock
