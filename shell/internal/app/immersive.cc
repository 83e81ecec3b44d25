/*
 * Turns requests, system events and timers into changes of one shared set of fields, then into
 * calls on the window and its host. Methods copy what they need under mu_, release it and make the
 * outside calls with the copies. open_ means the canvas was entered and said_ that the page counts
 * it as shown, so open_ without said_ is a canvas the system has hidden. gen_ and entries_ let a
 * late Touch ID answer or grace timer notice that the canvas it was meant for has moved on.
 */
#include "internal/app/immersive.h"

#include <nlohmann/json.hpp>

namespace quiv::app {

namespace {

constexpr auto kResignGrace = std::chrono::milliseconds(500);

// An unknown entry word becomes "key" rather than an error, so the page sees one of three words.
std::string EntryWord(const std::string& e) { return e == "voice" || e == "tray" ? e : "key"; }

}  // namespace

std::string ImmEventJSON(const std::string& state, const std::string& entry, bool guarded, bool idle,
                         const std::string& power, bool touchid) {
  // ordered_json keeps the order of insertion, so equal arguments give the same text byte for
  // byte.
  nlohmann::ordered_json j;
  j["state"] = state;
  if (!entry.empty()) j["entry"] = entry;
  if (guarded) j["guarded"] = true;
  if (idle) j["idle"] = true;
  if (!power.empty()) j["power"] = power;
  if (touchid) j["touchid"] = true;
  return j.dump();
}

ImmersiveCtl::ImmersiveCtl(ImmConfig c) : c_(std::move(c)) {}

// Does nothing unless the canvas is open and said. The seam is asked between the two locked
// blocks, and its answer is stored so that RefreshTouchID can tell whether the page's last news is
// stale.
void ImmersiveCtl::EmitShown() {
  std::string entry, power;
  bool guard, idle;
  std::shared_ptr<touchid::Seam> seam;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!open_ || !said_) return;
    entry = entry_;
    guard = guard_;
    idle = idle_;
    power = power_;
    seam = touch_;
  }
  const bool avail = seam && seam->Available();
  {
    std::lock_guard<std::mutex> l(mu_);
    touch_avail_ = avail;
  }
  c_.host->Emit(ImmEventJSON("shown", entry, guard, idle, power, avail));
}

void ImmersiveCtl::EmitState(const std::string& state) {
  c_.host->Emit(ImmEventJSON(state, "", false, false, "", false));
}

// Calls the host just on a change: entering a canvas that is already shown leaves the chrome
// alone. A host without ImmLayers is skipped before chrome_ is touched.
void ImmersiveCtl::SetChrome(bool hidden) {
  auto* layers = dynamic_cast<ImmLayers*>(c_.host);
  if (!layers) return;
  bool was;
  {
    std::lock_guard<std::mutex> l(mu_);
    was = chrome_;
    chrome_ = hidden;
  }
  if (was != hidden) layers->Chrome(hidden);
}

