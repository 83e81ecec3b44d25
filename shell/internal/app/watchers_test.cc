// The machine around the app, in the app: the screen lock and power watcher over the wake-word
// listener and the canvas, against the logind and UPower stand-ins on a private system bus, and the
// watcher of other apps' recording against a PulseAudio of the test's own; the listener is the
// stand-in under its real wall.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/app/shell.h"
#include "internal/app/watchers.h"
#include "internal/clock/manual.h"
#include "internal/wake/model_files.h"
#include "testing/bus/private_bus.h"
#include "testing/proc.h"
#include "testing/winkit/fake.h"

extern char** environ;

// A namespace of its own: the app's test files share one translation unit in the unity build.
namespace quiv::app::watchers_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Removes a test's folder however the test ends; made first, so it goes last.
struct RemovedAtEnd {
  std::filesystem::path path;
  ~RemovedAtEnd() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(MachineWatchTest, ReadsOnceThenOnEveryChangeAndNeverAfterStop) {
  EXPECT_EQ(PowerWord({false, false, false}), "ac");
  EXPECT_EQ(PowerWord({false, false, true}), "battery");
  EXPECT_EQ(PowerWord({true, true, true}), "low_power");
  EXPECT_EQ(PowerWord({false, true, false}), "low_power");

  std::mutex mu;
  Machine now;
  std::vector<Machine> applied;
  std::vector<std::string> logs;
  std::function<void()> notice;
  int cancels = 0;
  MachineWatchConfig c;
  c.read = [&] {
    std::lock_guard<std::mutex> l(mu);
    return now;
  };
  c.watch = [&](std::function<void()> fn) -> syswatch::Cancel {
    notice = std::move(fn);
    return [&] { ++cancels; };
  };
  c.apply = [&](const Machine& m) { applied.push_back(m); };
  c.logf = [&](const std::string& l) { logs.push_back(l); };
  MachineWatch w(c);
  ASSERT_EQ(applied, (std::vector<Machine>{{}}));  // once at construction
  ASSERT_TRUE(notice);
  now = {true, false, true};
  notice();
  notice();  // the same again: applied, not logged
  now = {false, true, true};
  notice();
  EXPECT_EQ(applied,
            (std::vector<Machine>{{}, {true, false, true}, {true, false, true}, {false, true, true}}));
  EXPECT_EQ(logs, (std::vector<std::string>{"system: the screen is unlocked, power ac",
                                            "system: the screen is locked, power battery",
                                            "system: the screen is unlocked, power low_power"}));
  w.Stop();
  w.Stop();
  EXPECT_EQ(cancels, 1);
  notice();  // a notice already on its way after the stop
  EXPECT_EQ(applied.size(), 4u);
}

class RecordingCaller final : public nodelink::Caller {
 public:
  base::Result<std::string> Call(const base::Context&, std::string_view method,
                                 std::string_view params) override {
    seen.push_back(std::string(method) + " " + std::string(params));
    return std::string("{}");
  }
  std::vector<std::string> seen;
};

// The listener's options as the app makes them: a wake taken up opens the panel's talk view, the
// daemon's calls go through the app's caller, and the bundle check looks at the laid-out listener.
TEST(WakeWiringTest, AWakeOpensTheTalkViewAndTheCallsReachTheDaemon) {
  char tmpl[] = "/tmp/quiv-wakewire-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  RemovedAtEnd gone{root};
  fs::create_directories(root / "models" / "en-us");
  std::vector<std::string> reasons;
  int changed = 0;
  RecordingCaller caller;
  WakeWiring w;
  w.layout.bin = std::string(QUIV_BIN_DIR) + "/kws-standin";
  w.layout.model_dir = (root / "models").string();
  w.caller = &caller;
  w.show_panel_for = [&](std::string_view r) { reasons.emplace_back(r); };
  w.changed = [&] { ++changed; };
  wakeword::Options o = WakeOptions(w);
  ASSERT_TRUE(o.show_panel && o.call && o.bundle && o.spawn && o.preflight && o.changed);
  o.show_panel();
  EXPECT_EQ(reasons, std::vector<std::string>{"talk"});
  o.changed();
  EXPECT_EQ(changed, 1);
  ASSERT_TRUE(o.call(base::Context::Background(), "wake.report", R"({"state":"listening"})"));
  EXPECT_EQ(caller.seen, std::vector<std::string>{R"(wake.report {"state":"listening"})"});
  EXPECT_FALSE(o.bundle());  // the model's files are missing
  for (std::string_view f : wake::kModelFiles) std::ofstream(root / "models" / std::string(f)) << "x";
  EXPECT_TRUE(o.bundle());
}

pid_t SpawnQuiet(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0) << args[0];
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A PulseAudio daemon of the test's own with a null source "mic"; PULSE_SERVER names it while it runs.
class PrivatePulse {
 public:
  explicit PrivatePulse(const std::string& dir) : dir_(dir) {
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) return;
    pid_ = SpawnQuiet({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                       "--disable-shm=yes",
                       "--load=module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
                       "--load=module-null-sink sink_name=out", "--load=module-null-source source_name=mic"},
                      {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_});
    for (int i = 0; i < 3000 && !fs::exists(dir_ + "/native"); ++i) std::this_thread::sleep_for(10ms);
    ::setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
  }
  ~PrivatePulse() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("PULSE_SERVER");
  }
  bool Up() const { return pid_ > 0 && fs::exists(dir_ + "/native"); }
  // Another app's recording: started through a shell that leaves at once, so it is nobody of ours.
  pid_t RecordOutside() {
    const std::string pidfile = dir_ + "/outside.pid";
    pid_t sh =
        SpawnQuiet({"/bin/sh", "-c",
                    "parecord -d mic --raw /dev/null </dev/null >/dev/null 2>&1 & echo $! >" + pidfile});
    ::waitpid(sh, nullptr, 0);
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    return pid;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// The microphone: quiet frames of 20 ms, paced like a real one.
class QuietMic final : public voicecap::Backend {
 public:
  std::string Authorization() override { return "authorized"; }
  std::string Request() override { return "authorized"; }
  base::Result<voicecap::StopFn> Start(std::function<void(voicecap::Frame)> on_frames) override {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto t = std::make_shared<std::thread>([stop, on_frames] {
      std::vector<int16_t> quiet(320, 0);
      while (!stop->load()) {
        on_frames(voicecap::Frame(quiet.data(), quiet.size()));
        std::this_thread::sleep_for(20ms);
      }
    });
    return voicecap::StopFn([stop, t] {
      stop->store(true);
      if (t->joinable()) t->join();
    });
  }
};

class NoEncoder final : public voicecap::Encoder {
 public:
  base::Result<Encoded> Encode(const std::vector<int16_t>&, int) override {
    return base::Fail("watchers test: no encoding here");
  }
};

// The whole app over the fake window shell with the real watchers: the canvas open, the listener
// listening; a lock pauses the listener with "locked" and closes the canvas with "locked"; the unlock
// lets it listen again, and so do a sleep and the wake after it; the battery reaches the canvas;
// another app's recording pauses the listener with "mic_in_use" once it has held, and its end lets
// it listen again; the shutdown list stops the watcher after the call media and ends with the
// listener and then the voice capture.
TEST(AppWatchers, ALockPausesTheWakeWordAndClosesTheCanvasAndTheUnlockResumes) {
  char tmpl[] = "/tmp/quiv-watch-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  RemovedAtEnd gone{root};
  PrivatePulse pulse(root.string());
  if (!pulse.Up()) GTEST_SKIP() << "pulseaudio is not installed here";
  quiv::testing::PrivateBus bus;
  testkit::Proc logind, power;
  ASSERT_TRUE(logind.Start(std::string(QUIV_BIN_DIR) + "/logind-standin", {"--bus", bus.Address()}, {},
                           root / "logind.err"));
  ASSERT_NE(logind.ReadLine().find("ready"), std::string::npos);
  ASSERT_TRUE(power.Start(
      "/usr/bin/python3",
      {std::string(QUIV_SOURCE_DIR) + "/testing/powerd/power_standin.py", "--address=" + bus.Address()},
      {"PATH=/usr/bin:/bin"}, root / "power.err"));
  ASSERT_EQ(power.ReadLine(), "ready");

  // The listener's model folder holds the files a bundle must have (the stand-in reads none).
  const fs::path models = root / "models";
  fs::create_directories(models / "en-us");
  for (std::string_view f : wake::kModelFiles) std::ofstream(models / std::string(f)) << "x";
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  wakeword::RealConfig layout;
  layout.bin = std::string(QUIV_BIN_DIR) + "/kws-standin";
  layout.model_dir = models.string();
  layout.lib_dir = QUIV_BIN_DIR;
  layout.run_dir = (root / "run").string();
  // The daemon's socket folder, which the wall keeps out.
  fs::create_directories(root / "daemon");
  layout.deny_read = {(root / "daemon").string()};

  quiv::testing::FakeApp app;
  app.SetScreens({{"only", {0, 0, 1280, 800}, {0, 0, 1280, 760}, 1, true}});
  auto executor = std::make_shared<clock::PoolExecutor>();
  auto clk = std::make_shared<clock::ManualClock>();
  std::mutex mu;
  std::vector<std::string> logs;
  ShellDeps d;
  d.log = [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    logs.emplace_back(l);
  };
  d.env = [](const char* name) -> const char* {
    return std::string_view(name) == "QUIVLETS_NODE_IMMERSIVE_AT_START" ? "1" : nullptr;
  };
  d.executor = executor;
  d.clock = clk;
  d.assets = {{"index.html", "placeholder"}};
  d.mic = std::make_shared<QuietMic>();
  d.encoder = std::make_shared<NoEncoder>();
  d.wake = layout;
  d.machine = std::make_shared<syswatch::Real>(syswatch::Real::Options{bus.Address()});
  d.mic_procs = std::make_shared<syswatch::RealProcs>();
  Shell shell(d);
  app.RunSync([&] { shell.Build(app); });
  auto has = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    return std::count(logs.begin(), logs.end(), line);
  };
  auto all = [&] {
    std::lock_guard<std::mutex> g(mu);
    std::string s;
    for (const auto& l : logs) s += l + "\n";
    return s;
  };
  // Real processes (the listener under its wall, the bus stand-ins) are waited for, generously.
  auto until = [&](const std::function<bool()>& ok) {
    for (int i = 0; i < 600; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto wake_is = [&](const std::string& state, const std::string& reason) {
    return [&, state, reason] {
      auto s = shell.WakeStatus();
      return s && s->state == state && s->reason == reason;
    };
  };
  EXPECT_EQ(has("system: the screen is unlocked, power ac"), 1);

  // The canvas opens 4 s after the start (the test build's switch).
  clk->Advance(4s);
  app.Flush();
  ASSERT_TRUE(until([&] { return has("canvas: shown on display 0 (key)") == 1; })) << all();

  // The link comes up (the wake settings cannot be read without a daemon, so listening is off), then
  // the daemon's switch turns it on.
  // The switch is said again until it holds: the failed read may land after the first saying.
  shell.TheRouter()->OnLink("up");
  ASSERT_TRUE(until([&] {
    shell.TheRouter()->OnEvent("wake.state", R"({"enabled":true,"phrase":"Alpha"})");
    return wake_is("listening", "")();
  })) << all();

  // The lock: the listener stops and reports "locked"; the canvas closes with "locked".
  const auto stopped = has("wakeword: listening stopped (the microphone is closed)");
  const auto started = has("wakeword: listening started (the microphone is open)");
  logind.Write("lock");
  ASSERT_TRUE(until(wake_is("paused", "locked"))) << all();
  ASSERT_TRUE(until([&] { return has("canvas: closed (locked)") == 1; })) << all();
  EXPECT_TRUE(until([&] {
    return has("wakeword: listening stopped (the microphone is closed)") == stopped + 1;
  })) << all();
  EXPECT_TRUE(has("system: the screen is locked, power ac"));
  auto told_locked = [&] {
    for (const auto& [name, data] : app.Broadcasts())
      if (name == "node:immersive" && data.find(R"("state":"locked")") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(told_locked());

  // The unlock: listening again; the canvas stays closed until it is entered again.
  logind.Write("unlock");
  ASSERT_TRUE(until(wake_is("listening", ""))) << all();
  EXPECT_EQ(has("wakeword: listening started (the microphone is open)"), started + 1) << all();
  EXPECT_TRUE(has("system: the screen is unlocked, power ac"));

  // A sleep pauses it with "sleep"; the wake lets it listen again.
  app.Fire(winkit::AppEvent::kWillSleep);
  ASSERT_TRUE(until(wake_is("paused", "sleep"))) << all();
  app.Fire(winkit::AppEvent::kWoke);
  ASSERT_TRUE(until(wake_is("listening", ""))) << all();

  // On battery.
  power.Write("battery 1");
  ASSERT_EQ(power.ReadLine(), "ok");
  ASSERT_TRUE(until([&] { return has("system: the screen is unlocked, power battery") == 1; })) << all();

  // Another app records: believed once it has held for 2 s on the app's clock, then the listener
  // pauses with "mic_in_use"; its end lets it listen again.
  pid_t rec = pulse.RecordOutside();
  ASSERT_GT(rec, 0);
  ASSERT_TRUE(until([&] { return syswatch::RealProcs().Capturing().size() == 1; }));
  // The server's notice comes on its own thread: the app's clock moves on while the test waits.
  auto moving = [&](const std::function<bool()>& ok) {
    return until([&] {
      clk->Advance(250ms);
      return ok();
    });
  };
  ASSERT_TRUE(moving(wake_is("paused", "mic_in_use"))) << all();
  EXPECT_TRUE(until([&] {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : logs)
      if (l.starts_with("wakeword: another app using the microphone: true (")) return true;
    return false;
  })) << all();
  ::kill(rec, SIGTERM);
  ASSERT_TRUE(until([&] { return syswatch::RealProcs().Capturing().empty(); }));
  ASSERT_TRUE(moving(wake_is("listening", ""))) << all();
  EXPECT_TRUE(until([&] {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : logs)
      if (l.starts_with("wakeword: another app using the microphone: false (")) return true;
    return false;
  })) << all();

  // The shutdown list: the watcher after the call media, the listener and then the voice last.
  shell.TheBridge().ServiceShutdown();
  shell.Finish();
  executor->Drain();
  const std::vector<std::string> order = {"shutdown: call media",     "shutdown: notifications",
                                          "shutdown: system watcher", "shutdown: wake",
                                          "shutdown: voice",          "bridge: shut down cleanly"};
  {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> seen;
    for (const auto& l : logs)
      if (l.starts_with("shutdown: ") || l == "bridge: shut down cleanly") seen.push_back(l);
    ASSERT_GE(seen.size(), order.size());
    EXPECT_EQ(std::vector<std::string>(seen.end() - static_cast<long>(order.size()), seen.end()), order);
  }
  logind.Stop(SIGTERM);
  power.Stop(SIGTERM);
}

// The user may come back from the desktop's notification settings: the permission is read again
// when the app is activated and when the panel gains focus, and the pages hear it.
TEST(AppWatchers, TheNotificationPermissionIsReadAgainOnActivationAndPanelFocus) {
  char tmpl[] = "/tmp/quiv-perm-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  RemovedAtEnd gone{root};
  for (bool activation : {true, false}) {
    SCOPED_TRACE(activation ? "activation" : "panel focus");
    quiv::testing::FakeApp app;
    auto executor = std::make_shared<clock::PoolExecutor>();
    ShellDeps d;
    d.executor = executor;
    d.clock = std::make_shared<clock::ManualClock>();
    d.assets = {{"index.html", "placeholder"}};
    // No notification server here: the read answers at once.
    d.notify_address = "unix:path=" + (root / "no-bus").string();
    Shell shell(d);
    app.RunSync([&] { shell.Build(app); });
    auto heard = [&] {
      for (const auto& [name, data] : app.Broadcasts())
        if (name == "node:notify-permission") return true;
      return false;
    };
    EXPECT_FALSE(heard());
    if (activation) {
      app.Fire(winkit::AppEvent::kBecameActive);
    } else {
      app.FireWindow("panel", winkit::WindowEvent::kFocus);
    }
    bool got = false;
    for (int i = 0; i < 400 && !got; ++i) {
      got = heard();
      if (!got) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(got);
    shell.TheBridge().ServiceShutdown();
    shell.Finish();
    executor->Drain();
  }
}

}  // namespace
}  // namespace quiv::app::watchers_test
