// The hook machine's state, its derived session state, the stall and trust watchers, the answers to
// prompt cards and the machine's lifecycle. The hook events themselves are hooks.cc.
#include "internal/workbench/machine.h"

#include <sodium/randombytes.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/workbench/gitsafe.h"
#include "internal/workbench/machine_impl.h"
#include "internal/workbench/preview.h"

namespace quiv::workbench {

namespace {

constexpr auto kHoldCap = std::chrono::seconds(565);
// How long a text announced through ExpectCompanionText can still be matched by TakeExpect.
constexpr auto kExpectFor = std::chrono::minutes(2);
// The shortest gap between two trust probes of one session. Output may arrive in many small
// chunks, and a probe reads the whole screen.
constexpr auto kProbeEvery = std::chrono::milliseconds(400);

// "pd" followed by 12 random bytes in hex, 26 characters in all. The 02x format keeps leading
// zeros, so byte 10 gives "0a" and the length never varies.
std::string DefaultID() {
  std::array<unsigned char, 12> b{};
  randombytes_buf(b.data(), b.size());
  std::string out = "pd";
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

template <class D>
void Default(D& d, D v) {
  // Zero and negative durations both count as unset and take the default.
  if (d < std::chrono::nanoseconds(1)) d = v;
}

// Differences are gathered over the full length instead of stopping at the first one, so the time
// taken does not tell how many leading characters matched. Different lengths return at once.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace

int64_t UnixNanos(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Judges the transcript by how many entries could and could not be read. The answer decides in
// Items whether the transcript or the hook events are shown.
Health HealthOf(int good, int bad) {
  if (good == 0 && bad == 0) return {"none", 0, 0, "no transcript yet"};
  // A few bad entries are not enough: it takes at least four entries with the bad ones in the
  // majority. 1 good and 2 bad is still "ok", 1 and 3 is "unknown_schema", and 2 and 2 is "ok".
  if (good + bad > 3 && good < bad)
    return {
        "unknown_schema", good, bad,
        "this version of Claude Code writes its transcript in a shape the node does not know; showing hook "
        "events and the live view instead"};
  return {"ok", good, bad, ""};
}

// Empty, zero and false fields are left out, so a reader must take a missing key as that value.
// The keys seq, kind and at are always written.
void to_json(nlohmann::json& j, const Item& it) {
  j = nlohmann::json::object();
  j["seq"] = it.seq;
  if (!it.uuid.empty()) j["uuid"] = it.uuid;
  j["kind"] = it.kind;
  if (!it.role.empty()) j["role"] = it.role;
  if (!it.text.empty()) j["text"] = it.text;
  if (!it.tool.empty()) j["tool"] = it.tool;
  if (!it.tool_use_id.empty()) j["tool_use_id"] = it.tool_use_id;
  if (!it.summary.empty()) j["summary"] = it.summary;
  if (it.is_error) j["is_error"] = true;
  if (!it.todos.empty()) {
    auto arr = nlohmann::json::array();
    for (const auto& t : it.todos) arr.push_back({{"content", t.content}, {"status", t.status}});
    j["todos"] = std::move(arr);
  }
  if (!it.media_type.empty()) j["media_type"] = it.media_type;
  if (it.bytes != 0) j["bytes"] = it.bytes;
  if (it.sidechain) j["sidechain"] = true;
  if (!it.from.empty()) j["from"] = it.from;
  j["at"] = base::FormatRFC3339Nano(it.at);
}

bool IsHookEvent(std::string_view name) {
  static constexpr std::string_view kEvents[] = {
      "SessionStart",      "UserPromptSubmit", "PreToolUse",    "PostToolUse", "PostToolUseFailure",
      "PermissionRequest", "PermissionDenied", "Notification",  "Stop",        "SubagentStart",
      "SubagentStop",      "TaskCreated",      "TaskCompleted", "PreCompact",  "SessionEnd"};
  return std::find(std::begin(kEvents), std::end(kEvents), name) != std::end(kEvents);
}

// Fills every gap in the configuration that has a default, so the rest of the class can use these
// members without testing them. The callbacks and the away and auto_seat questions get no default
// and may stay empty.
Machine::Machine(MachineConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.executor) cfg_.executor = clock::DefaultExecutor();
  if (!cfg_.new_id) cfg_.new_id = DefaultID;
  // An unset hold time becomes the cap itself, and a longer one is cut to it: 0 and 600 s both end
  // as 565 s, while 60 s stays.
  Default(cfg_.hold_timeout, std::chrono::nanoseconds(kHoldCap));
  if (cfg_.hold_timeout > kHoldCap) cfg_.hold_timeout = kHoldCap;
  Default(cfg_.choice_read, std::chrono::nanoseconds(std::chrono::seconds(3)));
  Default(cfg_.choice_poll, std::chrono::nanoseconds(std::chrono::milliseconds(150)));
  Default(cfg_.dialog_poll, std::chrono::nanoseconds(std::chrono::seconds(1)));
  Default(cfg_.dialog_grace, std::chrono::nanoseconds(std::chrono::seconds(5)));
  Default(cfg_.stall_after, std::chrono::nanoseconds(std::chrono::minutes(8)));
  Default(cfg_.tail_poll, std::chrono::nanoseconds(std::chrono::milliseconds(250)));
  if (!cfg_.tail_clock) cfg_.tail_clock = clock::Real();
  // Only through the safe runner: a plain git status in the agent's folder could run what the agent
  // wrote into its git config.
  if (!cfg_.git_clean) cfg_.git_clean = GitClean;
  if (!cfg_.forget_git) cfg_.forget_git = ForgetGitFolder;
}

Machine::~Machine() = default;

// The constructor is private, so make_shared cannot reach it. The machine must be owned by a
// shared_ptr from the start, because Go and the timers call shared_from_this and weak_from_this.
std::shared_ptr<Machine> Machine::New(Host* host, MachineConfig cfg) {
  cfg.host = host;
  return std::shared_ptr<Machine>(new Machine(std::move(cfg)));
}

// The manager's clock and executor are filled in before the constructor runs, or its own defaults
// would win and machine and manager could run on different clocks.
std::shared_ptr<Machine> NewMachine(Manager& manager, MachineConfig cfg) {
  if (!cfg.clock) cfg.clock = manager.Cfg().clock;
  if (!cfg.executor) cfg.executor = manager.Cfg().executor;
  if (cfg.transcript_roots.empty() && !manager.Cfg().home.empty())
    cfg.transcript_roots = {manager.Cfg().home + "/.claude/projects"};
  auto m = Machine::New(&manager, std::move(cfg));
  // The callbacks left in the manager hold the machine weakly: they neither keep it alive nor
  // touch it once it is gone.
  std::weak_ptr<Machine> weak = m;
  manager.ChainEvents([weak](const Event& e) {
    if (auto mm = weak.lock()) mm->OnManagerEvent(e);
  });
  manager.ChainTap([weak](const std::string& sid) {
    if (auto mm = weak.lock()) mm->NoteOutput(sid);
  });
  return m;
}

// ---- tasks

bool Machine::Enter() {
  // Counted under the machine lock, so that Close never misses a task that saw it open.
  std::lock_guard<std::mutex> l(mu_);
  // A true result must be paired with exactly one Leave, or Close waits forever. The caller must
  // not hold the machine lock, which is taken here.
  if (closed_) return false;
  std::lock_guard<std::mutex> tl(task_mu_);
  ++tasks_;
  return true;
}

void Machine::Leave() {
  std::lock_guard<std::mutex> l(task_mu_);
  // Close waits for the count to reach zero, so waking it earlier would be of no use.
  if (--tasks_ == 0) task_cv_.notify_all();
}

void Machine::Go(std::function<void()> fn) {
  if (!Enter()) return;
  // The task holds a strong reference, so the machine outlives it. Both callbacks end in Leave, so
  // the count is given back whether the task runs or the executor turns it away.
  auto self = shared_from_this();
  clock::PostOrElse(
      *cfg_.executor,
      [self, fn = std::move(fn)] {
        fn();
        self->Leave();
      },
      [self] { self->Leave(); });
}

// ---- sessions

std::shared_ptr<Machine::HS> Machine::Session(const std::string& sid) {
  // Creates the state on first use, so an unknown id leaves an entry behind. Callers that merely
  // ask about a session use Peek.
  std::lock_guard<std::mutex> l(mu_);
  auto& h = by_sid_[sid];
  if (!h) h = std::make_shared<HS>(sid);
  return h;
}

std::shared_ptr<Machine::HS> Machine::Peek(const std::string& sid) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = by_sid_.find(sid);
  return it == by_sid_.end() ? nullptr : it->second;
}

// Copies the pointers so that callers can lock the sessions after the machine lock is released.
// Locking a session inside this loop would reverse the lock order.
std::vector<std::shared_ptr<Machine::HS>> Machine::All() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::shared_ptr<HS>> out;
  for (auto& [_, h] : by_sid_) out.push_back(h);
  return out;
}

std::pair<std::shared_ptr<Machine::HS>, std::shared_ptr<Machine::Pending>> Machine::FindPending(
    const std::string& pending_id) const {
  // Both locks are free again on return, so the card may be answered or dropped before the caller
  // looks at it. A caller that changes it must check again under the session's lock, as Answer
  // does.
  for (auto& h : All()) {
    std::lock_guard<std::mutex> l(h->mu);
    for (auto& p : h->pends) {
      if (p->card.pending_id == pending_id) return {h, p};
    }
  }
  return {nullptr, nullptr};
}

// ---- derived state

void Machine::Recompute(HS& h) {
  // The first match wins: an alarm hides open cards, a card hides a soft prompt, that hides the
  // trust prompt, and the base state shows when nothing waits for the user. The caller holds the
  // session's lock.
  View v;
  if (h.alarm) {
    v = {"needs_you", "alarm", "", "hook", "high"};
  } else if (!h.pends.empty()) {
    v = {"needs_you", h.pends.front()->card.needs, h.pends.front()->card.pending_id, "hook", "high"};
  } else if (h.soft) {
    v = {"needs_you", h.soft->needs, "", "hook", "medium"};
  } else if (h.trust) {
    v = {"needs_you", "trust", "", "tmux", "low"};
  } else {
    v = {h.base, "", "", h.base_source, h.base_conf};
  }
  // With no base state and nothing waiting there is no state to write; the branch below merely
  // takes back a trust prompt written earlier.
  if (!v.state.empty()) {
    base::Time now = cfg_.clock->Now();
    (void)cfg_.host->UpdateRecord(h.sid, [&](Record& r) {
      // A crash is final here, and so is an end that did not come from a hook. A late hook must
      // not bring such a record back to life.
      if (r.state == kStateCrashed || (r.state == kStateEnded && r.source != "hook")) return;
      // The start time moves only when the state or the need changes. If one permission card gives
      // way to another, the record keeps the time at which the waiting began.
      if (r.state != v.state || r.needs != v.needs) r.since = now;
      r.state = v.state;
      r.needs = v.needs;
      r.pending_id = v.pending_id;
      r.source = v.source;
      r.confidence = v.conf;
      r.tainted = h.tainted;
      r.mode = h.mode;
      r.failure = h.failure;
      r.quota = h.quota;
      r.watched = true;
    });
    ArmStall(h);
    return;
  }
  (void)cfg_.host->UpdateRecord(h.sid, [&](Record& r) {
    if (r.state == "needs_you" && r.needs == "trust") {
      r.state = kStateRunning;
      r.needs.clear();
      r.source.clear();
      r.confidence.clear();
    }
    r.watched = true;
  });
}

// Writes just the trust prompt and its withdrawal. Unlike Recompute it leaves the watched mark
// alone, since seeing text on the screen does not prove that hooks arrive.
void Machine::RecomputeTrust(HS& h) {
  base::Time now = cfg_.clock->Now();
  bool trust = h.trust;
  (void)cfg_.host->UpdateRecord(h.sid, [&](Record& r) {
    if (r.Finished()) return;
    if (trust) {
      if (r.state != "needs_you") r.since = now;
      r.state = "needs_you";
      r.needs = "trust";
      r.pending_id.clear();
      r.source = "tmux";
      r.confidence = "low";
    } else if (r.state == "needs_you" && r.needs == "trust") {
      r.state = kStateRunning;
      r.needs.clear();
      r.source.clear();
      r.confidence.clear();
      r.since = now;
    }
  });
  if (!trust) cfg_.host->RearmWatch(h.sid);
}

void Machine::ArmStall(HS& h) {
  // A stall is possible only while the agent should be working by itself; waiting for the user is
  // not one. The caller holds the session's lock.
  bool want = h.base == "working" && !h.alarm && h.pends.empty() && !h.soft && !h.trust && !h.ended;
  if (!want) {
    if (h.stall_t) {
      h.stall_t->Stop();
      h.stall_t = nullptr;
    }
    return;
  }
  // A running timer is left as it is. CheckStall measures the real quiet time when it fires, so
  // activity need not restart the timer.
  if (h.stall_t) return;
  std::weak_ptr<Machine> weak = weak_from_this();
  // Peek takes the machine lock under the session's lock, which is the permitted order. The weak
  // pointers keep a pending timer from holding a removed session in memory.
  std::weak_ptr<HS> wh = Peek(h.sid);
  h.stall_t = cfg_.clock->AfterFunc(cfg_.stall_after, [weak, wh] {
    auto m = weak.lock();
    auto hs = wh.lock();
    // Counting the check as a task makes Close wait for it, and a timer that fires after Close
    // does nothing.
    if (!m || !hs || !m->Enter()) return;
    m->CheckStall(hs);
    m->Leave();
  });
}

void Machine::CheckStall(const std::shared_ptr<HS>& hp) {
  HS& h = *hp;
  Effects fx;
  {
    std::lock_guard<std::mutex> l(h.mu);
    // The timer has fired and must be forgotten first, or ArmStall would take it for a running one
    // and never set another.
    h.stall_t = nullptr;
    if (h.base != "working" || h.ended) return;
    base::Time last = h.last_act;
    // Quiet runs from the later of the last hook activity and the last output; zero means no
    // output was seen yet.
    if (int64_t out = h.last_out.load(); out != 0) {
      base::Time lo{std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(out))};
      if (lo > last) last = lo;
    }
    auto quiet = cfg_.clock->Now() - last;
    // Something happened since the timer was set, so it is set again for the rest. With a limit of
    // 8 minutes and output 3 minutes ago, the next check comes in 5 minutes.
    if (quiet < cfg_.stall_after) {
      std::weak_ptr<Machine> weak = weak_from_this();
      std::weak_ptr<HS> wh = hp;
      h.stall_t = cfg_.clock->AfterFunc(cfg_.stall_after - quiet, [weak, wh] {
        auto m = weak.lock();
        auto hs = wh.lock();
        if (!m || !hs || !m->Enter()) return;
        m->CheckStall(hs);
        m->Leave();
      });
      return;
    }
    h.base = "stalled";
    h.base_source = "tmux";
    h.base_conf = "medium";
    // Lets NoteOutput see without the session's lock that there may be a stall to undo.
    h.stalled_out = true;
    Recompute(h);
  }
  Flush(fx);
}

