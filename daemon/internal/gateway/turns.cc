// The turn engine of the link: sending a prompt or queueing it while the droplet is away, holding a
// new turn's events until the caller has answered its own client, and closing turns into the memory
// history. The frames that advance a turn are dispatched in dispatch.cc.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/gateway/cards.h"
#include "internal/gateway/history.h"
#include "internal/gateway/manager.h"
#include "internal/gateway/prompts.h"
#include "internal/gateway/reasoning.h"
#include "internal/gateway/turn_rec.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxQueue = 3;
constexpr Duration kHold = 2s;
constexpr Duration kGuard = 100ms;

base::Error Problem(const std::string& reason, const std::string& message, bool retryable) {
  return MakeError(reason, message, retryable);
}

// The Error an error carries, or `internal` with its text.
Error ErrorOf(const base::Error& err) {
  if (const Error* e = err.As<Error>()) return *e;
  return Error{"internal", err.Text(), false, 0};
}

void StopTimer(std::shared_ptr<clock::Timer>& t) {
  if (t) t->Stop();
  t.reset();
}

}  // namespace

Json ToolLine::ToJson() const {
  Json j = {{"name", name}, {"status", status}};
  if (summary) j["summary"] = *summary;
  if (!error.empty()) j["error"] = error;
  return j;
}

Json Turn::ToJson() const {
  Json j = {{"turn_id", turn_id},
            {"origin", origin},
            {"reply_text", reply_text},
            {"state", state},
            {"started_at", started_at}};
  if (!via.empty()) j["via"] = via;
  if (user_text) j["user_text"] = *user_text;
  if (!finished_at.empty()) j["finished_at"] = finished_at;
  Json tl = Json::array();
  for (const auto& t : tools) tl.push_back(t.ToJson());
  j["tools"] = std::move(tl);
  if (cards) j["cards"] = *cards;
  if (!thinking.empty()) j["thinking"] = thinking;
  return j;
}

// ---- sending --------------------------------------------------------------------------------------

void Manager::SettleWait() {
  Duration rest{0};
  {
    std::lock_guard l(mu_);
    if (auto g = GuardRemainingLocked()) rest = *g;
  }
  if (rest > Duration{0}) cfg_.mono->After(rest)->Wait();
}

base::Result<Manager::Sent> Manager::SendWith(const std::string& text, const std::string& via,
                                              const std::vector<Attachment>& attachments,
                                              const std::string& lane) {
  if (!lane.empty() && !IsModelLane(lane))
    return base::Fail(Problem("invalid_state", "that lane is not one the Companion has", false));
  if (!attachments.empty()) {
    auto probe = EncodeMessageWith("probe", text, via == "voice", attachments);
    if (!probe) return base::Fail(probe.error());
  }
  SettleWait();
  Scope s(this);
  bool up;
  {
    std::lock_guard l(mu_);
    if (expired_) return base::Fail(Problem("session_expired", "the session ended", false));
    std::string word = droplet_.Word();
    if (word == "none") return base::Fail(Problem("no_companion", "this atom has no droplet", false));
    if (word == "provisioning" || word == "no_address")
      return base::Fail(Problem("droplet_provisioning", "the droplet is being made ready", true));
    up = sess_ && sess_->up;
    if (!up && (turn_ || queue_.size() >= kMaxQueue))
      return base::Fail(Problem("droplet_away", "the droplet is away and the queue is full", true));
    if (up && (turn_ || !queue_.empty())) return base::Fail(Problem("busy", "one turn at a time", true));
  }
  auto t = std::make_shared<TurnRec>();
  t->id = NewUUID();
  t->text = text;
  t->via = via;
  t->started = cfg_.clock->Now();
  t->atts = attachments;
  t->lane = lane;
  t->held = true;
  {
    std::lock_guard l(mu_);
    t->epoch = prompts_->Epoch();
  }
  HoldTurn(t->id);
  std::weak_ptr<Manager> self = weak_from_this();
  cfg_.mono->AfterFunc(kHold, [self, id = t->id] {
    if (auto m = self.lock()) m->Release(id);
  });
  if (up) {
    if (auto st = StartTurn(s, t); !st) {
      holds_.Drop(t->id);
      return base::Fail(st.error());
    }
    return Sent{t->id, false};
  }
  {
    std::lock_guard l(mu_);
    t->q_timer = cfg_.clock->AfterFunc(cfg_.timing.queue_ttl, [self, t] {
      if (auto m = self.lock()) m->QueueExpired(t);
    });
    queue_.push_back(t);
  }
  Changed(s);
  ActivityCb(s);
  return Sent{t->id, true};
}

