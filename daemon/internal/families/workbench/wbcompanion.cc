/*
 * Joins the workbench's sessions to a remote companion: state events and tool answers go out, tool
 * calls come in. Build wires a tap and a folder watch to callbacks that look the Companion up
 * weakly. Manager events pass through a queue with a single drainer into the tap, whose L0 events
 * return through OnL0 and leave by SendDroplet. Tool calls enter at OnToolCall, run in a limited
 * number of slots and leave through Answer, which holds what couldn't be sent until PushL0 flushes
 * it. qmu_ guards the event queue; mu_ guards digests, held answers and asks.
 */
#include "internal/families/workbench/wbcompanion.h"

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;

// One call's answer, given once: by the worker or by the 17 s timer, whichever comes first.
struct CallState {
  // Guards the two fields below; whoever sets answered first under it owns the reply.
  std::mutex mu;
  bool answered = false;
  std::shared_ptr<clock::Timer> timer;
};

}  // namespace

base::Result<std::shared_ptr<Companion>> Companion::Build(CompanionDeps d) {
  if (!d.clock) d.clock = clock::Real();
  if (!d.sessions || !d.consent) return base::Fail("core: the Companion needs the sessions and the consent");
  std::shared_ptr<Companion> co(new Companion(std::move(d)));
  // The Companion owns the tap and the folder watch, and they store these callbacks. A shared
  // pointer in one of them would form a cycle and the destructor would never run.
  std::weak_ptr<Companion> weak = co;
  consent::TapConfig tc;
  tc.sessions = co->d_.sessions;
  tc.machine = co->d_.machine;
  tc.clock = co->d_.clock;
  tc.executor = co->d_.executor;
  tc.git = co->d_.git;
  tc.per_session_daily = co->d_.per_session_daily;
  tc.per_atom_daily = co->d_.per_atom_daily;
  tc.l0_coalesce = std::chrono::milliseconds(250);
  tc.watch = [weak](const std::string& sid) -> std::pair<std::string, base::Time> {
    auto c = weak.lock();
    // Once the Companion is gone the level reads "off", so a late query grants nothing.
    return c ? c->Level(sid) : std::pair<std::string, base::Time>{"off", {}};
  };
  tc.audit = [weak](const std::string& sid, const std::string& tool, int64_t bytes,
                    const std::string& outcome, const std::string& reason) {
    auto c = weak.lock();
    if (auto* cons = c ? c->Cons() : nullptr) cons->RecordRead(sid, tool, bytes, outcome, reason);
  };
  tc.away = [weak](const std::string& sid) -> std::pair<bool, bool> {
    auto c = weak.lock();
    auto* cons = c ? c->Cons() : nullptr;
    if (!cons) return {false, false};
    return cons->L0Away(sid);
  };
  tc.on_l0 = [weak](const consent::L0Event& ev) {
    if (auto c = weak.lock()) c->OnL0(ev);
  };
  tc.watch_request = [weak](const std::string& sid, const std::string& level, std::chrono::seconds ttl) {
    auto c = weak.lock();
    return c ? c->OnAsk(sid, level, ttl) : std::pair<std::string, std::string>{"", ""};
  };
  tc.log = [weak](const std::string& msg) {
    if (auto c = weak.lock()) c->Logf(msg, {});
  };
  auto tap = consent::Tap::New(std::move(tc));
  if (!tap) return base::Fail(tap.error());
  co->tap_ = *tap;

  consent::RepoWatchConfig rc;
  rc.clock = co->d_.clock;
  auto cons_of = [weak]() -> CompanionConsent* {
    auto c = weak.lock();
    return c ? c->Cons() : nullptr;
  };
  rc.redeem = [cons_of](const std::string& token, const std::string& subject) -> consent::Refusal {
    auto* cons = cons_of();
    // With no consent to redeem the token, the change is refused as if no gesture had been made.
    if (!cons) return consent::ConsentError{"gesture_required", consent::kGestureMsg};
    return cons->Redeem(token, subject);
  };
  rc.enabled = [cons_of] {
    auto* cons = cons_of();
    return cons && cons->Enabled();
  };
  rc.paused = [cons_of] {
    auto* cons = cons_of();
    return cons && cons->Paused();
  };
  rc.grant_known = co->d_.grant_known;
  rc.sessions = [weak] {
    auto c = weak.lock();
    return c ? c->d_.sessions->List() : std::vector<workbench::Record>{};
  };
  rc.wipe_watch = [weak](const std::string& sid) {
    if (auto c = weak.lock()) c->tap_->Wipe(sid);
  };
  rc.on_read_grants = co->d_.on_read_grants;
  rc.event = co->d_.event;
  rc.audit = [cons_of](const std::string& actor, const std::string& grant, const std::string& outcome,
                       const std::string& reason) {
    // The folder's id stands in the row's session field, so the row names its hash.
    if (auto* cons = cons_of()) cons->Rec("watch", actor, grant, outcome, reason);
  };
  co->repo_ = consent::RepoWatch::New(std::move(rc));
  return co;
}

