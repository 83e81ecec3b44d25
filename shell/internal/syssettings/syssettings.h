// Opens the desktop's settings panes for the microphone and for notifications. The command lines are
// fixed here: nothing a page sends becomes part of one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::syssettings {

inline const base::Error kErrNoProgram =
    base::Error::Sentinel("syssettings: no settings program for this on this desktop");

// Starts the command and returns without waiting for it; the error is the start error. The child is
// not left behind as a zombie: it is handed to init.
base::Status Start(const std::string& program, const std::vector<std::string>& args);
// Runs the command and waits; the error is the start error or a non-zero exit.
base::Status Run(const std::string& program, const std::vector<std::string>& args);

// The first of `names` found as an executable file on $PATH, as a full path; empty when none is.
std::string Find(std::string_view name);

// The sound settings: the first found of "gnome-control-center sound", "systemsettings
// kcm_pulseaudio" and "pavucontrol", started without waiting.
base::Status OpenMic();
// The notification settings: "gnome-control-center notifications", else "systemsettings
// kcm_notifications", run to their end; the last one's error is returned.
base::Status OpenNotify();

}  // namespace quiv::syssettings
