/*
 * Exercises the panel controller, the work-area list and the pointer-based placement without a
 * desktop. A fake window holds its own frame and a log of calls, and a fake tray placer writes
 * into that same frame, so tests read the result of a show straight from the panel. Nothing moves
 * on its own: a test edits the frame and then calls OnMoved to act out a drag, and time passes
 * only through the manual clock. The state file in a temporary directory is what one controller
 * leaves for the next.
 */
#include "internal/app/panelctl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/manual.h"

namespace quiv::app {
namespace {

using std::chrono::milliseconds;

class FakePanel final : public PanelWin {
 public:
  void FadeIn(bool attached) override { ops.push_back(attached ? "fade attached" : "fade detached"); }
  bool Focused() override { return focused; }
  panelframe::Rect Frame() override { return frame; }
  void Hide() override {
    visible = false;
    ops.push_back("hide");
  }
  bool Lent() override { return false; }
  winkit::NativeHandle Native() override { return this; }
  void Prepare() override { ops.push_back("prepare"); }
  void SetFloating(bool on) override { floating = on; }
  void SetMaxSize(std::int64_t, std::int64_t) override {}
  // Moves and resizes change the frame but are not logged in ops, so the exact ops comparisons
  // cover just prepare, show, hide and the fades.
  void SetPosition(std::int64_t x, std::int64_t y) override { frame.x = x, frame.y = y; }
  void SetSize(std::int64_t w, std::int64_t h) override { frame.w = w, frame.h = h; }
  void Settle() override {}
  void Show() override {
    visible = true;
    ops.push_back("show");
  }
  bool Visible() override { return visible; }

  panelframe::Rect frame{0, 0, 380, 560};
  bool visible = false, focused = false, floating = false;
  std::vector<std::string> ops;
};

// Sets the position only and leaves the size alone; with fail set it returns before touching the
// frame.
class FakePlacer final : public TrayPlacer {
 public:
  explicit FakePlacer(FakePanel& p) : p_(p) {}
  base::Status Place() override {
    if (fail) return base::Fail("tray: not running");
    p_.frame.x = 1000, p_.frame.y = 30;
    return {};
  }
  bool fail = false;

