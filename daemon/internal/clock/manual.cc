/*
 * Keeps simulated time that moves only when the caller moves it, and runs due timer callbacks on
 * the thread that does so. Advance, Set and AdvanceToNext all go through RunUntil, which takes
 * timers from an ordered map shared with the timer handles under one mutex. Arming a timer never
 * runs it, even at zero delay.
 */
#include "internal/clock/manual.h"

#include <map>
#include <utility>

namespace quiv::clock {

using Key = std::pair<Time, uint64_t>;  // due time, creation order

struct ManualClock::Core {
  std::mutex mu;
  std::condition_variable pending_cv;
  Time now;
  uint64_t next_seq = 0;
  // The creation number keeps keys unique, so timers due at the same instant coexist and fire in
  // the order they were armed.
  std::map<Key, std::function<void()>> timers;
};

namespace {

class ManualTimer : public Timer {
 public:
  ManualTimer(std::weak_ptr<ManualClock::Core> core, Key key) : core_(std::move(core)), key_(key) {}
  bool Stop() override;

 private:
  std::weak_ptr<ManualClock::Core> core_;
  Key key_;
};

}  // namespace

ManualClock::ManualClock() : ManualClock(base::FromUnixSeconds(1767225600)) {}

ManualClock::ManualClock(Time start) : core_(std::make_shared<Core>()) { core_->now = start; }

ManualClock::~ManualClock() = default;

Time ManualClock::Now() {
  std::lock_guard lock(core_->mu);
  return core_->now;
}

std::shared_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> f) {
  Key key;
  {
    std::lock_guard lock(core_->mu);
    if (d < Duration::zero()) d = Duration::zero();
    key = Key{core_->now + std::chrono::duration_cast<Time::duration>(d), core_->next_seq++};
    core_->timers.emplace(key, std::move(f));
  }
  core_->pending_cv.notify_all();
  return std::make_shared<ManualTimer>(core_, key);
}

void ManualClock::Advance(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  Time target;
  {
    std::lock_guard lock(core_->mu);
    target = core_->now + std::chrono::duration_cast<Time::duration>(d);
  }
  RunUntil(target);
}

void ManualClock::Set(Time t) { RunUntil(t); }

bool ManualClock::AdvanceToNext() {
  auto next = NextDue();
  if (!next) return false;
  // A timer may already be overdue; taking the later time keeps this call from turning the clock
  // back.
  RunUntil(std::max(*next, Now()));
  return true;
}

void ManualClock::RunUntil(Time target) {
  std::unique_lock lock(core_->mu);
  if (target < core_->now) core_->now = target;
  // One timer at a time, taking the earliest again after each callback: a callback may arm a timer
  // that is due before others already pending, or stop one of them.
  while (!core_->timers.empty() && core_->timers.begin()->first.first <= target) {
    auto node = core_->timers.extract(core_->timers.begin());
    // Each callback sees its own due time: advancing from 0 to 25 ms with timers at 10 and 20, the
    // first runs at 10, and one it arms for 5 ms more runs at 15, before the 20.
    if (node.key().first > core_->now) core_->now = node.key().first;
    // Callbacks may call Now, AfterFunc or Stop, which take this same mutex.
    lock.unlock();
    node.mapped()();
    node = {};  // drop the callback's captures outside the lock
    lock.lock();
  }
  core_->now = target;
}

size_t ManualClock::Pending() {
  std::lock_guard lock(core_->mu);
  return core_->timers.size();
}

std::optional<Time> ManualClock::NextDue() {
  std::lock_guard lock(core_->mu);
  if (core_->timers.empty()) return std::nullopt;
  return core_->timers.begin()->first.first;
}

bool ManualClock::WaitForPending(size_t n, std::chrono::nanoseconds real_timeout) {
  std::unique_lock lock(core_->mu);
  return core_->pending_cv.wait_for(lock, real_timeout, [&] { return core_->timers.size() >= n; });
}

bool ManualTimer::Stop() {
  auto core = core_.lock();
  if (!core) return false;
  std::lock_guard lock(core->mu);
  // The entry leaves the map before its callback runs, so this returns false once firing has
  // begun, and does not wait for the callback.
  return core->timers.erase(key_) > 0;
}

}  // namespace quiv::clock
