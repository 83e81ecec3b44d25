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
#include "internal/gateway/turns.h"

namespace quiv::gateway {

using namespace std::chrono_literals;

namespace {

// A prompt sent while the link is down with three already waiting is refused as droplet_away.
constexpr std::size_t kMaxQueue = 3;
// A new turn's events are released after this long even if its caller never calls Release.
constexpr Duration kHold = 2s;
// The least time between a stamped completion and the next send; PopNext, GuardLeft and SettleWait
// all measure from it.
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

// An absent summary and an empty error are left out, but a summary that is present and empty is
// still written.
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
  // The tools array is written even when empty, unlike cards and thinking, which a reader must be
  // ready not to find.
  Json tl = Json::array();
  for (const auto& t : tools) tl.push_back(t.ToJson());
  j["tools"] = std::move(tl);
  if (!cards.empty()) {
    Json list = Json::array();
    for (const auto& c : cards) {
      // With exceptions turned off, a card that does not parse comes back as a discarded value,
      // which is not an object, so one bad card is skipped and the rest of the turn is still
      // served.
      auto card = Json::parse(c, nullptr, false);
      if (card.is_object()) list.push_back(std::move(card));
    }
    j["cards"] = std::move(list);
  }
  if (!thinking.empty()) j["thinking"] = thinking;
  return j;
}

// ---- the record -----------------------------------------------------------------------------------

namespace detail {

// Gives the reason a new prompt cannot be taken, or an empty string. While up, a waiting queue
// also means busy, so a new prompt cannot overtake older ones. While down, up to max_queue prompts
// may wait, but none behind a turn still marked active.
std::string Turns::Refuse(bool up, std::size_t max_queue) {
  std::lock_guard l(mu_);
  if (!up && (turn_ || queue_.size() >= max_queue)) return "droplet_away";
  if (up && (turn_ || !queue_.empty())) return "busy";
  return "";
}

void Turns::Start(const TurnP& t) {
  std::lock_guard l(mu_);
  t->state = "sending";
  turn_ = t;
}

// Undoes Start after a failed write. The comparison keeps it from clearing a different turn that
// has become active.
void Turns::Unstart(const TurnP& t) {
  std::lock_guard l(mu_);
  if (turn_ == t) turn_.reset();
}

void Turns::Enqueue(const TurnP& t) {
  std::lock_guard l(mu_);
  queue_.push_back(t);
}

// Attaches the expiry timer only while the turn is still queued. On false the turn has already
// left the queue, and the caller must stop the timer itself.
bool Turns::Expire(const TurnP& t, TimerP timer) {
  std::lock_guard l(mu_);
  if (std::find(queue_.begin(), queue_.end(), t) == queue_.end()) return false;
  t->q_timer = std::move(timer);
  return true;
}

// The result tells who owns the turn's ending: of an expiry, an abort and a flush that race, only
// the one that removes it from the queue may go on with it.
bool Turns::Unqueue(const TurnP& t) {
  std::lock_guard l(mu_);
  auto it = std::find(queue_.begin(), queue_.end(), t);
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

std::deque<Turns::TurnP> Turns::TakeQueue() {
  std::lock_guard l(mu_);
  return std::exchange(queue_, {});
}

// Hands the timers out so that the caller can stop them after the lock is released; the turns
// themselves stay queued.
std::vector<Turns::TimerP> Turns::TakeQueueTimers() {
  std::vector<TimerP> out;
  std::lock_guard l(mu_);
  for (auto& t : queue_) {
    if (t->q_timer) out.push_back(std::exchange(t->q_timer, nullptr));
  }
  return out;
}

// Yields a turn to send, a wait to arm, or neither, but not both. With a completion stamped 40 ms
// ago the guard has 60 ms left, so arm is 60 ms and the queue is untouched; at exactly 100 ms the
// front turn is popped. Its expiry timer comes along for the caller to stop.
Turns::Next Turns::PopNext(bool up, Time now) {
  Next n;
  std::lock_guard l(mu_);
  if (turn_ || queue_.empty() || !up) return n;
  if (last_done_) {
    Duration left = kGuard - (now - *last_done_);
    if (left > Duration{0}) {
      n.arm = left;
      return n;
    }
  }
  n.turn = queue_.front();
  queue_.pop_front();
  n.q_timer = std::exchange(n.turn->q_timer, nullptr);
  return n;
}

void Turns::Done(Time now) {
  std::lock_guard l(mu_);
  last_done_ = now;
}

std::optional<Duration> Turns::GuardLeft(Time now) {
  std::lock_guard l(mu_);
  if (!last_done_) return std::nullopt;
  Duration left = kGuard - (now - *last_done_);
  if (left <= Duration{0}) return std::nullopt;
  return left;
}

// True only for the caller that turns the flag on, so at most one flush timer is pending until
// Disarm.
bool Turns::ClaimArm() {
  std::lock_guard l(mu_);
  return !std::exchange(armed_, true);
}

void Turns::KeepArm(TimerP timer) {
  std::lock_guard l(mu_);
  // The timer may have run and disarmed before its handle gets here; keeping the handle then would
  // store a spent timer, so it is dropped.
  if (armed_) flush_arm_ = std::move(timer);
}

void Turns::Disarm() {
  // Declared before the lock so that it is destroyed after it: the timer's handle is let go with
  // the mutex already free.
  TimerP gone;
  std::lock_guard l(mu_);
  armed_ = false;
  gone = std::move(flush_arm_);
}

std::string Turns::ActiveID() {
  std::lock_guard l(mu_);
  return turn_ ? turn_->id : "";
}

bool Turns::Busy() {
  std::lock_guard l(mu_);
  return turn_ != nullptr || !queue_.empty();
}

bool Turns::IsActive(const TurnP& t) {
  std::lock_guard l(mu_);
  return turn_ == t;
}

// An empty id stands for whichever turn is active, while an id that differs from the active turn's
// finds nothing.
Turns::TurnP Turns::Node(const std::string& id) {
  std::lock_guard l(mu_);
  if (turn_ && (id.empty() || id == turn_->id)) return turn_;
  return nullptr;
}

// Marks the active turn as lost with its link but leaves it active. FinishTurn reads the mark
// later and then does not tell the drafts' observer that the turn ended.
Turns::TurnP Turns::LoseActive() {
  std::lock_guard l(mu_);
  if (turn_) turn_->link_lost = true;
  return turn_;
}

void Turns::Fill(Snapshot& snap) {
  std::lock_guard l(mu_);
  if (turn_) snap.turn = RunningTurn{turn_->id, turn_->state};
  snap.queued = static_cast<int>(queue_.size());
}

std::set<std::string> Turns::LiveIDs() {
  std::set<std::string> live;
  std::lock_guard l(mu_);
  if (turn_) live.insert(turn_->id);
  for (const auto& t : queue_) live.insert(t->id);
  return live;
}

// Makes a turn active with its state as it stands, where Start would set it to "sending".
void Turns::Put(const TurnP& t) {
  std::lock_guard l(mu_);
  turn_ = t;
}

// Empties all three handles in one step, so a second call gets only nulls; StopTimer accepts
// those.
std::vector<Turns::TimerP> Turns::TakeTimers(const TurnP& t) {
  std::lock_guard l(mu_);
  return {std::exchange(t->q_timer, nullptr), std::exchange(t->r_timer, nullptr),
          std::exchange(t->a_timer, nullptr)};
}

// Also used for turns that were never active, such as an expired or aborted queued one, so the
// active turn is cleared only if it is this one. The id is remembered as closed, and the copy
// returned can be read without this lock.
Manager::TurnRec Turns::Finish(const TurnP& t) {
  std::lock_guard l(mu_);
  if (turn_ == t) turn_.reset();
  closed_.Add(t->id);
  return *t;
}

std::string Turns::Reply(const TurnP& t) {
  std::lock_guard l(mu_);
  return t->reply;
}

void Turns::ClearReply() {
  std::lock_guard l(mu_);
  if (turn_) turn_->reply.clear();
}

std::pair<std::string, bool> Turns::ReplyAborting(const TurnP& t) {
  std::lock_guard l(mu_);
  return {t->reply, t->aborting};
}

// True only when the state changes, so a caller can announce the change once. A turn that was
// awaiting approval goes back to "streaming" here too.
bool Turns::Streaming(const TurnP& t) {
  std::lock_guard l(mu_);
  if (t->state == "streaming") return false;
  t->state = "streaming";
  return true;
}

bool Turns::Aborting(const TurnP& t) {
  std::lock_guard l(mu_);
  return t->aborting;
}

void Turns::AddChunk(const TurnP& t, const std::string& chunk) {
  std::lock_guard l(mu_);
  t->reply += chunk;
}

void Turns::AddTool(const TurnP& t, const ToolLine& line) {
  std::lock_guard l(mu_);
  // A line with any other status closes the newest "executing" line of the same name in place, so
  // a tool that starts and then finishes shows as one line. With two of one name running, the
  // later one is closed first. If none is executing, the line is appended.
  if (line.status != "executing") {
    for (auto it = t->tools.rbegin(); it != t->tools.rend(); ++it) {
      if (it->name == line.name && it->status == "executing") {
        *it = line;
        return;
      }
    }
  }
  t->tools.push_back(line);
}

void Turns::SetCards(const TurnP& t, std::vector<std::string> cards, std::string thinking) {
  std::lock_guard l(mu_);
  t->cards = std::move(cards);
  t->thinking = std::move(thinking);
}

Turns::Found Turns::FindForAbort(const std::string& id) {
  Found f;
  std::lock_guard l(mu_);
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if ((*it)->id == id) {
      f.queued = *it;
      // A reverse iterator's base points one element past the one it refers to, so stepping it on
      // once first gives the forward iterator of this very turn.
      queue_.erase(std::next(it).base());
      return f;
    }
  }
  if (turn_ && turn_->id == id) f.active = turn_;
  return f;
}

void Turns::ArmAbort(const TurnP& t, TimerP timer) {
  std::lock_guard l(mu_);
  t->aborting = true;
  t->a_timer = std::move(timer);
}

// True the first time only, which limits a refused turn to one resend.
bool Turns::MarkResent(const TurnP& t) {
  std::lock_guard l(mu_);
  return !std::exchange(t->resent, true);
}

void Turns::KeepResend(const TurnP& t, TimerP timer) {
  std::lock_guard l(mu_);
  t->r_timer = std::move(timer);
}

bool Turns::Closed(const std::string& id) {
  std::lock_guard l(mu_);
  return closed_.Has(id);
}

void Turns::AddClosed(const std::string& id) {
  std::lock_guard l(mu_);
  closed_.Add(id);
}

void Turns::AddChat(const std::string& id, ChatP w) {
  std::lock_guard l(mu_);
  new_chat_[id] = std::move(w);
}

void Turns::DropChat(const std::string& id) {
  std::lock_guard l(mu_);
  new_chat_.erase(id);
}

// Removes the waiter as it hands it over, so one new-chat request is signalled at most once, and
// an unknown or already dropped id gives null.
Turns::ChatP Turns::TakeChat(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = new_chat_.find(id);
  if (it == new_chat_.end()) return nullptr;
  ChatP w = std::move(it->second);
  new_chat_.erase(it);
  return w;
}

void Turns::MarkTool(const std::string& id, bool quick) {
  std::lock_guard l(mu_);
  // Whether the turn belongs to this node is fixed at the moment of the tool call; the mark keeps
  // that answer after the turn ends, until ClearMarks or a sign-out.
  ToolMark mark{id, turn_ && turn_->id == id};
  last_tool_ = mark;
  if (quick) last_quick_ = mark;
}

void Turns::ClearMarks(const std::string& id) {
  std::lock_guard l(mu_);
  if (last_tool_.id == id) last_tool_ = {};
  if (last_quick_.id == id) last_quick_ = {};
}

// The flag is true only while the marked turn is still the active one, so a quick tool of an ended
// turn or of another client's turn gives false.
std::pair<std::string, bool> Turns::Quick() {
  std::lock_guard l(mu_);
  const std::string& id = last_quick_.id;
  return {id, !id.empty() && last_quick_.mine && turn_ && turn_->id == id};
}

// False for a draft already seen or without an id. `changed` is only ever set to true, so the
// caller must start it as false.
bool Turns::TakeDraft(RawDraft& d, bool& changed) {
  std::lock_guard l(mu_);
  if (!drafts_seen_.Add(d.draft_id)) return false;
  d.turn_id = last_tool_.id;
  d.mine = last_tool_.mine;
  // An email draft with no tool call marked before it is put down to the active turn; drafts of
  // other channels keep an empty turn id.
  if (d.turn_id.empty() && turn_ && d.channel == "email") {
    d.turn_id = turn_->id;
    d.mine = true;
  }
  if (turn_ && d.turn_id == turn_->id && turn_->state != "awaiting_approval") {
    turn_->state = "awaiting_approval";
    changed = true;
  }
  return true;
}

void Turns::NoteOther(const std::string& id, Time now) {
  std::lock_guard l(mu_);
  // Turns of this node, whether running or already closed, are not another client's, so a late
  // frame of a finished turn does not make it look as if someone else is busy.
  if ((turn_ && turn_->id == id) || closed_.Has(id)) return;
  // Only a new id can push out the oldest; refreshing a known one just moves its time forward.
  if (other_.count(id) == 0 && other_.size() >= kMaxOther) {
    auto oldest = std::min_element(other_.begin(), other_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    other_.erase(oldest);
  }
  other_[id] = now;
}

void Turns::ForgetOther(const std::string& id) {
  std::lock_guard l(mu_);
  other_.erase(id);
}

// Drops stale entries as it goes and stops at the first fresh one, so some stale ones may remain
// for a later call. An entry exactly `fresh` old still counts as running.
bool Turns::OtherRunning(Time now, Duration fresh) {
  std::lock_guard l(mu_);
  for (auto it = other_.begin(); it != other_.end();) {
    if (now - it->second <= fresh) return true;
    it = other_.erase(it);
  }
  return false;
}

void Turns::SetMode(std::string mode, std::optional<std::int64_t> exchanges, std::optional<std::int64_t> of) {
  std::lock_guard l(mu_);
  comp_mode_ = CompMode{std::move(mode), exchanges, of};
}

void Turns::SetStreamReply(Manager::StreamReply fn) {
  std::lock_guard l(mu_);
  stream_reply_ = std::move(fn);
}

Manager::StreamReply Turns::StreamReply() {
  std::lock_guard l(mu_);
  return stream_reply_;
}

void Turns::ClearOther() {
  std::lock_guard l(mu_);
  other_.clear();
}

// The active turn is left in place and ends in its own time; only the waiting ones are handed
// back, with their timers still running for the caller to stop.
std::deque<Turns::TurnP> Turns::SignOut() {
  std::lock_guard l(mu_);
  drafts_seen_.Clear();
  last_tool_ = {};
  last_quick_ = {};
  return std::exchange(queue_, {});
}

}  // namespace detail

// ---- sending --------------------------------------------------------------------------------------

void Manager::SettleWait() {
  Duration rest = turns_->GuardLeft(cfg_.mono->Now()).value_or(Duration{0});
  if (rest > Duration{0}) cfg_.mono->After(rest)->Wait();
}

base::Result<Manager::Sent> Manager::SendWith(const std::string& text, const std::string& via,
                                              const std::vector<Attachment>& attachments,
                                              const std::string& lane) {
  if (!lane.empty() && !IsModelLane(lane))
    return base::Fail(Problem("invalid_state", "that lane is not one the Companion has", false));
  if (!attachments.empty()) {
    // A trial encoding under a throwaway id, so that attachments that cannot be sent are refused
    // before anything is waited for, held or queued.
    auto probe = EncodeMessageWith("probe", text, via == "voice", attachments);
    if (!probe) return base::Fail(probe.error());
  }
  // Done before the Scope is taken, because the wait can last up to 100 ms and would otherwise
  // keep the event lock from every other event.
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
    // The session's word and the turns' are read in one section: the record's lock, then the turns'.
    std::string refused = turns_->Refuse(up, kMaxQueue);
    if (refused == "droplet_away")
      return base::Fail(Problem("droplet_away", "the droplet is away and the queue is full", true));
    if (refused == "busy") return base::Fail(Problem("busy", "one turn at a time", true));
  }
  auto t = std::make_shared<TurnRec>();
  t->id = NewUUID();
  t->text = text;
  t->via = via;
  t->started = cfg_.clock->Now();
  t->atts = attachments;
  t->lane = lane;
  t->held = true;
  t->epoch = prompts_->Epoch();
  // The hold must be in place before the frame leaves, or the first events of the answer could
  // reach clients before the caller has learned the turn's id.
  HoldTurn(t->id);
  std::weak_ptr<Manager> self = weak_from_this();
  // The timer holds the manager weakly, so a pending release does not keep it alive.
  cfg_.mono->AfterFunc(kHold, [self, id = t->id] {
    if (auto m = self.lock()) m->Release(id);
  });
  if (up) {
    if (auto st = StartTurn(s, t); !st) {
      // The caller gets this failure as its result and never learns the id, so the held events are
      // dropped and no ended turn is recorded.
      holds_.Drop(t->id);
      return base::Fail(st.error());
    }
    return Sent{t->id, false};
  }
  // Queued first, its expiry after: a turn sent or ended before the timer is kept stops it here.
  turns_->Enqueue(t);
  auto expiry = cfg_.clock->AfterFunc(cfg_.timing.queue_ttl, [self, t] {
    if (auto m = self.lock()) m->QueueExpired(t);
  });
  if (!turns_->Expire(t, expiry)) expiry->Stop();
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
  // Made active before the write, so that an answer arriving before Write returns already finds
  // its turn; a failed write takes it back.
  turns_->Start(t);
  if (auto st = Write(*frame); !st) {
    turns_->Unstart(t);
    return base::Fail(Problem("droplet_away", "the message did not leave", true));
  }
  Changed(s);
  ActivityCb(s);
  PersistThought(t->id, t->text);
  return {};
}

// Asks for the turn's model lane only if it differs from the one last asked for on this session.
// An empty lane asks for nothing and leaves the earlier choice standing.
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
  // Noted on the session the frame was written to, even if another has replaced it since, and only
  // after a successful write, so a failed request is made again with the next turn.
  sess->lane = t->lane;
  return {};
}

