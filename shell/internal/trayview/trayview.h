// Turns a snapshot of the app's state into the tray menu's fifteen items, the tooltip, the drafts dot
// and the tray marks. Pure: no state, no window shell.
#pragma once

#include <string>
#include <vector>

#include "internal/winkit/winkit.h"

namespace quiv::trayview {

using Item = winkit::MenuItem;

struct UpdateView {
  std::string state;  // "off", "idle", "checking", "downloading", "available", "ready", "required", ...
  std::string busy;   // "call", "recording", "workbench", "hands", or empty
  bool mark = false;
};

struct Mark {
  bool draft_dot = false;
  bool unread = false;
  bool update = false;
  bool operator==(const Mark&) const = default;
};

struct View {
  std::string auth;
  std::string droplet;
  long long drafts = 0;
  bool quiet_today = false;
  std::string summon_key;
  std::string goos;
  bool have_status = false;
  bool hands_offered = false;
  bool hands_paused = false;
  bool wake_on = false;
  bool wake_paused = false;
  bool immersive = false;
  std::string immersive_key;
  bool unread = false;
  bool updates_on = false;
  UpdateView update;
};

std::vector<Item> Build(const View& v);
std::string Tooltip(const View& v);
bool Dot(const View& v);
Mark MarkOf(const View& v);
std::string StatusKey(const View& v);

}  // namespace quiv::trayview
