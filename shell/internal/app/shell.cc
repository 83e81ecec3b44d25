#include "internal/app/shell.h"

#include "internal/app/app.h"
#include "internal/app/canvaswin.h"
#include "internal/app/displaydeny_main.h"
#include "internal/app/firstopen.h"
#include "internal/app/markers.h"
#include "internal/app/panelctl.h"
#include "internal/app/watchers.h"
#include "internal/app/wiring.h"
#include "internal/callrtc/driver.h"
#include "internal/callrtc/ringer.h"
#include "internal/callrtc/session.h"
#include "internal/keybinder/keybinder.h"
#include "internal/panelframe/panelframe.h"
#include "internal/shellcore/shellcore.h"
#include "internal/syssettings/syssettings.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::app {

namespace {

// The menu's ids in their order; "quiet" is the one check box, "sep-*" the separators.
constexpr const char* kMenuIDs[] = {"status",   "sep-a",   "open",     "rooms", "immersive",
                                    "drafts",   "quiet",   "wake",     "hands", "sep-b",
                                    "settings", "updates", "sign-out", "sep-c", "quit"};

// The microphone service as the Bridge sees it.
class BridgeMic final : public BridgeVoice {
 public:
  explicit BridgeMic(voicecap::Service* v) : v_(v) {}
  std::string NoteStart() override { return v_->NoteStart(); }
  Stopped NoteStop() override {
    auto s = v_->NoteStop();
    Stopped out;
    out.mime = s.note.mime;
    out.data = s.note.data;
    out.ms = s.note.ms;
    out.fault = s.fault;
    out.failed = s.err.has_value() || !s.fault.empty();
    return out;
  }
  void NoteCancel() override { v_->NoteCancel(); }
  std::string Test(std::function<void(double, bool)> level) override { return v_->Test(std::move(level)); }
  void TestStop() override { v_->TestStop(); }
  std::string InfoJSON() override { return v_->GetInfo().JSON(); }

 private:
  voicecap::Service* v_;
};

// Without GStreamer's WebRTC elements a call can be neither placed nor answered here.
base::Status CallsCanRun() {
  static const std::string missing = callrtc::MissingElement();
  if (missing.empty()) return {};
  return base::Fail(
      "bridge: Calls need GStreamer's WebRTC parts (gstreamer1.0-plugins-bad, gstreamer1.0-nice).");
}

class VoiceMic final : public MicChooser {
 public:
  explicit VoiceMic(voicecap::Service* v) : v_(v) {}
  void SetMic(const std::string& uid, const std::string& name) override {
    if (v_) v_->SetMic(uid, name);
  }

 private:
  voicecap::Service* v_;
};

// The controller's view of the wake-word listener.
class WakeCtl final : public shellcore::WakeControl {
 public:
  explicit WakeCtl(wakeword::Service* w) : w_(w) {}
  std::pair<bool, bool> Enabled() override { return w_->Enabled(); }
  void KeyTalk() override { w_->KeyTalk(); }
  void Pause(const std::string& reason) override { w_->Pause(reason); }
  void Resume() override { w_->Resume(); }

 private:
  wakeword::Service* w_;
};

}  // namespace

struct Shell::Parts {
  winkit::App* app = nullptr;
  Slot<nodelink::Caller> link_slot;
  std::unique_ptr<CallerFn> caller;  // reads the link slot at every call
  winkit::Window* panel = nullptr;
  winkit::Tray* tray = nullptr;
  std::unique_ptr<WinkitPanelWin> panel_win;
  std::unique_ptr<WinkitTrayPlacer> placer;
  Slot<PanelCtl> panel_slot;
  std::unique_ptr<PanelCtl> panel_ctl;
  std::unique_ptr<WinkitHost> host;
  std::shared_ptr<callmedia::Gate> media;
  std::unique_ptr<callrtc::Driver> calls;
  std::unique_ptr<callrtc::Ringer> ringer;
  std::unique_ptr<FirstOpen> first_open;
  LoginNote login_note;
  std::unique_ptr<voicecap::Service> voice;
  std::unique_ptr<VoiceMic> voice_mic;
  std::unique_ptr<wakeword::Service> wake;
  std::unique_ptr<shellcore::Core> core;
  std::unique_ptr<nodelink::Link> link;
  std::unique_ptr<NodeFaceLink> face_link;
  std::shared_ptr<keybinder::Binder> binder;
  std::vector<std::shared_ptr<clock::Timer>> timers;
  Wiring wiring;
  ExploreCard card;
  std::shared_ptr<ImmersiveWin> canvas;
  std::unique_ptr<DisplayDeny> deny;
  std::unique_ptr<material::Plumb> material;
  std::unique_ptr<MachineWatch> machine;
  winkit::Menu menu;
  std::string frame_path;
  // The controller's key actions, for the binder built before it.
  keybinder::Actions key_actions;
};

Shell::Shell(ShellDeps d) : d_(std::move(d)), bridge_(d_.log), p_(std::make_unique<Parts>()) {}

Shell::~Shell() {
  EndHolds();
  // The published screen decision asks this shell's screen hold, which goes with it.
  displaydeny::Hold(nullptr, nullptr);
}

AssetTree Shell::Site() { return SiteFS(d_.assets, d_.facedist, d_.log); }

// The start is a row of named steps in one written order, each logged as it begins, so a start that
// hangs shows where. Each step pushes the stops of what it started on the Bridge's one stop stack,
// which the Bridge runs after it closed the link, from the last pushed back: the row's order is what
// gives the quit its order (panel frame, material, controller, keys, call sound, call media,
// notifications, system watcher, wake, voice). A part used by one built before it is reached through
// a slot, or the parts' record, when the callback runs.
base::Status Shell::Build(winkit::App& app) {
  using Step = base::Status (Shell::*)(winkit::App&);
  static constexpr std::pair<std::string_view, Step> kSteps[] = {
      {"page guard", &Shell::StartPageGuard},
      {"windows", &Shell::StartWindows},
      {"tray and host", &Shell::StartHost},
      {"call and rooms windows", &Shell::StartCallWindows},
      {"voice", &Shell::StartVoice},
      {"wake", &Shell::StartWake},
      {"press book and gate", &Shell::StartBook},
      {"canvas", &Shell::StartCanvas},
      {"system watcher", &Shell::StartMachine},
      {"tray menu", &Shell::StartTrayMenu},
      {"notifications", &Shell::StartNotifications},
      {"call media", &Shell::StartCallMedia},
      {"call sound", &Shell::StartCallSound},
      {"keys", &Shell::StartKeys},
      {"controller", &Shell::StartController},
      {"material", &Shell::StartMaterial},
      {"panel control", &Shell::StartPanelControl},
      {"routing and link", &Shell::StartLink},
      {"bridge", &Shell::StartBridge},
      {"watchers", &Shell::StartWatchers},
      {"start handler", &Shell::StartHandler},
      {"smoke", &Shell::StartSmoke},
  };
  p_->app = &app;
  p_->caller = std::make_unique<CallerFn>(LinkCaller(p_->link_slot));
  for (const auto& [name, step] : kSteps) {
    Log("start: " + std::string(name));
    base::Status st = d_.check_step ? d_.check_step(name) : base::Status{};
    if (st) st = (this->*step)(app);
    if (!st) {
      // What started so far stops now, in the quit's order; the rest never starts.
      Log("start: " + std::string(name) + " failed: " + st.error().Text());
      bridge_.RunStops();
      return st;
    }
  }
  return {};
}