// Call it with no lock held. New cards go out before removals, so a card that opens and closes
// within one call is announced before it is withdrawn. The effects are cleared at the end, so a
// second call delivers nothing.
void Machine::Flush(Effects& fx) {
  if (cfg_.on_needs_you)
    for (const auto& a : fx.approvals) cfg_.on_needs_you(a);
  if (cfg_.on_gone)
    for (const auto& g : fx.gone) cfg_.on_gone(g.id, g.sid, g.reason);
  if (cfg_.on_audit)
    for (const auto& n : fx.audit) cfg_.on_audit(n);
  if (cfg_.on_item)
    for (const auto& [sid, it] : fx.items) cfg_.on_item(sid, it);
  fx = Effects{};
}

// Ends the session's waiting and timers but does not write its record. The caller holds the
// session's lock and flushes the effects after releasing it.
void Machine::Shutdown(HS& h, Effects& fx, const std::string& reason) {
  h.ended = true;
  // A folder that was slow or unreadable for this session is read afresh by the next one.
  if (auto rec = cfg_.host->Get(h.sid)) {
    if (!rec->worktree.empty()) cfg_.forget_git(rec->worktree);
    if (!rec->cwd.empty()) cfg_.forget_git(rec->cwd);
  }
  for (auto& p : h.pends) {
    // The empty reply lets the waiting hook return without a decision. The answered flag keeps a
    // hold from being given two replies.
    if (p->card.held && !p->answered) {
      p->answered = true;
      p->card.held = false;
      p->done->Put({});
    }
    // Cards that no hook holds are reported too, so that listeners can take them down.
    fx.gone.push_back({p->card.pending_id, h.sid, reason});
  }
  h.pends.clear();
  h.soft.reset();
  h.trust = false;
  if (h.stall_t) {
    h.stall_t->Stop();
    h.stall_t = nullptr;
  }
  StopTail(h);
  h.transcript_path.clear();
}

