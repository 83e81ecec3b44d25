/*
 * Holds texts back per session and types them one at a time when a turn ends. Enqueue only stores
 * a release with its expiry timer; a turn end seen by NoteState, the quiet timer or an outside
 * Kick starts Drain, which repeats DrainOne until it has nothing more to do. DrainOne checks the
 * head against the current state, then takes it off the queue and types it, or drops it. Drops run
 * through DropWhere, which audits them and tells the phone. A turn counter per session, compared
 * with the turn last typed in, keeps it to one release a turn.
 */
#include "internal/consent/consent_queue.h"

namespace quiv::consent {
namespace {

using json = nlohmann::json;

bool TurnEnd(const std::string& state) { return state == "review" || state == "done"; }

std::string SeatWord(const QueuedRelease& r) { return r.one_use ? "one_use_seat" : "laptop_seat"; }

}  // namespace

// An allow list: a mode not named here is refused, and so is the empty mode DrainOne uses when
// there is no prompts object.
bool ModeTakesText(const std::string& mode, bool auto_seat) {
  return mode == "plan" || mode == "manual" || mode == "default" || mode == "acceptEdits" ||
         (mode == "auto" && auto_seat);
}

bool CommandPrefix(const std::string& text) {
  return !text.empty() && (text[0] == '!' || text[0] == '/' || text[0] == '#');
}

// The timers and tasks use weak_from_this, which needs a shared owner. The private constructor
// rules out make_shared, hence the plain new.
std::shared_ptr<ReleaseQueue> ReleaseQueue::New(QueueConfig cfg) {
  return std::shared_ptr<ReleaseQueue>(new ReleaseQueue(std::move(cfg)));
}

ReleaseQueue::ReleaseQueue(QueueConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
}

// ---- the line

void ReleaseQueue::NoteState(const std::string& sid, const std::string& state) {
  bool kick = false;
  {
    std::lock_guard l(mu_);
    auto last = last_st_.find(sid);
    // Only the step into a turn end counts: working, review, done raises the epoch once, not
    // twice. A session first heard of in "review" counts as well.
    if (TurnEnd(state) && (last == last_st_.end() || !TurnEnd(last->second))) ++epoch_[sid];
    last_st_[sid] = state;
    if (state == "working") stranded_.erase(sid);
    kick = TurnEnd(state) && queued_.count(sid) > 0;
  }
  // Outside the lock, because an inline drain runs right here and takes mu_ itself.
  if (kick) Kick(sid);
}

void ReleaseQueue::NoteTyped(const std::string& sid) {
  std::lock_guard l(mu_);
  // A session without a turn end yet gets epoch 0 here, which DrainOne reads as typed this turn,
  // so the queue waits for the next turn end.
  typed_in_[sid] = epoch_[sid];
}

void ReleaseQueue::NoteStranded(const std::string& sid) {
  std::lock_guard l(mu_);
  stranded_.insert(sid);
}

void ReleaseQueue::LineClean(const std::string& sid) {
  std::lock_guard l(mu_);
  stranded_.erase(sid);
}

bool ReleaseQueue::IsStranded(const std::string& sid) {
  std::lock_guard l(mu_);
  return stranded_.count(sid) > 0;
}

std::chrono::nanoseconds ReleaseQueue::Window(const std::string& sid) {
  return cfg_.quiet_window ? cfg_.quiet_window(sid) : std::chrono::nanoseconds(kQuietWindow);
}

std::pair<std::chrono::nanoseconds, bool> ReleaseQueue::QuietLeft(const std::string& sid,
                                                                  std::chrono::nanoseconds window) {
  if (!cfg_.quiet_for) return {std::chrono::nanoseconds(0), false};
  auto [since, any] = cfg_.quiet_for(sid);
  // With a 2 s window and output 0.5 s ago this gives 1.5 s left and busy; at exactly 2 s the line
  // is free.
  if (any && since < window) return {window - since, true};
  return {std::chrono::nanoseconds(0), false};
}

bool ReleaseQueue::LineBusy(const std::string& sid) { return QuietLeft(sid, Window(sid)).second; }

bool ReleaseQueue::QueueBusy(const std::string& sid) {
  std::lock_guard l(mu_);
  // The draining mark covers the time when the last release is already off the queue but still
  // being typed.
  return queued_.count(sid) > 0 || draining_.count(sid) > 0;
}

bool ReleaseQueue::Full(const std::string& sid) {
  std::lock_guard l(mu_);
  auto it = queued_.find(sid);
  return it != queued_.end() && it->second.size() >= cfg_.per_session;
}

// ---- the queue

bool ReleaseQueue::Enqueue(QueuedRelease r) {
  // Copied because r is moved into the list before sid is used for the last time.
  const std::string sid = r.d.sid;
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    auto& list = queued_[sid];
    if (list.size() >= cfg_.per_session) {
      // The lookup above creates the list; with a limit of 0 the empty one would stay behind and
      // make QueueBusy report waiting releases.
      if (list.empty()) queued_.erase(sid);
      return false;
    }
    // The release never outlives the 10 minutes its draft began with, drained or not.
    std::weak_ptr<ReleaseQueue> weak = weak_from_this();
    // Counted from the draft's creation, not from the release: a draft released after 4 minutes
    // waits at most 6 more.
    auto left = r.d.created + kDraftLife - cfg_.clock->Now();
    auto timer = cfg_.clock->AfterFunc(left, [weak, sid, id = r.d.id] {
      if (auto q = weak.lock()) q->DropQueued(sid, id, "expired");
    });
    list.push_back(Entry{std::move(r), std::move(timer)});
  }
  OnQueue(sid);
  return true;
}

