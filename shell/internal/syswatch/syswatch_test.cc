#include "internal/syswatch/syswatch.h"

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

#include "internal/clock/manual.h"
#include "testing/bus/private_bus.h"
#include "testing/proc.h"
#include "testing/tmptree.h"

extern char** environ;

namespace quiv::syswatch {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

class FakeSrc : public ProcSource, public Watcher {
 public:
  explicit FakeSrc(bool can_watch) : can_watch_(can_watch) {}
  std::mutex mu;
  std::vector<Proc> now;
  std::function<void()> kick;
  int watches = 0;
  std::vector<Proc> Capturing() override {
    std::lock_guard<std::mutex> l(mu);
    return now;
  }
  std::pair<Cancel, bool> Watch(std::function<void()> fn) override {
    ++watches;
    if (!can_watch_) return {nullptr, false};
    kick = std::move(fn);
    return {[this] { kick = nullptr; }, true};
  }
  void Set(std::vector<Proc> p) {
    {
      std::lock_guard<std::mutex> l(mu);
      now = std::move(p);
    }
    if (kick) kick();
  }

 private:
  bool can_watch_;
};

TEST(MicUse, DebouncedReadings) {
  struct Case {
    const char* name;
    bool watch;
    Proc proc;
    Duration length;
    std::vector<std::pair<int, bool>> changes;  // (about when, in ms; value)
    int slack_ms;
  } cases[] = {
      {"three seconds", true, {42, "rec"}, seconds(3), {{3000, true}, {6000, false}}, 250},
      {"one and a half", true, {42, "rec"}, milliseconds(1500), {}, 0},
      {"our own", true, {4242, "rec"}, seconds(3), {}, 0},
      {"speech service", true, {42, "com.apple.CoreSpeech"}, seconds(3), {}, 0},
      {"no pid", true, {0, "rec"}, seconds(3), {}, 0},
      {"polled", false, {42, "rec"}, seconds(3), {{3000, true}, {6000, false}}, 1000},
  };
  for (const auto& c : cases) {
    auto clk = std::make_shared<clock::ManualClock>();
    auto ex = std::make_shared<clock::ManualExecutor>();
    auto src = std::make_shared<FakeSrc>(c.watch);
    std::vector<std::pair<int, bool>> got;
    auto start = clk->Now();
    MicUseOptions o;
    o.src = src;
    o.self = [](int pid) { return pid == 4242; };
    o.clock = clk;
    o.executor = ex;
    o.on_change = [&](bool b) {
      got.emplace_back(static_cast<int>(std::chrono::duration_cast<milliseconds>(clk->Now() - start).count()),
                       b);
    };
    MicUse m(o);
    m.Start();
    m.Start();
    EXPECT_EQ(src->watches, 1) << c.name;
    for (int t = 0; t <= 9000; t += 10) {
      if (t == 1000) src->Set({c.proc});
      if (t == 1000 + std::chrono::duration_cast<milliseconds>(c.length).count()) src->Set({});
      ex->RunUntilIdle();
      clk->Advance(milliseconds(10));
    }
    ASSERT_EQ(got.size(), c.changes.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].second, c.changes[i].second) << c.name;
      EXPECT_GE(got[i].first, c.changes[i].first) << c.name;
      EXPECT_LE(got[i].first, c.changes[i].first + c.slack_ms) << c.name;
    }
    if (!c.changes.empty()) EXPECT_EQ(m.Who(), "rec") << c.name;  // it stays after the app stopped
    ex->RunUntilIdle();
    m.Close();
  }
}

TEST(MicUse, CloseLeavesItFreeWithoutTelling) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto ex = std::make_shared<clock::ManualExecutor>();
  auto src = std::make_shared<FakeSrc>(true);
  int told = 0;
  MicUseOptions o;
  o.src = src;
  o.clock = clk;
  o.executor = ex;
  o.on_change = [&](bool) { ++told; };
  MicUse m(o);
  m.Close();  // without Start: nothing
  m.Start();
  src->Set({{7, "rec"}});
  for (int i = 0; i < 300; ++i) {
    ex->RunUntilIdle();
    clk->Advance(milliseconds(10));
  }
  EXPECT_TRUE(m.Busy());
  EXPECT_EQ(told, 1);
  ex->RunUntilIdle();
  m.Close();
  EXPECT_FALSE(m.Busy());
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(src->kick);  // the watch was cancelled
  EXPECT_EQ(clk->Pending(), 0u);
}

TEST(MicUse, SettleInterval) {
  EXPECT_EQ(Settle(seconds(2)), milliseconds(250));
  EXPECT_EQ(Settle(milliseconds(800)), milliseconds(100));
  EXPECT_EQ(Settle(milliseconds(8)), milliseconds(5));
  EXPECT_EQ(Settle(seconds(60)), milliseconds(250));
}

pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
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