// ---- manager events, seeding, output

void Machine::OnManagerEvent(const Event& e) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
  }
  if (e.kind == "created") {
    auto r = cfg_.host->Get(e.sid);
    // The launch mode stands in until a better source reports the mode.
    if (r && !r->launch_mode.empty()) SeedMode(e.sid, r->launch_mode);
    return;
  }
  bool end =
      (e.kind == "state" && (e.state == kStateEnded || e.state == kStateCrashed)) || e.kind == "removed";
  // Peek rather than Session, so the end of a session the machine never saw does not create state
  // for it.
  if (!end || !Peek(e.sid)) return;
  bool removed = e.kind == "removed";
  std::string sid = e.sid;
  // The event may come from inside one of our own record changes, under the session's lock.
  Go([this, sid, removed] {
    auto h = Peek(sid);
    if (!h) return;
    Effects fx;
    {
      std::lock_guard<std::mutex> l(h->mu);
      Shutdown(*h, fx, "session_ended");
    }
    if (removed) {
      // Gone for good: its state would otherwise stay for the machine's lifetime.
      std::lock_guard<std::mutex> l(mu_);
      by_sid_.erase(sid);
      // Several Claude ids may lead to the same session, so the whole map is searched by value.
      // The local pointer keeps the state alive until the task is done.
      for (auto it = by_claude_.begin(); it != by_claude_.end();) {
        it = it->second == h ? by_claude_.erase(it) : std::next(it);
      }
      expect_.erase(sid);
    }
    Flush(fx);
  });
}

