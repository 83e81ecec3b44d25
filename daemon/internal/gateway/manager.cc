/*
 * Joins the link's supervisor and wire to the record of the current session and to the helpers for
 * turns, prompts and the context key. A frame goes from Write through WriteSess to WriteLocked,
 * where it is checked against its session just before it is written. The mutex mu_ guards the
 * session and the declared state; it may be taken inside a session's write lock, so the write lock
 * is never requested here while mu_ is held. Status callbacks are handed to a Scope, unless a held
 * turn puts them off until ReleaseTurn.
 */
#include "internal/gateway/manager.h"

#include <regex>

#include "internal/gateway/cards.h"
#include "internal/gateway/contextkey.h"
#include "internal/gateway/fold.h"
#include "internal/gateway/history.h"
#include "internal/gateway/prompts.h"
#include "internal/gateway/reasoning.h"
#include "internal/gateway/turn_rec.h"
#include "internal/gateway/turns.h"
#include "internal/gateway/wire.h"
#include "internal/linkloop/linkloop.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

// ---- timing -------------------------------------------------------------------------------------

bool Timing::AllZero() const {
  // One value other than zero, in the base bounds or in the list below, makes the whole timing
  // count as set.
  if (!Bounds::AllZero()) return false;
  for (Duration d :
       {queue_ttl, settle_retry, new_chat_timeout, abort_grace, provision_poll, none_poll, thought_retry}) {
    if (d.count() != 0) return false;
  }
  return true;
}

Timing DefaultTiming() {
  return {linkloop::kDefaultBounds, kQueueTtl, kSettleRetry,      kNewChatTimeout, kAbortGrace,
          kProvisionPoll,           kNonePoll, detail::kSaveRetry};
}

Config Manager::NormalConfig(Config cfg) {
  linkloop::DefaultSources(cfg);
  // The defaults come whole or not at all: a timing with only queue_ttl set keeps its zeros
  // elsewhere.
  if (cfg.timing.AllZero()) cfg.timing = DefaultTiming();
  if (!cfg.dial) {
    // Copies the executor pointer and not a reference to cfg, which is moved away on return.
    // DefaultSources has run by now, so an executor it filled in is the one used.
    cfg.dial = [ex = cfg.executor](const base::Context& ctx, const std::string& url) {
      return linkloop::DialWs(ex, "", ctx, url);
    };
  }
  return cfg;
}

// ---- the record -----------------------------------------------------------------------------------

std::shared_ptr<Manager> Manager::New(Config cfg) { return std::make_shared<Manager>(std::move(cfg)); }

Manager::Manager(Config cfg) : cfg_(NormalConfig(std::move(cfg))), droplet_(cfg_.clock) {
  auto sc = linkloop::SupervisorFor("Companion", "gateway", cfg_);
  // The droplet's own words stand for the supervisor's states (the Wire sets the others: resolving,
  // none, no_address, provisioning, asleep); the status never says "closed".
  sc.words = {"", "connecting", "connected", "away", "resting", "unknown"};
  sc.dial = linkloop::AsDialer(cfg_.dial, false);
  // The order matters: the supervisor takes the wire's plain pointer, so the wire comes first, and
  // the jobs are made before Bind because the stopped hook uses them without a null test.
  wire_ = std::make_unique<Wire>(this);
  sup_ = std::make_unique<linkloop::Supervisor>(std::move(sc), wire_.get());
  MakeJobs();
  linkloop::PresenceHooks h;
  h.stopped = [this] {
    StopAppended();
    context_->Wait();
    prompts_->Wait();
  };
  h.resuming = [this] {
    std::lock_guard l(mu_);
    expired_ = false;
  };
  h.closing = [this](Duration grace) { wire_->SetCloseGrace(grace); };
  Bind(sup_.get(), cfg_.device_id, std::move(h));
}

// Each job holds the record by plain pointer: the record owns it and stops its tasks in Stop.
void Manager::MakeJobs() {
  detail::ContextKeyHooks kc;
  // A session is live only while it is both the current one and up, so work begun for a session
  // that has since been replaced can tell that it is stale.
  kc.live = [this](const std::shared_ptr<Session>& s) {
    std::lock_guard l(mu_);
    return sess_ == s && s->up;
  };
  kc.current = [this] {
    std::lock_guard l(mu_);
    return sess_;
  };
  kc.write = [this](const std::shared_ptr<Session>& s, const std::string& frame) {
    return WriteSess(s, frame);
  };
  kc.scrub = [this](const base::Error& e) { return ScrubErr(e); };
  context_ = std::make_unique<detail::ContextKey>(cfg_, std::move(kc));
  cards_ = std::make_unique<detail::Cards>();
  history_ = std::make_unique<detail::TurnHistory>();
  detail::PromptsConfig pc;
  pc.log = cfg_.log;
  pc.clock = cfg_.clock;
  pc.mono = cfg_.mono;
  pc.executor = cfg_.executor;
  pc.retry = cfg_.timing.thought_retry;
  prompts_ = std::make_shared<detail::Prompts>(std::move(pc));
  fold_ = std::make_unique<detail::AppendFold>(cfg_.clock);
  reasoning_ = std::make_unique<detail::Reasoning>();
  turns_ = std::make_unique<detail::Turns>();
}

