// The per-window capture policy: each web view of the panel, rooms and canvas windows gets its
// screen-capture feature turned off when a navigation starts, and when the page's runtime is ready
// the page is asked whether it still has getDisplayMedia: a page that has it is reloaded once, and
// one that has it after the reload is refused (hidden for this launch) unless the hold stands in
// front of every screen request or it is the panel. The call window's feature follows whether the
// daemon offers screen sending in calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/winkit/winkit.h"

namespace quiv::app {

// The view of a shell window the policy needs.
class DenyWin {
 public:
  virtual ~DenyWin() = default;
  virtual void Hide() = 0;
  virtual std::uint64_t ID() = 0;
  virtual winkit::NativeHandle NativeWindow() = 0;
  virtual void Reload() = 0;
};

// A shell window through the app's main thread.
class WinkitDenyWin final : public DenyWin {
 public:
  WinkitDenyWin(winkit::App* app, winkit::Window* w) : app_(app), w_(w) {}
  void Hide() override;
  std::uint64_t ID() override { return reinterpret_cast<std::uintptr_t>(w_); }
  winkit::NativeHandle NativeWindow() override;
  void Reload() override;

 private:
  winkit::App* app_;
  winkit::Window* w_;
};

struct DisplayDenyConfig {
  std::function<int(winkit::NativeHandle)> deny;
  std::function<int(winkit::NativeHandle)> permit;
  std::function<bool()> held;  // the hold is on
  std::function<void(winkit::NativeHandle, std::function<void(int)>)> probe;
  std::function<void(const std::function<void()>&)> on_main;  // runs it on the main thread, waiting
  std::function<void(std::function<void()>)> after;           // runs it in a new task
  std::function<void(const std::string&)> logf;
};

class DisplayDeny {
 public:
  explicit DisplayDeny(DisplayDenyConfig c) : c_(std::move(c)) {}

  // What a watched window does on its events: navigation start, runtime ready and shown.
  void OnEvent(const std::string& name, const std::shared_ptr<DenyWin>& w, winkit::WindowEvent e);
  void Apply(DenyWin& w);
  void Check(const std::string& name, const std::shared_ptr<DenyWin>& w);
  void Shown(DenyWin& w);
  void Verdict(const std::string& name, DenyWin& w, int result);
  void StillExposed(const std::string& name, DenyWin& w);
  // The call window's rule, at each of its navigations: permit when screen sending is offered.
  void CallDoc(DenyWin& w, bool offered);
  // The call window's page once its runtime is ready: asked whether it has getDisplayMedia as the
  // rule wants. The rule set as the navigation started reaches a document made before it only from
  // the next load on, so a page that disagrees is reloaded once; one that still disagrees is logged
  // (where it has getDisplayMedia against the rule, the hold answers its requests).
  void CallReady(const std::shared_ptr<DenyWin>& w, bool offered);
  void CallVerdict(DenyWin& w, bool offered, int result);

 private:
  // Asks the page behind h whether it has getDisplayMedia; the answer goes to `verdict`, in a task of
  // its own where the config gives one.
  void Probe(winkit::NativeHandle h, std::function<void(int)> verdict);
  void OnMain(const std::function<void()>& fn) {
    if (c_.on_main) {
      c_.on_main(fn);
    } else {
      fn();
    }
  }
  void Log(const std::string& s) const {
    if (c_.logf) c_.logf(s);
  }

  DisplayDenyConfig c_;
  std::mutex mu_;  // guards the maps
  std::map<std::uint64_t, bool> reloaded_;
  std::map<std::uint64_t, bool> refused_;
  // The call window reloaded for a page that disagreed with its rule, until a page agrees again.
  std::map<std::uint64_t, bool> call_reloaded_;
};

}  // namespace quiv::app
