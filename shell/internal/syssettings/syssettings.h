// Opens the desktop's settings panes for the microphone and for notifications. The command lines are
// fixed here: nothing a page sends becomes part of one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::syssettings {

// Which desktop's own settings program opens a pane: chosen by XDG_CURRENT_DESKTOP, a list of names
// separated by colons ("ubuntu:GNOME", "KDE"), the first one known here winning.
enum class Desktop { kOther, kGnome, kKde };
Desktop DesktopOf(std::string_view xdg_current_desktop);

enum class Pane { kMic, kNotify };

// A program's name (looked up on $PATH) and its fixed arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// The desktop's own page for the pane: GNOME's "gnome-control-center sound" and "notifications",
// KDE Plasma's "systemsettings kcm_pulseaudio" and "kcm_notifications"; none on any other desktop.
std::optional<Command> PaneCommand(Desktop desktop, Pane pane);

// Starts the command and returns without waiting for it; the error is the start error. The child is
// not left behind as a zombie: it is handed to init.
base::Status Start(const std::string& program, const std::vector<std::string>& args);
// Runs the command and waits; the error is the start error or a non-zero exit.
base::Status Run(const std::string& program, const std::vector<std::string>& args);

// The first of `names` found as an executable file on $PATH, as a full path; empty when none is.
std::string Find(std::string_view name);

// Opens the pane on the desktop XDG_CURRENT_DESKTOP names: the program is started as a child of its
// own, with no shell between, and not waited for (the desktop's settings window stays open as long as
// the user keeps it). The error says what the user can do instead when this desktop has no page we
// know, when its settings program is not installed, or when it could not be started.
base::Status Open(Pane pane, std::string_view xdg_current_desktop);
base::Status OpenMic(std::string_view xdg_current_desktop);
base::Status OpenNotify(std::string_view xdg_current_desktop);

}  // namespace quiv::syssettings