// Without an executor the drain runs before this returns, so the caller must not hold mu_. A
// posted task holds only a weak pointer and does nothing once the queue is gone.
void ReleaseQueue::Kick(const std::string& sid) {
  if (cfg_.inline_drain || !cfg_.executor) {
    Drain(sid);
    return;
  }
  std::weak_ptr<ReleaseQueue> weak = weak_from_this();
  cfg_.executor->Post([weak, sid] {
    if (auto q = weak.lock()) q->Drain(sid);
  });
}

void ReleaseQueue::Drain(const std::string& sid) {
  {
    std::lock_guard l(mu_);
    if (closed_ || !queued_.count(sid)) return;
    if (draining_.count(sid)) {
      // The running drain may already have looked at the state this kick is about, so the mark
      // asks it for another pass.
      redrain_.insert(sid);
      return;
    }
    draining_.insert(sid);
  }
  for (;;) {
    while (DrainOne(sid)) {
    }
    // The redrain check and the end of draining_ share one lock: a kick comes either before it and
    // is seen, or after it and starts its own drain.
    std::lock_guard l(mu_);
    // A kick during the pass makes exactly one more.
    if (redrain_.erase(sid) > 0 && !closed_) continue;
    draining_.erase(sid);
    return;
  }
}

// True means the head is gone and the next may be tried at once; false ends the pass. The head is
// only copied at first and stays queued, open to cancel and expiry, until TakeQueued.
bool ReleaseQueue::DrainOne(const std::string& sid) {
  QueuedRelease head;
  uint64_t epoch = 0;
  bool typed_this_turn = false;
  {
    std::lock_guard l(mu_);
    auto it = queued_.find(sid);
    if (closed_ || it == queued_.end() || it->second.empty()) return false;
    head = it->second.front().r;
    epoch = epoch_[sid];
    auto t = typed_in_.find(sid);
    typed_this_turn = t != typed_in_.end() && t->second == epoch;
  }
  const std::string& id = head.d.id;
  // A reason that concerns this release alone: the next one gets its turn in the same pass.
  auto drop_head = [&](const char* reason) {
    DropQueued(sid, id, reason);
    return true;
  };
  // A reason that concerns the whole session: nothing behind the head could go either.
  auto drop_all = [&](const char* reason) {
    DropQueuedFor(sid, reason);
    return false;
  };
  // Covers a release whose expiry timer has not run yet; at exactly kDraftLife it is already
  // expired.
  if (!(cfg_.clock->Now() < head.d.created + kDraftLife)) return drop_head("expired");
  if (cfg_.usable && !cfg_.usable()) {
    DropQueuedAll("paused");
    return false;
  }
  if (cfg_.locked_out && cfg_.locked_out()) return drop_all("locked");
  // With no sessions object the lookup fails, and the session's releases are dropped as unknown.
  auto rec = cfg_.sessions ? cfg_.sessions->Get(sid) : base::Result<workbench::Record>(base::Fail("none"));
  if (!rec || rec->Finished()) return drop_all("unknown_session");
  // A one-use release needs a claude session that has a seat. Others need the seat they were
  // released under to be still the current one; a new seat id drops them.
  if (head.one_use) {
    if (rec->kind != "claude" || !rec->seat) return drop_head("not_seat_session");
  } else {
    auto seat = cfg_.seat_for ? cfg_.seat_for(sid) : std::nullopt;
    if (!seat || seat->id != head.seat_id) return drop_head("discarded");
  }
  // One release a turn end: the next waits for the next one.
  if (!TurnEnd(rec->state) || typed_this_turn) return false;
  if (IsStranded(sid)) return drop_all("line_busy");
  if (auto [left, busy] = QuietLeft(sid, Window(sid)); busy) {
    // The release stays at the head and the timer kicks the session again, as no further turn end
    // may come.
    ArmQuiet(sid, left);
    return false;
  }
  auto* prompts = cfg_.prompts;
  if (prompts && prompts->TypingPaused(sid)) return drop_head("tainted");
  // Read before the pending check and handed to the typing call, so that a generation change after
  // this point can still be noticed there.
  const uint64_t gen = prompts ? prompts->PromptGen(sid) : 0;
  if (prompts && !prompts->PendingPrompts(sid).empty()) return drop_head("prompt_pending");
  const std::string mode = prompts ? prompts->Mode(sid) : "";
  if (!ModeTakesText(mode, cfg_.auto_seat && cfg_.auto_seat(sid))) return drop_head("mode_refused");
  if (CommandPrefix(head.d.text)) return drop_head("command_prefix");
  // Fails when a cancel or expiry removed the head during the checks; the next head is tried then.
  // Once it succeeds no drop can find the release, so the code below must tell the phone itself.
  if (!TakeQueued(sid, id)) return true;

  if (prompts) prompts->ExpectCompanionText(sid, head.d.text);
  auto typed = cfg_.type ? cfg_.type(sid, gen, head.d.text)
                         : base::Result<Typed>(base::Fail("consent: no typing here"));
  // The release is not put back: it is audited with 0 bytes and the phone hears that it is gone.
  if (!typed || !typed->sent) {
    if (cfg_.audit) cfg_.audit("companion_release", sid, head.dev, 0, "refused", "unknown_session");
    Gone(head.dev, id, "unknown_session");
    OnQueue(sid);
    return false;
  }
  {
    std::lock_guard l(mu_);
    auto t = typed_in_.find(sid);
    // Stores the epoch read at the start, not the current one. If the epoch was 3 and a turn ended
    // during the typing, it is now 4, and the next release may go in that new turn. A higher value
    // already noted is kept.
    if (t == typed_in_.end() || t->second < epoch) typed_in_[sid] = epoch;
  }
  const auto bytes = static_cast<int64_t>(head.d.text.size());
  if (!typed->held_reason.empty()) {
    // The Enter was withheld: the line holds the text, and nothing more can follow it.
    NoteStranded(sid);
    if (cfg_.audit)
      cfg_.audit("companion_release", sid, head.dev, bytes, "ok",
                 "enter_dropped_after_wait;" + SeatWord(head));
    Gone(head.dev, id, "held");
    DropQueuedFor(sid, "prompt_pending");
  } else {
    if (cfg_.audit)
      cfg_.audit("companion_release", sid, head.dev, bytes, "ok", "typed_after_wait;" + SeatWord(head));
    Gone(head.dev, id, "typed");
  }
  OnQueue(sid);
  return false;
}

