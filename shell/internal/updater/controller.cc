// The update state machine. Every change goes through Set; the guard keeps a running check from
// hiding an update that already waits; an install never starts while the user is at work, and a
// relaunch that comes while something is busy is held until the user asks again.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/timefmt.h"
#include "internal/updater/updater.h"

namespace quiv::updater {

namespace {

// Both words mean that an install can be asked for. They also decide whether a busy reason is kept
// and whether the poll goes on.
bool IsReady(const std::string& s) { return s == "ready" || s == "required"; }

bool Known(const std::string& s) {
  static const char* const kStates[] = {"off",   "idle",     "checking",   "downloading", "available",
                                        "ready", "required", "installing", "failed"};
  for (const char* k : kStates) {
    if (s == k) return true;
  }
  return false;
}

}  // namespace

base::Error BusyError(std::string_view reason) {
  return base::Error::WithPayload("update: not now, " + std::string(reason), BusyReason{std::string(reason)});
}

// A zero or negative duration takes its default, so no timer or preparation below gets an empty
// time span.
Controller::Controller(Config c) : c_(std::move(c)) {
  if (!c_.clock) c_.clock = clock::Real();
  if (c_.settle <= Duration::zero()) c_.settle = std::chrono::seconds(20);
  if (c_.poll_every <= Duration::zero()) c_.poll_every = std::chrono::seconds(15);
  if (c_.prepare_for <= Duration::zero()) c_.prepare_for = std::chrono::seconds(10);
}

Controller::~Controller() {
  std::lock_guard<std::mutex> l(mu_);
  if (watch_) watch_->Stop();
  if (poll_) poll_->Stop();
}

// Needs mu_ held. Until the first Set the state is empty, and it is given out as "off".
Snapshot Controller::SnapLocked() const {
  if (state_.empty()) return Snapshot{"off", "", "", ""};
  return Snapshot{state_, version_, busy_, why_};
}

Snapshot Controller::Get() const {
  std::lock_guard<std::mutex> l(mu_);
  return SnapLocked();
}

// The returned function unsubscribes by id. It uses this controller, so it must not be called
// after the controller is destroyed, nor with mu_ held.
std::function<void()> Controller::Subscribe(Listener listener) {
  std::lock_guard<std::mutex> l(mu_);
  int id = next_sub_++;
  subs_[id] = std::move(listener);
  return [this, id] {
    std::lock_guard<std::mutex> l2(mu_);
    subs_.erase(id);
  };
}

// Works on a copy of the listeners and must be called without mu_, so that a listener can call Get
// or unsubscribe without locking the mutex twice.
void Controller::Tell(const Snapshot& s, std::map<int, Listener> ls) {
  for (auto& [id, fn] : ls) fn(s);
}

// Sends the current snapshot once more, for changes that Set would not report: a new why_ or a
// changed Mark leaves state and version as they were.
void Controller::Resay() {
  Snapshot s;
  std::map<int, Listener> ls;
  {
    std::lock_guard<std::mutex> l(mu_);
    s = SnapLocked();
    ls = subs_;
  }
  Tell(s, std::move(ls));
}

// The same state and version again tells nobody. A busy reason lives on only in the ready states
// and why_ only in "failed", so FailedBy can store its reason first and have it in the snapshot
// made here. The listeners and StartPoll run after the lock is dropped; StartPoll takes mu_
// itself.
void Controller::Set(const std::string& state, const std::string& version) {
  Snapshot s;
  std::map<int, Listener> ls;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (state_ == state && version_ == version) return;
    state_ = state;
    version_ = version;
    if (!IsReady(state)) busy_.clear();
    if (state != "failed") why_.clear();
    s = SnapLocked();
    ls = subs_;
  }
  Tell(s, std::move(ls));
  if (IsReady(state)) StartPoll();
}

// These are the states that a background check must not overwrite. While "ready" is shown,
// Checking, Idle and Failed change nothing; Off calls Set directly and still gets through.
bool Controller::GuardedLocked() const {
  return IsReady(state_) || state_ == "installing" || state_ == "available";
}

