/*
 * Carries out requests from the controller and the notification router on the winkit app, and
 * prepares the file trees and pictures the shell starts with. Tray changes go to the app's main
 * thread: ApplyTray settles the draft dot through SetDot, which waits for its work, and then posts
 * the menu refresh, while ApplyMark swaps the first item's icon. dot_mu_ covers the two on/off
 * states and the second tray item, menu_mu_ the menu copy. Panel, rooms and canvas requests are
 * passed to callbacks from HostConfig, which may be left unset.
 */
#include "internal/app/host.h"

#include <nlohmann/json.hpp>

#include "internal/app/bridge_gen.h"

namespace quiv::app {

namespace {

// A missing name reads as an empty string, which SetDot and ApplyMark take to mean there is no
// picture.
std::string Find(const AssetTree& t, std::string_view name) {
  auto it = t.find(name);
  return it == t.end() ? std::string() : it->second;
}

std::string OnOff(bool v) { return v ? "true" : "false"; }

}  // namespace

TrayPictures ReadTrayPictures(const AssetTree& assets) {
  TrayPictures p;
  p.plain = Find(assets, "tray-template@2x.png");
  p.amber = Find(assets, "tray-amber@2x.png");
  p.dot = Find(assets, "tray-dot@2x.png");
  p.unread = Find(assets, "tray-unread@2x.png");
  p.amber_unread = Find(assets, "tray-amber-unread@2x.png");
  return p;
}

AssetTree SiteFS(const AssetTree& assets, const AssetTree& facedist,
                 const std::function<void(std::string_view)>& log) {
  if (facedist.count("index.html")) {
    if (log) log("shell: serving the built face");
    return facedist;
  }
  if (log) log("shell: no face in this build (QUIV_SHELL_FACE is OFF); serving the placeholder page");
  return assets;
}

AssetTree WithRigScript(AssetTree face, std::string script) {
  auto page = face.find("index.html");
  if (page == face.end()) return face;
  // The match is on the exact lower-case text. Inserting in front of the first hit makes the rig's
  // script run before the face's own.
  const size_t at = page->second.find("<script");
  if (at == std::string::npos) return face;
  page->second.insert(at, "<script src=\"./" + std::string(kRigScriptName) + "\"></script>\n");
  face.insert_or_assign(std::string(kRigScriptName), std::move(script));
  return face;
}

CallerFn LinkCaller(const Slot<nodelink::Caller>& slot) {
  // The slot is held by reference and must outlive the caller; reading it inside the lambda lets a
  // later Set take effect.
  return CallerFn([&slot](const base::Context& ctx, std::string_view method,
                          std::string_view params) -> base::Result<std::string> {
    nodelink::Caller* link = slot.Get();
    if (!link) return base::Fail(nodelink::kErrNotReachable);
    return link->Call(ctx, method, params);
  });
}

WinkitHost::WinkitHost(HostConfig c) : c_(std::move(c)) {}

WinkitHost::~WinkitHost() {
  std::lock_guard<std::mutex> l(dot_mu_);
  if (dot_tray_) {
    winkit::Tray* t = dot_tray_;
    dot_tray_ = nullptr;
    c_.app->RunSync([&] { c_.app->DestroyTray(t); });
  }
}

void WinkitHost::ApplyTray(const std::vector<trayview::Item>& items, const std::string& tooltip, bool dot) {
  std::string dot_tip;
  for (const auto& it : items) {
    if (it.id == "drafts") {
      dot_tip = it.label;
      break;
    }
  }
  SetDot(dot, dot_tip);
  // Items and tooltip are copied because the posted work can run after the caller's arguments are
  // gone.
  c_.app->Post([this, items, tooltip] {
    winkit::Menu menu;
    {
      std::lock_guard<std::mutex> l(menu_mu_);
      for (const auto& it : items) {
        for (auto& m : c_.menu.items) {
          if (m.id != it.id || m.separator) continue;
          m.label = it.label;
          m.enabled = it.enabled;
          m.hidden = it.hidden;
          if (m.checkbox) m.checked = it.checked;
        }
      }
      // The copy is taken under the lock, so SetMenu runs without menu_mu_ held.
      menu = c_.menu;
    }
    c_.tray->SetMenu(std::move(menu));
    c_.tray->SetTooltip(tooltip);
  });
}

void WinkitHost::SetDot(bool on, const std::string& tooltip) {
  std::lock_guard<std::mutex> l(dot_mu_);
  // A repeated state returns here, so the tooltip stays as it was when the dot came on.
  if (on == dot_on_) return;
  // Recorded even when no picture exists and no item is made; the next attempt then needs an off
  // followed by an on.
  dot_on_ = on;
  if (!on) {
    if (dot_tray_) {
      winkit::Tray* t = dot_tray_;
      dot_tray_ = nullptr;
      c_.app->RunSync([&] { c_.app->DestroyTray(t); });
    }
  } else if (!dot_tray_ && !c_.pictures.dot.empty()) {
    c_.app->RunSync([&] {
      winkit::Tray* t = c_.app->NewTray();
      t->SetIcon(c_.pictures.dot);
      t->SetTooltip(tooltip);
      // A status item opens its menu on a click, so the dot's one item (its tooltip) is the click.
      winkit::Menu menu;
      menu.items.push_back(winkit::MenuItem{.id = "drafts", .label = tooltip});
      // The click handlers own a copy of the callback and so do not reach back into the host.
      auto show = c_.show_panel_for;
      menu.on_click = [show](const std::string&) {
        if (show) show("drafts");
      };
      t->SetMenu(std::move(menu));
      t->OnClick([show] {
        if (show) show("drafts");
      });
      dot_tray_ = t;
    });
  }
  Log("tray: amber dot " + OnOff(on));
}

void WinkitHost::ApplyMark(const trayview::Mark& m) {
  std::lock_guard<std::mutex> l(dot_mu_);
  const bool mark = m.unread || m.update;
  if (mark == unread_on_) return;
  unread_on_ = mark;
  // Without an unread picture the plain one stands in; if that is empty too, the icon is left
  // alone.
  const std::string& pic = mark && !c_.pictures.unread.empty() ? c_.pictures.unread : c_.pictures.plain;
  const bool spinner_has_it = c_.spinner_rest && c_.spinner_rest(pic);
  if (!spinner_has_it && !pic.empty()) c_.app->RunSync([&] { c_.tray->SetTemplateIcon(pic); });
  Log("tray: quiet dot " + OnOff(mark) + " (unread " + OnOff(m.unread) + ", update " + OnOff(m.update) + ")");
}

void WinkitHost::EmitFace(const std::string& name, const std::string& payload) {
  if (name == bound::event::kNotifyOpen) {
    bool panel_there = false;
    c_.app->RunSync([&] { panel_there = c_.app->FindWindow("panel") != nullptr; });
    if (panel_there) {
      // With exceptions turned off, bad JSON gives a value that is not an object, and the event
      // goes to all pages.
      auto j = nlohmann::json::parse(payload, nullptr, false);
      if (j.is_object() && j.contains("where") && j["where"] == "panel") {
        c_.app->Emit("panel", name, payload);
        return;
      }
    }
  }
  c_.app->EmitAll(name, payload);
}

void WinkitHost::Quit() {
  Log("menu: quit");
  c_.app->Quit();
}

void WinkitHost::ShowPanelFor(const std::string& reason) {
  if (c_.show_panel_for) c_.show_panel_for(reason);
}

void WinkitHost::TogglePanel() {
  if (c_.toggle_panel) c_.toggle_panel();
}

void WinkitHost::ShowRooms(const std::string& room) {
  StepCanvasAside();
  if (c_.show_rooms) {
    c_.show_rooms(room);
  } else {
    Log("rooms: not_available_yet (no rooms window in this build)");
  }
}

bool WinkitHost::RoomsShowing() { return c_.rooms_showing && c_.rooms_showing(); }

void WinkitHost::StepCanvasAside() {
  if (!c_.canvas_aside) return;
  auto aside = c_.canvas_aside;
  if (c_.task) {
    c_.task(aside);
  } else {
    aside();
  }
}

bool WinkitHost::LookingAtCompanion() {
  // Every probe is asked, in order, even when an earlier one already decides.
  bool visible = false, focused = false;
  c_.app->RunSync([&] {
    visible = c_.panel_visible && c_.panel_visible();
    focused = c_.panel_focused && c_.panel_focused();
  });
  shellcore::Core* core = core_.load();
  // Before SetCore the panel counts as being on the Companion.
  const bool on_companion = core ? core->PanelOnCompanion() : true;
  const bool rooms = c_.rooms_on_companion && c_.rooms_on_companion();
  const bool canvas = c_.canvas_looking && c_.canvas_looking();
  return (visible && focused && on_companion) || rooms || canvas;
}

}  // namespace quiv::app