TEST(SelfOrChild, WalksTheParents) {
  EXPECT_TRUE(SelfOrChild(::getpid()));
  EXPECT_FALSE(SelfOrChild(1));
  EXPECT_FALSE(SelfOrChild(::getppid()));
  // sh starts sleep as its child: our grandchild.
  pid_t sh = Spawn({"/bin/sh", "-c", "sleep 5 & wait"});
  EXPECT_TRUE(SelfOrChild(sh));
  int grandchild = 0;
  for (int i = 0; i < 400 && !grandchild; ++i) {
    std::ifstream in("/proc/" + std::to_string(sh) + "/task/" + std::to_string(sh) + "/children");
    in >> grandchild;
    if (!grandchild) std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(SelfOrChild(grandchild));
  ::kill(grandchild, SIGKILL);
  ::waitpid(sh, nullptr, 0);
  EXPECT_FALSE(SelfOrChild(grandchild));  // gone: skipped
}

// A PulseAudio daemon of the test's own with a null source "mic" (a real source, not a monitor).
class Pulse {
 public:
  Pulse() {
    char tmpl[] = "/tmp/quiv-pulse-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    server_ = "unix:" + dir_ + "/native";
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) return;
    pid_ = Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                  "--disable-shm=yes",
                  "--load=module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
                  "--load=module-null-sink sink_name=out", "--load=module-null-source source_name=mic"},
                 {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_});
    for (int i = 0; i < 3000 && !fs::exists(dir_ + "/native"); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
  }
  ~Pulse() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("PULSE_SERVER");
    fs::remove_all(dir_);
  }
  bool Up() const { return pid_ > 0 && fs::exists(dir_ + "/native"); }
  // Our own child.
  pid_t Record() { return Spawn({"parecord", "-d", "mic", "--raw", "/dev/null"}); }
  // Another app's: started through a shell that leaves at once, so it is nobody of ours.
  pid_t RecordOutside() {
    std::string pidfile = dir_ + "/outside.pid";
    pid_t sh = Spawn({"/bin/sh", "-c",
                      "parecord -d mic --raw /dev/null </dev/null >/dev/null 2>&1 & echo $! >" + pidfile});
    ::waitpid(sh, nullptr, 0);
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    return pid;
  }
  static void End(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
      ::waitpid(pid, nullptr, WNOHANG);
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

 private:
  std::string dir_, server_;
  pid_t pid_ = -1;
};

// The real source under the watcher, counting the server's change notices so that the test knows when
// a reading under way has something new to see.
class CountingSource final : public ProcSource, public Watcher {
 public:
  explicit CountingSource(std::shared_ptr<RealProcs> real) : real_(std::move(real)) {}
  std::vector<Proc> Capturing() override { return real_->Capturing(); }
  std::pair<Cancel, bool> Watch(std::function<void()> fn) override {
    return real_->Watch([this, fn = std::move(fn)] {
      notices_.fetch_add(1);
      fn();
    });
  }
  int Notices() const { return notices_.load(); }

 private:
  std::shared_ptr<RealProcs> real_;
  std::atomic<int> notices_{0};
};

