// The app's side of the controller's and the notification router's host seams: the tray item and
// its menu, the second (draft) tray item, the quiet dot, events to the pages, the panel and the
// rooms window, and quitting. Also the two small adapters the entry hands out: the daemon caller
// that reads the link from its slot, and the file tree the pages are served from.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/nodelink/caller.h"
#include "internal/shellcore/shellcore.h"
#include "internal/trayview/trayview.h"
#include "internal/winkit/winkit.h"

namespace quiv::app {

using AssetTree = std::map<std::string, std::string, std::less<>>;

// The tray's pictures at double resolution; a missing one is empty.
struct TrayPictures {
  std::string plain, amber, dot, unread, amber_unread;
};
TrayPictures ReadTrayPictures(const AssetTree& assets);

// The tree the pages are served from: the built face ("facedist/...", without that prefix) when it
// holds an index.html, else the "assets" tree with its placeholder page. Logs which, once.
AssetTree SiteFS(const AssetTree& assets, const AssetTree& facedist,
                 const std::function<void(std::string_view)>& log);

// The test build's door for its rig: the face with a script of the rig's own, served as
// "rig-page.js" and loaded by the face's page before the face's first script (a file of the page's
// own origin, as the page's rules allow), so that a benchmark can measure inside the real pages.
// A tree whose page has no script (or no page) is given back as it was.
inline constexpr std::string_view kRigScriptName = "rig-page.js";
AssetTree WithRigScript(AssetTree face, std::string script);

// The daemon caller of every part: reads the link from its slot at each call, so a part built
// before the link calls the link the entry made later.
class CallerFn final : public nodelink::Caller {
 public:
  using Fn =
      std::function<base::Result<std::string>(const base::Context&, std::string_view, std::string_view)>;
  explicit CallerFn(Fn fn) : fn_(std::move(fn)) {}
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 std::string_view params) override {
    return fn_(ctx, method, params);
  }

 private:
  Fn fn_;
};

// The late-bound slot of a part built after the callbacks that use it: written during start-up,
// read whenever a callback runs.
template <typename T>
class Slot {
 public:
  void Set(T* p) { p_.store(p); }
  T* Get() const { return p_.load(); }

 private:
  std::atomic<T*> p_{nullptr};
};

// A caller over the link slot: without a link, every call fails as an unreachable daemon.
CallerFn LinkCaller(const Slot<nodelink::Caller>& slot);

struct HostConfig {
  winkit::App* app = nullptr;
  winkit::Tray* tray = nullptr;
  // The menu as set on the tray item: its items by id (labels come with the first refresh).
  winkit::Menu menu;
  TrayPictures pictures;
  std::function<void(std::string_view)> log;
  // The panel control.
  std::function<void(const std::string& reason)> show_panel_for;
  std::function<void()> toggle_panel;
  // Main thread: whether the panel window is shown and has focus.
  std::function<bool()> panel_visible;
  std::function<bool()> panel_focused;
  // The rooms window, when one is built: show at a room, showing, on the Companion.
  std::function<void(const std::string& room)> show_rooms;
  std::function<bool()> rooms_showing;
  std::function<bool()> rooms_on_companion;
  // The canvas, when one is built: step aside (called in a task of its own), looking at it.
  std::function<void()> canvas_aside;
  std::function<bool()> canvas_looking;
  // The tray spinner, when one is built: told the new resting picture, answers whether it shows
  // that picture itself (it turns now).
  std::function<bool(const std::string& png)> spinner_rest;
  // Runs a task of its own (the canvas's step aside).
  std::function<void(std::function<void()>)> task;
};

class WinkitHost final : public shellcore::Host,
                         public shellcore::PanelOpener,
                         public shellcore::MarkApplier {
 public:
  explicit WinkitHost(HostConfig c);
  ~WinkitHost() override;

  // The controller, once built (the panel's "shows the Companion" probe).
  void SetCore(shellcore::Core* core) { core_.store(core); }

  // shellcore::Host
  void ApplyTray(const std::vector<trayview::Item>& items, const std::string& tooltip, bool dot) override;
  void EmitFace(const std::string& name, const std::string& payload) override;
  void Quit() override;
  void ShowPanel() override { ShowPanelFor(""); }
  void ShowRooms(const std::string& room) override;
  void TogglePanel() override;
  // shellcore::PanelOpener
  void ShowPanelFor(const std::string& reason) override;
  // shellcore::MarkApplier
  void ApplyMark(const trayview::Mark& m) override;

  bool RoomsShowing();
  void StepCanvasAside();
  bool LookingAtCompanion();

 private:
  void SetDot(bool on, const std::string& tooltip);
  void Log(std::string_view line) const {
    if (c_.log) c_.log(line);
  }

  HostConfig c_;
  std::atomic<shellcore::Core*> core_{nullptr};
  std::mutex menu_mu_;  // guards the menu copy, changed on the main thread
  std::mutex dot_mu_;   // guards dot_on_, unread_on_, dot_tray_
  bool dot_on_ = false;
  bool unread_on_ = false;
  winkit::Tray* dot_tray_ = nullptr;
};

}  // namespace quiv::app