void Shell::OnStop(std::string name, std::function<void()> fn) {
  bridge_.OnStop(std::move(name), std::move(fn));
}

base::Status Shell::StartPageGuard(winkit::App& app) {
  GuardShellEvents(
      [&app](std::string_view name, std::function<void(const winkit::PageEvent&)> fn) {
        app.OnPageEvent(name, std::move(fn));
      },
      [this](std::string_view l) { Log(l); });
  LogFaceLines(app, [this](std::string_view l) { Log(l); });
  return {};
}

// The panel window, whose close only hides it, and the tray item (a template picture, tooltip
// "Companion"). The panel control comes later; the close reaches it through its slot.
base::Status Shell::StartWindows(winkit::App& app) {
  Parts& p = *p_;
  p.frame_path = PanelFramePath(d_.support_dir);
  const panelframe::State frame = panelframe::Store{p.frame_path}.Load();
  p.panel = app.NewWindow(PanelOptions("linux", static_cast<int>(frame.w), static_cast<int>(frame.h)));
  if (!p.panel) return base::Fail("app: the window shell gave no panel window");
  HidePanelOnClose(*p.panel, [&p] {
    if (PanelCtl* pc = p.panel_slot.Get()) pc->Hide();
  });
  p.tray = app.NewTray();
  if (!p.tray) return base::Fail("app: the window shell gave no tray item");
  p.tray->SetTemplateIcon(ReadTrayPictures(d_.assets).plain);
  p.tray->SetTooltip("Companion");
  p.panel_win = std::make_unique<WinkitPanelWin>(app, *p.panel, d_.motion, d_.reduce_motion);
  auto pointer = d_.pointer;
  p.placer = std::make_unique<WinkitTrayPlacer>(app, *p.panel,
                                                [&app, pointer]() -> std::optional<WinkitTrayPlacer::Point> {
                                                  std::optional<WinkitTrayPlacer::Point> out;
                                                  if (!pointer) return out;
                                                  app.RunSync([&] {
                                                    if (auto xy = pointer())
                                                      out = WinkitTrayPlacer::Point{xy->first, xy->second};
                                                  });
                                                  return out;
                                                });
  return {};
}

// The menu (every id with an empty label until the first refresh; a click goes to the controller)
// and the host.
base::Status Shell::StartHost(winkit::App& app) {
  Parts& p = *p_;
  for (const char* id : kMenuIDs) {
    winkit::MenuItem it;
    it.id = id;
    it.separator = std::string_view(id).starts_with("sep-");
    it.checkbox = std::string_view(id) == "quiet";
    p.menu.items.push_back(it);
  }
  p.menu.on_click = [this, &p](const std::string& id) {
    Log("menu: " + id);
    if (p.core) p.core->MenuClick(id);
  };
  HostConfig hc;
  hc.app = &app;
  hc.tray = p.tray;
  hc.menu = p.menu;
  hc.pictures = ReadTrayPictures(d_.assets);
  hc.log = [this](std::string_view l) { Log(l); };
  hc.show_panel_for = [&p](const std::string& reason) {
    if (PanelCtl* pc = p.panel_slot.Get()) pc->ShowFor(reason);
  };
  hc.toggle_panel = [&p] {
    if (PanelCtl* pc = p.panel_slot.Get()) pc->Toggle();
  };
  winkit::Window* panel = p.panel;
  hc.panel_visible = [panel] { return panel->Visible(); };
  WinkitPanelWin* pw = p.panel_win.get();
  hc.panel_focused = [pw] { return pw->Focused(); };
  hc.task = [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };
  // The rooms window, built below; the panel is its card while it shows.
  hc.show_rooms = [&p, panel](const std::string& room) {
    if (!p.wiring.rooms) return;
    bool visible = false;
    p.app->RunSync([&] { visible = panel->Visible(); });
    p.wiring.rooms->Show(room, visible ? &p.card : nullptr);
  };
  hc.rooms_showing = [&p] { return p.wiring.rooms && p.wiring.rooms->RoomsShowing(); };
  hc.rooms_on_companion = [&p] { return p.wiring.rooms && p.wiring.rooms->KeyOnCompanion(); };
  Startup* start = start_.get();
  hc.spinner_rest = [start](const std::string& png) { return start->SpinRest(png); };
  hc.canvas_aside = [&p] {
    if (p.canvas) p.canvas->Ctl().Aside();
  };
  hc.canvas_looking = [&p] { return p.canvas && p.canvas->Ctl().LookingAtIt(); };
  p.host = std::make_unique<WinkitHost>(std::move(hc));
  p.login_note = NewLoginNote(d_.support_dir);
  return {};
}

// The ring hold, the screen hold, the capture policy of each window, the call window (which the call
// media gate drives) and the rooms window.
base::Status Shell::StartCallWindows(winkit::App& app) {
  Parts& p = *p_;
  Wiring& wr = p.wiring;
  auto logs = [this](const std::string& l) { Log(l); };
  auto task = [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };
  wr.clock = d_.clock;
  wr.ring = std::make_unique<RingPending>(d_.clock);
  wr.replay = std::make_unique<RingReplay>(d_.clock);
  wr.screen = std::make_unique<ScreenHold>(logs);
  WireCaptureDenial(app);
  CallWin::Config cwc;
  cwc.app = &app;
  cwc.busy = [&p] { return (p.wiring.ring && p.wiring.ring->Pending()) || (p.media && p.media->Allowed()); };
  cwc.after = callmedia::AfterOn(d_.clock);
  cwc.hold = wr.screen.get();
  cwc.logf = logs;
  cwc.task = task;
  cwc.doc = [&app, &p](winkit::Window* w) {
    WinkitDenyWin dw(&app, w);
    p.deny->CallDoc(dw, p.wiring.screen->Offered());
  };
  cwc.ready = [this, &app, &p](winkit::Window* w) {
    p.deny->CallReady(std::make_shared<WinkitDenyWin>(&app, w), p.wiring.screen->Offered());
    // A page built by a ring's own OpenCallWindow missed that ring.
    for (const std::string& line : p.wiring.replay->Lines()) app.Emit("call", bound::event::kRx, line);
    bridge_.CallPageReady();
  };
  wr.call = std::make_unique<CallWin>(std::move(cwc));
  BuildRooms(app);
  return {};
}

