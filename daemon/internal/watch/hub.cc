/*
 * Follows browser tasks from their approval card through running and checkpoints to their end, and
 * streams masked, sealed screenshots to the devices that watch. One mutex guards the tasks;
 * methods change a task under it, copy out a view, and emit events or run callbacks after
 * releasing it. Finish is the one place where a task becomes "ended", whichever method asked for
 * it. Each viewer has its own chain of timed steps, where a step sends at most one frame and then
 * arms the next. Close breaks these chains and waits for running steps.
 */
#include "internal/watch/hub.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace quiv::watch {

namespace {

constexpr auto kCaptureWait = std::chrono::seconds(5);

std::string Cut(const std::string& s, size_t n) { return base::CutRunes(s, n); }

// A card without an expiry carries the zero time.
std::optional<base::Time> ExpiryOf(const hands::Card& c) {
  if (c.expires_at == base::Time{}) return std::nullopt;
  return c.expires_at;
}

}  // namespace

base::Error Refuse(std::string reason, std::string msg) {
  // The text is built before the two strings are moved into the payload. Callers see "not_found:
  // no such task" as text, while AsError gets the reason and message apart.
  std::string text = reason + ": " + msg;
  return base::Error::WithPayload(std::move(text), Error{std::move(reason), std::move(msg)});
}

const Error* AsError(const base::Error& e) { return e.As<Error>(); }

// Called with mu_ held. Stopping the timer cannot recall a step already posted to the executor, so
// the flag is what makes that step return early.
void Hub::Viewer::Cancel() {
  cancelled = true;
  ctx.Cancel();
  if (timer) timer->Stop();
  timer.reset();
}

Hub::Hub(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.executor) cfg_.executor = clock::DefaultExecutor();
  if (!cfg_.sealer) cfg_.sealer = std::make_shared<BoxSealer>();
  // Zero or negative settings fall back to defaults. A period of 250 ms means at most about four
  // frames a second for each viewer.
  if (cfg_.frame_every <= clock::Duration::zero()) cfg_.frame_every = std::chrono::milliseconds(250);
  if (cfg_.max_unacked <= 0) cfg_.max_unacked = 2;
  if (cfg_.takeover_ttl <= clock::Duration::zero()) cfg_.takeover_ttl = std::chrono::minutes(10);
}

std::shared_ptr<Hub> Hub::New(Config cfg) { return std::make_shared<Hub>(std::move(cfg)); }

Hub::~Hub() { Close(); }

// ---- helpers ----

Hub::Task* Hub::FindLocked(const std::string& id) {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

nodeapi::WatchTask Hub::ViewLocked(const Task& t) const {
  nodeapi::WatchTask v;
  v.task_id = t.id;
  v.state = nodeapi::WatchTaskState(t.state);
  v.goal = t.goal.empty() ? "browser task" : t.goal;
  v.allow = t.allow;
  v.origin = nodeapi::WatchTaskOrigin(t.origin);
  // Digest and expiry are shown only together with a card id; a task with no open card carries
  // none of the three.
  if (!t.card_id.empty()) {
    v.card_id = t.card_id;
    if (!t.digest.empty()) v.card_digest = t.digest;
    if (t.expires) v.expires_at = base::FormatRFC3339(*t.expires);
  }
  v.since = base::FormatRFC3339(t.since);
  v.viewers = static_cast<int64_t>(t.viewers.size());
  if (!t.ended.empty()) v.ended_reason = nodeapi::WatchEndReason(t.ended);
  return v;
}

void Hub::Emit(const std::string& event, EventData data) {
  if (cfg_.emit) cfg_.emit(event, data);
}

void Hub::EmitTask(const nodeapi::WatchTask& view) { Emit("watch.task", nodeapi::EventDataWatchTask{view}); }

void Hub::Audit(const std::string& event, const std::string& task_id) {
  if (cfg_.audit) cfg_.audit(event, task_id);
}

void Hub::TrimLocked() {
  while (order_.size() > kMaxTasks) {
    // The oldest ended task goes first, along with ids that no longer have a task. Live tasks are
    // never dropped, so the list stays over the limit when all of them are live.
    auto it = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) {
      auto t = tasks_.find(id);
      return t == tasks_.end() || t->second.state == "ended";
    });
    if (it == order_.end()) return;
    tasks_.erase(*it);
    order_.erase(it);
  }
}

