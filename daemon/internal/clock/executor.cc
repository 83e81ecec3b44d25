#include "internal/clock/executor.h"

#include <system_error>
#include <utility>

namespace quiv::clock {

namespace {

// The pool whose worker runs on this thread, so that a Drain from inside a task does not wait for
// itself.
thread_local const void* current_pool = nullptr;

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

struct PoolExecutor::Core {
  explicit Core(PoolOptions o) : options(o) {}
  const PoolOptions options;
  mutable std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable drained_cv;
  std::deque<std::function<void()>> queue;
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired;  // left after being idle; joined on the next Post or Drain
  std::size_t live = 0;
  std::size_t busy = 0;
  bool accepting = true;
  bool draining = false;
  bool drained = false;
};

namespace {
PoolOptions AtLeastOneWorker(PoolOptions o) {
  if (o.max_workers == 0) o.max_workers = 1;
  return o;
}
}  // namespace

PoolExecutor::PoolExecutor(PoolOptions options) : core_(std::make_shared<Core>(AtLeastOneWorker(options))) {}

PoolExecutor::~PoolExecutor() {
  if (current_pool != core_.get()) {
    Drain();
    return;
  }
  // A worker cannot join itself, and joining the others from a task could wait on that very task:
  // the workers are let go, each holding the core until it has run the queue out and left.
  std::vector<std::thread> threads;
  {
    std::lock_guard l(core_->mu);
    core_->accepting = false;
    core_->draining = true;
    for (auto& [id, t] : core_->workers) threads.push_back(std::move(t));
    core_->workers.clear();
    for (auto& t : core_->retired) threads.push_back(std::move(t));
    core_->retired.clear();
  }
  core_->work_cv.notify_all();
  for (auto& t : threads) t.detach();
}

void PoolExecutor::Post(std::function<void()> fn) {
  if (!fn) return;
  JoinRetired();
  Core& c = *core_;
  std::function<void()> refused;  // destroyed after the lock is released: it may post or lock
  {
    std::lock_guard l(c.mu);
    if (!c.accepting) {
      refused = std::move(fn);
    } else {
      c.queue.push_back(std::move(fn));
      // Workers not running a task are waiting for one or about to look for one.
      if (c.queue.size() > c.live - c.busy && c.live < c.options.max_workers) {
        try {
          std::thread t([core = core_] { Work(core); });
          c.workers.emplace(t.get_id(), std::move(t));
          ++c.live;
        } catch (const std::system_error&) {
          // No thread to be had: the task waits for a worker that is or will be there.
        }
      }
      c.work_cv.notify_one();
    }
  }
}

void PoolExecutor::Work(const std::shared_ptr<Core>& core) {
  Core& c = *core;
  current_pool = &c;
  std::unique_lock l(c.mu);
  for (;;) {
    if (c.queue.empty()) {
      if (c.draining) break;
      bool woke = c.work_cv.wait_for(l, c.options.idle_exit, [&] { return !c.queue.empty() || c.draining; });
      if (!woke) {
        // Idle too long: leave, and let the next Post or Drain join this thread.
        auto self = c.workers.find(std::this_thread::get_id());
        if (self != c.workers.end()) {
          c.retired.push_back(std::move(self->second));
          c.workers.erase(self);
        }
        --c.live;
        return;
      }
      continue;
    }
    auto fn = std::move(c.queue.front());
    c.queue.pop_front();
    ++c.busy;
    l.unlock();
    fn();
    fn = nullptr;  // release what the task captured outside the lock
    l.lock();
    --c.busy;
  }
  --c.live;
}

void PoolExecutor::JoinRetired() {
  std::vector<std::thread> done;
  {
    std::lock_guard l(core_->mu);
    done.swap(core_->retired);
  }
  for (auto& t : done) t.join();
}

void PoolExecutor::Drain() {
  Core& c = *core_;
  std::vector<std::thread> threads;
  {
    std::unique_lock l(c.mu);
    c.accepting = false;
    if (current_pool == &c) return;
    if (c.draining) {
      c.drained_cv.wait(l, [&] { return c.drained; });
      return;
    }
    c.draining = true;
    c.work_cv.notify_all();
  }
  // Workers leave once the queue is empty; none is made any more, so the set cannot grow meanwhile.
  for (;;) {
    {
      std::lock_guard l(c.mu);
      for (auto& [id, t] : c.workers) threads.push_back(std::move(t));
      c.workers.clear();
      for (auto& t : c.retired) threads.push_back(std::move(t));
      c.retired.clear();
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  std::deque<std::function<void()>> left;  // only when no worker could ever be made
  {
    std::lock_guard l(c.mu);
    left.swap(c.queue);
    c.drained = true;
  }
  c.drained_cv.notify_all();
}

std::size_t PoolExecutor::Workers() const {
  std::lock_guard l(core_->mu);
  return core_->live;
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
