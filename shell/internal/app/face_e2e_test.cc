// The built face in the test build of the app, black-box, as a person meets it: a private X display
// and session bus with its accessibility bus and the desktop's tray host, the daemon's test build
// signed in against the test cloud with a running droplet, and the app installed as the shell in a
// root-owned folder. One app start; each flow finds its elements on the accessibility bus by role
// and name, acts through XTest, checks the daemon's answer, and saves a picture of the screen in
// <build>/face-shots/ whose box must carry ink (a view that painted, not a blank window).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "pkg/nodeclient/client.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/desktop/desktop.h"
#include "testing/desktop/look.h"
#include "testing/proc.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::testing::Box;
using quiv::testing::Element;
using quiv::testing::Query;

constexpr fs::perms kReadAndRun = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// The texts a person reads, as the face writes them.
constexpr const char* kPanel = "Companion";  // the panel's window title
constexpr const char* kRooms = "Quivlets";   // the rooms window's title
constexpr const char* kResume = "Resume hands";
constexpr const char* kOpenRooms = "Open your rooms";
constexpr const char* kShare = "Share a folder with your Companion…";
constexpr const char* kChooser = "Share a folder with your Companion";
constexpr const char* kHome = "This computer";
constexpr const char* kDown = "Quivlets on this computer is not answering. Trying again…";
constexpr const char* kComposer = "Message your Companion";
constexpr const char* kStop = "Stop";
constexpr const char* kStopped = "Stopped";
constexpr const char* kHoldToSend = "Hold to send";
constexpr const char* kAllowChanges = "Allow changes";
constexpr const char* kReadAndChange = "Can read and change";
constexpr const char* kApprove = "Approve";
constexpr const char* kStopEverything = "Stop everything";
constexpr const char* kLeave = "Leave";
constexpr const char* kHandsRoom = "Hands";
constexpr const char* kSharedFolders = "Shared folders…";
constexpr const char* kCanvas = "Quivlets";  // the canvas's window title, as the rooms window's

// The private display's size.
constexpr int kScreenW = 1280;
constexpr Box kScreen{0, 0, kScreenW, 900};

