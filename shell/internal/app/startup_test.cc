// The start-up parts against the desktop's notification server of the GUI tests (desktop-host on a
// private session bus): the poster's buttons, data kept in the app, the typed reply where the server
// offers one; the start-up tasks of a test build; a daemon notice through the Shell to the server and
// the answer back to a daemon call.
#include <gtest/gtest.h>
#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/app/shell.h"
#include "internal/app/startup.h"
#include "internal/clock/manual.h"
#include "internal/shellspin/frames.h"
#include "testing/desktop/desktop.h"
#include "testing/proc.h"
#include "testing/winkit/fake.h"

namespace quiv::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A private session bus with desktop-host on it.
struct Desktop {
  std::unique_ptr<testing::SessionBus> bus;
  testkit::Proc host;
  fs::path dir;

  bool Start(bool reply) {
    auto b = testing::SessionBus::Start();
    if (!b) return false;
    bus = std::move(*b);
    char tmpl[] = "/tmp/quiv-startup-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::vector<std::string> args;
    if (reply) args.push_back("--reply");
    if (!host.Start(std::string(QUIV_BIN_DIR) + "/desktop-host", args,
                    {"DBUS_SESSION_BUS_ADDRESS=" + bus->Address(), "PATH=/usr/bin:/bin"}, dir / "host.err"))
      return false;
    return host.ReadLine(10s) == R"({"ready":true})";
  }
  ~Desktop() {
    host.Stop(SIGTERM);
    if (!dir.empty()) fs::remove_all(dir);
  }
  // The next line holding `key`, skipping the others (command answers, the tray's lines).
  json Next(const char* key, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto j = json::parse(host.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now())),
                           nullptr, false);
      if (j.is_object() && j.contains(key)) return j[key];
    }
    return nullptr;
  }
};

// The answers the client hands on, waited for.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<notifier::Response> got;
  void Add(const notifier::Response& r) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(r);
    cv.notify_all();
  }
  std::optional<notifier::Response> Wait(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, limit, [&] { return got.size() >= n; })) return std::nullopt;
    return got[n - 1];
  }
};

TEST(NoticePoster, ButtonsDataAndTheReplyFieldAtTheDesktop) {
  for (bool reply : {false, true}) {
    SCOPED_TRACE(reply ? "with inline-reply" : "without inline-reply");
    Desktop d;
    if (!d.Start(reply)) GTEST_SKIP() << "no dbus-daemon or desktop-host";
    Answers answers;
    fdnotify::Client::Config fc;
    fc.address = d.bus->Address();
    fc.app_name = "Quivlets (test)";
    fc.desktop_entry = "com.quivlets.node.test";
    fc.on_response = [&](const notifier::Response& r) { answers.Add(r); };
    auto client = fdnotify::Client::Open(fc);
    ASSERT_TRUE(client) << client.error();
    fdnotify::Poster fd(client->get());
    std::vector<std::string> logs;
    NoticePoster poster(&fd, [&](std::string_view l) { logs.emplace_back(l); });

    // A category without buttons: only the body's own action.
    ASSERT_TRUE(poster.Register("quivlets.bare", {}));
    ASSERT_TRUE(poster.Post("n0", "Title", "Body", "quivlets.bare", {}));
    json n0 = d.Next("notify");
    ASSERT_TRUE(n0.is_object());
    EXPECT_EQ(n0["actions"], json::parse(R"([["default","Open"]])"));
    EXPECT_EQ(n0["hints"], json({{"desktop-entry", "com.quivlets.node.test"}}));
    EXPECT_EQ(n0["app"], "Quivlets (test)");

    // A note with data: none of it goes over the bus, all of it comes back with the answer.
    ASSERT_TRUE(poster.Register("quivlets.task", {{"open", "Open", false}, {"dismiss", "Dismiss", false}}));
    ASSERT_TRUE(
        poster.Post("n1", "Quivlets", "Ann wrote", "quivlets.task", {{"thread_id", "t-9"}, {"name", "Ann"}}));
    json n1 = d.Next("notify");
    ASSERT_TRUE(n1.is_object());
    EXPECT_EQ(n1["actions"], json::parse(R"([["default","Open"],["open","Open"],["dismiss","Dismiss"]])"));
    EXPECT_EQ(n1["hints"].dump().find("t-9"), std::string::npos) << n1.dump();
    EXPECT_EQ(n1["hints"].size(), 1u);
    // A stray answer for an id never given, and a key never offered, reach nobody.
    d.host.Write(json{{"action", {9999, "open"}}}.dump());
    d.host.Write(json{{"action", {n1["id"], "delete-everything"}}}.dump());
    d.host.Write(json{{"action", {n1["id"], "dismiss"}}}.dump());
    auto a = answers.Wait(1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "n1");
    EXPECT_EQ(a->action, "dismiss");
    EXPECT_EQ(a->data, (notifier::Data{{"name", "Ann"}, {"thread_id", "t-9"}}));

    // The reply field: only where the server offers it, then hardened (which this desktop cannot do).
    ASSERT_TRUE(poster.RegisterWithReply("quivlets.dm", {{"open", "Open", false}}, "Reply…", "Send"));
    ASSERT_TRUE(poster.Post("n2", "Quivlets", "Bo wrote", "quivlets.dm", {{"thread_id", "t-2"}}));
    json n2 = d.Next("notify");
    ASSERT_TRUE(n2.is_object());
    const std::string harden =
        "notify: Reply on quivlets.dm could not be set to require unlock: replyauth: the desktop cannot make "
        "a "
        "typed reply wait for an unlocked screen";
    if (!reply) {
      EXPECT_FALSE(n2["hints"].contains("x-kde-reply-placeholder-text"));
      EXPECT_TRUE(logs.empty());
      // A reply signal for a notice that offered none is dropped.
      d.host.Write(json{{"reply", {n2["id"], "hi"}}}.dump());
      d.host.Write(json{{"action", {n2["id"], "default"}}}.dump());
      auto b = answers.Wait(2);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->action, "DEFAULT_ACTION");
      continue;
    }
    EXPECT_EQ(n2["hints"]["x-kde-reply-placeholder-text"], "Reply…");
    EXPECT_EQ(n2["hints"]["x-kde-reply-submit-button-text"], "Send");
    EXPECT_EQ(logs, (std::vector<std::string>{harden}));
    // Typed text is passed on as text, cut at a character boundary past 16 KiB.
    std::string long_text(16383, 'a');
    long_text += "é and more";
    d.host.Write(json{{"reply", {n2["id"], long_text}}}.dump());
    auto b = answers.Wait(2);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->action, "TEXT_REPLY");
    EXPECT_EQ(b->user_text, std::string(16383, 'a'));
    EXPECT_EQ(b->data, (notifier::Data{{"thread_id", "t-2"}}));
  }
}