// An owner that lets go without calling Stop still gets one here, because the hooks and jobs hold
// a plain pointer to this object.
Manager::~Manager() { Stop(); }

void Manager::Changed(Scope& s) {
  // The null test comes first, so a callback that was not given is never noted as owed; that is
  // why ReleaseTurn can add it without testing.
  if (cfg_.changed && !holds_.DeferChanged()) s.Add(cfg_.changed);
}

void Manager::ActivityCb(Scope& s) {
  if (cfg_.activity && !holds_.DeferActivity()) s.Add(cfg_.activity);
}

void Manager::EmitTurn(Scope&, const std::string& turn_id, const std::string& event, const Json& data,
                       const RawMembers& raw) {
  if (holds_.Keep(turn_id, event, data, raw)) return;
  if (!cfg_.out) return;
  if (raw.empty()) return cfg_.out->Emit(event, data);
  cfg_.out->EmitWithRaw(event, data, raw);
}

void Manager::HoldTurn(const std::string& turn_id) { holds_.Hold(turn_id); }

void Manager::ReleaseTurn(const std::string& turn_id) {
  Scope s(this);
  auto r = holds_.Release(turn_id);
  if (!r) return;
  // Events go out in the order they were kept, and the owed callbacks are added after them.
  for (auto& e : r->events) {
    if (!cfg_.out) continue;
    if (e.raw.empty()) {
      cfg_.out->Emit(e.name, e.data);
    } else {
      cfg_.out->EmitWithRaw(e.name, e.data, e.raw);
    }
  }
  if (r->changed) s.Add(cfg_.changed);
  if (r->activity) s.Add(cfg_.activity);
}

void Manager::SetDroplet(Scope& s, const std::string& word) {
  if (droplet_.Set(word)) Changed(s);
}

void Manager::MarkResting(Scope& s) {
  if (droplet_.Rest()) Changed(s);
}

// ---- the write path -------------------------------------------------------------------------------

base::Status Manager::Write(const std::string& frame) {
  // The shared pointer keeps the session alive once mu_ is let go. Waiting for the write lock
  // under mu_ could deadlock with WriteState, which takes mu_ inside the write lock.
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    if (!sess_ || !sess_->up) return base::Fail("gateway: the link is not up");
    s = sess_;
  }
  return WriteSess(s, frame);
}

base::Status Manager::WriteSess(const std::shared_ptr<Session>& s, const std::string& frame) {
  auto w = s->ls->WriteLock();
  return WriteLocked(s, frame);
}

base::Status Manager::WriteLocked(const std::shared_ptr<Session>& s, const std::string& frame) {
  // The session's own wss flag goes into the check, so a frame is judged by the link it will
  // really travel on. A refused frame is not written.
  if (auto st = CheckOutboundOn(frame, s->wss); !st) return st;
  return s->ls->WriteLocked(frame);
}

std::string Manager::ScrubErr(const base::Error& err) const { return ScrubErr(err.Text()); }

