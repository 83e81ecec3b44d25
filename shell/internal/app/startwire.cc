/*
 * Builds the app's start-up parts and connects them to the host, Bridge, tray and daemon link.
 * Build must come first: it makes the notices, the login record, the update seam and the tray
 * mark, then sets built_. Started returns at once without that flag; with it, it starts the
 * updates in place and hands the slower start-up and first launch work to the executor. Daemon
 * events and the panel's heartbeat then flow through Listen, OnEvent and the Spin methods, which
 * drop whatever arrives before built_ is set. The parts refer to each other by plain pointer, so
 * Close stops them but destroys none.
 */
#include "internal/app/startwire.h"

#include "pkg/nodeapi/methods.h"

#include <cstdlib>
#include <filesystem>

#include "internal/shellspin/frames.h"

namespace quiv::app {

namespace fs = std::filesystem;

// The router's view of the app: the pages, the panel and the rooms window through the host.
class Startup::Host final : public notifier::Host,
                            public notifier::PanelOpener,
                            public notifier::RoomsOpener,
                            public notifier::RoomsProbe,
                            public notifier::KeyChecker,
                            public notifier::CanvasAside {
 public:
  explicit Host(WinkitHost* h) : h_(h) {}
  void EmitFace(const std::string& name, const std::string& text) override { h_->EmitFace(name, text); }
  void ShowPanel() override { h_->ShowPanelFor("notify"); }
  void ShowPanelFor(const std::string& reason) override { h_->ShowPanelFor(reason); }
  void ShowRooms(const std::string& room) override { h_->ShowRooms(room); }
  bool RoomsShowing() override { return h_->RoomsShowing(); }
  bool LookingAtCompanion() override { return h_->LookingAtCompanion(); }
  void StepCanvasAside() override { h_->StepCanvasAside(); }

 private:
  WinkitHost* h_;
};

// The settings' "Open at login" switch over the login record.
class Startup::LoginSwitch final : public BridgeLogin {
 public:
  explicit LoginSwitch(helper::Login* l) : l_(l) {}
  std::string Set(bool on) override { return l_->Set(on); }
  std::string State() override { return l_->State(); }

 private:
  helper::Login* l_;
};

// The Bridge's update seam from before the start: "update_off" until the updates started.
class Startup::UpdateSeam final : public BridgeUpdate {
 public:
  // Null puts the seam back to answering kErrOff, which is how Close cuts the Bridge off from the
  // updates.
  void Set(Updates* u) { u_.store(u); }
  base::Status Check() override { return U() ? U()->Check() : base::Fail(updatehost::kErrOff); }
  base::Status Install(const base::Context& ctx) override {
    return U() ? U()->Install(ctx) : base::Fail(updatehost::kErrOff);
  }
  void Resay() override {
    if (U()) U()->Resay();
  }
  base::Status SetAuto(bool on) override { return U() ? U()->SetAuto(on) : base::Fail(updatehost::kErrOff); }

