// The test build of the app against the test build of the daemon, black-box, as an outside check runs
// it: a private X display and session bus with the desktop's tray host on it, the app installed as
// the shell in a root-owned folder, its panel shown at launch, toggled by the summon key through
// XTest, and quit from the tray menu.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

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

TEST(ShellEndToEnd, PresenceFollowsThePanelAndQuitShutsDownInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  if (quiv::testing::Xvfb::Find().empty()) GTEST_SKIP() << "no Xvfb";
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
  auto x = quiv::testing::Xvfb::Start("1024x768x24");
  ASSERT_TRUE(x) << x.error();
  auto bus = quiv::testing::SessionBus::Start();
  ASSERT_TRUE(bus) << bus.error();

  char tmpl[] = "/tmp/quiv-shell-e2e-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const fs::path inst = root / "usr" / "bin";
  fs::create_directories(inst);
  for (fs::path p = inst; p != root.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
  const fs::path shell = inst / "quivlets-node-shell";
  fs::copy_file(std::string(QUIV_BIN_DIR) + "/quivlets-node-shell-testbuild", shell);
  fs::permissions(shell, kReadAndRun);
  std::ofstream(root / "secrets.json")
      << json{{"session",
               quiv::base::Base64StdEncode(
                   R"({"token":"tok-abcdefgh-1234","user_id":"u1","atom":{"id":"77","name":"Ann"}})")}}
             .dump();
  const std::vector<std::string> base = {"HOME=" + root.string(),
                                         "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                         "XDG_CONFIG_HOME=" + (root / "config").string(),
                                         "XDG_CACHE_HOME=" + (root / "cache").string(),
                                         "PATH=/usr/bin:/bin",
                                         "DISPLAY=" + (*x)->Display(),
                                         "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address(),
                                         "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
                                         "ASAN_OPTIONS=detect_leaks=0",
                                         "UBSAN_OPTIONS=print_stacktrace=1"};

  quiv::testkit::Proc host, daemon, app;
  ASSERT_TRUE(host.Start(std::string(QUIV_BIN_DIR) + "/desktop-host", {}, base, root / "host.err"));
  ASSERT_EQ(host.ReadLine(10s), R"({"ready":true})");
  auto denv = base;
  denv.push_back("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  ASSERT_TRUE(daemon.Start(std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild",
                           {"--session-file", (root / "secrets.json").string()}, denv, root / "daemon.err"));
  auto ready = json::parse(daemon.ReadLine(30s), nullptr, false);
  ASSERT_TRUE(ready.is_object() && ready.contains("socket")) << Slurp(root / "daemon.err");
  const std::string socket = ready["socket"];

  // A pinned panel under the tray item: a bare X server has no window manager to keep the focus
  // where the app put it, and an unpinned panel hides when it loses the focus.
  fs::create_directories(root / "config" / "Quivlets Node (test)");
  std::ofstream(root / "config" / "Quivlets Node (test)" / "panel-frame.json")
      << R"({"x":0,"y":0,"w":380,"h":560,"pinned":true,"detached":false})";
  auto aenv = base;
  aenv.push_back("QUIVLETS_NODE_SOCKET=" + socket);
  aenv.push_back("QUIVLETS_NODE_OPEN_ON_LAUNCH=1");
  aenv.push_back("QUIVLETS_NODE_LOG=" + (root / "shell.log").string());
  aenv.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  aenv.push_back("QUIVLETS_NODE_SITTING_BANNER=1");
  aenv.push_back("QUIVLETS_NODE_IMMERSIVE_AT_START=1");
  ASSERT_TRUE(app.Start(shell.string(), {}, aenv, root / "shell.err"));

  // What the daemon says of the panel, asked over a client connection of our own.
  auto cli = quiv::nodeclient::Connect(
      quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
      quiv::nodeclient::OptionsForDir(fs::path(socket).parent_path().string(), "cli", "e2e"));
  ASSERT_TRUE(cli) << cli.error();
  int id = 10;
  auto panel_visible = [&]() -> json {
    json st;
    auto ctx = quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 5s);
    std::string out;
    const std::string line = json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "status.get"}}.dump() + "\n";
    if (::write(cli->conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return nullptr;
    for (;;) {
      auto l = cli->reader->ReadLine(std::chrono::steady_clock::now() + 5s);
      if (!l) return nullptr;
      auto j = json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id)
        return j["result"]["presence"].value("panel_visible", json());
    }
  };
  // Each change reaches the daemon a moment after the window shows or hides: the app's log tells when
  // to look, and the answer is read until it settles or 20 s pass.
  auto awaits = [&](bool want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (panel_visible() == want) return true;
      pollfd p{app.out, POLLIN, 0};
      ::poll(&p, 1, 100);  // the app's output, or a tenth of a second
    }
    return false;
  };
  EXPECT_TRUE(awaits(true)) << Slurp(root / "shell.err");

  // The start-up tasks: the sample banner reaches the desktop's notification server with the draft
  // category's buttons and the app's desktop entry, and nothing of a note's data; the user's Discard
  // there goes to the daemon as notify.action, which knows no such notice and says so.
  bool enter_seen = false;
  json banner;
  for (int i = 0; i < 200 && banner.is_null(); ++i) {
    auto j = json::parse(host.ReadLine(20s), nullptr, false);
    if (!j.is_object()) break;
    if (j.contains("notify")) banner = j["notify"];
    if (j.contains("menu"))
      for (auto& m : j["menu"]) enter_seen |= m.value("label", "") == "Enter the canvas";
  }
  ASSERT_TRUE(banner.is_object()) << Slurp(root / "shell.err");
  EXPECT_EQ(banner["summary"], "A thought to keep");
  EXPECT_EQ(banner["body"], "Tap Open or Discard to see the buttons work.");
  EXPECT_EQ(banner["actions"], json::parse(R"([["default","Open"],["open","Open"],["discard","Discard"]])"));
  EXPECT_EQ(banner["hints"], json({{"desktop-entry", "com.quivlets.node.test"}}));
  host.Write(json{{"action", {banner["id"], "discard"}}}.dump());
  // The summon key through XTest hides the panel, and again shows it.
  auto key = [&] {
    std::string cmd = "DISPLAY=" + (*x)->Display() + " xdotool key alt+space";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  key();
  EXPECT_TRUE(awaits(false)) << Slurp(root / "shell.err");
  key();
  EXPECT_TRUE(awaits(true)) << Slurp(root / "shell.err");

  // The face's Bless on row 1 against the real daemon. A call of our own, and the hands' pause.
  auto call = [&](const std::string& method, json params) -> json {
    const std::string line =
        json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", std::move(params)}}.dump() +
        "\n";
    if (::write(cli->conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return nullptr;
    for (;;) {
      auto l = cli->reader->ReadLine(std::chrono::steady_clock::now() + 5s);
      if (!l) return nullptr;
      auto j = json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id) return j;
    }
  };
  auto paused = [&]() -> json {
    json st = call("status.get", json::object());
    return st.is_object() ? st["result"]["hands"].value("paused", json()) : json();
  };
  // Waits for the n-th log line holding `text` (the app writes the face's outcomes there).
  auto logged = [&](const std::string& text, int n, std::chrono::seconds wait = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = Slurp(root / "shell.log");
      int seen = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
      if (seen >= n) return true;
      pollfd p{app.out, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return false;
  };
  auto xdo = [&](const std::string& args) {
    std::string cmd =
        "DISPLAY=" + (*x)->Display() + " xdotool " + args + " 2>>" + (root / "xdo.err").string();
    return std::system(cmd.c_str());
  };
  auto xdo_out = [&](const std::string& args) {
    std::string cmd =
        "DISPLAY=" + (*x)->Display() + " xdotool " + args + " 2>>" + (root / "xdo.err").string();
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    return out;
  };
  // A bare X server may drop an input given while a window is still settling: an action is given
  // again (at most three times) until its outcome is in the log.
  auto until = [&](const std::function<void()>& act, const std::string& text, int n) {
    for (int i = 0; i < 3; ++i) {
      act();
      if (logged(text, n, 4s)) return true;
    }
    return false;
  };
  // The canvas opens 4 s after start over the whole display, the daemon hears it as the window
  // "immersive", and the page's "Leave" (40 x 40, 16 pixels in from the top-right corner) closes it.
  auto canvas_visible = [&]() -> json {
    json st = call("status.get", json::object());
    if (!st.is_object() || !st["result"].contains("presence")) return nullptr;
    for (auto& w : st["result"]["presence"]["windows"])
      if (w.value("window_id", "") == "immersive") return w.value("visible", json());
    return false;
  };
  auto canvas_awaits = [&](bool want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (canvas_visible() == want) return true;
      pollfd p{app.out, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return false;
  };
  EXPECT_TRUE(logged("canvas: opening at start (test build)", 1, 15s)) << Slurp(root / "shell.log");
  EXPECT_TRUE(logged("canvas: shown on display 0 (key)", 1)) << Slurp(root / "shell.log");
  EXPECT_TRUE(canvas_awaits(true)) << Slurp(root / "shell.log");
  EXPECT_TRUE(logged("face: immersive: canvas: shown", 1)) << Slurp(root / "shell.log");
  const std::string canvas_geo = xdo_out("search --onlyvisible --name '^Quivlets$' getwindowgeometry %@");
  EXPECT_NE(canvas_geo.find("Position: 0,0"), std::string::npos) << canvas_geo;
  EXPECT_NE(canvas_geo.find("Geometry: 1024x768"), std::string::npos) << canvas_geo;
  EXPECT_TRUE(until([&] { xdo("mousemove 988 36 click 1"); }, "canvas: closed (hidden)", 1))
      << Slurp(root / "shell.log");
  EXPECT_TRUE(canvas_awaits(false)) << Slurp(root / "shell.log");

  json hands = call("status.get", json::object());
  if (!hands.is_object() || !hands["result"].contains("hands")) {
    ADD_FAILURE() << "no hands in this daemon build: " << hands.dump();
  } else {
    ASSERT_TRUE(call("hands.pause", {{"scope", "hands"}}).contains("result"));
    ASSERT_EQ(paused(), true);
    ASSERT_TRUE(logged("face: panel: ready", 1)) << Slurp(root / "shell.log");
    ASSERT_TRUE(logged("panel: shown attached=", 2)) << Slurp(root / "shell.log");
    const std::string panel_id = xdo_out("search --name '^Companion$'");
    ASSERT_FALSE(panel_id.empty());
    const std::string win = panel_id.substr(0, panel_id.find('\n'));
    std::string geo = xdo_out("getwindowgeometry " + win);
    int px = 0, py = 0;
    ASSERT_EQ(std::sscanf(geo.substr(geo.find("Position: ")).c_str(), "Position: %d,%d", &px, &py), 2) << geo;
    // The page focuses row 1 when it loads; Space activates it: the line goes without a witness and
    // the daemon refuses it.
    EXPECT_TRUE(until([&] { xdo("windowfocus --sync " + win + " key space"); },
                      "face: panel: hands.resume refused", 1))
        << Slurp(root / "shell.log");
    EXPECT_EQ(paused(), true);
    // A real 900 ms hold on row 1 (y 72 to 120) resumes.
    geo = xdo_out("getwindowgeometry " + win);
    ASSERT_EQ(std::sscanf(geo.substr(geo.find("Position: ")).c_str(), "Position: %d,%d", &px, &py), 2) << geo;
    EXPECT_TRUE(until(
        [&] {
          xdo("mousemove " + std::to_string(px + 120) + " " + std::to_string(py + 96) +
              " mousedown 1 sleep 0.9 mouseup 1");
        },
        "face: panel: hands.resume: ", 1))
        << Slurp(root / "shell.log");
    EXPECT_EQ(paused(), false);
    // Control-Return on the focused row resumes with a shortcut witness.
    ASSERT_TRUE(call("hands.pause", {{"scope", "hands"}}).contains("result"));
    ASSERT_EQ(paused(), true);
    EXPECT_TRUE(until([&] { xdo("windowfocus --sync " + win + " key ctrl+Return"); },
                      "face: panel: hands.resume: ", 2))
        << Slurp(root / "shell.log");
    EXPECT_EQ(paused(), false);

    // Row 2 asks for the system folder chooser; the folder typed into it, as a user would, is granted
    // with the chooser's witness, and the daemon keeps it.
    const fs::path shared = root / "Shared Plans";
    fs::create_directories(shared);
    auto grants = [&]() -> json {
      json st = call("status.get", json::object());
      return st.is_object() ? st["result"]["hands"].value("grants", json()) : json();
    };
    const json grants_before = grants();
    ASSERT_TRUE(grants_before.is_number()) << grants_before.dump();
    // The chooser's window, found by its title while it is up; "" when it is not (yet).
    auto chooser = [&] {
      const std::string ids = xdo_out("search --onlyvisible --name '^Share a folder with your Companion$'");
      return ids.substr(0, ids.find('\n'));
    };
    std::string dialog;
    for (int attempt = 0; attempt < 3 && dialog.empty(); ++attempt) {
      xdo("mousemove " + std::to_string(px + 120) + " " + std::to_string(py + 152) + " click 1");
      for (int i = 0; i < 50 && dialog.empty(); ++i) {
        dialog = chooser();
        if (dialog.empty()) {
          pollfd p{app.out, POLLIN, 0};
          ::poll(&p, 1, 100);
        }
      }
    }
    ASSERT_FALSE(dialog.empty()) << Slurp(root / "shell.log");
    // The location field takes a typed path; a folder's path ending in "/" and Return choose it.
    EXPECT_TRUE(until(
        [&] {
          if (chooser().empty()) return;
          xdo("windowfocus --sync " + dialog + " key ctrl+l");
          xdo("type --delay 15 '" + shared.string() + "/'");
          xdo("key Return");
        },
        "face: panel: grant: granted", 1))
        << Slurp(root / "shell.log");
    EXPECT_TRUE(chooser().empty());
    EXPECT_EQ(grants(), grants_before.get<int>() + 1);
    const std::string kept = Slurp(root / "config" / "quivlets-node" / "hands-grants.json");
    EXPECT_NE(kept.find(json(shared.string()).dump()), std::string::npos) << kept;

    // Row 3 opens the rooms window at 1040 x 700.
    EXPECT_TRUE(until(
        [&] { xdo("mousemove " + std::to_string(px + 120) + " " + std::to_string(py + 208) + " click 1"); },
        "rooms: window shown on \"\"", 1))
        << Slurp(root / "shell.log");
    std::string rooms = xdo_out("search --sync --name '^Quivlets$' getwindowgeometry %@");
    EXPECT_NE(rooms.find("Geometry: 1040x700"), std::string::npos) << rooms;
  }

  // The tray item at the host, with the copy table's labels once the controller filled them; its
  // "Quit Quivlets" ends the app.
  // "Enter the canvas" in the tray opens it again, with the entry "tray" (the menu may have come
  // while the banner was awaited).
  bool entered = enter_seen;
  if (entered) host.Write(R"({"click":"Enter the canvas"})");
  for (int i = 0; i < 200 && !entered; ++i) {
    auto j = json::parse(host.ReadLine(20s), nullptr, false);
    if (!j.is_object()) break;
    if (!j.contains("menu")) continue;
    for (auto& m : j["menu"]) entered |= m.value("label", "") == "Enter the canvas";
    if (entered) host.Write(R"({"click":"Enter the canvas"})");
  }
  ASSERT_TRUE(entered) << Slurp(root / "shell.err");
  EXPECT_TRUE(logged("canvas: shown on display 0 (tray)", 1)) << Slurp(root / "shell.log");
  EXPECT_TRUE(logged("\"entry\":\"tray\"", 1)) << Slurp(root / "shell.log");
  EXPECT_TRUE(canvas_awaits(true)) << Slurp(root / "shell.log");

  // The menu that held "Enter the canvas" holds "Quit Quivlets" too.
  host.Write(R"({"click":"Quit Quivlets"})");
  bool clicked = true;
  for (int i = 0; i < 200 && !clicked; ++i) {
    auto j = json::parse(host.ReadLine(20s), nullptr, false);
    if (!j.is_object()) break;
    if (j.contains("menu")) {
      bool quit_there = false;
      for (auto& m : j["menu"]) quit_there |= m.value("label", "") == "Quit Quivlets";
      if (quit_there) {
        host.Write(R"({"click":"Quit Quivlets"})");
        clicked = true;
      }
    }
  }
  ASSERT_TRUE(clicked) << Slurp(root / "shell.err");
  EXPECT_EQ(app.Wait(), 0) << Slurp(root / "shell.err");
  const std::string log = Slurp(root / "shell.log");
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
    EXPECT_FALSE(fs::exists(root / "config" / "Quivlets Node (test)" / marker)) << marker;
  const std::vector<std::string> order = {
      "menu: quit",           "shutdown: panel frame", "shutdown: controller", "shutdown: keys",
      "shutdown: call media", "shutdown: wake",        "shutdown: voice",      "bridge: shut down cleanly"};
  size_t at = 0;
  for (const auto& step : order) {
    size_t p = log.find(step, at);
    EXPECT_NE(p, std::string::npos) << step << "\n" << log;
    if (p != std::string::npos) at = p;
  }
  daemon.Stop(SIGTERM);
  host.Stop(SIGTERM);
  fs::remove_all(root);
}

}  // namespace
