// The app's memory in the real test build, against one plain WebKitGTK window of the same library
// (bench_shell's floor program: a GtkWindow and a web view showing an empty page), started by this
// bench on the same display in the same run. PSS of each whole process tree (the app's web and
// network processes are its children), each process printed beside the sums:
//   windows: the panel shown and the rooms window open on People, in a 1,000-message thread: at most
//     250 MB and at most 3 x the plain window;
//   rooms and canvas: then four more rooms opened (Spaces, Stream, Memory, Workbench) and the canvas
//     entered and left: at most 2.5 x the plain window.
// Run as root on a machine with Xvfb (the shell's install folder must be root-owned), as `make
// bench` does; a missed goal prints MISSED, and the run fails only when a figure cannot be taken.
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"
#include "testing/bench/pss.h"
#include "testing/cloud/dm_routes.h"
#include "testing/cloud/dm_routes_more.h"
#include "testing/cloud/social.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kPanelWindow;
using quiv::apptest::kRoomsWindow;

constexpr const char* kBo = "7";
constexpr int kThreadLength = 1000;
constexpr const char* kCanvas = "Quivlets";  // the canvas's window title
// What the pages hold once their first reads are answered and drawn.
constexpr auto kSettle = 5s;

class AppMemory : public quiv::apptest::FaceRig {
 protected:
  void SetUp() override {
    quiv::apptest::FaceRig::SetUp();
    if (IsSkipped()) return;
    char tmpl[] = "/tmp/quiv-memory-keys-XXXXXX";
    keys_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    floor_.Stop(SIGTERM);
    if (!keys_.empty()) fs::remove_all(keys_);
  }

  // The account's key held, Bo's conversation of kThreadLength messages at the cloud.
  quiv::apptest::RigOptions Options() {
    quiv::apptest::RigOptions o;
    o.account = [this](quiv::testcloud::Account& a) {
      quiv::apptest::UseKnownAccount(a);
      tables_ = quiv::testcloud::InstallDMRoutes(*cloud_);
      bo_.Publish(*cloud_);
      companion_.Publish(*cloud_);
      std::vector<json> rows;
      for (int i = 0; i < kThreadLength; ++i)
        rows.push_back(bo_.Row(a.id, a.encryption_key_b64,
                               "Note number " + std::to_string(i) + " about the trail",
                               std::to_string(1000 + i), quiv::apptest::CloudStamp(i * 5)));
      std::lock_guard<std::mutex> l(tables_->mu);
      tables_->history[kBo] = std::move(rows);
      tables_->conversations.insert(
          tables_->conversations.begin(),
          quiv::testcloud::ConversationRow(
              bo_, a.id, a.encryption_key_b64, "Bo", 0,
              "Note number " + std::to_string(kThreadLength - 1) + " about the trail",
              std::to_string(1000 + kThreadLength - 1), 1797577260000));
      opts_.daemon_args = {"--key-file", (keys_ / "key.json").string(), "--socket-url",
                           cloud_->Url("social", true)};
    };
    return o;
  }

  // The plain window beside the app, on the same display, until it has loaded its page.
  bool StartFloor() {
    auto env = base_;
    env.push_back("GDK_BACKEND=x11");
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    return floor_.Start(std::string(QUIV_BENCH_DIR) + "/bench_shell", {"--floor-stay"}, env,
                        root_ / "floor.err") &&
           floor_.ReadLine(30s) == "ready";
  }

  // Both trees, printed; gives the app's PSS over the floor's.
  std::pair<double, double> Measure(const std::string& what) {
    const auto app = quiv::benchkit::TreePss(app_.pid), floor = quiv::benchkit::TreePss(floor_.pid);
    const double a = quiv::benchkit::SumMiB(app), f = quiv::benchkit::SumMiB(floor);
    std::printf("%s: the app %.1f MiB PSS (%s)\n", what.c_str(), a, quiv::benchkit::Describe(app).c_str());
    std::printf("%s: one plain WebKitGTK window %.1f MiB PSS (%s)\n", what.c_str(), f,
                quiv::benchkit::Describe(floor).c_str());
    return {a, f};
  }

  bool Room(const std::string& name) {
    return ClickOn({.window = kRoomsWindow, .role = "push button", .contains = name}, 30s);
  }

  fs::path keys_;
  std::shared_ptr<quiv::testcloud::DMTables> tables_;
  quiv::testcloud::ScriptedPeer bo_{kBo}, companion_{"1"};
  quiv::testkit::Proc floor_;
};

TEST_F(AppMemory, TheAppsWindowsAgainstOnePlainWebView) {
  ASSERT_NO_FATAL_FAILURE(Launch(Options()));
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  ASSERT_NO_FATAL_FAILURE(HandOffKnownKey());
  ASSERT_TRUE(StartFloor()) << quiv::apptest::Slurp(root_ / "floor.err");

  // The panel and the rooms window, People open in Bo's thread.
  ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Open your rooms"})) << Why();
  ASSERT_TRUE(Wait({.window = kRoomsWindow, .role = "landmark", .name = "Rooms"})) << Why(kRoomsWindow);
  ASSERT_TRUE(Room("People")) << Why(kRoomsWindow);
  ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .contains = "Bo, "}, 30s))
      << Why(kRoomsWindow);
  ASSERT_TRUE(
      Wait({.window = kRoomsWindow, .contains = "Note number " + std::to_string(kThreadLength - 1)}, 30s))
      << Why(kRoomsWindow);
  std::this_thread::sleep_for(kSettle);
  {
    auto [a, f] = Measure("windows");
    std::printf("windows: panel and rooms window (People, %d messages) at most 250 MB: %s (%.1f MB)\n",
                kThreadLength, a * 1.048576 <= 250 ? "met" : "MISSED", a * 1.048576);
    std::printf("windows: against the plain window: ratio %.2f (goal <= 3)\n", a / f);
  }

  // Four more rooms, then the canvas entered from the tray and left by its "Leave".
  for (const char* room : {"Spaces", "Stream", "Memory", "Workbench"}) {
    ASSERT_TRUE(Room(room)) << room << "\n" << Why(kRoomsWindow);
    std::this_thread::sleep_for(1s);
  }
  bool entered = false;
  for (int attempt = 0; attempt < 3 && !entered; ++attempt) {
    host_.Write(R"({"click":"Enter the canvas"})");
    entered = Logged("face: immersive: canvas: shown", 1, 10s);
  }
  ASSERT_TRUE(entered) << Log();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(input_->FocusWindow(kCanvas));
  if (!ClickOn({.window = kCanvas, .role = "push button", .name = "Leave"}, 10s))
    input_->Click(quiv::apptest::kRigScreenW - 16 - 20, 16 + 20);
  ASSERT_TRUE(Logged("canvas: closed", 1, 10s)) << Log();
  std::this_thread::sleep_for(kSettle);
  {
    auto [a, f] = Measure("rooms and canvas");
    std::printf(
        "rooms and canvas: five rooms opened, the canvas entered and left, against the plain window: "
        "ratio %.2f (goal <= 2.5)\n",
        a / f);
  }
}

}  // namespace