void Controller::Guarded(const std::string& state, const std::string& version) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (GuardedLocked()) return;
  }
  Set(state, version);
}

void Controller::Checking() { Guarded("checking", ""); }
void Controller::Downloading(std::string_view version) { Guarded("downloading", SafeVersion(version)); }
void Controller::Idle() { Guarded("idle", ""); }
void Controller::Off() { Set("off", ""); }
void Controller::Failed() { Guarded("failed", ""); }

// asked_ and rejected_ collect facts while a cycle runs. Ended reads both, clears them, and lets
// them decide whether a failure is shown and with which reason.
void Controller::Asked() {
  std::lock_guard<std::mutex> l(mu_);
  asked_ = true;
}

void Controller::NotAsked() {
  std::lock_guard<std::mutex> l(mu_);
  asked_ = false;
}

void Controller::Rejected() {
  std::lock_guard<std::mutex> l(mu_);
  rejected_ = true;
}

void Controller::ReadyStaged(std::string_view version, bool critical, bool feed_signed, bool staged) {
  std::string v = SafeVersion(version);
  // The wait is noted before the state changes, so that Mark already knows this version when Set
  // tells the listeners. NoteWaiting takes mu_ itself and cannot move into the block below.
  NoteWaiting(v);
  std::string word;
  {
    std::lock_guard<std::mutex> l(mu_);
    staged_ = staged;
    // A critical mark from a feed whose signature did not verify does not count.
    critical_ = critical && feed_signed;
    word = !staged ? "available" : ReadyWordLocked();
  }
  Set(word, v);
}

void Controller::FailedBy(const std::string& why) {
  bool again = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (GuardedLocked()) return;
    why_ = why;
    again = state_ == "failed";
  }
  // Set ignores a step from "failed" to "failed", so a second failure with another reason has to
  // be sent by Resay.
  if (again) {
    Resay();
  } else {
    Set("failed", "");
  }
}

// Made once, on first use, and kept: the runner remembers between BeforeInstall and Aborted that
// this process stopped the helpers. The pointer therefore stays good after the lock is dropped.
Runner* Controller::TheRunner() {
  std::lock_guard<std::mutex> l(mu_);
  if (!run_) run_ = std::make_unique<Runner>(c_.coord, c_.prepare_for);
  return run_.get();
}

void Controller::RunnerRestore(std::string_view reason) {
  auto [out, st] = TheRunner()->Aborted(reason);
  if (!st) Log("update: restore: " + st.error().Text());
}

// Closes a check or install cycle; an empty error_text means it ended well. The restore comes
// first and without mu_, because it can wait for the daemon for seconds.
void Controller::Ended(std::string_view error_text) {
  RunnerRestore(error_text);
  bool asked = false, rejected = false;
  std::string state, version, word;
  {
    std::lock_guard<std::mutex> l(mu_);
    asked = asked_;
    rejected = rejected_;
    asked_ = rejected_ = false;
    Time now = c_.clock->Now();
    if (error_text.empty()) {
      Time last = c_.last_check ? c_.last_check() : Time{};
      // A recorded check time may be up to 60 seconds ahead of the clock. At 12:00:00 a record of
      // 12:00:45 stands, while 12:05:00, or no record, gives 12:00:00.
      checked_ = (last != Time{} && last <= now + std::chrono::seconds(60)) ? last : now;
    } else {
      prepared_ = deferred_ = false;
      postponed_ = nullptr;
    }
    state = state_;
    version = version_;
    word = ReadyWordLocked();
  }
  // A failed install returns to its ready word so that it can be asked for again. Without an error
  // "installing" stays, since the relaunch is still to come.
  if (state == "installing" && !error_text.empty()) {
    StopWatch();
    Set(word, version);
  } else if (state == "checking" || state == "downloading") {
    // Only a check that was asked for shows its failure; one that ran by itself ends quietly as
    // "idle".
    if (!error_text.empty() && asked) {
      FailedBy(rejected ? "signature" : "");
    } else {
      Set("idle", "");
    }
  }
}

