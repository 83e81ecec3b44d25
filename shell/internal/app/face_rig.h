// The real app as a person meets it, for the face's end-to-end tests: a private X display and
// session bus with its accessibility bus and the desktop's tray host, the daemon's test build
// against the test cloud, and the app's test build installed as the shell in a root-owned folder.
// A test starts it once with `Launch`, finds elements on the accessibility bus by role and name,
// acts through XTest, checks the daemon's answer and saves a picture of the screen in
// <build>/face-shots/ whose box must carry ink (a view that painted, not a blank window).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "pkg/nodeclient/client.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/phone.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/desktop/desktop.h"
#include "testing/desktop/look.h"
#include "testing/proc.h"

#ifndef QUIV_FACE_SHOTS
#error "QUIV_FACE_SHOTS names the folder the pictures go to"
#endif

namespace quiv::apptest {

namespace rig_fs = std::filesystem;
using rig_json = nlohmann::json;
using quiv::testing::Box;
using quiv::testing::Element;
using quiv::testing::Query;

inline constexpr rig_fs::perms kReadAndRun = rig_fs::perms::owner_all | rig_fs::perms::group_read |
                                             rig_fs::perms::group_exec | rig_fs::perms::others_read |
                                             rig_fs::perms::others_exec;

// The keys package's known-answer account, which the tests that read and send sign in as: its
// values from the package's vectors (hex for keys), and the test cloud's row for it.
inline const rig_json& KnownKeys() {
  static const rig_json v = [] {
    std::ifstream in(std::string(QUIV_SOURCE_DIR) + "/daemon/internal/keys/testdata/vectors.json");
    return rig_json::parse(in, nullptr, false)["keyring"];
  }();
  return v;
}
inline std::string KnownKey(const char* name) {
  const rig_json& v = KnownKeys()[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}
inline std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}
inline void UseKnownAccount(quiv::testcloud::Account& a) {
  a.id = KnownKey("atom");
  a.sign_public_key_b64 = quiv::base::Base64StdEncode(Unhex(KnownKey("sign_pub")));
  a.keyring = KnownKey("text");
  a.amk_generation = std::stoll(KnownKey("gen"));
  a.encryption_key_b64 = quiv::base::Base64StdEncode(Unhex(KnownKey("pub")));
}

// A time `minutes` after 2026-12-11 08:00 UTC, as the cloud writes its timestamps: for a
// conversation's older messages, a few minutes apart.
inline std::string CloudStamp(int minutes) {
  std::time_t at = 1796976000 + std::time_t{minutes} * 60;
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// The windows' titles, as the face writes them.
inline constexpr const char* kPanelWindow = "Companion";  // the panel
inline constexpr const char* kRoomsWindow = "Quivlets";   // the rooms window (and the canvas)

// The private display's size.
inline constexpr int kRigScreenW = 1280;
inline constexpr int kRigScreenH = 900;

// A view with text and controls on its background: a blank or unpainted window has none.
inline constexpr double kPaintedInk = 0.005;

inline std::string Slurp(const rig_fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct RigOptions {
  // The account's first name, and anything else a test gives it (key material, a landing…).
  std::string first_name = "Ann";
  std::function<void(quiv::testcloud::Account&)> account;
  // The cloud set up before the daemon starts (the droplet's pages, the gateway's greeting…).
  std::function<void(quiv::testcloud::Cloud&)> cloud;
  // A session in the daemon's secrets file: signed in at start. Off: the app starts signed out.
  bool signed_in = true;
  // The panel pinned and shown at launch.
  bool open_panel = true;
  // Added to the daemon's command line and environment, and to the app's environment (where a
  // variable of the rig's own is given again, the app's entry takes its place: PATH, say).
  std::vector<std::string> daemon_args;
  std::vector<std::string> daemon_env;
  std::vector<std::string> app_env;
  // Called with the rig's root (HOME, and the install prefix under usr/) once the shell is installed
  // and the daemon runs, just before the app starts: files the app reads at its start go there.
  std::function<void(const rig_fs::path& root)> before_app;
  // How the cloud starts (its control API served too, say, for a stand-in that drives it).
  quiv::testcloud::Config cloud_config;
};

// The key a character is typed with on the display's US layout.
inline std::string ChordOf(char c) {
  switch (c) {
    case ' ':
      return "space";
    case '-':
      return "minus";
    case '|':
      return "shift+backslash";
    case '/':
      return "slash";
    case '.':
      return "period";
    case ',':
      return "comma";
    case '=':
      return "equal";
    case '$':
      return "shift+4";
    case '(':
      return "shift+9";
    case ')':
      return "shift+0";
    case '*':
      return "shift+8";
    case '{':
      return "shift+bracketleft";
    case '}':
      return "shift+bracketright";
    case '"':
      return "shift+apostrophe";
    case ':':
      return "shift+semicolon";
    default:
      break;
  }
  if (c >= 'A' && c <= 'Z') return std::string("shift+") + c;
  return std::string(1, c);
}

class FaceRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
    if (quiv::testing::Xvfb::Find().empty()) GTEST_SKIP() << "no Xvfb";
  }
  ~FaceRig() override {
    app_.Stop(SIGTERM);
    tray_stop_ = true;
    if (tray_reader_.joinable()) tray_reader_.join();
    daemon_.Stop(SIGTERM);
    host_.Stop(SIGTERM);
    if (!root_.empty()) rig_fs::remove_all(root_);
  }

  // The display, the buses, the cloud with the account and its running droplet, the tray host,
  // the daemon and the app.
  void Launch(RigOptions o = {}) {
    using namespace std::chrono_literals;
    opts_ = std::move(o);
    auto x =
        quiv::testing::Xvfb::Start(std::to_string(kRigScreenW) + "x" + std::to_string(kRigScreenH) + "x24");
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
    auto bus = quiv::testing::SessionBus::Start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    auto a11y = quiv::testing::Atspi::Connect(bus_->Address());
    ASSERT_TRUE(a11y) << a11y.error();
    look_ = std::move(*a11y);
    auto input = quiv::testing::Input::Open(x_->Display());
    ASSERT_TRUE(input) << input.error();
    input_ = std::move(*input);

    auto cloud = quiv::testcloud::Cloud::Start(opts_.cloud_config);
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
    quiv::testcloud::Account a;
    a.first_name = opts_.first_name;
    a.droplet = {.active = true, .status = "running", .companion = cloud_->Url("companion", true)};
    if (opts_.account) opts_.account(a);
    user_ = cloud_->state().AddAccount(std::move(a));
    const std::string token = cloud_->state().IssueSession(user_);
    if (opts_.cloud) opts_.cloud(*cloud_);

    char tmpl[] = "/tmp/quiv-face-rig-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    rig_fs::create_directories(root_ / "run");
    rig_fs::permissions(root_ / "run", rig_fs::perms::owner_all);
    const rig_fs::path inst = root_ / "usr" / "bin";
    rig_fs::create_directories(inst);
    for (rig_fs::path p = inst; p != root_.parent_path(); p = p.parent_path())
      rig_fs::permissions(p, kReadAndRun);
    shell_ = inst / "quivlets-node-shell";
    rig_fs::copy_file(std::string(QUIV_BIN_DIR) + "/quivlets-node-shell-testbuild", shell_);
    rig_fs::permissions(shell_, kReadAndRun);
    std::ofstream(root_ / "ca.pem") << cloud_->CaPem();
    rig_json secrets = rig_json::object();
    if (opts_.signed_in) {
      const std::string item =
          rig_json{
              {"token", token}, {"user_id", user_}, {"atom", {{"id", user_}, {"name", opts_.first_name}}}}
              .dump();
      secrets["session"] = quiv::base::Base64StdEncode(item);
    }
    std::ofstream(root_ / "secrets.json") << secrets.dump();
    base_ = {"HOME=" + root_.string(),
             "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
             "XDG_CONFIG_HOME=" + (root_ / "config").string(),
             "XDG_CACHE_HOME=" + (root_ / "cache").string(),
             "PATH=/usr/bin:/bin",
             "DISPLAY=" + x_->Display(),
             "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
             "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string(),
             "GSETTINGS_BACKEND=memory",
             "ASAN_OPTIONS=detect_leaks=0",
             "UBSAN_OPTIONS=print_stacktrace=1"};

    ASSERT_TRUE(host_.Start(std::string(QUIV_BIN_DIR) + "/desktop-host", {}, base_, root_ / "host.err"));
    ASSERT_EQ(host_.ReadLine(10s), R"({"ready":true})");
    // The host's lines from here on (the tray item's icon at each change, its menu) are kept as
    // they come, so that a flow can ask how the mark looked while it ran.
    tray_reader_ = std::thread([this] {
      while (!tray_stop_) {
        std::string line = host_.ReadLine(std::chrono::milliseconds(200));
        if (line.empty()) continue;
        auto j = rig_json::parse(line, nullptr, false);
        std::lock_guard<std::mutex> l(tray_mu_);
        if (j.is_object() && j.contains("item")) icons_.push_back(j["item"].value("icon", ""));
        if (j.is_object() && j.contains("menu")) menus_.push_back(j["menu"]);
        if (j.is_object() && j.contains("notify")) notices_.push_back(j["notify"]);
      }
    });
    // The desktop's opener as the daemon runs it for a link: it only writes down what it was
    // given, one address a line.
    opener_ = root_ / "opener.sh";
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << (root_ / "opened.txt").string()
                           << "\n";
    rig_fs::permissions(opener_, kReadAndRun);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    if (opts_.open_panel) {
      rig_fs::create_directories(root_ / "config" / "Quivlets Node (test)");
      std::ofstream(root_ / "config" / "Quivlets Node (test)" / "panel-frame.json")
          << R"({"x":0,"y":0,"w":380,"h":560,"pinned":true,"detached":false})";
    }
    auto aenv = base_;
    aenv.push_back("QUIVLETS_NODE_SOCKET=" + socket_);
    aenv.push_back("QUIVLETS_NODE_LOG=" + (root_ / "shell.log").string());
    if (opts_.open_panel) aenv.push_back("QUIVLETS_NODE_OPEN_ON_LAUNCH=1");
    aenv.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    // The app's own opener, for a web link a person presses in a page, is the same stand-in.
    aenv.push_back("QUIVLETS_RIG_OPEN_BIN=" + opener_.string());
    for (const std::string& v : opts_.app_env) {
      // A process reads the first of two entries of one name, so the rig's own goes.
      const size_t eq = v.find('=');
      ASSERT_NE(eq, std::string::npos) << "app_env wants NAME=value: " << v;
      const std::string name = v.substr(0, eq + 1);
      std::erase_if(aenv, [&](const std::string& e) { return e.starts_with(name); });
      aenv.push_back(v);
    }
    if (opts_.before_app) opts_.before_app(root_);
    ASSERT_TRUE(app_.Start(shell_.string(), {}, aenv, root_ / "shell.err"));
  }

  void StartDaemon() {
    using namespace std::chrono_literals;
    auto denv = base_;
    denv.push_back("QUIVLETS_RIG_SHELL_PATH=" + shell_.string());
    denv.push_back("QUIVLETS_RIG_OPEN_BIN=" + opener_.string());
    denv.insert(denv.end(), opts_.daemon_env.begin(), opts_.daemon_env.end());
    std::vector<std::string> args = {"--session-file", (root_ / "secrets.json").string(),
                                     "--rig-ca",       (root_ / "ca.pem").string(),
                                     "--api-url",      cloud_->Url("api", true)};
    args.insert(args.end(), opts_.daemon_args.begin(), opts_.daemon_args.end());
    ASSERT_TRUE(daemon_.Start(std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild", args, denv,
                              root_ / "daemon.err"));
    auto ready = rig_json::parse(daemon_.ReadLine(60s), nullptr, false);
    ASSERT_TRUE(ready.is_object() && ready.contains("socket")) << Slurp(root_ / "daemon.err");
    ASSERT_TRUE(socket_.empty() || socket_ == ready["socket"]) << ready.dump();
    socket_ = ready["socket"];
    auto cli = quiv::nodeclient::Connect(
        quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
        quiv::nodeclient::OptionsForDir(rig_fs::path(socket_).parent_path().string(), "cli", "e2e"));
    ASSERT_TRUE(cli) << cli.error();
    cli_ = std::move(*cli);
  }

  // Waits for the app's first painted panel (or, without the panel, its start).
  void WaitReady() {
    using namespace std::chrono_literals;
    const char* mark = opts_.open_panel ? "face: panel: ready" : "shell: daemon socket";
    ASSERT_TRUE(Logged(mark, 1, 60s)) << Slurp(root_ / "shell.err") << Log();
  }

  rig_json Call(const std::string& method, rig_json params = rig_json::object()) {
    return CallOn(*cli_, method, std::move(params));
  }
  // The known account's key handed over by its phone, on one face connection, until the daemon
  // says "unlocked".
  void HandOffKnownKey() {
    using namespace std::chrono_literals;
    auto face = quiv::nodeclient::Connect(
        quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
        quiv::nodeclient::OptionsForDir(rig_fs::path(socket_).parent_path().string(), "face", "e2e-key"));
    ASSERT_TRUE(face) << face.error().Text();
    rig_json open = CallOn(*face, "key.handoff.open", {{"label", "Desk"}});
    ASSERT_TRUE(open.contains("result")) << open.dump();
    auto scan = quiv::testcloud::Phone::Read(open["result"]["qr"].get<std::string>());
    ASSERT_TRUE(scan) << scan.error().Text();
    quiv::testcloud::Phone phone(cloud_->state());
    ASSERT_TRUE(phone.DepositKeyOnly(
        *scan, quiv::testcloud::Phone::Seal(quiv::testcloud::Phone::KeyEnvelope(Unhex(KnownKey("amk"))),
                                            scan->public_key)));
    std::string state;
    ASSERT_TRUE(Until(
        [&] {
          rig_json k = CallOn(*face, "key.state", rig_json::object());
          state = k.contains("result") ? k["result"]["key"].value("state", "") : "";
          return state == "unlocked";
        },
        30s))
        << state << "\n"
        << Slurp(root_ / "daemon.err");
  }
  // A call only a face may make, on a face connection of the test's own for that one call, so the
  // app's face stays the one the daemon counts.
  rig_json FaceCall(const std::string& method, rig_json params = rig_json::object()) {
    using namespace std::chrono_literals;
    auto face = quiv::nodeclient::Connect(
        quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
        quiv::nodeclient::OptionsForDir(rig_fs::path(socket_).parent_path().string(), "face", "e2e"));
    if (!face) return rig_json{{"error", face.error().Text()}};
    return CallOn(*face, method, std::move(params));
  }
  rig_json CallOn(quiv::nodeclient::Raw& conn, const std::string& method, rig_json params) {
    using namespace std::chrono_literals;
    const std::string line =
        rig_json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}}
            .dump() +
        "\n";
    if (::write(conn.conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return nullptr;
    for (;;) {
      auto l = conn.reader->ReadLine(std::chrono::steady_clock::now() + 10s);
      if (!l) return nullptr;
      auto j = rig_json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id_) return j;
    }
  }

