/*
 * Builds the update machinery as a chain, in which each part gets raw pointers to, or callbacks
 * into, parts built before it. The status reader feeds one busy test, which the coordinator and
 * the controller share; the package manager's glue carries out installs and checks, and the host
 * passes the state on to the pages and the tray. The object returned by Start owns all these
 * parts, so the callbacks hold only while it lives. Start then runs Resume, in a task if it has
 * one, and last starts the glue or turns the controller off.
 */
#include "internal/app/updates.h"

#include <filesystem>

namespace quiv::app {

namespace fs = std::filesystem;

std::unique_ptr<Updates> Updates::Start(UpdatesConfig c) {
  if (c.support_dir.empty()) {
    if (c.logf) c.logf("update: no support folder, updates stay off: shell: no configuration folder");
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it. The argument is moved from here;
  // the rest of Start reads the settings through cfg.
  std::unique_ptr<Updates> u(new Updates(std::move(c)));
  UpdatesConfig& cfg = u->c_;
  if (!cfg.clock) cfg.clock = clock::Real();
  // Wraps the logger so that the parts below can call it without testing for an empty one.
  auto logf = [logf = cfg.logf](std::string_view l) {
    if (logf) logf(l);
  };

  // The busy sources: a call, a recording, the daemon's own work.
  updater::StatusReader::Config sc;
  sc.link = cfg.call;
  sc.clock = cfg.clock;
  u->status_ = std::make_unique<updater::StatusReader>(sc);
  updater::Sources sources;
  sources.call = cfg.call_busy;
  sources.recording = cfg.recording;
  updater::StatusReader* status = u->status_.get();
  sources.status = [status] { return status->Read(); };
  auto busy = [sources] { return sources.Reason(); };

  // The daemon's unit, the hands helper and the daemon's program beside the app's.
  helper::Units::Config uc;
  uc.label = cfg.unit;
  uc.systemctl = cfg.systemctl;
  u->units_ = std::make_unique<helper::Units>(uc);
  // With the program at /opt/q/bin/app, bin is /opt/q/bin and the share folder below becomes
  // /opt/q/share/quivlets-node. An unknown program leaves bin empty: stop_hands stays unset and
  // share_dir is empty.
  const fs::path bin = cfg.program.empty() ? fs::path() : fs::path(cfg.program).parent_path();
  updater::Coordinator::Config cc;
  cc.marker_path = cfg.support_dir + "/update-pending.json";
  cc.version = cfg.version;
  cc.helper = std::make_shared<upkit::UnitHelper>(u->units_.get());
  const std::string socket = cfg.socket;
  cc.gone = [socket](const base::Context& ctx) {
    return updatehost::Gone(ctx, socket, std::chrono::seconds(10));
  };
  if (!bin.empty()) {
    const std::string hands = (bin / "quivlets-hands").string();
    cc.stop_hands = [hands](const base::Context& ctx) {
      return updater::StopProcessesAt(ctx, hands, std::chrono::seconds(5));
    };
  }
  cc.busy = busy;
  cc.logf = logf;
  cc.clock = cfg.clock;
  u->coord_ = std::make_unique<updater::Coordinator>(cc);

  // The package manager's glue: the version file in <prefix>/share/quivlets-node.
  upkit::Glue::Config gc;
  gc.share_dir = bin.empty() ? std::string() : (bin.parent_path() / "share" / "quivlets-node").string();
  gc.running_version = cfg.version;
  gc.program = cfg.program;
  gc.clock = cfg.clock;
  u->glue_ = std::make_unique<upkit::Glue>(gc);
  upkit::Glue* glue = u->glue_.get();

  updater::Controller::Config ctl;
  ctl.coord = u->coord_.get();
  ctl.busy = busy;
  ctl.trigger = [glue, logf] {
    if (auto st = glue->Install(); !st) logf("update: install: " + st.error().Text());
  };
  ctl.host = glue->FeedHost();
  ctl.current = cfg.version;
  ctl.last_check = [glue] { return glue->LastCheck(); };
  ctl.wait_file = cfg.support_dir + "/update-waiting.json";
  ctl.clock = cfg.clock;
  ctl.logf = logf;
  u->ctl_ = std::make_unique<updater::Controller>(ctl);
  updater::Controller* controller = u->ctl_.get();

  updatehost::Host::Config hc;
  hc.ctl = controller;
  hc.check = [glue] { return glue->CheckForUpdates(); };
  hc.set_auto = [glue](bool on) { return glue->SetAutomatic(on); };
  hc.emit = cfg.emit;
  hc.tray = cfg.tray_refresh;
  hc.task = cfg.task;
  u->host_ = std::make_unique<updatehost::Host>(hc);
  u->unsubscribe_ = u->host_->Start();

  // The resume and the stale check may take minutes: a task of their own.
  Updates* self = u.get();
  // Without a task runner Resume runs inline, so Start does not go on to the glue until it has
  // returned.
  if (cfg.task) {
    cfg.task([self] { self->Resume(); });
  } else {
    self->Resume();
  }

  // The controller goes to Idle before the glue starts with hooks into it. An unconfigured glue or
  // a failed start ends in Off, yet the object is still returned, so callers get a working host
  // either way.
  if (glue->Configured()) {
    controller->Idle();
    if (auto st = glue->Start(upkit::HooksFor(controller, logf)); !st) {
      logf("update: upkit did not start: " + st.error().Text());
      controller->Off();
    }
  } else {
    logf("update: upkit linked=true configured=false: no updater in this build");
    controller->Off();
  }
  return u;
}

Updates::~Updates() { Close(); }

// Clearing the function makes a second call harmless, as when the destructor follows an explicit
// Close.
void Updates::Close() {
  if (unsubscribe_) unsubscribe_();
  unsubscribe_ = nullptr;
}

// A failed resume is logged but does not end the method, since the daemon's age has to be checked
// in any case. The notes are shown only if the coordinator reports both a resume and an actual
// update.
void Updates::Resume() {
  auto [out, st] = coord_->Resume(base::Context::Background());
  if (!st) Log("update: resume: " + st.error().Text());
  if (out.resumed) {
    Log("update: back after " + out.from + " -> " + out.now);
    if (out.updated) host_->SetUpdated(c_.version, updater::ReadNotes(glue_->NotesPath()));
  }
  // Then, whatever the resume gave, the daemon's own age.
  const std::string daemon =
      c_.program.empty() ? std::string() : (fs::path(c_.program).parent_path() / "quivlets-rader").string();
  updatehost::StaleCycle::Config sc;
  sc.program = daemon;
  sc.call = c_.call;
  sc.coord = coord_.get();
  sc.clock = c_.clock;
  sc.task = c_.task;
  sc.logf = c_.logf;
  updatehost::StaleCycle::New(sc)->Run();
}

trayview::UpdateView Updates::View() {
  auto s = ctl_->Get();
  return trayview::UpdateView{s.state, s.busy, ctl_->Mark()};
}

// Acts on the state read once at the start: "ready", "required" and "available" install through
// the controller, and any other state asks the host for a check. A failed install does not fall
// through to a check.
void Updates::TrayAction() {
  const std::string state = ctl_->Get().state;
  if (state == "ready" || state == "required" || state == "available") {
    if (auto st = ctl_->InstallNow(base::Context::Background()); !st)
      Log("update: tray restart: " + st.error().Text());
    return;
  }
  if (auto st = host_->Check(); !st) Log("update: check: " + st.error().Text());
}

}  // namespace quiv::app
