/*
 * Builds the tray menu, tooltip and marks from one View, keeping no state between calls. StatusKey
 * picks the status line, which Tooltip and the first menu item share, so the two agree. SignedIn
 * gates the account items in Build as well as the drafts dot and the unread mark, while the
 * updates line and the update mark ignore it. Build hides an item that does not apply instead of
 * leaving it out, so positions stay fixed.
 */
#include "internal/trayview/trayview.h"

#include "pkg/nodeapi/types.h"

#include "internal/keybinder/keybinder.h"
#include "internal/shellcopy/shellcopy.h"

namespace quiv::trayview {
namespace {

using shellcopy::T;

// Needs a status as well as the signed-in word: an auth value left over while have_status is false
// does not count.
bool SignedIn(const View& v) { return v.have_status && v.auth == nodeapi::StatusAuthState::kSignedIn; }

Item Entry(std::string id, std::string label, bool enabled, bool hidden) {
  Item it;
  it.id = std::move(id);
  it.label = std::move(label);
  it.enabled = enabled;
  it.hidden = hidden;
  return it;
}

Item Separator(std::string id) {
  Item it = Entry(std::move(id), "", false, false);
  it.separator = true;
  return it;
}

// An empty key leaves the label bare, with no empty brackets. On linux "option+space" gives "Open
// Companion (Alt+Space)".
std::string WithKey(std::string label, const std::string& key, const std::string& goos) {
  if (!key.empty()) label += " (" + keybinder::Display(key, goos) + ")";
  return label;
}

// The state decides first. The last line catches idle, failed, empty and unknown states: there
// updates_on both shows and enables the item, while "off" hides it whatever updates_on says.
Item Updates(const View& v) {
  const std::string& s = v.update.state;
  const std::string& busy = v.update.busy;
  if (s == "off") return Entry("updates", T("menu.updates"), false, true);
  if (s == "checking") return Entry("updates", T("update.checking"), false, false);
  if (s == "ready" || s == "required") {
    // Just these four words form a text key and block the restart. Another value, such as "sleep",
    // falls through to the enabled restart line.
    if (busy == "call" || busy == "recording" || busy == "workbench" || busy == "hands") {
      return Entry("updates", T("update.busy_" + busy), false, false);
    }
    return Entry("updates", T("update.restart"), true, false);
  }
  if (s == "available") {
    return Entry("updates", T("update.line_available") + " \u00b7 " + T("update.see_it"), true, false);
  }
  if (s == "installing") return Entry("updates", T("update.tray_installing"), false, false);
  if (s == "downloading") return Entry("updates", T("update.downloading"), false, false);
  return Entry("updates", T("menu.updates"), v.updates_on, !v.updates_on);
}

}  // namespace

std::string StatusKey(const View& v) {
  if (!v.have_status) return "menu.status.finding";
  using Droplet = nodeapi::DropletState;
  // Tested before the droplet, so signed out with "connected" still reads as signed out. Droplet
  // words not matched below, such as "resolving" or an empty one, end in "finding".
  if (v.auth != nodeapi::StatusAuthState::kSignedIn) return "menu.status.out";
  if (v.droplet == Droplet::kConnected) return "menu.status.on";
  if (v.droplet == Droplet::kAway) return "menu.status.away";
  if (v.droplet == Droplet::kNone) return "menu.status.none";
  if (v.droplet == Droplet::kAsleep) return "menu.status.asleep";
  if (v.droplet == Droplet::kProvisioning || v.droplet == Droplet::kNoAddress)
    return "menu.status.provisioning";
  return "menu.status.finding";
}

std::string Tooltip(const View& v) { return T(StatusKey(v)); }

bool Dot(const View& v) { return SignedIn(v) && v.drafts > 0; }

Mark MarkOf(const View& v) {
  Mark m;
  m.draft_dot = Dot(v);
  m.unread = v.unread && SignedIn(v);
  // An empty state means no update state is known yet, so the mark needs a state that is neither
  // empty nor "off".
  m.update = v.update.mark && !v.update.state.empty() && v.update.state != "off";
  return m;
}

std::vector<Item> Build(const View& v) {
  const bool in = SignedIn(v);
  std::vector<Item> items;
  items.reserve(15);
  items.push_back(Entry("status", T(StatusKey(v)), false, false));
  items.push_back(Separator("sep-a"));
  items.push_back(Entry("open", WithKey(T("menu.open"), v.summon_key, v.goos), true, false));
  items.push_back(Entry("rooms", T("menu.rooms"), in, !in));
  const bool canvas = in && v.immersive;
  items.push_back(Entry("immersive", WithKey(T("menu.immersive"), v.immersive_key, v.goos), canvas, !canvas));

  std::string drafts;
  if (v.drafts == 1) {
    drafts = T("menu.drafts.one");
  } else if (v.drafts < 2) {
    drafts = T("menu.drafts.none");
  } else {
    drafts = T("menu.drafts.many", {"n", std::to_string(v.drafts)});
  }
  const bool show_drafts = in && v.drafts > 0;
  items.push_back(Entry("drafts", drafts, show_drafts, !show_drafts));

  Item quiet = Entry("quiet", T("menu.quiet"), in, !in);
  quiet.checkbox = true;
  quiet.checked = v.quiet_today;
  items.push_back(quiet);

  // Hidden entries still hold their place with an empty label, which keeps "updates" at index 11
  // in every case.
  if (!in || !v.wake_on) {
    items.push_back(Entry("wake", "", false, true));
  } else {
    items.push_back(Entry("wake", T(v.wake_paused ? "menu.wake.resume" : "menu.wake.pause"), true, false));
  }

  if (!in || !v.hands_offered) {
    items.push_back(Entry("hands", "", false, true));
  } else if (v.hands_paused) {
    // Paused hands stay visible but disabled: the line reports the pause and cannot be clicked to
    // end it.
    items.push_back(Entry("hands", T("menu.hands.paused"), false, false));
  } else {
    items.push_back(Entry("hands", T("menu.hands.pause"), true, false));
  }

  items.push_back(Separator("sep-b"));
  items.push_back(Entry("settings", T("menu.settings"), true, false));
  items.push_back(Updates(v));
  items.push_back(Entry("sign-out", T("menu.sign_out"), in, !in));
  items.push_back(Separator("sep-c"));
  items.push_back(Entry("quit", T("menu.quit"), true, false));
  return items;
}

}  // namespace quiv::trayview