// Picks a display, builds the window on first use, and checks its protection before anything
// becomes visible. The display under the pointer wins, then the primary one, then the first
// listed.
void ImmersiveCtl::Enter(const std::string& entry_in) {
  const std::string entry = EntryWord(entry_in);
  std::lock_guard<std::mutex> op(op_mu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (locked_) {
      Log("canvas: not opened, the screen is locked");
      return;
    }
  }
  const auto pointer = c_.host->Pointer();
  const std::vector<immwin::Display> displays = c_.host->Displays();
  if (displays.empty()) {
    Log("canvas: not opened, no display");
    return;
  }
  const immwin::Display* chosen = nullptr;
  if (pointer) {
    for (const auto& d : displays) {
      if (d.bounds.Contains(pointer->first, pointer->second)) {
        chosen = &d;
        break;
      }
    }
  }
  if (!chosen) {
    for (const auto& d : displays) {
      if (d.primary) {
        chosen = &d;
        break;
      }
    }
  }
  if (!chosen) chosen = &displays.front();

  std::shared_ptr<ImmWindow> w;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
  }
  // The window is built once and kept; later entries just move it to the chosen display.
  if (!w) {
    w = c_.host->Build(chosen->bounds);
    {
      std::lock_guard<std::mutex> l(mu_);
      w_ = w;
    }
    Log("canvas: window built");
  }
  w->Place(chosen->bounds);
  const Protection p = w->Protected();
  // Protection is read back while a new window is still hidden. A canvas that was already open is
  // closed here too if its reading has turned to exposed.
  if (p == Protection::kExposed) {
    Log("canvas: not opened, its sharing type did not read back as none");
    // op_mu_ is held already and is not recursive, so calling Close here would deadlock.
    CloseLocked("hidden");
    return;
  }
  bool say_unprotected = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (p == Protection::kUnprotectable && !said_unprotected_) say_unprotected = said_unprotected_ = true;
    // Voice raises the guard, and another entry word lowers it just when the canvas was closed.
    // Entering by key over a guarded canvas therefore keeps the guard.
    if (entry == "voice") {
      guard_ = true;
    } else if (!open_) {
      guard_ = false;
    }
    if (!open_) idle_ = false;
    open_ = true;
    said_ = true;
    display_ = chosen->id;
    entry_ = entry;
    // A new generation voids the answer of a Touch ID prompt begun before this entry.
    ++gen_;
    entered_at_ = c_.now ? c_.now() : clock::Time{};
    ++entries_;
    active_ = true;
    pending_resign_ = false;
  }
  if (say_unprotected) {
    Log("canvas: this display server cannot keep a window out of screen capture; the canvas shows "
        "unprotected, like the other windows");
  }
  ForgetHolds();
  // The page hears of the guard before the window is shown, so it can already be drawn guarded
  // when it appears.
  EmitShown();
  w->Show();
  SetChrome(true);
  if (auto* layers = dynamic_cast<ImmLayers*>(c_.host)) layers->CallFront();
  Log("canvas: shown on display " + chosen->id + " (" + entry + ")");
  Report();
}

// A canvas the system hid has open_ set but said_ cleared, so toggling it enters again instead of
// closing.
void ImmersiveCtl::Toggle(const std::string& entry) {
  bool shown;
  {
    std::lock_guard<std::mutex> l(mu_);
    shown = open_ && said_;
  }
  if (shown) {
    Close("hidden");
  } else {
    Enter(entry);
  }
}

void ImmersiveCtl::Close(const std::string& reason) {
  std::lock_guard<std::mutex> op(op_mu_);
  CloseLocked(reason);
}

// Needs op_mu_ held by the caller. The old open_ and touching_ are copied before the reset, since
// they decide what is undone and whether a prompt must be cancelled.
void ImmersiveCtl::CloseLocked(const std::string& reason) {
  std::shared_ptr<ImmWindow> w;
  std::shared_ptr<touchid::Seam> seam;
  bool was_open, touching;
  std::function<void()> leave;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
    seam = touch_;
    was_open = open_;
    touching = touching_;
    // Cleared before Hide, so a native hidden event that follows finds open_ false and sends the
    // page no second "hidden".
    open_ = said_ = guard_ = idle_ = vis_ = foc_ = min_ = false;
    ++gen_;
    leave = on_leave_;
  }
  ForgetHolds();
  if (touching) {
    // Cancelling is optional for a seam; the cast gives null for one that lacks it and for no seam
    // at all.
    if (auto* c = dynamic_cast<touchid::Canceller*>(seam.get())) c->Cancel();
  }
  if (!w) return;
  if (was_open) {
    EmitState(reason);
    w->Hide();
    SetChrome(false);
    Log("canvas: closed (" + reason + ")");
    c_.host->Presence(false, false, false);
    // Runs with op_mu_ still held, so the callback must not call Enter, Close or another method
    // that takes it on this thread.
    if (leave) leave();
  } else if (w->State().visible) {
    EmitState(reason);
    w->Hide();
    SetChrome(false);
    Log("canvas: hidden, it was shown without being entered");
    c_.host->Presence(false, false, false);
  }
}