base::Status Manager::StartTurn(Scope& s, const TurnP& t) {
  auto frame = EncodeMessageWith(t->id, t->text, t->via == "voice", t->atts);
  if (!frame) {
    if (frame.error().As<Error>()) return base::Fail(frame.error());
    return base::Fail(Problem("internal", frame.error().Text(), false));
  }
  if (auto st = WriteLane(t); !st)
    return base::Fail(Problem("droplet_away", "the message did not leave", true));
  {
    std::lock_guard l(mu_);
    t->state = "sending";
    turn_ = t;
  }
  if (auto st = Write(*frame); !st) {
    std::lock_guard l(mu_);
    if (turn_ == t) turn_.reset();
    return base::Fail(Problem("droplet_away", "the message did not leave", true));
  }
  Changed(s);
  ActivityCb(s);
  PersistThought(t->id, t->text);
  return {};
}

base::Status Manager::WriteLane(const TurnP& t) {
  if (t->lane.empty()) return {};
  std::shared_ptr<Session> sess;
  {
    std::lock_guard l(mu_);
    sess = sess_;
  }
  if (!sess) return {};
  {
    std::lock_guard l(mu_);
    if (sess->lane == t->lane) return {};
  }
  auto frame = EncodeModelPreference(NewUUID(), t->lane);
  if (!frame) return base::Fail(frame.error());
  if (auto st = WriteSess(sess, *frame); !st) return st;
  std::lock_guard l(mu_);
  sess->lane = t->lane;
  return {};
}

void Manager::Release(const std::string& turn_id) { ReleaseTurn(turn_id); }

std::string Manager::ActiveTurn() {
  std::lock_guard l(mu_);
  return turn_ ? turn_->id : "";
}

bool Manager::Busy() {
  std::lock_guard l(mu_);
  return turn_ != nullptr || !queue_.empty();
}

void Manager::QueueExpired(const TurnP& t) {
  Scope s(this);
  bool found = false;
  {
    std::lock_guard l(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), t);
    if (it != queue_.end()) {
      queue_.erase(it);
      found = true;
    }
  }
  if (found) EndTurnWithError(s, t, Problem("droplet_away", "the droplet stayed away", true));
  Changed(s);
  ActivityCb(s);
}

// ---- the queue and the completion guard -----------------------------------------------------------

std::optional<Duration> Manager::GuardRemainingLocked() {
  if (!last_done_) return std::nullopt;
  Duration left = kGuard - (cfg_.mono->Now() - *last_done_);
  if (left <= Duration{0}) return std::nullopt;
  return left;
}

void Manager::ArmFlushLocked(Duration d) {
  if (flush_arm_) return;
  std::weak_ptr<Manager> self = weak_from_this();
  flush_arm_ = cfg_.mono->AfterFunc(d, [self] {
    auto m = self.lock();
    if (!m) return;
    {
      std::lock_guard l(m->mu_);
      m->flush_arm_.reset();
    }
    Scope s(m.get());
    m->FlushQueue(s);
  });
}

void Manager::StampComplete() {
  std::lock_guard l(mu_);
  last_done_ = cfg_.mono->Now();
}

void Manager::FlushQueue(Scope& s) {
  std::vector<std::shared_ptr<clock::Timer>> stop;
  {
    std::lock_guard l(mu_);
    if (sess_ && sess_->up) {
      for (auto& t : queue_) {
        if (t->q_timer) stop.push_back(std::exchange(t->q_timer, nullptr));
      }
    }
  }
  for (auto& t : stop) t->Stop();
  for (;;) {
    TurnP next;
    {
      std::lock_guard l(mu_);
      if (turn_ || queue_.empty() || !sess_ || !sess_->up) return;
      if (auto g = GuardRemainingLocked()) {
        ArmFlushLocked(*g);
        return;
      }
      next = queue_.front();
      queue_.pop_front();
      stop.clear();
      if (next->q_timer) stop.push_back(std::exchange(next->q_timer, nullptr));
    }
    for (auto& t : stop) t->Stop();
    auto st = StartTurn(s, next);
    if (st) return;
    EndTurnWithError(s, next, st.error());
  }
}

// ---- closing turns --------------------------------------------------------------------------------

