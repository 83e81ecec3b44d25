// Settings in the real app, black-box: opened from the tray's "Settings…" in the panel as the list
// of sections with their lines, each pane opened from its row; the microphone test's level meter fed by
// ALSA's file plugin reading a tone; a newer version installed beside the shell by the package manager,
// offered as "Restart now"; and WhatsApp's QR drawn from the Companion's pairing frame and read back off the
// screen by libzbar as the text it sent.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"
#include "testing/desktop/qr_camera.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kPaintedInk;
using quiv::apptest::kPanelWindow;
using quiv::apptest::kRoomsWindow;
using quiv::testcloud::CompanionGateway;
using quiv::testing::Box;
using quiv::testing::Query;
namespace fs = std::filesystem;

// A WhatsApp pairing text of the shape the Companion relays: mixed case, commas, slashes, '='.
constexpr const char* kWaQr =
    "2@Q8bZ9yXkL1mN3pR5tV7wY0aC2eG4iK6oQ8sU0wY2aC4eG6iK8mO0qS2uW4yA6cE8gI0,"
    "Bq8RmZ3T/9xLkQ2vN5pH7jF1dS4aW6eY8uI0oP3kM=,K2j9Xw7Q1e5R3t8Y6u4I0o2P9a7S5d3F1g8H6j4K=,c2Vj";

class SettingsEndToEnd : public quiv::apptest::FaceRig {
 protected:
  // Turns the panel's wheel until `q` lies wholly in the panel's scrolled area: below its header (the
  // page's first landmark) and above "Open your rooms" (the settings view is longer than the panel).
  bool ScrollTo(const Query& q) {
    Query anywhere = q;
    anywhere.showing = false;
    for (int turn = 0; turn < 80; ++turn) {
      auto e = Wait(anywhere, 5s);
      auto head = look_->Find({.window = kPanelWindow, .role = "landmark"});
      auto foot = look_->Find({.window = kPanelWindow, .role = "push button", .name = "Open your rooms"});
      if (!e || !head || !foot) return false;
      const int top = head->box.y + head->box.h, bottom = foot->box.y - 8;
      if (e->box.y >= top && e->box.y + e->box.h <= bottom) return true;
      const int button = e->box.y + e->box.h > bottom ? 5 : 4;
      input_->Click(head->box.CentreX(), (top + bottom) / 2, button);
      std::this_thread::sleep_for(150ms);
    }
    return false;
  }
  bool ClickInView(const Query& q) {
    if (!ScrollTo(q)) return false;
    return ClickOn(q, 5s);
  }
  // Opens a section of the panel's settings list by its row, going back to the list first when a
  // pane fills the panel; true once the pane has taken the list's place.
  bool OpenSection(const std::string& title) {
    const Query row{.window = kPanelWindow, .role = "push button", .name = title};
    if (!look_->Find(row)) {
      if (!ClickOn({.window = kPanelWindow, .role = "push button", .name = "Back"}, 5s)) return false;
    }
    if (!ClickInView(row)) return false;
    return look_->WaitGone({.window = kPanelWindow, .role = "landmark", .name = "Settings sections"}, 5s);
  }
  // The first QR code in the screen's box.
  std::string ReadQrAt(const Box& b) {
    auto shot = quiv::testing::Shot::Take(x_->Display(), b);
    if (!shot) return "";
    const std::vector<std::string> codes = camera_.Read(*shot);
    return codes.empty() ? "" : codes.front();
  }
  quiv::testing::QrCamera camera_;
};

// ALSA's default input as the file plugin reading a loud tone (16 kHz, mono, 16-bit), output to
// nowhere; the app finds it through HOME's .asoundrc as any ALSA program would.
void WriteToneMicrophone(const fs::path& home) {
  const fs::path tone = home / "tone.raw";
  std::ofstream raw(tone, std::ios::binary);
  for (int i = 0; i < 16000 * 20; ++i) {
    const auto s = static_cast<int16_t>(14000 * std::sin(2 * M_PI * 440.0 * i / 16000.0));
    raw.write(reinterpret_cast<const char*>(&s), sizeof s);
  }
  raw.close();
  std::ofstream(home / ".asoundrc")
      << "pcm.!default { type asym playback.pcm { type file slave.pcm null file /dev/null }"
         " capture.pcm { type file slave.pcm null file /dev/null infile \""
      << tone.string() << "\" format raw } }\n";
}