void ImmersiveCtl::Aside() {
  if (IsOpen()) Close("hidden");
}

bool ImmersiveCtl::IsOpen() {
  std::lock_guard<std::mutex> l(mu_);
  return open_;
}

bool ImmersiveCtl::Shown() {
  std::lock_guard<std::mutex> l(mu_);
  return open_ && said_ && !locked_;
}

// Asks the window itself at the time of the call, whereas HoldOpen relies on the state Report
// stored last.
bool ImmersiveCtl::LookingAtIt() {
  std::shared_ptr<ImmWindow> w;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!open_ || !said_ || guard_ || idle_ || locked_ || !w_) return false;
    w = w_;
  }
  const ImmState s = w->State();
  return s.visible && s.focused && !s.minimised;
}

// Works from vis_, foc_ and min_ without calling the window, so it is just as fresh as the last
// Report.
bool ImmersiveCtl::HoldOpen() {
  std::lock_guard<std::mutex> l(mu_);
  return open_ && said_ && !guard_ && !idle_ && !locked_ && w_ && vis_ && foc_ && !min_;
}

void ImmersiveCtl::SetLocked(bool locked) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set before Close waits for op_mu_: an Enter already under way is closed after it finishes,
    // and one that starts later sees the flag. Unlocking clears the flag without reopening the
    // canvas.
    locked_ = locked;
  }
  if (locked) Close("locked");
}

void ImmersiveCtl::SetPower(const std::string& power) {
  std::lock_guard<std::mutex> op(op_mu_);
  bool say;
  {
    std::lock_guard<std::mutex> l(mu_);
    const bool changed = power_ != power;
    power_ = power;
    // The value is stored even while closed, and the next shown event carries it.
    say = changed && open_ && said_;
  }
  if (say) EmitShown();
}

void ImmersiveCtl::SetIdle(bool idle) {
  std::lock_guard<std::mutex> op(op_mu_);
  bool said;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!open_) {
      idle_ = false;
      return;
    }
    if (idle_ == idle) return;
    idle_ = idle;
    // Going idle raises the guard, and coming back leaves it up until a lift. A guard that was up
    // already keeps its generation, so a Touch ID prompt in progress can still lift it.
    if (idle && !guard_) {
      guard_ = true;
      ++gen_;
    }
    said = said_;
  }
  if (idle) ForgetHolds();
  if (said) EmitShown();
  Report();
  Log(std::string("canvas: idle=") + (idle ? "true" : "false"));
}

void ImmersiveCtl::SetTouchID(std::shared_ptr<touchid::Seam> seam) {
  std::lock_guard<std::mutex> l(mu_);
  touch_ = std::move(seam);
}

void ImmersiveCtl::RefreshTouchID() {
  std::shared_ptr<touchid::Seam> seam;
  bool known;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!open_ || !said_ || !touch_) return;
    seam = touch_;
    known = touch_avail_;
  }
  if (seam->Available() != known) EmitShown();
}

