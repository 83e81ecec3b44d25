#include "internal/clock/executor.h"

#include "internal/base/memory.h"
#include "internal/clock/clock.h"

#include <algorithm>
#include <atomic>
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

// A worker waiting for work. The idle workers form a stack: a post wakes the one that went idle last,
// so that under a trickle of tasks (a timer's tick, one call now and then) the same worker takes them
// all and the others, never woken, reach idle_exit and leave.
struct PoolExecutor::Idle {
  std::condition_variable cv;
  bool woken = false;    // a post handed it work, or the pool drains
  bool expired = false;  // idle_exit passed on the injected clock: it leaves (already uncounted)
  std::shared_ptr<Timer> timer;
};

struct PoolExecutor::Core {
  explicit Core(PoolOptions o) : options(std::move(o)) {}
  const PoolOptions options;
  mutable std::mutex mu;
  std::condition_variable drained_cv;
  std::deque<std::function<void()>> queue;
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired;         // left after being idle; joined on the next Post or Drain
  std::vector<std::shared_ptr<Idle>> idle;  // the most recently idle last
  std::size_t live = 0;
  // While tasks wait and no worker could be made, nor is any left to take them: the timer that tries
  // again, and how long it waited.
  std::shared_ptr<Timer> retry;
  std::chrono::nanoseconds retry_after{0};
  bool accepting = true;
  bool draining = false;
  bool drained = false;

  // Wakes the worker that went idle last; false when none is idle. Under mu.
  bool WakeOneLocked() {
    if (idle.empty()) return false;
    auto w = std::move(idle.back());
    idle.pop_back();
    w->woken = true;
    w->cv.notify_one();
    return true;
  }
  void WakeAllLocked() {
    while (WakeOneLocked()) {
    }
  }
  // Takes a worker off the idle stack. Under mu.
  void UnidleLocked(const std::shared_ptr<Idle>& w) { std::erase(idle, w); }
  // Moves the calling worker's thread to the retired list. Under mu.
  void RetireSelfLocked() {
    auto self = workers.find(std::this_thread::get_id());
    if (self != workers.end()) {
      retired.push_back(std::move(self->second));
      workers.erase(self);
    }
  }
};

namespace {
// The waits between tries for a first worker while none can be made (a process limit): doubled from
// the first up to the last.
constexpr std::chrono::nanoseconds kRetryFirst = std::chrono::milliseconds(10);
constexpr std::chrono::nanoseconds kRetryLast = std::chrono::seconds(1);

// The pools whose tasks wait with no worker, since none could be made: any post to any pool tries
// for them too, as the timer that would try may itself have had no thread to run on.
struct Stranded {
  std::weak_ptr<void> core;
  void (*retry)(const std::shared_ptr<void>&);
};
std::mutex stranded_mu;
std::vector<Stranded>* stranded_pools = nullptr;  // never destroyed
std::atomic<bool> any_stranded{false};

void RetryStranded() {
  std::vector<Stranded> pools;
  {
    std::lock_guard l(stranded_mu);
    if (!stranded_pools) return;
    pools.swap(*stranded_pools);
    any_stranded = false;
  }
  // A pool still without a worker lists itself again.
  for (auto& p : pools)
    if (auto core = p.core.lock()) p.retry(core);
}

PoolOptions AtLeastOneWorker(PoolOptions o) {
  if (o.max_workers == 0) o.max_workers = 1;
  return o;
}
}  // namespace

PoolExecutor::PoolExecutor(PoolOptions options)
    : core_(std::make_shared<Core>(AtLeastOneWorker(std::move(options)))) {}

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
    core_->WakeAllLocked();
  }
  for (auto& t : threads) t.detach();
}

void PoolExecutor::Post(std::function<void()> fn) {
  if (!fn) return;
  JoinRetired();
  Core& c = *core_;
  std::function<void()> refused;  // destroyed after the lock is released: it may post or lock
  bool stranded = false;
  {
    std::lock_guard l(c.mu);
    if (!c.accepting) {
      refused = std::move(fn);
    } else {
      c.queue.push_back(std::move(fn));
      // The worker idle last takes it; with none idle, a new one while under the cap, else the task
      // waits for the first worker that finishes.
      if (!c.WakeOneLocked() && c.live < c.options.max_workers) stranded = !StartWorkerLocked(core_);
    }
  }
  // A post that found a thread tries for the pools that found none.
  if (stranded)
    RetryLater(core_);
  else if (any_stranded.load(std::memory_order_relaxed))
    RetryStranded();
}

