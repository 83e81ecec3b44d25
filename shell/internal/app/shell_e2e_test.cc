// The test build of the app against the test build of the daemon, black-box, as an outside check runs
// it: a private X display and session bus with the desktop's tray host on it, the app installed as
// the shell in a root-owned folder, its panel shown at launch, toggled by the summon key through
// XTest, and quit from the tray menu; and an unpinned panel that the summon key shows, keeps shown
// and puts back in the same place.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "pkg/nodeclient/client.h"
#include "testing/desktop/desktop.h"
#include "testing/proc.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr fs::perms kReadAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The stack an outside check runs, started by each test with its own panel frame file. Its children
// are ended and its folder removed when the test ends.
class ShellEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
    if (quiv::testing::Xvfb::Find().empty()) GTEST_SKIP() << "no Xvfb";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
  }
  ~ShellEndToEnd() override {
    app_.Stop(SIGTERM);
    daemon_.Stop(SIGTERM);
    host_.Stop(SIGTERM);
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Starts the display, the bus, the tray host, the daemon and then the app, with `frame` as the
  // panel's frame file and `extra` added to the app's environment.
  void Launch(const std::string& frame, const std::vector<std::string>& extra) {
    auto x = quiv::testing::Xvfb::Start("1024x768x24");
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
    auto bus = quiv::testing::SessionBus::Start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);

    char tmpl[] = "/tmp/quiv-shell-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    const fs::path inst = root_ / "usr" / "bin";
    fs::create_directories(inst);
    for (fs::path p = inst; p != root_.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
    const fs::path shell = inst / "quivlets-node-shell";
    fs::copy_file(std::string(QUIV_BIN_DIR) + "/quivlets-node-shell-testbuild", shell);
    fs::permissions(shell, kReadAndRun);
    std::ofstream(root_ / "secrets.json")
        << json{{"session",
                 quiv::base::Base64StdEncode(
                     R"({"token":"tok-abcdefgh-1234","user_id":"u1","atom":{"id":"77","name":"Ann"}})")}}
               .dump();
    const std::vector<std::string> base = {"HOME=" + root_.string(),
                                           "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                           "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                           "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                           "PATH=/usr/bin:/bin",
                                           "DISPLAY=" + x_->Display(),
                                           "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
                                           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string(),
                                           "ASAN_OPTIONS=detect_leaks=0",
                                           "UBSAN_OPTIONS=print_stacktrace=1"};

    ASSERT_TRUE(host_.Start(std::string(QUIV_BIN_DIR) + "/desktop-host", {}, base, root_ / "host.err"));
    ASSERT_EQ(host_.ReadLine(10s), R"({"ready":true})");
    auto denv = base;
    denv.push_back("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
    ASSERT_TRUE(daemon_.Start(std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild",
                              {"--session-file", (root_ / "secrets.json").string()}, denv,
                              root_ / "daemon.err"));
    auto ready = json::parse(daemon_.ReadLine(30s), nullptr, false);
    ASSERT_TRUE(ready.is_object() && ready.contains("socket")) << Slurp(root_ / "daemon.err");
    const std::string socket = ready["socket"];

    fs::create_directories(root_ / "config" / "Quivlets Node (test)");
    std::ofstream(root_ / "config" / "Quivlets Node (test)" / "panel-frame.json") << frame;
    auto aenv = base;
    aenv.push_back("QUIVLETS_NODE_SOCKET=" + socket);
    aenv.push_back("QUIVLETS_NODE_LOG=" + (root_ / "shell.log").string());
    aenv.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    aenv.insert(aenv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(app_.Start(shell.string(), {}, aenv, root_ / "shell.err"));

    // What the daemon says of the app's windows, asked over a client connection of our own.
    auto cli = quiv::nodeclient::Connect(
        quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
        quiv::nodeclient::OptionsForDir(fs::path(socket).parent_path().string(), "cli", "e2e"));
    ASSERT_TRUE(cli) << cli.error();
    cli_ = std::move(*cli);
  }

  json Call(const std::string& method, json params) {
    const std::string line =
        json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}}.dump() +
        "\n";
    if (::write(cli_->conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return nullptr;
    for (;;) {
      auto l = cli_->reader->ReadLine(std::chrono::steady_clock::now() + 5s);
      if (!l) return nullptr;
      auto j = json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id_) return j;
    }
  }
  json Presence() {
    json st = Call("status.get", json::object());
    if (!st.is_object() || !st.contains("result") || !st["result"].contains("presence")) return nullptr;
    return st["result"]["presence"];
  }
  json PanelVisible() {
    json p = Presence();
    return p.is_object() ? p.value("panel_visible", json()) : json();
  }
  // The app's output, or a tenth of a second: between two looks at a state that changes on its own.
  void Pause() {
    pollfd p{app_.out, POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  // Each change reaches the daemon a moment after the window shows or hides: the answer is read
  // until it holds or 20 s pass.
  bool Until(const std::function<bool()>& holds, std::chrono::seconds wait = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds()) return true;
      Pause();
    }
    return false;
  }
  bool Awaits(bool want) {
    return Until([&] { return PanelVisible() == want; });
  }
  std::string Log() { return Slurp(root_ / "shell.log"); }
  // How often the app's log holds `text`.
  int Count(const std::string& text) {
    const std::string log = Log();
    int seen = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
    return seen;
  }
  // The n-th line of the app's log that holds `text`, without the time it was written; empty when
  // there is none.
  std::string LogLine(const std::string& text, int n) {
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      if (const size_t at = line.find(text); at != std::string::npos && --n == 0) return line.substr(at);
    }
    return "";
  }
  // Waits for the n-th log line holding `text` (the app writes the face's outcomes there).
  bool Logged(const std::string& text, int n, std::chrono::seconds wait = 10s) {
    return Until([&] { return Count(text) >= n; }, wait);
  }
  void Key() {
    std::string cmd = "DISPLAY=" + x_->Display() + " xdotool key alt+space";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  int Xdo(const std::string& args) {
    std::string cmd = "DISPLAY=" + x_->Display() + " xdotool " + args + " 2>>" + (root_ / "xdo.err").string();
    return std::system(cmd.c_str());
  }
  std::string XdoOut(const std::string& args) {
    std::string cmd = "DISPLAY=" + x_->Display() + " xdotool " + args + " 2>>" + (root_ / "xdo.err").string();
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    return out;
  }
  // The X server's geometry of the windows that `search` finds, once it holds every text of `want`;
  // a busy machine may still be laying a window out when the app reports it shown. After 20 s, the
  // last geometry read, which the caller's check then shows.
  std::string GeometryHolding(const std::string& search, const std::vector<std::string>& want) {
    std::string geo;
    Until([&] {
      geo = XdoOut(search + " getwindowgeometry %@");
      for (const auto& w : want)
        if (geo.find(w) == std::string::npos) return false;
      return true;
    });
    return geo;
  }
  // One window's geometry once two reads a few looks apart agree: a panel still dropping into place
  // moves on every frame.
  std::string SettledGeometry(const std::string& win) {
    std::string last = XdoOut("getwindowgeometry " + win), now;
    Until([&] {
      for (int i = 0; i < 3; ++i) Pause();
      now = XdoOut("getwindowgeometry " + win);
      if (now == last) return true;
      last = now;
      return false;
    });
    return last;
  }

  std::unique_ptr<quiv::testing::Xvfb> x_;
  std::unique_ptr<quiv::testing::SessionBus> bus_;
  fs::path root_;
  quiv::testkit::Proc host_, daemon_, app_;
  std::optional<quiv::nodeclient::Raw> cli_;
  int id_ = 10;
};

TEST_F(ShellEndToEnd, PresenceFollowsThePanelAndQuitShutsDownInOrder) {
  // A pinned panel under the tray item: a bare X server has no window manager to keep the focus
  // where the app put it, and an unpinned panel hides when it loses the focus.
  ASSERT_NO_FATAL_FAILURE(Launch(R"({"x":0,"y":0,"w":380,"h":560,"pinned":true,"detached":false})",
                                 {"QUIVLETS_NODE_OPEN_ON_LAUNCH=1", "QUIVLETS_NODE_SITTING_BANNER=1",
                                  "QUIVLETS_NODE_IMMERSIVE_AT_START=1"}));
  EXPECT_TRUE(Awaits(true)) << Slurp(root_ / "shell.err");

  // The start-up tasks: the sample banner reaches the desktop's notification server with the draft
  // category's buttons and the app's desktop entry, and nothing of a note's data; the user's Discard
  // there goes to the daemon as notify.action, which knows no such notice and says so.
  bool enter_seen = false;
  json banner;
  for (int i = 0; i < 200 && banner.is_null(); ++i) {
    auto j = json::parse(host_.ReadLine(20s), nullptr, false);
    if (!j.is_object()) break;
    if (j.contains("notify")) banner = j["notify"];
    if (j.contains("menu"))
      for (auto& m : j["menu"]) enter_seen |= m.value("label", "") == "Enter the canvas";
  }
  ASSERT_TRUE(banner.is_object()) << Slurp(root_ / "shell.err");
  EXPECT_EQ(banner["summary"], "A thought to keep");
  EXPECT_EQ(banner["body"], "Tap Open or Discard to see the buttons work.");
  EXPECT_EQ(banner["actions"], json::parse(R"([["default","Open"],["open","Open"],["discard","Discard"]])"));
  EXPECT_EQ(banner["hints"], json({{"desktop-entry", "com.quivlets.node.test"}}));
  host_.Write(json{{"action", {banner["id"], "discard"}}}.dump());
  // The summon key through XTest hides the panel, and again shows it.
  Key();
  EXPECT_TRUE(Awaits(false)) << Slurp(root_ / "shell.err");
  Key();
  EXPECT_TRUE(Awaits(true)) << Slurp(root_ / "shell.err");

  // A bare X server may drop an input given while a window is still settling: an action is given
  // again (at most three times) until its outcome is in the log.
  auto until = [&](const std::function<void()>& act, const std::string& text, int n) {
    for (int i = 0; i < 3; ++i) {
      act();
      if (Logged(text, n, 4s)) return true;
    }
    return false;
  };
  // The canvas opens 4 s after start over the whole display, the daemon hears it as the window
  // "immersive", and the page's "Leave" (40 x 40, 16 pixels in from the top-right corner) closes it.
  auto canvas_visible = [&]() -> json {
    json p = Presence();
    if (!p.is_object()) return nullptr;
    for (auto& w : p["windows"])
      if (w.value("window_id", "") == "immersive") return w.value("visible", json());
    return false;
  };
  auto canvas_awaits = [&](bool want) { return Until([&] { return canvas_visible() == want; }); };
  EXPECT_TRUE(Logged("canvas: opening at start (test build)", 1, 15s)) << Log();
  EXPECT_TRUE(Logged("canvas: shown on display 0 (key)", 1)) << Log();
  EXPECT_TRUE(canvas_awaits(true)) << Log();
  EXPECT_TRUE(Logged("face: immersive: canvas: shown", 1)) << Log();
  const std::string canvas_geo =
      GeometryHolding("search --onlyvisible --name '^Quivlets$'", {"Position: 0,0", "Geometry: 1024x768"});
  EXPECT_NE(canvas_geo.find("Position: 0,0"), std::string::npos) << canvas_geo;
  EXPECT_NE(canvas_geo.find("Geometry: 1024x768"), std::string::npos) << canvas_geo;
  EXPECT_TRUE(until([&] { Xdo("mousemove 988 36 click 1"); }, "canvas: closed (hidden)", 1)) << Log();
  EXPECT_TRUE(canvas_awaits(false)) << Log();

  // The panel's own flows (the hold on "Resume hands", the folder chooser, the rooms window) are
  // face_e2e's, which walks the face as a person does.

  // The tray item at the host, with the copy table's labels once the controller filled them; its
  // "Quit Quivlets" ends the app_.
  // "Enter the canvas" in the tray opens it again, with the entry "tray" (the menu may have come
  // while the banner was awaited).
  bool entered = enter_seen;
  if (entered) host_.Write(R"({"click":"Enter the canvas"})");
  for (int i = 0; i < 200 && !entered; ++i) {
    auto j = json::parse(host_.ReadLine(20s), nullptr, false);
    if (!j.is_object()) break;
    if (!j.contains("menu")) continue;
    for (auto& m : j["menu"]) entered |= m.value("label", "") == "Enter the canvas";
    if (entered) host_.Write(R"({"click":"Enter the canvas"})");
  }
  ASSERT_TRUE(entered) << Slurp(root_ / "shell.err");
  EXPECT_TRUE(Logged("canvas: shown on display 0 (tray)", 1)) << Log();
  EXPECT_TRUE(Logged("\"entry\":\"tray\"", 1)) << Log();
  EXPECT_TRUE(canvas_awaits(true)) << Log();

  // The menu that held "Enter the canvas" holds "Quit Quivlets" too.
  host_.Write(R"({"click":"Quit Quivlets"})");
  bool clicked = true;
  for (int i = 0; i < 200 && !clicked; ++i) {
    auto j = json::parse(host_.ReadLine(20s), nullptr, false);
    if (!j.is_object()) break;
    if (j.contains("menu")) {
      bool quit_there = false;
      for (auto& m : j["menu"]) quit_there |= m.value("label", "") == "Quit Quivlets";
      if (quit_there) {
        host_.Write(R"({"click":"Quit Quivlets"})");
        clicked = true;
      }
    }
  }
  ASSERT_TRUE(clicked) << Slurp(root_ / "shell.err");
  EXPECT_EQ(app_.Wait(), 0) << Slurp(root_ / "shell.err");
  const std::string log = Log();
  for (const char* line : {"mic: authorization=authorized (status read only; no capture device opened;",
                           "mic: device enumeration off (set QUIVLETS_NODE_MIC_ENUM=1)",
                           "notify: sample banner posted (sitting): err=<nil>",
                           "update: upkit linked=true configured=false: no updater in this build",
                           "notify: notify.action sitting-sample discard: "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(log.find("notify.action sitting-sample discard: nodelink: daemon refused (code"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("reason \"not_found\")"), std::string::npos) << log;
  // A test build writes no first-launch marker.
  for (const char* marker : {"first-launch-helper.done", "app-login.done", "app-login.say"})
    EXPECT_FALSE(fs::exists(root_ / "config" / "Quivlets Node (test)" / marker)) << marker;
  const std::vector<std::string> order = {
      "menu: quit",           "shutdown: panel frame", "shutdown: controller", "shutdown: keys",
      "shutdown: call media", "shutdown: wake",        "shutdown: voice",      "bridge: shut down cleanly"};
  size_t at = 0;
  for (const auto& step : order) {
    size_t p = log.find(step, at);
    EXPECT_NE(p, std::string::npos) << step << "\n" << log;
    if (p != std::string::npos) at = p;
  }
}

// The summon key on an unpinned panel, as most users have it: the key's own grab moves the X focus
// while the key is down and again when it is let go, and neither that nor the drop into place may
// cost the panel it has just shown. Each press shows the panel and it stays shown, the next hides
// it, and the panel shows again where it was, also after a press that hid it during its drop.
TEST_F(ShellEndToEnd, TheSummonKeyShowsAnUnpinnedPanelThatStaysInPlace) {
  ASSERT_NO_FATAL_FAILURE(Launch(R"({"x":0,"y":0,"w":380,"h":560,"pinned":false,"detached":false})", {}));
  ASSERT_TRUE(Logged("keys: summon option+space registered", 1)) << Log();
  ASSERT_TRUE(Logged("link: up", 1)) << Log();
  ASSERT_EQ(PanelVisible(), false);
  std::vector<std::string> reported, landed;  // where the app said it showed it; where X has it after
  // One press that shows the panel, the look at it and the press that hides it again.
  auto show_and_hide = [&](const std::string& press) {
    const int hidden = Count("panel: hidden"), shown = Count("panel: shown attached=");
    ASSERT_EQ(Xdo(press), 0);
    ASSERT_TRUE(Logged("panel: shown attached=", shown + 1)) << Log();
    ASSERT_TRUE(Awaits(true)) << Log();
    // The face paints (and says so) once its window is shown: looked for while it is, since a page
    // still loading when the panel is hidden again paints only at the next show.
    EXPECT_TRUE(Logged("face: panel: ready", 1)) << Log();
    const std::string panel = XdoOut("search --onlyvisible --name '^Companion$'");
    ASSERT_FALSE(panel.empty()) << Log();
    const std::string win = panel.substr(0, panel.find('\n'));
    // The app gave the panel the X input focus.
    EXPECT_TRUE(Until([&] { return XdoOut("getwindowfocus") == win + "\n"; })) << XdoOut("getwindowfocus");
    // The hide came a few milliseconds after the show; for a second on, each look at the window's
    // own state still finds it shown: visible at the daemon, no hide in the log, mapped at X.
    const auto second = std::chrono::steady_clock::now() + 1s;
    do {
      ASSERT_EQ(Count("panel: hidden"), hidden) << Log();
      ASSERT_EQ(PanelVisible(), true) << Log();
      Pause();
    } while (std::chrono::steady_clock::now() < second);
    EXPECT_EQ(XdoOut("search --onlyvisible --name '^Companion$'"), panel);
    const std::string line = LogLine("panel: shown attached=", shown + 1);
    ASSERT_NE(line.find(" at "), std::string::npos) << Log();
    reported.push_back(line.substr(line.find(" at ")));
    landed.push_back(SettledGeometry(win));
    ASSERT_NO_FATAL_FAILURE(Key());
    EXPECT_TRUE(Awaits(false)) << Log();
    EXPECT_EQ(Count("panel: hidden"), hidden + 1) << Log();
  };
  // A tap, and the key held down a moment as a user does.
  for (const std::string press : {"key alt+space", "keydown alt+space sleep 0.15 keyup alt+space"}) {
    SCOPED_TRACE(press);
    ASSERT_NO_FATAL_FAILURE(show_and_hide(press));
  }
  // Two presses in quick succession: the second hides the panel while it is still dropping.
  const int hidden = Count("panel: hidden"), shown = Count("panel: shown attached=");
  ASSERT_EQ(Xdo("key --delay 30 alt+space alt+space"), 0);
  ASSERT_TRUE(Logged("panel: shown attached=", shown + 1)) << Log();
  ASSERT_TRUE(Logged("panel: hidden", hidden + 1)) << Log();
  {
    SCOPED_TRACE("show after a hide during the drop");
    ASSERT_NO_FATAL_FAILURE(show_and_hide("key alt+space"));
  }
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[1], reported[0]);
  EXPECT_EQ(reported[2], reported[0]);
  EXPECT_EQ(landed[1], landed[0]);
  EXPECT_EQ(landed[2], landed[0]);
  EXPECT_NE(landed[0].find("Geometry: 380x560"), std::string::npos) << landed[0];
}

}  // namespace