void Manager::Release(const std::string& turn_id) { ReleaseTurn(turn_id); }

std::string Manager::ActiveTurn() { return turns_->ActiveID(); }

bool Manager::Busy() { return turns_->Busy(); }

void Manager::QueueExpired(const TurnP& t) {
  Scope s(this);
  // If the turn was sent or aborted while this callback waited for the Scope, Unqueue returns
  // false and the turn is left alone.
  if (turns_->Unqueue(t)) EndTurnWithError(s, t, Problem("droplet_away", "the droplet stayed away", true));
  Changed(s);
  ActivityCb(s);
}

// ---- the queue and the completion guard -----------------------------------------------------------

void Manager::ArmFlush(Duration d) {
  if (!turns_->ClaimArm()) return;
  std::weak_ptr<Manager> self = weak_from_this();
  turns_->KeepArm(cfg_.mono->AfterFunc(d, [self] {
    auto m = self.lock();
    if (!m) return;
    // Disarmed before the flush, since FlushQueue may need to arm again: with the flag still set,
    // ClaimArm would refuse and the queue would wait for some other event.
    m->turns_->Disarm();
    Scope s(m.get());
    m->FlushQueue(s);
  }));
}

void Manager::StampComplete() { turns_->Done(cfg_.mono->Now()); }