  // A state that a real process reaches on its own, looked at until it holds or `wait` passes.
  bool Until(const std::function<bool()>& holds, std::chrono::milliseconds wait = std::chrono::seconds(20),
             std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (holds()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(step);
    }
  }
  std::string Log() { return Slurp(root_ / "shell.log"); }
  int Count(const std::string& text) {
    const std::string log = Log();
    int seen = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
    return seen;
  }
  bool Logged(const std::string& text, int n, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    return Until([&] { return Count(text) >= n; }, wait);
  }
  // What a failing check shows: the windows' elements and the app's log.
  std::string Why(const std::string& window = "") {
    return "--- accessibility tree\n" + look_->Dump(window) + "--- app log\n" + Log();
  }
  std::optional<Element> Wait(const Query& q, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    return look_->WaitFor(q, wait);
  }
  // Waits for `q` to show focus (after the key or click that should have moved it).
  bool Focused(const Query& q) {
    return Until(
        [&] {
          auto e = look_->Find(q);
          return e && e->focused;
        },
        std::chrono::seconds(5));
  }

  // The box X has for the window of that title; an empty box (no ink) when there is none.
  Box WindowOf(const std::string& title) { return input_->WindowBox(title).value_or(Box{}); }

  // The screen, saved as <build>/face-shots/<name>.png; the share of ink in `box`. A window that
  // has just come up may still be painting: the picture is taken again (for up to 10 s) until the
  // box holds the ink of a painted view; the last one taken is kept.
  double Shoot(const std::string& name, const Box& box) {
    std::optional<quiv::testing::Shot> shot;
    double ink = 0;
    Until(
        [&] {
          auto s = quiv::testing::Shot::Take(x_->Display());
          EXPECT_TRUE(s) << s.error();
          if (!s) return true;
          shot = std::move(*s);
          ink = shot->Ink(box);
          return ink >= kPaintedInk;
        },
        std::chrono::seconds(10));
    if (!shot) return 0;
    const rig_fs::path dir = QUIV_FACE_SHOTS;
    rig_fs::create_directories(dir);
    auto saved = shot->SavePng((dir / (name + ".png")).string());
    EXPECT_TRUE(saved) << saved.error();
    std::printf("face shot %s.png: ink %.3f in %dx%d at %d,%d\n", name.c_str(), ink, box.w, box.h, box.x,
                box.y);
    return ink;
  }
  // The path a picture of that name is saved at.
  static rig_fs::path ShotPath(const std::string& name) {
    return rig_fs::path(QUIV_FACE_SHOTS) / (name + ".png");
  }

