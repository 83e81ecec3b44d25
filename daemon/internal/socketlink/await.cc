/*
 * Await sleeps on the caller's own condition and has timers and the context's cancellation wake it
 * through a shared Waker. The callbacks own that Waker, so one that fires late still finds a live
 * lock and condition through keep.
 */
#include "internal/socketlink/await.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace quiv::socketlink::detail {

namespace {

// Wakes one wait: set by a timer or a cancellation, read by the waiter under its lock.
struct Waker {
  std::mutex* m = nullptr;
  std::condition_variable* cv = nullptr;
  std::shared_ptr<void> keep;
  std::atomic<bool> hit{false};
  void Hit() {
    hit = true;
    // Taking the lock before notifying keeps the wake-up from falling between the waiter's check
    // and its sleep.
    std::lock_guard g(*m);
    cv->notify_all();
  }
};

}  // namespace

bool Await(std::unique_lock<std::mutex>& l, std::condition_variable& cv, std::shared_ptr<void> keep,
           const std::function<bool()>& pred, clock::Clock* clk, std::optional<clock::Duration> d,
           const base::Context* ctx) {
  using clock::Duration;
  if (pred()) return true;
  if (d && d->count() <= 0) return false;
  if (ctx && ctx->Done()) return false;
  auto w = std::make_shared<Waker>();
  w->m = l.mutex();
  w->cv = &cv;
  w->keep = std::move(keep);
  // Hit takes this same mutex, so a callback run during registration would deadlock if it were
  // held.
  l.unlock();
  std::shared_ptr<clock::Timer> t, td;
  base::Context::Registration reg;
  if (d) t = clk->AfterFunc(*d, [w] { w->Hit(); });
  if (ctx) {
    reg = ctx->OnCancel([w] { w->Hit(); });
    if (auto dl = ctx->Deadline()) {
      auto left = *dl - std::chrono::steady_clock::now();
      td = clock::Real()->AfterFunc(std::max<Duration>(Duration(1), left), [w] { w->Hit(); });
    }
  }
  l.lock();
  cv.wait(l, [&] { return pred() || w->hit.load() || (ctx && ctx->Done()); });
  bool ok = pred();
  l.unlock();
  if (t) t->Stop();
  if (td) td->Stop();
  reg.Reset();
  l.lock();
  return ok;
}

}  // namespace quiv::socketlink::detail
