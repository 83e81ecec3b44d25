// quivlets-node-shell: the desktop app. Answers the launch-agent switches without a display, else
// sets up its log, finds the daemon, makes the window shell with the Bridge bound, builds the app's
// parts over it and runs the event loop.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/entry.h"
#include "internal/app/shell.h"
#include "internal/buildid/buildid.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/helper/helper.h"
#include "internal/holdmon/holdmon.h"
#include "internal/hotkey/hotkey.h"
#include "internal/shelllog/shelllog.h"
#include "internal/sleephold/sleephold.h"
#include "internal/syssettings/syssettings.h"
#include "internal/syswatch/syswatch.h"
#include "internal/voicecap/real.h"
#include "internal/winkit/gtk/gtk.h"

#ifndef QUIV_SHELL_CHANNEL
#define QUIV_SHELL_CHANNEL "test"
#endif

namespace quiv::app {
std::map<std::string, std::string, std::less<>> EmbeddedAssets();
std::map<std::string, std::string, std::less<>> EmbeddedFace();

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

// Holds against sleep through logind, as the call media gate asks.
class LogindSleep final : public callmedia::Sleep {
 public:
  std::function<void()> Hold(std::string_view reason, bool display) override {
    return holder_.Hold(reason, display);
  }

 private:
  sleephold::Holder holder_;
};

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The daemon's launch agent is its systemd user unit.
class UnitsAgent final : public LaunchAgent {
 public:
  explicit UnitsAgent(helper::Units::Config c) : units_(std::move(c)) {}
  std::string Status(std::string_view unit) override { return units_.AgentStatus(unit); }
  base::Status Register(std::string_view unit) override { return units_.Register(unit); }
  base::Status Unregister(std::string_view unit) override { return units_.Unregister(unit); }

