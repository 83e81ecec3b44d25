/*
 * Pairs answers with the calls that wait for them. Call files one shared waiter under all its
 * keys, runs the write and sleeps until Resolve or Down fills the waiter's frame, or until its
 * bound or context ends the wait. The maps of sent ids and typing times share the waiters' mutex
 * but take no part in that wait.
 */
#include "internal/socketlink/requests.h"

#include <algorithm>
#include <set>

#include "internal/socketlink/await.h"

namespace quiv::socketlink::detail {

using namespace std::chrono_literals;

namespace {

// How many sent message ids are remembered for their echoes.
constexpr std::size_t kSentCap = 256;
// The answer a request gets when its session ends first.
const char* const kDownType = "_down";

}  // namespace

base::Result<Frame> Requests::Call(const base::Context& ctx, bool bg, const std::vector<std::string>& keys,
                                   const std::function<base::Status()>& write) {
  auto w = std::make_shared<Waiter>();
  w->bg = bg;
  {
    // The waiter is filed before the write, so an answer that arrives while the write is still
    // returning finds it.
    std::lock_guard l(mu_);
    for (const auto& k : keys) waiters_[k] = w;
  }
  if (!bg && cfg_.activity) cfg_.activity();
  struct Forget {
    Requests* r;
    const std::vector<std::string>& keys;
    std::shared_ptr<Waiter> w;
    bool bg;
    ~Forget() {
      {
        std::lock_guard l(r->mu_);
        for (const auto& k : keys) {
          auto it = r->waiters_.find(k);
          // A later call may have taken over the same key, so only an entry that still points to
          // this waiter is erased.
          if (it != r->waiters_.end() && it->second == w) r->waiters_.erase(it);
        }
      }
      if (!bg && r->cfg_.activity) r->cfg_.activity();
    }
  } forget{this, keys, w, bg};
  if (auto st = write(); !st) return base::Fail(st.error());
  Duration bound = cfg_.confirm_timeout.count() > 0 ? cfg_.confirm_timeout : kConfirmTimeout;
  Frame f;
  {
    std::unique_lock l(mu_);
    bool got = Await(
        l, cv_, shared_from_this(), [&] { return w->frame.has_value(); }, cfg_.mono.get(), bound, &ctx);
    if (!got) {
      if (auto e = ctx.Err()) return base::Fail(*e);
      return base::Fail(kErrNoConfirm);
    }
    f = *w->frame;
  }
  if (f.type == kDownType) return base::Fail(kErrNotUp);
  return f;
}

void Requests::Resolve(const std::string& key, const Frame& f) {
  // Send files its waiter under "t:" plus the temporary id, so a bare "t:" stands for an empty id
  // and must match nobody.
  if (key.empty() || key == "t:") return;
  std::lock_guard l(mu_);
  auto it = waiters_.find(key);
  if (it == waiters_.end()) return;
  if (!it->second->frame) it->second->frame = f;
  cv_.notify_all();
}

void Requests::Down() {
  std::lock_guard l(mu_);
  typing_at_.clear();
  std::set<Waiter*> done;
  for (auto& [k, w] : waiters_) {
    // An answer that came before the session ended is kept; only unanswered waiters get the down
    // frame, which Call turns into kErrNotUp.
    if (done.insert(w.get()).second && !w->frame) w->frame = Frame{kDownType, "", "", 0};
  }
  waiters_.clear();
  cv_.notify_all();
}

bool Requests::Foreground() {
  std::lock_guard l(mu_);
  return std::any_of(waiters_.begin(), waiters_.end(), [](const auto& kv) { return !kv.second->bg; });
}

void Requests::RememberSent(const std::string& message_id, const std::string& temp_id) {
  std::lock_guard l(mu_);
  sent_.Put(message_id, temp_id, kSentCap);
  sent_.m[message_id] = temp_id;
}

bool Requests::Sent(const std::string& message_id) {
  std::lock_guard l(mu_);
  return sent_.Has(message_id);
}

std::optional<std::string> Requests::TempOf(const std::string& message_id) {
  std::lock_guard l(mu_);
  auto it = sent_.m.find(message_id);
  if (it == sent_.m.end()) return std::nullopt;
  return it->second;
}

bool Requests::TypingDue(const std::string& key, bool on, Time now, Duration every) {
  std::lock_guard l(mu_);
  auto it = typing_at_.find(key);
  if (on) {
    // With `every` at 3 s, notes at 0 s, 2 s and 3 s give true, false, true. An off gives true
    // once, then false until the next on.
    if (it != typing_at_.end() && now - it->second < every) return false;
    typing_at_[key] = now;
    return true;
  }
  if (it == typing_at_.end()) return false;
  typing_at_.erase(it);
  return true;
}

}  // namespace quiv::socketlink::detail