void Shell::BuildRooms(winkit::App& app) {
  Parts& p = *p_;
  Wiring& wr = p.wiring;
  if (d_.motion) {
    wr.rooms_motion = std::make_unique<NativeRoomsMotion>(
        d_.motion, [&app](const std::function<void()>& fn) { app.RunSync(fn); }, d_.reduce_motion);
  }
  RoomsConfig rc;
  rc.app = &app;
  rc.on_hide = [this] { bridge_.NoteWindowHid("rooms"); };
  rc.sink = [&p](const std::string& room, bool v, bool f, bool m) {
    if (p.core) p.core->RoomsPresence(room, v, f, m);
  };
  // Registering its own shown handler here would replace the rooms window's: it hears its events
  // through on_event instead.
  rc.on_built = [&app](winkit::Window* w) {
    winkit::NativeHandle h = nullptr;
    app.RunSync([&] { h = w->Native(); });
    material::ClearWebview(h);
  };
  rc.on_event = [&app, &p](winkit::Window* w, winkit::WindowEvent e) {
    if (e == winkit::WindowEvent::kShown) RegisterHold(app, *w, "rooms");
    p.deny->OnEvent("rooms", std::make_shared<WinkitDenyWin>(&app, w), e);
  };
  rc.motion = wr.rooms_motion.get();
  rc.emit = [&app](std::string_view e, std::string_view t) { app.EmitAll(e, t); };
  rc.clock = d_.clock;
  rc.task = [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };
  rc.logf = [this](const std::string& l) { Log(l); };
  wr.rooms = std::make_unique<RoomsWin>(std::move(rc));
}

// Voice capture, when this build has a microphone and an encoder. Its notes reach the routing, which
// is built with the link.
base::Status Shell::StartVoice(winkit::App&) {
  Parts& p = *p_;
  OnStop("voice", [&p] {
    if (p.voice) p.voice->Close();
  });
  if (!d_.mic || !d_.encoder) return {};
  voicecap::Options vo;
  vo.backend = d_.mic;
  vo.encoder = d_.encoder;
  vo.link = p.caller.get();
  vo.logf = [this](const std::string& l) { Log(l); };
  vo.on_mic = [this] {
    if (router_) router_->OnMic();
  };
  vo.on_talk = [this](bool active, bool wake) {
    if (router_) router_->OnTalk(active, wake);
  };
  vo.clock = d_.clock;
  p.voice = std::make_unique<voicecap::Service>(std::move(vo));
  p.voice_mic = std::make_unique<VoiceMic>(p.voice.get());
  p.wiring.voice = std::make_unique<BridgeMic>(p.voice.get());
  return {};
}

// The wake-word listener, on the voice capture's microphone, where the app knows its layout. The
// listener borrows that microphone: it stops before it.
base::Status Shell::StartWake(winkit::App&) {
  Parts& p = *p_;
  OnStop("wake", [&p] {
    if (p.wake) p.wake->Close();
  });
  if (!p.voice || !d_.wake) return {};
  WakeWiring ww;
  ww.voice = p.voice.get();
  ww.layout = *d_.wake;
  ww.caller = p.caller.get();
  ww.show_panel_for = [&p](std::string_view reason) {
    if (PanelCtl* pc = p.panel_slot.Get()) pc->ShowFor(reason);
  };
  ww.changed = [&p] {
    if (p.core) p.core->WakeChanged();
  };
  ww.logf = [this](const std::string& l) { Log(l); };
  ww.clock = d_.clock;
  p.wake = std::make_unique<wakeword::Service>(WakeOptions(ww));
  WatchOtherMics();
  return {};
}

// Another app recording pauses the listener; the watcher runs only while listening is wanted.
void Shell::WatchOtherMics() {
  Parts& p = *p_;
  if (!d_.mic_procs) return;
  syswatch::MicUseOptions mo;
  mo.src = d_.mic_procs;
  mo.self = syswatch::SelfOrChild;
  mo.poll = std::chrono::seconds(1);
  mo.hold = std::chrono::seconds(2);
  mo.rescan = std::chrono::seconds(20);
  mo.clock = d_.clock;
  mo.executor = d_.executor;
  wakeword::Service* wake = p.wake.get();
  // The change names the other app through the watcher itself, made just below; it runs on the
  // watcher's task, only after a start.
  auto self = std::make_shared<std::weak_ptr<syswatch::MicUse>>();
  mo.on_change = [this, self, wake](bool busy) {
    auto u = self->lock();
    Log(OtherAppMicLine(busy, u ? u->Who() : std::string()));
    wake->OtherAppMic(busy);
  };
  auto use = std::make_shared<syswatch::MicUse>(std::move(mo));
  *self = use;
  // The switch holds the watcher: it lives as long as the listener.
  p.wake->SetMicWatch([use](bool on) {
    if (on) {
      use->Start();
    } else {
      use->Close();
    }
  });
}

// The press book and its gate; the canvas's rule holds no gesture open until the canvas exists.
base::Status Shell::StartBook(winkit::App& app) {
  Parts& p = *p_;
  Wiring& wr = p.wiring;
  auto logf = [this](std::string_view l) { Log(l); };
  wr.book = std::make_unique<handsgate::Book>();
  wr.book->SetRule("immersive", CanvasHoldRule([] { return false; }));
  handsgate::Gate::Config gc;
  gc.book = wr.book.get();
  gc.key = WitnessKey(d_.paths.token, logf);
  gc.logf = [this](const std::string& l) { Log(l); };
  wr.gate = std::make_unique<handsgate::Gate>(std::move(gc));
  BeginHolds(wr, logf);
  RegisterHold(app, *p.panel, "panel");
  return {};
}

// The screen lock and power watcher over the listener and the canvas.
base::Status Shell::StartMachine(winkit::App&) {
  Parts& p = *p_;
  OnStop("system watcher", [&p] {
    if (p.machine) p.machine->Stop();
  });
  WireMachine();
  return {};
}

// The notifications, updates, login record and turning mark, and what the Bridge asks of them: the
// page's heartbeat, the notification permission and clearing.
base::Status Shell::StartNotifications(winkit::App& app) {
  WireStartup(app);
  Startup* start = start_.get();
  OnStop("notifications", [start] { start->Close(); });
  return {};
}

