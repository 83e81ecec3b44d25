// The installed release app as a person first meets it: the build under test installed with DESTDIR
// in a root-owned folder, started under a private display and session bus with the desktop's tray
// host, and systemctl a stand-in on PATH (no user manager runs here). Its first launch enables the
// daemon's unit and writes the autostart entry; a newer version file offers "Restart to update" in
// the tray; pressing it starts the installed app again, which resumes and shows its panel.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/desktop/desktop.h"
#include "testing/desktop/look.h"
#include "testing/proc.h"

namespace quiv::installtest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A view with text and controls on its background: a blank or unpainted window has none.
constexpr double kPaintedInk = 0.005;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A state a real process reaches on its own, looked at until it holds or `wait` passes (far beyond
// what it needs).
bool Until(const std::function<bool()>& holds, std::chrono::milliseconds wait = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

int Count(const std::string& text, const std::string& in) {
  int seen = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++seen;
  return seen;
}

class InstallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install folder must be owned by root";
    if (quiv::testing::Xvfb::Find().empty()) GTEST_SKIP() << "no Xvfb";
    char tmpl[] = "/tmp/quiv-install-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::permissions(root_, fs::perms(0755));
  }
  ~InstallE2E() override {
    app_.Stop(SIGTERM);
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    host_.Stop(SIGTERM);
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string Log() { return Slurp(root_ / "shell.log"); }
  std::vector<std::vector<std::string>> Systemctl() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(root_ / "systemctl.log");
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l).get<std::vector<std::string>>());
    return out;
  }
  bool MenuSays(const std::string& label) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& m : menus_)
      if (m.dump().find(label) != std::string::npos) return true;
    return false;
  }

  fs::path root_;
  quiv::testkit::Proc host_, app_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<json> menus_;
};