void Manager::FlushQueue(Scope& s) {
  std::vector<std::shared_ptr<clock::Timer>> stop;
  {
    std::lock_guard l(mu_);
    // Once the session is up, queued turns stop expiring, even those that must still wait behind
    // an active turn or the guard.
    if (sess_ && sess_->up) stop = turns_->TakeQueueTimers();
  }
  for (auto& t : stop) t->Stop();
  for (;;) {
    detail::Turns::Next next;
    {
      // Whether the session is up and the next turn are read in one section.
      std::lock_guard l(mu_);
      next = turns_->PopNext(sess_ && sess_->up, cfg_.mono->Now());
    }
    if (next.arm) ArmFlush(*next.arm);
    if (!next.turn) return;
    if (next.q_timer) next.q_timer->Stop();
    auto st = StartTurn(s, next.turn);
    // One turn at a time: the rest wait until FinishTurn flushes again.
    if (st) return;
    // The sender already holds this turn's id, so the failure goes out as a stream event.
    // FinishTurn calls FlushQueue again from inside, so later turns may be handled there; each
    // level has removed a turn first, which bounds the depth by the queue.
    EndTurnWithError(s, next.turn, st.error());
  }
}

// ---- closing turns --------------------------------------------------------------------------------

void Manager::StopTimers(const TurnP& t) {
  for (auto& timer : turns_->TakeTimers(t)) StopTimer(timer);
}