// ---- task life ----

void Hub::Begin(const std::string& id, const std::string& goal, const std::vector<std::string>& allow,
                bool phone_asked) {
  // The caller holds mu_. A known id keeps its start time, its viewers and its place in the order;
  // only the descriptive fields below are rewritten.
  Task* t = FindLocked(id);
  if (!t) {
    Task n;
    n.id = id;
    n.since = cfg_.clock->Now();
    n.state = "card";
    t = &tasks_.emplace(id, std::move(n)).first->second;
    order_.push_back(id);
    // The new task is in state "card", so trimming cannot remove it and t stays valid.
    TrimLocked();
  }
  t->goal = goal;
  t->allow = allow;
  t->hand = "browser";
  t->origin = phone_asked ? "phone_watch_live" : "laptop";
}

void Hub::CardShown(const hands::Card& card) {
  // The id of a task card becomes the id of the task itself.
  if (card.kind == "task") {
    std::string goal = Cut(card.task ? card.task->goal : card.title, kMaxGoal);
    std::vector<std::string> sites = card.task ? card.task->sites : std::vector<std::string>{};
    nodeapi::WatchTask view;
    {
      std::lock_guard<std::mutex> l(mu_);
      Begin(card.id, goal, sites, card.phone_asked);
      Task& t = tasks_.at(card.id);
      t.card_id = card.id;
      t.digest = card.digest;
      t.expires = ExpiryOf(card);
      t.state = "card";
      view = ViewLocked(t);
    }
    EmitTask(view);
    return;
  }
  if (card.kind != "checkpoint") return;
  std::string task_id;
  nodeapi::WatchTask view;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* open = nullptr;
    // A checkpoint goes to the newest task that has not ended, hence the walk from the back.
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      Task* t = FindLocked(*it);
      if (t && t->state != "ended") {
        open = t;
        break;
      }
    }
    // During a takeover the checkpoint is ignored altogether: nothing is stored, emitted or passed
    // to on_checkpoint.
    if (!open || open->take) return;
    open->card_id = card.id;
    open->digest = card.digest;
    open->expires = ExpiryOf(card);
    // Remembered for CardGone, where turning down such a card ends the whole task instead of
    // letting it go on.
    open->del_card = card.del || card.need == "held";
    open->state = "checkpoint";
    open->cp = card;
    task_id = open->id;
    view = ViewLocked(*open);
  }
  EmitTask(view);
  if (cfg_.on_checkpoint) cfg_.on_checkpoint(task_id, card);
}

// Three outcomes are possible: a refused deletion or held card finishes the task and stops it, an
// approved task card or any other settled checkpoint sets it running, and a task card that was not
// approved finishes it.
void Hub::CardGone(const std::string& card_id, const std::string& reason) {
  std::string task_id;
  std::optional<hands::Card> gone;
  bool refuse = false, was_card = false;
  std::optional<nodeapi::WatchTask> view;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = nullptr;
    for (auto& [id, task] : tasks_)
      if (task.state != "ended" && task.card_id == card_id) t = &task;
    if (!t) return;
    task_id = t->id;
    was_card = t->state == "card";
    // A deletion card that goes with "expired" counts as refused. With "killed" or "cancelled" it
    // does not, and the task is left to whoever is stopping it.
    refuse = t->del_card && reason != "approved" && reason != "killed" && reason != "cancelled";
    if (t->cp && t->cp->id == card_id) gone = t->cp;
    t->card_id.clear();
    t->digest.clear();
    t->cp.reset();
    t->expires.reset();
    t->del_card = false;
    // An ordinary checkpoint lets the task go on even when declined: with state "checkpoint" and
    // del_card false, refuse and was_card are both false.
    if (!refuse && (!was_card || reason == "approved")) {
      // A takeover keeps its own state; only the card is cleared.
      if (!t->take) t->state = "running";
      view = ViewLocked(*t);
    }
  }
  // The checkpoint was already cleared from the task, so the Finish below does not report it a
  // second time as "killed".
  if (gone && cfg_.on_checkpoint_gone) cfg_.on_checkpoint_gone(task_id, *gone, reason);
  if (refuse) {
    Finish(task_id, "refused", true);
  } else if (view) {
    EmitTask(*view);
  } else {
    // Here a task card went without approval: "cancelled" ends the task as "stop_everything",
    // "expired" as "timeout", anything else as "declined".
    std::string end = reason == "killed" || reason == "cancelled" ? "stop_everything"
                      : reason == "expired"                       ? "timeout"
                                                                  : "declined";
    Finish(task_id, end, false);
  }
}