// Runs the prompt without a lock and lifts the guard just if nothing has replaced the state it was
// asked for. The seam is checked first, so a missing one answers unavailable even when the canvas
// is not guarded.
std::string ImmersiveCtl::UnguardWithTouchID() {
  std::shared_ptr<touchid::Seam> seam;
  std::shared_ptr<ImmWindow> w;
  bool touching, eligible;
  std::uint64_t gen;
  {
    std::lock_guard<std::mutex> l(mu_);
    seam = touch_;
    w = w_;
    touching = touching_;
    gen = gen_;
    eligible = open_ && said_ && guard_ && !locked_ && !touching_;
  }
  if (!seam || !seam->Available()) return touchid::kUnavailable;
  if (touching) return "busy";
  if (!eligible || !w) return "not_guarded";
  const ImmState s = w->State();
  if (!s.visible || !s.focused || s.minimised) return "not_guarded";
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checked again because mu_ was released for State, and another call may have begun its prompt
    // meanwhile.
    if (touching_) return "busy";
    touching_ = true;
  }
  // No lock is held while this waits, which lets Close run and cancel the prompt.
  const std::string answer = seam->Evaluate(kTouchReason);
  {
    std::lock_guard<std::mutex> l(mu_);
    touching_ = false;
  }
  std::uint64_t entry;
  {
    std::lock_guard<std::mutex> l(mu_);
    entry = entries_;
  }
  // A resign during the prompt was left pending by AppResigned. The app gets 500 ms to become
  // active again before the canvas steps aside.
  if (c_.after) c_.after(kResignGrace, [this, entry] { RecheckResign(entry); });
  if (answer == touchid::kCancelled) return touchid::kCancelled;
  if (answer == touchid::kUnavailable) return touchid::kUnavailable;
  if (answer != touchid::kOK) return touchid::kDenied;
  std::lock_guard<std::mutex> op(op_mu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    // With gen_ 1 at the prompt, a close makes it 2 and a new entry 3, so an ok meant for the
    // first canvas cannot unguard the second.
    if (gen_ != gen) return "not_guarded";
  }
  return LiftLocked("touch id") ? "ok" : "not_guarded";
}

bool ImmersiveCtl::TouchSheetUp() {
  std::lock_guard<std::mutex> l(mu_);
  return touching_;
}

// Needs op_mu_ held by the caller. Clears idle_ along with the guard, as a leftover idle_ would
// keep the canvas from counting as looked at.
bool ImmersiveCtl::LiftLocked(const std::string& how) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!open_ || !said_ || !guard_ || locked_) return false;
    guard_ = false;
    idle_ = false;
    ++gen_;
  }
  EmitShown();
  Report();
  Log("canvas: guarded lifted (" + how + ")");
  return true;
}

bool ImmersiveCtl::Lift(const std::string& window) {
  if (window != "immersive") return false;
  std::lock_guard<std::mutex> op(op_mu_);
  return LiftLocked("key");
}

std::function<void(const std::string&)> ImmersiveCtl::LiftSink(
    std::function<void(std::function<void()>)> task) {
  // The callback captures this, so the controller must outlive it and the tasks it starts.
  return [this, task = std::move(task)](const std::string& window) {
    if (window != "immersive") return;
    if (task) {
      task([this] { Lift("immersive"); });
    } else {
      Lift("immersive");
    }
  };
}

void ImmersiveCtl::SetHolds(std::shared_ptr<ImmHolds> holds) {
  std::lock_guard<std::mutex> l(mu_);
  holds_ = std::move(holds);
}

void ImmersiveCtl::ForgetHolds() {
  std::shared_ptr<ImmHolds> holds;
  {
    std::lock_guard<std::mutex> l(mu_);
    holds = holds_;
  }
  if (holds) holds->ForgetWindow("immersive");
}

void ImmersiveCtl::SetOnLeave(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  on_leave_ = std::move(fn);
}

void ImmersiveCtl::Resay() {
  std::lock_guard<std::mutex> op(op_mu_);
  bool shown, locked;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Until a window has been built the page is told nothing, not even "locked".
    if (!w_) return;
    shown = open_ && said_;
    locked = locked_;
  }
  if (shown) {
    EmitShown();
  } else {
    EmitState(locked ? "locked" : "hidden");
  }
}

// Handles three cases: a canvas coming back after a system hide is announced again, one already
// announced is just reported, and one nobody entered is closed.
void ImmersiveCtl::NativeShown(const std::function<void(std::function<void()>)>& task) {
  bool now_said = false, open;
  {
    std::lock_guard<std::mutex> l(mu_);
    open = open_;
    if (open_ && !said_) now_said = said_ = true;
  }
  if (now_said) {
    EmitShown();
    SetChrome(true);
  }
  if (open) {
    Report();
  } else if (task) {
    task([this] { Close("hidden"); });
  } else {
    Close("hidden");
  }
}