// The stronger of the session's own level and its folder's, with the time that belongs to the
// winner. The folder counts only for a "claude" session with a grant id. On a tie the session's
// own level stays: two equal levels return own, with its own time.
std::pair<std::string, base::Time> Companion::Level(const std::string& sid) {
  auto* cons = Cons();
  if (!cons) return {"off", {}};
  auto own = cons->WatchLevel(sid);
  auto rec = d_.sessions->Get(sid);
  if (!rec || rec->kind != "claude" || rec->grant_id.empty()) return own;
  auto folder = repo_->Level(rec->grant_id);
  return consent::WatchStrength(folder.first) > consent::WatchStrength(own.first) ? folder : own;
}

Companion::~Companion() { Stop(); }

void Companion::Stop() {
  // The exchange lets the first caller through and turns later ones away, so an explicit Stop
  // followed by the destructor does the work once.
  if (stopped_.exchange(true)) return;
  if (tap_) tap_->Stop();
  if (repo_) repo_->Stop();
  std::lock_guard l(qmu_);
  events_.clear();
}

void Companion::Logf(const std::string& msg, const std::vector<std::string>& kv) {
  if (d_.log) d_.log->LogKV("info", "workbench", msg, kv);
}

void Companion::OnEvent(const workbench::Event& e) {
  if (stopped_) return;
  bool start = false;
  {
    std::lock_guard l(qmu_);
    if (events_.size() >= kEventQueue) return;  // full: dropped, the next full refresh restates it
    events_.push_back(e);
    // Only the call that turns draining_ on starts a task; later events join the queue of the
    // running one. Two drainers could deliver events out of order.
    if (!draining_) start = draining_ = true;
  }
  if (!start) return;
  std::weak_ptr<Companion> weak = weak_from_this();
  auto task = [weak] {
    // The task holds no strong reference, so a queued drain doesn't keep a dropped Companion
    // alive.
    if (auto c = weak.lock()) c->Drain();
  };
  if (d_.executor) {
    d_.executor->Post(std::move(task));
  } else {
    // Without an executor the drain runs on the caller's thread, after qmu_ is released, because
    // Drain locks it again.
    task();
  }
}

void Companion::Drain() {
  // The one task of the queue: events reach the tap in order.
  while (true) {
    workbench::Event e;
    {
      std::lock_guard l(qmu_);
      if (events_.empty() || stopped_) {
        // Cleared under the same lock that saw the queue empty. Otherwise an event pushed in
        // between would find draining_ still set, start no task and stay stuck.
        draining_ = false;
        return;
      }
      e = std::move(events_.front());
      events_.pop_front();
    }
    // Called without qmu_, so new events can be queued while the tap works.
    tap_->OnManagerEvent(e.sid, e.kind, e.state);
  }
}