// The call media gate; what it allows the call window, it allows the call sound (built next).
base::Status Shell::StartCallMedia(winkit::App&) {
  Parts& p = *p_;
  CallWin* call_win = p.wiring.call.get();
  callmedia::Options mo;
  mo.allow = [call_win, &p](bool on) {
    call_win->Allow(on);
    if (p.calls) p.calls->Allow(on);
  };
  mo.camera = [call_win](bool on) { call_win->Camera(on); };
  mo.on_group_ended = [call_win](const std::string& id, const std::string& r) {
    call_win->GroupEnded(id, r);
  };
  mo.on_group_disarmed = [call_win](const std::string& id, const std::string& r) {
    call_win->GroupDisarmed(id, r);
  };
  mo.sleep = d_.sleep;
  mo.marker = CallMediaMarker(d_.support_dir);
  mo.after = callmedia::AfterOn(d_.clock);
  mo.logf = [this](const std::string& l) { Log(l); };
  p.media = std::make_shared<callmedia::Gate>(std::move(mo));
  auto media = p.media;
  OnStop("call media", [media] { media->Close(); });
  return {};
}

// The held call's sound and the ring's.
base::Status Shell::StartCallSound(winkit::App& app) {
  Parts& p = *p_;
  auto logs = [this](const std::string& l) { Log(l); };
  callrtc::Driver::Config dc;
  dc.caller = p.caller.get();
  dc.clock = d_.clock;
  dc.executor = d_.executor;
  dc.media = callrtc::SessionMedia(
      [&p] {
        std::pair<std::string, std::string> mic;
        if (p.voice) {
          const voicecap::Info info = p.voice->GetInfo();
          mic = {info.chosen, info.chosen_name};
        }
        return mic;
      },
      d_.call_ips, logs);
  dc.holds = [&p](const std::string& id) { return p.media && p.media->Holds(id); };
  dc.emit = [&app](std::string_view e, std::string_view t) { app.EmitAll(e, t); };
  dc.log = logs;
  dc.warm = [] { callrtc::WarmUp(); };
  p.calls = std::make_unique<callrtc::Driver>(std::move(dc));
  callrtc::Ringer::Config rgc;
  if (auto it = d_.facedist.find("ring.wav"); it != d_.facedist.end()) rgc.wav = it->second;
  rgc.pending = [ring = p.wiring.ring.get()] { return ring->Pending(); };
  rgc.log = logs;
  p.ringer = std::make_unique<callrtc::Ringer>(std::move(rgc));
  callrtc::Driver* calls = p.calls.get();
  callrtc::Ringer* ringer = p.ringer.get();
  OnStop("call sound", [calls, ringer] {
    calls->Close();
    ringer->Close();
  });
  return {};
}

// The keys, bound to the controller's actions (built next) and applied by it at its start.
base::Status Shell::StartKeys(winkit::App& app) {
  Parts& p = *p_;
  keybinder::Actions a;
  auto to = [&p](std::function<void()> keybinder::Actions::*act) {
    return [&p, act] {
      if (const auto& fn = p.key_actions.*act) fn();
    };
  };
  a.summon = to(&keybinder::Actions::summon);
  a.talk_start = to(&keybinder::Actions::talk_start);
  a.talk_stop = to(&keybinder::Actions::talk_stop);
  a.stop_hands = to(&keybinder::Actions::stop_hands);
  a.immersive = to(&keybinder::Actions::immersive);
  auto registrar = d_.registrar ? d_.registrar : hotkey::NewUnsupported();
  p.binder = std::make_shared<keybinder::Binder>(
      registrar, std::move(a), [&app](const std::function<void()>& fn) { app.RunSync(fn); },
      [this](const std::string& l) { Log(l); });
  keybinder::Binder* binder = p.binder.get();
  OnStop("keys", [binder] { binder->Close(); });
  return {};
}

// The controller, and what the parts built before it hand it.
base::Status Shell::StartController(winkit::App&) {
  Parts& p = *p_;
  shellcore::Config cc;
  cc.host = p.host.get();
  cc.call = p.caller.get();
  cc.executor = d_.executor;
  cc.logf = [this](const std::string& l) { Log(l); };
  cc.goos = "linux";
  p.core = std::make_unique<shellcore::Core>(std::move(cc));
  shellcore::Core* core = p.core.get();
  p.host->SetCore(core);
  if (p.wake) core->SetWake(std::make_shared<WakeCtl>(p.wake.get()));
  p.key_actions = core->Actions();
  core->SetBinder(p.binder);
  core->SetImmersive(p.canvas, !d_.test_build);
  // The daemon's feature list reaches the screen hold.
  ScreenHold* screen = p.wiring.screen.get();
  core->SetFeatures([screen](const std::vector<std::string>& f) { screen->SetFeatures(f); });
  start_->SetCore(core);
  OnStop("controller", [core] { core->Close(); });
  return {};
}

base::Status Shell::StartMaterial(winkit::App& app) {
  WireMaterial(app);
  material::Plumb* m = p_->material.get();
  OnStop("material", [m] { m->Close(); });
  return {};
}

// The panel control; the parts built before it reach it through its slot.
base::Status Shell::StartPanelControl(winkit::App& app) {
  Parts& p = *p_;
  PanelCtlConfig pc;
  pc.win = p.panel_win.get();
  pc.tray = p.placer.get();
  pc.path = p.frame_path;
  pc.screens = [&app] {
    std::vector<winkit::Screen> s;
    app.RunSync([&] { s = app.Screens(); });
    return WorkAreas(s);
  };
  pc.emit = [&app](std::string_view name, std::string_view json) {
    if (name == bound::event::kPanelOpen) {
      app.Emit("panel", name, json);
    } else {
      app.EmitAll(name, json);
    }
  };
  pc.log = [this](std::string_view l) { Log(l); };
  pc.clock = d_.clock.get();
  p.panel_ctl = std::make_unique<PanelCtl>(std::move(pc));
  p.panel_slot.Set(p.panel_ctl.get());
  PanelCtl* panel_ctl = p.panel_ctl.get();
  OnStop("panel frame", [panel_ctl] { panel_ctl->Flush(); });
  return {};
}