TEST(StartupTasks, ATestBuildLogsPostsTheSampleAndWritesNoMarker) {
  Desktop d;
  if (!d.Start(false)) GTEST_SKIP() << "no dbus-daemon or desktop-host";
  const fs::path support = d.dir / "support";
  fs::create_directories(support);
  std::mutex mu;
  std::vector<std::string> logs;
  auto logf = [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    logs.emplace_back(l);
  };
  NoticesConfig nc;
  nc.address = d.bus->Address();
  nc.app_name = "Quivlets (test)";
  nc.support_dir = support.string();
  nc.logf = logf;
  nc.executor = std::make_shared<clock::PoolExecutor>();
  Notices notices(nc);
  AfterStartConfig ac;
  ac.env = [](const char* n) -> const char* {
    return std::string_view(n) == "QUIVLETS_NODE_SITTING_BANNER" ? "1" : nullptr;
  };
  ac.notices = &notices;
  ac.logf = logf;
  AfterStart(ac);
  json n = d.Next("notify");
  ASSERT_TRUE(n.is_object());
  EXPECT_EQ(n["summary"], "A thought to keep");
  EXPECT_EQ(n["body"], "Tap Open or Discard to see the buttons work.");
  EXPECT_EQ(n["actions"], json::parse(R"([["default","Open"],["open","Open"],["discard","Discard"]])"));
  FirstLaunchConfig fc;  // a test build: nothing at all
  fc.support_dir = support.string();
  fc.program = "/usr/bin/quivlets-node-shell";
  fc.config_home = (d.dir / "config").string();
  fc.unit = "com.quivlets.node.test.service";
  fc.logf = logf;
  FirstLaunchHelper(fc);
  notices.Close();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(logs,
            (std::vector<std::string>{
                "mic: authorization=unknown (status read only; no capture device opened; the shell owns the "
                "microphone for hold-to-talk and voice notes)",
                "mic: device enumeration off (set QUIVLETS_NODE_MIC_ENUM=1)",
                "notify: permission on launch: status=authorized style=banner face=granted",
                "notify: mode os", "notify: sample banner posted (sitting): err=<nil>"}));
  EXPECT_TRUE(fs::is_empty(support));
  EXPECT_FALSE(fs::exists(d.dir / "config"));
}