// Calls out to the busy source, so it is used without mu_. A reason outside the four known words,
// say "printing", becomes "hands", so it still blocks an install.
std::string Controller::BusyRaw() {
  std::string r = c_.busy ? c_.busy() : "";
  if (r.empty() || r == "call" || r == "recording" || r == "workbench" || r == "hands") return r;
  return "hands";
}

std::string Controller::BusyNow() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!IsReady(state_)) return "";
  }
  return BusyRaw();
}

// The source is asked before the lock is taken, so the state is tested afterwards: a reason that
// arrives once the state is no longer ready is dropped.
void Controller::RefreshBusy() {
  std::string reason = BusyRaw();
  Snapshot s;
  std::map<int, Listener> ls;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!IsReady(state_)) reason.clear();
    if (reason == busy_) return;
    busy_ = reason;
    s = SnapLocked();
    ls = subs_;
  }
  Tell(s, std::move(ls));
}

// At most one poll is pending. The timer fires once, so PollTick must clear poll_ before it calls
// this again, or the test here would end the polling after one tick.
void Controller::StartPoll() {
  std::lock_guard<std::mutex> l(mu_);
  if (poll_) return;
  poll_ = c_.clock->AfterFunc(c_.poll_every, [this] { PollTick(); });
}

void Controller::PollTick() {
  bool refresh = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    poll_.reset();
    if (!IsReady(state_)) return;
    // The busy source is asked only while a reason is shown or a relaunch is held. The tick
    // refreshes what is shown but does not release the relaunch; that is left to InstallNow.
    refresh = !busy_.empty() || static_cast<bool>(postponed_);
  }
  if (refresh) RefreshBusy();
  bool m = Mark();
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Mark can turn true just because time passes, with no change of state to announce it, so the
    // poll compares it with the last value.
    if (m != marked_) {
      marked_ = m;
      changed = true;
    }
  }
  if (changed) Resay();
  StartPoll();
}

// A wait counts only when the noted version is the one now shown. Noted on Monday at 09:00, an
// update is marked from Thursday 09:00 on, 72 hours later; "required" is marked at once, and so is
// a critical "available".
bool Controller::Mark() {
  std::lock_guard<std::mutex> l(mu_);
  auto waited = [&] {
    return !version_.empty() && version_ == wait_version_ &&
           c_.clock->Now() - wait_since_ >= std::chrono::hours(72);
  };
  if (state_ == "required") return true;
  if (state_ == "available") return critical_ || waited();
  if (state_ == "ready") return waited();
  return false;
}

// If this process still runs when settle has passed, the quit did not happen. Arming again stops
// the old timer and starts the full time anew.
void Controller::ArmWatch() {
  std::lock_guard<std::mutex> l(mu_);
  if (watch_) watch_->Stop();
  watch_ = c_.clock->AfterFunc(c_.settle, [this] { QuitRefused(); });
}

// Leaves a running watch alone, so a later step of the same install does not push its deadline
// back.
void Controller::ArmWatchUnlessArmed() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (watch_) return;
  }
  ArmWatch();
}

void Controller::StopWatch() {
  std::lock_guard<std::mutex> l(mu_);
  if (watch_) watch_->Stop();
  watch_.reset();
}

void Controller::QuitRefused() {
  std::string word, version;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A timer that fires late finds another state and must change nothing.
    if (state_ != "installing") return;
    if (watch_) watch_->Stop();
    watch_.reset();
    // With the flags and the held callback cleared, the next install request prepares from the
    // beginning.
    prepared_ = deferred_ = false;
    postponed_ = nullptr;
    word = ReadyWordLocked();
    version = version_;
  }
  Log("update: the quit did not happen; the helpers are started again");
  RunnerRestore("the quit was refused");
  Set(word, version);
}