void Hub::Attach(const std::string& task_id, std::shared_ptr<Source> src) {
  if (!src) return;
  std::lock_guard<std::mutex> l(mu_);
  if (Task* t = FindLocked(task_id)) t->src = std::move(src);
}

void Hub::Caption(const std::string& task_id, const std::string& text, int64_t step) {
  nodeapi::EventDataWatchCaptions d;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    if (!t || t->state == "ended") return;
    // The number is taken before the text is checked, so an empty caption uses one up and the
    // emitted sequence can have gaps.
    d.seq = ++t->cap_seq;
  }
  d.task_id = task_id;
  d.ts = base::FormatRFC3339(cfg_.clock->Now());
  d.text = Cut(text, kMaxCaption);
  if (d.text.empty()) return;  // the contract's caption has at least one character
  if (step > 0) d.step = step;
  Emit("watch.captions", d);
}

// Unlike Stop and StopAll, this does not call end_task.
void Hub::End(const std::string& task_id, const std::string& reason) { Finish(task_id, reason, false); }

void Hub::StopAll(const std::string& reason) {
  // The ids are collected first because Finish takes mu_ itself. A task that ends in between is
  // skipped by Finish's own check.
  std::vector<std::string> live;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& id : order_) {
      Task* t = FindLocked(id);
      if (t && t->state != "ended") live.push_back(id);
    }
  }
  for (const auto& id : live) Finish(id, reason, true);
}

void Hub::Close() {
  std::unique_lock<std::mutex> l(mu_);
  // From here on ArmLocked and Step do nothing, so no new step can start while this waits.
  closed_ = true;
  for (auto& [id, t] : tasks_)
    for (auto& [dev, v] : t.viewers) v->Cancel();
  // Waits for steps that are in the middle of a frame. Calling Close from inside a step, such as
  // from the sink, would wait for itself forever.
  idle_.wait(l, [&] { return steps_ == 0; });
}

void Hub::Finish(const std::string& task_id, const std::string& reason, bool end_task) {
  std::optional<hands::Card> cp;
  std::map<std::string, Mask> handovers;
  std::optional<Takeover> take;
  std::shared_ptr<Source> src;
  nodeapi::WatchTask view;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    // The first call wins: later ones change neither the reason nor the state and emit nothing.
    if (!t || t->state == "ended") return;
    t->ended = reason;
    t->state = "ended";
    for (auto& [dev, v] : t->viewers) v->Cancel();
    t->viewers.clear();
    if (t->take) {
      take = std::move(t->take);
      // Moving from an optional leaves it engaged, so without the reset the task would still seem
      // to be taken over.
      t->take.reset();
      if (take->timer) take->timer->Stop();
    }
    handovers.swap(t->handovers);
    cp = std::move(t->cp);
    t->cp.reset();
    t->card_id.clear();
    t->digest.clear();
    t->expires.reset();
    t->del_card = false;
    // This copy keeps the source alive for HandBack once the lock is gone.
    src = t->src;
    view = ViewLocked(*t);
  }
  if (cp && cfg_.on_checkpoint_gone) cfg_.on_checkpoint_gone(task_id, *cp, "killed");
  for (const auto& [id, m] : handovers) {
    nodeapi::EventDataWatchHandover d;
    d.task_id = task_id;
    d.mask = ToMask(m);
    d.state = nodeapi::EventDataWatchHandoverState("closed");
    Emit("watch.handover", d);
  }
  if (take && src) {
    // Control goes back to the source before the takeover is announced as ended.
    src->HandBack();
    nodeapi::EventDataWatchTakeover d;
    d.task_id = task_id;
    d.takeover_id = take->id;
    d.state = nodeapi::WatchTakeoverState("ended");
    Emit("watch.takeover", d);
  }
  if (end_task && cfg_.end_task) cfg_.end_task(task_id);
  Audit("stop", task_id);
  EmitTask(view);
}