void Machine::SeedMode(const std::string& sid, const std::string& mode) {
  if (mode.empty()) return;
  auto h = Session(sid);
  std::lock_guard<std::mutex> l(h->mu);
  // A seed may replace an earlier seed, but not a mode that was set with the seed mark off.
  if (h->mode.empty() || h->mode_seed) {
    h->mode = mode;
    h->mode_seed = true;
  }
}

int Machine::SeedRecovered(const std::vector<Record>& records) {
  int n = 0;
  for (const auto& r : records) {
    if (!r.seat || r.kind != "claude" || r.Finished()) continue;
    // The last recorded mode wins over the launch mode, as the user may have switched since the
    // launch. The count is of sessions seeded, whether or not SeedMode changed anything.
    std::string mode = r.mode.empty() ? r.launch_mode : r.mode;
    if (mode.empty()) continue;
    SeedMode(r.sid, mode);
    ++n;
  }
  return n;
}

void Machine::NoteOutput(const std::string& sid) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
  }
  // Output can come before the first hook, so the state is created here. The time is stored
  // atomically, without waiting for the session's lock.
  auto h = Session(sid);
  base::Time now = cfg_.clock->Now();
  h->last_out.store(UnixNanos(now));
  // A cheap test for the usual case of no stall. The base state is checked again under the lock,
  // because a hook may have changed it in between.
  if (h->stalled_out.load()) {
    Effects fx;
    {
      std::lock_guard<std::mutex> l(h->mu);
      if (h->base == "stalled") {
        h->stalled_out = false;
        h->base = "working";
        h->base_source = "tmux";
        h->base_conf = "low";
        // Output proves life but not what the agent does, hence the low confidence. Recompute then
        // sets the stall timer anew.
        h->last_act = now;
        Recompute(*h);
      }
    }
    Flush(fx);
  }
  bool saw;
  {
    std::lock_guard<std::mutex> l(h->mu);
    saw = h->saw_hook;
  }
  // Once a hook has arrived the agent is past the trust prompt, and the screen need not be
  // searched.
  if (!saw) MaybeProbeTrust(h);
}