// The routing, over parts that exist by the time a callback runs, and the daemon link; the Bridge
// starts the link with the window shell's services.
base::Status Shell::StartLink(winkit::App& app) {
  Parts& p = *p_;
  Wiring& wr = p.wiring;
  auto task = [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };
  Startup* start = start_.get();
  callrtc::Driver* calls = p.calls.get();
  callrtc::Ringer* ringer = p.ringer.get();
  RouteConfig rc;
  rc.emit_all = [&app](std::string_view name, std::string_view data) { app.EmitAll(name, data); };
  rc.emit = [&app](std::string_view window, std::string_view name, std::string_view data) {
    app.Emit(window, name, data);
  };
  rc.task = task;
  auto media = p.media;
  rc.media_link_up = [media] { media->LinkUp(); };
  rc.media_link_down = [media] { media->LinkDown(); };
  RingPending* ring = wr.ring.get();
  RingReplay* replay = wr.replay.get();
  rc.rings_reset = [ring, replay, ringer] {
    ring->Reset();
    replay->Reset();
    ringer->Reset();
  };
  rc.calls_link = [calls](const std::string& s) { calls->OnLink(s); };
  rc.voice_link = [&p](const std::string& s) {
    if (p.voice) p.voice->OnLink(s);
  };
  rc.read_mic_pref = [&p] {
    if (p.voice_mic) ReadMicPref(*p.voice_mic, *p.caller);
  };
  rc.wake_link = [&p](const std::string& s) {
    if (p.wake) p.wake->OnLink(s);
  };
  rc.wake_read_settings = [&p] {
    if (p.wake) p.wake->ReadWake();
  };
  rc.core_link = [&p](const std::string& s) {
    if (p.core) p.core->OnLink(s);
  };
  rc.talks = &talks_;
  rc.wake_talk = [&p](bool active, bool wake) {
    if (p.wake) p.wake->TalkActive(active, wake);
  };
  rc.mic_info = [&p] { return p.voice ? p.voice->GetInfo().JSON() : std::string("{}"); };
  rc.spinner_stop = [start](const std::string& reason) { start->SpinStop(reason); };
  router_ = std::make_unique<Router>(std::move(rc));
  Router* router = router_.get();

  // The daemon's events, each decoded once, reach the parts in this order.
  nodelink::Events& events = router->Events();
  media->Listen(events);
  ring->Listen(events);
  replay->Listen(events);
  ringer->Listen(events);
  calls->Listen(events);
  events.On<nodeapi::event::CallIncoming>([&p](const nodeapi::EventDataCallIncoming&) {
    if (p.canvas) p.canvas->Ctl().ForgetHolds();
  });
  if (p.voice) p.voice->Listen(events);
  events.On<nodeapi::event::SettingsChanged>([&p](const nodeapi::Settings& st) {
    if (p.voice_mic) TakeMicPref(*p.voice_mic, st);
  });
  if (p.wake) p.wake->Listen(events);
  p.core->Listen(events);
  start->Listen(events);

  nodelink::Options lo;
  lo.socket = d_.paths.socket;
  lo.token_file = d_.paths.token;
  lo.platform = "linux";
  bridge_.Parts().forwarded = [router](std::string_view window, const handsgate::Verdict& v) {
    router->Routes().Sent(window, v.method, v.id, v.params ? &*v.params : nullptr);
  };
  lo.on_line = [router](const std::string& l) { router->OnLine(l); };
  lo.on_read_line = [router](const std::string& l, const nodeapi::InboundHead& h) {
    router->OnReadLine(l, h);
  };
  lo.on_link = [router](const std::string& s) { router->OnLink(s); };
  lo.on_event = [router](const std::string& n, const std::string& d) { router->OnEvent(n, d); };
  lo.logf = [this](const std::string& l) { Log(l); };
  lo.clock = d_.link_clock;
  p.link = nodelink::Link::New(std::move(lo));
  p.link_slot.Set(p.link.get());
  p.face_link = std::make_unique<NodeFaceLink>(p.link.get());
  bridge_.SetLink(p.face_link.get());
  return {};
}

// The tray's menu, the panel attached, a click toggles the panel (through its slot: the panel control
// comes later).
base::Status Shell::StartTrayMenu(winkit::App&) {
  Parts& p = *p_;
  p.tray->SetMenu(p.menu);
  p.tray->AttachWindow(p.panel);
  p.tray->OnClick([&p] {
    if (PanelCtl* pc = p.panel_slot.Get()) pc->Toggle();
  });
  Log("tray: template icon, menu and panel attached");
  return {};
}

// The panel's window events, the power events and the notification responses.
base::Status Shell::StartWatchers(winkit::App& app) {
  Parts& p = *p_;
  WatchPanel(app);
  shellcore::Core* core = p.core.get();
  // Power events: no talk survives a sleep.
  app.On(winkit::AppEvent::kWillSleep, [this, core](const winkit::AppEventInfo&) {
    Log("power: SystemWillSleep (drop any talk)");
    if (p_->wake) p_->wake->Sleep(true);
    core->CancelTalk();
    start_->SpinStop("the system sleeps");
    if (p_->canvas) p_->canvas->Ctl().Sleeping();
  });
  app.On(winkit::AppEvent::kScreensSlept, [this](const winkit::AppEventInfo&) {
    Log("power: ScreensDidSleep");
    if (p_->canvas) p_->canvas->Ctl().Sleeping();
  });
  app.On(winkit::AppEvent::kWoke, [this](const winkit::AppEventInfo&) {
    Log("power: SystemDidWake");
    if (p_->wake) p_->wake->Sleep(false);
    if (p_->canvas) p_->canvas->Ctl().RefreshTouchID();
  });
  // Notification responses carry only their string entries on.
  Router* router = router_.get();
  app.Notifier().OnResponse(
      [router](const winkit::NotificationResponse& r) { router->OnNotificationResponse(r); });
  return {};
}