// Tells whether anything is there for the companion to watch. Consent that is off or paused wins
// over every grant.
bool Companion::Want() {
  auto* cons = Cons();
  if (!cons || !cons->Enabled() || cons->Paused()) return false;
  // A live read grant (a folder's or a session's), a live seat, or a live seat session.
  if (!repo_->List().empty()) return true;
  for (const auto& r : d_.sessions->List()) {
    if (r.Finished()) continue;
    if (r.kind == "claude" && r.seat) return true;
    if (consent::WatchStrength(cons->WatchLevel(r.sid).first) > 0) return true;
    if (cons->SeatOpen(r.sid)) return true;
  }
  return false;
}

void Companion::OnL0(const consent::L0Event& ev) { SendL0(ev, DigestFor(ev)); }

// Returns a summary only for an event in "review" or "done", for a session watched at L1 or L2,
// and at most once per kDigestEvery for a session. Every other case gives an empty string, and the
// event still goes out without a digest.
std::string Companion::DigestFor(const consent::L0Event& ev) {
  if (ev.state != "review" && ev.state != "done") return "";
  auto* cons = Cons();
  if (!cons) return "";
  auto [sid, found] = tap_->Resolve(ev.sid_hash);
  if (!found) return "";
  const std::string level = Level(sid).first;
  if (level != "L1" && level != "L2") return "";
  const auto now = d_.clock->Now();
  {
    std::lock_guard l(mu_);
    auto it = digest_at_.find(sid);
    // Check and stamp share one lock, so two events for the same session can't both pass. A
    // session never stamped passes at once. The summary itself runs after the lock is released.
    if (it != digest_at_.end() && now - it->second < kDigestEvery) return "";
    // Set before the summary: a failed one also waits.
    digest_at_[sid] = now;
  }
  auto s = tap_->Summarize(sid, {}, false);
  return s ? s->text : "";
}

bool Companion::SendL0(const consent::L0Event& ev, const std::string& digest) {
  auto frame = consent::DropletEventFrame(ev, digest);
  return frame && SendDroplet("wb.event", *frame);
}

bool Companion::SendDroplet(const std::string& type, const std::string& body) {
  auto* cons = Cons();
  // Consent is checked at the moment of sending, because it may have been switched off or paused
  // since the event arose.
  if (!cons || !cons->Enabled() || cons->Paused()) return false;
  if (!d_.relay_up || !d_.relay_up()) return false;
  return SendLine(type, body);
}

bool Companion::SendLine(const std::string& type, const std::string& body) {
  // A body of exactly 98,304 bytes passes and one byte more fails. False only means "not sent";
  // the caller decides whether to keep the body.
  if (body.empty() || body.size() > 98304 || !d_.send) return false;
  return d_.send(type, body);
}

void Companion::PushL0() {
  FlushAnswers();
  // Restates the tap's current events without digests, so a push costs no summaries and uses up no
  // session's digest interval.
  for (const auto& ev : tap_->L0()) SendL0(ev, "");
}

consent::DropletOut Companion::Run(const std::string& tool, const std::string& args,
                                   const std::string& origin) {
  auto* cons = Cons();
  if (!cons || !cons->Enabled()) return consent::DropletOut::Word("not_granted");
  // Action tools take the draft path and skip the second grant check below, which concerns reads.
  if (consent::ActionTool(tool)) return consent::DropletDraftCall(d_.desk, *tap_, tool, args, origin);
  auto out = consent::DropletCall(*tap_, tool, args);
  if (out.word.empty() && tool != "workbench_watch_request") {
    // A read that finished after the watch was lowered or the workbench paused is not handed over.
    if (!cons->Enabled() || cons->Paused() || !consent::DropletStillGranted(*tap_, tool, args))
      return consent::DropletOut::Word("not_granted");
  }
  return out;
}

