// The canvas controller: decides when the full-screen canvas may open, on which display, whether it
// is guarded (the page is told so, the canvas does not count as looked at and approval holds are
// refused until the user lifts the guard with a key press or Touch ID), and what the page, the
// controller's presence report and the approval-hold book are told. It knows nothing of the window
// shell: it drives the window and its host through ImmHost, ImmWindow and ImmLayers.
//
// Two locks, always taken op_mu_ then mu_: op_mu_ is held across whole operations that act on the
// window, so two Enters, or an Enter and a Close, never interleave their window calls; mu_ guards
// the fields and is never held while calling the host, the window, the Touch ID seam, the holds or a
// callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/immwin/immwin.h"
#include "internal/touchid/touchid.h"

namespace quiv::app {

// What a window's protection from screen capture reads after it was asked for.
enum class Protection {
  kNone,           // kept out of screen capture
  kUnprotectable,  // this display server cannot keep one window out of another client's capture
  kExposed,        // it reads other than none, or cannot be read: the canvas is never shown so
};

struct ImmState {
  bool visible = false;
  bool focused = false;
  bool minimised = false;
};

class ImmWindow {
 public:
  virtual ~ImmWindow() = default;
  virtual void Hide() = 0;
  virtual void Place(const immwin::Rect& bounds) = 0;
  virtual Protection Protected() = 0;
  // Un-minimises, shows and focuses it.
  virtual void Show() = 0;
  virtual ImmState State() = 0;
};

class ImmHost {
 public:
  virtual ~ImmHost() = default;
  // A new, hidden window at the bounds.
  virtual std::shared_ptr<ImmWindow> Build(const immwin::Rect& bounds) = 0;
  virtual std::vector<immwin::Display> Displays() = 0;
  // "node:immersive" with one JSON text to the pages.
  virtual void Emit(const std::string& json) = 0;
  virtual std::optional<std::pair<int, int>> Pointer() = 0;
  virtual void Presence(bool visible, bool focused, bool minimised) = 0;
};

// Optional on the host, looked up at each use.
class ImmLayers {
 public:
  virtual ~ImmLayers() = default;
  virtual void CallFront() = 0;
  virtual void Chrome(bool hidden) = 0;
};

// The approval-hold book as the canvas needs it.
class ImmHolds {
 public:
  virtual ~ImmHolds() = default;
  virtual void ForgetWindow(const std::string& name) = 0;
};

struct ImmConfig {
  ImmHost* host = nullptr;
  std::function<void(const std::string&)> logf;
  std::function<clock::Time()> now;
  // A one-shot timer whose callback runs in a task of its own; nothing cancels it.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
};

// The page text of the Touch ID prompt.
inline constexpr const char* kTouchReason = "bring your Stream back";

class ImmersiveCtl {
 public:
  explicit ImmersiveCtl(ImmConfig c);

  void Enter(const std::string& entry);
  void Toggle(const std::string& entry);
  void Close(const std::string& reason);
  void Aside();
  void Sleeping() { Close("hidden"); }
  bool IsOpen();
  bool Shown();
  bool LookingAtIt();
  bool HoldOpen();
  void SetLocked(bool locked);
  void SetPower(const std::string& power);
  void SetIdle(bool idle);
  void SetTouchID(std::shared_ptr<touchid::Seam> seam);
  void RefreshTouchID();
  std::string UnguardWithTouchID();
  bool TouchSheetUp();
  bool Lift(const std::string& window);
  // A callback taking a window name: for "immersive" it starts a task (through `task`) that lifts.
  std::function<void(const std::string&)> LiftSink(std::function<void(std::function<void()>)> task);
  void SetHolds(std::shared_ptr<ImmHolds> holds);
  void ForgetHolds();
  void SetOnLeave(std::function<void()> fn);
  void Resay();
  void RuntimeReady() { Resay(); }
  // `task` runs the close of a window shown while nobody entered it.
  void NativeShown(const std::function<void(std::function<void()>)>& task);
  void NativeHidden();
  void DisplaysChanged();
  void AppActivated();
  void AppResigned();
  void Report();

 private:
  void CloseLocked(const std::string& reason);
  bool LiftLocked(const std::string& how);
  void EmitShown();
  void EmitState(const std::string& state);
  void SetChrome(bool hidden);
  void RecheckResign(std::uint64_t entry);
  void Log(const std::string& s) const {
    if (c_.logf) c_.logf(s);
  }

  ImmConfig c_;
  std::mutex op_mu_;
  std::mutex mu_;
  std::shared_ptr<ImmWindow> w_;
  bool open_ = false;
  bool said_ = false;
  bool locked_ = false;
  std::string display_;
  std::string entry_;
  bool guard_ = false;
  bool idle_ = false;
  std::string power_ = "ac";
  bool chrome_ = false;
  std::uint64_t gen_ = 0;
  std::shared_ptr<touchid::Seam> touch_;
  bool touching_ = false;
  bool active_ = false;
  bool pending_resign_ = false;
  bool touch_avail_ = false;
  std::shared_ptr<ImmHolds> holds_;
  std::function<void()> on_leave_;
  bool vis_ = false, foc_ = false, min_ = false;
  clock::Time entered_at_{};
  // Counts the entries; a grace timer acts only on the entry that started it.
  std::uint64_t entries_ = 0;
  bool said_unprotected_ = false;
};

// The JSON text of "node:immersive": state, then entry, guarded, idle, power and touchid, each left
// out when empty or false.
std::string ImmEventJSON(const std::string& state, const std::string& entry, bool guarded, bool idle,
                         const std::string& power, bool touchid);

}  // namespace quiv::app