void Shell::WatchPanel(winkit::App& app) {
  Parts& p = *p_;
  shellcore::Core* core = p.core.get();
  WinkitPanelWin* pw = p.panel_win.get();
  PanelCtl* panel_ctl = p.panel_ctl.get();
  Startup* start = start_.get();
  auto task = [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };
  auto panel_deny = std::make_shared<WinkitDenyWin>(&app, p.panel);
  p.panel->On(winkit::WindowEvent::kNavigationStart, [&p, panel_deny, start] {
    p.deny->OnEvent("panel", panel_deny, winkit::WindowEvent::kNavigationStart);
    start->SpinStop("the panel's page reloads");
  });
  p.panel->On(winkit::WindowEvent::kRuntimeReady,
              [&p, panel_deny] { p.deny->OnEvent("panel", panel_deny, winkit::WindowEvent::kRuntimeReady); });
  p.panel->On(winkit::WindowEvent::kShown, [this, &p, core, pw, task, panel_deny] {
    Log("panel: shown");
    p.deny->Shown(*panel_deny);
    RegisterHold(*p.app, *p.panel, "panel");
    LoginNote note = p.login_note;
    winkit::App* a = p.app;
    task([note, a] { note.SayIfArmed(a); });
    core->PanelVisible(true);
    core->PanelFocus(pw->Focused());
  });
  p.panel->On(winkit::WindowEvent::kHidden, [this, core] {
    Log("panel: hidden");
    bridge_.NoteWindowHid("panel");
    core->PanelVisible(false);
  });
  // Each focus event is handled in a task of its own, so it may come after a newer change: the
  // window is asked what holds now, and a loss that is already over hides nothing.
  p.panel->On(winkit::WindowEvent::kFocus, [core, pw, task, start] {
    core->PanelFocus(pw->Focused());
    task([start] {
      if (Notices* n = start->TheNotices()) n->Router().Recheck();
    });
  });
  p.panel->On(winkit::WindowEvent::kLostFocus, [core, pw, panel_ctl] {
    const bool focused = pw->Focused();
    core->PanelFocus(focused);
    if (!focused) panel_ctl->OnBlur();
  });
  p.panel->On(winkit::WindowEvent::kMoved, [panel_ctl] { panel_ctl->OnMoved(); });
  p.panel->On(winkit::WindowEvent::kResized, [panel_ctl] { panel_ctl->OnMoved(); });
}

// First open and reopen, and the application's start.
base::Status Shell::StartHandler(winkit::App& app) {
  Parts& p = *p_;
  PanelCtl* panel_ctl = p.panel_ctl.get();
  FirstOpenConfig fc;
  fc.test_build = d_.test_build;
  fc.login_launch = d_.login_launch;
  fc.env = d_.env;
  fc.clock = d_.clock.get();
  fc.log = [this](std::string_view l) { Log(l); };
  fc.show_panel = [panel_ctl](std::string_view reason) { panel_ctl->ShowFor(reason); };
  fc.windows_there = [&app] {
    std::vector<bool> v;
    app.RunSync([&] {
      for (const char* name : {"panel", "rooms", "call", "immersive"}) {
        if (auto* w = app.FindWindow(name)) v.push_back(w->Visible());
      }
    });
    return v;
  };
  fc.task = [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };
  p.first_open = std::make_unique<FirstOpen>(std::move(fc));
  shellcore::Core* core = p.core.get();
  app.On(winkit::AppEvent::kStarted, [this, &p, core](const winkit::AppEventInfo&) {
    Log("app: started");
    core->Start();
    p.material->Start();
    p.first_open->Started();
    start_->Started();
  });
  app.On(winkit::AppEvent::kReopen, [&p](const winkit::AppEventInfo& info) { p.first_open->Reopen(info); });
  return {};
}

// The smoke switch.
base::Status Shell::StartSmoke(winkit::App&) {
  Parts& p = *p_;
  auto n = SmokeSeconds(d_.env ? d_.env("QUIVLETS_NODE_SMOKE_SECONDS") : nullptr);
  if (!n) return {};
  PanelCtl* panel_ctl = p.panel_ctl.get();
  WinkitHost* host = p.host.get();
  ArmSmoke(
      *d_.clock, *n, [this](std::string_view l) { Log(l); }, [panel_ctl] { panel_ctl->Show(); },
      [panel_ctl] { panel_ctl->Hide(); }, [host] { host->Quit(); }, p.timers);
  return {};
}

// What the Bridge reaches: the folder grant, the session terminal, the panel as the rooms window's
// card, and every callback of its parts.
base::Status Shell::StartBridge(winkit::App& app) {
  Parts& p = *p_;
  Wiring& wr = p.wiring;
  auto logf = [this](std::string_view l) { Log(l); };
  // The folder grant through the system folder dialog.
  wr.grant.choose = [&app](const winkit::FolderDialog& d) { return app.ChooseFolder(d); };
  wr.grant.gate = wr.gate.get();
  wr.grant.link = p.caller.get();
  wr.grant.log = logf;
  // A session opened in the desktop's terminal program.
  wr.session_terminal.link = p.caller.get();
  wr.session_terminal.find = [](std::string_view name) { return syssettings::Find(name); };
  wr.session_terminal.start = [](const std::string& program, const std::vector<std::string>& args) {
    return syssettings::Start(program, args);
  };
  wr.session_terminal.log = logf;
  // The panel as the rooms window's card.
  PanelCtl* panel_ctl = p.panel_ctl.get();
  winkit::Window* panel = p.panel;
  WinkitPanelWin* pw = p.panel_win.get();
  p.card.window = [&app, panel] {
    winkit::NativeHandle h = nullptr;
    app.RunSync([&] { h = panel->Native(); });
    return h;
  };
  p.card.summons = [panel_ctl] { return panel_ctl->Summons(); };
  p.card.popover = [panel_ctl] {
    auto st = panel_ctl->Current();
    return !st.pinned && !st.detached;
  };
  p.card.hide = [panel_ctl] { panel_ctl->Hide(); };
  p.card.settle = [&app, pw] { app.RunSync([pw] { pw->Settle(); }); };
  WireBridge(app);
  return {};
}

