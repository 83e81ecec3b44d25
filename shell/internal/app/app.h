// The desktop app's own pieces of start-up: its build identity and folders, the options its panel and
// rooms windows are asked with, and the reading of the user's chosen microphone from the daemon's
// settings.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/nodelink/caller.h"
#include "internal/winkit/winkit.h"

namespace quiv::app {

// The build channel fixed at link time: "release" makes a release build, anything else a test build.
std::string_view BuildChannel();

// "Quivlets Node", or "Quivlets Node (test)" in a test build.
std::string AppName(std::string_view channel);
// "shell.log", or "shell-test.log" in a test build.
std::string LogFileName(std::string_view channel);

using Env = std::function<std::optional<std::string>(const char*)>;
// The app's support folder: $XDG_CONFIG_HOME (when absolute, else ~/.config) joined with the app name;
// empty when there is no home (the markers are then kept in memory).
std::string SupportDir(std::string_view app_name, const Env& env);

// The options of the panel (hidden, frameless, on top, at the saved size) and of the rooms window (at
// "/#/rooms", or at one room). `goos` is the build target's word; "darwin" keeps the panel clear.
winkit::WindowOptions PanelOptions(std::string_view goos, int width, int height);
winkit::WindowOptions RoomsOptions(std::string_view goos, std::string_view room);

// The microphone service as the start-up sees it.
class MicChooser {
 public:
  virtual ~MicChooser() = default;
  // The user's chosen capture device, passed on byte for byte: the device layer checks it.
  virtual void SetMic(const std::string& uid, const std::string& name) = 0;
};

// Calls `settings.get` (waiting at most `wait`) and hands the result to TakeMicPref; a failed call
// changes nothing.
void ReadMicPref(MicChooser& mic, nodelink::Caller& call,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
// A settings record with a text "mic_uid" sets the microphone (with "mic_name", or "" when it is
// absent or null); anything else changes nothing.
void TakeMicPref(MicChooser& mic, std::string_view settings_json);
void TakeMicPref(MicChooser& mic, const nodeapi::Settings& settings);

}  // namespace quiv::app