void Machine::MaybeProbeTrust(const std::shared_ptr<HS>& h) {
  int64_t now = UnixNanos(cfg_.clock->Now());
  // After a probe at 1000 ms, a chunk at 1300 ms is skipped and one at 1400 ms may probe again.
  if (now - h->last_probe.load() < std::chrono::nanoseconds(kProbeEvery).count()) return;
  bool expected = false;
  // Of several threads with output at the same time, one wins the flag and the others leave, so no
  // two probes started here overlap. Every path from here on must clear it, or the session is
  // never probed again.
  if (!h->probing.compare_exchange_strong(expected, true)) return;
  h->last_probe.store(now);
  std::string sid = h->sid;
  if (!Enter()) {
    h->probing = false;
    return;
  }
  auto self = shared_from_this();
  clock::PostOrElse(
      *cfg_.executor,
      [self, h, sid] {
        self->ProbeTrust(sid);
        h->probing = false;
        self->Leave();
      },
      [self, h] {
        h->probing = false;
        self->Leave();
      });
}

void Machine::ProbeTrust(const std::string& sid) {
  // Compiled once, on first use, and shared by all sessions. It ignores case and matches anywhere
  // on the screen.
  static const RE2 kTrust(
      "(?i)(do you trust the files in this folder|is this a project you (created|trust)|trust this "
      "(folder|workspace)|accessing workspace)");
  auto rec = cfg_.host->Get(sid);
  if (!rec || rec->kind != "claude" || rec->Finished() || rec->state == kStateUnwatched) return;
  auto h = Session(sid);
  {
    std::lock_guard<std::mutex> l(h->mu);
    if (h->saw_hook) return;
  }
  // The screen is read without the session's lock, so hooks are not held up meanwhile.
  auto screen = cfg_.host->Snapshot(sid, 0);
  if (!screen) return;
  bool match = RE2::PartialMatch(*screen, kTrust);
  Effects fx;
  {
    std::lock_guard<std::mutex> l(h->mu);
    // A hook may have come in during the read, which makes the screen's answer void. An unchanged
    // answer is dropped too, so the record is rewritten only when the prompt appears or goes.
    if (h->saw_hook || match == h->trust) return;
    h->trust = match;
    // A new prompt raises the generation, so a caller that kept the older number can tell that the
    // prompt has changed.
    if (match) ++h->prompt_gen;
    RecomputeTrust(*h);
  }
  Flush(fx);
}