// ---- queries ----

std::pair<std::vector<nodeapi::WatchTask>, std::vector<nodeapi::HandsCard>> Hub::List() {
  // A gate callback that is not set counts as a no, here and in GateCheck.
  if (!cfg_.gate.workbench_on || !cfg_.gate.workbench_on()) return {};
  std::vector<nodeapi::WatchTask> live, ended;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Newest first within each group, with live tasks ahead of ended ones, so the cut to kMaxTasks
    // drops the oldest ended tasks first.
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      Task* t = FindLocked(*it);
      if (!t) continue;
      (t->state == "ended" ? ended : live).push_back(ViewLocked(*t));
    }
  }
  live.insert(live.end(), ended.begin(), ended.end());
  if (live.size() > kMaxTasks) live.resize(kMaxTasks);
  std::vector<nodeapi::HandsCard> cards;
  if (cfg_.cards) {
    for (auto& c : cfg_.cards())
      if (c.kind == "task" || c.kind == "checkpoint") cards.push_back(std::move(c));
  }
  return {std::move(live), std::move(cards)};
}

std::vector<Checkpoint> Hub::Checkpoints() {
  std::vector<Checkpoint> out;
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& id : order_) {
    Task* t = FindLocked(id);
    if (t && t->state != "ended" && t->cp && t->cp->id == t->card_id) out.push_back({t->id, *t->cp});
  }
  return out;
}

std::optional<Hub::CardRef> Hub::TaskOf(const std::string& card_id) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, t] : tasks_)
    if (t.state != "ended" && !t.card_id.empty() && t.card_id == card_id)
      return CardRef{t.id, t.cp && t.cp->id == card_id};
  return std::nullopt;
}

bool Hub::Ready(const std::string& task_id) {
  std::lock_guard<std::mutex> l(mu_);
  Task* t = FindLocked(task_id);
  return t && t->state != "ended" && t->src;
}

bool Hub::Viewing(const std::string& task_id, const std::string& device) {
  std::lock_guard<std::mutex> l(mu_);
  Task* t = FindLocked(task_id);
  return t && t->viewers.count(device) > 0;
}

bool Hub::Offered() { return cfg_.sink && cfg_.has_browser && cfg_.has_browser(); }

// ---- viewers ----

std::optional<Error> Hub::GateCheck(const std::string& task_id, const std::string& device, bool for_view) {
  // Only the lookup runs under the lock; the gate callbacks run without it. The order of the
  // checks decides which reason a device sees when several apply, and for_view adds the demand
  // that the sink is up.
  std::string hand;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    if (!t) return Error{"not_found", "no such task"};
    hand = t->hand;
  }
  const Gate& g = cfg_.gate;
  if (hand != "browser") return Error{"route_not_allowed", "only the browser can be watched"};
  if (!g.workbench_on || !g.workbench_on())
    return Error{"workbench_off", "Workbench is not available on this laptop"};
  if (!g.secure || !g.secure()) return Error{"insecure_link", "Watch live runs only over the encrypted link"};
  if (for_view && (!cfg_.sink || !cfg_.sink->Up()))
    return Error{"relay_off", "the link to your phone is down"};
  if (!g.paired || !g.paired(device)) return Error{"not_paired", "pair Workbench to watch live"};
  // Without a phone callback the answer is "pair_workbench", which ends as "not_paired" below.
  auto [ok, why] = g.phone ? g.phone() : std::pair<bool, std::string>{false, "pair_workbench"};
  if (ok) return std::nullopt;
  if (why == "locked_laptop") return Error{"laptop_locked", "the laptop is locked"};
  return Error{"not_paired", "pair Workbench to watch live"};
}

