// Handing the account's context key and the opened context to the user's own Companion: once per
// key generation per session, only over TLS and only while the key holder is unlocked. Also the
// Stream outbox's frames, which go over the encrypted link only.
#include <algorithm>

#include "internal/gateway/manager.h"
#include "internal/gateway/turn_rec.h"
#include "internal/keys/errors.h"
#include "internal/keys/holder.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

namespace {

constexpr int kMaxPasses = 3;
constexpr Duration kBlobBound = 20s;

void Zero(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

void Manager::SetKeys(std::shared_ptr<keys::Holder> holder) {
  std::lock_guard l(mu_);
  keys_ = std::move(holder);
}

std::shared_ptr<keys::Holder> Manager::KeyHolder() {
  std::lock_guard l(mu_);
  return keys_;
}

void Manager::KeysChanged() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    s = sess_;
  }
  if (s) SyncContext(s);
  FlushQuivlets();
}

bool Manager::LinkSecure() {
  std::lock_guard l(mu_);
  return sess_ && sess_->up && sess_->wss;
}

std::string Manager::ContextState() {
  std::lock_guard l(mu_);
  return ctx_state_;
}

void Manager::SetCtxStateLocked(const std::string& word) {
  if (ctx_state_ == "closed") return;
  ctx_state_ = word;
}

void Manager::SyncContext(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard l(mu_);
    if (!keys_ || !s || sess_ != s || !s->up || s->ctx_busy) return;
    s->ctx_busy = true;
    ++ctx_tasks_;
  }
  std::weak_ptr<Manager> self = weak_from_this();
  auto done = [this] {
    std::lock_guard l(mu_);
    --ctx_tasks_;
    cv_.notify_all();
  };
  clock::PostOrElse(
      *cfg_.executor,
      [this, s, done] {
        RunContext(s);
        done();
      },
      [this, s, done] {
        {
          std::lock_guard l(mu_);
          s->ctx_busy = false;
        }
        done();
      });
}

void Manager::RunContext(const std::shared_ptr<Session>& s) {
  std::shared_ptr<keys::Holder> h = KeyHolder();
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (h) ContextPass(s, h);
    bool unlocked = h && h->State() == keys::State::kUnlocked;
    std::uint64_t gen = h ? h->Generation() : 0;
    bool has_key = h && h->HasContextKey();
    std::lock_guard l(mu_);
    bool again =
        pass + 1 < kMaxPasses && sess_ == s && s->up && s->wss && unlocked && gen != s->ctx_gen && has_key;
    if (!again) {
      s->ctx_busy = false;
      return;
    }
  }
}

void Manager::ContextPass(const std::shared_ptr<Session>& s, const std::shared_ptr<keys::Holder>& h) {
  if (!s->wss) {
    {
      std::lock_guard l(mu_);
      SetCtxStateLocked("needs_wss");
    }
    return Log("info", "context key held back: the droplet link is not encrypted");
  }
  if (h->State() != keys::State::kUnlocked) {
    std::lock_guard l(mu_);
    return SetCtxStateLocked("locked");
  }
  std::uint64_t gen = h->Generation();
  {
    std::lock_guard l(mu_);
    if (s->ctx_sent && s->ctx_gen == gen) return;
  }
  if (!h->HasContextKey()) {
    {
      std::lock_guard l(mu_);
      SetCtxStateLocked(h->State() == keys::State::kUnlocked ? "missing" : "locked");
    }
    if (h->State() == keys::State::kUnlocked) Log("info", "no context key in this keyring: ask your phone");
    return;
  }
  std::string frame;
  auto lent = h->WithContextKeyB64([&](std::string_view key) -> base::Status {
    auto f = EncodeContextKey("ctx-key", key);
    if (!f) return base::Fail(f.error());
    frame = std::move(*f);
    return {};
  });
  if (!lent) {
    Zero(frame);
    std::lock_guard l(mu_);
    if (lent.error().Is(keys::kErrLocked)) {
      SetCtxStateLocked("locked");
    } else if (lent.error().Is(keys::kErrNoContextKey)) {
      SetCtxStateLocked("missing");
    } else {
      SetCtxStateLocked("failed");
      Log("warn", "context key not sent", "err", lent.error().Text());
    }
    return;
  }
  {
    std::lock_guard l(mu_);
    s->ctx_sent = true;
    s->ctx_gen = gen;
    ctx_state_ = "key_sent";
  }
  auto wrote = WriteSess(s, frame);
  Zero(frame);
  if (!wrote) {
    {
      std::lock_guard l(mu_);
      s->ctx_sent = false;
      SetCtxStateLocked("failed");
    }
    return Log("warn", "context key not written", "err", ScrubErr(wrote.error()));
  }
  Log("info", "context key sent to your droplet");
  SendBlob(s, h);
}