void Manager::StopTimers(const TurnP& t) {
  std::shared_ptr<clock::Timer> q, r, a;
  {
    std::lock_guard l(mu_);
    q = std::exchange(t->q_timer, nullptr);
    r = std::exchange(t->r_timer, nullptr);
    a = std::exchange(t->a_timer, nullptr);
  }
  StopTimer(q);
  StopTimer(r);
  StopTimer(a);
}

void Manager::AddClosedLocked(const std::string& id) { closed_.Add(id); }

Turn Manager::RecordOf(const TurnRec& t, const std::string& state, const std::string& reply) {
  Turn r;
  r.turn_id = t.id;
  r.origin = "node";
  r.via = t.via;
  r.user_text = t.text;
  r.reply_text = reply;
  r.state = state;
  r.started_at = base::FormatRFC3339(t.started);
  r.finished_at = base::FormatRFC3339(cfg_.clock->Now());
  r.tools = t.tools;
  if (!t.cards.empty()) r.cards = Json(t.cards);
  r.thinking = t.thinking;
  return r;
}

void Manager::FinishTurn(Scope& s, const TurnP& t, const std::string& state, const std::string& reply) {
  StopTimers(t);
  EndQuickCards(t->id);
  bool link_lost;
  {
    std::lock_guard l(mu_);
    reasoning_->Forget(t->id);
    if (turn_ == t) turn_.reset();
    AddClosedLocked(t->id);
    // A turn that outlived a sign-out belongs to the account that sent it, not to the next one.
    if (t->epoch == prompts_->Epoch()) history_->Add(RecordOf(*t, state, reply));
    link_lost = t->link_lost;
  }
  if (link_lost) {
    ClearLastTool(t->id);
    if (cfg_.turn_end) cfg_.turn_end(t->id);
  } else {
    TurnEnded(t->id);
  }
  Changed(s);
  ActivityCb(s);
  FlushQueue(s);
}

void Manager::TurnEnded(const std::string& id) {
  if (id.empty()) return;
  ClearLastTool(id);
  if (cfg_.turn_end) cfg_.turn_end(id);
  if (auto* o = dynamic_cast<TurnObserver*>(cfg_.drafts.get())) o->TurnEnded(id);
}

void Manager::ClearLastTool(const std::string& id) {
  std::lock_guard l(mu_);
  if (last_tool_.id == id) last_tool_ = {};
  if (last_quick_.id == id) last_quick_ = {};
}

void Manager::EndTurnWithError(Scope& s, const TurnP& t, const base::Error& err) {
  Error p = ErrorOf(err);
  std::string reply;
  {
    std::lock_guard l(mu_);
    reply = t->reply;
  }
  FinishTurn(s, t, "failed", reply);
  EmitTurn(s, t->id, "stream.error",
           {{"turn_id", t->id},
            {"problem", {{"reason", p.reason}, {"message", p.message}, {"retryable", p.retryable}}}});
}

void Manager::EndTurnQuota(Scope& s, const TurnP& t, const Json& quota) {
  FinishTurn(s, t, "failed", "");
  std::string kind = quota.value("kind", "");
  EmitTurn(s, t->id, "stream.error",
           {{"turn_id", t->id},
            {"problem",
             {{"reason", "quota_exhausted"},
              {"message", "the " + kind + " allowance is spent"},
              {"retryable", false},
              {"quota", quota}}}});
}

void Manager::CompleteAborted(Scope& s, const TurnP& t) {
  std::string reply;
  {
    std::lock_guard l(mu_);
    reply = t->reply;
  }
  FinishTurn(s, t, "aborted", reply);
  EmitTurn(s, t->id, "stream.complete", {{"turn_id", t->id}, {"text", reply}, {"aborted", true}});
}

void Manager::FailActive(Scope& s, const std::string& reason, bool retryable) {
  TurnP t;
  {
    std::lock_guard l(mu_);
    t = turn_;
    if (t) t->link_lost = true;
  }
  if (t) EndTurnWithError(s, t, Problem(reason, "the link ended", retryable));
}

void Manager::FailQueue(Scope& s, const std::string& reason, bool retryable) {
  std::deque<TurnP> q;
  {
    std::lock_guard l(mu_);
    q.swap(queue_);
  }
  for (const auto& t : q) EndTurnWithError(s, t, Problem(reason, "the message could not be sent", retryable));
}

// ---- abort, resend, new chat ----------------------------------------------------------------------

