/*
 * Feeds events through the C entry point, as the native layer would, and compares what a recording
 * sink and a lift callback receive. The monitor's state is shared by the whole process, so the
 * fixture clears it around each test that uses it. The key rules need no state and are checked
 * separately in a table.
 */
#include "internal/holdmon/holdmon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quiv::holdmon {
namespace {

using Strings = std::vector<std::string>;

// Writes each call as text, such as "down panel 10,0", with the coordinates cut to whole numbers.
// Keys have no point and show 0,0. `times` grows in step with `seen`.
class Recorder final : public Sink {
 public:
  void Down(std::string_view w, SteadyTime at, double x, double y) override { Add("down", w, at, x, y); }
  void Up(std::string_view w, SteadyTime at, double x, double y) override { Add("up", w, at, x, y); }
  void Key(std::string_view w, SteadyTime at) override { Add("key", w, at, 0, 0); }
  void Add(const char* what, std::string_view w, SteadyTime at, double x, double y) {
    seen.push_back(std::string(what) + " " + std::string(w) + " " + std::to_string(int(x)) + "," +
                   std::to_string(int(y)));
    times.push_back(at);
  }
  Strings seen;
  std::vector<SteadyTime> times;
};

class HoldmonTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  // Also needed after the test, because the state would otherwise keep pointers to the test's own
  // sink and captured variables.
  void TearDown() override { ResetForTest(); }
};

TEST_F(HoldmonTest, OnlyRegisteredWindowsUnderTheirLatestName) {
  // Only the addresses matter; they serve as three distinct window handles.
  int panel = 0, rooms = 0, call = 0;
  EXPECT_TRUE(Begin(nullptr).error().Is(kErrNoNative));
  Strings attached;
  SetNative([&](NativeHandle h) {
    attached.push_back(h == &panel ? "panel" : h == &rooms ? "rooms" : "other");
    return true;
  });
  Register("panel", &panel);
  Register("x", nullptr);
  Recorder r;
  quivletsNodeHoldEvent(kDown, &panel, 0, 1, 2);  // before Begin: no sink yet
  ASSERT_TRUE(Begin(&r));
  ASSERT_TRUE(Begin(&r));  // twice: both succeed, the native layer is idempotent
  Register("rooms", &rooms);
  // Panel appears once for each Begin. Rooms came later and was attached by Register itself, and
  // the null handle never got that far.
  EXPECT_EQ(attached, (Strings{"panel", "panel", "rooms"}));
  Strings lifted;
  SetLift([&](const std::string& w) { lifted.push_back(w); });

  quivletsNodeHoldEvent(kDown, &panel, 0, 10, 0);
  quivletsNodeHoldEvent(kUp, &panel, 0, 10, 0);
  quivletsNodeHoldEvent(kDown, &call, 0, 10, 0);  // the call window is never registered
  quivletsNodeHoldEvent(kShortcut, &rooms, 0, 0, 0);
  quivletsNodeHoldEvent(kLift, &rooms, 0, 0, 0);
  // An unknown kind from a registered window is dropped without a trace.
  quivletsNodeHoldEvent(9, &rooms, 0, 0, 0);
  Register("immersive", &rooms);  // registered again: the new name
  quivletsNodeHoldEvent(kDown, &rooms, 0, 3, 4);
  EXPECT_EQ(r.seen, (Strings{"down panel 10,0", "up panel 10,0", "key rooms 0,0", "down immersive 3,4"}));
  EXPECT_EQ(lifted, (Strings{"rooms"}));

  // An event handed over 0.3 s after it happened carries that time; nonsense ages count as 0.
  const auto before = std::chrono::steady_clock::now();
  quivletsNodeHoldEvent(kDown, &panel, 0.3, 0, 0);
  const auto after = std::chrono::steady_clock::now();
  // The right side equals `after` minus 300 ms. The clock is read inside the call, between
  // `before` and `after`, so the event must lie between those two less 0.3 s; the lower bound
  // allows 1 ms more for rounding.
  EXPECT_LE(r.times.back(), before - std::chrono::milliseconds(300) + (after - before));
  EXPECT_GE(r.times.back(), before - std::chrono::milliseconds(301));
  quivletsNodeHoldEvent(kDown, &panel, -5, 0, 0);
  quivletsNodeHoldEvent(kDown, &panel, std::nan(""), 0, 0);
  EXPECT_GE(r.times.back(), after);
}

TEST_F(HoldmonTest, ANativeLayerThatFailsIsReportedAndTheSinkStays) {
  int a = 0;
  SetNative([](NativeHandle) { return false; });
  Register("panel", &a);
  Recorder r;
  // The sink is set before the windows are attached, so the event below still arrives after the
  // failure.
  EXPECT_TRUE(Begin(&r).error().Is(kErrNotInstalled));
  quivletsNodeHoldEvent(kShortcut, &a, 0, 0, 0);
  EXPECT_EQ(r.seen, (Strings{"key panel 0,0"}));
}

// The two answers are not opposites: Alt with Return is neither a shortcut nor a lift, and no row
// is both.
TEST(HoldKeys, ShortcutAndLiftTable) {
  struct Row {
    unsigned mods;
    bool enter, escape, repeat;
    bool shortcut;
    int lift;
  };
  const std::vector<Row> rows = {
      {kControl, true, false, false, true, 0},  // Control-Return
      {kSuper, true, false, false, true, 0},    // Super (Command)-Return
      {kAlt, true, false, false, false, 0},     // Option-Return: nothing
      {kShift, true, false, false, false, 1},   // Shift-Return: a lift
      {0, true, false, false, false, 1},        // plain Return lifts
      {0, false, true, false, false, 0},        // Escape: nothing
      {kControl, true, false, true, false, 0},  // a repeat: nothing
      {0, false, false, true, false, 0},        // a held key's repeats
      {kShift, false, false, false, false, 1},  // typing
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsShortcut(r.mods, r.enter, r.repeat), r.shortcut) << r.mods << r.enter << r.repeat;
    EXPECT_EQ(IsLift(r.mods, r.escape, r.repeat), r.lift) << r.mods << r.escape << r.repeat;
  }
}

}  // namespace
}  // namespace quiv::holdmon