void Manager::SendBlob(const std::shared_ptr<Session>& s, const std::shared_ptr<keys::Holder>& h) {
  if (!cfg_.context_blob || !cfg_.auth) return;
  auto creds = cfg_.auth->GetCreds();
  if (!creds) return;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto bound = cfg_.mono->AfterFunc(kBlobBound, [ctx] { ctx.Cancel(); });
  auto blob = cfg_.context_blob(ctx, *creds);
  bound->Stop();
  if (!blob) return Log("warn", "context blob not fetched", "err", ScrubErr(blob.error()));
  if (blob->empty()) {
    std::lock_guard l(mu_);
    return SetCtxStateLocked("no_blob");
  }
  auto opened = h->ContextBlobOpen(*blob);
  if (!opened) {
    {
      std::lock_guard l(mu_);
      SetCtxStateLocked("blob_unreadable");
    }
    return Log("warn", "context blob does not open under this key; not sent");
  }
  auto frame = EncodeContextSync("ctx-sync", opened->view());
  opened->Wipe();
  if (!frame) {
    {
      std::lock_guard l(mu_);
      SetCtxStateLocked("failed");
    }
    return Log("warn", "context blob not encodable", "err", frame.error().Text());
  }
  auto wrote = WriteSess(s, *frame);
  Zero(*frame);
  if (!wrote) return Log("warn", "context blob not written", "err", ScrubErr(wrote.error()));
  {
    std::lock_guard l(mu_);
    if (ctx_state_ == "key_sent" || ctx_state_ == "key_acked") ctx_state_ = "synced";
  }
  Log("info", "context blob sent to your droplet");
}

bool Manager::ContextReply(const Frame& f) {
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
    {
      std::lock_guard l(mu_);
      if (status == "closed") {
        // Only the session that carried the key can speak for the sanctuary: a plain session could
        // be anyone's and must not wipe the account key.
        if (sess_ && sess_->ctx_sent && sess_->wss) {
          ctx_state_ = "closed";
          wipe = true;
        }
      } else if (status == "ok" && ctx_state_ == "key_sent") {
        ctx_state_ = "key_acked";
      }
    }
    if (status == "closed" && !wipe) {
      Log("info", "a closed-sanctuary answer came on a session that holds no key; ignored");
      return true;
    }
    if (wipe) {
      Log("info", "the droplet did not take the context key: this sanctuary is closed");
      if (cfg_.on_wipe) {
        auto fn = cfg_.on_wipe;
        clock::PostOrElse(
            *cfg_.executor, [fn] { fn("closed_sanctuary"); }, [fn] { fn("closed_sanctuary"); });
      }
    }
    return true;
  }
  if (f.type == "config_error") {
    {
      std::lock_guard l(mu_);
      SetCtxStateLocked("failed");
    }
    Log("warn", "the droplet refused a context frame");
    return true;
  }
  return false;
}

base::Status Manager::SendStreamEventID(const std::string& frame_id, const Json& data) {
  auto frame = EncodeStreamEvent(frame_id, data);
  if (!frame) return base::Fail(frame.error());
  if (LinkSecure()) {
    auto st = Write(*frame);
    if (st) return {};
    if (st.error().Is(kErrNotAllowed)) return st;
    return base::Fail("gateway: the link is not up");
  }
  if (LinkUp()) {
    return base::Fail(
        base::Error(kErrNotAllowed.Text() + ": this needs the encrypted link").Mark(kErrNotAllowed));
  }
  return base::Fail("gateway: the link is not up");
}

}  // namespace quiv::gateway
