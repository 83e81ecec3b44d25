// What the app starts once the window shell reports it started, each in a task of its own: the
// start-up tasks (the microphone's and notifications' first log lines, the notification router, the
// test build's sample banner) and the first launch's registration of the daemon's unit and the
// app's login item; and the desktop notifications behind the router: the freedesktop client on the
// session bus and the poster over it, which keeps each category's buttons (the protocol has none).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/fdnotify/fdnotify.h"
#include "internal/helper/helper.h"
#include "internal/nodelink/caller.h"
#include "internal/notifier/notifier.h"
#include "internal/notifyauth/notifyauth.h"
#include "internal/voicecap/voicecap.h"
#include "internal/winkit/winkit.h"

namespace quiv::app {

using Logf = std::function<void(std::string_view)>;

// The router's poster: the freedesktop poster, with the typed reply's hardening reported in the log
// (a failed hardening never fails the registration).
class NoticePoster final : public notifier::Poster, public notifier::ReplyPoster, public notifier::Remover {
 public:
  NoticePoster(fdnotify::Poster* inner, Logf logf,
               std::function<base::Status(std::string_view)> harden = nullptr,
               std::function<int(std::string_view)> options = nullptr);
  base::Result<bool> Authorized() override { return inner_->Authorized(); }
  base::Status Post(const std::string& id, const std::string& title, const std::string& body,
                    const std::string& category, const notifier::Data& data) override {
    return inner_->Post(id, title, body, category, data);
  }
  base::Status Register(const std::string& category, const std::vector<notifier::Action>& actions) override {
    return inner_->Register(category, actions);
  }
  base::Status RegisterWithReply(const std::string& category, const std::vector<notifier::Action>& actions,
                                 const std::string& placeholder, const std::string& button) override;
  base::Status RemoveDelivered(const std::string& id) override { return inner_->RemoveDelivered(id); }

 private:
  fdnotify::Poster* inner_;
  Logf logf_;
  std::function<base::Status(std::string_view)> harden_;
  std::function<int(std::string_view)> options_;
};

struct NoticesConfig {
  std::string address;                   // a D-Bus address; empty: the session bus
  std::chrono::milliseconds wait{5000};  // each daemon call of the router
  std::string app_name;                  // the notices' app name
  std::string desktop_entry;             // named in every notice's hints
  std::string support_dir;               // the remembered flags; empty: in memory
  std::string channel, version;
  nodelink::Caller* call = nullptr;
  notifier::Host* host = nullptr;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  Logf logf;
};

// The notification router over the desktop's notification server. Without a session bus (or with no
// server) the router still runs: the pages show the notices themselves.
class Notices {
 public:
  explicit Notices(NoticesConfig c);
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  notifier::Router& Router() { return *router_; }
  // The test build's sample: a draft notice with its buttons and no data.
  base::Status PostSample();
  // Answers stop reaching the router; its background calls are waited for.
  void Close();

 private:
  NoticesConfig c_;
  std::unique_ptr<fdnotify::Client> client_;
  std::unique_ptr<fdnotify::Poster> fd_;
  std::unique_ptr<NoticePoster> poster_;
  std::unique_ptr<notifyauth::Native> native_;
  std::unique_ptr<notifier::Router> router_;
  std::shared_ptr<std::atomic<notifier::Router*>> answers_;
};

struct AfterStartConfig {
  bool test_build = true;
  std::function<const char*(const char*)> env;
  voicecap::Backend* mic = nullptr;  // none: the authorization reads "unknown"
  Notices* notices = nullptr;
  Logf logf;
};

// The microphone's authorization and (when asked for) device lines, the router's start, and the test
// build's two switches.
void AfterStart(const AfterStartConfig& c);

struct FirstLaunchConfig {
  bool test_build = true;
  std::string support_dir;  // the markers' folder
  std::string program;      // the app's own program file
  std::string config_home;  // $XDG_CONFIG_HOME (or ~/.config)
  std::string unit;         // the daemon's unit name
  helper::Login* login = nullptr;
  std::function<bool(const std::string&)> installed;  // null: helper::Installed
  std::function<bool()> panel_visible;
  std::function<void()> arm_login_note;
  std::function<void()> say_login_note;
  std::function<void(std::string_view key)> notice;  // the first-run message
  Logf logf;
};

// The daemon's unit and the app's login item on the first launch of a release build; nothing at all
// in a test build.
void FirstLaunchHelper(const FirstLaunchConfig& c);

}  // namespace quiv::app