  quiv::testcloud::CompanionGateway& Gw() { return cloud_->Companion(); }

  // The icons the tray item showed so far, oldest first, and its menus.
  std::vector<std::string> Icons() {
    std::lock_guard<std::mutex> l(tray_mu_);
    return icons_;
  }
  std::vector<rig_json> Menus() {
    std::lock_guard<std::mutex> l(tray_mu_);
    return menus_;
  }
  // The number of different icons shown since the `from`th.
  size_t Distinct(size_t from) {
    auto all = Icons();
    std::set<std::string> seen;
    for (size_t i = from; i < all.size(); ++i) seen.insert(all[i]);
    return seen.size();
  }
  // The notices the desktop's notification server was asked to show, oldest first: each with its
  // "id", "summary", "body", "actions" ([key, label] pairs) and "hints".
  std::vector<rig_json> Notices() {
    std::lock_guard<std::mutex> l(tray_mu_);
    return notices_;
  }
  // The person clicks a shown notice ("default") or one of its buttons (its key), as the server
  // reports it.
  void ActOnNotice(std::uint32_t id, const std::string& key) {
    host_.Write(rig_json{{"action", {id, key}}}.dump());
  }
  // Presses an item of the tray's menu by its label, as a person does at the tray host.
  void ClickTrayItem(const std::string& label) { host_.Write(rig_json{{"click", label}}.dump()); }
  // What the opener stand-in was given, one address a line.
  std::string Opened() { return Slurp(root_ / "opened.txt"); }