// Keeps one quiet timer per session, replaced at each call; with 1.5 s left it fires after 1.55 s.
void ReleaseQueue::ArmQuiet(const std::string& sid, std::chrono::nanoseconds left) {
  std::lock_guard l(mu_);
  if (closed_) return;
  auto& q = qtimer_[sid];
  if (q.timer) q.timer->Stop();
  // One counter serves all sessions, so an entry erased and made again never reuses a number an
  // old callback still carries.
  const uint64_t seq = ++quiet_seq_;
  q.seq = seq;
  std::weak_ptr<ReleaseQueue> weak = weak_from_this();
  q.timer = cfg_.clock->AfterFunc(left + kQuietSlack, [weak, sid, seq] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard l2(self->mu_);
      auto it = self->qtimer_.find(sid);
      // A timer that was re-armed since belongs to its successor.
      if (it == self->qtimer_.end() || it->second.seq != seq) return;
      self->qtimer_.erase(it);
    }
    // The inner lock has ended by now; an inline drain would otherwise lock mu_ twice.
    self->Kick(sid);
  });
}

// Removes the head only if it is still the draft that was checked, and stops its expiry timer so
// that it cannot be reported as expired while being typed.
bool ReleaseQueue::TakeQueued(const std::string& sid, const std::string& draft_id) {
  std::lock_guard l(mu_);
  auto it = queued_.find(sid);
  if (it == queued_.end() || it->second.empty() || it->second.front().r.d.id != draft_id) return false;
  if (it->second.front().timer) it->second.front().timer->Stop();
  it->second.pop_front();
  if (it->second.empty()) queued_.erase(it);
  return true;
}

int ReleaseQueue::QueuedFor(const std::string& sid) {
  std::lock_guard l(mu_);
  auto it = queued_.find(sid);
  return it == queued_.end() ? 0 : static_cast<int>(it->second.size());
}

int ReleaseQueue::CancelQueued(const std::string& sid) {
  return DropWhere([&](const std::string& s, const QueuedRelease&) { return s == sid; }, "discarded",
                   "laptop");
}

int ReleaseQueue::DropQueued(const std::string& sid, const std::string& draft_id, const std::string& reason) {
  return DropWhere(
      [&](const std::string& s, const QueuedRelease& r) { return s == sid && r.d.id == draft_id; }, reason,
      "companion_release");
}