// Leaves open_ set, so NativeShown can later bring the same entry back with its guard and idle
// state unchanged.
void ImmersiveCtl::NativeHidden() {
  bool open, said;
  std::function<void()> leave;
  {
    std::lock_guard<std::mutex> l(mu_);
    open = open_;
    said = said_;
    said_ = vis_ = foc_ = min_ = false;
    leave = on_leave_;
  }
  ForgetHolds();
  if (open && said) EmitState("hidden");
  if (open) SetChrome(false);
  Report();
  if (open && said && leave) leave();
}

void ImmersiveCtl::DisplaysChanged() {
  std::lock_guard<std::mutex> op(op_mu_);
  std::string display;
  std::shared_ptr<ImmWindow> w;
  bool open;
  {
    std::lock_guard<std::mutex> l(mu_);
    display = display_;
    w = w_;
    open = open_;
  }
  if (!open || !w) return;
  for (const auto& d : c_.host->Displays()) {
    // A display that kept its id may have changed size or position, so the window is placed again.
    if (d.id == display) {
      w->Place(d.bounds);
      return;
    }
  }
  Log("canvas: its display " + display + " is gone");
  CloseLocked("hidden");
}

void ImmersiveCtl::AppActivated() {
  {
    std::lock_guard<std::mutex> l(mu_);
    active_ = true;
    pending_resign_ = false;
  }
  RefreshTouchID();
}

// A resign soon after entering may be a passing effect of the window change, so it is judged when
// the grace ends. One 200 ms after Enter is looked at again 300 ms later.
void ImmersiveCtl::AppResigned() {
  clock::Duration elapsed{};
  bool touching;
  std::uint64_t entry;
  {
    std::lock_guard<std::mutex> l(mu_);
    active_ = false;
    entry = entries_;
    elapsed = (c_.now ? c_.now() : clock::Time{}) - entered_at_;
    touching = touching_;
    if (elapsed < kResignGrace || touching) pending_resign_ = true;
  }
  if (elapsed < kResignGrace) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kResignGrace - elapsed);
    // The canvas may close and be entered again before this fires; that entry keeps a grace of its own.
    if (c_.after) c_.after(left, [this, entry] { RecheckResign(entry); });
  } else if (!touching) {
    // While a prompt is up nothing closes here; UnguardWithTouchID starts the later check.
    Aside();
  }
}

void ImmersiveCtl::RecheckResign(std::uint64_t entry) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Returning while touching_ leaves pending_resign_ set for the check that follows the prompt.
    if (entry != entries_ || !pending_resign_ || active_ || !open_ || touching_) return;
    pending_resign_ = false;
  }
  Aside();
}

void ImmersiveCtl::Report() {
  std::shared_ptr<ImmWindow> w;
  bool open, idle, guard;
  {
    std::lock_guard<std::mutex> l(mu_);
    w = w_;
    open = open_;
    idle = idle_;
    guard = guard_;
  }
  if (!w) return;
  if (!open) {
    {
      std::lock_guard<std::mutex> l(mu_);
      vis_ = foc_ = min_ = false;
    }
    c_.host->Presence(false, false, false);
    return;
  }
  const ImmState s = w->State();
  {
    std::lock_guard<std::mutex> l(mu_);
    vis_ = s.visible;
    foc_ = s.focused;
    min_ = s.minimised;
  }
  // The host hears that a guarded or idle canvas is not seen at all, while vis_, foc_ and min_
  // keep the real window state for use after a lift.
  if (idle || guard) {
    c_.host->Presence(false, false, false);
  } else {
    c_.host->Presence(s.visible, s.focused, s.minimised);
  }
}

}  // namespace quiv::app
