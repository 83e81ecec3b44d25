/*
 * Checking runs as a cycle: a timer or a caller enters Kick, which claims busy_ and posts Loop to
 * the executor; Loop runs Look, repeats it if again_ was set meanwhile, then arms the timer for
 * the next round. mu_ guards the flags and the timer, while Look runs outside it, so Kick and Stop
 * need not wait for a request under way. Start itself only arms the timer, so the first timed pass
 * comes one kEvery later.
 */
#include "internal/session/watcher.h"

namespace quiv::session {

namespace {
constexpr auto kEvery = std::chrono::seconds(30);
// One limit for the whole pass: a probe that takes 15 seconds leaves 5 for the refresh that may
// follow it.
constexpr auto kPassLimit = std::chrono::seconds(20);
}  // namespace

std::shared_ptr<Watcher> Watcher::New(std::shared_ptr<Memory> m, std::shared_ptr<clock::Clock> clk,
                                      std::shared_ptr<Api> api, EndedFn ended, LogFn log,
                                      std::shared_ptr<clock::Executor> executor) {
  return std::make_shared<Watcher>(std::move(m), std::move(clk), std::move(api), std::move(ended),
                                   std::move(log), std::move(executor));
}

Watcher::Watcher(std::shared_ptr<Memory> m, std::shared_ptr<clock::Clock> clk, std::shared_ptr<Api> api,
                 EndedFn ended, LogFn log, std::shared_ptr<clock::Executor> executor)
    : m_(std::move(m)),
      clk_(clk ? std::move(clk) : clock::Real()),
      executor_(executor ? std::move(executor) : clock::DefaultExecutor()),
      api_(api ? std::move(api) : std::make_shared<NoRest>()),
      ended_(std::move(ended)),
      log_(std::move(log)) {}

void Watcher::Start() {
  std::lock_guard<std::mutex> l(mu_);
  running_ = true;
  stopped_ = false;
  ArmLocked();
}

void Watcher::Stop() {
  std::shared_ptr<clock::Timer> t;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A timer callback that has already fired still reaches Kick, and this flag turns it away
    // there.
    stopped_ = true;
    running_ = false;
    t = std::move(timer_);
  }
  if (t) t->Stop();
}

void Watcher::Kick() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    if (busy_) {
      again_ = true;
      return;
    }
    // Claimed before the post, so a second Kick that arrives before Loop starts only sets again_
    // and never queues a second loop.
    busy_ = true;
  }
  // A pass the executor drops (it is draining at shutdown) leaves the watcher idle and unarmed.
  clock::PostOrElse(
      *executor_, [self = shared_from_this()] { self->Loop(); },
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Abandon();
      });
}

void Watcher::Abandon() {
  std::lock_guard<std::mutex> l(mu_);
  again_ = false;
  busy_ = false;
  idle_cv_.notify_all();
}

void Watcher::Loop() {
  for (;;) {
    Look();
    // again_ is read and busy_ cleared under one hold of the lock. A Kick therefore lands either
    // before, and is repeated here, or after, and posts a new loop; none is lost between.
    std::lock_guard<std::mutex> l(mu_);
    if (again_ && !stopped_) {
      again_ = false;
      continue;
    }
    again_ = false;
    busy_ = false;
    ArmLocked();
    idle_cv_.notify_all();
    return;
  }
}

bool Watcher::WaitIdle(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return idle_cv_.wait_for(l, timeout, [&] { return !busy_; });
}

void Watcher::ArmLocked() {
  // A Kick before Start still runs its pass but arms nothing.
  if (!running_) return;
  if (timer_) timer_->Stop();
  // The weak pointer keeps a pending timer from holding the watcher alive.
  std::weak_ptr<Watcher> weak = weak_from_this();
  timer_ = clk_->AfterFunc(kEvery, [weak] {
    if (auto self = weak.lock()) self->Kick();
  });
}

void Watcher::Log(const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv) {
  if (log_) log_(msg, kv);
}

void Watcher::End(std::uint64_t generation) {
  Log("the server ended this session");
  if (ended_) ended_(generation);
}

void Watcher::Look() {
  // Read before the token: a session opened after this is of a later generation, and what this pass
  // learns of the server's answer is never taken for news about it.
  const std::uint64_t gen = m_->Generation();
  std::string token = m_->Token();
  if (token.empty()) return;
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kPassLimit);
  if (m_->NeedsRefresh()) {
    auto st = m_->Refresh(ctx);
    if (st) {
      Log("session refreshed");
    } else if (st.error().Is(kErrSessionExpired)) {
      End(gen);
    } else if (!st.error().Is(kErrSignedOut)) {
      Log("session refresh failed; will try again", {{"err", "unreachable"}});
    }
    return;
  }
  auto probe = api_->Probe(ctx, token);
  if (probe) return;
  if (probe.error().Is(kErrUnauthorized) || probe.error().Is(kErrSessionExpired)) {
    // A refusal may concern only the token, so the session ends only if the refresh reports it
    // expired too.
    auto st = m_->Refresh(ctx);
    if (st) {
      Log("session refreshed after a 401");
    } else if (st.error().Is(kErrSessionExpired)) {
      End(gen);
    }
  }
  // Any other probe failure (network, 429, 5xx): the next pass tries again.
}

}  // namespace quiv::session