void Shell::WireBridge(winkit::App& app) {
  Parts& p = *p_;
  Wiring& wr = p.wiring;
  PanelCtl* panel_ctl = p.panel_ctl.get();
  shellcore::Core* core = p.core.get();
  RingPending* ring = wr.ring.get();
  CallWin* call_win = wr.call.get();
  RoomsWin* rooms = wr.rooms.get();
  auto media = p.media;
  BridgeParts& b = bridge_.Parts();
  b.hide = [panel_ctl] { panel_ctl->Hide(); };
  // Every state event again: the controller's, the panel's, the microphone's, the call's, the
  // canvas's, the material's and the notifications'.
  Startup* start = start_.get();
  b.attach = [&p, core, panel_ctl, start] {
    core->Attach();
    panel_ctl->EmitState();
    std::string mic = p.voice ? p.voice->GetInfo().JSON() : std::string(R"({"devices":[]})");
    p.app->EmitAll(bound::event::kMic, mic);
    if (p.calls) p.calls->Attach();
    p.canvas->Ctl().Resay();
    p.material->Refresh(true);
    if (start->TheNotices()) start->TheNotices()->Router().Attach();
  };
  b.panel_place = [core](const std::string& place) { core->PanelPlace(place); };
  b.set_unread = [core](bool on) { core->SetUnread(on); };
  b.panel_pin = [panel_ctl](bool on) { panel_ctl->SetPinned(on); };
  b.panel_snap = [panel_ctl] { panel_ctl->Snap(); };
  b.panel_state = [panel_ctl] { return panel_ctl->StateJSON(); };
  b.open_settings = [core] { core->MenuClick("settings"); };
  // The desktop's own sound input and notification settings, by the desktop the session names.
  auto desktop = [env = d_.env] {
    const char* v = env ? env("XDG_CURRENT_DESKTOP") : nullptr;
    return std::string(v ? v : "");
  };
  b.open_mic = [desktop] { return syssettings::OpenMic(desktop()); };
  b.open_notify = [desktop] { return syssettings::OpenNotify(desktop()); };
  WinkitHost* host = p.host.get();
  b.open_rooms = [host](const std::string& room) { host->ShowRooms(room); };
  b.hide_rooms = [rooms] { rooms->Hide(); };
  b.canvas_opened = [ring] { ring->Opened(); };
  b.open_call = [call_win] { call_win->Show(); };
  b.call_ready = [call_win] { return call_win->PageReady(); };
  b.clock = d_.clock;
  b.hide_call = [call_win] { call_win->Hide(); };
  b.mini_call = [call_win](bool on) { call_win->SetMini(on); };
  b.call_inspect = [call_win] { return call_win->Inspectable(); };
  b.arm_call = [media](const std::string& k, const std::string& id, const std::string& m) -> base::Status {
    if (auto st = CallsCanRun(); !st) return st;
    return media->Arm(k, id, m);
  };
  callrtc::Driver* calls = p.calls.get();
  b.can_place = [calls]() -> base::Status {
    if (auto st = CallsCanRun(); !st) return st;
    // The DTLS key is made while the call window comes up, not when the friend answers.
    calls->Warm();
    return {};
  };
  b.call_mute = [calls](const std::string& id, bool on) { return calls->Mute(id, on); };
  b.arm_camera = [media](const std::string& id, bool on) -> base::Status {
    if (on) return media->ArmCamera(id);
    media->DisarmCamera();
    return {};
  };
  b.disarm_call = [media](const std::string& r) { media->DisarmWith(r); };
  b.call_asked = [media] { return media->Asked(); };
  b.group_holds = [media](const std::string& id) { return media->Holds(id); };
  b.group_is = [media](const std::string& id) { return media->IsGroup(id); };
  b.voice = wr.voice.get();
  Router* router = router_.get();
  b.mic_level = [router](double level, bool done) { router->LevelSend(level, done); };
  b.gate = wr.gate.get();
  b.book = wr.book.get();
  b.emit = [&app](std::string_view e, std::string_view t) { app.EmitAll(e, t); };
  b.reply_to = [&app](std::string_view window, std::string_view e, std::string_view t) {
    if (window.empty()) {
      app.EmitAll(e, t);
    } else {
      app.Emit(window, e, t);
    }
  };
  FolderGrant* grant = &wr.grant;
  b.grant = [grant](const std::string& mode, bool search, bool repo) { return (*grant)(mode, search, repo); };
  SessionTerminal* session_terminal = &wr.session_terminal;
  b.session_terminal = [session_terminal](const std::string& sid) { return (*session_terminal)(sid); };
}

void Shell::WireStartup(winkit::App& app) {
  Parts& p = *p_;
  Startup* start = start_.get();
  StartupWiring w;
  w.test_build = d_.test_build;
  w.channel = d_.channel;
  w.version = d_.version;
  w.app_name = AppName(d_.channel);
  w.unit = d_.unit;
  w.systemctl = d_.systemctl;
  w.program = d_.program;
  w.env = d_.env;
  w.logf = d_.log;
  w.support_dir = d_.support_dir;
  w.paths = d_.paths;
  w.notify_address = d_.notify_address;
  w.notify_wait = d_.notify_wait;
  w.executor = d_.executor;
  w.clock = d_.clock;
  w.app = &app;
  w.tray = p.tray;
  w.host = p.host.get();
  w.core = nullptr;  // built later: it comes with SetCore
  w.bridge = &bridge_;
  w.talks = &talks_;
  w.caller = p.caller.get();
  w.mic = d_.mic.get();
  w.call_busy = [&p] {
    return (p.wiring.ring && p.wiring.ring->Pending()) || (p.media && p.media->Allowed());
  };
  winkit::Window* panel = p.panel;
  w.panel_visible = [&app, panel] {
    bool visible = false;
    app.RunSync([&] { visible = panel->Visible(); });
    return visible;
  };
  w.login_note = p.login_note;
  w.pictures = ReadTrayPictures(d_.assets);
  w.reduce_motion = d_.reduce_motion;
  start->Build(std::move(w));

  BridgeParts& b = bridge_.Parts();
  b.set_working = [start](bool on) { start->SetWorking(on); };
  b.notify_perm = [start] {
    return start->TheNotices() ? start->TheNotices()->Router().Permission() : "unknown";
  };
  b.notify_ask = [start] {
    return start->TheNotices() ? start->TheNotices()->Router().RequestPermission() : "unknown";
  };
  b.clear_notices = [start](const std::string& kind) {
    return start->TheNotices() ? start->TheNotices()->Router().ClearKind(kind) : 0;
  };
  // The panel's page ending stops the turning mark (its heartbeats stop with it); its reloading
  // does too, in the panel's window events (a window keeps one handler per event).
  p.panel->On(winkit::WindowEvent::kContentProcessEnd,
              [start] { start->SpinStop("the panel's page ended"); });
}

namespace {

// The press book as the canvas's hold forgetter.
class BookHolds final : public ImmHolds {
 public:
  explicit BookHolds(handsgate::Book* b) : b_(b) {}
  void ForgetWindow(const std::string& name) override { b_->ForgetWindow(name); }

 private:
  handsgate::Book* b_;
};

}  // namespace

