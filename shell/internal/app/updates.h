// The app's update start-up: the coordinator and controller over the package manager's glue, the
// busy sources (a call, a recording, the daemon's own work), the update host the pages and the tray
// see, the resume after an install and the check for a daemon older than its installed program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/app/bridge.h"
#include "internal/clock/clock.h"
#include "internal/helper/helper.h"
#include "internal/nodelink/caller.h"
#include "internal/trayview/trayview.h"
#include "internal/updatehost/updatehost.h"
#include "internal/updater/updater.h"
#include "internal/upkit/upkit.h"

namespace quiv::app {

struct UpdatesConfig {
  std::string support_dir;  // empty: updates stay off
  std::string version;      // this build's version
  std::string program;      // the app's own program file; empty: unknown
  std::string socket;       // the daemon's socket, for the gone test
  std::string unit;         // the daemon's unit
  std::string systemctl = "/usr/bin/systemctl";
  nodelink::Caller* call = nullptr;
  std::function<bool()> call_busy;
  std::function<bool()> recording;
  std::function<void(std::string_view name, std::string_view json)> emit;
  std::function<void()> tray_refresh;
  std::function<void(std::function<void()>)> task;
  std::shared_ptr<clock::Clock> clock;
  std::function<void(std::string_view)> logf;
};

class Updates final : public BridgeUpdate {
 public:
  // None without a support folder (logged): the Bridge then answers "update_off" itself.
  static std::unique_ptr<Updates> Start(UpdatesConfig c);
  ~Updates() override;

  // The tray's view of the state, and its "updates" item: install what is there, else check.
  trayview::UpdateView View();
  void TrayAction();
  updater::Controller& Controller() { return *ctl_; }
  updatehost::Host& Host() { return *host_; }
  void Close();

  // BridgeUpdate
  base::Status Check() override { return host_->Check(); }
  base::Status Install(const base::Context& ctx) override { return host_->Install(ctx); }
  void Resay() override { host_->Resay(); }
  base::Status SetAuto(bool on) override { return host_->SetAuto(on); }

 private:
  explicit Updates(UpdatesConfig c) : c_(std::move(c)) {}
  void Resume();
  void Log(std::string_view l) const {
    if (c_.logf) c_.logf(l);
  }

  UpdatesConfig c_;
  std::unique_ptr<helper::Units> units_;
  std::unique_ptr<updater::StatusReader> status_;
  std::unique_ptr<updater::Coordinator> coord_;
  std::unique_ptr<upkit::Glue> glue_;
  std::unique_ptr<updater::Controller> ctl_;
  std::unique_ptr<updatehost::Host> host_;
  std::function<void()> unsubscribe_;
};

}  // namespace quiv::app