// ---- queries

uint64_t Machine::PromptGen(const std::string& sid) const {
  auto h = Peek(sid);
  if (!h) return 0;
  std::lock_guard<std::mutex> l(h->mu);
  return h->prompt_gen;
}

bool Machine::TypingPaused(const std::string& sid) const {
  auto h = Peek(sid);
  if (!h) return false;
  std::lock_guard<std::mutex> l(h->mu);
  return h->tainted;
}

std::string Machine::Mode(const std::string& sid) const {
  auto h = Peek(sid);
  if (!h) return "";
  std::lock_guard<std::mutex> l(h->mu);
  return h->mode;
}

std::pair<Approval, bool> Machine::PendingByID(const std::string& pending_id) const {
  auto [h, p] = FindPending(pending_id);
  if (!h) return {Approval{}, false};
  std::lock_guard<std::mutex> l(h->mu);
  // A copy, taken under the lock. If the card was answered since the lookup, the copy shows it as
  // no longer held.
  return {p->card, true};
}

std::vector<Approval> Machine::PendingPrompts(const std::string& sid) const {
  auto h = Peek(sid);
  if (!h) return {};
  std::lock_guard<std::mutex> l(h->mu);
  std::vector<Approval> out;
  for (auto& p : h->pends) out.push_back(p->card);
  return out;
}

