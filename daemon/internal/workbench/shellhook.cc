/*
 * Turns shell hook events and pane output into the state of a session's record: working while a
 * command runs, review once it is done. Handle takes the hook events, and NoteOutput with its
 * quiet timer judges shells from which no hook event has been accepted. Both decide under the
 * lock, release it, and write through the host between Enter and Leave, so that Close can wait for
 * writes under way. Events for a session the host does not know are parked and replayed when the
 * manager reports it created.
 */
#include "internal/workbench/shellhook.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/workbench/manager.h"

namespace quiv::workbench {
namespace {

struct Tracked {
  std::optional<base::Time> start;
  std::string sha;
  // Set by the first accepted hook event and not cleared while the entry lives. From then on
  // output and the quiet timer no longer change the state.
  bool hooked = false;
  std::shared_ptr<clock::Timer> quiet;
  // Raised each time a timer is armed. A callback that carries an older number does nothing.
  uint64_t quiet_gen = 0;
  base::Time last_output{};
  base::Time window{};
  int count = 0;
  // The state last decided here, so a burst of output writes "working" once.
  std::string last;
};

struct ParkedEvent {
  std::string event;
  std::optional<int64_t> exit_code, duration_ms;
  std::string sha;
};

struct Parked {
  // Set by the first parked event. Later ones do not renew it, so the whole batch expires
  // together.
  base::Time made{};
  std::vector<ParkedEvent> events;
};

int64_t Millis(clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

struct ShellHooks::State : std::enable_shared_from_this<ShellHooks::State> {
  ShellHost* host = nullptr;
  std::shared_ptr<clock::Clock> clock;
  ShellHookLimits lim;
  mutable std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;  // calls into the host under way
  bool closed = false;
  std::map<std::string, Tracked> by;
  std::map<std::string, Parked> parked;

  base::Status Handle(const std::string& sid, const std::string& event, std::optional<int64_t> exit_code,
                      std::optional<int64_t> duration_ms, const std::string& sha);
  void NoteOutput(const std::string& sid);
  void OnManagerEvent(const std::string& sid, const std::string& kind, const std::string& state);
  void Forget(const std::string& sid);
  void Close();
  void Park(const std::string& sid, ParkedEvent ev);
  Tracked* Track(const std::string& sid);
  void ArmQuiet(const std::string& sid, Tracked& run, clock::Duration after);
  void Quiet(const std::string& sid, uint64_t gen);
  // Sets the record's state outside the lock; false when closed (nothing was set).
  bool Enter();
  void Leave();
  void SetRecord(const std::string& sid, const std::string& state, const char* source, const char* confidence,
                 const std::optional<ShellCommand>& summary);
};

// Needs mu held. Returns null when the table is full. The pointer stays good while other sessions
// come and go, since a std::map does not move its entries.
Tracked* ShellHooks::State::Track(const std::string& sid) {
  auto it = by.find(sid);
  if (it != by.end()) return &it->second;
  if (by.size() >= lim.sessions) return nullptr;
  return &by[sid];
}

// Call with mu held, so that the check of closed and the count are one step. Each true needs one
// Leave, which takes mu itself and so must be called after it is released.
bool ShellHooks::State::Enter() {
  if (closed) return false;
  ++inflight;
  return true;
}

void ShellHooks::State::Leave() {
  std::lock_guard<std::mutex> l(mu);
  if (--inflight == 0) cv.notify_all();
}

void ShellHooks::State::SetRecord(const std::string& sid, const std::string& state, const char* source,
                                  const char* confidence, const std::optional<ShellCommand>& summary) {
  base::Time now = clock->Now();
  (void)host->Update(sid, [&](Record& r) {
    // Checked again here, because the session may have ended between the caller's Get and this
    // update.
    if (r.kind != "shell" || r.Finished()) return;
    if (r.state != state) r.since = now;
    r.state = state;
    r.source = source;
    r.confidence = confidence;
    r.needs.clear();
    r.pending_id.clear();
    if (summary) r.shell_last = summary;
  });
}

void ShellHooks::State::Park(const std::string& sid, ParkedEvent ev) {
  base::Time now = clock->Now();
  std::lock_guard<std::mutex> l(mu);
  // Expired entries go first, so they do not take up places when the limit is checked below.
  for (auto it = parked.begin(); it != parked.end();) {
    it = now - it->second.made > lim.park_for ? parked.erase(it) : std::next(it);
  }
  auto it = parked.find(sid);
  if (it == parked.end()) {
    if (parked.size() >= lim.parked) return;
    it = parked.emplace(sid, Parked{now, {}}).first;
  }
  if (it->second.events.size() < lim.parked_events) it->second.events.push_back(std::move(ev));
}

base::Status ShellHooks::State::Handle(const std::string& sid, const std::string& event,
                                       std::optional<int64_t> exit_code, std::optional<int64_t> duration_ms,
                                       const std::string& sha) {
  if (event != "preexec" && event != "precmd") return base::Fail("workbench: bad shell event");
  auto rec = host->Get(sid);
  if (!rec) {
    Park(sid, ParkedEvent{event, exit_code, duration_ms, sha});
    return {};
  }
  if (rec->kind != "shell" || rec->Finished()) return base::Fail(kErrNotLiveShell);
  base::Time now = clock->Now();
  std::string state;
  std::optional<ShellCommand> summary;
  std::shared_ptr<clock::Timer> quiet;
  {
    std::lock_guard<std::mutex> l(mu);
    Tracked* run = Track(sid);
    if (!run || closed) return {};
    // The second test is for a clock set back: without it the old window would last until the
    // clock had caught up.
    if (now - run->window >= std::chrono::seconds(1) || now < run->window) {
      run->window = now;
      run->count = 0;
    }
    if (++run->count > lim.per_second) return {};
    run->hooked = true;
    // Taken out under the lock but stopped after it, as the timer's callback needs mu too.
    quiet = std::move(run->quiet);
    if (event == "preexec") {
      run->start = now;
      run->sha = sha;
      state = "working";
    } else {
      state = "review";
      // The start time seen here wins over the client's duration. A code outside 0 to 255, such as
      // 300, is stored as 0, and the duration is held between 0 and the limit.
      if (run->start || exit_code) {
        ShellCommand c;
        c.at = now;
        c.command_sha256 = run->sha;
        c.exit_code = exit_code && *exit_code >= 0 && *exit_code <= 255 ? static_cast<int>(*exit_code) : 0;
        int64_t ms = 0;
        if (run->start) {
          ms = std::max<int64_t>(0, Millis(now - *run->start));
        } else if (duration_ms && *duration_ms >= 0) {
          ms = *duration_ms;
        }
        c.duration_ms = std::min(ms, lim.max_duration_ms);
        summary = c;
      }
      // Cleared so that a second precmd without a new preexec does not measure from the old start.
      run->start.reset();
      run->sha.clear();
    }
    run->last = state;
    if (!Enter()) return {};
  }
  if (quiet) quiet->Stop();
  SetRecord(sid, state, "shellhook", "medium", summary);
  Leave();
  return {};
}

// Needs mu held. The callback has a weak pointer, so a pending timer does not keep the State
// alive.
void ShellHooks::State::ArmQuiet(const std::string& sid, Tracked& run, clock::Duration after) {
  uint64_t gen = ++run.quiet_gen;
  std::weak_ptr<State> weak = shared_from_this();
  run.quiet = clock->AfterFunc(after, [weak, sid, gen] {
    if (auto s = weak.lock()) s->Quiet(sid, gen);
  });
}

void ShellHooks::State::NoteOutput(const std::string& sid) {
  auto rec = host->Get(sid);
  if (!rec || rec->kind != "shell" || rec->Finished()) return;
  if (rec->wrapped && rec->source == "shellhook") return;
  base::Time now = clock->Now();
  bool turned = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (closed) return;
    Tracked* run = Track(sid);
    if (!run || run->hooked) return;
    run->last_output = now;
    turned = run->last != "working";
    run->last = "working";
    // One timer for a burst of output: when it fires early it waits out the rest of the quiet.
    if (!run->quiet) ArmQuiet(sid, *run, lim.quiet);
    if (turned && !Enter()) return;
  }
  if (!turned) return;
  SetRecord(sid, "working", "tmux", "low", std::nullopt);
  Leave();
}

void ShellHooks::State::Quiet(const std::string& sid, uint64_t gen) {
  base::Time now = clock->Now();
  {
    std::lock_guard<std::mutex> l(mu);
    if (closed) return;
    auto it = by.find(sid);
    if (it == by.end() || it->second.hooked || it->second.quiet_gen != gen) return;
    Tracked& run = it->second;
    auto since = now - run.last_output;
    // With a limit of 1.5 s and the last output 0.5 s ago, the timer is set for 1 s more. A
    // negative age, after the clock was set back, ends the wait at once.
    if (since < lim.quiet && since >= clock::Duration::zero()) {
      ArmQuiet(sid, run, lim.quiet - since);
      return;
    }
    // An empty timer lets the next output arm a new one, and last set to "review" makes that
    // output count as a turn to working.
    run.quiet.reset();
    run.last = "review";
    if (!Enter()) return;
  }
  SetRecord(sid, "review", "tmux", "low", std::nullopt);
  Leave();
}

void ShellHooks::State::Forget(const std::string& sid) {
  std::shared_ptr<clock::Timer> quiet;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = by.find(sid);
    if (it == by.end()) return;
    quiet = std::move(it->second.quiet);
    by.erase(it);
  }
  if (quiet) quiet->Stop();
}

void ShellHooks::State::OnManagerEvent(const std::string& sid, const std::string& kind,
                                       const std::string& state) {
  if (kind == "removed" || (kind == "state" && (state == kStateEnded || state == kStateCrashed))) {
    Forget(sid);
    return;
  }
  if (kind != "created") return;
  Parked p;
  {
    std::lock_guard<std::mutex> l(mu);
    auto it = parked.find(sid);
    if (it == parked.end()) return;
    p = std::move(it->second);
    parked.erase(it);
  }
  // Checked here too, since Park clears old entries only when another event is parked.
  if (clock->Now() - p.made > lim.park_for) return;
  // Replayed in order and without mu, which Handle takes itself. Times are those of the replay,
  // not of the first arrival.
  for (auto& ev : p.events) (void)Handle(sid, ev.event, ev.exit_code, ev.duration_ms, ev.sha);
}

// Sets closed first, so no new write can start, then stops the timers without the lock and waits
// for the writes under way. It must not be called from inside a host update made here, which would
// wait for itself. A second call, as from the destructor, is harmless.
void ShellHooks::State::Close() {
  std::vector<std::shared_ptr<clock::Timer>> timers;
  std::unique_lock<std::mutex> l(mu);
  closed = true;
  for (auto& [_, run] : by) {
    if (run.quiet) timers.push_back(std::move(run.quiet));
  }
  l.unlock();
  for (auto& t : timers) t->Stop();
  l.lock();
  cv.wait(l, [&] { return inflight == 0; });
}

ShellHooks::ShellHooks(ShellHost* host, std::shared_ptr<clock::Clock> clock, ShellHookLimits limits)
    : s_(std::make_shared<State>()) {
  s_->host = host;
  s_->clock = clock ? std::move(clock) : clock::Real();
  s_->lim = limits;
}

ShellHooks::~ShellHooks() { Close(); }

// The callbacks hold weak pointers, so the manager may keep them longer than this object lives;
// they then do nothing.
void ShellHooks::Attach(Manager& m) {
  std::weak_ptr<State> weak = s_;
  m.ChainEvents([weak](const Event& e) {
    if (auto s = weak.lock()) s->OnManagerEvent(e.sid, e.kind, e.state);
  });
  m.ChainTap([weak](const std::string& sid) {
    if (auto s = weak.lock()) s->NoteOutput(sid);
  });
}

base::Status ShellHooks::Handle(const std::string& sid, const std::string& event,
                                std::optional<int64_t> exit_code, std::optional<int64_t> duration_ms,
                                const std::string& cmd_sha) {
  return s_->Handle(sid, event, exit_code, duration_ms, cmd_sha);
}

void ShellHooks::NoteOutput(const std::string& sid) { s_->NoteOutput(sid); }

void ShellHooks::OnManagerEvent(const std::string& sid, const std::string& kind, const std::string& state) {
  s_->OnManagerEvent(sid, kind, state);
}

void ShellHooks::Forget(const std::string& sid) { s_->Forget(sid); }

void ShellHooks::Close() { s_->Close(); }

// Tracked sessions first, then sessions with parked events.
std::pair<size_t, size_t> ShellHooks::Counts() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return {s_->by.size(), s_->parked.size()};
}

}  // namespace quiv::workbench
