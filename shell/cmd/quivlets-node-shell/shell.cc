/*
 * Builds the desktop shell from its parts and joins them with callbacks. User input from the tray,
 * menu and panel window runs to the panel control and the controller, while lines and events from
 * the daemon link run through the router to the media gate, voice capture and the controller.
 * Callbacks that need a part built later look it up through the shared Parts record when they run,
 * and the others hold plain pointers into it, so the record must outlive them. Build wires
 * everything before the application's start event, which starts the controller; Finish stops the
 * smoke timers.
 */
#include "cmd/quivlets-node-shell/shell.h"

#include "cmd/quivlets-node-shell/firstopen.h"
#include "cmd/quivlets-node-shell/markers.h"
#include "cmd/quivlets-node-shell/panelctl.h"
#include "cmd/quivlets-node-shell/shellmain.h"
#include "internal/keybinder/keybinder.h"
#include "internal/panelframe/panelframe.h"
#include "internal/shellcore/shellcore.h"

namespace quiv::shellmain {

namespace {

// The menu's ids in their order; "quiet" is the one check box, "sep-*" the separators.
constexpr const char* kMenuIDs[] = {"status",   "sep-a",   "open",     "rooms", "immersive",
                                    "drafts",   "quiet",   "wake",     "hands", "sep-b",
                                    "settings", "updates", "sign-out", "sep-c", "quit"};

// Lets ReadMicPref and TakeMicPref, which know just the MicChooser interface, set the device of
// the capture service. The service is borrowed, and a null one turns SetMic into a no-op.
class VoiceMic final : public MicChooser {
 public:
  explicit VoiceMic(voicecap::Service* v) : v_(v) {}
  void SetMic(const std::string& uid, const std::string& name) override {
    if (v_) v_->SetMic(uid, name);
  }

 private:
  voicecap::Service* v_;
};

}  // namespace

// Members are destroyed in reverse order, so a part that points to another is declared after it:
// voice_mic goes before voice, core before host, and face_link before link. Keep that order when
// adding a part. The plain winkit pointers are not deleted here.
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
  std::unique_ptr<FirstOpen> first_open;
  LoginNote login_note;
  std::unique_ptr<voicecap::Service> voice;
  std::unique_ptr<VoiceMic> voice_mic;
  std::unique_ptr<shellcore::Core> core;
  std::unique_ptr<nodelink::Link> link;
  std::unique_ptr<NodeFaceLink> face_link;
  std::shared_ptr<keybinder::Binder> binder;
  std::vector<std::shared_ptr<clock::Timer>> timers;
};

// The bridge takes its log from d_, because d has been moved from by then. Members are initialised
// in the order the class declares them, so d_ has to be declared ahead of bridge_.
Shell::Shell(ShellDeps d) : d_(std::move(d)), bridge_(d_.log), p_(std::make_unique<Parts>()) {}

// Defined here, where Parts is a complete type, since deleting it through p_ needs its full
// definition.
Shell::~Shell() = default;

AssetTree Shell::Site() { return SiteFS(d_.assets, d_.facedist, d_.log); }

