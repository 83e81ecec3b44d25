// The app entry's own small functions: the three launch-agent switches, the log set-up, the panel
// frame's path, the smoke switch, the talk counter and the panel's closing hook. main.cc joins them
// with the real window shell; the tests drive them over the fake.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/winkit/winkit.h"

namespace quiv::app {

// What the three switches ask of the system's service manager about the daemon's launch agent.
class LaunchAgent {
 public:
  virtual ~LaunchAgent() = default;
  // "not_registered", "enabled", "requires_approval", "not_found" or "unsupported".
  virtual std::string Status(std::string_view plist) = 0;
  virtual base::Status Register(std::string_view plist) = 0;
  virtual base::Status Unregister(std::string_view plist) = 0;
};

// The agent seam of a build without a service manager behind it: every status is "unsupported"
// and every change fails with "helper: no service manager in this build".
std::unique_ptr<LaunchAgent> NoServiceManager();

// "--register-helper", "--unregister-helper" and "--helper-status" (args[1]; args[2] names the
// property list, else `default_plist`). Answers the exit status when it handled the command line,
// nullopt when the app should start. Opens no display.
std::optional<int> HelperCLI(const std::vector<std::string>& args, std::string_view default_plist,
                             LaunchAgent& agent, std::ostream& out, std::ostream& err);

// "--help" (or "-h") and "--version" as args[1], before anything else: a person asking about the app
// gets an answer and exit 0, with no display opened and no file made. Any other command line is for
// the app to start with (nullopt).
std::optional<int> InfoCLI(const std::vector<std::string>& args, std::string_view app_name,
                           std::string_view version, std::ostream& out);

// "<support>/panel-frame.json", or empty without a support folder.
std::string PanelFramePath(std::string_view support_dir);

// The smoke switch's seconds: a positive decimal count (over 86,400 counts as 86,400); anything
// else, unset or empty is nullopt.
std::optional<int> SmokeSeconds(const char* value);

// Arms the three smoke timers on `clock`: show at 2 s, hide at 4 s, quit at `seconds` s, each
// logged first. The timers are kept in `keep`.
void ArmSmoke(clock::Clock& clock, int seconds, const std::function<void(std::string_view)>& log,
              std::function<void()> show, std::function<void()> hide, std::function<void()> quit,
              std::vector<std::shared_ptr<clock::Timer>>& keep);

// The live talk count: raised when a talk starts, lowered when it ends, never below zero.
class TalkCounter {
 public:
  void Started() { live_.fetch_add(1); }
  void Ended() {
    int now = live_.load();
    while (now > 0 && !live_.compare_exchange_weak(now, now - 1)) {
    }
  }
  int Live() const { return live_.load(); }

 private:
  std::atomic<int> live_{0};
};

// Closing the panel only hides it: the hook runs `hide` and cancels the close.
void HidePanelOnClose(winkit::Window& panel, std::function<void()> hide);

}  // namespace quiv::app