int ReleaseQueue::DropQueuedFor(const std::string& sid, const std::string& reason) {
  return DropWhere([&](const std::string& s, const QueuedRelease&) { return s == sid; }, reason,
                   "companion_release");
}

int ReleaseQueue::DropQueuedOnSeat(const std::string& sid, const std::string& seat_id,
                                   const std::string& reason) {
  return DropWhere([&](const std::string& s,
                       const QueuedRelease& r) { return s == sid && !r.one_use && r.seat_id == seat_id; },
                   reason, "companion_release");
}

int ReleaseQueue::DropQueuedBy(const std::string& device, const std::string& reason) {
  if (device.empty()) return 0;
  return DropWhere([&](const std::string&, const QueuedRelease& r) { return r.dev == device; }, reason,
                   "companion_release");
}

int ReleaseQueue::DropQueuedAll(const std::string& reason) {
  return DropWhere([](const std::string&, const QueuedRelease&) { return true; }, reason,
                   "companion_release");
}

void ReleaseQueue::SessionGone(const std::string& sid) {
  // Comes before the lock because DropWhere takes mu_ itself.
  DropQueuedFor(sid, "unknown_session");
  std::lock_guard l(mu_);
  epoch_.erase(sid);
  last_st_.erase(sid);
  typed_in_.erase(sid);
  stranded_.erase(sid);
}

// Works in two steps: matching entries leave the queue under mu_, then the audit, phone and
// on_queue callbacks run without it and may call back into the queue. The match itself runs under
// the lock and must not. Returns how many were dropped, 0 after Close.
int ReleaseQueue::DropWhere(const std::function<bool(const std::string& sid, const QueuedRelease&)>& match,
                            const std::string& reason, const std::string& actor) {
  std::vector<Dropped> gone;
  {
    std::lock_guard l(mu_);
    if (closed_) return 0;
    for (auto it = queued_.begin(); it != queued_.end();) {
      auto& list = it->second;
      for (auto e = list.begin(); e != list.end();) {
        if (!match(it->first, e->r)) {
          ++e;
          continue;
        }
        if (e->timer) e->timer->Stop();
        gone.push_back(Dropped{it->first, e->r.d.id, e->r.dev});
        e = list.erase(e);
      }
      if (list.empty()) {
        // With the list empty the quiet timer has nothing left to wake for.
        if (auto q = qtimer_.find(it->first); q != qtimer_.end()) {
          if (q->second.timer) q->second.timer->Stop();
          qtimer_.erase(q);
        }
        it = queued_.erase(it);
        continue;
      }
      ++it;
    }
  }
  // A set, so a session that lost three releases gets one on_queue call, after all three were
  // audited and told.
  std::set<std::string> sessions;
  for (const auto& g : gone) {
    if (cfg_.audit) cfg_.audit(actor, g.sid, g.dev, 0, "refused", reason);
    Gone(g.dev, g.draft_id, reason);
    sessions.insert(g.sid);
  }
  for (const auto& s : sessions) OnQueue(s);
  return static_cast<int>(gone.size());
}

void ReleaseQueue::Gone(const std::string& device, const std::string& draft_id, const std::string& reason) {
  // Only the releasing phone hears how its release ended.
  if (device.empty() || !cfg_.send) return;
  cfg_.send(json{{"t", "wb.draft.gone"}, {"draft_id", draft_id}, {"reason", reason}}, device);
}

void ReleaseQueue::OnQueue(const std::string& sid) {
  if (cfg_.on_queue) cfg_.on_queue(sid);
}

// Returns copies, grouped by session in the map's key order, so later changes to the queue do not
// touch them.
std::vector<QueuedRelease> ReleaseQueue::ForDevice(const std::string& device) {
  std::vector<QueuedRelease> out;
  std::lock_guard l(mu_);
  for (const auto& [sid, list] : queued_)
    for (const auto& e : list)
      if (e.r.dev == device) out.push_back(e.r);
  return out;
}

std::optional<QueuedRelease> ReleaseQueue::Find(const std::string& draft_id) {
  std::lock_guard l(mu_);
  for (const auto& [sid, list] : queued_)
    for (const auto& e : list)
      if (e.r.d.id == draft_id) return e.r;
  return std::nullopt;
}

// Entries stay in queued_ with their timers stopped, so Find and ForDevice still return them. The
// closed mark turns later enqueues, drains, drops and quiet timers away.
void ReleaseQueue::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  for (auto& [sid, list] : queued_)
    for (auto& e : list)
      if (e.timer) e.timer->Stop();
  for (auto& [sid, q] : qtimer_)
    if (q.timer) q.timer->Stop();
  qtimer_.clear();
}

}  // namespace quiv::consent
