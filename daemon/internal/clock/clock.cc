#include "internal/clock/clock.h"

#include <atomic>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

namespace quiv::clock {

bool Alarm::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->value.has_value();
}

std::optional<Time> Alarm::Value() const {
  std::lock_guard lock(state_->mu);
  return state_->value;
}

std::optional<Time> Alarm::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->value.has_value() || state_->stopped; });
  return state_->value;
}

std::optional<Time> Alarm::WaitFor(std::chrono::nanoseconds real_timeout) const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, real_timeout, [&] { return state_->value.has_value() || state_->stopped; });
  return state_->value;
}

bool Alarm::Stop() {
  bool stopped = timer_->Stop();
  {
    std::lock_guard lock(state_->mu);
    if (stopped) state_->stopped = true;
  }
  state_->cv.notify_all();
  return stopped;
}

std::shared_ptr<Alarm> Clock::After(Duration d) {
  auto state = std::make_shared<Alarm::State>();
  // The callback reads Now at the moment of firing, not the due time; it holds the clock only weakly
  // through `this`, which outlives its timers by contract of every clock here.
  std::weak_ptr<Alarm::State> weak = state;
  // A callback the clock drops without running (a clock stopped at shutdown) still wakes the waiters.
  struct WakeOnDrop {
    std::weak_ptr<Alarm::State> weak;
    ~WakeOnDrop() {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mu);
        if (s->value) return;
        s->stopped = true;
      }
      s->cv.notify_all();
    }
  };
  auto wake = std::make_shared<WakeOnDrop>();
  wake->weak = weak;
  auto timer = AfterFunc(d, [this, weak, wake] {
    auto s = weak.lock();
    if (!s) return;
    Time now = Now();
    {
      std::lock_guard lock(s->mu);
      if (s->value || s->stopped) return;
      s->value = now;
    }
    s->cv.notify_all();
  });
  return std::make_shared<Alarm>(std::move(state), std::move(timer));
}

// One thread keeps the pending timers ordered by due time and hands each due callback to the
// executor: the timers' callbacks run on its workers, never on this thread.
struct RealClock::Scheduler {
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Key = std::pair<SteadyTime, uint64_t>;

  std::shared_ptr<Executor> executor;
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  bool started = false;
  bool stopped = false;
  uint64_t next_seq = 0;
  std::map<Key, std::function<void()>> timers;

  // False (and f dropped) once stopped.
  bool Add(Duration d, std::function<void()> f, Key* key) {
    std::function<void()> refused;  // destroyed outside the lock
    std::lock_guard lock(mu);
    if (stopped) {
      refused = std::move(f);
      return false;
    }
    if (!started) {
      try {
        thread = std::thread([this] { Dispatch(); });
        started = true;
      } catch (const std::system_error&) {
        // No thread to be had (a process limit): the timer is kept and fires once a later one has
        // made the thread. A caller arming a timer never sees the failure.
      }
    }
    if (d < Duration::zero()) d = Duration::zero();
    *key = Key{std::chrono::steady_clock::now() + d, next_seq++};
    bool first = timers.empty() || *key < timers.begin()->first;
    timers.emplace(*key, std::move(f));
    if (first) cv.notify_one();
    return true;
  }

  bool Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  bool Remove(const Key& key) {
    std::function<void()> removed;
    std::lock_guard lock(mu);
    auto it = timers.find(key);
    if (it == timers.end()) return false;
    removed = std::move(it->second);
    timers.erase(it);
    return true;
  }

  void Dispatch() {
    std::unique_lock lock(mu);
    while (!stopped) {
      if (timers.empty()) {
        cv.wait(lock);
        continue;
      }
      auto due = timers.begin()->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      lock.unlock();
      executor->Post(std::move(fn));
      lock.lock();
    }
  }

  void Stop() {
    std::map<Key, std::function<void()>> dropped;
    std::thread t;
    {
      std::lock_guard lock(mu);
      stopped = true;
      dropped.swap(timers);
      t = std::move(thread);
    }
    cv.notify_all();
    if (t.joinable()) t.join();
  }
};

namespace {

class RealTimer : public Timer {
 public:
  RealTimer(std::weak_ptr<RealClock::Scheduler> sched, RealClock::Scheduler::Key key)
      : sched_(std::move(sched)), key_(key) {}
  bool Stop() override {
    auto s = sched_.lock();
    return s && s->Remove(key_);
  }

 private:
  std::weak_ptr<RealClock::Scheduler> sched_;
  RealClock::Scheduler::Key key_;
};

// A timer armed on a stopped clock: it was dropped at once, as if it had fired.
class DeadTimer : public Timer {
 public:
  bool Stop() override { return false; }
};

// A timer due at once, handed to the executor without the timer thread: its task runs the callback
// unless Stop came first. What a due-now timer waits for (an echo's flush) is then one wake of a worker
// away instead of two.
class DueTimer : public Timer {
 public:
  enum : int { kPending, kFired, kStopped };
  bool Stop() override {
    int pending = kPending;
    return state_->compare_exchange_strong(pending, kStopped);
  }
  // True for the one caller that may run the callback (the task), false once stopped.
  static bool Fire(std::atomic<int>& state) {
    int pending = kPending;
    return state.compare_exchange_strong(pending, kFired);
  }
  std::shared_ptr<std::atomic<int>> state_ = std::make_shared<std::atomic<int>>(kPending);
};

}  // namespace

RealClock::RealClock(std::shared_ptr<Executor> executor) : sched_(std::make_shared<Scheduler>()) {
  sched_->executor = executor ? std::move(executor) : DefaultExecutor();
}

RealClock::~RealClock() { Stop(); }

Time RealClock::Now() { return std::chrono::system_clock::now(); }

std::shared_ptr<Timer> RealClock::AfterFunc(Duration d, std::function<void()> f) {
  if (d <= Duration::zero()) {
    if (sched_->Stopped()) return std::make_shared<DeadTimer>();
    auto t = std::make_shared<DueTimer>();
    sched_->executor->Post([state = t->state_, f = std::move(f)] {
      if (DueTimer::Fire(*state)) f();
    });
    return t;
  }
  Scheduler::Key key;
  if (!sched_->Add(d, std::move(f), &key)) return std::make_shared<DeadTimer>();
  return std::make_shared<RealTimer>(sched_, key);
}

void RealClock::Stop() { sched_->Stop(); }

std::shared_ptr<Clock> Real() {
  // Never destroyed: timers may be armed until the process ends.
  static auto* real = new std::shared_ptr<Clock>(std::make_shared<RealClock>(DefaultExecutor()));
  return *real;
}

}  // namespace quiv::clock