// A count over all sessions, held or not. They are locked one after another, so the sum is not a
// snapshot of one moment.
int Machine::AnyPending() const {
  int n = 0;
  for (auto& h : All()) {
    std::lock_guard<std::mutex> l(h->mu);
    n += static_cast<int>(h->pends.size());
  }
  return n;
}

std::pair<std::vector<Item>, Health> Machine::Items(const std::string& sid) const {
  auto h = Peek(sid);
  if (!h) return {{}, HealthOf(0, 0)};
  std::lock_guard<std::mutex> l(h->mu);
  Health health;
  {
    // The mapper has a lock of its own, taken here inside the session's lock.
    std::lock_guard<std::mutex> ml(h->map_mu);
    health = HealthOf(h->mapper.Good(), h->mapper.Bad());
  }
  // The hook-based items are used for an unknown schema and also before any transcript entry was
  // read.
  const auto& src = health.state == "ok" ? h->ring : h->fall;
  return {std::vector<Item>(src.begin(), src.end()), health};
}

std::string Machine::CurrentTool(const std::string& sid) const {
  auto h = Peek(sid);
  if (!h) return "";
  std::lock_guard<std::mutex> l(h->mu);
  // Follows the order of Recompute: what waits for the user comes first, then the latest open call
  // of a working agent.
  if (!h->pends.empty()) return h->pends.front()->card.tool_name;
  if (h->soft) return h->soft->tool;
  if (h->base == "working" && !h->calls.empty()) return h->calls.back().tool;
  return "";
}

void Machine::Feed(const std::string&, const Item&) {}
void Machine::AckAlarm(const std::string&) {}

// ---- answers

base::Status Machine::Approve(const std::string& pending_id, const std::string& digest,
                              const std::string& by) {
  // An approval must carry the digest of what the user saw, so that it cannot allow something
  // else.
  return Answer(pending_id, digest, true, "allow", "", by);
}

base::Status Machine::Deny(const std::string& pending_id, const std::string& note, const std::string& by) {
  // A refusal is not tied to a digest; it applies to whatever the card holds.
  return Answer(pending_id, "", false, "deny", note, by);
}

