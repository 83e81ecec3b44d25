/*
 * Runs a session's work on the executor in two lanes, one for messages and one for the rest, each
 * with at most one runner, so a lane's items run one at a time and in order. The message runner
 * also serves the catch-up's feed, but only when its own queue is empty. One lock guards the
 * queues and counts, and items run outside it.
 */
#include "internal/socketlink/lanes.h"

#include "internal/socketlink/await.h"

namespace quiv::socketlink::detail {

namespace {

// Items a lane holds before the service counts as sending faster than the laptop reads; the feed's
// room, which the catch-up waits for.
constexpr std::size_t kLaneCap = 1024, kFeedCap = 256;
// How many conversations of one session wait for their keys at once; the others queue behind them.
constexpr int kKeyWaiters = 4;

}  // namespace

// The runner is counted here, before it is posted, so Drain cannot miss one that has yet to start.
bool Lanes::WantRunnerLocked(bool msg) {
  if (active_[msg] || session_.Done()) return false;
  active_[msg] = true;
  ++running_;
  return true;
}

void Lanes::StartRunner(bool msg) {
  auto self = shared_from_this();
  auto stop = [self, msg] {
    std::lock_guard l(self->m_);
    self->active_[msg] = false;
    --self->running_;
    self->cv_.notify_all();
  };
  clock::PostOrElse(
      *executor_,
      [self, msg] {
        for (;;) {
          Item it;
          {
            std::lock_guard l(self->m_);
            auto& q = msg ? self->msg_ : self->other_;
            // Finding nothing to do and clearing active_ share one lock, so a later Push sees the
            // lane idle and starts a new runner. Items left when the session ends are not run.
            if (self->session_.Done() || (q.empty() && (!msg || self->feed_.empty()))) {
              self->active_[msg] = false;
              --self->running_;
              self->cv_.notify_all();
              return;
            }
            if (!q.empty()) {
              it = std::move(q.front());
              q.pop_front();
            } else {
              it = std::move(self->feed_.front());
              self->feed_.pop_front();
            }
            self->cv_.notify_all();
          }
          it();
        }
      },
      stop);
}

bool Lanes::Push(bool msg, Item it) {
  bool start = false;
  {
    std::lock_guard l(m_);
    auto& q = msg ? msg_ : other_;
    if (q.size() >= kLaneCap) return false;
    q.push_back(std::move(it));
    cv_.notify_all();
    start = WantRunnerLocked(msg);
  }
  if (start) StartRunner(msg);
  return true;
}

bool Lanes::Feed(const base::Context& ctx, Item it) {
  auto ran = std::make_shared<bool>(false);
  auto self = shared_from_this();
  std::unique_lock l(m_);
  auto gone = [&] { return ctx.Done() || session_.Done(); };
  // Await also succeeds when the wait is cut short, hence the second look at gone().
  if (!Await(
          l, cv_, self, [&] { return gone() || feed_.size() < kFeedCap; }, mono_.get(), std::nullopt, &ctx) ||
      gone())
    return false;
  feed_.push_back([it = std::move(it), ran, self] {
    it();
    std::lock_guard g(self->m_);
    *ran = true;
    self->cv_.notify_all();
  });
  cv_.notify_all();
  if (WantRunnerLocked(true)) {
    // StartRunner's fallback takes m_ itself, so the lock must be free here.
    l.unlock();
    StartRunner(true);
    l.lock();
  }
  Await(
      l, cv_, self, [&] { return *ran || gone(); }, mono_.get(), std::nullopt, &session_);
  // False does not prove the item never ran: it may be under way when the session or context ends.
  return *ran;
}

// Must not be called from a lane's item, whose own runner would keep running_ above 0.
void Lanes::Drain() {
  std::unique_lock l(m_);
  cv_.notify_all();
  cv_.wait(l, [&] { return running_ == 0; });
}

// True obliges the caller to start a waiter that calls NextWait until it returns nullopt; a fifth
// concurrent wait just queues.
bool Lanes::QueueWait(KeyWait w) {
  std::lock_guard l(m_);
  waits_.push_back(std::move(w));
  if (waiters_ >= kKeyWaiters) return false;
  ++waiters_;
  return true;
}

std::optional<KeyWait> Lanes::NextWait() {
  std::lock_guard l(m_);
  if (waits_.empty() || session_.Done()) {
    // The waiter's place is given up under the same lock that found nothing, so a wait queued next
    // can claim it.
    --waiters_;
    return std::nullopt;
  }
  KeyWait w = std::move(waits_.front());
  waits_.pop_front();
  return w;
}

}  // namespace quiv::socketlink::detail
