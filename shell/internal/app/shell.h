// The app's parts built in their fixed order and joined with callbacks, over any window shell: the
// program hands it the real GTK shell, the tests the fake. The Bridge exists before the window shell
// (it is one of the shell's bound services); everything else is built by Build, once the window
// shell's application exists.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bridge.h"
#include "internal/app/entry.h"
#include "internal/app/host.h"
#include "internal/app/router.h"
#include "internal/app/startwire.h"
#include "internal/callmedia/callmedia.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/displaydeny/displaydeny.h"
#include "internal/hotkey/hotkey.h"
#include "internal/immwin/immwin.h"
#include "internal/material/material.h"
#include "internal/nodelink/link.h"
#include "internal/syswatch/syswatch.h"
#include "internal/touchid/touchid.h"
#include "internal/voicecap/voicecap.h"
#include "internal/wakeword/wakeword.h"
#include "internal/winkit/winkit.h"
#include "internal/winmotion/winmotion.h"

namespace quiv::app {

struct ShellDeps {
  bool test_build = true;
  std::string channel = "test";
  std::string version;
  std::function<void(std::string_view)> log;
  std::function<const char*(const char*)> env;  // the process environment
  std::shared_ptr<clock::Executor> executor;    // every event handler's task and the parts' work
  std::shared_ptr<clock::Clock> clock;          // timers (smoke, panel, first open)
  AssetTree assets;                             // the embedded "assets" tree
  AssetTree facedist;                           // the embedded face, empty in a build without one
  std::string support_dir;                      // empty: markers in memory, no panel frame file
  nodelink::Paths paths;                        // empty: the link stays down
  // The link's back-off waits and hello limit; the link's defaults when empty.
  std::shared_ptr<clock::Clock> link_clock;
  // The global keys; none when null (every key then reports "unsupported").
  std::shared_ptr<hotkey::Registrar> registrar;
  // The microphone and encoder; without both there is no voice capture.
  std::shared_ptr<voicecap::Backend> mic;
  std::shared_ptr<voicecap::Encoder> encoder;
  std::shared_ptr<callmedia::Sleep> sleep;  // holds while a call is up; none when null
  // The only ICE addresses of a call's media (the test build's rig); empty: libnice's own.
  std::vector<std::string> call_ips;
  // Where the wake-word listener lies; none: no wake-word service (it also needs the microphone).
  std::optional<wakeword::RealConfig> wake;
  // The machine around the app: the screen lock, battery and power saving (logind, UPower and
  // power-profiles-daemon); none: not watched (the screen counts as unlocked, on mains power).
  std::shared_ptr<syswatch::Real> machine;
  // Other apps recording from the microphone (the sound server's source outputs); none: not watched.
  std::shared_ptr<syswatch::ProcSource> mic_procs;
  // This start came from the session's autostart entry: no launch show.
  bool login_launch = false;
  winmotion::Motion* motion = nullptr;
  std::function<bool()> reduce_motion;
  // Main thread: the pointer, for placing the panel.
  std::function<std::optional<std::pair<int, int>>()> pointer;
  // The start-up parts: the app's own program file, the daemon's unit and its runner, and the bus of
  // the desktop's notification server (empty: the session bus).
  std::string program;
  std::string unit = "com.quivlets.node.test.service";
  std::string systemctl = "/usr/bin/systemctl";
  std::string notify_address;
  // Each daemon call of the notification router.
  std::chrono::milliseconds notify_wait{5000};
  // The canvas natives (displays, pointer, frame, chrome); none: the shell's screen list.
  const immwin::Natives* imm_natives = nullptr;
  // Capture denial's natives (the web view's screen-capture feature and the page probe); none: every
  // deny answers -1 and the hold alone stands.
  const displaydeny::Natives* deny_natives = nullptr;
  // The window material's native side (its change observer, a clear web view); none: no changes.
  const material::Native* material_natives = nullptr;
  // The fingerprint check the canvas lifts its guard with; none: the unavailable one.
  std::shared_ptr<touchid::Seam> touch;
  // Asked before each step of the start with the step's name; an error ends the start there, as a
  // step's own failure does (the tests' way to fail one). None: every step runs.
  std::function<base::Status(std::string_view step)> check_step;
};

class Shell {
 public:
  explicit Shell(ShellDeps d);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The tree the pages are served from (logs which one, once).
  AssetTree Site();
  Bridge& TheBridge() { return bridge_; }