// The sound server really tells of another app's recording and of its end, and leaves out monitors and
// our own children. The hold is counted on the watcher's own clock, so a loaded machine changes nothing:
// the test waits only for the server (generously) and then moves the clock itself.
TEST(RealProcs, AnotherAppRecordingFromTheSoundServer) {
  Pulse pulse;
  if (!pulse.Up()) GTEST_SKIP() << "pulseaudio is not installed here";
  auto real = std::make_shared<RealProcs>();
  EXPECT_TRUE(real->Capturing().empty());
  // Recording a sink's monitor records what plays, not the microphone.
  pid_t monitor = Spawn({"parecord", "-d", "out.monitor", "--raw", "/dev/null"});
  ASSERT_EQ(std::system(
                "for i in $(seq 3000); do [ \"$(pactl list short source-outputs | wc -l)\" = 1 ] && exit 0; "
                "sleep 0.01; done; exit 1"),
            0);
  EXPECT_TRUE(real->Capturing().empty());
  Pulse::End(monitor);

  auto src = std::make_shared<CountingSource>(real);
  auto clk = std::make_shared<clock::ManualClock>();
  auto ex = std::make_shared<clock::ManualExecutor>();
  std::mutex mu;
  std::vector<bool> got;
  MicUseOptions o;
  o.src = src;
  o.self = SelfOrChild;
  o.clock = clk;
  o.executor = ex;
  o.on_change = [&](bool b) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(b);
  };
  MicUse m(o);
  m.Start();
  ex->RunUntilIdle();
  auto told = [&] {
    std::lock_guard<std::mutex> l(mu);
    return got;
  };
  // Waits (real time, for the sound server) until the server has sent a notice since `notices` and the
  // raw list holds `want` recorders, then runs the readings those notices queued.
  auto server_says = [&](int notices, std::size_t want) {
    for (int i = 0; i < 3000; ++i) {
      if (src->Notices() > notices && src->Capturing().size() == want) {
        ex->RunUntilIdle();
        return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  };
  // Moves the watcher's clock on by `d` in settle-sized steps, running what comes due.
  auto pass = [&](Duration d) {
    for (Duration t{}; t < d; t += milliseconds(50)) {
      clk->Advance(milliseconds(50));
      ex->RunUntilIdle();
    }
  };

  // An outside recording: told only once it has held for the hold, and its end likewise.
  int n = src->Notices();
  pid_t rec = pulse.RecordOutside();
  ASSERT_GT(rec, 0);
  EXPECT_FALSE(SelfOrChild(rec));
  ASSERT_TRUE(server_says(n, 1));
  auto procs = src->Capturing();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].pid, rec);
  pass(milliseconds(1900));
  EXPECT_TRUE(told().empty()) << "told before the recording held";
  pass(milliseconds(200));
  EXPECT_EQ(told(), std::vector<bool>{true});
  EXPECT_EQ(m.Who(), procs[0].bundle);
  n = src->Notices();
  Pulse::End(rec);
  ASSERT_TRUE(server_says(n, 0));
  pass(milliseconds(1900));
  EXPECT_EQ(told(), std::vector<bool>{true}) << "the end told before it held";
  pass(milliseconds(200));
  EXPECT_EQ(told(), (std::vector<bool>{true, false}));

  // A recording shorter than the hold, and one counted as our own child, never reach OnChange.
  n = src->Notices();
  rec = pulse.RecordOutside();
  ASSERT_TRUE(server_says(n, 1));
  pass(milliseconds(1500));
  n = src->Notices();
  Pulse::End(rec);
  ASSERT_TRUE(server_says(n, 0));
  pass(seconds(5));
  n = src->Notices();
  rec = pulse.Record();
  ASSERT_TRUE(server_says(n, 1));
  pass(seconds(5));
  ::kill(rec, SIGTERM);
  ::waitpid(rec, nullptr, 0);
  // A notice may still come in and queue a reading that Close waits for: keep running the queue
  // until Close is through.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    m.Close();
    closed = true;
  });
  while (!closed) {
    ex->RunUntilIdle();
    std::this_thread::sleep_for(milliseconds(5));
  }
  closer.join();
  EXPECT_EQ(told(), (std::vector<bool>{true, false}));
}

// logind, UPower and power-profiles-daemon stand-ins on a private bus.
TEST(Real, LockBatteryAndPowerSaver) {
  quiv::testing::PrivateBus bus;
  // Removed when the test ends, once the stand-ins that write their errors into it are stopped.
  const std::string dir = quiv::testkit::TestTempDir("quiv-real");
  quiv::testkit::Proc logind, power;
  ASSERT_TRUE(logind.Start(std::string(QUIV_BIN_DIR) + "/logind-standin", {"--bus", bus.Address()}, {},
                           dir + "/logind.err"));
  ASSERT_NE(logind.ReadLine().find("ready"), std::string::npos);
  Real real({bus.Address()});
  EXPECT_FALSE(real.LowPower());  // no power-profiles-daemon: not in power saving
  ASSERT_TRUE(power.Start(
      "/usr/bin/python3",
      {std::string(QUIV_SOURCE_DIR) + "/testing/powerd/power_standin.py", "--address=" + bus.Address()},
      {"PATH=/usr/bin:/bin"}, dir + "/power.err"));
  ASSERT_EQ(power.ReadLine(), "ready");
  EXPECT_FALSE(real.Locked());
  EXPECT_FALSE(real.OnBattery());
  EXPECT_FALSE(real.LowPower());
  std::mutex mu;
  std::condition_variable cv;
  int a = 0, b = 0;
  auto bump = [&](int& n) {
    std::lock_guard<std::mutex> l(mu);
    ++n;
    cv.notify_all();
  };
  Cancel ca = real.Watch([&] { bump(a); });
  Cancel cb = real.Watch([&] { bump(b); });
  auto both_above = [&](int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, seconds(10), [&] { return a > n && b > n; });
  };
  auto say = [](quiv::testkit::Proc& p, const std::string& line) {
    std::string s = line + "\n";
    ASSERT_EQ(::write(p.in, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  say(power, "battery 1");
  ASSERT_EQ(power.ReadLine(), "ok");
  ASSERT_TRUE(both_above(0));
  EXPECT_TRUE(real.OnBattery());
  int seen = a;
  say(power, "profile power-saver");
  ASSERT_EQ(power.ReadLine(), "ok");
  ASSERT_TRUE(both_above(seen));
  EXPECT_TRUE(real.LowPower());
  seen = std::max(a, b);
  say(logind, "lock");
  ASSERT_TRUE(both_above(seen));
  EXPECT_TRUE(real.Locked());
  ca();
  ca();  // once only
  seen = b;
  say(logind, "unlock");
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, seconds(10), [&] { return b > seen; }));
  }
  EXPECT_FALSE(real.Locked());
  cb();
}

}  // namespace
}  // namespace quiv::syswatch