base::Status Machine::Answer(const std::string& pending_id, const std::string& digest, bool check,
                             const std::string& decision, const std::string& note, const std::string& by) {
  auto [h, p] = FindPending(pending_id);
  if (!h) return base::Fail(kErrNoPending);
  Effects fx;
  {
    std::lock_guard<std::mutex> l(h->mu);
    // The card was found without a lasting lock, so another answer or a shutdown may have removed
    // it since.
    auto it = std::find(h->pends.begin(), h->pends.end(), p);
    if (it == h->pends.end()) return base::Fail(kErrNoPending);
    // A card stops being held once it is released, and then no hook is left to hear the answer.
    if (!p->card.held || p->answered) return base::Fail(kErrNotHeld);
    // A wrong digest changes nothing: the card stays open and can still be answered correctly.
    if (check && !ConstantTimeEqual(digest, p->card.digest)) return base::Fail(kErrWrongDigest);
    base::Time now = cfg_.clock->Now();
    p->answered = true;
    p->card.held = false;
    if (decision == "allow") {
      // Only the last minute's answers can still match an allow notice.
      std::erase_if(h->own_allow, [&](base::Time t) { return now - t > std::chrono::seconds(60); });
      h->own_allow.push_back(now);
    }
    h->pends.erase(it);
    // The agent sends nothing more for a call its hook refused: the refusal ends the call here, or a
    // retry of the same command would bind its card to this stale one.
    if (uint64_t seq = p->call_seq; decision == "deny" && seq != 0) {
      std::erase_if(h->calls, [seq](const ToolCall& c) { return c.seq == seq; });
    }
    // Any answerer other than "laptop" is reported as the phone; the audit note keeps the exact
    // value.
    fx.gone.push_back({pending_id, h->sid, by == "laptop" ? "answered_laptop" : "answered_phone"});
    fx.audit.push_back({now, h->sid, "answered", false, by});
    // With nothing left to wait for, the agent is taken to be working again. If another card is
    // open, the base state stays and Recompute shows that card.
    if (h->pends.empty() && !h->alarm && !h->soft) {
      h->base = "working";
      h->base_source = "hook";
      h->base_conf = "medium";
    }
    // The held hook hears its answer before the record is rewritten (a synced file write): the
    // agent waits on the answer, and the hook's next event waits on this lock anyway.
    p->done->Put({decision, SanitizeNote(note)});
    Recompute(*h);
  }
  Flush(fx);
  return {};
}

// Gives up the holds but, unlike Answer, leaves the cards in the list: the prompt is still open
// and now needs the terminal's keys. A later Approve or Deny fails with kErrNotHeld. Returns how
// many holds ended.
int Machine::ReleaseHolds(const std::string& reason) {
  int n = 0;
  for (auto& h : All()) {
    Effects fx;
    bool released = false;
    {
      std::lock_guard<std::mutex> l(h->mu);
      base::Time now = cfg_.clock->Now();
      for (auto& p : h->pends) {
        if (!p->card.held || p->answered) continue;
        p->card.held = false;
        p->answered = true;
        p->card.expires_at = now;
        p->done->Put({});
        fx.gone.push_back({p->card.pending_id, h->sid, reason});
        ++n;
        released = true;
      }
      // Only where a hold ended: a recompute marks the record watched, which would stop the wait for
      // the first hook of a session that never sent one.
      if (released) Recompute(*h);
    }
    Flush(fx);
  }
  return n;
}

void Machine::ExpectCompanionText(const std::string& sid, const std::string& text) {
  base::Time now = cfg_.clock->Now();
  std::lock_guard<std::mutex> l(mu_);
  auto& list = expect_[sid];
  // Old entries are dropped on every addition, so texts that never arrive do not pile up.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Expectation& e) { return e.exp <= now; }),
             list.end());
  list.push_back({TextSum(text), now + kExpectFor});
}

// Tells whether a submitted text was announced beforehand. A match is used up, so sending the same
// text twice takes two announcements. An entry made at 0 s matches up to, but not at, 120 s.
bool Machine::TakeExpect(const std::string& sid, const std::string& text) {
  base::Time now = cfg_.clock->Now();
  std::string sum = TextSum(text);
  std::lock_guard<std::mutex> l(mu_);
  auto it = expect_.find(sid);
  if (it == expect_.end()) return false;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->exp > now && e->sum == sum) {
      list.erase(e);
      return true;
    }
  }
  return false;
}

// ---- lifecycle

void Machine::Close() {
  {
    // The flag is set before the sessions are shut down, so no new task can start behind the loop.
    // A second call returns at once and does not wait for the first.
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  for (auto& h : All()) {
    Effects fx;
    {
      std::lock_guard<std::mutex> l(h->mu);
      Shutdown(*h, fx, "killed");
    }
    Flush(fx);
  }
  // No session or machine lock is held here, since the tasks need both to finish. A counted task
  // must not call Close, as it would wait for itself.
  std::unique_lock<std::mutex> l(task_mu_);
  task_cv_.wait(l, [&] { return tasks_ == 0; });
}

}  // namespace quiv::workbench