std::string Manager::ScrubErr(const std::string& text) const {
  // token=<value>: only the value goes; user:password@ in an address goes whole.
  static const std::regex token_re(R"(([Tt][Oo][Kk][Ee][Nn]=)[^&\s"']*)");
  static const std::regex user_re(R"(((?:wss?|https?)://)[^/@\s"']+@)", std::regex::icase);
  // For example, "token=abc&v=1" becomes "token=[redacted]&v=1", as the match ends at an
  // ampersand, a space or a quote. The logger's own scrub then runs on what is left.
  std::string out = std::regex_replace(text, token_re, "$1[redacted]");
  out = std::regex_replace(out, user_re, "$1");
  if (cfg_.log) out = cfg_.log->Scrub(out);
  return out;
}

bool Manager::WaitFor(const std::function<bool()>& pred, Duration d) {
  // The timer sets the flag and then notifies under mu_, so the waiter cannot miss it between its
  // look and its sleep. The predicate runs with mu_ held and must not lock it.
  auto passed = std::make_shared<std::atomic<bool>>(false);
  auto t = cfg_.mono->AfterFunc(d, [this, passed] {
    passed->store(true);
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  Lock l(mu_);
  cv_.wait(l, [&] { return pred() || passed->load(); });
  // One last look, so that a predicate which came true just as the time ran out still counts.
  bool ok = pred();
  l.unlock();
  t->Stop();
  return ok;
}

base::Status Manager::SendStreamEventID(const std::string& frame_id, const Json& data) {
  auto frame = EncodeStreamEvent(frame_id, data);
  if (!frame) return base::Fail(frame.error());
  // The session may change between this test and the write; WriteLocked then checks the frame
  // against the session it was given.
  if (LinkSecure()) {
    auto st = Write(*frame);
    if (st) return {};
    // A refusal by the check is passed on as it is, while other write failures become "the link is
    // not up", so a caller can tell the two apart.
    if (st.error().Is(kErrNotAllowed)) return st;
    return base::Fail("gateway: the link is not up");
  }
  if (LinkUp()) {
    return base::Fail(
        base::Error(kErrNotAllowed.Text() + ": this needs the encrypted link").Mark(kErrNotAllowed));
  }
  return base::Fail("gateway: the link is not up");
}

// ---- queries --------------------------------------------------------------------------------------

bool Manager::LinkUp() {
  std::lock_guard l(mu_);
  return sess_ && sess_->up;
}

bool Manager::LinkOpen() {
  // Already true while the session waits for its greeting, before LinkUp is.
  std::lock_guard l(mu_);
  return sess_ != nullptr;
}

bool Manager::LinkSecure() {
  std::lock_guard l(mu_);
  return sess_ && sess_->up && sess_->wss;
}

bool Manager::NodeFeature(const std::string& name) { return droplet_.Feature(name); }

bool Manager::Secure() {
  // Goes by the droplet's word rather than the session's up flag, unlike LinkSecure.
  if (!droplet_.Is("connected")) return false;
  std::lock_guard l(mu_);
  return sess_ && sess_->wss;
}

std::int64_t Manager::Unreadable() { return unreadable_.load(); }

gateway::Snapshot Manager::GetSnapshot() {
  gateway::Snapshot snap;
  snap.droplet = droplet_.Status(sup_->RetryAt());
  turns_->Fill(snap);
  return snap;
}

// ---- presence surface -----------------------------------------------------------------------------

void Manager::Wake() { sup_->Kick(); }

void Manager::Declare(const std::string& word) {
  if (word != "active" && word != "inactive") return;
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    // Kept even with no session up. The write happens after mu_ is let go, and only if the session
    // last sent another word.
    declared_ = word;
    if (sess_ && sess_->up && sess_->sent != word) s = sess_;
  }
  if (s) WriteState(s, word);
}

void Manager::WriteState(const std::shared_ptr<Session>& s, const std::string& word, bool closing) {
  auto frame = EncodeClientState(word);
  if (!frame) return;
  auto w = s->ls->WriteLock();
  {
    std::lock_guard l(mu_);
    // Looked at again under the write lock, since another writer may have sent this same word
    // while this one waited.
    if (!s->up || s->sent == word) return;
    // A word read before a later Declare must not follow that one's word out: the session would be
    // left in a state this node no longer declares.
    if (!closing && word != declared_) return;
  }
  // Once the session is closing, only its last word may still go: a declaration taken up as the
  // session came up (or made since) must not follow the close's "inactive".
  if (word != "inactive" && s->ls->Closing()) return;
  if (auto st = WriteLocked(s, *frame); !st) {
    Log("warn", "client_state not written", "err", ScrubErr(st.error()));
    return;
  }
  std::lock_guard l(mu_);
  // Noted only after a successful write, so a word that failed can be tried again.
  s->sent = word;
}

void Manager::SetAsleep(bool asleep) {
  Scope sc(this);
  if (droplet_.Sleep(asleep)) Changed(sc);
}

// ---- the context key -----------------------------------------------------------------------------

void Manager::SetKeys(std::shared_ptr<keys::Holder> holder) { context_->SetHolder(std::move(holder)); }

std::shared_ptr<keys::Holder> Manager::KeyHolder() { return context_->Holder(); }

std::string Manager::ContextState() { return context_->State(); }

void Manager::KeysChanged() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    s = sess_;
  }
  // Called without mu_, because the hooks given to the context key lock it themselves. With no
  // session only the flush below is done.
  if (s) context_->Sync(s);
  FlushQuivlets();
}

// ---- the session's end --------------------------------------------------------------------------

void Manager::Expired() {
  {
    // The block closes this Scope before Auth is told, so the record is already marked expired and
    // its queue failed by then.
    Scope s(this);
    {
      std::lock_guard l(mu_);
      expired_ = true;
    }
    droplet_.Nowhere();
    SetDroplet(s, "unknown");
    FailQueue(s, "session_expired", false);
  }
  if (cfg_.auth) cfg_.auth->Expired();
}

void Manager::EndSession(const std::shared_ptr<Session>& s, bool by_request) {
  Scope sc(this);
  bool was_up;
  {
    std::lock_guard l(mu_);
    // Taking and clearing the flag in one step means the active turns fail once: a second call for
    // the same session, or one for a session that never came up, skips that part.
    was_up = s->up;
    s->up = false;
    context_->SessionEnded();
    // A newer session may already be in place, and the end of an old one must not clear it.
    if (sess_ == s) sess_.reset();
  }
  if (was_up) {
    Log("info", "droplet link closed", "on_purpose", by_request);
    FailActive(sc, "droplet_away", true);
    owned_.Clear();
    if (cfg_.tools) cfg_.tools->LinkDown();
  }
  if (by_request) MarkResting(sc);
  Changed(sc);
  ActivityCb(sc);
}

}  // namespace quiv::gateway