 private:
  helper::Units units_;
};

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto handled = InfoCLI(args, AppName(kChannel), buildid::kVersion, std::cout)) return *handled;
  ::unsetenv("FRONTEND_DEVSERVER_URL");
  const std::string label = kTestBuild ? "com.quivlets.node.test" : "com.quivlets.node";
  const std::string unit = label + ".service";
  helper::Units::Config units;
  units.label = unit;
  // systemctl as the session finds it; the test build may name its unit runner outright (CI has no
  // user manager).
  units.systemctl = helper::FindSystemctl(std::getenv("PATH"));
  if (auto rig = Env("QUIVLETS_RIG_SYSTEMCTL"); kTestBuild && rig && !rig->empty()) units.systemctl = *rig;
  UnitsAgent agent(units);
  if (auto handled = HelperCLI(args, unit, agent, std::cout, std::cerr)) return *handled;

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

  ShellDeps deps;
  deps.test_build = kTestBuild;
  deps.channel = std::string(kChannel);
  deps.version = std::string(buildid::kVersion);
  deps.log = [&log](std::string_view l) { log.Line(l); };
  deps.env = [](const char* name) -> const char* { return std::getenv(name); };
  deps.assets = EmbeddedAssets();
  deps.facedist = EmbeddedFace();
  // The test build's rig may have every page load a script of its own before the face, for the
  // benchmarks that measure inside the real pages; the release build has no such door.
  if (auto rig = Env("QUIVLETS_RIG_PAGE_SCRIPT"); kTestBuild && rig && !rig->empty()) {
    std::ifstream f(*rig, std::ios::binary);
    std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) {
      log.Line("shell: the rig's page script could not be read from " + *rig);
    } else {
      deps.facedist = WithRigScript(std::move(deps.facedist), std::move(script));
      log.Line("shell: the pages load the rig's script " + *rig + " (test build)");
    }
  }
  // The test build's calls gather ICE only on the rig's addresses (libnice finds none on loopback).
  if (auto ips = Env("QUIVLETS_RIG_CALL_IP"); kTestBuild && ips && !ips->empty()) {
    size_t at = 0;
    while (at <= ips->size()) {
      size_t end = ips->find(',', at);
      if (end == std::string::npos) end = ips->size();
      if (end > at) deps.call_ips.push_back(ips->substr(at, end - at));
      at = end + 1;
    }
  }
  deps.support_dir = SupportDir(app_name, Env);
  if (auto paths = nodelink::FromEnv(kTestBuild)) {
    deps.paths = *paths;
  } else {
    log.Line("shell: no daemon paths: " + paths.error().Text());
  }
  log.Line("shell: daemon socket " + deps.paths.socket + ", token file " + deps.paths.token);

  auto executor = std::make_shared<clock::PoolExecutor>();
  auto clock = std::make_shared<clock::RealClock>(executor);
  deps.executor = executor;
  deps.clock = clock;
  deps.mic = voicecap::Real([&log](const std::string& l) { log.Line(l); });
  deps.encoder = voicecap::AAC();
  deps.sleep = std::make_shared<LogindSleep>();
  // The wake-word listener is laid out beside the program.
  std::error_code exe_err;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", exe_err);
  if (!exe_err) {
    deps.program = exe.string();
    deps.wake = wakeword::Layout(exe.parent_path().string(), deps.paths.socket, std::getenv);
    if (kTestBuild) wakeword::ApplyTestOverrides(*deps.wake, std::getenv);
    deps.wake->logf = [&log](std::string_view l) { log.Line(l); };
  }
  deps.unit = unit;
  deps.systemctl = units.systemctl;
  // The screen lock, power and other apps' recording, from the system bus and the sound server.
  deps.machine = std::make_shared<syswatch::Real>();
  deps.mic_procs = std::make_shared<syswatch::RealProcs>();
  // The session's autostart entry starts the app quietly, with no panel.
  deps.login_launch = helper::LaunchedAsLoginItem(args);
  if (deps.login_launch) log.Line("shell: started at login");
  Shell shell(deps);

  winkit::AppOptions options;
  options.name = app_name;
  options.policy = winkit::ActivationPolicy::kAccessory;
  options.services = {shell.TheBridge().Service()};
  options.on_error = [&log](const base::Error& e) { log.Line("winkit: ERROR " + e.Text()); };
  winkitgtk::GtkOptions gtk;
  gtk.app_id = label;
  gtk.executor = executor;
  gtk.assets = shell.Site();
  // A web link a person presses in a page opens in the desktop's browser, by argv with no shell; the
  // test build's rig may name a stand-in that writes down what it was given.
  std::string opener = syssettings::Find("xdg-open");
  if (auto rig = Env("QUIVLETS_RIG_OPEN_BIN"); kTestBuild && rig && !rig->empty()) opener = *rig;
  gtk.open_link = [&log, opener](const std::string& url) {
    if (opener.empty()) {
      log.Line("shell: a pressed link is not opened: no xdg-open on this system");
      return;
    }
    if (auto st = syssettings::Start(opener, {url}); !st) {
      log.Line("shell: a pressed link could not be opened: " + st.error().Text());
      return;
    }
    log.Line("shell: a pressed link opened in the desktop's browser");
  };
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

  auto driver = winkitgtk::NewMotionDriver();
  winmotion::Motion motion(driver.get(), executor);
  winmotion::SetDefault(&motion);
  shell.SetMotion(
      &motion, [] { return winkitgtk::ReduceMotion(); }, [] { return winkitgtk::PointerPosition(); });
  std::shared_ptr<hotkey::Registrar> registrar;
  if (hotkey::X11Session(Env)) {
    if (auto x11 = hotkey::NewX11("", executor)) {
      registrar = std::move(*x11);
    } else {
      log.Line("hotkey: " + x11.error().Text());
    }
  }
  shell.SetRegistrar(registrar);
  shell.SetCanvasNatives(winkitgtk::ImmNatives());
  shell.SetDenyNatives(winkitgtk::DenyNatives());
  shell.SetMaterialNatives(winkitgtk::MaterialNatives());
  holdmon::SetNative([](holdmon::NativeHandle w) { return winkitgtk::AttachHoldMonitor(w); });
  if (auto built = shell.Build(app); !built) {
    // The start logged why and stopped what it had started; the loop never runs.
    shell.Finish();
    clock->Stop();
    executor->Drain();
    winmotion::SetDefault(nullptr);
    return 1;
  }
  // The turning mark follows the desktop's animation setting as it changes.
  winkitgtk::OnReduceMotion([&shell](bool reduce) {
    if (auto* spin = shell.TheStartup().TheSpin()) spin->SetReduce(reduce);
  });

  auto st = app.Run();
  shell.Finish();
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
}  // namespace quiv::app

int main(int argc, char** argv) { return quiv::app::Main(argc, argv); }
