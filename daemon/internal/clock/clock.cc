#include "internal/clock/clock.h"

#include <deque>
#include <map>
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
  auto timer = AfterFunc(d, [this, weak] {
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

namespace {

// One dispatcher thread keeps the pending timers ordered by due time and hands each due callback to a
// worker. Workers are made on demand and leave after a minute idle, so a callback that blocks never
// holds up the others, and a quiet daemon keeps one thread.
class Scheduler {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Key = std::pair<SteadyTime, uint64_t>;

  static Scheduler& Get() {
    // Never destroyed: worker threads may still run at exit.
    static Scheduler* s = new Scheduler();
    return *s;
  }

  Key Add(Duration d, std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Dispatch(); }).detach();
    }
    if (d < Duration::zero()) d = Duration::zero();
    Key key{std::chrono::steady_clock::now() + d, next_seq_++};
    bool first = timers_.empty() || key < timers_.begin()->first;
    timers_.emplace(key, std::move(f));
    if (first) cv_.notify_one();
    return key;
  }

  bool Remove(const Key& key) {
    std::lock_guard lock(mu_);
    return timers_.erase(key) > 0;
  }

 private:
  void Dispatch() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = timers_.begin()->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto node = timers_.extract(timers_.begin());
      jobs_.push_back(std::move(node.mapped()));
      if (idle_ + starting_ < jobs_.size()) {
        ++starting_;
        std::thread([this] { Work(); }).detach();
      } else {
        jobs_cv_.notify_one();
      }
    }
  }

  void Work() {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      ++idle_;
      bool got = jobs_cv_.wait_for(lock, std::chrono::minutes(1), [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the callback captured outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable jobs_cv_;
  bool started_ = false;
  uint64_t next_seq_ = 0;
  std::map<Key, std::function<void()>> timers_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t starting_ = 0;
};

class RealTimer : public Timer {
 public:
  explicit RealTimer(Scheduler::Key key) : key_(key) {}
  bool Stop() override { return Scheduler::Get().Remove(key_); }

 private:
  Scheduler::Key key_;
};

class RealClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    return std::make_shared<RealTimer>(Scheduler::Get().Add(d, std::move(f)));
  }
};

}  // namespace

std::shared_ptr<Clock> Real() {
  static std::shared_ptr<Clock>* real = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *real;
}

}  // namespace quiv::clock