// A view with text and controls on its background: a blank or unpainted window has none.
constexpr double kPaintedInk = 0.005;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class FaceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
    if (quiv::testing::Xvfb::Find().empty()) GTEST_SKIP() << "no Xvfb";
  }
  ~FaceEndToEnd() override {
    app_.Stop(SIGTERM);
    tray_stop_ = true;
    if (tray_reader_.joinable()) tray_reader_.join();
    daemon_.Stop(SIGTERM);
    host_.Stop(SIGTERM);
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The display, the buses, the cloud with Ann's account and droplet, the tray host, the daemon
  // and the app with its panel pinned and shown at launch.
  void Launch() {
    auto x = quiv::testing::Xvfb::Start(std::to_string(kScreenW) + "x900x24");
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

    auto cloud = quiv::testcloud::Cloud::Start();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
    quiv::testcloud::Account a;
    a.first_name = "Ann";
    a.droplet = {.active = true, .status = "running", .companion = cloud_->Url("companion", true)};
    const std::string user = cloud_->state().AddAccount(std::move(a));
    const std::string token = cloud_->state().IssueSession(user);

    char tmpl[] = "/tmp/quiv-face-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    const fs::path inst = root_ / "usr" / "bin";
    fs::create_directories(inst);
    for (fs::path p = inst; p != root_.parent_path(); p = p.parent_path()) fs::permissions(p, kReadAndRun);
    shell_ = inst / "quivlets-node-shell";
    fs::copy_file(std::string(QUIV_BIN_DIR) + "/quivlets-node-shell-testbuild", shell_);
    fs::permissions(shell_, kReadAndRun);
    std::ofstream(root_ / "ca.pem") << cloud_->CaPem();
    const std::string item =
        json{{"token", token}, {"user_id", user}, {"atom", {{"id", user}, {"name", "Ann"}}}}.dump();
    std::ofstream(root_ / "secrets.json") << json{{"session", quiv::base::Base64StdEncode(item)}}.dump();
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
        std::string line = host_.ReadLine(200ms);
        if (line.empty()) continue;
        auto j = json::parse(line, nullptr, false);
        std::lock_guard<std::mutex> l(tray_mu_);
        if (j.is_object() && j.contains("item")) icons_.push_back(j["item"].value("icon", ""));
        if (j.is_object() && j.contains("menu")) menus_.push_back(j["menu"]);
      }
    });
    // The desktop's opener as the daemon runs it for a card's row: it only writes down what it was
    // given, one address a line.
    opener_ = root_ / "opener.sh";
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << (root_ / "opened.txt").string()
                           << "\n";
    fs::permissions(opener_, kReadAndRun);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    fs::create_directories(root_ / "config" / "Quivlets Node (test)");
    std::ofstream(root_ / "config" / "Quivlets Node (test)" / "panel-frame.json")
        << R"({"x":0,"y":0,"w":380,"h":560,"pinned":true,"detached":false})";
    auto aenv = base_;
    aenv.push_back("QUIVLETS_NODE_SOCKET=" + socket_);
    aenv.push_back("QUIVLETS_NODE_LOG=" + (root_ / "shell.log").string());
    aenv.push_back("QUIVLETS_NODE_OPEN_ON_LAUNCH=1");
    aenv.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    ASSERT_TRUE(app_.Start(shell_.string(), {}, aenv, root_ / "shell.err"));
  }

  void StartDaemon() {
    auto denv = base_;
    denv.push_back("QUIVLETS_RIG_SHELL_PATH=" + shell_.string());
    denv.push_back("QUIVLETS_RIG_OPEN_BIN=" + opener_.string());
    ASSERT_TRUE(daemon_.Start(std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild",
                              {"--session-file", (root_ / "secrets.json").string(), "--rig-ca",
                               (root_ / "ca.pem").string(), "--api-url", cloud_->Url("api", true)},
                              denv, root_ / "daemon.err"));
    auto ready = json::parse(daemon_.ReadLine(60s), nullptr, false);
    ASSERT_TRUE(ready.is_object() && ready.contains("socket")) << Slurp(root_ / "daemon.err");
    ASSERT_TRUE(socket_.empty() || socket_ == ready["socket"]) << ready.dump();
    socket_ = ready["socket"];
    auto cli = quiv::nodeclient::Connect(
        quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
        quiv::nodeclient::OptionsForDir(fs::path(socket_).parent_path().string(), "cli", "e2e"));
    ASSERT_TRUE(cli) << cli.error();
    cli_ = std::move(*cli);
  }

  json Call(const std::string& method, json params = json::object()) { return CallOn(*cli_, method, params); }
  // A call only a face may make (hands.list), on a face connection of the test's own for that one
  // call, so the app's face stays the one the daemon counts.
  json FaceCall(const std::string& method, json params = json::object()) {
    auto face = quiv::nodeclient::Connect(
        quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 10s),
        quiv::nodeclient::OptionsForDir(fs::path(socket_).parent_path().string(), "face", "e2e"));
    if (!face) return json{{"error", face.error().Text()}};
    return CallOn(*face, method, std::move(params));
  }
  json CallOn(quiv::nodeclient::Raw& conn, const std::string& method, json params) {
    const std::string line =
        json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}}.dump() +
        "\n";
    if (::write(conn.conn.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return nullptr;
    for (;;) {
      auto l = conn.reader->ReadLine(std::chrono::steady_clock::now() + 10s);
      if (!l) return nullptr;
      auto j = json::parse(*l, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id_) return j;
    }
  }
  json Paused() {
    json st = Call("status.get");
    return st.is_object() && st.contains("result") ? st["result"]["hands"].value("paused", json()) : json();
  }
  // A state that a real process reaches on its own, looked at until it holds or `wait` passes.
  bool Until(const std::function<bool()>& holds, std::chrono::milliseconds wait = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (holds()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  std::string Log() { return Slurp(root_ / "shell.log"); }
  int Count(const std::string& text) {
    const std::string log = Log();
    int seen = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
    return seen;
  }
  bool Logged(const std::string& text, int n, std::chrono::milliseconds wait = 20s) {
    return Until([&] { return Count(text) >= n; }, wait);
  }
  // What a failing check shows: the windows' elements and the app's log.
  std::string Why(const std::string& window = "") {
    return "--- accessibility tree\n" + look_->Dump(window) + "--- app log\n" + Log();
  }
  std::optional<Element> Wait(const Query& q, std::chrono::milliseconds wait = 20s) {
    return look_->WaitFor(q, wait);
  }
  // Waits for `q` to show focus (after the key that should have moved it).
  bool Focused(const Query& q) {
    return Until(
        [&] {
          auto e = look_->Find(q);
          return e && e->focused;
        },
        5s);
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
        10s);
    if (!shot) return 0;
    const fs::path dir = QUIV_FACE_SHOTS;
    fs::create_directories(dir);
    auto saved = shot->SavePng((dir / (name + ".png")).string());
    EXPECT_TRUE(saved) << saved.error();
    std::printf("face shot %s.png: ink %.3f in %dx%d at %d,%d\n", name.c_str(), ink, box.w, box.h, box.x,
                box.y);
    return ink;
  }

  quiv::testcloud::CompanionGateway& Gw() { return cloud_->Companion(); }

  // The icons the tray item showed so far, oldest first.
  std::vector<std::string> Icons() {
    std::lock_guard<std::mutex> l(tray_mu_);
    return icons_;
  }
  // The number of different icons shown since the `from`th.
  size_t Distinct(size_t from) {
    auto all = Icons();
    std::set<std::string> seen;
    for (size_t i = from; i < all.size(); ++i) seen.insert(all[i]);
    return seen.size();
  }
  std::string Opened() { return Slurp(root_ / "opened.txt"); }

  // Clicks `q` once it is there; false when it never came.
  bool ClickOn(const Query& q, std::chrono::milliseconds wait = 20s) {
    auto e = Wait(q, wait);
    if (!e) return false;
    input_->Click(e->box.CentreX(), e->box.CentreY());
    return true;
  }
  bool HoldOn(const Query& q, std::chrono::milliseconds hold, std::chrono::milliseconds wait = 20s) {
    auto e = Wait(q, wait);
    if (!e) return false;
    input_->Hold(e->box.CentreX(), e->box.CentreY(), hold);
    return true;
  }
  // Types a message into the panel's composer and sends it with Return.
  void SendTyped(const std::string& text) {
    auto box = Wait({.window = kPanel, .name = kComposer});
    ASSERT_TRUE(box) << Why(kPanel);
    input_->Click(box->box.CentreX(), box->box.CentreY());
    ASSERT_TRUE(Focused({.window = kPanel, .name = kComposer})) << Why(kPanel);
    ASSERT_TRUE(input_->Type(text));
    ASSERT_TRUE(input_->Key("Return"));
  }
  std::vector<json> ConfigsOf(const std::string& config_type) {
    std::vector<json> out;
    for (auto& f : Gw().FramesOf("config"))
      if (f["data"].value("config_type", "") == config_type) out.push_back(f);
    return out;
  }
  // A write the Companion asks this computer's hands to do, as its gateway sends it.
  std::string WriteCall(const std::string& call_id, const fs::path& path, const std::string& content) {
    json session = FaceCall("session.get");
    const std::string device = session.contains("result") ? session["result"].value("device_id", "") : "";
    EXPECT_FALSE(device.empty()) << session.dump();
    return json{{"type", "client_tool_call"},
                {"id", "turn-" + call_id},
                {"data",
                 {{"call_id", call_id},
                  {"tool_name", "laptop_files_write"},
                  {"turn_id", "turn-" + call_id},
                  {"turn_origin", "app_ws"},
                  {"origin_device", device},
                  {"target_device", device},
                  {"args", {{"path", path.string()}, {"content", content}}}}}}
        .dump();
  }
  // The answer this computer sent for a tool call, when it sent one.
  std::optional<json> ToolResult(const std::string& call_id) {
    for (auto& f : ConfigsOf("client_tool_result"))
      if (f["data"].value("call_id", "") == call_id) return f;
    return std::nullopt;
  }

  // A reply streams in while the tray mark turns; "Stop" aborts it and the mark rests again.
  void StreamTurnsTheMarkAndStopEndsIt() {
    input_->RaiseWindow(kPanel);  // the rooms window lies over it since it opened
    const auto streaming = [](const std::string& stage, const std::string& tool) {
      return json{{"type", "progress"}, {"id", "{id}"}, {"data", {{"stage", stage}, {"tool_name", tool}}}}
          .dump();
    };
    const auto chunk = [](const std::string& text) {
      return json{{"type", "stream"}, {"id", "{id}"}, {"data", {{"chunk", text}}}}.dump();
    };
    Gw().Play({{streaming("searching", "web_search"), chunk("The tide is high at six")},
               {quiv::testcloud::CompanionGateway::kHold},
               {chunk(" and low at noon."),
                json{{"type", "complete"}, {"id", "{id}"}, {"data", {{"text", "The tide is high at six."}}}}
                    .dump()}});
    // The gateway's answer to an abort: the turn ends, stopped.
    Gw().On("abort", [](const json& f) -> quiv::testcloud::CompanionGateway::Script {
      const std::string turn = f["data"].value("request_id", "");
      return {{json{
          {"type", "complete"}, {"id", turn}, {"data", {{"text", ""}, {"metadata", {{"aborted", true}}}}}}
                   .dump()}};
    });
    const auto before = Icons();
    const std::string rest = before.empty() ? "" : before.back();
    ASSERT_NO_FATAL_FAILURE(SendTyped("When is the tide"));
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "The tide is high at six"})) << Why(kPanel);
    // Turning: one frame after another at the host while the reply runs.
    EXPECT_TRUE(Until([&] { return Distinct(before.size()) >= 4; }, 10s))
        << Distinct(before.size()) << " icons since the send\n"
        << Log();
    auto stop = Wait({.window = kPanel, .role = "push button", .name = kStop});
    ASSERT_TRUE(stop) << Why(kPanel);
    EXPECT_GE(Shoot("07-streaming", WindowOf(kPanel)), kPaintedInk);
    input_->Click(stop->box.CentreX(), stop->box.CentreY());
    EXPECT_TRUE(Until([&] { return !Gw().FramesOf("abort").empty(); }, 10s)) << Log();
    EXPECT_TRUE(Wait({.window = kPanel, .contains = kStopped})) << Why(kPanel);
    EXPECT_TRUE(look_->WaitGone({.window = kPanel, .role = "push button", .name = kStop}, 10s))
        << Why(kPanel);
    // At rest again: the icon it had before the send, and it stays.
    EXPECT_TRUE(Until(
        [&] {
          auto now = Icons();
          return !now.empty() && now.back() == rest;
        },
        10s))
        << Log();
    const size_t settled = Icons().size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Icons().size(), settled) << "the mark still turns after the reply ended";
    EXPECT_GE(Shoot("08-stopped", WindowOf(kPanel)), kPaintedInk);
  }

  // An answer card's news row opens its address through the desktop's opener.
  void NewsRowOpens() {
    input_->RaiseWindow(kPanel);  // the rooms window lies over it since it opened
    const json meta = {{"news_data",
                        {{"totalCount", 1},
                         {"articles",
                          {{{"url", "https://news.example.com/harbour-opens"},
                            {"title", "Harbour opens"},
                            {"source", "Daily Post"},
                            {"category", "Local"},
                            {"summary", "The new harbour opened."}}}}}}};
    Gw().Play({{json{
        {"type", "complete"}, {"id", "{id}"}, {"data", {{"text", "Here is the news."}, {"metadata", meta}}}}
                    .dump()}});
    ASSERT_NO_FATAL_FAILURE(SendTyped("Any news"));
    // The row may lie below the conversation's fold: the wheel over the list brings it up, and it
    // is clicked where it shows whole inside the list.
    const Query conversation{.window = kPanel, .role = "list", .name = "Conversation"};
    const Query any_row{
        .window = kPanel, .role = "push button", .contains = "Harbour opens", .showing = false};
    ASSERT_TRUE(Wait(any_row)) << Why(kPanel);
    auto inside = [&]() -> std::optional<Box> {
      auto list = look_->Find(conversation);
      auto row = look_->Find(any_row);
      if (!list || !row) return std::nullopt;
      const Box l = list->box, r = row->box;
      if (r.y < l.y || r.y + r.h > l.y + l.h) return std::nullopt;
      return r;
    };
    std::optional<Box> row;
    for (int i = 0; i < 20 && !(row = inside()); ++i) {
      auto list = look_->Find(conversation);
      if (!list) break;
      input_->Click(list->box.CentreX(), list->box.CentreY(), 5);
      std::this_thread::sleep_for(150ms);
    }
    if (row) {
      std::this_thread::sleep_for(300ms);  // a wheel's scroll comes to rest
      row = inside();
    }
    if (row) {
      EXPECT_GE(Shoot("09-news-card", WindowOf(kPanel)), kPaintedInk);
      input_->Click(row->CentreX(), row->CentreY());
    } else {
      // The list does not scroll it whole into view: as a keyboard user reaches it, Tab until the
      // row has the focus (the page brings a focused element into view), then Return.
      ASSERT_TRUE(input_->FocusWindow(kPanel));
      for (int i = 0; i < 30 && !look_->Find(any_row).value_or(Element{}).focused; ++i)
        ASSERT_TRUE(input_->Key("Tab"));
      ASSERT_TRUE(Focused(any_row)) << Why(kPanel);
      EXPECT_GE(Shoot("09-news-card", WindowOf(kPanel)), kPaintedInk);
      ASSERT_TRUE(input_->Key("Return"));
    }
    EXPECT_TRUE(Until(
        [&] { return Opened().find("https://news.example.com/harbour-opens\n") != std::string::npos; }, 10s))
        << Opened() << Log();
  }

  // A WhatsApp draft of the Companion's, released by a hold on "Hold to send".
  void DraftReleasedByAHold() {
    input_->RaiseWindow(kPanel);  // the rooms window lies over it since it opened
    Gw().On("config:wa_send_draft", [](const json& f) -> quiv::testcloud::CompanionGateway::Script {
      const std::string id = f["data"].value("draft_id", "");
      return {{json{{"type", "config_ack"}, {"id", f.value("id", "")}}.dump(),
               json{{"type", "wa_draft_sent"}, {"data", {{"draft_id", id}}}}.dump()}};
    });
    Gw().Play(
        {{R"({"type":"tool","id":"{id}","data":{"name":"send_whatsapp","status":"executing"}})",
          R"({"type":"wa_draft","data":{"draft_id":"wa-1","contact_name":"Bo","display_identity":"+44 7700 900123","contact_jid":"447700900123@s.whatsapp.net","message":"See you at six","status":"pending_approval"}})"},
         {R"({"type":"complete","id":"{id}","data":{"text":"Drafted."}})"}});
    ASSERT_NO_FATAL_FAILURE(SendTyped("Tell Bo six"));
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "WhatsApp to Bo"})) << Why(kPanel);
    auto send = Wait({.window = kPanel, .role = "push button", .name = kHoldToSend});
    ASSERT_TRUE(send) << Why(kPanel);
    EXPECT_GE(Shoot("10-draft", WindowOf(kPanel)), kPaintedInk);
    input_->Hold(send->box.CentreX(), send->box.CentreY(), 1000ms);
    EXPECT_TRUE(Until([&] { return !ConfigsOf("wa_send_draft").empty(); }, 10s)) << Log();
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "Sent"})) << Why(kPanel);
    EXPECT_GE(Shoot("11-draft-sent", WindowOf(kPanel)), kPaintedInk);
  }

  // The shared folder raised to "read and change" by a hold in the rooms window's hands room.
  void GrantRaisedByAHold(const fs::path& shared) {
    auto grant_mode = [&]() -> std::string {
      json list = FaceCall("hands.list");
      if (!list.contains("result")) return "";
      for (const auto& g : list["result"]["grants"])
        if (g.value("path", "") == fs::canonical(shared).string()) return g.value("mode", "");
      return "";
    };
    ASSERT_EQ(grant_mode(), "read");
    input_->RaiseWindow(kRooms);
    // The room "Hands" from the rooms window's sidebar, or from the bar's "Shared folders…".
    if (!look_->Find({.window = kRooms, .role = "push button", .name = kAllowChanges})) {
      if (auto room = Wait({.window = kRooms, .name = kHandsRoom}, 5s))
        input_->Click(room->box.CentreX(), room->box.CentreY());
      else
        EXPECT_TRUE(ClickOn({.window = kPanel, .role = "push button", .name = kSharedFolders}, 5s)) << Why();
    }
    auto allow = Wait({.window = kRooms, .role = "push button", .name = kAllowChanges});
    ASSERT_TRUE(allow) << Why(kRooms);
    EXPECT_GE(Shoot("12-hands-room", WindowOf(kRooms)), kPaintedInk);
    input_->Hold(allow->box.CentreX(), allow->box.CentreY(), 1000ms);
    EXPECT_TRUE(Until([&] { return grant_mode() == "read_write"; }, 10s)) << Why(kRooms);
    EXPECT_TRUE(Wait({.window = kRooms, .contains = kReadAndChange})) << Why(kRooms);
    EXPECT_GE(Shoot("13-grant-raised", WindowOf(kRooms)), kPaintedInk);
  }

  // A write into the shared folder: a short press on "Approve" does nothing, a 1 s hold writes it.
  void WriteCardApprovedByAHold(const fs::path& shared) {
    input_->RaiseWindow(kPanel);
    const fs::path file = shared / "tides.txt";
    ASSERT_TRUE(Gw().Send(WriteCall("write-1", file, "High at six.\n")));
    auto approve = Wait({.window = kPanel, .role = "push button", .name = kApprove});
    ASSERT_TRUE(approve) << Why(kPanel) << "--- hands.list\n" << FaceCall("hands.list").dump();
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "tides.txt"})) << Why(kPanel);
    EXPECT_GE(Shoot("14-write-card", WindowOf(kPanel)), kPaintedInk);
    // A press let go at once: the ring empties, nothing goes.
    input_->Hold(approve->box.CentreX(), approve->box.CentreY(), 150ms);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(ToolResult("write-1"));
    approve = Wait({.window = kPanel, .role = "push button", .name = kApprove}, 5s);
    ASSERT_TRUE(approve) << "the card stays after a short press\n" << Why(kPanel);
    input_->Hold(approve->box.CentreX(), approve->box.CentreY(), 1000ms);
    EXPECT_TRUE(Until([&] { return ToolResult("write-1").has_value(); }, 10s)) << Log();
    EXPECT_EQ(Slurp(file), "High at six.\n");
    EXPECT_TRUE(look_->WaitGone({.window = kPanel, .role = "push button", .name = kApprove}, 10s))
        << Why(kPanel);
    EXPECT_GE(Shoot("15-write-approved", WindowOf(kPanel)), kPaintedInk);
  }

  // On the canvas (from the tray's "Enter the canvas") a write card is approved by a hold.
  void CanvasApproval(const fs::path& shared) {
    const fs::path file = shared / "canvas.txt";
    bool entered = false;
    for (int attempt = 0; attempt < 3 && !entered; ++attempt) {
      host_.Write(R"({"click":"Enter the canvas"})");
      entered = Logged("face: immersive: canvas: shown", 1, 10s);
    }
    ASSERT_TRUE(entered) << Log();
    // The canvas steps aside when it is not the active window; a bare X server gives no window
    // the focus by itself. The canvas is the topmost window of that title.
    ASSERT_TRUE(input_->FocusWindow(kCanvas));
    auto canvas_focused = [&] {
      json st = Call("status.get");
      if (!st.contains("result")) return false;
      for (const auto& w : st["result"]["presence"].value("windows", json::array()))
        if (w.value("window_id", "") == "immersive") return w.value("focused", false);
      return false;
    };
    EXPECT_TRUE(Until(canvas_focused, 10s)) << Call("status.get").dump();
    ASSERT_TRUE(Gw().Send(WriteCall("write-2", file, "Low at noon.\n")));
    auto approve = Wait({.window = kCanvas, .role = "push button", .name = kApprove});
    ASSERT_TRUE(approve) << Why(kCanvas) << "--- hands.list\n" << FaceCall("hands.list").dump();
    // The canvas is dark and mostly empty: the picture is checked over its approvals.
    const Box approvals =
        look_->Find({.window = kCanvas, .name = "Approvals"}).value_or(Element{.box = kScreen}).box;
    EXPECT_GE(Shoot("16-canvas-card", approvals), kPaintedInk);
    // The canvas's rule: a press counts only when it began 1 s or more after the button came, and
    // the ring shows after 1 s of holding; a longer hold approves.
    std::this_thread::sleep_for(1500ms);
    approve = look_->Find({.window = kCanvas, .role = "push button", .name = kApprove});
    ASSERT_TRUE(approve) << Why(kCanvas);
    EXPECT_TRUE(approve->enabled) << Why(kCanvas);
    input_->Hold(approve->box.CentreX(), approve->box.CentreY(), 2000ms);
    EXPECT_TRUE(Until([&] { return ToolResult("write-2").has_value(); }, 10s)) << Why(kCanvas);
    EXPECT_EQ(Slurp(file), "Low at noon.\n");
    // The card has gone: the canvas left with its "Leave" in the corner.
    EXPECT_TRUE(look_->WaitGone({.window = kCanvas, .role = "push button", .name = kApprove}, 10s))
        << Why(kCanvas);
    auto leave = look_->Find({.window = kCanvas, .role = "push button", .name = kLeave});
    EXPECT_GE(Shoot("17-canvas-approved", leave ? leave->box : kScreen), kPaintedInk);
  }
  // "Leave" in the canvas's corner, when it is open (also after a failed flow, so that the canvas
  // does not hide the windows of the next ones).
  void LeaveCanvas() {
    if (Count("face: immersive: canvas: shown") == 0) return;
    const int closed = Count("canvas: closed");
    const bool found = ClickOn({.window = kCanvas, .role = "push button", .name = kLeave}, 5s);
    EXPECT_TRUE(found) << Why(kCanvas);
    // Not on the bus: "Leave" is where the canvas always has it, 40 x 40 and 16 pixels in from the
    // screen's top-right corner (the canvas covers the whole screen), so that the flows after this
    // one still see their windows.
    if (!found) input_->Click(kScreenW - 16 - 20, 16 + 20);
    EXPECT_TRUE(Logged("canvas: closed", closed + 1, 10s)) << Log();
  }

  // "Stop everything" in the hands bar pauses all the hands at once.
  void StopEverything() {
    ASSERT_EQ(Paused(), false);
    input_->RaiseWindow(kPanel);
    ASSERT_TRUE(ClickOn({.window = kPanel, .role = "push button", .name = kStopEverything})) << Why(kPanel);
    EXPECT_TRUE(Until([&] { return Paused() == true; }, 10s)) << Why(kPanel);
    EXPECT_TRUE(Wait({.window = kPanel, .role = "push button", .name = kResume})) << Why(kPanel);
    EXPECT_GE(Shoot("18-stopped-everything", WindowOf(kPanel)), kPaintedInk);
  }

  std::unique_ptr<quiv::testing::Xvfb> x_;
  std::unique_ptr<quiv::testing::SessionBus> bus_;
  std::unique_ptr<quiv::testing::Atspi> look_;
  std::unique_ptr<quiv::testing::Input> input_;
  std::unique_ptr<quiv::testcloud::Cloud> cloud_;
  fs::path root_, shell_;
  std::vector<std::string> base_;
  std::string socket_;
  quiv::testkit::Proc host_, daemon_, app_;
  std::optional<quiv::nodeclient::Raw> cli_;
  int id_ = 10;
  fs::path opener_;
  std::thread tray_reader_;
  std::atomic<bool> tray_stop_{false};
  std::mutex tray_mu_;
  std::vector<std::string> icons_;
  std::vector<json> menus_;
};

