/*
 * Pins the exact results of the start-up helpers: names, folders, window options and the
 * microphone preference. Options are compared as values and then tried on a fake app, while the
 * preference runs against a MicChooser that records its calls and a Caller with a preset answer,
 * so no daemon or real window is needed.
 */
#include "internal/app/app.h"

#include <gtest/gtest.h>

#include "testing/winkit/fake.h"

namespace quiv::app {
namespace {

// The first check depends on the channel linked into the test binary, so it fails in one linked as
// "release". The folder cases read a made-up environment instead of the real one.
TEST(Identity, NamesAndFolders) {
  EXPECT_EQ(BuildChannel(), "test");  // what the default build is
  EXPECT_EQ(AppName("release"), "Quivlets Node");
  EXPECT_EQ(AppName("test"), "Quivlets Node (test)");
  EXPECT_EQ(AppName(""), "Quivlets Node (test)");
  EXPECT_EQ(LogFileName("release"), "shell.log");
  EXPECT_EQ(LogFileName("beta"), "shell-test.log");
  auto env = [](std::map<std::string, std::string> m) {
    // The map is captured by value, so the returned reader stays usable after the temporary is
    // gone. An absent key gives nullopt, which differs from a variable set to empty text.
    return [m](const char* k) -> std::optional<std::string> {
      auto it = m.find(k);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(SupportDir("Quivlets Node", env({{"HOME", "/home/ada"}})), "/home/ada/.config/Quivlets Node");
  EXPECT_EQ(SupportDir("Quivlets Node (test)", env({{"HOME", "/home/ada"}, {"XDG_CONFIG_HOME", "/c"}})),
            "/c/Quivlets Node (test)");
  // A relative XDG_CONFIG_HOME is passed over for HOME, while the next case shows that an absolute
  // one works without HOME.
  EXPECT_EQ(SupportDir("Quivlets Node", env({{"HOME", "/home/ada"}, {"XDG_CONFIG_HOME", "c"}})),
            "/home/ada/.config/Quivlets Node");
  EXPECT_EQ(SupportDir("Quivlets Node", env({{"XDG_CONFIG_HOME", "/c"}})), "/c/Quivlets Node");
  EXPECT_EQ(SupportDir("Quivlets Node", env({})), "");
}

TEST(WindowOptions, PanelAndRooms) {
  auto panel = PanelOptions("linux", 420, 640);
  winkit::WindowOptions want;
  want.name = "panel";
  want.title = "Companion";
  want.url = "/";
  want.size = {420, 640};
  want.min_size = {360, 480};
  want.frameless = true;
  want.always_on_top = true;
  want.hidden = true;
  want.background = {0, 0, 0, 255};
  want.media = {{"", winkit::Decision::kDeny, winkit::Decision::kDeny}};
  // Comparing the record as a whole also catches an option the panel was not expected to set,
  // which separate field checks would miss.
  EXPECT_EQ(panel, want);
  EXPECT_EQ(PanelOptions("darwin", 420, 640).background.alpha, 0);

  const std::vector<std::pair<std::string, std::string>> rooms = {
      {"", "/#/rooms"},
      {"r-12_a.b~", "/#/rooms/r-12_a.b~"},
      {"a/b?c#d", "/#/rooms/a%2Fb%3Fc%23d"},
      {"caf\u00e9 x", "/#/rooms/caf%C3%A9%20x"},
  };
  // The room id must stay a single path segment, so "a/b?c#d" becomes "a%2Fb%3Fc%23d", while "-",
  // "_", "." and "~" stay as they are. Other text is escaped by UTF-8 byte: é gives %C3%A9, and a
  // space gives %20, not a plus sign.
  for (const auto& [room, url] : rooms) EXPECT_EQ(RoomsOptions("linux", room).url, url) << room;
  auto r = RoomsOptions("linux", "");
  EXPECT_EQ(r.name, "rooms");
  EXPECT_EQ(r.title, "Quivlets");
  EXPECT_EQ(r.size, (winkit::Size{1040, 700}));
  EXPECT_EQ(r.min_size, (winkit::Size{720, 480}));
  EXPECT_FALSE(r.frameless || r.always_on_top || r.hidden);
  EXPECT_EQ(r.media, want.media);

  // Asked of the window shell: the panel is made hidden, the rooms window shows.
  testing::FakeApp app;
  app.RunSync([&] {
    EXPECT_FALSE(app.NewWindow(panel)->Visible());
    EXPECT_TRUE(app.NewWindow(r)->Visible());
  });
  EXPECT_EQ(app.Ops(), (std::vector<std::string>{"panel:new", "rooms:new"}));
}

// Keeps the calls in a list, so a test can tell no call from one with empty texts, and one call
// from two.
class RecordingMic final : public MicChooser {
 public:
  void SetMic(const std::string& uid, const std::string& name) override { set.emplace_back(uid, name); }
  std::vector<std::pair<std::string, std::string>> set;
};

// A row without a wanted pair expects no SetMic call at all. An empty mic_uid is still a text and
// is passed on, whereas null, a number or a missing one is not. A null mic_name counts as empty,
// but a numeric one rejects the whole record.
TEST(MicPref, TakeTable) {
  // 65536 characters, to show that a long id arrives uncut.
  const std::string big(1 << 16, 'u');
  struct Row {
    std::string json;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Row> rows = {
      {R"({"mic_uid":"usb-1","mic_name":"Desk mic"})",
       std::pair<std::string, std::string>{"usb-1", "Desk mic"}},
      {R"({"mic_uid":""})", std::pair<std::string, std::string>{"", ""}},
      {R"({"mic_uid":"a","mic_name":null})", std::pair<std::string, std::string>{"a", ""}},
      {R"({"mic_uid":"\u0000x\n"})", std::pair<std::string, std::string>{std::string("\0x\n", 3), ""}},
      {R"({"mic_uid":")" + big + R"("})", std::pair<std::string, std::string>{big, ""}},
      {R"({"mic_uid":null})", std::nullopt},
      {R"({"mic_name":"x"})", std::nullopt},
      {R"({"mic_uid":7})", std::nullopt},
      {R"({"mic_uid":"a","mic_name":3})", std::nullopt},
      {"null", std::nullopt},
      {R"(["mic_uid"])", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    RecordingMic mic;
    TakeMicPref(mic, r.json);
    if (r.want) {
      // Stops the test here on a wrong count, since the next line reads the first element. The
      // message is cut to 60 characters because one row is over 64 KiB long.
      ASSERT_EQ(mic.set.size(), 1u) << r.json.substr(0, 60);
      EXPECT_EQ(mic.set[0], *r.want);
    } else {
      EXPECT_TRUE(mic.set.empty()) << r.json;
    }
  }
}

// Joins method and parameters with a space, so one comparison checks both, and notes the context's
// deadline before giving the preset answer.
class OneCall final : public nodelink::Caller {
 public:
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 std::string_view params) override {
    seen = std::string(method) + " " + std::string(params);
    deadline = ctx.Deadline();
    return answer;
  }
  base::Result<std::string> answer;
  std::string seen;
  std::optional<base::Context::TimePoint> deadline;
};

TEST(MicPref, ReadAsksTheDaemonWithinFiveSeconds) {
  RecordingMic mic;
  OneCall call;
  call.answer = std::string(R"({"mic_uid":"hw:1","mic_name":"USB"})");
  auto before = std::chrono::steady_clock::now();
  ReadMicPref(mic, call);
  EXPECT_EQ(call.seen, "settings.get {}");
  ASSERT_TRUE(call.deadline);
  // The deadline is set at an unknown moment between two clock readings, so it is bracketed. With
  // readings at 100.0 s and 100.2 s, it must lie between 105.0 s and 105.2 s.
  EXPECT_GE(*call.deadline, before + std::chrono::seconds(5));
  EXPECT_LE(*call.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(mic.set, (std::vector<std::pair<std::string, std::string>>{{"hw:1", "USB"}}));
  call.answer = base::Fail(nodelink::kErrNotReachable);
  ReadMicPref(mic, call);
  // Still the one entry from the first read: a failed call must not reset the microphone to empty
  // texts.
  EXPECT_EQ(mic.set.size(), 1u);
}

}  // namespace
}  // namespace quiv::app
