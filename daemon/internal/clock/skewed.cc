#include "internal/clock/skewed.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

namespace quiv::clock {

namespace {

struct Entry {
  Time due;
  uint64_t seq = 0;
  std::function<void()> fn;
  std::atomic<bool> done{false};  // set once, by whichever of fire or stop comes first
  std::shared_ptr<Timer> real;    // the base clock's timer, guarded by Core::mu
};

}  // namespace

struct SkewedClock::Core {
  std::shared_ptr<Clock> base;
  std::mutex mu;
  Duration skew{0};
  std::map<uint64_t, std::shared_ptr<Entry>> timers;
  uint64_t next_seq = 0;

  Time NowLocked() { return base->Now() + std::chrono::duration_cast<Time::duration>(skew); }

  static void Fire(const std::shared_ptr<Core>& core, const std::shared_ptr<Entry>& e) {
    if (e->done.exchange(true)) return;
    {
      std::lock_guard lock(core->mu);
      core->timers.erase(e->seq);
    }
    auto fn = std::move(e->fn);
    e->fn = nullptr;
    fn();
  }

  static bool Stop(const std::shared_ptr<Core>& core, const std::shared_ptr<Entry>& e) {
    bool was_done = e->done.exchange(true);
    std::shared_ptr<Timer> real;
    {
      std::lock_guard lock(core->mu);
      core->timers.erase(e->seq);
      real = e->real;
      if (!was_done) e->fn = nullptr;
    }
    if (real) real->Stop();
    return !was_done;
  }
};

namespace {

class SkewTimer : public Timer {
 public:
  SkewTimer(std::weak_ptr<SkewedClock::Core> core, std::shared_ptr<Entry> e)
      : core_(std::move(core)), e_(std::move(e)) {}
  bool Stop() override {
    auto core = core_.lock();
    if (!core) return false;  // the clock is gone and took its timers with it
    return SkewedClock::Core::Stop(core, e_);
  }

 private:
  std::weak_ptr<SkewedClock::Core> core_;
  std::shared_ptr<Entry> e_;
};

}  // namespace

SkewedClock::SkewedClock(std::shared_ptr<Clock> base) : core_(std::make_shared<Core>()) {
  core_->base = std::move(base);
}

// Pending timers belong to their clock: they are stopped with it, so no callback of a destroyed clock
// reaches its owner.
SkewedClock::~SkewedClock() {
  std::vector<std::shared_ptr<Entry>> pending;
  {
    std::lock_guard lock(core_->mu);
    for (auto& [seq, e] : core_->timers) pending.push_back(e);
  }
  for (auto& e : pending) Core::Stop(core_, e);
}

Time SkewedClock::Now() {
  std::lock_guard lock(core_->mu);
  return core_->NowLocked();
}

std::shared_ptr<Timer> SkewedClock::AfterFunc(Duration d, std::function<void()> f) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(f);
  {
    std::lock_guard lock(core_->mu);
    e->due = core_->NowLocked() + std::chrono::duration_cast<Time::duration>(d);
    e->seq = core_->next_seq++;
    core_->timers.emplace(e->seq, e);
  }
  std::weak_ptr<Core> weak = core_;
  auto real = core_->base->AfterFunc(d, [weak, e] {
    if (auto core = weak.lock()) Core::Fire(core, e);
  });
  {
    std::lock_guard lock(core_->mu);
    e->real = real;
  }
  // Stopped in between: the base timer must not stay armed.
  if (e->done.load()) real->Stop();
  return std::make_shared<SkewTimer>(core_, e);
}

std::shared_ptr<Alarm> SkewedClock::After(Duration d) {
  auto state = std::make_shared<Alarm::State>();
  // Reads the time through the shared state, not this object: a base timer may fire on another
  // thread while the clock is being destroyed.
  std::weak_ptr<Core> weak_core = core_;
  std::weak_ptr<Alarm::State> weak_state = state;
  auto timer = AfterFunc(d, [weak_core, weak_state] {
    auto core = weak_core.lock();
    auto s = weak_state.lock();
    if (!core || !s) return;
    Time now;
    {
      std::lock_guard lock(core->mu);
      now = core->NowLocked();
    }
    {
      std::lock_guard lock(s->mu);
      if (s->value || s->stopped) return;
      s->value = now;
    }
    s->cv.notify_all();
  });
  return std::make_shared<Alarm>(std::move(state), std::move(timer));
}

void SkewedClock::Advance(Duration d) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(core_->mu);
    core_->skew += d;
    Time now = core_->NowLocked();
    for (auto& [seq, e] : core_->timers) {
      if (e->due <= now) due.push_back(e);
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
  for (auto& e : due) Core::Fire(core_, e);
}

Duration SkewedClock::Skew() {
  std::lock_guard lock(core_->mu);
  return core_->skew;
}

size_t SkewedClock::Pending() {
  std::lock_guard lock(core_->mu);
  return core_->timers.size();
}

}  // namespace quiv::clock