TEST_F(InstallE2E, FirstLaunchUpdateAndResume) {
  const fs::path tree = root_ / "tree";
  fs::create_directory(tree);
  fs::permissions(tree, fs::perms(0755));
  const std::string install = "umask 022; DESTDIR='" + tree.string() +
                              "' cmake --install '" QUIV_BUILD_DIR "' >'" + (root_ / "install.log").string() +
                              "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << Slurp(root_ / "install.log");
  const fs::path prefix = tree / fs::path(QUIV_INSTALL_PREFIX).relative_path();
  const fs::path program = prefix / "bin" / "quivlets-node-shell";
  const fs::path share = prefix / "share" / "quivlets-node";

  // systemctl as the session finds it on PATH: the stand-in that answers from a state file.
  const fs::path standin = root_ / "standin";
  fs::create_directory(standin);
  std::ofstream(standin / "systemctl") << "#!/bin/sh\nexec /usr/bin/python3 '" QUIV_SOURCE_DIR
                                          "/testing/systemctl/fake_systemctl.py' \"$@\"\n";
  fs::permissions(standin / "systemctl", fs::perms(0755));
  std::ofstream(root_ / "systemctl.json")
      << R"({"units":{"com.quivlets.node.service":{"enabled":false,"active":false}}})";
  const fs::path home = root_ / "home";
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);

  auto x = quiv::testing::Xvfb::Start("1280x900x24");
  ASSERT_TRUE(x) << x.error();
  auto bus = quiv::testing::SessionBus::Start();
  ASSERT_TRUE(bus) << bus.error();
  auto input = quiv::testing::Input::Open((*x)->Display());
  ASSERT_TRUE(input) << input.error();
  const std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "PATH=" + standin.string() + ":/usr/bin:/bin",
      "DISPLAY=" + (*x)->Display(),
      "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address(),
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string(),
      "GSETTINGS_BACKEND=memory",
      "ASAN_OPTIONS=detect_leaks=0",
      "QUIVLETS_FAKE_SYSTEMCTL_STATE=" + (root_ / "systemctl.json").string(),
      "QUIVLETS_FAKE_SYSTEMCTL_LOG=" + (root_ / "systemctl.log").string(),
      "QUIVLETS_NODE_LOG=" + (root_ / "shell.log").string(),
      "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
  ASSERT_TRUE(host_.Start(QUIV_BIN_DIR "/desktop-host", {}, env, root_ / "host.err"));
  ASSERT_EQ(host_.ReadLine(30s), R"({"ready":true})");
  reader_ = std::thread([this] {
    while (!stop_) {
      std::string line = host_.ReadLine(200ms);
      auto j = json::parse(line, nullptr, false);
      std::lock_guard<std::mutex> l(mu_);
      if (j.is_object() && j.contains("menu")) menus_.push_back(j["menu"]);
    }
  });

  // The first launch from the menu: the unit enabled with the display handed over first, the
  // autostart entry written, the panel shown.
  ASSERT_TRUE(app_.Start(program.string(), {}, env, root_ / "shell.err"));
  const fs::path entry = home / ".config" / "autostart" / "quivlets-node-shell.desktop";
  ASSERT_TRUE(Until([&] { return fs::exists(entry); })) << Log() << Slurp(root_ / "shell.err");
  const std::string body = Slurp(entry);
  EXPECT_NE(body.find("\nExec=\"" + program.string() + "\" --login-item\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nTryExec=" + program.string() + "\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nIcon=com.quivlets.node\n"), std::string::npos) << body;
  const std::string validate =
      "desktop-file-validate '" + entry.string() + "' >'" + (root_ / "validate.out").string() + "' 2>&1";
  EXPECT_EQ(std::system(validate.c_str()), 0) << Slurp(root_ / "validate.out");
  ASSERT_TRUE(Until([&] {
    auto state = json::parse(Slurp(root_ / "systemctl.json"), nullptr, false);
    return state.is_object() && state["units"]["com.quivlets.node.service"].value("enabled", false);
  })) << Log();
  {
    auto calls = Systemctl();
    size_t import = calls.size(), enable = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].size() > 1 && calls[i][1] == "import-environment" && import == calls.size()) import = i;
      if (calls[i] == std::vector<std::string>{"--user", "enable", "--now", "com.quivlets.node.service"})
        enable = i;
    }
    ASSERT_LT(enable, calls.size());
    ASSERT_LT(import, enable) << "the display goes to the manager before the unit is enabled";
    EXPECT_EQ(calls[import], (std::vector<std::string>{"--user", "import-environment", "DISPLAY"}));
  }
  ASSERT_TRUE(Until([&] { return Count("face: panel: ready", Log()) >= 1; })) << Log();

  // The package manager put a newer version in place, by rename as dpkg does.
  {
    std::ofstream(share / "version.dpkg-new") << "0.1.1\n";
    fs::rename(share / "version.dpkg-new", share / "version");
  }
  ASSERT_TRUE(Until([&] {
    host_.Write(R"({"menu":null})");
    return MenuSays("Restart to update");
  })) << Log();

  // Pressed: the unit stopped, the installed program started again, which resumes (the unit
  // started again) and shows its panel.
  host_.Write(json{{"click", "Restart to update"}}.dump());
  ASSERT_TRUE(Until([&] { return Count("upkit: starting " + program.string() + " again", Log()) >= 1; }))
      << Log();
  ASSERT_TRUE(Until([&] { return Count("update: back after 0.1.0 -> 0.1.0", Log()) >= 1; })) << Log();
  ASSERT_TRUE(Until([&] { return Count("face: panel: ready", Log()) >= 2; })) << Log();
  {
    auto calls = Systemctl();
    std::vector<std::string> verbs;
    for (const auto& c : calls)
      if (c.size() > 1) verbs.push_back(c[1]);
    auto stop = std::find(verbs.begin(), verbs.end(), "stop");
    ASSERT_NE(stop, verbs.end());
    EXPECT_NE(std::find(stop, verbs.end(), "start"), verbs.end()) << "resumed: the unit is started again";
  }

  // The panel as painted after the restart.
  std::optional<quiv::testing::Box> box;
  ASSERT_TRUE(Until([&] { return (box = (*input)->WindowBox("Companion")).has_value(); })) << Log();
  double ink = 0;
  std::optional<quiv::testing::Shot> shot;
  Until(
      [&] {
        auto s = quiv::testing::Shot::Take((*x)->Display());
        if (!s) return false;
        shot = std::move(*s);
        ink = shot->Ink(*box);
        return ink >= kPaintedInk;
      },
      10s);
  ASSERT_TRUE(shot);
  fs::create_directories(QUIV_FACE_SHOTS);
  ASSERT_TRUE(shot->SavePng(std::string(QUIV_FACE_SHOTS) + "/install_e2e_resumed.png"));
  std::printf("face shot install_e2e_resumed.png: ink %.3f in %dx%d at %d,%d\n", ink, box->w, box->h, box->x,
              box->y);
  EXPECT_GE(ink, kPaintedInk) << "the panel after the restart is painted";
}

}  // namespace
}  // namespace quiv::installtest
