// The entry's use of the start-up parts: the desktop notifications and their router, the update
// start-up, the login record and the first launch, and the turning tray mark. Built once by the
// Shell (its hooks exist before the parts, so the router and the host can be told about them early);
// Started runs from the application-started handler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/app/bridge.h"
#include "internal/app/entry.h"
#include "internal/app/firstopen.h"
#include "internal/app/host.h"
#include "internal/app/startup.h"
#include "internal/app/updates.h"
#include "internal/helper/helper.h"
#include "internal/nodelink/link.h"
#include "internal/shellcore/shellcore.h"
#include "internal/shellspin/layer.h"
#include "internal/shellspin/spin.h"

namespace quiv::app {

struct StartupWiring {
  bool test_build = true;
  std::string channel, version, app_name;
  std::string unit;  // the daemon's unit; also the desktop entry's name without ".service"
  std::string systemctl = "/usr/bin/systemctl";
  std::string program;  // the app's own program file
  std::function<const char*(const char*)> env;
  Logf logf;
  std::string support_dir;
  nodelink::Paths paths;
  std::string notify_address;  // empty: the session bus
  std::chrono::milliseconds notify_wait{5000};
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<clock::Clock> clock;
  winkit::App* app = nullptr;
  winkit::Tray* tray = nullptr;
  WinkitHost* host = nullptr;
  shellcore::Core* core = nullptr;
  Bridge* bridge = nullptr;
  TalkCounter* talks = nullptr;
  nodelink::Caller* caller = nullptr;
  voicecap::Backend* mic = nullptr;
  std::function<bool()> call_busy;
  std::function<bool()> panel_visible;  // any thread
  LoginNote login_note;
  TrayPictures pictures;
  std::function<bool()> reduce_motion;  // main thread
};

class Startup {
 public:
  Startup();
  ~Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // Builds the parts; the hooks below reach them from then on.
  void Build(StartupWiring w);
  // The controller, when it is built after these parts: before Started.
  void SetCore(shellcore::Core* core) { w_.core = core; }
  // The application started: the update start-up here, the two start-up tasks in tasks of their own.
  void Started();
  void Close();

  // Hooks for the router, the host and the Bridge; each does nothing until Build. Listen adds the
  // notification router's and the spinner's listeners to the app's events, for once they are built.
  void Listen(nodelink::Events& events);
  void OnEvent(const std::string& name, const std::string& data);
  void SpinStop(const std::string& reason);
  void SpinEvent(const std::string& name, const std::string& data);
  void SetWorking(bool on);
  bool SpinRest(const std::string& png);

  Notices* TheNotices() { return notices_.get(); }
  Updates* TheUpdates() { return updates_.get(); }
  shellspin::Spin* TheSpin() { return spin_.get(); }

 private:
  class Host;
  class LoginSwitch;
  class UpdateSeam;
  StartupWiring w_;
  std::unique_ptr<Host> notice_host_;
  std::unique_ptr<Notices> notices_;
  std::unique_ptr<Updates> updates_;
  std::unique_ptr<UpdateSeam> update_seam_;
  std::unique_ptr<helper::Units> units_;
  std::unique_ptr<helper::Login> login_;
  std::unique_ptr<LoginSwitch> login_switch_;
  std::unique_ptr<shellspin::TrayLayer> layer_;
  std::unique_ptr<shellspin::Spin> spin_;
  std::atomic<bool> built_{false};
};

}  // namespace quiv::app