// Does the stopping of the helpers that was put off while something was busy. A failure is only
// logged and the install goes on, since the marker lets the next start restore.
void Controller::FinishDeferred() {
  if (auto st = TheRunner()->BeforeInstall(); !st)
    Log("update: before install: " + st.error().Text() + " (the next start repairs it)");
  std::string version;
  {
    std::lock_guard<std::mutex> l(mu_);
    prepared_ = true;
    deferred_ = false;
    version = version_;
  }
  Set("installing", version);
  ArmWatchUnlessArmed();
}

// The callback is moved out under the lock, so two callers cannot both run it, and it is put back
// if something is still busy. The helpers are stopped before release is called, because the
// relaunch may follow at once.
bool Controller::ReleasePostponed() {
  std::function<void()> release;
  {
    std::lock_guard<std::mutex> l(mu_);
    release = std::move(postponed_);
    postponed_ = nullptr;
  }
  if (!release) return false;
  if (BusyRaw().empty()) {
    FinishDeferred();
    release();
    return true;
  }
  std::lock_guard<std::mutex> l(mu_);
  postponed_ = std::move(release);
  return false;
}

base::Status Controller::InstallNow(const base::Context&) {
  std::string state;
  bool held = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    state = state_;
    held = static_cast<bool>(postponed_);
  }
  // No busy test is made here; for this path it comes later, in BeforeInstall and GateRelaunch.
  if (state == "available") {
    if (!c_.trigger) return base::Fail("update: no install block from upkit");
    c_.trigger();
    return {};
  }
  if (!IsReady(state)) return base::Fail(kErrNothingReady);
  if (std::string reason = BusyRaw(); !reason.empty()) {
    RefreshBusy();
    return base::Fail(BusyError(reason));
  }
  // A relaunch is already waiting, so it is let go instead of triggering a second install.
  if (held) {
    if (ReleasePostponed()) return {};
    return base::Fail(BusyError(BusyRaw()));
  }
  if (!c_.trigger) return base::Fail("update: no install block from upkit");
  // The claim: only one install request turns "ready" into "installing".
  std::string word, version;
  bool staged = false;
  Snapshot s;
  std::map<int, Listener> ls;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The lock was dropped while the busy source was asked, so the state is tested again. It is
    // written here and not through Set, to keep test and change under one lock: a second request
    // then finds "installing" and gets kErrNothingReady.
    if (!IsReady(state_)) return base::Fail(kErrNothingReady);
    word = state_;
    version = version_;
    staged = staged_;
    if (staged) {
      state_ = "installing";
      busy_.clear();
      s = SnapLocked();
      ls = subs_;
    }
  }
  if (!staged) {
    c_.trigger();
    return {};
  }
  Tell(s, std::move(ls));
  if (auto st = TheRunner()->BeforeInstall(); !st) {
    Log("update: the helpers did not stop: " + st.error().Text());
    // The stop may have got halfway, so what was stopped is brought back before the ready word
    // offers the install again.
    RunnerRestore("the helpers did not stop");
    Set(word, version);
    return base::Fail(st.error().Wrap("update: could not stop the helpers"));
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set before the trigger, so that BeforeInstall finds the helpers already stopped and skips
    // its busy test.
    prepared_ = true;
  }
  c_.trigger();
  ArmWatch();
  return {};
}

void Controller::BeforeInstall() {
  bool prepared = false;
  std::string version;
  {
    std::lock_guard<std::mutex> l(mu_);
    prepared = prepared_;
    version = version_;
  }
  // After InstallNow has prepared, the preparation below simply runs a second time;
  // Coordinator::PrepareLocked then keeps the word of the first marker.
  if (!prepared) {
    if (std::string reason = BusyRaw(); !reason.empty()) {
      {
        std::lock_guard<std::mutex> l(mu_);
        deferred_ = true;
      }
      Log("update: upkit's own window reached the install while " + reason +
          " is at work; the helpers are left running and the relaunch waits");
      Set("installing", version);
      ArmWatchUnlessArmed();
      return;
    }
  }
  if (auto st = TheRunner()->BeforeInstall(); !st)
    Log("update: before install: " + st.error().Text() + " (the next start repairs it)");
  {
    std::lock_guard<std::mutex> l(mu_);
    prepared_ = true;
    deferred_ = false;
    version = version_;
  }
  Set("installing", version);
  ArmWatchUnlessArmed();
}