// The full-screen canvas with its window, its events and what the Bridge reaches of it; the
// controller it reports to is built later and gets it then.
base::Status Shell::StartCanvas(winkit::App& app) {
  Parts& p = *p_;
  Wiring& wr = p.wiring;
  auto task = [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };
  RingPending* ring = wr.ring.get();
  CallWin* call_win = wr.call.get();

  ImmHostConfig hc;
  hc.app = &app;
  hc.natives = d_.imm_natives;
  hc.pointer = d_.pointer;
  hc.sink = [&p](bool v, bool f, bool m) {
    if (p.core) p.core->ImmersivePresence(v, f, m);
  };
  hc.call_front = [call_win] { call_win->Front(); };
  hc.on_event = [&app, &p](winkit::Window* w, winkit::WindowEvent e) {
    if (e == winkit::WindowEvent::kShown) RegisterHold(app, *w, "immersive");
    p.deny->OnEvent("immersive", std::make_shared<WinkitDenyWin>(&app, w), e);
  };
  hc.task = task;
  hc.logf = [this](const std::string& l) { Log(l); };
  std::shared_ptr<clock::Clock> clk = d_.clock;
  p.canvas = std::make_shared<ImmersiveWin>(
      std::move(hc), [clk] { return clk->Now(); },
      [clk](std::chrono::milliseconds d, std::function<void()> fn) { clk->AfterFunc(d, std::move(fn)); });
  ImmersiveCtl* ctl = &p.canvas->Ctl();
  ctl->SetTouchID(d_.touch ? d_.touch : std::make_shared<touchid::Real>());
  ctl->SetHolds(std::make_shared<BookHolds>(wr.book.get()));
  ctl->SetOnLeave([ring, call_win, task] {
    if (!ring->Pending()) return;
    ring->Opened();
    task([call_win] { call_win->Show(); });
  });
  holdmon::SetLift(ctl->LiftSink(task));

  // The canvas holds a gesture open only while the user looks at it and no ring is pending.
  auto open = [ctl, ring] { return ctl->HoldOpen() && !ring->Pending(); };
  wr.book->SetRule("immersive", CanvasHoldRule(open));
  BridgeParts& b = bridge_.Parts();
  b.hold_open = open;
  b.canvas_shown = [ctl, ring] { return ctl->Shown() && ring->Pending(); };
  b.call_held = [ctl, ring] { return ctl->Shown() && ring->Held(); };
  b.close_immersive = [ctl] { ctl->Close("hidden"); };
  b.unguard = [ctl] { return ctl->UnguardWithTouchID(); };
  FollowApp(app);
  return {};
}

// The application's events the canvas follows, each in a task of its own, and the test build's
// switch that opens the canvas 4 s after start.
void Shell::FollowApp(winkit::App& app) {
  auto task = [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };
  ImmersiveWin* canvas = p_->canvas.get();
  ImmersiveCtl* ctl = &canvas->Ctl();
  app.On(winkit::AppEvent::kResignedActive,
         [task, ctl](const winkit::AppEventInfo&) { task([ctl] { ctl->AppResigned(); }); });
  // On activation the user may come back from the desktop's notification settings: the permission
  // is read again, in a task of its own.
  Startup* start = start_.get();
  app.On(winkit::AppEvent::kBecameActive, [task, ctl, start](const winkit::AppEventInfo&) {
    task([ctl] { ctl->AppActivated(); });
    task([start] {
      if (Notices* n = start->TheNotices()) n->Router().Recheck();
    });
  });
  app.On(winkit::AppEvent::kScreenParametersChanged,
         [canvas](const winkit::AppEventInfo&) { canvas->ScreensChanged(); });
  const char* at_start = d_.env ? d_.env("QUIVLETS_NODE_IMMERSIVE_AT_START") : nullptr;
  if (d_.test_build && at_start && std::string_view(at_start) == "1") {
    p_->timers.push_back(d_.clock->AfterFunc(std::chrono::seconds(4), [this, ctl] {
      Log("canvas: opening at start (test build)");
      ctl->Enter("key");
    }));
  }
}

void Shell::WireCaptureDenial(winkit::App& app) {
  Parts& p = *p_;
  ScreenHold* screen = p.wiring.screen.get();
  displaydeny::SetNative(d_.deny_natives);
  const int hold = displaydeny::Hold([screen](winkit::NativeHandle h) { return screen->Decide(h); },
                                     [&app](std::function<bool(winkit::NativeHandle)> decide) {
                                       return app.OnScreenRequest(std::move(decide));
                                     });
  if (hold == 1) {
    screen->SetHeld(true);
  } else {
    Log("capture: the screen hold is NOT on (" + std::to_string(hold) +
        "): screen requests are left to the system picker and the screen setting");
  }
  DisplayDenyConfig dc;
  dc.deny = [](winkit::NativeHandle h) { return displaydeny::Deny(h); };
  dc.permit = [](winkit::NativeHandle h) { return displaydeny::Permit(h); };
  dc.held = [screen] { return screen->Held(); };
  // The native probe is asked on the main thread, where its answer comes back too.
  dc.probe = [&app](winkit::NativeHandle h, std::function<void(int)> done) {
    app.RunSync([&] { displaydeny::Probe(h, std::move(done)); });
  };
  dc.on_main = [&app](const std::function<void()>& fn) { app.RunSync(fn); };
  dc.after = [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };
  dc.logf = [this](const std::string& l) { Log(l); };
  p.deny = std::make_unique<DisplayDeny>(std::move(dc));
}

void Shell::WireMaterial(winkit::App& app) {
  Parts& p = *p_;
  material::SetNative(d_.material_natives,
                      [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); });
  material::PlumbConfig mc;
  mc.src = std::make_shared<material::Linux>();
  mc.mac = false;
  mc.emit = [&app](const std::string& json) { app.EmitAll(bound::event::kMaterial, json); };
  p.material = std::make_unique<material::Plumb>(std::move(mc));
  material::Plumb* m = p.material.get();
  bridge_.Parts().material = [m] { return m->Current().JSON(); };
  winkit::NativeHandle panel = nullptr;
  app.RunSync([&] { panel = p.panel->Native(); });
  material::ClearWebview(panel);
}

// The listener and the canvas follow the screen lock and the power; the canvas is built before the
// watcher, so the first reading reaches both.
void Shell::WireMachine() {
  Parts& p = *p_;
  if (!d_.machine) return;
  std::shared_ptr<syswatch::Real> real = d_.machine;
  MachineWatchConfig mc;
  mc.read = [real] {
    Machine m;
    m.locked = real->Locked();
    m.low_power = real->LowPower();
    m.on_battery = real->OnBattery();
    return m;
  };
  mc.watch = [real](std::function<void()> fn) { return real->Watch(std::move(fn)); };
  wakeword::Service* wake = p.wake.get();
  std::shared_ptr<ImmersiveWin> canvas = p.canvas;
  mc.apply = [wake, canvas](const Machine& m) {
    if (wake) {
      wake->Locked(m.locked);
      wake->LowPower(m.low_power);
    }
    // A lock closes the canvas with "locked", which drops its approval holds.
    if (canvas) {
      canvas->Ctl().SetLocked(m.locked);
      canvas->Ctl().SetPower(PowerWord(m));
    }
  };
  mc.logf = [this](const std::string& l) { Log(l); };
  p.machine = std::make_unique<MachineWatch>(std::move(mc));
}

std::optional<wakeword::Status> Shell::WakeStatus() {
  if (!p_->wake) return std::nullopt;
  return p_->wake->GetStatus();
}

void Shell::Finish() {
  for (auto& t : p_->timers) t->Stop();
  p_->timers.clear();
}

}  // namespace quiv::app