base::Status Manager::Abort(const std::string& turn_id) {
  Scope s(this);
  TurnP queued, active;
  {
    std::lock_guard l(mu_);
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
      if ((*it)->id == turn_id) {
        queued = *it;
        queue_.erase(std::next(it).base());
        break;
      }
    }
    if (!queued && turn_ && turn_->id == turn_id) active = turn_;
  }
  if (queued) {
    FinishTurn(s, queued, "aborted", "");
    EmitTurn(s, queued->id, "stream.complete", {{"turn_id", queued->id}, {"text", ""}, {"aborted", true}});
    return {};
  }
  if (!active) return base::Fail(Problem("not_found", "no such turn of this node", false));
  {
    std::lock_guard l(mu_);
    if (active->aborting) return {};
  }
  auto frame = EncodeAbort(NewUUID(), active->id);
  if (!frame) return base::Fail(Problem("internal", frame.error().Text(), false));
  if (auto st = Write(*frame); !st)
    return base::Fail(Problem("droplet_away", "the stop did not leave", true));
  std::weak_ptr<Manager> self = weak_from_this();
  std::lock_guard l(mu_);
  active->aborting = true;
  active->a_timer = cfg_.clock->AfterFunc(cfg_.timing.abort_grace, [self, active] {
    if (auto m = self.lock()) m->AbortGraceOver(active);
  });
  return {};
}

void Manager::AbortGraceOver(const TurnP& t) {
  Scope s(this);
  {
    std::lock_guard l(mu_);
    if (turn_ != t) return;
  }
  CompleteAborted(s, t);
}

void Manager::Resend(const TurnP& t) {
  Scope s(this);
  {
    std::lock_guard l(mu_);
    if (turn_ != t) return;
  }
  auto frame = EncodeMessageWith(t->id, t->text, t->via == "voice", t->atts);
  base::Status st = frame ? Write(*frame) : base::Status(base::Fail(frame.error()));
  if (!st) EndTurnWithError(s, t, Problem("droplet_away", "the message did not leave", true));
}

struct Manager::ChatWait {
  std::mutex mu;
  std::condition_variable cv;
  bool acked = false;
  bool timed_out = false;
};

void Manager::SignalChat(const std::shared_ptr<ChatWait>& w) {
  std::lock_guard l(w->mu);
  w->acked = true;
  w->cv.notify_all();
}

base::Status Manager::NewChat(const base::Context& ctx) {
  auto w = std::make_shared<ChatWait>();
  std::string id = NewUUID();
  {
    Scope s(this);
    {
      std::lock_guard l(mu_);
      if (!sess_ || !sess_->up) return base::Fail(Problem("droplet_away", "the droplet is away", true));
      if (turn_) return base::Fail(Problem("busy", "a turn is in flight", true));
    }
    auto frame = EncodeNewChat(id);
    if (!frame) return base::Fail(Problem("internal", frame.error().Text(), false));
    {
      std::lock_guard l(mu_);
      new_chat_[id] = w;
    }
    if (auto st = Write(*frame); !st) {
      std::lock_guard l(mu_);
      new_chat_.erase(id);
      return base::Fail(Problem("droplet_away", "the request did not leave", true));
    }
  }
  auto wake = [w](bool timeout) {
    std::lock_guard l(w->mu);
    if (timeout) w->timed_out = true;
    w->cv.notify_all();
  };
  auto timer = cfg_.clock->AfterFunc(cfg_.timing.new_chat_timeout, [wake] { wake(true); });
  auto stop_watch = ctx.OnCancel([wake] { wake(false); });
  bool acked, timed_out;
  {
    std::unique_lock l(w->mu);
    w->cv.wait(l, [&] { return w->acked || w->timed_out || ctx.Done(); });
    acked = w->acked;
    timed_out = w->timed_out;
  }
  timer->Stop();
  {
    std::lock_guard l(mu_);
    new_chat_.erase(id);
  }
  if (acked) return {};
  if (timed_out) return base::Fail(Problem("droplet_away", "the Companion did not answer", true));
  return base::Fail(ctx.Err().value_or(base::Error("gateway: the call ended")));
}

void Manager::SignedOut() {
  Scope s(this);
  std::deque<TurnP> q;
  {
    std::lock_guard l(mu_);
    q.swap(queue_);
    history_->Forget();
    prompts_->Forget();
    drafts_seen_.Clear();
    last_tool_ = {};
    last_quick_ = {};
    DropCardsLocked();
    expired_ = false;
  }
  droplet_.Forget();
  for (const auto& t : q) StopTimers(t);
  if (auto* f = dynamic_cast<PastForgetter*>(PastSource().get())) f->ForgetHeld();
  SetDroplet(s, "unknown");
  Changed(s);
  ActivityCb(s);
}

}  // namespace quiv::gateway