TEST_F(FaceEndToEnd, APersonResumesHandsOpensRoomsSharesAFolderAndSeesTheDaemonGoAndReturn) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Logged("face: panel: ready", 1, 60s)) << Slurp(root_ / "shell.err") << Log();
  ASSERT_TRUE(Call("hands.pause", {{"scope", "hands"}}).contains("result"));
  ASSERT_EQ(Paused(), true);

  const Query resume{.window = kPanel, .role = "push button", .name = kResume};
  {
    SCOPED_TRACE("Tab and Space on the hold button send nothing");
    auto button = Wait(resume);
    ASSERT_TRUE(button) << Why(kPanel);
    ASSERT_TRUE(input_->FocusWindow(kPanel));
    if (!button->focused) ASSERT_TRUE(input_->Key("Tab"));
    ASSERT_TRUE(Focused(resume)) << "the first Tab in the panel reaches \"Resume hands\"\n" << Why(kPanel);
    ASSERT_TRUE(input_->Key("space"));
    EXPECT_TRUE(Wait({.window = kPanel, .contains = "Hold to confirm, or press Ctrl+Enter"}, 10s))
        << Why(kPanel);
    EXPECT_EQ(Paused(), true);
    EXPECT_GE(Shoot("01-panel-paused", WindowOf(kPanel)), kPaintedInk);
    EXPECT_GE(Shoot("01-resume-button", button->box), kPaintedInk);
  }
  {
    SCOPED_TRACE("a real 900 ms hold resumes and the button goes");
    auto button = look_->Find(resume);
    ASSERT_TRUE(button) << Why(kPanel);
    input_->Hold(button->box.CentreX(), button->box.CentreY(), 900ms);
    EXPECT_TRUE(Until([&] { return Paused() == false; })) << Why(kPanel);
    EXPECT_TRUE(look_->WaitGone(resume, 10s)) << Why(kPanel);
    // One resume went, the hold's: the Space before it sent none (a line without a witness would
    // have come back refused, and the face logs that).
    EXPECT_TRUE(Logged("face: panel: hands.resume: done", 1)) << Log();
    EXPECT_EQ(Count("face: panel: hands.resume: done"), 1) << Log();
    EXPECT_EQ(Count("hands.resume refused"), 0) << Log();
    EXPECT_GE(Shoot("02-panel-resumed", WindowOf(kPanel)), kPaintedInk);
  }
  {
    SCOPED_TRACE("paused again, Tab and Ctrl+Return resume");
    ASSERT_TRUE(Call("hands.pause", {{"scope", "hands"}}).contains("result"));
    auto button = Wait(resume);
    ASSERT_TRUE(button) << Why(kPanel);
    ASSERT_TRUE(input_->FocusWindow(kPanel));
    for (int i = 0; i < 12 && !look_->Find(resume).value_or(Element{}).focused; ++i)
      ASSERT_TRUE(input_->Key("Tab"));
    ASSERT_TRUE(Focused(resume)) << Why(kPanel);
    ASSERT_TRUE(input_->Key("ctrl+Return"));
    EXPECT_TRUE(Until([&] { return Paused() == false; })) << Why(kPanel);
    EXPECT_TRUE(look_->WaitGone(resume, 10s)) << Why(kPanel);
    EXPECT_TRUE(Logged("face: panel: hands.resume: done", 2)) << Log();
    EXPECT_EQ(Count("hands.resume refused"), 0) << Log();
  }
  {
    SCOPED_TRACE("\"Open your rooms\" opens the rooms window on \"This computer\"");
    auto open = Wait({.window = kPanel, .role = "push button", .name = kOpenRooms});
    ASSERT_TRUE(open) << Why(kPanel);
    input_->Click(open->box.CentreX(), open->box.CentreY());
    std::optional<Box> rooms;
    EXPECT_TRUE(Until([&] {
      rooms = input_->WindowBox(kRooms);
      return rooms && rooms->w == 1040 && rooms->h == 700;
    })) << (rooms ? std::to_string(rooms->w) + "x" + std::to_string(rooms->h) : "no rooms window")
        << Why();
    ASSERT_TRUE(rooms);
    auto nav = Wait({.window = kRooms, .role = "landmark", .name = "Rooms"});
    ASSERT_TRUE(nav) << Why(kRooms);
    auto home = Wait({.window = kRooms, .role = "heading", .name = kHome});
    EXPECT_TRUE(home) << Why(kRooms);
    EXPECT_GE(Shoot("03-rooms-home", *rooms), kPaintedInk);
    EXPECT_GE(Shoot("03-rooms-sidebar", nav->box), kPaintedInk);
  }
  {
    SCOPED_TRACE("\"Share a folder with your Companion…\" through the real chooser");
    const fs::path shared = root_ / "Shared Plans";
    fs::create_directories(shared);
    auto share = Wait({.window = kRooms, .role = "push button", .name = kShare});
    ASSERT_TRUE(share) << Why(kRooms);
    std::optional<Box> chooser;
    for (int attempt = 0; attempt < 3 && !chooser; ++attempt) {
      input_->Click(share->box.CentreX(), share->box.CentreY());
      Until([&] { return (chooser = input_->WindowBox(kChooser)).has_value(); }, 10s);
    }
    ASSERT_TRUE(chooser) << Why();
    EXPECT_TRUE(Wait({.window = kChooser, .role = "push button", .name = "Cancel"}, 10s)) << Why(kChooser);
    EXPECT_GE(Shoot("04-chooser", *chooser), kPaintedInk);
    // The location field takes a typed path; a folder's path ending in "/" and Return choose it.
    ASSERT_TRUE(input_->FocusWindow(kChooser));
    ASSERT_TRUE(input_->Key("ctrl+l"));
    ASSERT_TRUE(input_->Type(shared.string() + "/"));
    ASSERT_TRUE(input_->Key("Return"));
    EXPECT_TRUE(Logged("grant: granted", 1)) << Log();
    EXPECT_TRUE(Until([&] { return !input_->WindowBox(kChooser); }, 10s));
    json list = FaceCall("hands.list");
    ASSERT_TRUE(list.contains("result")) << list.dump();
    bool granted = false;
    for (const auto& g : list["result"]["grants"])
      granted |= g.value("path", "") == fs::canonical(shared).string();
    EXPECT_TRUE(granted) << list.dump();
    // And the daemon keeps it.
    const std::string kept = Slurp(root_ / "config" / "quivlets-node" / "hands-grants.json");
    EXPECT_NE(kept.find(json(shared.string()).dump()), std::string::npos) << kept;
    EXPECT_TRUE(Wait({.window = kRooms, .contains = "1 folders shared"}, 10s) ||
                Wait({.window = kRooms, .contains = "1 folder shared"}, 1s))
        << Why(kRooms);
  }
  // The panel's flows, one after another on the same app.
  const fs::path shared = root_ / "Shared Plans";
  {
    SCOPED_TRACE("a reply streams with the tray mark turning; Stop ends it");
    EXPECT_NO_FATAL_FAILURE(StreamTurnsTheMarkAndStopEndsIt());
  }
  {
    SCOPED_TRACE("an answer card's news row opens in the browser");
    EXPECT_NO_FATAL_FAILURE(NewsRowOpens());
  }
  {
    SCOPED_TRACE("a draft released by a hold");
    EXPECT_NO_FATAL_FAILURE(DraftReleasedByAHold());
  }
  {
    SCOPED_TRACE("the shared folder raised to read and change by a hold");
    EXPECT_NO_FATAL_FAILURE(GrantRaisedByAHold(shared));
  }
  {
    SCOPED_TRACE("a file-write card: a short press does nothing, a hold approves");
    EXPECT_NO_FATAL_FAILURE(WriteCardApprovedByAHold(shared));
  }
  {
    SCOPED_TRACE("a canvas approval by a hold");
    EXPECT_NO_FATAL_FAILURE(CanvasApproval(shared));
    LeaveCanvas();
  }
  {
    SCOPED_TRACE("Stop everything pauses the hands");
    EXPECT_NO_FATAL_FAILURE(StopEverything());
  }
  {
    SCOPED_TRACE("the daemon stopped: the banner in both windows");
    cli_.reset();
    EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << Slurp(root_ / "daemon.err");
    for (const char* window : {kPanel, kRooms}) {
      auto banner = Wait({.window = window, .contains = kDown}, 20s);
      EXPECT_TRUE(banner) << window << "\n" << Why(window);
    }
    auto rooms = input_->WindowBox(kRooms);
    ASSERT_TRUE(rooms);
    auto banner = look_->Find({.window = kRooms, .contains = kDown});
    EXPECT_GE(Shoot("05-daemon-down", banner ? banner->box : *rooms), kPaintedInk);
  }
  {
    SCOPED_TRACE("the daemon back: the banners go and the status returns");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    for (const char* window : {kPanel, kRooms})
      EXPECT_TRUE(look_->WaitGone({.window = window, .contains = kDown}, 30s)) << window << "\n"
                                                                               << Why(window);
    // The hands start paused after any daemon restart: the panel says so again.
    EXPECT_TRUE(Wait({.window = kPanel, .role = "push button", .name = kResume}, 20s)) << Why(kPanel);
    // The status line again in both windows, and the Companion's state read anew.
    for (const char* window : {kPanel, kRooms}) {
      EXPECT_TRUE(Wait({.window = window, .role = "status bar", .name = "Status"}, 20s)) << window << "\n"
                                                                                         << Why(window);
      // The status line's words, in whichever element of it the toolkit exposes them.
      EXPECT_TRUE(Wait({.window = window, .contains = "Companion connected"}, 20s)) << window << "\n"
                                                                                    << Why(window);
    }
    EXPECT_TRUE(FaceCall("hands.list").contains("result"));
    // The rooms window lies over the panel here: its picture is the one a person sees.
    EXPECT_GE(Shoot("06-daemon-back", WindowOf(kRooms)), kPaintedInk);
  }
}

}  // namespace
