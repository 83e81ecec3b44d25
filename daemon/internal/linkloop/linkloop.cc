/*
 * Works out how long a link waits between dials, and runs its loop and tasks so that a stop can
 * wait for them to end. A dial cycle asks the budget for its delay, sits it out in the loop's
 * wait, notes the dial, and then records a failure or a reset. What late callbacks touch lives in
 * a core they hold by shared pointer, so a timer or task that outlasts its owner still finds a
 * live mutex.
 */
#include "internal/linkloop/linkloop.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <random>
#include <regex>
#include <thread>

#include "internal/base/random.h"

namespace quiv::linkloop {

Duration Backoff(std::int64_t failures, double x) {
  if (failures < 1) failures = 1;
  Duration base = kBackoffFirst;
  // Stopping at the ceiling keeps a huge failure count from overflowing: seven failures double 1 s
  // to 64 s, capped to 60 s, and further ones add no doubling.
  for (std::int64_t i = 1; i < failures && base < kBackoffCeiling; ++i) base *= 2;
  Duration capped = std::min<Duration>(base, kBackoffCeiling);
  auto d =
      Duration(static_cast<Duration::rep>((1.0 + kBackoffJitter * x) * static_cast<double>(capped.count())));
  // Clamped after the jitter: three failures with x = 0.5 give 4 s * 1.25 = 5 s, while a wait
  // already at 60 s stays there whatever x is.
  return std::clamp<Duration>(d, kBackoffFirst, kBackoffCeiling);
}

bool Bounds::AllZero() const {
  for (Duration d : {handshake_timeout, write_timeout, healthy_after, dial_window}) {
    if (d.count() != 0) return false;
  }
  return true;
}

double UniformRand() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string NewID() {
  unsigned char b[16];
  base::RandomFill(b, sizeof b);
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant, so that digit is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

bool LoopbackHost(const std::string& host) {
  std::string h = host;
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  static const std::regex v4(R"(^127\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)");
  std::smatch m;
  if (!std::regex_match(h, m, v4)) return false;
  for (int i = 1; i <= 3; ++i) {
    if (std::stoi(m[i].str()) > 255) return false;
  }
  return true;
}

// ---- the tasks ------------------------------------------------------------------------------------

void Tasks::Post(clock::Executor& ex, std::function<void()> fn, std::function<void()> refused) {
  {
    std::lock_guard l(core_->mu);
    // Counted before the post, so a Wait that follows sees the task, and a task that posts another
    // raises the count before its own share drops.
    ++core_->n;
  }
  auto done = [core = core_] {
    std::lock_guard l(core->mu);
    --core->n;
    core->cv.notify_all();
  };
  clock::PostOrElse(
      ex,
      [fn = std::move(fn), done]() mutable {
        fn();
        fn = nullptr;  // what the task holds goes before Stop may return
        done();
      },
      [refused = std::move(refused), done] {
        if (refused) refused();
        done();
      });
}

void Tasks::Wait() {
  std::unique_lock l(core_->mu);
  core_->cv.wait(l, [&] { return core_->n == 0; });
}

// ---- the dial budget ------------------------------------------------------------------------------

void DialBudget::Forget(Time now) {
  while (!dials_.empty() && now - dials_.front() >= window_) dials_.pop_front();
}

Duration DialBudget::Delay(Time now) {
  Duration d{0};
  if (next_dial_at_ && now < *next_dial_at_) d = *next_dial_at_ - now;
  if (failures_ > 0) {
    Forget(now);
    // Successful dials are in the deque too, but hold nothing back while `failures_` is 0. With
    // ten dials at 0 to 9 s and a 300 s window, a call at 10 s gives at least 290 s, even after
    // Hurry.
    if (dials_.size() >= kDialsPerWindow) d = std::max<Duration>(d, dials_.front() + window_ - now);
  }
  return d;
}

void DialBudget::Dialed(Time now) {
  Forget(now);
  dials_.push_back(now);
}

Duration DialBudget::Failed(Time now, double x) {
  ++failures_;
  Duration d = Backoff(failures_, x);
  next_dial_at_ = now + d;
  return d;
}

// ---- the loop -------------------------------------------------------------------------------------

namespace {

clock::PoolOptions OneWorker() {
  clock::PoolOptions o;
  o.max_workers = 1;
  return o;
}

// The loop's worker, to tell a Stop from the body itself.
thread_local const Loop* running_here = nullptr;

}  // namespace

Loop::Loop(std::shared_ptr<clock::Clock> clock)
    : clock_(clock ? std::move(clock) : clock::Real()),
      exec_(std::make_shared<clock::PoolExecutor>(OneWorker())),
      core_(std::make_shared<Core>()),
      ctx_(base::Context::WithCancel(base::Context::Background())) {}

Loop::~Loop() {
  Stop();
  // The worker has left the body; from the body's own thread the pool only stops its posts.
  exec_->Drain();
}

bool Loop::Start(std::function<void()> body) {
  {
    std::lock_guard l(core_->mu);
    if (core_->started || core_->stopped) return false;
    core_->started = true;
    // Set here and not on the worker, so a Stop right after Start already waits for the body.
    core_->running = true;
  }
  auto end = [core = core_] {
    std::lock_guard l(core->mu);
    core->running = false;
    core->cv.notify_all();
  };
  clock::PostOrElse(
      *exec_,
      [this, body = std::move(body), end]() mutable {
        running_here = this;
        body();
        body = nullptr;  // what the body holds goes before Stop may return
        running_here = nullptr;
        end();
      },
      end);
  return true;
}

void Loop::Stop() {
  ctx_.Cancel();
  std::unique_lock l(core_->mu);
  core_->stopped = true;
  core_->cv.notify_all();
  // On the body's own thread `running` cannot fall until the body returns, so waiting here would
  // deadlock.
  if (running_here == this) return;
  core_->cv.wait(l, [&] { return !core_->running; });
}

base::Context Loop::Context() const { return ctx_; }

bool Loop::Running() const {
  std::lock_guard l(core_->mu);
  return core_->running;
}

void Loop::Kick() {
  std::lock_guard l(core_->mu);
  core_->kick = true;
  core_->cv.notify_all();
}

void Loop::ClearKick() {
  std::lock_guard l(core_->mu);
  core_->kick = false;
}

void Loop::Wait(std::optional<Duration> delay) {
  // Returns without taking a pending kick, which stays for the next wait.
  if (delay && delay->count() <= 0) return;
  // Each wait has its own flag, so a late timer of an earlier wait can wake this one but not end
  // it.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<clock::Timer> t;
  if (delay) {
    t = clock_->AfterFunc(*delay, [core = core_, fired] {
      fired->store(true);
      // Taking the lock after setting the flag closes the gap between the waiter's check and its
      // sleep, where the notify would be lost.
      std::lock_guard l(core->mu);
      core->cv.notify_all();
    });
  }
  {
    std::unique_lock l(core_->mu);
    core_->cv.wait(l, [&] { return core_->kick || core_->stopped || fired->load(); });
    // Cleared whatever ended the wait; several kicks before it count as one. `stopped` stays set,
    // so later waits return at once.
    core_->kick = false;
  }
  if (t) t->Stop();
}

}  // namespace quiv::linkloop
