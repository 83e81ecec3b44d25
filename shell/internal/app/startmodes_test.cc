// How the app starts and what its settings switches reach, over the fake window shell: a start from
// the session's autostart entry shows no panel; only a release build offers the app's own login
// item; the settings panes open the desktop's own settings or tell the page why they cannot.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "internal/app/shell.h"
#include "internal/clock/manual.h"
#include "internal/helper/helper.h"
#include "testing/winkit/fake.h"

// A namespace of its own: the app's test files share one translation unit in the unity build.
namespace quiv::app::startmodes_test {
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

// Sets a variable of the test process for the test's length, putting back what was there.
struct EnvFor {
  std::string name;
  std::optional<std::string> old;
  EnvFor(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvFor() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// One app over the fake shell with the environment `env`, built and, when asked, started.
struct OneApp {
  quiv::testing::FakeApp app;
  std::shared_ptr<clock::PoolExecutor> executor = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::mutex mu;
  std::vector<std::string> logs;
  std::map<std::string, std::string> env;
  std::unique_ptr<Shell> shell;

  void Build(ShellDeps d) {
    d.log = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      logs.emplace_back(l);
    };
    d.env = [this](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    d.executor = executor;
    d.clock = clk;
    d.assets = {{"index.html", "placeholder"}};
    shell = std::make_unique<Shell>(std::move(d));
    app.RunSync([&] { shell->Build(app); });
  }
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  ~OneApp() {
    app.StopServices();
    if (shell) shell->Finish();
    executor->Drain();
  }
};

TEST(StartModes, AStartAtLoginIsQuietAndAUserStartShowsThePanel) {
  // What the program reads from its command line.
  EXPECT_TRUE(helper::LaunchedAsLoginItem({"quivlets-node-shell", "--login-item"}));
  EXPECT_FALSE(helper::LaunchedAsLoginItem({"quivlets-node-shell"}));
  EXPECT_FALSE(helper::LaunchedAsLoginItem({"quivlets-node-shell", "--helper-status"}));
  EXPECT_FALSE(helper::LaunchedAsLoginItem({"--login-item"}));

  struct Row {
    bool login;
    bool shown;
  };
  for (const Row& r : {Row{false, true}, Row{true, false}}) {
    SCOPED_TRACE(r.login ? "at login" : "by the user");
    OneApp a;
    ShellDeps d;
    d.test_build = false;
    d.channel = "release";
    d.login_launch = r.login;
    a.Build(std::move(d));
    a.app.Fire(winkit::AppEvent::kStarted);
    a.executor->Drain();
    a.clk->Advance(600ms);
    a.executor->Drain();
    a.app.Flush();
    auto ops = a.app.Ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "panel:show"), r.shown ? 1 : 0);
    EXPECT_EQ(a.Logged("shell: launch: showing the panel"), r.shown);
  }
}

// The "Open at login" switch: the daemon's unit through a stand-in systemctl in both builds, the
// app's autostart entry only in a release build.
TEST(StartModes, OnlyAReleaseBuildOffersTheAppsOwnLoginItem) {
  char tmpl[] = "/tmp/quiv-startmodes-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  RemovedAtEnd gone{root};
  const std::string state = (root / "systemctl.json").string();
  std::ofstream(state) << R"({"units":{"com.quivlets.node.test.service":{"enabled":false,"active":false}}})";
  EnvFor fake_state("QUIVLETS_FAKE_SYSTEMCTL_STATE", state);
  for (bool test_build : {true, false}) {
    SCOPED_TRACE(test_build ? "test build" : "release build");
    const fs::path config = root / (test_build ? "test" : "release");
    OneApp a;
    a.env = {{"HOME", root.string()}, {"XDG_CONFIG_HOME", config.string()}};
    ShellDeps d;
    d.test_build = test_build;
    d.channel = test_build ? "test" : "release";
    d.program = (root / "bin" / "quivlets-node-shell").string();
    d.systemctl = std::string(QUIV_SOURCE_DIR) + "/testing/systemctl/fake_systemctl.py";
    a.Build(std::move(d));
    auto got = a.shell->TheBridge().Service().call("SetLoginItem", "[true]", "panel");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, R"("enabled")");
    EXPECT_EQ(fs::exists(config / "autostart" / "quivlets-node-shell.desktop"), !test_build);
    // Off again, for the next build.
    ASSERT_TRUE(a.shell->TheBridge().Service().call("SetLoginItem", "[false]", "panel"));
    EXPECT_FALSE(fs::exists(config / "autostart" / "quivlets-node-shell.desktop"));
  }
}

// The settings buttons as the page calls them: the desktop's own program starts (a stand-in on
// PATH, which writes its argv into a FIFO the test waits on), or the page gets the refusal to show.
TEST(StartModes, TheSettingsButtonsOpenTheDesktopsSettingsOrSayWhy) {
  char tmpl[] = "/tmp/quiv-panes-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  RemovedAtEnd gone{root};
  fs::create_directories(root / "bin");
  const std::string fifo = (root / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* name : {"gnome-control-center", "systemsettings"}) {
    const fs::path p = root / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\necho \"${0##*/} $*\" > '" << fifo << "'\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  EnvFor path("PATH", (root / "bin").string());
  struct Row {
    std::string desktop;
    std::string method;
    std::string started;  // the stand-in's line; empty: the refusal below
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {"ubuntu:GNOME", "OpenMicSettings", "gnome-control-center sound", ""},
      {"GNOME", "OpenNotifySettings", "gnome-control-center notifications", ""},
      {"KDE", "OpenMicSettings", "systemsettings kcm_pulseaudio", ""},
      {"KDE", "OpenNotifySettings", "systemsettings kcm_notifications", ""},
      {"XFCE", "OpenMicSettings", "",
       "syssettings: Quivlets can open the sound input settings only on GNOME and KDE Plasma; open them "
       "from your desktop's settings"},
      {"", "OpenNotifySettings", "",
       "syssettings: Quivlets can open the notification settings only on GNOME and KDE Plasma; open them "
       "from your desktop's settings"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.desktop + " " + r.method);
    OneApp a;
    if (!r.desktop.empty()) a.env["XDG_CURRENT_DESKTOP"] = r.desktop;
    a.Build(ShellDeps{});
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    auto got = a.shell->TheBridge().Service().call(r.method, "[]", "panel");
    if (r.started.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), r.refusal);
    } else {
      ASSERT_TRUE(got) << got.error();
      std::string line;
      while (line.find('\n') == std::string::npos) {
        pollfd p{rd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 10000), 0) << "the settings program did not start";
        char buf[256];
        ssize_t n = ::read(rd, buf, sizeof buf);
        if (n > 0) line.append(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(line, r.started + "\n");
    }
    ::close(rd);
  }
}

}  // namespace
}  // namespace quiv::app::startmodes_test