bool PoolExecutor::StartWorkerLocked(const std::shared_ptr<Core>& core) {
  Core& c = *core;
  try {
    std::thread t([core] { Work(core); });
    c.workers.emplace(t.get_id(), std::move(t));
    ++c.live;
    c.retry_after = {};
    return true;
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): a worker still there takes the task when it is free.
    // With none, nothing would run it until some later post, and a pool posted to once (a link's
    // loop) would wait for ever: it tries again on the clock.
    return c.live > 0;
  }
}

void PoolExecutor::RetryLater(const std::shared_ptr<Core>& core) {
  Core& c = *core;
  std::shared_ptr<Timer> old;
  std::chrono::nanoseconds after;
  {
    std::lock_guard l(c.mu);
    if (!c.accepting || c.live > 0 || c.queue.empty()) return;
    after = std::clamp(c.retry_after * 2, kRetryFirst, kRetryLast);
    c.retry_after = after;
    old = std::move(c.retry);
  }
  // One try pending at a time. One that has fired may still wait for a worker of the clock's own
  // executor (this very pool, when it is the default one): its post there was a try as well.
  if (old) old->Stop();
  {
    std::lock_guard l(stranded_mu);
    if (!stranded_pools) stranded_pools = new std::vector<Stranded>();
    std::erase_if(*stranded_pools, [&](const Stranded& x) {
      auto p = x.core.lock();
      return !p || p == core;
    });
    stranded_pools->push_back(
        {core, [](const std::shared_ptr<void>& p) { Retry(std::static_pointer_cast<Core>(p)); }});
    any_stranded = true;
  }
  // On the real clock, a try armed while its timer thread cannot be made either fires once a later
  // timer has made it.
  std::weak_ptr<Core> weak = core;
  auto clk = c.options.clock ? c.options.clock : Real();
  auto t = clk->AfterFunc(after, [weak] {
    if (auto held = weak.lock()) Retry(held);
  });
  std::lock_guard l(c.mu);
  c.retry = std::move(t);
}

void PoolExecutor::Retry(const std::shared_ptr<Core>& core) {
  Core& c = *core;
  bool stranded = false;
  {
    std::lock_guard l(c.mu);
    if (!c.accepting || c.live > 0 || c.queue.empty()) return;
    stranded = !StartWorkerLocked(core);
  }
  if (stranded) RetryLater(core);
}

void PoolExecutor::Work(const std::shared_ptr<Core>& core) {
  Core& c = *core;
  current_pool = &c;
  std::unique_lock l(c.mu);
  for (;;) {
    if (c.queue.empty()) {
      if (c.draining) break;
      auto me = std::make_shared<Idle>();
      c.idle.push_back(me);
      if (c.options.clock) {
        // Timed on the injected clock: its timer takes the worker off the stack and uncounts it, so
        // that a test's Advance leaves the count settled when it returns.
        std::weak_ptr<Core> weak = core;
        l.unlock();
        auto timer = c.options.clock->AfterFunc(c.options.idle_exit, [weak, me] {
          auto held = weak.lock();
          if (!held) return;
          std::lock_guard g(held->mu);
          if (me->woken) return;
          held->UnidleLocked(me);
          me->expired = true;
          --held->live;
          me->cv.notify_one();
        });
        l.lock();
        me->timer = std::move(timer);
        me->cv.wait(l, [&] { return me->woken || me->expired; });
        if (me->expired) {
          c.RetireSelfLocked();
          return;
        }
        auto timer_to_stop = std::move(me->timer);
        l.unlock();
        if (timer_to_stop) timer_to_stop->Stop();
        l.lock();
        continue;
      }
      if (!me->cv.wait_for(l, c.options.idle_exit, [&] { return me->woken; })) {
        // Idle too long: leave, and let the next Post or Drain join this thread.
        c.UnidleLocked(me);
        c.RetireSelfLocked();
        --c.live;
        return;
      }
      continue;
    }
    auto fn = std::move(c.queue.front());
    c.queue.pop_front();
    l.unlock();
    fn();
    fn = nullptr;  // release what the task captured outside the lock
    l.lock();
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
  // A thread's stack and its allocator arena are free only once it is joined: the pool that shrank
  // hands that memory back, so a daemon quiet after a burst returns near its idle size.
  if (!done.empty() && core_->options.give_back_memory) base::GiveBackMemory();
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
    c.WakeAllLocked();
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
  std::shared_ptr<Timer> retry;
  {
    std::lock_guard l(c.mu);
    left.swap(c.queue);
    retry = std::move(c.retry);
    c.drained = true;
  }
  if (retry) retry->Stop();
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
