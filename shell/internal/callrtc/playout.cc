/*
 * Reads the receiver's counts at each tick, decides on a delay and hands a changed one to apply. A
 * tick arms the next one when it is done, so ticks do not overlap. The delay and the history
 * behind it are guarded by mu_, while read, apply and log run with it released and may call
 * DelayMs or Stop. Stop sets a flag that both Tick and Arm check, so a tick caught midway does not
 * start the timer again.
 */
#include "internal/callrtc/playout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace quiv::callrtc {

// Arm has to wait until the shared_ptr exists: inside the constructor weak_from_this is empty, and
// the timer would find nothing to tick.
std::shared_ptr<Playout> Playout::Start(Config c) {
  auto p = std::make_shared<Playout>(std::move(c));
  p->Arm();
  return p;
}

Playout::Playout(Config c) : c_(std::move(c)) {
  if (!c_.clock) c_.clock = clock::Real();
  c_.min_ms = std::max(c_.min_ms, 0);
  c_.max_ms = std::max(c_.max_ms, c_.min_ms);
  delay_ms_ = std::clamp(c_.start_ms, c_.min_ms, c_.max_ms);
}

Playout::~Playout() { Stop(); }

void Playout::Stop() {
  std::shared_ptr<clock::Timer> t;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    t = std::move(timer_);
  }
  if (t) t->Stop();
}

int Playout::DelayMs() const {
  std::lock_guard<std::mutex> l(mu_);
  return delay_ms_;
}

void Playout::Arm() {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  timer_ = c_.clock->AfterFunc(kTick, [w = weak_from_this()] {
    if (auto p = w.lock()) p->Tick();
  });
}

void Playout::Tick() {
  std::optional<Reading> r = c_.read ? c_.read() : std::nullopt;
  std::optional<int> change;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Stop may have come while read ran; the reading is then thrown away.
    if (stopped_) return;
    if (r) change = DecideLocked(*r, c_.clock->Now());
  }
  if (change) {
    if (c_.apply) c_.apply(*change);
    char line[160];
    std::snprintf(
        line, sizeof line,
        "callrtc: the friend's sound is held %d ms now (jitter %.1f ms, %llu late, %llu lost so far)",
        *change, r->jitter_ms, static_cast<unsigned long long>(r->late),
        static_cast<unsigned long long>(r->lost));
    Log(line);
  }
  Arm();
}

int Playout::WantedLocked() const {
  std::vector<double> seen;
  seen.reserve(jitter_.size());
  for (const auto& [at, j] : jitter_) seen.push_back(j);
  double typical = 0;
  if (!seen.empty()) {
    auto mid = seen.begin() + static_cast<std::ptrdiff_t>(seen.size() / 2);
    std::nth_element(seen.begin(), mid, seen.end());
    typical = *mid;
  }
  const double ms = kFactor * typical + kMarginMs;
  // A median of 4 ms gives 3 * 4 + 12 = 24, rounded up to 25. The tiny subtraction keeps an exact
  // 15 from becoming 20 through floating-point error.
  const int stepped = static_cast<int>(std::ceil(ms / kQuantumMs - 1e-9)) * kQuantumMs;
  return std::clamp(stepped, c_.min_ms, c_.max_ms);
}

std::optional<int> Playout::DecideLocked(const Reading& r, clock::Time now) {
  jitter_.emplace_back(now, std::max(r.jitter_ms, 0.0));
  while (!jitter_.empty() && jitter_.front().first <= now - kWindow) jitter_.pop_front();
  if (!last_) {
    // The first reading only sets where the counts stand.
    last_ = r;
    changed_ = now;
    return std::nullopt;
  }
  // A new stream starts its counts again.
  const uint64_t late = r.late >= last_->late ? r.late - last_->late : r.late;
  last_ = r;
  const int want = WantedLocked();
  int next = delay_ms_;
  if (late > 0) {
    late_at_ = now;
    // 60 becomes 90; 20 becomes 40; 45 gives 67, rounded up to 70.
    const int raised = delay_ms_ + std::max(20, delay_ms_ / 2);
    next = std::max(want, (raised + kQuantumMs - 1) / kQuantumMs * kQuantumMs);
  } else if (want > delay_ms_ + kQuantumMs) {
    // A jitter that creeps up moves the delay by clear steps, not by one at every tick; one step
    // above what the delay covers is left alone, as the median wavers by about that much.
    next = std::max(want, delay_ms_ + kLowerByMs);
  } else if (want <= delay_ms_ - kLowerByMs && now - changed_ >= kHold &&
             (!late_at_ || now - *late_at_ >= kCalm)) {
    next = want;
  }
  next = std::clamp(next, c_.min_ms, c_.max_ms);
  if (next == delay_ms_) return std::nullopt;
  delay_ms_ = next;
  changed_ = now;
  return next;
}

}  // namespace quiv::callrtc