TEST(StartupTasks, AReleaseFirstLaunchFromAFolderNotInstalledSkipsWithoutANotice) {
  const fs::path dir = fs::temp_directory_path() / ("quiv-first-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  helper::Login login(
      "u.service", [](std::string_view) { return std::string("not_registered"); },
      [](std::string_view) { return base::Status{}; }, [](std::string_view) { return base::Status{}; });
  std::vector<std::string> logs, notices;
  FirstLaunchConfig fc;
  fc.test_build = false;
  fc.support_dir = dir.string();
  fc.program = (dir / "bin" / "quivlets-node-shell").string();
  fc.config_home = (dir / "config").string();
  fc.unit = "u.service";
  fc.login = &login;
  fc.installed = [](const std::string&) { return false; };
  fc.notice = [&](std::string_view k) { notices.emplace_back(k); };
  fc.logf = [&](std::string_view l) { logs.emplace_back(l); };
  FirstLaunchHelper(fc);
  EXPECT_EQ(
      logs,
      (std::vector<std::string>{"shell: first launch helper registration: skip:running_from_disk_image"}));
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(fs::is_empty(dir));
  // No folders: skipped at once.
  logs.clear();
  fc.support_dir.clear();
  FirstLaunchHelper(fc);
  EXPECT_EQ(logs, (std::vector<std::string>{"shell: first launch helper registration: skip:no_folders"}));
  fs::remove_all(dir);
}

// The whole path in the app: a daemon "notify" event, as the link's dispatch hands it over, becomes
// one Notify at the desktop; the user's "dismiss" there becomes the daemon call notify.action.
TEST(StartupTasks, ADaemonNoticeThroughTheShellAndItsAnswerBack) {
  Desktop d;
  if (!d.Start(false)) GTEST_SKIP() << "no dbus-daemon or desktop-host";
  quiv::testing::FakeApp app;
  auto executor = std::make_shared<clock::PoolExecutor>();
  std::mutex mu;
  std::vector<std::string> logs;
  ShellDeps deps;
  deps.log = [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    logs.emplace_back(l);
  };
  deps.executor = executor;
  deps.clock = std::make_shared<clock::ManualClock>();
  deps.notify_address = d.bus->Address();
  deps.paths.socket = (d.dir / "no-daemon.sock").string();
  deps.notify_wait = 200ms;
  deps.assets = {{"index.html", "placeholder"}};
  Shell shell(deps);
  app.RunSync([&] { shell.Build(app); });
  app.Fire(winkit::AppEvent::kStarted);
  // The start-up task starts the router, which finds the desktop's server and shows notices there.
  auto logged = [&](const std::string& prefix) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        for (auto& l : logs)
          if (l.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(logged("notify: mode os"));
  ASSERT_NE(shell.TheStartup().TheNotices(), nullptr);
  EXPECT_EQ(shell.TheStartup().TheNotices()->Router().Mode(), "os");
  const json event = {{"notify_id", "drafts:n1"},
                      {"kind", "draft_ready"},
                      {"copy_key", "node.notify.draft_ready"},
                      {"args", {{"recipient", "Bo"}}},
                      {"actions", {"open", "dismiss"}},
                      {"target", {{"draft_id", "n1"}}}};
  shell.TheRouter()->OnEvent("notify", event.dump());
  json n = d.Next("notify");
  ASSERT_TRUE(n.is_object()) << [&] {
    std::lock_guard<std::mutex> g(mu);
    std::string all;
    for (auto& l : logs) all += l + "\n";
    return all;
  }();
  EXPECT_NE(n["body"].get<std::string>().find("Bo"), std::string::npos) << n.dump();
  // A repeat posts nothing.
  shell.TheRouter()->OnEvent("notify", event.dump());
  EXPECT_TRUE(d.Next("notify", 300ms).is_null());
  d.host.Write(json{{"action", {n["id"], "dismiss"}}}.dump());
  // No daemon here: the call that went out fails (within its wait), which the app logs with its notice
  // and action.
  EXPECT_TRUE(logged("notify: notify.action drafts:n1 dismiss: nodelink:")) << [&] {
    std::lock_guard<std::mutex> g(mu);
    std::string all;
    for (auto& l : logs) all += l + "\n";
    return all;
  }();
  app.StopServices();
  shell.Finish();
  shell.TheStartup().Close();
  executor->Drain();
}

}  // namespace
}  // namespace quiv::app