base::Result<nodeapi::WatchTask> Hub::Start(const std::string& task_id, const std::string& device) {
  if (auto e = GateCheck(task_id, device, true)) return base::Fail(Refuse(e->reason, e->msg));
  nodeapi::WatchTask view;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The task is looked up again because GateCheck released the lock, and it may have ended or
    // been trimmed since.
    Task* t = FindLocked(task_id);
    if (!t) return base::Fail(Refuse("not_found", "no such task"));
    if (t->state == "ended") return base::Fail(Refuse("invalid_state", "that task is over"));
    if (!t->src) return base::Fail(Refuse("invalid_state", "the browser has not started yet"));
    // A device that starts again replaces its old viewer. A step still running for the old one
    // finds another viewer in its place and stops.
    if (auto it = t->viewers.find(device); it != t->viewers.end()) it->second->Cancel();
    auto v = std::make_shared<Viewer>();
    v->device = device;
    v->ctx = base::Context::WithCancel(base::Context::Background());
    v->quality = cfg_.quality > 0 ? cfg_.quality : 60;
    t->viewers[device] = v;
    // The first frame is due one period from now, not at once.
    if (!closed_) ArmLocked(task_id, v, cfg_.frame_every);
    view = ViewLocked(*t);
  }
  Audit("watch_start", task_id);
  EmitTask(view);
  return view;
}

base::Result<nodeapi::WatchTask> Hub::Stop(const std::string& task_id, const std::string& reason) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!FindLocked(task_id)) return base::Fail(Refuse("not_found", "no such task"));
  }
  // Any reason not listed, an empty one included, is reported as "stopped_laptop".
  std::string mapped = reason == "esc"               ? "esc"
                       : reason == "phone"           ? "stopped_phone"
                       : reason == "stop_everything" ? "stop_everything"
                                                     : "stopped_laptop";
  // For a task that is already over this does nothing, and the caller still gets its view with the
  // first end reason.
  Finish(task_id, mapped, true);
  std::lock_guard<std::mutex> l(mu_);
  Task* t = FindLocked(task_id);
  if (!t) return base::Fail(Refuse("not_found", "no such task"));
  return ViewLocked(*t);
}

base::Status Hub::Ack(const std::string& task_id, int64_t seq) {
  std::lock_guard<std::mutex> l(mu_);
  Task* t = FindLocked(task_id);
  if (!t) return base::Fail(Refuse("not_found", "no such task"));
  if (t->viewers.empty()) return base::Fail(Refuse("invalid_state", "nobody is watching"));
  // The call names no device, so the number applies to every viewer. It only moves forward and
  // never past what was sent: with acked 3 and seq 5, an ack of 4 is taken, while 2 and 6 change
  // nothing.
  for (auto& [dev, v] : t->viewers)
    if (v->acked < seq && seq <= v->seq) v->acked = seq;
  return {};
}

// ---- the stream ----

void Hub::ArmLocked(const std::string& task_id, const std::shared_ptr<Viewer>& v, clock::Duration after) {
  if (v->cancelled || closed_) return;
  // Weak pointers let the Hub and the viewer go away while a timer is pending; the step then
  // simply does not run.
  std::weak_ptr<Hub> weak = weak_from_this();
  std::weak_ptr<Viewer> wv = v;
  v->timer = cfg_.clock->AfterFunc(after, [weak, wv, task_id, ex = cfg_.executor] {
    // The timer only hands the step over, so a slow capture occupies the executor and not the
    // clock's callback.
    ex->Post([weak, wv, task_id] {
      auto h = weak.lock();
      auto v = wv.lock();
      if (h && v) h->Step(task_id, v);
    });
  });
}