void Companion::OnToolCall(std::string_view raw) {
  json f = json::parse(raw, nullptr, false);
  if (!f.is_object()) return;
  // An absent key counts as fine and leaves the string empty; only a present key of another type
  // fails.
  auto str = [&](const char* k, std::string& out) {
    auto it = f.find(k);
    if (it == f.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string call_id, tool, args_sha, origin;
  if (!str("call_id", call_id) || !str("tool_name", tool) || !str("args_sha256", args_sha)) return;
  // An absent origin is let through and reaches Run as empty; a present one must be exactly
  // "app_ws". A null value counts as present, so it is refused.
  const bool has_origin = f.contains("turn_origin");
  if (has_origin && !str("turn_origin", origin)) origin = "\x01";  // not a string: not "app_ws"
  // With an unusable call id there is nothing to address an answer to, so the call is dropped in
  // silence.
  if (!consent::GoodCallID(call_id)) return;
  std::string args;
  if (auto it = f.find("args"); it != f.end()) args = it->dump();
  if (has_origin && origin != "app_ws")
    return Answer(call_id, args_sha, tool, consent::DropletOut::Word("refused"));
  if (!tap_ || !Cons()) return Answer(call_id, args_sha, tool, consent::DropletOut::Word("unavailable"));
  // fetch_add returns the count before this call. With kToolSlots running it returns kToolSlots,
  // so the call is refused and its own increment is taken back; one fewer running and it is
  // admitted.
  if (busy_.fetch_add(1) >= kToolSlots) {
    busy_.fetch_sub(1);
    return Answer(call_id, args_sha, tool, consent::DropletOut::Word("refused"));
  }
  auto st = std::make_shared<CallState>();
  std::weak_ptr<Companion> weak = weak_from_this();
  {
    // Held while the timer is created: a callback that fires at once waits here until st->timer is
    // stored.
    std::lock_guard l(st->mu);
    st->timer = d_.clock->AfterFunc(d_.answer_limit, [weak, st, call_id, args_sha, tool] {
      {
        std::lock_guard l(st->mu);
        if (st->answered) return;
        st->answered = true;
      }
      if (auto c = weak.lock()) c->Answer(call_id, args_sha, tool, consent::DropletOut::Word("refused"));
    });
  }
  // The work holds the Companion strongly, so it survives until the tool ends; the timer holds it
  // weakly, since a timeout has nobody to answer for once it is gone.
  auto self = shared_from_this();
  auto work = [self, st, call_id, args_sha, tool, args, origin] {
    consent::DropletOut out = self->Run(tool, args, origin);
    // The slot is held until the tool ends, even when the answer went out at 17 s.
    self->busy_.fetch_sub(1);
    std::shared_ptr<clock::Timer> timer;
    {
      std::lock_guard l(st->mu);
      if (st->answered) return;  // the late outcome is dropped
      st->answered = true;
      // Taken out under the lock but stopped after it, because the timer's callback locks the same
      // mutex.
      timer = std::move(st->timer);
    }
    if (timer) timer->Stop();
    self->Answer(call_id, args_sha, tool, out);
  };
  if (d_.executor) {
    d_.executor->Post(std::move(work));
  } else {
    work();
  }
}

void Companion::Answer(const std::string& call_id, const std::string& args_sha, const std::string& tool,
                       const consent::DropletOut& out) {
  std::string body = consent::DropletAnswer(call_id, args_sha, out.result, out.word);
  const bool sent = SendLine("client_tool_result", body);
  if (!sent && !body.empty()) HoldAnswer(std::move(body));
  Logf("companion call", {"tool", consent::ToolLogName(tool), "answer", out.word.empty() ? "ok" : out.word,
                          "sent", sent ? "true" : "false"});
}

void Companion::HoldAnswer(std::string body) {
  // The time and the current atom are noted with the answer; FlushAnswers uses both to decide
  // whether it may still go out. Built before mu_ is taken, so d_.atom runs without the lock.
  HeldAnswer h{std::move(body), d_.clock->Now(), d_.atom ? d_.atom() : ""};
  std::lock_guard l(mu_);
  held_.push_back(std::move(h));
  // Over the limit, the oldest answers go first.
  if (held_.size() > kHeldAnswers) held_.erase(held_.begin(), held_.begin() + (held_.size() - kHeldAnswers));
}

void Companion::FlushAnswers() {
  const auto now = d_.clock->Now();
  const std::string atom = d_.atom ? d_.atom() : "";
  std::vector<HeldAnswer> taken;
  {
    std::lock_guard l(mu_);
    // Swapped out so that sending runs without mu_; answers held meanwhile collect in the emptied
    // list.
    taken.swap(held_);
  }
  auto* cons = Cons();
  // The held answers are already taken, so with consent off or paused they are discarded here, not
  // kept for later.
  if (!cons || !cons->Enabled() || cons->Paused()) return;
  for (size_t i = 0; i < taken.size(); ++i) {
    const auto& h = taken[i];
    // Too old, or held under a different atom: dropped without a send.
    if (now - h.at > kHeldFor || h.atom != atom) continue;
    if (SendLine("client_tool_result", h.body)) continue;
    // The first failed send ends the round. That answer and those after it go back in front of
    // newer ones, keeping their order: if the second of three fails, the second and third return
    // and the first is gone.
    std::lock_guard l(mu_);
    held_.insert(held_.begin(), std::make_move_iterator(taken.begin() + static_cast<long>(i)),
                 std::make_move_iterator(taken.end()));
    if (held_.size() > kHeldAnswers)
      held_.erase(held_.begin(), held_.begin() + (held_.size() - kHeldAnswers));
    return;
  }
}

void Companion::DropAnswers() {
  std::lock_guard l(mu_);
  held_.clear();
}

size_t Companion::Held() {
  std::lock_guard l(mu_);
  return held_.size();
}

std::pair<std::string, std::string> Companion::OnAsk(const std::string& sid, const std::string& level,
                                                     std::chrono::seconds ttl) {
  auto rec = d_.sessions->Get(sid);
  if (!rec) return {"", ""};
  auto* cons = Cons();
  std::string ask_id;
  if (d_.request_read) {
    auto [id, refusal] = d_.request_read(sid, level, ttl);
    // A refusal ends the ask before anything is listed, recorded or announced.
    if (!refusal.empty()) return {"", refusal};
    ask_id = id;
  }
  // The laptop is told of a folder's ask at once: wb.repo.watch.list shows it for ten minutes.
  if (!rec->grant_id.empty()) {
    {
      std::lock_guard l(mu_);
      // One entry per folder: a repeated ask replaces the level and restarts its listing time.
      asks_[rec->grant_id] = RepoAsk{level, d_.clock->Now()};
    }
    if (cons) cons->Rec("watch", "system", rec->grant_id, "ok", "repo_asked");
    if (d_.event)
      d_.event("wb.repo.watch", json{{"repo_grant_id", rec->grant_id},
                                     {"level", repo_->Level(rec->grant_id).first},
                                     {"reason", "asked"}});
  }
  return {ask_id, ""};
}

std::vector<std::pair<std::string, std::string>> Companion::Asks() {
  const auto now = d_.clock->Now();
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard l(mu_);
  for (auto it = asks_.begin(); it != asks_.end();) {
    // Expired asks are removed only when the list is read; one exactly kAskListed old is still
    // shown.
    if (now - it->second.at > kAskListed) {
      it = asks_.erase(it);
      continue;
    }
    out.emplace_back(it->first, it->second.level);
    ++it;
  }
  return out;
}

void Companion::ForgetAsk(const std::string& grant_id) {
  std::lock_guard l(mu_);
  asks_.erase(grant_id);
}

}  // namespace quiv::families