  // What needs the window shell's display: set before Build.
  void SetMotion(winmotion::Motion* motion, std::function<bool()> reduce,
                 std::function<std::optional<std::pair<int, int>>()> pointer) {
    d_.motion = motion;
    d_.reduce_motion = std::move(reduce);
    d_.pointer = std::move(pointer);
  }
  void SetRegistrar(std::shared_ptr<hotkey::Registrar> r) { d_.registrar = std::move(r); }
  void SetCanvasNatives(const immwin::Natives* n) { d_.imm_natives = n; }
  void SetDenyNatives(const displaydeny::Natives* n) { d_.deny_natives = n; }
  void SetMaterialNatives(const material::Native* n) { d_.material_natives = n; }

  // Builds every part over `app` in its named steps ("start: <step>" as each begins), registers the
  // event handlers and arms the start-up timers. Call on the app's main thread, before its loop
  // runs. A step that fails ends the start: it is logged, and what the steps before it started
  // stops at once, in the quit's order.
  base::Status Build(winkit::App& app);

  // After the loop returned: stops the timers; the Bridge's stop hook already ran the shutdown list.
  void Finish();

  TalkCounter& Talks() { return talks_; }
  // The wake-word listener's state, for diagnostics; none without a listener.
  std::optional<wakeword::Status> WakeStatus();
  Router* TheRouter() { return router_.get(); }
  Startup& TheStartup() { return *start_; }

 private:
  struct Parts;
  // The start's steps, in the order Build runs them; each pushes the stops of what it started.
  base::Status StartPageGuard(winkit::App& app);
  base::Status StartWindows(winkit::App& app);
  base::Status StartHost(winkit::App& app);
  base::Status StartCallWindows(winkit::App& app);
  base::Status StartVoice(winkit::App& app);
  base::Status StartWake(winkit::App& app);
  base::Status StartBook(winkit::App& app);
  base::Status StartCanvas(winkit::App& app);
  base::Status StartMachine(winkit::App& app);
  base::Status StartNotifications(winkit::App& app);
  base::Status StartCallMedia(winkit::App& app);
  base::Status StartCallSound(winkit::App& app);
  base::Status StartKeys(winkit::App& app);
  base::Status StartController(winkit::App& app);
  base::Status StartMaterial(winkit::App& app);
  base::Status StartPanelControl(winkit::App& app);
  base::Status StartLink(winkit::App& app);
  base::Status StartBridge(winkit::App& app);
  base::Status StartTrayMenu(winkit::App& app);
  base::Status StartWatchers(winkit::App& app);
  base::Status StartHandler(winkit::App& app);
  base::Status StartSmoke(winkit::App& app);
  // A stop on the Bridge's one stack: run after the link closes, from the last pushed back.
  void OnStop(std::string name, std::function<void()> fn);

  // The parts of the steps above.
  void BuildRooms(winkit::App& app);
  void WatchOtherMics();
  void FollowApp(winkit::App& app);
  void WatchPanel(winkit::App& app);
  void WireBridge(winkit::App& app);
  void WireStartup(winkit::App& app);
  void WireCaptureDenial(winkit::App& app);
  void WireMaterial(winkit::App& app);
  void WireMachine();
  void Log(std::string_view line) const {
    if (d_.log) d_.log(line);
  }

  ShellDeps d_;
  Bridge bridge_;
  TalkCounter talks_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Startup> start_ = std::make_unique<Startup>();
  std::unique_ptr<Parts> p_;
};

}  // namespace quiv::app