// Keeps the address of app in many callbacks, so app has to outlive them. The order of the steps
// matters wherever a plain pointer is captured: the router exists before voice and the link, and
// the controller before the key binder and the window events.
void Shell::Build(winkit::App& app) {
  Parts& p = *p_;
  p.app = &app;
  auto logf = [this](std::string_view l) { Log(l); };
  auto logs = [this](const std::string& l) { Log(l); };
  // The lambda carries its own copy of the executor handle, so posting work does not go through
  // the Shell.
  auto task = [ex = d_.executor](std::function<void()> fn) { ex->Post(std::move(fn)); };
  const TrayPictures pictures = ReadTrayPictures(d_.assets);
  // Made before there is a link, because voice and the controller take its address below. Calls
  // find the link once link_slot is set, near the end of Build.
  p.caller = std::make_unique<CallerFn>(LinkCaller(p.link_slot));

  // The panel window, whose close only hides it.
  const std::string frame_path = PanelFramePath(d_.support_dir);
  // The size read here shapes the new window. The same path goes to the panel control below, so
  // both work on one file.
  const panelframe::State frame = panelframe::Store{frame_path}.Load();
  p.panel = app.NewWindow(PanelOptions("linux", static_cast<int>(frame.w), static_cast<int>(frame.h)));
  // The panel control does not exist yet, so the handler asks the slot at closing time. While the
  // slot is empty, this callback does nothing.
  HidePanelOnClose(*p.panel, [&p] {
    if (PanelCtl* pc = p.panel_slot.Get()) pc->Hide();
  });

  // The tray item, a template picture, tooltip "Companion".
  p.tray = app.NewTray();
  p.tray->SetTemplateIcon(pictures.plain);
  p.tray->SetTooltip("Companion");

  // The panel control.
  p.panel_win = std::make_unique<WinkitPanelWin>(app, *p.panel, d_.motion, d_.reduce_motion);
  auto pointer = d_.pointer;
  // Gives the placer the pointer's position, or nullopt when there is no pointer source or the
  // source has no reading.
  p.placer = std::make_unique<WinkitTrayPlacer>(app, *p.panel,
                                                [&app, pointer]() -> std::optional<WinkitTrayPlacer::Point> {
                                                  std::optional<WinkitTrayPlacer::Point> out;
                                                  if (!pointer) return out;
                                                  // The inner lambda writes to a local by reference,
                                                  // so this relies on RunSync returning after the
                                                  // lambda has run. The same holds for the screen list
                                                  // and the window list below.
                                                  app.RunSync([&] {
                                                    if (auto xy = pointer())
                                                      out = WinkitTrayPlacer::Point{xy->first, xy->second};
                                                  });
                                                  return out;
                                                });
  PanelCtlConfig pc;
  pc.win = p.panel_win.get();
  pc.tray = p.placer.get();
  pc.path = frame_path;
  pc.screens = [&app] {
    std::vector<winkit::Screen> s;
    app.RunSync([&] { s = app.Screens(); });
    return WorkAreas(s);
  };
  // The panel-open event is meant for the panel window alone and is sent to it by name; other
  // events go to all windows.
  pc.emit = [&app](std::string_view name, std::string_view json) {
    if (name == "node:panel-open") {
      app.Emit("panel", name, json);
    } else {
      app.EmitAll(name, json);
    }
  };
  pc.log = logf;
  pc.clock = d_.clock.get();
  p.panel_ctl = std::make_unique<PanelCtl>(std::move(pc));
  // From here on the close handler installed above finds a control to hide the panel with.
  p.panel_slot.Set(p.panel_ctl.get());
  // Later lambdas capture this plain pointer, which stays valid as long as Parts holds panel_ctl.
  PanelCtl* panel_ctl = p.panel_ctl.get();

  // The menu: every id with an empty label until the first refresh; a click goes to the controller.
  winkit::Menu menu;
  for (const char* id : kMenuIDs) {
    winkit::MenuItem it;
    it.id = id;
    // The kind of an item follows from its id: "sep-a" becomes a separator, "quiet" a check box,
    // and "open" a plain item. A new id beginning with "sep-" would therefore turn into a
    // separator.
    it.separator = std::string_view(id).starts_with("sep-");
    it.checkbox = std::string_view(id) == "quiet";
    menu.items.push_back(it);
  }
  // The controller is built further down, so it is looked up at the click, and a click before then
  // is just logged. The host and the tray both receive this menu, handler included.
  menu.on_click = [this, &p](const std::string& id) {
    Log("menu: " + id);
    if (p.core) p.core->MenuClick(id);
  };

  // The host.
  HostConfig hc;
  hc.app = &app;
  hc.tray = p.tray;
  hc.menu = menu;
  hc.pictures = pictures;
  hc.log = logf;
  hc.show_panel_for = [panel_ctl](const std::string& reason) { panel_ctl->ShowFor(reason); };
  hc.toggle_panel = [panel_ctl] { panel_ctl->Toggle(); };
  winkit::Window* panel = p.panel;
  hc.panel_visible = [panel] { return panel->Visible(); };
  WinkitPanelWin* pw = p.panel_win.get();
  hc.panel_focused = [pw] { return pw->Focused(); };
  hc.task = task;
  // The host comes before the controller, which takes a pointer to it; SetCore below gives the
  // host its pointer back.
  p.host = std::make_unique<WinkitHost>(std::move(hc));

  // The call media gate: no call window in this build, so its grants reach no page yet.
  callmedia::Options mo;
  mo.allow = [](bool) {};
  mo.camera = [](bool) {};
  mo.sleep = d_.sleep;
  mo.marker = CallMediaMarker(d_.support_dir);
  mo.after = callmedia::AfterOn(d_.clock);
  mo.logf = logs;
  p.media = std::make_shared<callmedia::Gate>(std::move(mo));

  // First open and reopen.
  p.login_note = NewLoginNote(d_.support_dir);
  FirstOpenConfig fc;
  fc.test_build = d_.test_build;
  fc.env = d_.env;
  fc.clock = d_.clock.get();
  fc.log = logf;
  fc.show_panel = [panel_ctl](std::string_view reason) { panel_ctl->ShowFor(reason); };
  // Reports one truth value for each named window that exists and leaves the others out. With a
  // hidden panel, a visible rooms window and no others, the result is {false, true}; with no
  // windows it is empty.
  fc.windows_there = [&app] {
    std::vector<bool> v;
    app.RunSync([&] {
      for (const char* name : {"panel", "rooms", "call", "immersive"}) {
        if (auto* w = app.FindWindow(name)) v.push_back(w->Visible());
      }
    });
    return v;
  };
  fc.task = task;
  p.first_open = std::make_unique<FirstOpen>(std::move(fc));

  // The routing, over parts that exist by the time a callback runs.
  RouteConfig rc;
  rc.emit_all = [&app](std::string_view name, std::string_view data) { app.EmitAll(name, data); };
  rc.task = task;
  // Each callback that captures this shared pointer keeps the gate alive, so none of them depends
  // on Parts for it.
  auto media = p.media;
  rc.media_link_up = [media] { media->LinkUp(); };
  rc.media_link_down = [media] { media->LinkDown(); };
  // Voice is built after the router and stays null without a microphone or an encoder, so these
  // callbacks test it when they run and drop the event if it is missing.
  rc.voice_link = [&p](const std::string& s) {
    if (p.voice) p.voice->OnLink(s);
  };
  rc.read_mic_pref = [&p] {
    // With the default wait this can hold its thread for up to five seconds while the daemon
    // answers.
    if (p.voice_mic) ReadMicPref(*p.voice_mic, *p.caller);
  };
  rc.core_link = [&p](const std::string& s) {
    if (p.core) p.core->OnLink(s);
  };
  rc.media_event = [media](const std::string& n, const std::string& d) { media->OnEvent(n, d); };
  rc.voice_event = [&p](const std::string& n, const std::string& d) {
    if (p.voice) p.voice->OnEvent(n, d);
  };
  rc.take_mic_pref = [&p](const std::string& d) {
    if (p.voice_mic) TakeMicPref(*p.voice_mic, d);
  };
  rc.core_event = [&p](const std::string& n, const std::string& d) {
    if (p.core) p.core->OnEvent(n, d);
  };
  rc.talks = &talks_;
  // Without voice capture the answer is an empty JSON object, so the reader still gets valid JSON.
  rc.mic_info = [&p] { return p.voice ? p.voice->GetInfo().JSON() : std::string("{}"); };
  router_ = std::make_unique<Router>(std::move(rc));
  Router* router = router_.get();

  // Voice capture, when this build has a microphone and an encoder.
  if (d_.mic && d_.encoder) {
    voicecap::Options vo;
    vo.backend = d_.mic;
    vo.encoder = d_.encoder;
    // Borrowed, not owned: the caller is declared ahead of voice in Parts and so outlives it.
    vo.link = p.caller.get();
    vo.logf = logs;
    vo.on_mic = [router] { router->OnMic(); };
    vo.on_talk = [router](bool active, bool wake) { router->OnTalk(active, wake); };
    vo.clock = d_.clock;
    p.voice = std::make_unique<voicecap::Service>(std::move(vo));
    p.voice_mic = std::make_unique<VoiceMic>(p.voice.get());
  }

  // The controller.
  shellcore::Config cc;
  cc.host = p.host.get();
  cc.call = p.caller.get();
  cc.executor = d_.executor;
  cc.logf = logs;
  cc.goos = "linux";
  p.core = std::make_unique<shellcore::Core>(std::move(cc));
  // Closes the circle between the two: the controller was configured with the host, and the host
  // now learns of the controller.
  p.host->SetCore(p.core.get());

  // The daemon link; the Bridge starts it with the window shell's services.
  nodelink::Options lo;
  lo.socket = d_.paths.socket;
  lo.token_file = d_.paths.token;
  lo.platform = "linux";
  lo.on_line = [router](const std::string& l) { router->OnLine(l); };
  lo.on_link = [router](const std::string& s) { router->OnLink(s); };
  lo.on_event = [router](const std::string& n, const std::string& d) { router->OnEvent(n, d); };
  lo.logf = logs;
  lo.clock = d_.link_clock;
  p.link = nodelink::Link::New(std::move(lo));
  // Fills the slot that the caller reads, so voice and the controller reach the daemon through
  // this link. The Bridge gets the same link through its own adapter below.
  p.link_slot.Set(p.link.get());
  p.face_link = std::make_unique<NodeFaceLink>(p.link.get());
  bridge_.SetLink(p.face_link.get());

  // The tray's menu, the panel attached, a click toggles the panel.
  p.tray->SetMenu(menu);
  p.tray->AttachWindow(p.panel);
  p.tray->OnClick([panel_ctl] { panel_ctl->Toggle(); });
  Log("tray: template icon, menu and panel attached");

  // The keys, applied by the controller at its start.
  shellcore::Core* core = p.core.get();
  // The fallback means a binder is made even where no registrar was given, so the shutdown entry
  // below can use p.binder without a test.
  auto registrar = d_.registrar ? d_.registrar : hotkey::NewUnsupported();
  p.binder = std::make_shared<keybinder::Binder>(
      registrar, core->Actions(), [&app](const std::function<void()>& fn) { app.RunSync(fn); }, logs);
  // Must come before the controller's Start, which applies the keys through this binder.
  core->SetBinder(p.binder);

  // The panel's window events.
  p.panel->On(winkit::WindowEvent::kShown, [this, &p, core, pw, task] {
    Log("panel: shown");
    LoginNote note = p.login_note;
    winkit::App* a = p.app;
    task([note, a] { note.SayIfArmed(a); });
    core->PanelVisible(true);
    core->PanelFocus(pw->Focused());
  });
  p.panel->On(winkit::WindowEvent::kHidden, [this, core] {
    Log("panel: hidden");
    core->PanelVisible(false);
  });
  // Each focus event is handled in a task of its own, so it may come after a newer change: the
  // window is asked what holds now, and a loss that is already over hides nothing.
  p.panel->On(winkit::WindowEvent::kFocus, [core, pw] { core->PanelFocus(pw->Focused()); });
  p.panel->On(winkit::WindowEvent::kLostFocus, [core, pw, panel_ctl] {
    // Read once, so the controller and the panel control act on the same answer.
    const bool focused = pw->Focused();
    core->PanelFocus(focused);
    if (!focused) panel_ctl->OnBlur();
  });
  p.panel->On(winkit::WindowEvent::kMoved, [panel_ctl] { panel_ctl->OnMoved(); });
  // A resize takes the same path as a move, since the stored frame holds the width and height too.
  p.panel->On(winkit::WindowEvent::kResized, [panel_ctl] { panel_ctl->OnMoved(); });

  // Power events: no talk survives a sleep.
  app.On(winkit::AppEvent::kWillSleep, [this, core](const winkit::AppEventInfo&) {
    Log("power: SystemWillSleep (drop any talk)");
    core->CancelTalk();
  });
  // Sleeping screens and waking are logged and change no state here; a talk is cancelled on system
  // sleep alone.
  app.On(winkit::AppEvent::kScreensSlept,
         [this](const winkit::AppEventInfo&) { Log("power: ScreensDidSleep"); });
  app.On(winkit::AppEvent::kWoke, [this](const winkit::AppEventInfo&) { Log("power: SystemDidWake"); });

  // Notification responses carry only their string entries on.
  app.Notifier().OnResponse(
      [router](const winkit::NotificationResponse& r) { router->OnNotificationResponse(r); });

  // The shutdown list, run by the Bridge after it closed the link.
  bridge_.AddShutdown("panel frame", [panel_ctl] { panel_ctl->Flush(); });
  bridge_.AddShutdown("controller", [core] { core->Close(); });
  bridge_.AddShutdown("keys", [&p] { p.binder->Close(); });
  bridge_.AddShutdown("call media", [media] { media->Close(); });
  bridge_.AddShutdown("voice", [&p] {
    if (p.voice) p.voice->Close();
  });

  // The application's start.
  app.On(winkit::AppEvent::kStarted, [this, &p, core](const winkit::AppEventInfo&) {
    Log("app: started");
    core->Start();
    p.first_open->Started();
  });
  app.On(winkit::AppEvent::kReopen, [&p](const winkit::AppEventInfo& info) { p.first_open->Reopen(info); });

  // The smoke switch.
  if (auto n = SmokeSeconds(d_.env ? d_.env("QUIVLETS_NODE_SMOKE_SECONDS") : nullptr)) {
    WinkitHost* host = p.host.get();
    ArmSmoke(
        *d_.clock, *n, logf, [panel_ctl] { panel_ctl->Show(); }, [panel_ctl] { panel_ctl->Hide(); },
        [host] { host->Quit(); }, p.timers);
  }
}

// Stops the timers before letting go of them, because dropping a shared pointer does not stop a
// timer that something else still holds. A second call finds an empty list and does nothing.
void Shell::Finish() {
  for (auto& t : p_->timers) t->Stop();
  p_->timers.clear();
}

}  // namespace quiv::shellmain