// State and reply are passed in because the record still has its running state, and because some
// endings, such as a spent quota, discard the reply gathered so far.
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
  r.cards = t.cards;
  r.thinking = t.thinking;
  return r;
}

// The single way a turn closes, whether it was queued or active: its timers stop, it goes to the
// history, its end is announced and the next queued turn is tried. The caller must hold the Scope
// and emit the final stream event itself.
void Manager::FinishTurn(Scope& s, const TurnP& t, const std::string& state, const std::string& reply) {
  StopTimers(t);
  EndQuickCards(t->id);
  Manager::TurnRec ended;
  {
    // Under the record's lock, as a sign-out forgets the history and moves the epoch on.
    std::lock_guard l(mu_);
    reasoning_->Forget(t->id);
    ended = turns_->Finish(t);
    // A turn that outlived a sign-out belongs to the account that sent it, not to the next one.
    if (ended.epoch == prompts_->Epoch()) history_->Add(RecordOf(ended, state, reply));
  }
  if (ended.link_lost) {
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
  // Only a drafts object that also implements TurnObserver is told; for any other, or none, the
  // cast gives null.
  if (auto* o = dynamic_cast<TurnObserver*>(cfg_.drafts.get())) o->TurnEnded(id);
}

void Manager::ClearLastTool(const std::string& id) { turns_->ClearMarks(id); }

void Manager::EndTurnWithError(Scope& s, const TurnP& t, const base::Error& err) {
  Error p = ErrorOf(err);
  // Whatever was streamed before the failure is kept as the reply in the history.
  std::string reply = turns_->Reply(t);
  FinishTurn(s, t, "failed", reply);
  EmitTurn(s, t->id, "stream.error",
           {{"turn_id", t->id},
            {"problem", {{"reason", p.reason}, {"message", p.message}, {"retryable", p.retryable}}}});
}

// A quota ending is not retryable and carries the quota object along for the client. A kind of
// "daily" reads as "the daily allowance is spent".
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
  std::string reply = turns_->Reply(t);
  FinishTurn(s, t, "aborted", reply);
  EmitTurn(s, t->id, "stream.complete", {{"turn_id", t->id}, {"text", reply}, {"aborted", true}});
}

