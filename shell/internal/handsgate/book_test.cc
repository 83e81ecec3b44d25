/*
 * Exercises the book on a clock that moves only when a test assigns now_. Events carry their own
 * stamps from At, measured from the same zero, so a press can be recorded first and the moment of
 * the Take chosen afterwards. The fixture's book has the canvas rule; the tests that run a table
 * of presses build a new book for each row, so that an unspent press of one row cannot answer the
 * next.
 */
#include "internal/handsgate/book.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quiv::handsgate {
namespace {

using namespace std::chrono_literals;

// A book on a hand-moved clock, with the canvas rule the app gives "immersive".
class BookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Rule canvas;
    canvas.methods = {"hands.approve", "wb.approve"};
    canvas.hold_only = true;
    canvas.min_held = 800ms;
    canvas.arrive_guard = 1s;
    canvas.max_targets = 2;
    // Read at each check, so a test closes the window by flipping canvas_open_ without setting the
    // rule again.
    canvas.open = [this] { return canvas_open_; };
    book_.SetRule("immersive", canvas);
  }
  SteadyTime At(Duration d) const { return t0_ + d; }
  // Records a whole press without moving now_; the default points lie inside the 100 by 40
  // rectangles below.
  void Press(std::string_view window, Duration down, Duration held, double x = 10, double y = 10,
             double x1 = 10, double y1 = 10) {
    book_.Down(window, At(down), x, y);
    book_.Up(window, At(down + held), x1, y1);
  }
  static Target Panel(std::string subject = "c1", bool shortcut = false) {
    return {"hands.approve", std::move(subject), "panel", {0, 0, 100, 40}, shortcut};
  }
  static Target Canvas(std::string subject = "c1") {
    return {"hands.approve", std::move(subject), "immersive", {0, 0, 100, 40}, true};
  }

  SteadyTime t0_ = SteadyTime(1000s);
  Duration now_{0};
  bool canvas_open_ = true;
  Book book_{[this] { return t0_ + now_; }};
};

TEST_F(BookTest, ArmRefusesWhatIsNotAPlace) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Target t;
    bool ok;
  };
  // The size bounds are inclusive, so exactly 480 by 160 passes. Only two rows are accepted, so
  // the limit of 16 never causes a refusal here.
  std::vector<Case> cases = {
      {"480 by 160", {"m", "s", "panel", {0, 0, 480, 160}}, true},
      {"480.5 wide", {"m", "s", "panel", {0, 0, 480.5, 10}}, false},
      {"160.5 high", {"m", "s", "panel", {0, 0, 10, 160.5}}, false},
      {"zero wide", {"m", "s", "panel", {0, 0, 0, 10}}, false},
      {"x below 0", {"m", "s", "panel", {-1, 0, 10, 10}}, false},
      {"NaN width", {"m", "s", "panel", {0, 0, nan, 10}}, false},
      {"NaN x", {"m", "s", "panel", {nan, 0, 10, 10}}, false},
      {"infinite y", {"m", "s", "panel", {0, inf, 10, 10}}, false},
      {"no method", {"", "s", "panel", {0, 0, 10, 10}}, false},
      {"no subject", {"m", "", "rooms", {0, 0, 10, 10}}, false},
      {"rooms", {"m", "s2", "rooms", {0, 0, 10, 10}}, true},
      {"a window nobody knows", {"m", "s", "elsewhere", {0, 0, 10, 10}}, false},
      {"canvas, a method outside its rule", {"wb.enable", "s", "immersive", {0, 0, 10, 10}}, false},
  };
  for (auto& c : cases) {
    auto r = book_.Arm(c.t);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().Text(), "handsgate: that is not a place a Bless can be given");
    }
  }
  canvas_open_ = false;
  EXPECT_FALSE(book_.Arm(Canvas()));
}

TEST_F(BookTest, TargetLimits) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(book_.Arm(Panel("s" + std::to_string(i)))) << i;
  EXPECT_FALSE(book_.Arm(Panel("s16")));
  EXPECT_TRUE(book_.Arm(Panel("s3")));  // the same key again
  // Aged targets make room.
  now_ = 71s;
  // At 71 s the targets armed at 0 are past 70 s, and Arm removes them before it counts.
  EXPECT_TRUE(book_.Arm(Panel("s16")));

  EXPECT_TRUE(book_.Arm(Canvas("a")));
  EXPECT_TRUE(book_.Arm(Canvas("b")));
  // Only three targets are stored by now, far from 16, so it is the rule's max_targets of 2 that
  // refuses.
  EXPECT_FALSE(book_.Arm(Canvas("c")));  // the canvas holds two
}

