// When the app shows its panel by itself: once shortly after a launch by the user, and whenever the
// user opens the app again while none of its windows is on screen. Also the one-time messages of
// the first launch, and the marker of the one owed until the panel is next shown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/winkit/winkit.h"

namespace quiv::app {

// (title, body) of a first-run message from the copy table.
std::pair<std::string, std::string> FirstRunWords(std::string_view key);
// Shows the message and waits for it; nothing for an empty key or no app. Never from the main thread.
void SayFirstRun(winkit::App* app, std::string_view key);

// "app-login.say" in the support folder: owed once the login item was added, said when the panel
// is next shown.
struct LoginNote {
  std::string path;  // empty: no marker, no message
  void Arm() const;
  // Says "update.firstrun_login" when this call's delete of the marker succeeded: once, however
  // many callers race.
  void SayIfArmed(winkit::App* app) const;
};
LoginNote NewLoginNote(std::string_view support_dir);

struct FirstOpenConfig {
  bool test_build = true;
  bool login_launch = false;  // the session started the app as a login item
  std::function<const char*(const char*)> env;
  clock::Clock* clock = nullptr;
  std::function<void(std::string_view)> log;
  std::function<void(std::string_view reason)> show_panel;
  // For each of the app's windows: is it visible or minimised.
  std::function<std::vector<bool>()> windows_there;
  std::function<void(std::function<void()>)> task;  // runs fn in a task of its own
};

class FirstOpen {
 public:
  explicit FirstOpen(FirstOpenConfig c);
  ~FirstOpen();
  // The reopen event: shows the panel when nothing of the app is on screen.
  void Reopen(const winkit::AppEventInfo& info);
  // The application-started event: the launch show, when due, 600 ms later.
  void Started();
  bool LaunchShowDue() const { return launch_; }

 private:
  FirstOpenConfig c_;
  bool launch_ = false;
  std::shared_ptr<clock::Timer> timer_;
};

}  // namespace quiv::app