void Hub::Step(const std::string& task_id, const std::shared_ptr<Viewer>& v) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || v->cancelled) return;
    // Counted under the same lock as the closed_ check, so Close either stops this step or waits
    // for it.
    ++steps_;
  }
  const auto began = cfg_.clock->Now();
  bool again = StepOnce(task_id, v);
  // The next step is due one period after this one began, so a slow capture does not stretch the
  // period; a capture slower than the period is followed at once, never by two at a time.
  auto after = std::max(clock::Duration::zero(), cfg_.frame_every - (cfg_.clock->Now() - began));
  // Arming the next step and lowering the count share one lock, so Close cannot wake between them
  // and miss a timer.
  std::lock_guard<std::mutex> l(mu_);
  if (again) ArmLocked(task_id, v, after);
  if (--steps_ == 0) idle_.notify_all();
}

// True keeps the chain going, false ends it. A failed capture, paint, seal or send only skips this
// frame; the chain ends when the task is over or the viewer is gone or replaced.
bool Hub::StepOnce(const std::string& task_id, const std::shared_ptr<Viewer>& v) {
  std::shared_ptr<Source> src;
  int64_t seq = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    if (!t || t->state == "ended") return false;
    auto it = t->viewers.find(v->device);
    if (it == t->viewers.end() || it->second != v || v->cancelled) return false;
    // With max_unacked 2, seq 5 and acked 3, nothing is sent until frame 4 is acknowledged; the
    // viewer meanwhile polls once a period. The same holds while no source is attached.
    if (v->seq - v->acked >= cfg_.max_unacked || !t->src) return true;
    src = t->src;
    seq = v->seq;
  }
  if (!cfg_.sink || !cfg_.sink->Up()) return true;
  // Presence is optional: a sink that does not implement it is taken to have the device.
  if (auto* p = dynamic_cast<Presence*>(cfg_.sink.get()); p && !p->Has(v->device)) {
    DropViewer(task_id, v);
    return false;
  }
  // The context comes from the viewer's own, so cancelling the viewer also cancels a capture under
  // way.
  auto shot = src->Capture(base::Context::WithTimeout(v->ctx, kCaptureWait));
  if (!shot) return true;
  SyncHandovers(task_id, *shot);
  // What is sealed below is the painted picture, never the raw capture, and a failed paint sends
  // nothing.
  auto painted = Paint(shot->jpeg, shot->masks, v->quality);
  if (!painted) return true;
  // The number becomes the viewer's only after a successful send, so a failed frame's number is
  // used again by the next try.
  int64_t n = seq + 1;
  auto sealed = cfg_.sealer->Seal(v->device, task_id, n, painted->jpeg);
  if (!sealed) return true;
  watch::Frame f;
  f.task_id = task_id;
  f.seq = n;
  f.ts = base::FormatRFC3339Nano(cfg_.clock->Now());
  f.sealed = base::Base64RawUrlEncode(*sealed);
  f.w = painted->w;
  f.h = painted->h;
  f.masks = shot->masks;
  if (auto st = cfg_.sink->Frame(v->device, f); !st) {
    // Each frame that is too big lowers the quality for the next capture: 60, 45, 30, then 15,
    // where it stays.
    if (st.error().Is(kErrFrameTooBig) && v->quality > 25) {
      std::lock_guard<std::mutex> l(mu_);
      v->quality -= 15;
    }
    return true;
  }
  std::lock_guard<std::mutex> l(mu_);
  if (v->seq == seq) v->seq = n;
  return true;
}

void Hub::DropViewer(const std::string& task_id, const std::shared_ptr<Viewer>& v) {
  nodeapi::WatchTask view;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    if (!t) return;
    auto it = t->viewers.find(v->device);
    // A viewer that was already replaced by a newer one for the same device must not take the
    // newer one down with it.
    if (it == t->viewers.end() || it->second != v) return;
    v->Cancel();
    t->viewers.erase(it);
    view = ViewLocked(*t);
  }
  EmitTask(view);
}

}  // namespace quiv::watch