TEST_F(BookTest, FinishedPressesOnThePanel) {
  struct Case {
    const char* name;
    Duration down, held, now;
    std::optional<Duration> found;
  };
  // The click ends at 120 ms: at 1620 ms that is 1.5 s ago, at 2620 ms 2.5 s, past the 2 s limit.
  // Its 120 ms are enough because the panel has no rule here.
  std::vector<Case> cases = {
      {"a click that ended 1.5 s ago", 0ms, 120ms, 1620ms, 120ms},
      {"a click that ended 2.5 s ago", 0ms, 120ms, 2620ms, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Book b([&] { return t0_ + now_; });
    now_ = 0s;
    ASSERT_TRUE(b.Arm(Panel()));
    b.Down("panel", At(c.down), 5, 5);
    b.Up("panel", At(c.down + c.held), 6, 6);
    now_ = c.now;
    auto g = b.Take("hands.approve", "c1");
    EXPECT_EQ(g.has_value(), c.found.has_value());
    if (g && c.found) {
      EXPECT_EQ(g->held, *c.found);
      EXPECT_FALSE(g->shortcut);
    }
  }
}

TEST_F(BookTest, CanvasArrivalGuardAndHold) {
  struct Case {
    Duration down, held;
    bool found;
  };
  // With the target armed at 0, the first press begins 0.5 s in, before the 1 s guard ends, and
  // its long hold does not help. The second passes both tests; the third, at 700 ms, fails because
  // the rule's 100 ms was raised to 800.
  std::vector<Case> cases = {{500ms, 2s, false}, {1200ms, 900ms, true}, {1200ms, 700ms, false}};
  for (auto& c : cases) {
    Book b([&] { return t0_ + now_; });
    Rule canvas;
    canvas.methods = {"hands.approve"};
    canvas.hold_only = true;
    canvas.min_held = 100ms;  // raised to 800 ms
    canvas.arrive_guard = 1s;
    b.SetRule("immersive", canvas);
    now_ = 0s;
    ASSERT_TRUE(b.Arm(Canvas()));
    b.Down("immersive", At(c.down), 5, 5);
    b.Up("immersive", At(c.down + c.held), 5, 5);
    now_ = c.down + c.held + 100ms;
    EXPECT_EQ(b.Take("hands.approve", "c1").has_value(), c.found) << c.down.count() << " " << c.held.count();
  }
}

TEST_F(BookTest, ReleasedOutsideDoesNotCountButAHeldPressDoes) {
  ASSERT_TRUE(book_.Arm(Panel()));
  Press("panel", 0ms, 900ms, 10, 10, 500, 500);
  now_ = 1s;
  EXPECT_FALSE(book_.Take("hands.approve", "c1"));

  book_.Down("panel", At(2s), 10, 10);
  now_ = 2s + 799ms;
  EXPECT_FALSE(book_.Take("hands.approve", "c1"));
  now_ = 2s + 800ms;
  auto g = book_.Take("hands.approve", "c1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->held, 800ms);
  // Spent while held: its release does not enter the history, and it backs nothing else.
  book_.Up("panel", At(3s), 10, 10);
  EXPECT_FALSE(book_.Take("hands.approve", "c1"));
}

TEST_F(BookTest, AHoldRightAfterAShortClickIsTheOneTaken) {
  ASSERT_TRUE(book_.Arm(Panel()));
  Press("panel", 0ms, 150ms);  // let go at once: the face sends nothing for it
  book_.Down("panel", At(1150ms), 10, 10);
  now_ = 1150ms + 800ms;  // the hold's line, with the click still within its two seconds
  auto g = book_.Take("hands.approve", "c1");
  ASSERT_TRUE(g);
  // The click ended 1.8 s ago and would qualify by itself; 150 ms here would mean Search had
  // looked at finished presses first.
  EXPECT_EQ(g->held, 800ms);
}

TEST_F(BookTest, OnePressBacksOneLine) {
  ASSERT_TRUE(book_.Arm(Panel()));
  Press("panel", 0ms, 100ms);
  now_ = 200ms;
  EXPECT_TRUE(book_.Take("hands.approve", "c1"));
  EXPECT_FALSE(book_.Take("hands.approve", "c1"));
  Press("panel", 300ms, 100ms);
  now_ = 500ms;
  EXPECT_TRUE(book_.Take("hands.approve", "c1"));  // a new press
}

TEST_F(BookTest, Shortcuts) {
  ASSERT_TRUE(book_.Arm(Panel("a", true)));
  book_.Key("panel", At(0ms));
  now_ = 1s;
  auto g = book_.Take("hands.approve", "a");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->shortcut);
  EXPECT_EQ(g->held, 0ms);

  // Two shortcut targets in the window: the shortcut counts for neither.
  ASSERT_TRUE(book_.Arm(Panel("b", true)));
  // A fresh stroke, so the refusals below come from the count of two, not from the first stroke
  // being spent.
  book_.Key("panel", At(1s));
  EXPECT_FALSE(book_.Take("hands.approve", "a"));
  EXPECT_FALSE(book_.Take("hands.approve", "b"));

  // The canvas is hold-only: its target is stored without the shortcut.
  ASSERT_TRUE(book_.Arm(Canvas()));
  book_.Key("immersive", At(1s));
  EXPECT_FALSE(book_.Take("hands.approve", "c1"));
}

TEST_F(BookTest, ReArmingMovedRestartsTheGuard) {
  ASSERT_TRUE(book_.Arm(Canvas()));
  now_ = 900ms;
  ASSERT_TRUE(book_.Arm(Canvas()));  // same rectangle: the guard still counts from 0
  // Begins 1.1 s after the first arming but only 0.2 s after the second, so it counts only if
  // arming the same rectangle again left the guard alone.
  Press("immersive", 1100ms, 900ms, 5, 5, 5, 5);
  now_ = 2100ms;
  EXPECT_TRUE(book_.Take("hands.approve", "c1"));

  Target moved = Canvas();
  moved.rect.x = 1;
  ASSERT_TRUE(book_.Arm(moved));  // at 2.1 s: the guard now ends at 3.1 s
  // Starts 0.4 s after the move. The point (5, 5) still lies in the shifted rectangle and 900 ms
  // is long enough, which leaves the guard as the sole reason to refuse.
  Press("immersive", 2500ms, 900ms, 5, 5, 5, 5);
  now_ = 3500ms;
  EXPECT_FALSE(book_.Take("hands.approve", "c1"));
}

TEST_F(BookTest, AgedTargetIsRemovedByTake) {
  ASSERT_TRUE(book_.Arm(Panel()));
  // Ends at 70.6 s, so it is fresh at 71 s; the target, 71 s old, is what fails. The panel has no
  // rule, so no guard asks the press to follow the new arming.
  Press("panel", 70s + 500ms, 100ms);
  now_ = 71s;
  EXPECT_FALSE(book_.Take("hands.approve", "c1"));
  ASSERT_TRUE(book_.Arm(Panel()));  // armed anew: the same press now counts
  EXPECT_TRUE(book_.Take("hands.approve", "c1"));
}

TEST_F(BookTest, ForgetWindowAndStrayReleases) {
  ASSERT_TRUE(book_.Arm(Panel()));
  ASSERT_TRUE(book_.Arm(Canvas("x")));
  ASSERT_TRUE(book_.Arm(Canvas("y")));
  Press("panel", 0ms, 100ms);
  book_.Down("immersive", At(150ms), 5, 5);
  book_.ForgetWindow("immersive");
  now_ = 200ms;
  EXPECT_TRUE(book_.Take("hands.approve", "c1"));  // the panel's target and press are intact
  ASSERT_TRUE(book_.Arm(Canvas("z")));             // the canvas's two places are free again
  ASSERT_TRUE(book_.Arm(Canvas("w")));

  // A release in another window than the press in progress drops that press.
  book_.Down("panel", At(300ms), 10, 10);
  book_.Up("rooms", At(400ms), 10, 10);
  book_.Up("panel", At(500ms), 10, 10);
  now_ = 600ms;
  // The earlier panel press was spent by the first Take, so it cannot answer here either.
  EXPECT_FALSE(book_.Take("hands.approve", "c1"));
}

}  // namespace
}  // namespace quiv::handsgate