void Manager::FailActive(Scope& s, const std::string& reason, bool retryable) {
  if (TurnP t = turns_->LoseActive()) EndTurnWithError(s, t, Problem(reason, "the link ended", retryable));
}

void Manager::FailQueue(Scope& s, const std::string& reason, bool retryable) {
  // The whole queue is taken out first, because each FinishTurn flushes the queue and could
  // otherwise try to send the turns still to be failed.
  std::deque<TurnP> q = turns_->TakeQueue();
  for (const auto& t : q) EndTurnWithError(s, t, Problem(reason, "the message could not be sent", retryable));
}

// ---- abort, resend, new chat ----------------------------------------------------------------------

base::Status Manager::Abort(const std::string& turn_id) {
  Scope s(this);
  auto found = turns_->FindForAbort(turn_id);
  TurnP queued = found.queued, active = found.active;
  // A queued turn never left this node, so it ends at once with no abort frame.
  if (queued) {
    FinishTurn(s, queued, "aborted", "");
    EmitTurn(s, queued->id, "stream.complete", {{"turn_id", queued->id}, {"text", ""}, {"aborted", true}});
    return {};
  }
  if (!active) return base::Fail(Problem("not_found", "no such turn of this node", false));
  // A repeated stop succeeds without a second frame and without restarting the grace timer.
  if (turns_->Aborting(active)) return {};
  auto frame = EncodeAbort(NewUUID(), active->id);
  if (!frame) return base::Fail(Problem("internal", frame.error().Text(), false));
  // On failure the turn is not marked as aborting, so the caller may ask again.
  if (auto st = Write(*frame); !st)
    return base::Fail(Problem("droplet_away", "the stop did not leave", true));
  std::weak_ptr<Manager> self = weak_from_this();
  turns_->ArmAbort(active, cfg_.clock->AfterFunc(cfg_.timing.abort_grace, [self, active] {
    if (auto m = self.lock()) m->AbortGraceOver(active);
  }));
  return {};
}

