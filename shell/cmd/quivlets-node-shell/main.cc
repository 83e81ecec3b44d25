// quivlets-node-shell: the desktop app. Answers the launch-agent switches without a display, else
// sets up its log, makes the window shell, the panel and the tray, and runs the event loop.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "cmd/quivlets-node-shell/entry.h"
#include "cmd/quivlets-node-shell/firstopen.h"
#include "cmd/quivlets-node-shell/panelctl.h"
#include "cmd/quivlets-node-shell/shellmain.h"
#include "internal/buildid/buildid.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/hotkey/hotkey.h"
#include "internal/keybinder/keybinder.h"
#include "internal/panelframe/panelframe.h"
#include "internal/shelllog/shelllog.h"
#include "internal/trayview/trayview.h"
#include "internal/winkit/gtk/gtk.h"

#ifndef QUIV_SHELL_CHANNEL
#define QUIV_SHELL_CHANNEL "test"
#endif

namespace quiv::shellmain {
std::map<std::string, std::string, std::less<>> EmbeddedAssets();

namespace {

constexpr std::string_view kChannel = QUIV_SHELL_CHANNEL;
constexpr bool kTestBuild = kChannel != "release";

// Every line goes to the app log file, the QUIVLETS_NODE_LOG file and standard error, in that order.
class Log {
 public:
  void Add(std::unique_ptr<shelllog::Writer> w) { writers_.push_back(std::move(w)); }
  void Line(std::string_view message) {
    std::string line = shelllog::FormatLine(std::chrono::system_clock::now(), message);
    std::lock_guard<std::mutex> l(mu_);
    for (auto& w : writers_) w->Write(line);
    std::cerr << line << std::flush;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<shelllog::Writer>> writers_;
};

int Main(int argc, char** argv) {
  ::unsetenv("FRONTEND_DEVSERVER_URL");
  std::vector<std::string> args(argv, argv + argc);
  const std::string label = kTestBuild ? "com.quivlets.node.test" : "com.quivlets.node";
  auto agent = NoServiceManager();
  if (auto handled = HelperCLI(args, label + ".plist", *agent, std::cout, std::cerr)) return *handled;

  const std::string app_name = AppName(kChannel);
  Log log;
  std::string log_path;
  if (std::string folder = shelllog::UserDir("Quivlets Node"); !folder.empty()) {
    if (auto w = shelllog::Open(folder, LogFileName(kChannel), 2097152)) {
      log_path = (*w)->Path();
      log.Add(std::move(*w));
    }
  }
  if (const char* extra = std::getenv("QUIVLETS_NODE_LOG"); extra && *extra) {
    if (auto w = shelllog::OpenExtra(extra)) log.Add(std::move(*w));
  }
  log.Line("shell: " + app_name + " identity " + std::string(kChannel) + " build " +
           std::string(buildid::kVersion) + " starting (log file \"" + log_path + "\")");

  auto executor = std::make_shared<clock::PoolExecutor>();
  winkit::AppOptions options;
  options.name = app_name;
  options.policy = winkit::ActivationPolicy::kAccessory;
  options.on_error = [&log](const base::Error& e) { log.Line("winkit: ERROR " + e.Text()); };
  winkitgtk::GtkOptions gtk;
  gtk.app_id = label;
  gtk.executor = executor;
  gtk.assets = EmbeddedAssets();
  auto made = winkitgtk::NewApp(std::move(options), std::move(gtk));
  if (!made) {
    log.Line(made.error().Text());
    return 1;
  }
  winkit::App& app = **made;
  if (winkitgtk::SecondInstance(app)) {
    // The first copy shows itself; this one only asks it to.
    auto st = app.Run();
    executor->Drain();
    return st ? 0 : 1;
  }

  const std::string support = SupportDir(app_name, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
  const std::string frame_path = PanelFramePath(support);
  const panelframe::State frame = panelframe::Store{frame_path}.Load();
  winkit::Window* panel =
      app.NewWindow(PanelOptions("linux", static_cast<int>(frame.w), static_cast<int>(frame.h)));

  auto driver = winkitgtk::NewMotionDriver();
  winmotion::Motion motion(driver.get(), executor);
  winmotion::SetDefault(&motion);
  auto clock = std::make_shared<clock::RealClock>(executor);
  WinkitPanelWin panel_win(app, *panel, &motion, [] { return winkitgtk::ReduceMotion(); });
  WinkitTrayPlacer placer(app, *panel, [&app]() -> std::optional<WinkitTrayPlacer::Point> {
    std::optional<WinkitTrayPlacer::Point> out;
    app.RunSync([&] {
      if (auto p = winkitgtk::PointerPosition()) out = WinkitTrayPlacer::Point{p->first, p->second};
    });
    return out;
  });
  PanelCtlConfig pc;
  pc.win = &panel_win;
  pc.tray = &placer;
  pc.path = frame_path;
  pc.screens = [&app] { return WorkAreas(app.Screens()); };
  pc.emit = [&app](std::string_view name, std::string_view json) {
    // "node:panel-open" is the panel's alone; the rest reach every window.
    if (name == "node:panel-open") {
      app.Emit("panel", name, json);
    } else {
      app.EmitAll(name, json);
    }
  };
  pc.log = [&log](std::string_view l) { log.Line(l); };
  pc.clock = clock.get();
  PanelCtl panel_ctl(std::move(pc));
  auto show = [&panel_ctl] { panel_ctl.Show(); };
  auto hide = [&panel_ctl] { panel_ctl.Hide(); };
  auto toggle = [&panel_ctl] { panel_ctl.Toggle(); };
  HidePanelOnClose(*panel, hide);
  panel->On(winkit::WindowEvent::kMoved, [&panel_ctl] { panel_ctl.OnMoved(); });
  panel->On(winkit::WindowEvent::kResized, [&panel_ctl] { panel_ctl.OnMoved(); });
  panel->On(winkit::WindowEvent::kFocus, [&panel_win] { panel_win.NoteFocus(true); });
  panel->On(winkit::WindowEvent::kLostFocus, [&panel_win, &panel_ctl] {
    panel_win.NoteFocus(false);
    panel_ctl.OnBlur();
  });

  winkit::Tray* tray = app.NewTray();
  trayview::View view;
  view.goos = "linux";
  winkit::Menu menu;
  menu.items = trayview::Build(view);
  menu.on_click = [&](const std::string& id) {
    log.Line("menu: " + id);
    if (id == "open") panel_ctl.ShowFor("summon");
    if (id == "quit") app.Quit();
  };
  tray->SetMenu(std::move(menu));
  tray->SetTooltip(trayview::Tooltip(view));
  tray->AttachWindow(panel);
  tray->OnClick(toggle);
  log.Line("tray: template icon, menu and panel attached");

  // The summon key toggles the panel; the talk, stop and canvas keys wait for their parts.
  std::shared_ptr<hotkey::Registrar> registrar;
  if (hotkey::X11Session([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      })) {
    auto x11 = hotkey::NewX11("", executor);
    if (x11) {
      registrar = std::move(*x11);
    } else {
      log.Line("hotkey: " + x11.error().Text());
    }
  }
  if (!registrar) registrar = hotkey::NewUnsupported();
  keybinder::Actions actions;
  actions.summon = [&panel_ctl] { panel_ctl.Toggle(); };
  keybinder::Binder binder(
      registrar, actions, [&app](const std::function<void()>& fn) { app.RunSync(fn); },
      [&log](const std::string& l) { log.Line(l); });
  keybinder::Wanted wanted;
  wanted.summon = "option+space";
  log.Line("keys: " + binder.Apply(wanted).JSON());

  FirstOpenConfig fc;
  fc.test_build = kTestBuild;
  fc.env = [](const char* name) -> const char* { return std::getenv(name); };
  fc.clock = clock.get();
  fc.log = [&log](std::string_view l) { log.Line(l); };
  fc.show_panel = [&panel_ctl](std::string_view reason) { panel_ctl.ShowFor(reason); };
  fc.windows_there = [&app, panel] {
    bool v = false;
    app.RunSync([&] { v = panel->Visible(); });
    return std::vector<bool>{v};
  };
  fc.task = [executor](std::function<void()> fn) { executor->Post(std::move(fn)); };
  FirstOpen first_open(std::move(fc));
  app.On(winkit::AppEvent::kStarted, [&](const winkit::AppEventInfo&) {
    log.Line("app: started");
    first_open.Started();
  });
  app.On(winkit::AppEvent::kReopen, [&](const winkit::AppEventInfo& info) { first_open.Reopen(info); });

  std::vector<std::shared_ptr<clock::Timer>> timers;
  if (auto n = SmokeSeconds(std::getenv("QUIVLETS_NODE_SMOKE_SECONDS"))) {
    ArmSmoke(
        *clock, *n, [&log](std::string_view l) { log.Line(l); }, show, hide, [&app] { app.Quit(); }, timers);
  }

  auto st = app.Run();
  panel_ctl.Flush();
  binder.Close();
  for (auto& t : timers) t->Stop();
  clock->Stop();
  executor->Drain();
  winmotion::SetDefault(nullptr);
  if (!st) {
    log.Line(st.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace quiv::shellmain

int main(int argc, char** argv) { return quiv::shellmain::Main(argc, argv); }