  // `q` once a press lands on it: its window drawn opaque, and the element and its window where
  // they were a moment before. A window that comes up grows out of the panel or fades in; the bus
  // names its elements (with the boxes they have in that frame) before it has settled, and a press
  // at such a box lands where the element no longer is.
  std::optional<Element> Settled(const Query& q, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto e = Wait(q, wait);
    while (e) {
      const auto frame = input_->WindowBox(e->window);
      const auto opacity = input_->WindowOpacity(e->window);
      // Longer than a few display frames of a motion, so that a moving window is seen moving.
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      auto again = look_->Find(q);
      if (again && frame && opacity && *opacity >= 1 && again->box == e->box &&
          input_->WindowBox(e->window) == frame && frame->Holds(e->box.CentreX(), e->box.CentreY()))
        return again;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      e = again ? again
                : Wait(q, std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()));
    }
    return std::nullopt;
  }

  // Clicks `q` once it is there and settled; false when it never came.
  bool ClickOn(const Query& q, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto e = Settled(q, wait);
    if (!e) return false;
    input_->Click(e->box.CentreX(), e->box.CentreY());
    return true;
  }
  // Opens a room from the sidebar until its heading shows (its row's name may carry a badge).
  bool OpenRoom(const std::string& label) {
    const Query heading{.window = kRoomsWindow, .role = "heading", .name = label};
    for (int attempt = 0; attempt < 3; ++attempt) {
      input_->RaiseWindow(kRoomsWindow);
      if (!ClickOn({.window = kRoomsWindow, .role = "push button", .contains = label},
                   std::chrono::seconds(5)))
        return false;
      if (Wait(heading, std::chrono::seconds(5))) return true;
    }
    return false;
  }
  // Types into whatever has the keyboard, one real key a character.
  void TypeKeys(const std::string& text) {
    for (char c : text) ASSERT_TRUE(input_->Key(ChordOf(c))) << c;
  }
  bool HoldOn(const Query& q, std::chrono::milliseconds hold,
              std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto e = Settled(q, wait);
    if (!e) return false;
    input_->Hold(e->box.CentreX(), e->box.CentreY(), hold);
    return true;
  }
  // Types `path` into the location field (Ctrl+L) of the desktop's chooser `title` once the field
  // shows it, and presses Return: a chooser still filling its list may take the first keys as a
  // search, and a first Return may only take the field's completion. What was chosen is checked by
  // the caller in what the app did with it.
  void ChooseIn(const std::string& title, const std::string& path) {
    ASSERT_TRUE(Wait({.window = title, .role = "push button", .name = "Cancel"}, std::chrono::seconds(10)))
        << Why(title);
    bool typed = false;
    for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
      ASSERT_TRUE(input_->FocusWindow(title));
      ASSERT_TRUE(input_->Key("ctrl+l"));
      ASSERT_TRUE(input_->Key("ctrl+a"));
      ASSERT_TRUE(input_->Type(path));
      typed = Wait({.window = title, .name = path}, std::chrono::seconds(5)).has_value() ||
              Wait({.window = title, .contains = path}, std::chrono::seconds(1)).has_value();
    }
    EXPECT_TRUE(typed) << Why(title);
    ASSERT_TRUE(input_->Key("Return"));
    for (int more = 0; more < 2 && !Until([&] { return !input_->WindowBox(title); }, std::chrono::seconds(5));
         ++more) {
      if (!input_->FocusWindow(title)) break;
      ASSERT_TRUE(input_->Key("Return"));
    }
  }
  // A folder under the rig's home as a person names it in the app's folder chooser, which opens on
  // the home: relative, ending in "/". Typed from the root, GTK would read and sort every folder on
  // the way to complete it, /tmp among them, which on a machine that runs many tests holds
  // thousands of entries and kept the chooser busy for half a minute.
  std::string FromHome(const rig_fs::path& folder) {
    const rig_fs::path rel = folder.lexically_relative(root_);
    EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << folder << " is not under the rig's home " << root_;
    return rel.string() + "/";
  }
  // Clicks into the text box `q`, waits for its focus and types `text` (Return after it when asked).
  void TypeInto(const Query& q, const std::string& text, bool enter = false) {
    auto box = Settled(q);
    ASSERT_TRUE(box) << Why(q.window);
    input_->Click(box->box.CentreX(), box->box.CentreY());
    ASSERT_TRUE(Focused(q)) << Why(q.window);
    ASSERT_TRUE(input_->Type(text));
    if (enter) {
      ASSERT_TRUE(input_->Key("Return"));
    }
  }

  RigOptions opts_;
  std::unique_ptr<quiv::testing::Xvfb> x_;
  std::unique_ptr<quiv::testing::SessionBus> bus_;
  std::unique_ptr<quiv::testing::Atspi> look_;
  std::unique_ptr<quiv::testing::Input> input_;
  std::unique_ptr<quiv::testcloud::Cloud> cloud_;
  rig_fs::path root_, shell_;
  std::string user_;
  std::vector<std::string> base_;
  std::string socket_;
  quiv::testkit::Proc host_, daemon_, app_;
  std::optional<quiv::nodeclient::Raw> cli_;
  int id_ = 10;
  rig_fs::path opener_;
  std::thread tray_reader_;
  std::atomic<bool> tray_stop_{false};
  std::mutex tray_mu_;
  std::vector<std::string> icons_;
  std::vector<rig_json> menus_;
  std::vector<rig_json> notices_;
};

}  // namespace quiv::apptest