void Manager::AbortGraceOver(const TurnP& t) {
  Scope s(this);
  // The Companion may have ended the turn while this callback waited for the Scope; without the
  // check it would be finished twice.
  if (!turns_->IsActive(t)) return;
  CompleteAborted(s, t);
}

void Manager::Resend(const TurnP& t) {
  Scope s(this);
  if (!turns_->IsActive(t)) return;
  // Encoded from the same record under the same id, so the answer still belongs to this turn and
  // the client sees no new one.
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
    // The Scope ends with this block, before the wait below, so the event lock is free while the
    // Companion takes its time to answer.
    Scope s(this);
    {
      std::lock_guard l(mu_);
      if (!sess_ || !sess_->up) return base::Fail(Problem("droplet_away", "the droplet is away", true));
      // Only a running turn stands in the way; prompts still in the queue do not.
      if (!turns_->ActiveID().empty()) return base::Fail(Problem("busy", "a turn is in flight", true));
    }
    auto frame = EncodeNewChat(id);
    if (!frame) return base::Fail(Problem("internal", frame.error().Text(), false));
    // Registered before the write, so an acknowledgement that comes back at once finds its waiter.
    turns_->AddChat(id, w);
    if (auto st = Write(*frame); !st) {
      turns_->DropChat(id);
      return base::Fail(Problem("droplet_away", "the request did not leave", true));
    }
  }
  // Takes the waiter's mutex even for a cancel, so the notification cannot fall between the check
  // of the condition and the sleep. It holds the waiter by value, as a callback may still run
  // after this call has returned.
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
  turns_->DropChat(id);
  // An acknowledgement wins even if the timeout or a cancel came at the same moment, and a timeout
  // wins over a cancel.
  if (acked) return {};
  if (timed_out) return base::Fail(Problem("droplet_away", "the Companion did not answer", true));
  return base::Fail(ctx.Err().value_or(base::Error("gateway: the call ended")));
}

void Manager::SignedOut() {
  Scope s(this);
  std::deque<TurnP> q;
  {
    // Queue, history and epoch change in one section of the lock that FinishTurn also takes, so a
    // turn ending now is either recorded before the history is forgotten or seen as the old
    // account's and left out.
    std::lock_guard l(mu_);
    q = turns_->SignOut();
    history_->Forget();
    prompts_->Forget();
    DropCards();
    // Lets the next account send: SendWith refuses with session_expired while this is set.
    expired_ = false;
  }
  droplet_.Forget();
  // The old account's waiting prompts are dropped without a stream event; only their timers need
  // stopping.
  for (const auto& t : q) StopTimers(t);
  if (auto* f = dynamic_cast<PastForgetter*>(PastSource().get())) f->ForgetHeld();
  SetDroplet(s, "unknown");
  Changed(s);
  ActivityCb(s);
}

}  // namespace quiv::gateway