namespace quiv::app {
namespace {

// The figure: a daemon notice through the router and poster to the Notify that desktop-host prints,
// median of 20, beside a bare Notify call from this process to the same server (the same run).
TEST(StartupTasks, DISABLED_NoticeToNotifyFigures) {
  Desktop d;
  if (!d.Start(false)) GTEST_SKIP() << "no dbus-daemon or desktop-host";
  NoticesConfig nc;
  nc.address = d.bus->Address();
  nc.app_name = "Quivlets (test)";
  nc.executor = std::make_shared<clock::PoolExecutor>();
  Notices notices(nc);
  notices.Router().Start();
  ASSERT_EQ(notices.Router().Mode(), "os");
  fdnotify::Client::Config fc;
  fc.address = d.bus->Address();
  auto bare = fdnotify::Client::Open(fc);
  ASSERT_TRUE(bare);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> routed, floor;
  for (int i = 0; i < 21; ++i) {
    const json event = {{"notify_id", "drafts:b" + std::to_string(i)},
                        {"kind", "draft_ready"},
                        {"copy_key", "node.notify.draft_ready"},
                        {"args", {{"recipient", "Bo"}}},
                        {"actions", {"open", "dismiss"}},
                        {"target", {{"draft_id", "b" + std::to_string(i)}}}};
    auto t0 = std::chrono::steady_clock::now();
    notices.Router().OnEvent("notify", event.dump());
    ASSERT_TRUE(d.Next("notify").is_object());
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE((*bare)->Notify("f" + std::to_string(i), "Quivlets", "Bo's draft is ready",
                                {{"default", "Open"}}, {}));
    ASSERT_TRUE(d.Next("notify").is_object());
    auto t2 = std::chrono::steady_clock::now();
    if (i == 0) continue;  // the first of each warms the connections
    routed.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf(
      "notify event -> Notify at desktop-host: median %.3f ms; bare Notify from this process: %.3f ms; "
      "difference %.3f ms (goal: at most the floor + 2 ms)\n",
      median(routed), median(floor), median(routed) - median(floor));
}

}  // namespace
}  // namespace quiv::app

namespace quiv::app {
namespace {

// The turning mark in the app: the panel's heartbeat through the Bridge turns the tray item's icon
// frame by frame on the clock; 120 s of silence, the link going down and a sign-out each stop it on
// the exact resting icon; so does the panel's page reloading.
TEST(StartupTasks, TheTrayMarkTurnsWithTheHeartbeatAndStopsOnTheRestingIcon) {
  quiv::testing::FakeApp app;
  auto executor = std::make_shared<clock::PoolExecutor>();
  auto clk = std::make_shared<clock::ManualClock>();
  std::mutex mu;
  std::vector<std::string> logs;
  ShellDeps deps;
  deps.log = [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    logs.emplace_back(l);
  };
  deps.executor = executor;
  deps.clock = clk;
  deps.notify_address = "unix:path=/nonexistent/bus";
  const std::string plain = shellspin::EncodePNG(shellspin::TurnDraw(0, false));
  const std::string unread = shellspin::EncodePNG(shellspin::TurnDraw(0, true));
  deps.assets = {
      {"index.html", "placeholder"}, {"tray-template@2x.png", plain}, {"tray-unread@2x.png", unread}};
  Shell shell(deps);
  app.RunSync([&] { shell.Build(app); });
  auto shown = [&] {
    app.Flush();  // the layer's step, then the icon it posts
    app.Flush();
    return shellspin::RestingPicture(app.TrayIcon().first);
  };
  auto beat = [&](bool on) {
    ASSERT_TRUE(shell.TheBridge().Dispatch("SetWorking", on ? "[true]" : "[false]", "panel"));
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    beat(true);
    EXPECT_EQ(shown(), shellspin::TurnDraw(0, false));
    clk->Advance(shellspin::kFrameEvery);
    EXPECT_EQ(shown(), shellspin::TurnDraw(1, false));
    clk->Advance(shellspin::kFrameEvery);
    EXPECT_EQ(shown(), shellspin::TurnDraw(2, false));
    EXPECT_TRUE(shell.TheStartup().TheSpin()->Turning());
    if (round == 0) {
      // Heartbeats every 30 s keep it; 120 s after the last it stops.
      for (int i = 0; i < 4; ++i) {
        clk->Advance(std::chrono::seconds(30));
        beat(true);
      }
      clk->Advance(std::chrono::seconds(119));
      shown();
      EXPECT_TRUE(shell.TheStartup().TheSpin()->Turning());
      clk->Advance(std::chrono::seconds(1));
    } else if (round == 1) {
      shell.TheRouter()->OnLink("down");
    } else if (round == 2) {
      shell.TheRouter()->OnEvent("status.changed", R"({"auth":{"state":"signed_out"}})");
    } else {
      app.FireWindow("panel", winkit::WindowEvent::kNavigationStart);
    }
    shown();
    EXPECT_EQ(app.TrayIcon().first, plain);
    EXPECT_FALSE(shell.TheStartup().TheSpin()->Turning());
  }
  {
    std::lock_guard<std::mutex> g(mu);
    for (const char* line :
         {"tray: no word from the panel for 2m0s: the mark stops turning",
          "tray: the mark stops turning: the daemon link is down", "tray: the mark stops turning: signed out",
          "tray: the mark stops turning: the panel's page reloads"})
      EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
  }
  app.StopServices();
  shell.Finish();
  shell.TheStartup().Close();
  executor->Drain();
}

}  // namespace
}  // namespace quiv::app