// True means that the relaunch is held and release is kept for later; false lets it go on now, and
// release is not used.
bool Controller::GateRelaunch(std::function<void()> release) {
  std::string reason = BusyRaw();
  bool deferred = false, prepared = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    deferred = deferred_;
    prepared = prepared_;
  }
  if (reason.empty()) {
    if (deferred) FinishDeferred();
    return false;
  }
  if (prepared) {
    Log("update: " + reason +
        " began after the helpers were stopped; they are started again and the relaunch waits");
    RunnerRestore("busy");
  }
  // The watch has to end before release is stored, because QuitRefused would throw the held
  // callback away.
  StopWatch();
  std::string word, version;
  {
    std::lock_guard<std::mutex> l(mu_);
    postponed_ = std::move(release);
    prepared_ = false;
    // The helpers are running again or were never stopped, so stopping them is still owed. The
    // state goes back to the ready word, which lets InstallNow be asked again.
    deferred_ = true;
    word = ReadyWordLocked();
    version = version_;
  }
  Set(word, version);
  RefreshBusy();
  StartPoll();
  return true;
}

// Keeps the start of the wait in a file, so that a restart does not begin the 72 hours again. A
// file for the same version gives its time back; another version, or no readable time, starts from
// now.
void Controller::NoteWaiting(const std::string& version) {
  if (version.empty()) return;
  Time now = c_.clock->Now();
  Time since = now;
  if (!c_.wait_file.empty()) {
    std::ifstream in(c_.wait_file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      auto j = nlohmann::json::parse(ss.str(), nullptr, false);
      if (j.is_object() && j.value("version", "") == version && j.contains("since") &&
          j["since"].is_string()) {
        // A since in the future is a broken or hostile file: this run's time stands instead.
        if (auto t = base::ParseRFC3339(j["since"].get<std::string>()); t && *t <= now) since = *t;
      }
    }
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(c_.wait_file).parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      ::chmod(dir.c_str(), 0700);
    }
    nlohmann::ordered_json w;
    w["version"] = version;
    w["since"] = base::FormatRFC3339Nano(since);
    {
      std::ofstream out(c_.wait_file, std::ios::binary | std::ios::trunc);
      out << w.dump();
    }
    ::chmod(c_.wait_file.c_str(), 0600);
  }
  std::lock_guard<std::mutex> l(mu_);
  // Noting the same version again in one run leaves the first time in place.
  if (wait_version_ != version) {
    wait_version_ = version;
    wait_since_ = since;
  }
}

std::string Controller::StateJSON() {
  Snapshot s = Get();
  nlohmann::ordered_json j;
  // An unknown state is reported as "off", and "off" carries no other field.
  std::string state = Known(s.state) ? s.state : "off";
  j["state"] = state;
  if (state == "off") return j.dump();
  if (auto v = SafeVersion(s.version); !v.empty()) j["version"] = v;
  if (auto v = SafeVersion(c_.current); !v.empty()) j["current"] = v;
  if (!c_.host.empty()) {
    if (auto h = SafeHost("https://" + c_.host); !h.empty()) j["host"] = h;
  }
  if (IsReady(state)) {
    // The source is asked afresh here, since the busy_ in the snapshot can be as old as the last
    // poll.
    if (auto b = BusyNow(); !b.empty()) j["busy"] = b;
  }
  if (c_.automatic) j["auto"] = c_.automatic();
  if (state == "idle") {
    Time checked;
    {
      std::lock_guard<std::mutex> l(mu_);
      checked = checked_;
    }
    if (checked != Time{}) j["checked"] = base::UnixSeconds(checked);
  }
  if (state == "failed" && s.why == "signature") j["why"] = "signature";
  return j.dump();
}

}  // namespace quiv::updater