 private:
  FakePanel& p_;
};

class PanelCtlTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart. The directory is only removed here, not created, so
  // a save has to create it.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("panelctl-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    path = (dir / "panel-frame.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Each call builds a new controller over the same panel, clock and path, so a second call acts
  // as the next launch. The config points into the fixture, so the controller must not outlive it.
  std::unique_ptr<PanelCtl> Make() {
    PanelCtlConfig c;
    c.win = &panel;
    c.tray = &placer;
    c.path = path;
    c.screens = [] { return std::vector<panelframe::Rect>{{0, 25, 1512, 857}}; };
    c.emit = [this](std::string_view n, std::string_view j) {
      events.push_back(std::string(n) + " " + std::string(j));
    };
    c.log = [this](std::string_view l) { logs.emplace_back(l); };
    c.clock = &clock;
    return std::make_unique<PanelCtl>(std::move(c));
  }
  // A missing file reads as an empty string, so a comparison fails instead of throwing.
  std::string File() {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::filesystem::path dir;
  std::string path;
  clock::ManualClock clock;
  FakePanel panel;
  FakePlacer placer{panel};
  std::vector<std::string> events, logs;
};

TEST_F(PanelCtlTest, ReasonsDecideThePageEvent) {
  struct Case {
    std::string reason;
    bool toggle;
    std::vector<std::string> events;
  } cases[] = {
      {"", true, {R"(node:panel-open {"reason":"summon"})"}},
      {"", false, {}},
      {"other", false, {}},
      {"talk", false, {R"(node:panel-open {"reason":"talk"})"}},
  };
  for (const auto& c : cases) {
    // Assigning in place resets the state while the placer's reference and the config's pointer
    // stay valid.
    panel = FakePanel();
    events.clear();
    auto ctl = Make();
    c.toggle ? ctl->Toggle() : ctl->ShowFor(c.reason);
    EXPECT_EQ(events, c.events) << c.reason;
    // Hidden before: it starts transparent and fades in under the icon.
    EXPECT_EQ(panel.ops, (std::vector<std::string>{"prepare", "show", "fade attached"})) << c.reason;
    panel.ops.clear();
    ctl->Show();  // already visible: no second fade
    EXPECT_EQ(panel.ops, std::vector<std::string>{"show"});
  }
}

TEST_F(PanelCtlTest, ADragPastTwentyFourPointsDetachesAndIsSavedLater) {
  auto ctl = Make();
  ctl->Show();
  ASSERT_EQ(panel.frame.x, 1000);
  // Within 350 ms of its own placement a move is the controller's own.
  panel.frame.x += 100;
  ctl->OnMoved();
  EXPECT_FALSE(ctl->Current().detached);
  // At exactly 350 ms moves count again, as the detach at 1025 below shows with no further
  // advance.
  clock.Advance(milliseconds(350));
  // Distance is taken from the placed x, 1000: 24 stays attached, 25 detaches. Had the ignored
  // move to 1100 become the base, 1024 would be 76 away and detach here.
  panel.frame.x = 1000 + 24;
  ctl->OnMoved();
  EXPECT_FALSE(ctl->Current().detached);
  panel.frame.x = 1000 + 25;
  events.clear();
  ctl->OnMoved();
  EXPECT_TRUE(ctl->Current().detached);
  EXPECT_EQ(logs.back(), "panel: detached at 1025,30");
  EXPECT_EQ(events, std::vector<std::string>{R"(node:panel-frame {"pinned":false,"detached":true})"});
  EXPECT_FALSE(panel.floating);  // a detached, unpinned panel is an ordinary window
  // The save comes 500 ms after the detaching move: no file at 499, written at the next
  // millisecond.
  clock.Advance(milliseconds(499));
  EXPECT_FALSE(std::filesystem::exists(path));
  clock.Advance(milliseconds(1));
  EXPECT_EQ(File(), R"({"x":1025,"y":30,"w":380,"h":560,"pinned":false,"detached":true})");

  // A detached, unfocused panel comes to the front on toggle; focused, it hides.
  panel.ops.clear();
  ctl->Toggle();
  EXPECT_EQ(panel.ops, std::vector<std::string>{"show"});
  panel.focused = true;
  ctl->Toggle();
  EXPECT_FALSE(panel.visible);

  // The next launch shows it at its own place; a snap brings it back under the icon.
  auto again = Make();
  again->Show();
  // The frame was already at 1025, so this shows that the detached flag was read back: an attached
  // show would have gone to the placer and ended at 1000.
  EXPECT_EQ(panel.frame.x, 1025);
  events.clear();
  again->Snap();
  EXPECT_FALSE(again->Current().detached);
  EXPECT_EQ(panel.frame.x, 1000);
  // The comparison fixes the number of events as well as their content: one snap emits the same
  // state three times.
  EXPECT_EQ(events, (std::vector<std::string>{R"(node:panel-frame {"pinned":false,"detached":false})",
                                              R"(node:panel-frame {"pinned":false,"detached":false})",
                                              R"(node:panel-frame {"pinned":false,"detached":false})"}));
}

TEST_F(PanelCtlTest, PinnedStaysOnBlurAndAFailedPlacementUsesTheIconCentre) {
  auto ctl = Make();
  ctl->Show();
  ctl->OnBlur();
  EXPECT_FALSE(panel.visible);
  ctl->SetPinned(true);
  EXPECT_TRUE(panel.floating);
  ctl->Show();
  ctl->OnBlur();
  EXPECT_TRUE(panel.visible);
  ctl->SetPinned(false);
  ctl->Hide();
  // The tray is gone: the panel goes under the remembered icon centre (1000 + 380/2), 8 points in.
  placer.fail = true;
  // A stray x proves the next show moves the panel. The remembered centre is 1190, and 1190 - 190
  // gives 1000; the right edge at 1380 fits the 1512-wide screen, so nothing shifts it.
  panel.frame.x = 3;
  ctl->Show();
  EXPECT_EQ(panel.frame.x, 1000);
  // The placement failure is the last line but one, since the same show logs another line after
  // it.
  EXPECT_EQ(logs[logs.size() - 2], "panel: not placed under the icon: tray: not running");
}

TEST(WorkAreasTest, PrimaryFirstAndEmptyAreasAreTheBounds) {
  // The primary is listed second to prove the reordering. The other screen's work area has no
  // height, so its full bounds, 1280 by 1024, stand in.
  std::vector<winkit::Screen> screens{{"b", {1920, 0, 1280, 1024}, {1920, 0, 1280, 0}, 1, false},
                                      {"a", {0, 0, 1920, 1080}, {0, 27, 1920, 1053}, 1, true}};
  EXPECT_EQ(WorkAreas(screens), (std::vector<panelframe::Rect>{{0, 27, 1920, 1053}, {1920, 0, 1280, 1024}}));
}

TEST(TrayPlacerTest, AnchoredAtThePointer) {
  std::vector<winkit::Screen> screens{{"a", {0, 0, 1920, 1080}, {0, 27, 1920, 1053}, 1, true}};
  using P = WinkitTrayPlacer::Point;
  // The panel is centred on the pointer, 960 - 190 = 770, then kept 8 points from the sides: -185
  // becomes 8, and 1729 becomes 1920 - 380 - 8 = 1532. Vertically the gap is 6: 27 + 6 = 33 at the
  // top, 1080 - 560 - 6 = 514 at the bottom. With no pointer there is no gap: 1920 - 380 = 1540.
  struct Case {
    std::optional<P> pointer;
    winkit::Rect want;
  } cases[] = {
      {P{960, 5}, {770, 33, 380, 560}},        // upper half: under the area's top
      {P{5, 5}, {8, 33, 380, 560}},            // kept 8 points inside
      {P{1919, 1070}, {1532, 514, 380, 560}},  // lower half: above the bottom
      {std::nullopt, {1540, 27, 380, 560}},    // no pointer: the primary area's top right
  };
  for (const auto& c : cases) EXPECT_EQ(WinkitTrayPlacer::Where(screens, c.pointer, {380, 560}), c.want);
}

}  // namespace
}  // namespace quiv::app
