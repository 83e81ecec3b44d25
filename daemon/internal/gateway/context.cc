// Handing the account's context key and the opened context to the user's own Companion: once per
// key generation per session, only over TLS and only while the key holder is unlocked.
#include <algorithm>
#include <utility>

#include "internal/gateway/contextkey.h"
#include "internal/gateway/turn_rec.h"
#include "internal/keys/errors.h"
#include "internal/keys/holder.h"

namespace quiv::gateway::detail {

using namespace std::chrono_literals;

namespace {

// A run tries this many passes while the key keeps changing under it.
constexpr int kMaxPasses = 3;
// The bound of the context blob's fetch.
constexpr Duration kBlobBound = 20s;

// The fill must come before clear(): once the string is cleared, begin() equals end() and there is
// nothing left to overwrite.
void Zero(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

void ContextKey::SetHolder(std::shared_ptr<keys::Holder> holder) {
  std::lock_guard l(mu_);
  keys_ = std::move(holder);
}

// Returns its own reference, so a run can go on using the holder with mu_ released even if
// SetHolder swaps it meanwhile.
std::shared_ptr<keys::Holder> ContextKey::Holder() {
  std::lock_guard l(mu_);
  return keys_;
}

std::string ContextKey::State() {
  std::lock_guard l(mu_);
  return state_;
}

// Clears the word directly, because SetStateLocked would leave "closed" standing for the next
// session.
void ContextKey::SessionEnded() {
  std::lock_guard l(mu_);
  state_.clear();
}

void ContextKey::Wait() { tasks_.Wait(); }

// The caller holds mu_. Once the word is "closed", later words are ignored until SessionEnded
// clears it or Pass assigns "key_sent" directly.
void ContextKey::SetStateLocked(const std::string& word) {
  if (state_ == "closed") return;
  state_ = word;
}

void ContextKey::SetState(const std::string& word) {
  std::lock_guard l(mu_);
  SetStateLocked(word);
}

void ContextKey::Sync(const SessionP& s) {
  if (!s || !hooks_.live(s)) return;
  {
    std::lock_guard l(mu_);
    if (!keys_) return;
    if (s->key.busy) {
      // The run under way may already have read the holder; dropping this change would leave the
      // key unsent (or the state stale) until the next one.
      s->key.again = true;
      return;
    }
    s->key.busy = true;
  }
  // The second callback clears busy without a run. If busy stayed set, later Syncs of this session
  // would only mark `again` and hand nothing over.
  tasks_.Post(
      *link_.executor, [this, s] { Run(s); },
      [this, s] {
        std::lock_guard l(mu_);
        s->key.busy = false;
      });
}

void ContextKey::Run(const SessionP& s) {
  for (;;) {
    // Read anew each round, so a holder set while the previous round ran is the one used now.
    std::shared_ptr<keys::Holder> h = Holder();
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      if (h) Pass(s, h);
      bool unlocked = h && h->State() == keys::State::kUnlocked;
      std::uint64_t gen = h ? h->Generation() : 0;
      bool has_key = h && h->HasContextKey();
      bool live = hooks_.live(s);
      std::lock_guard l(mu_);
      // A changed generation asks for another pass: if generation 4 was sent and the holder is now
      // at 5, the loop repeats. The third pass ends it even if the key changed again.
      bool again = pass + 1 < kMaxPasses && live && s->wss && unlocked && gen != s->key.gen && has_key;
      if (!again) break;
    }
    // A key change that came during the run starts the next run here, as it would have had this
    // one already ended.
    bool live = hooks_.live(s);
    // `again` is taken and busy cleared under the lock Sync tests them with. A Sync therefore
    // either leaves its mark in time to be seen here or finds busy false and posts its own run.
    std::lock_guard l(mu_);
    bool requested = std::exchange(s->key.again, false);
    if (!requested || !keys_ || !live) {
      s->key.busy = false;
      return;
    }
  }
}

void ContextKey::Pass(const SessionP& s, const std::shared_ptr<keys::Holder>& h) {
  if (!s->wss) {
    SetState("needs_wss");
    return Log("info", "context key held back: the droplet link is not encrypted");
  }
  if (h->State() != keys::State::kUnlocked) return SetState("locked");
  // Read before the key is lent. If the key changes in between, the session is marked with the
  // older generation, and Run sees the difference and passes again.
  std::uint64_t gen = h->Generation();
  {
    std::lock_guard l(mu_);
    if (s->key.sent && s->key.gen == gen) return;
  }
  if (!h->HasContextKey()) {
    // The state is asked again because the holder may have locked since the check above; an absent
    // key then means "locked", not "missing".
    SetState(h->State() == keys::State::kUnlocked ? "missing" : "locked");
    if (h->State() == keys::State::kUnlocked) Log("info", "no context key in this keyring: ask your phone");
    return;
  }
  std::string frame;
  // The key is encoded inside the callback, so the view of it is not used after the call returns.
  auto lent = h->WithContextKeyB64([&](std::string_view key) -> base::Status {
    auto f = EncodeContextKey("ctx-key", key);
    if (!f) return base::Fail(f.error());
    frame = std::move(*f);
    return {};
  });
  if (!lent) {
    Zero(frame);
    if (lent.error().Is(keys::kErrLocked)) {
      SetState("locked");
    } else if (lent.error().Is(keys::kErrNoContextKey)) {
      SetState("missing");
    } else {
      SetState("failed");
      Log("warn", "context key not sent", "err", lent.error().Text());
    }
    return;
  }
  {
    // Marked before the write, since the answer can arrive before write returns: Reply accepts
    // "ok" only in "key_sent" and "closed" only when key.sent is set.
    std::lock_guard l(mu_);
    s->key.sent = true;
    s->key.gen = gen;
    state_ = "key_sent";
  }
  auto wrote = hooks_.write(s, frame);
  Zero(frame);
  if (!wrote) {
    {
      std::lock_guard l(mu_);
      // Undoes the mark so a later Sync tries this generation again. key.gen stays, so Run does
      // not repeat the failed write at once.
      s->key.sent = false;
      SetStateLocked("failed");
    }
    return Log("warn", "context key not written", "err", hooks_.scrub(wrote.error()));
  }
  Log("info", "context key sent to your droplet");
  SendBlob(s, h);
}

void ContextKey::SendBlob(const SessionP& s, const std::shared_ptr<keys::Holder>& h) {
  if (!link_.context_blob || !link_.auth) return;
  auto creds = link_.auth->GetCreds();
  if (!creds) return;
  // The timer cancels the fetch when the bound passes, and is stopped as soon as the fetch
  // returns.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto bound = link_.mono->AfterFunc(kBlobBound, [ctx] { ctx.Cancel(); });
  auto blob = link_.context_blob(ctx, *creds);
  bound->Stop();
  if (!blob) return Log("warn", "context blob not fetched", "err", hooks_.scrub(blob.error()));
  if (blob->empty()) return SetState("no_blob");
  auto opened = h->ContextBlobOpen(*blob);
  if (!opened) {
    SetState("blob_unreadable");
    return Log("warn", "context blob does not open under this key; not sent");
  }
  auto frame = EncodeContextSync("ctx-sync", opened->view());
  // Wiped before the frame is checked, so the opened context is also cleared when encoding failed.
  opened->Wipe();
  if (!frame) {
    SetState("failed");
    return Log("warn", "context blob not encodable", "err", frame.error().Text());
  }
  auto wrote = hooks_.write(s, *frame);
  Zero(*frame);
  if (!wrote) return Log("warn", "context blob not written", "err", hooks_.scrub(wrote.error()));
  {
    std::lock_guard l(mu_);
    // Only moves forward from the two key words; a "closed", "failed" or cleared word set during
    // the fetch or write is kept.
    if (state_ == "key_sent" || state_ == "key_acked") state_ = "synced";
  }
  Log("info", "context blob sent to your droplet");
}

bool ContextKey::Reply(const Frame& f) {
  if (f.id != "ctx-key" && f.id != "ctx-sync") return false;
  if (f.type == "config_ack") {
    Json d;
    if (!JsonUnmarshal(f.data, d) || !d.is_object()) d = Json::object();
    auto str = [&](const char* k) {
      auto it = d.find(k);
      return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (str("config_type") != "context_key") return true;
    std::string status = str("status");
    bool wipe = false;
    // Asked before mu_ is taken, as hooks are not called under the lock.
    SessionP cur = status == "closed" ? hooks_.current() : nullptr;
    {
      std::lock_guard l(mu_);
      if (status == "closed") {
        // Only the session that carried the key can speak for the sanctuary: a plain session could
        // be anyone's and must not wipe the account key.
        if (cur && cur->key.sent && cur->wss) {
          state_ = "closed";
          wipe = true;
        }
      } else if (status == "ok" && state_ == "key_sent") {
        state_ = "key_acked";
      }
    }
    if (status == "closed" && !wipe) {
      Log("info", "a closed-sanctuary answer came on a session that holds no key; ignored");
      return true;
    }
    if (wipe) {
      Log("info", "the droplet did not take the context key: this sanctuary is closed");
      if (link_.on_wipe) {
        auto fn = link_.on_wipe;
        // Called with mu_ released, and with the same word from both callbacks.
        clock::PostOrElse(
            *link_.executor, [fn] { fn("closed_sanctuary"); }, [fn] { fn("closed_sanctuary"); });
      }
    }
    return true;
  }
  if (f.type == "config_error") {
    SetState("failed");
    Log("warn", "the droplet refused a context frame");
    return true;
  }
  return false;
}

}  // namespace quiv::gateway::detail
