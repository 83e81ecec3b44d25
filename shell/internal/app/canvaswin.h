// The canvas controller bound to the window shell: WinkitImmHost builds the one canvas window with
// its fixed options, wires its events to the controller, reads displays and the pointer through the
// canvas natives, sends "node:immersive" to the pages, switches the chrome and forwards presence;
// WinkitImmWindow drives that window; ImmersiveWin is what the entry keeps: the controller with its
// host, seen by the app controller as its canvas.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/app/immersive.h"
#include "internal/immwin/immwin.h"
#include "internal/shellcore/shellcore.h"
#include "internal/winkit/winkit.h"

namespace quiv::app {

// The canvas window's options over the chosen display: borderless, hidden, on top, dark, at
// "/#/immersive", with the page's microphone and camera requests denied.
winkit::WindowOptions ImmersiveOptions(const immwin::Rect& bounds);

class WinkitImmWindow final : public ImmWindow {
 public:
  WinkitImmWindow(winkit::App* app, winkit::Window* w, const immwin::Natives* natives,
                  std::function<void(const std::string&)> logf)
      : app_(app), w_(w), screens_(natives), logf_(std::move(logf)) {}
  void Hide() override;
  void Place(const immwin::Rect& bounds) override;
  Protection Protected() override;
  void Show() override;
  ImmState State() override;
  winkit::Window* Shell() const { return w_; }

 private:
  void Log(const std::string& s) const {
    if (logf_) logf_(s);
  }
  winkit::App* app_;
  winkit::Window* w_;
  immwin::Screens screens_;
  std::function<void(const std::string&)> logf_;
  std::atomic<bool> logged_{false};
};

struct ImmHostConfig {
  winkit::App* app = nullptr;
  // The canvas natives; none: the shell's screen list, no pointer, no frame or chrome switch.
  const immwin::Natives* natives = nullptr;
  // The pointer when there are no natives (main thread).
  std::function<std::optional<std::pair<int, int>>()> pointer;
  std::function<void(bool visible, bool focused, bool minimised)> sink;
  std::function<void()> call_front;
  std::function<void(winkit::Window*)> on_built;
  // Told first of each of the window's events the host handles (the window shell keeps one handler
  // per event, so others that follow the canvas window hear them here).
  std::function<void(winkit::Window*, winkit::WindowEvent)> on_event;
  std::function<void(std::function<void()>)> task;
  std::function<void(const std::string&)> logf;
};

class WinkitImmHost final : public ImmHost, public ImmLayers {
 public:
  explicit WinkitImmHost(ImmHostConfig c) : c_(std::move(c)), screens_(c_.natives) {}
  void SetController(ImmersiveCtl* ctl) { ctl_ = ctl; }
  const std::function<void(const std::string&)>& LogFn() const { return c_.logf; }

  std::shared_ptr<ImmWindow> Build(const immwin::Rect& bounds) override;
  std::vector<immwin::Display> Displays() override;
  void Emit(const std::string& json) override;
  std::optional<std::pair<int, int>> Pointer() override;
  void Presence(bool visible, bool focused, bool minimised) override {
    if (c_.sink) c_.sink(visible, focused, minimised);
  }
  void CallFront() override {
    if (c_.call_front) c_.call_front();
  }
  void Chrome(bool hidden) override;
  void Task(std::function<void()> fn) const {
    if (c_.task) {
      c_.task(std::move(fn));
    } else {
      fn();
    }
  }

 private:
  void Log(const std::string& s) const {
    if (c_.logf) c_.logf(s);
  }
  ImmHostConfig c_;
  immwin::Screens screens_;
  ImmersiveCtl* ctl_ = nullptr;
  std::atomic<winkit::Window*> w_{nullptr};
};

// The controller and its host; the app controller's canvas.
class ImmersiveWin final : public shellcore::Immersive,
                           public shellcore::ImmersiveCloser,
                           public shellcore::ImmersiveIdle,
                           public shellcore::ImmersiveProbe {
 public:
  ImmersiveWin(ImmHostConfig host, std::function<clock::Time()> now,
               std::function<void(std::chrono::milliseconds, std::function<void()>)> after);
  ImmersiveCtl& Ctl() { return ctl_; }
  WinkitImmHost& Host() { return host_; }

  void Enter(const std::string& entry) override { ctl_.Enter(entry); }
  void Toggle(const std::string& entry) override { ctl_.Toggle(entry); }
  void Close(const std::string& reason) override { ctl_.Close(reason); }
  void SetIdle(bool idle) override { ctl_.SetIdle(idle); }
  bool IsOpen() override { return ctl_.IsOpen(); }
  // The display configuration changed: followed in a task of its own.
  void ScreensChanged();

 private:
  WinkitImmHost host_;
  ImmersiveCtl ctl_;
};

}  // namespace quiv::app
