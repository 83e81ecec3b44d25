#include "internal/clock/executor.h"

#include <system_error>
#include <utility>

namespace quiv::clock {

namespace {

// The pool whose worker runs on this thread, so that a Drain from inside a task does not wait for
// itself.
thread_local const PoolExecutor* current_pool = nullptr;

struct Once {
  std::function<void()> fn;
  std::function<void()> dropped;
  bool ran = false;
  ~Once() {
    if (!ran && dropped) dropped();
  }
};

}  // namespace

void PostOrElse(Executor& ex, std::function<void()> fn, std::function<void()> dropped) {
  auto once = std::make_shared<Once>();
  once->fn = std::move(fn);
  once->dropped = std::move(dropped);
  ex.Post([once] {
    once->ran = true;
    auto fn = std::move(once->fn);
    once->dropped = nullptr;
    fn();
  });
}

// ---- PoolExecutor -------------------------------------------------------------------------------

namespace {
PoolOptions AtLeastOneWorker(PoolOptions o) {
  if (o.max_workers == 0) o.max_workers = 1;
  return o;
}
}  // namespace

PoolExecutor::PoolExecutor(PoolOptions options) : options_(AtLeastOneWorker(options)) {}

PoolExecutor::~PoolExecutor() { Drain(); }

void PoolExecutor::Post(std::function<void()> fn) {
  if (!fn) return;
  JoinRetired();
  std::function<void()> refused;  // destroyed after the lock is released: it may post or lock
  {
    std::lock_guard l(mu_);
    if (!accepting_) {
      refused = std::move(fn);
    } else {
      queue_.push_back(std::move(fn));
      // Workers not running a task are waiting for one or about to look for one.
      if (queue_.size() > live_ - busy_ && live_ < options_.max_workers) {
        try {
          std::thread t([this] { Work(); });
          workers_.emplace(t.get_id(), std::move(t));
          ++live_;
        } catch (const std::system_error&) {
          // No thread to be had: the task waits for a worker that is or will be there.
        }
      }
      work_cv_.notify_one();
    }
  }
}

void PoolExecutor::Work() {
  current_pool = this;
  std::unique_lock l(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (draining_) break;
      bool woke = work_cv_.wait_for(l, options_.idle_exit, [&] { return !queue_.empty() || draining_; });
      if (!woke) {
        // Idle too long: leave, and let the next Post or Drain join this thread.
        auto self = workers_.find(std::this_thread::get_id());
        retired_.push_back(std::move(self->second));
        workers_.erase(self);
        --live_;
        return;
      }
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    l.unlock();
    fn();
    fn = nullptr;  // release what the task captured outside the lock
    l.lock();
    --busy_;
  }
  --live_;
}

void PoolExecutor::JoinRetired() {
  std::vector<std::thread> done;
  {
    std::lock_guard l(mu_);
    done.swap(retired_);
  }
  for (auto& t : done) t.join();
}

void PoolExecutor::Drain() {
  std::vector<std::thread> threads;
  {
    std::unique_lock l(mu_);
    accepting_ = false;
    if (current_pool == this) return;
    if (draining_) {
      drained_cv_.wait(l, [&] { return drained_; });
      return;
    }
    draining_ = true;
    work_cv_.notify_all();
  }
  // Workers leave once the queue is empty; none is made any more, so the set cannot grow meanwhile.
  for (;;) {
    {
      std::lock_guard l(mu_);
      for (auto& [id, t] : workers_) threads.push_back(std::move(t));
      workers_.clear();
      for (auto& t : retired_) threads.push_back(std::move(t));
      retired_.clear();
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  std::deque<std::function<void()>> left;  // only when no worker could ever be made
  {
    std::lock_guard l(mu_);
    left.swap(queue_);
    drained_ = true;
  }
  drained_cv_.notify_all();
}

std::size_t PoolExecutor::Workers() const {
  std::lock_guard l(mu_);
  return live_;
}

std::shared_ptr<Executor> DefaultExecutor() {
  // Never destroyed: engines made without an executor may post until the process ends.
  static auto* shared = new std::shared_ptr<Executor>(std::make_shared<PoolExecutor>());
  return *shared;
}

// ---- Sequence -----------------------------------------------------------------------------------

struct Sequence::State {
  std::shared_ptr<Executor> base;
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;  // a task of the base is posted or running for this sequence
  bool closed = false;
};

Sequence::Sequence(std::shared_ptr<Executor> base) : s_(std::make_shared<State>()) {
  s_->base = base ? std::move(base) : DefaultExecutor();
}

void Sequence::Post(std::function<void()> fn) {
  if (!fn) return;
  std::function<void()> refused;
  {
    std::lock_guard l(s_->mu);
    if (s_->closed) {
      refused = std::move(fn);
      return;
    }
    s_->queue.push_back(std::move(fn));
    if (s_->scheduled) return;
    s_->scheduled = true;
  }
  Schedule(s_);
}

void Sequence::Schedule(const std::shared_ptr<State>& s) {
  PostOrElse(
      *s->base, [s] { RunOne(s); }, [s] { Close(s); });
}

void Sequence::RunOne(const std::shared_ptr<State>& s) {
  std::function<void()> fn;
  {
    std::lock_guard l(s->mu);
    if (s->queue.empty()) {
      s->scheduled = false;
      return;
    }
    fn = std::move(s->queue.front());
    s->queue.pop_front();
  }
  fn();
  fn = nullptr;
  {
    std::lock_guard l(s->mu);
    if (s->queue.empty()) {
      s->scheduled = false;
      return;
    }
  }
  // One task per turn of the base, so that a busy sequence shares the workers with the rest.
  Schedule(s);
}

void Sequence::Close(const std::shared_ptr<State>& s) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(s->mu);
    s->closed = true;
    s->scheduled = false;
    dropped.swap(s->queue);
  }
}

}  // namespace quiv::clock