TEST_F(SettingsEndToEnd, SettingsFromTheTrayTheMicrophoneMeterAnInstalledVersionAndWhatsAppsQr) {
  ASSERT_TRUE(camera_.Ready()) << "libzbar.so.0 and its scanner calls";
  ASSERT_NO_FATAL_FAILURE(Launch({
      .cloud =
          [](quiv::testcloud::Cloud& c) {
            c.Companion().On("config:wa_pair", [](const json& f) -> CompanionGateway::Script {
              return {{R"({"type":"config_ack","id":")" + f["id"].get<std::string>() + R"("})",
                       json{{"type", "wa_qr"}, {"data", {{"qr_code", kWaQr}}}}.dump()}};
            });
          },
      .before_app =
          [](const fs::path& root) {
            // The package manager put a newer version beside the installed shell.
            const fs::path share = root / "usr" / "share" / "quivlets-node";
            fs::create_directories(share);
            std::ofstream(share / "version") << "9.0.0\n";
            std::ofstream(share / "whatsnew.txt") << "Settings in the panel.\n";
            for (fs::path p = share; p != root; p = p.parent_path())
              fs::permissions(p, quiv::apptest::kReadAndRun);
            fs::permissions(share / "version", fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
            WriteToneMicrophone(root);
            // A taller panel than the rig's, so the settings view's QR fits in it whole.
            std::ofstream(root / "config" / "Quivlets Node (test)" / "panel-frame.json")
                << R"({"x":0,"y":0,"w":380,"h":840,"pinned":true,"detached":false})";
          },
  }));
  ASSERT_NO_FATAL_FAILURE(WaitReady());

  {
    SCOPED_TRACE("the tray's Settings… shows settings in the panel");
    ClickTrayItem("Settings…");
    ASSERT_TRUE(Wait({.window = kPanelWindow, .role = "heading", .name = "Settings"})) << Why(kPanelWindow);
    // The list: each section with its line from its pane's first answer.
    EXPECT_TRUE(Wait({.window = kPanelWindow, .contains = "Signed in as Ann"})) << Why(kPanelWindow);
    EXPECT_TRUE(Wait({.window = kPanelWindow, .contains = "WhatsApp: ", .showing = false}))
        << Why(kPanelWindow);
    // Talk's line names the talk key, not the panel's.
    EXPECT_TRUE(Wait({.window = kPanelWindow, .name = "Alt+Shift+V"})) << Why(kPanelWindow);
    // A row's button is described by its line, so a screen reader says it with the section's name.
    const auto talk = look_->Find({.window = kPanelWindow, .role = "push button", .name = "Talk"});
    ASSERT_TRUE(talk) << Why(kPanelWindow);
    EXPECT_EQ(talk->description, "Alt+Shift+V") << Why(kPanelWindow);
    const auto messaging = look_->Find(
        {.window = kPanelWindow, .role = "push button", .name = "Messaging apps", .showing = false});
    ASSERT_TRUE(messaging) << Why(kPanelWindow);
    EXPECT_EQ(messaging->description.rfind("WhatsApp: ", 0), 0u) << messaging->description << "\n"
                                                                 << Why(kPanelWindow);
    EXPECT_GE(Shoot("settings-01-from-the-tray", WindowOf(kPanelWindow)), kPaintedInk);
  }
  {
    SCOPED_TRACE("a switch and the key recorder each change their one setting in the daemon");
    const auto setting = [&](const char* a, const char* b = nullptr) {
      json r = FaceCall("settings.get").value("result", json::object());
      json v = r.is_object() ? r.value(a, json()) : json();
      return b && v.is_object() ? v.value(b, json()) : v;
    };
    ASSERT_EQ(setting("call_dnd"), false);
    ASSERT_TRUE(OpenSection("Notifications")) << Why(kPanelWindow);
    ASSERT_TRUE(
        ClickInView({.window = kPanelWindow, .role = "toggle button", .name = "Do not disturb for calls"}))
        << Why(kPanelWindow);
    EXPECT_TRUE(Until([&] { return setting("call_dnd") == true; })) << Why(kPanelWindow);
    ASSERT_TRUE(OpenSection("Talk")) << Why(kPanelWindow);
    ASSERT_TRUE(
        ClickInView({.window = kPanelWindow, .role = "push button", .name = "Change: Open the panel"}))
        << Why(kPanelWindow);
    ASSERT_TRUE(
        Wait({.window = kPanelWindow, .role = "push button", .name = "Press the new keys… (Escape cancels)"}))
        << Why(kPanelWindow);
    ASSERT_TRUE(input_->Key("ctrl+alt+k"));
    EXPECT_TRUE(Until([&] { return setting("hotkeys", "summon") == "ctrl+alt+k"; })) << Why(kPanelWindow);
    EXPECT_EQ(setting("hotkeys", "push_to_talk"), "option+shift+v");
    EXPECT_TRUE(Wait({.window = kPanelWindow, .name = "Ctrl+Alt+K", .showing = false})) << Why(kPanelWindow);
    EXPECT_TRUE(Logged("keys: summon ctrl+alt+k registered", 1)) << Log();
  }
  {
    SCOPED_TRACE("the microphone test moves the level meter");
    const Query test{.window = kPanelWindow, .role = "push button", .name = "Test the microphone"};
    ASSERT_TRUE(OpenSection("Microphone")) << Why(kPanelWindow);
    ASSERT_TRUE(ClickInView(test)) << Why(kPanelWindow);
    const Query meter{.window = kPanelWindow, .name = "Microphone level"};
    ASSERT_TRUE(Wait(meter, 10s)) << Why(kPanelWindow);
    EXPECT_GE(Shoot("settings-02-microphone-meter", WindowOf(kPanelWindow)), kPaintedInk);
    // The test ends by itself after its five seconds.
    EXPECT_TRUE(look_->WaitGone(meter, 30s)) << Why(kPanelWindow);
    EXPECT_TRUE(Wait(test, 5s)) << Why(kPanelWindow);
  }
  {
    SCOPED_TRACE("the version installed beside the shell is offered as a restart");
    const Query ready{.window = kPanelWindow,
                      .name = "Version 9.0.0 is installed. Restart Quivlets to use it."};
    // The list's line says it before the pane is opened.
    ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Back"}, 5s))
        << Why(kPanelWindow);
    ASSERT_TRUE(Wait({.window = kPanelWindow, .name = ready.name, .showing = false}, 30s))
        << Why(kPanelWindow);
    ASSERT_TRUE(OpenSection("Updates")) << Why(kPanelWindow);
    ASSERT_TRUE(ScrollTo(ready)) << Why(kPanelWindow);
    const Query restart{.window = kPanelWindow, .role = "push button", .name = "Restart now"};
    ASSERT_TRUE(ScrollTo(restart)) << Why(kPanelWindow);
    EXPECT_GE(Shoot("settings-03-restart-now", WindowOf(kPanelWindow)), kPaintedInk);
  }
  {
    SCOPED_TRACE("WhatsApp's QR, read back off the screen, is the text the Companion sent");
    ASSERT_TRUE(OpenSection("Messaging apps")) << Why(kPanelWindow);
    ASSERT_TRUE(ClickInView({.window = kPanelWindow, .role = "push button", .name = "Link WhatsApp"}))
        << Why(kPanelWindow);
    const Query qr{.window = kPanelWindow, .name = "QR code"};
    ASSERT_TRUE(Wait({.window = kPanelWindow, .name = "QR code", .showing = false}, 30s))
        << Why(kPanelWindow);
    EXPECT_TRUE(Wait({.window = kPanelWindow,
                      .name = "In WhatsApp on your phone: Linked devices, then Link a device",
                      .showing = false}))
        << Why(kPanelWindow);
    ASSERT_TRUE(ScrollTo(qr)) << Why(kPanelWindow);
    std::string read;
    ASSERT_TRUE(Until(
        [&] {
          auto e = look_->Find(qr);
          if (!e) return false;
          // The quiet zone is part of the picture; a little of the page around it does no harm.
          Box b = e->box;
          b.x -= 8;
          b.y -= 8;
          b.w += 16;
          b.h += 16;
          read = ReadQrAt(b);
          return !read.empty();
        },
        10s))
        << Why(kPanelWindow);
    EXPECT_EQ(read, kWaQr);
    EXPECT_EQ(look_->Dump(kPanelWindow).find("Q8bZ9yXk"), std::string::npos) << "the QR's text is on the bus";
    EXPECT_EQ(Log().find("Q8bZ9yXk"), std::string::npos) << "the QR's text is in the app's log";
    EXPECT_GE(Shoot("settings-04-whatsapp-qr", WindowOf(kPanelWindow)), kPaintedInk);
    ASSERT_TRUE(ClickInView({.window = kPanelWindow, .role = "push button", .name = "Cancel"}))
        << Why(kPanelWindow);
    EXPECT_TRUE(look_->WaitGone(qr, 10s)) << Why(kPanelWindow);
  }
  {
    SCOPED_TRACE("Back returns the pane to the list, and the list's Back the panel to what it showed before");
    ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Back"}, 5s))
        << Why(kPanelWindow);
    ASSERT_TRUE(Wait({.window = kPanelWindow, .role = "heading", .name = "Settings"}, 5s))
        << Why(kPanelWindow);
    ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Back"}, 5s))
        << Why(kPanelWindow);
    EXPECT_TRUE(look_->WaitGone(
        {.window = kPanelWindow, .role = "heading", .name = "Settings", .showing = false}, 10s))
        << Why(kPanelWindow);
    EXPECT_GE(Shoot("settings-05-back", WindowOf(kPanelWindow)), kPaintedInk);
  }
  {
    SCOPED_TRACE("the rooms window opens settings from its sidebar and names the panel's controls there");
    ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Open your rooms"})) << Why();
    ASSERT_TRUE(Wait({.window = kRoomsWindow, .role = "landmark", .name = "Rooms"})) << Why(kRoomsWindow);
    ASSERT_TRUE(Until([&] {
      auto b = input_->WindowBox(kRoomsWindow);
      return b && b->w == 1040 && b->h == 700;
    }));
    const Query heading{.window = kRoomsWindow, .role = "heading", .name = "Settings"};
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
      input_->RaiseWindow(kRoomsWindow);
      ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Settings"}))
          << Why(kRoomsWindow);
      shown = Wait(heading, 5s).has_value();
    }
    ASSERT_TRUE(shown) << Why(kRoomsWindow);
    // The window is wide: the list stays as a column beside the pane opened from it.
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .name = "Microphone"}))
        << Why(kRoomsWindow);
    ASSERT_TRUE(Wait({.window = kRoomsWindow, .role = "push button", .name = "Sound settings…"}, 5s))
        << Why(kRoomsWindow);
    EXPECT_TRUE(look_->Find(heading)) << Why(kRoomsWindow);
    EXPECT_TRUE(
        Wait({.window = kRoomsWindow, .role = "push button", .name = "Test in the panel", .showing = false}))
        << Why(kRoomsWindow);
    EXPECT_FALSE(look_->Find(
        {.window = kRoomsWindow, .role = "push button", .name = "Test the microphone", .showing = false}))
        << "the rooms window offers the panel's microphone test\n"
        << Why(kRoomsWindow);
    EXPECT_GE(Shoot("settings-06-rooms-window", WindowOf(kRoomsWindow)), kPaintedInk);
  }
}

}  // namespace