 private:
  Updates* U() const { return u_.load(); }
  // Atomic because Started and Close change it while the Bridge may be calling in from its own
  // threads.
  std::atomic<Updates*> u_{nullptr};
};

Startup::Startup() = default;
// The owner may have called Close already, so each step in Close has to bear being run twice.
Startup::~Startup() { Close(); }

void Startup::Build(StartupWiring w) {
  w_ = std::move(w);
  auto logf = w_.logf;
  auto task = [ex = w_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };

  // The notifications.
  notice_host_ = std::make_unique<Host>(w_.host);
  NoticesConfig nc;
  nc.address = w_.notify_address;
  nc.wait = w_.notify_wait;
  nc.app_name = w_.app_name;
  std::string entry = w_.unit;
  // The desktop entry is the unit name without its 8-character suffix:
  // "com.quivlets.node.test.service" gives "com.quivlets.node.test".
  if (entry.ends_with(".service")) entry.resize(entry.size() - 8);
  nc.desktop_entry = entry;
  nc.support_dir = w_.support_dir;
  nc.channel = w_.channel;
  nc.version = w_.version;
  nc.call = w_.caller;
  // Kept as a plain pointer by the notices, so notice_host_ has to outlive notices_.
  nc.host = notice_host_.get();
  nc.clock = w_.clock;
  nc.executor = w_.executor;
  nc.logf = logf;
  notices_ = std::make_unique<Notices>(std::move(nc));

  // The login record: the daemon's unit and the app's autostart entry.
  helper::Units::Config uc;
  uc.label = w_.unit;
  uc.systemctl = w_.systemctl;
  units_ = std::make_unique<helper::Units>(uc);
  helper::Units* units = units_.get();
  const char* cfg = w_.env ? w_.env("XDG_CONFIG_HOME") : nullptr;
  const char* home = w_.env ? w_.env("HOME") : nullptr;
  // Only absolute paths count: a relative XDG_CONFIG_HOME is passed over, and HOME=/home/u then
  // gives /home/u/.config. With neither usable the string stays empty, and no autostart entry is
  // offered below.
  std::string config_home = cfg && cfg[0] == '/'
                                ? std::string(cfg)
                                : (home && home[0] == '/' ? std::string(home) + "/.config" : "");
  const std::string autostart =
      config_home.empty() ? std::string() : config_home + "/autostart/quivlets-node-shell.desktop";
  // The three callbacks hold the bare units pointer, so units_ must live as long as login_.
  login_ = std::make_unique<helper::Login>(
      w_.unit, [units](std::string_view u) { return units->AgentStatus(u); },
      [units](std::string_view u) { return units->Register(u); },
      [units](std::string_view u) { return units->Unregister(u); });
  // Only a release build offers the app's own login item: a test build starting at every login
  // would be a surprise left behind by a test run.
  if (!w_.test_build && !autostart.empty() && !w_.program.empty()) {
    // Copied so that the callbacks, which outlive this call, own their strings.
    const std::string program = w_.program;
    login_->WithApp([autostart] { return helper::MainStatus(autostart); },
                    [autostart, program] { return helper::RegisterMain(autostart, program); },
                    [autostart] { return helper::UnregisterMain(autostart); });
  }
  login_switch_ = std::make_unique<LoginSwitch>(login_.get());
  update_seam_ = std::make_unique<UpdateSeam>();
  if (w_.bridge) {
    // The Bridge gets plain pointers to both. The seam goes in now, before any updates exist, so a
    // page that asks early gets kErrOff instead of meeting a null part.
    w_.bridge->Parts().login = login_switch_.get();
    w_.bridge->Parts().update = update_seam_.get();
  }

  // The turning mark over the tray item.
  if (w_.tray && w_.app) {
    winkit::App* app = w_.app;
    winkit::Tray* tray = w_.tray;
    shellspin::TrayLayer::Config lc;
    lc.post = [app](std::function<void()> fn) { app->Post(std::move(fn)); };
    lc.set = [tray](const std::string& png) { tray->SetTemplateIcon(png); };
    lc.shown = [tray] { return tray->Shown(); };
    lc.clock = w_.clock;
    lc.task = task;
    layer_ = std::make_unique<shellspin::TrayLayer>(lc);
    const TrayPictures pictures = w_.pictures;
    shellspin::Spin::Config sc;
    sc.native = layer_.get();
    sc.rest = [pictures](bool dot) {
      // With no unread picture the plain one stands in, so a dot never leads to an empty icon.
      return dot && !pictures.unread.empty() ? pictures.unread : pictures.plain;
    };
    sc.frames = [pictures](bool dot) {
      // The same choice as in rest, so the turning frames are drawn from the picture the mark
      // comes to rest on.
      const std::string& png = dot && !pictures.unread.empty() ? pictures.unread : pictures.plain;
      return shellspin::TurnFrames(dot, shellspin::RestingPicture(png));
    };
    sc.clock = w_.clock;
    sc.logf = logf;
    spin_ = std::make_unique<shellspin::Spin>(sc);
    if (w_.reduce_motion) {
      bool reduce = false;
      // RunSync, not Post: the lambda writes to a local, and the answer is needed on the next
      // line.
      app->RunSync([&] { reduce = w_.reduce_motion(); });
      spin_->SetReduce(reduce);
    }
  }
  // Set last, because the event methods test this flag before they touch notices_ or spin_ and
  // could otherwise see them half made.
  built_.store(true);
}

void Startup::Started() {
  if (!built_.load()) return;
  auto task = [ex = w_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };

  // The updates, in the handler itself.
  UpdatesConfig uc;
  uc.support_dir = w_.support_dir;
  uc.version = w_.version;
  uc.program = w_.program;
  uc.socket = w_.paths.socket;
  uc.unit = w_.unit;
  uc.systemctl = w_.systemctl;
  uc.call = w_.caller;
  uc.call_busy = w_.call_busy;
  Bridge* bridge = w_.bridge;
  TalkCounter* talks = w_.talks;
  // Recording: a talk in progress, else the voice note the Bridge holds.
  uc.recording = [bridge, talks] {
    if (talks && talks->Live() > 0) return true;
    return bridge && bridge->NoteRecording();
  };
  winkit::App* app = w_.app;
  uc.emit = [app](std::string_view n, std::string_view j) {
    if (app) app->EmitAll(n, j);
  };
  shellcore::Core* core = w_.core;
  uc.tray_refresh = [core] {
    if (core) core->RefreshTray();
  };
  uc.task = task;
  uc.clock = w_.clock;
  uc.logf = w_.logf;
  updates_ = Updates::Start(std::move(uc));
  // Without updates the seam keeps answering kErrOff and the core gets no update view.
  if (updates_) {
    Updates* u = updates_.get();
    update_seam_->Set(u);
    if (core) {
      core->SetUpdateView([u] { return u->View(); });
      // The view is given in either case, but the tray's action only when the updates are not
      // "off" at this moment; a later change of state does not add it.
      if (u->Controller().Get().state != "off") core->SetUpdates([u] { u->TrayAction(); });
    }
  }

  AfterStartConfig ac;
  ac.test_build = w_.test_build;
  ac.env = w_.env;
  ac.mic = w_.mic;
  ac.notices = notices_.get();
  ac.logf = w_.logf;
  // The task owns a copy of the config, but the notices and mic inside are plain pointers and must
  // stay alive until it has run. Nothing here orders it against the first launch task below.
  task([ac] { AfterStart(ac); });

  FirstLaunchConfig fc;
  fc.test_build = w_.test_build;
  fc.support_dir = w_.support_dir;
  fc.program = w_.program;
  const char* cfg = w_.env ? w_.env("XDG_CONFIG_HOME") : nullptr;
  const char* home = w_.env ? w_.env("HOME") : nullptr;
  // The same rule as in Build; change both together, or the user's unit and the autostart entry
  // are looked for under different folders.
  fc.config_home = cfg && cfg[0] == '/' ? std::string(cfg)
                                        : (home && home[0] == '/' ? std::string(home) + "/.config" : "");
  fc.unit = w_.unit;
  fc.login = login_.get();
  fc.panel_visible = w_.panel_visible;
  LoginNote note = w_.login_note;
  // FirstLaunchHelper arms the note first and says it at once only if the panel is visible;
  // otherwise it is left armed.
  fc.arm_login_note = [note] { note.Arm(); };
  fc.say_login_note = [note, app] { note.SayIfArmed(app); };
  fc.notice = [app](std::string_view key) { SayFirstRun(app, key); };
  fc.logf = w_.logf;
  task([fc] { FirstLaunchHelper(fc); });
}

// The seam is cleared before the updates close, so new Bridge calls are turned away first. The
// notices come last, as their Close waits for the router's background calls.
void Startup::Close() {
  if (update_seam_) update_seam_->Set(nullptr);
  if (updates_) updates_->Close();
  if (spin_) spin_->Stop("the panel's page ended");
  if (notices_) notices_->Close();
}

void Startup::Listen(nodelink::Events& events) {
  // Both handlers capture this, so the Startup must outlive their use by events. A notice that
  // comes before Build has finished is dropped, not kept for later.
  events.On<nodeapi::event::Notify>([this](const nodeapi::EventDataNotify& d) {
    if (built_.load() && notices_) notices_->Router().OnNotify(d);
  });
  events.On<nodeapi::event::StatusChanged>([this](const nodeapi::Status& st) {
    if (built_.load() && spin_) spin_->OnStatus(st);
  });
}

void Startup::OnEvent(const std::string& name, const std::string& data) {
  if (built_.load() && notices_) notices_->Router().OnEvent(name, data);
}

void Startup::SpinStop(const std::string& reason) {
  if (built_.load() && spin_) spin_->Stop(reason);
}

void Startup::SpinEvent(const std::string& name, const std::string& data) {
  if (built_.load() && spin_) spin_->OnEvent(name, data);
}

void Startup::SetWorking(bool on) {
  if (built_.load() && spin_) spin_->SetWorking(on);
}

// False when there is no mark to take the picture.
bool Startup::SpinRest(const std::string& png) {
  if (!built_.load() || !spin_) return false;
  // The picture itself tells whether the dot is shown. The empty check matters when no unread
  // picture was given: an empty png would equal it and be taken for the dot.
  return spin_->Rest(!png.empty() && png == w_.pictures.unread);
}

}  // namespace quiv::app
