/*
 * Checks the geometry functions with tables of frames, the mode machine through its return values
 * and callback, and the store against real files in a temporary folder. The Machine tests record
 * or count callback calls, because a change reported twice, or not at all, would not show in the
 * state alone. Each store test starts without its folder, so Save has to create what it needs.
 */
#include "internal/panelframe/panelframe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quiv::panelframe {
namespace {

TEST(PickTest, MostOverlapWinsAndTiesGoEarly) {
  const Rect left{0, 0, 1000, 800}, right{1000, 0, 1000, 800};
  struct Case {
    Rect r;
    std::vector<Rect> areas;
    Rect want;
  } cases[] = {
      {{10, 10, 100, 100}, {}, {0, 0, 1440, 900}},
      {{5000, 5000, 100, 100}, {left, right}, left},  // overlaps neither: the first
      {{950, 0, 100, 100}, {left, right}, left},      // equal overlaps: the first
      {{960, 0, 100, 100}, {left, right}, right},     // more on the right
      {{0, 0, 0, 0}, {right, left}, right},           // empty frame: the primary
      {{999, 0, 1, 1}, {right, left}, left},          // a single point of overlap counts
  };
  for (const auto& c : cases) EXPECT_EQ(Pick(c.r, c.areas), c.want) << c.r.x;
}

// The rows cover a frame off the left edge, one too wide, an area below the minimum, a frame below
// the minimum, one past the bottom right and one above the top. In the fifth, x stops at 1512 -
// 380 = 1132 and y at 25 + 857 - 560 = 322.
TEST(FitTest, SizeAndPositionMadeLegal) {
  const Rect area{0, 25, 1512, 857};
  struct Case {
    Rect r;
    std::vector<Rect> areas;
    Rect want;
  } cases[] = {
      {{-500, 100, 380, 560}, {area}, {0, 100, 380, 560}},
      {{100, 100, 2000, 560}, {area}, {0, 100, 1512, 560}},
      {{100, 100, 380, 560}, {{0, 0, 200, 900}}, {0, 100, 360, 560}},
      {{100, 100, 100, 100}, {area}, {100, 100, 360, 480}},
      {{1400, 800, 380, 560}, {area}, {1132, 322, 380, 560}},
      {{100, -50, 380, 560}, {area}, {100, 25, 380, 560}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fit(c.r, c.areas), c.want) << c.r.x << "," << c.r.y << " " << c.r.w;
}

TEST(MachineTest, DetachOnlyPastTwentyFourPointsFromTheAnchor) {
  struct Case {
    Rect frame;
    bool resized;
    bool anchored;
    bool detaches;
  } cases[] = {
      {{124, 50, 380, 560}, false, true, false},    // exactly 24 on x
      {{100, 74, 380, 560}, false, true, false},    // exactly 24 on y
      {{125, 50, 380, 560}, false, true, true},     // 25
      {{100, 25, 380, 560}, false, true, true},     // 25 upwards
      {{500, 500, 400, 600}, true, true, false},    // a resize never detaches
      {{500, 500, 380, 560}, false, false, false},  // never placed: no anchor to leave
  };
  for (const auto& c : cases) {
    std::vector<State> changes;
    Machine m(kDefaultState, [&](const State& s) { changes.push_back(s); });
    // The frames in the table are measured from this point, (100, 50), so x = 124 is still
    // attached and x = 125 is not.
    if (c.anchored) m.Anchor(100, 50, 380);
    EXPECT_EQ(m.Moved(c.frame, c.resized), c.detaches) << c.frame.x << "," << c.frame.y;
    EXPECT_EQ(m.Current().detached, c.detaches);
    if (c.detaches) {
      // Detaching changes flag and position together but must be reported once, with the new frame
      // already in the state.
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].Frame(), c.frame);
    } else {
      // An attached panel keeps only its size; its position stays the last detached one.
      EXPECT_EQ(m.Current().x, 0);
      EXPECT_EQ(m.Current().w, c.frame.w);
    }
  }
}

TEST(MachineTest, FlagsAndTheirChanges) {
  int calls = 0;
  // Holds for every call because the pin is set before the first change and never cleared.
  Machine m(kDefaultState, [&](const State& s) {
    ++calls;
    EXPECT_EQ(s.pinned, true);
  });
  m.Snap();  // attached already: nothing
  EXPECT_FALSE(m.SetPinned(false));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(m.HideOnBlur());
  EXPECT_TRUE(m.SetPinned(true));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(m.HideOnBlur());
  // 10 + 381 / 2 is 200, as the integer division drops the half point.
  m.Anchor(10, 20, 381);
  EXPECT_EQ(m.IconCenter().x, 200);
  // The drag anchor is now (0, 0) while the icon's centre stays at 200; the move to (300, 300)
  // below is measured from the new anchor.
  m.Reanchor(0, 0);
  EXPECT_EQ(m.IconCenter().x, 200);
  EXPECT_TRUE(m.Moved({300, 300, 380, 560}, false));
  EXPECT_TRUE(m.Floating());  // detached but pinned
  EXPECT_EQ(m.Current().FaceJSON(), R"({"pinned":true,"detached":true})");
  // Moves while detached follow the window.
  EXPECT_FALSE(m.Moved({310, 300, 380, 560}, false));
  EXPECT_EQ(m.Current().x, 310);
  m.Snap();
  EXPECT_FALSE(m.Current().detached);
  // One call each for the pin, the detach, the move while detached and the last Snap; the calls
  // that changed nothing added none.
  EXPECT_EQ(calls, 4);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("panelframe-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    std::filesystem::create_directories(dir_);
    std::string p = (dir_ / "panel-frame.json").string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(StoreTest, BadFilesLoadAsTheDefault) {
  // Valid JSON with good sizes, so only its length can make it fail: the padding alone is 64 KiB
  // and the keys push it over the limit.
  const std::string big = R"({"x":1,"y":1,"w":400,"h":600,"pad":")" + std::string(64 * 1024, ' ') + R"("})";
  // The large x is 2^64 - 1, which parses as an unsigned number but does not fit a signed one. The
  // last text is built with an explicit length, since a plain C string would end at its NUL byte.
  for (std::string text :
       {std::string(), std::string("{"), std::string("[]"), std::string(R"({"w":0,"h":600})"),
        std::string(R"({"w":400,"h":-1})"), std::string(R"({"x":1.5,"w":400,"h":600})"),
        std::string(R"({"x":"1","w":400,"h":600})"), std::string(R"({"w":400,"h":600,"pinned":1})"),
        std::string(R"({"w":400,"h":600,"x":18446744073709551615})"), big,
        std::string("{\"w\":400,\0\"h\":600}", 19)}) {
    EXPECT_EQ(Store{Write(text)}.Load(), kDefaultState) << text.substr(0, 40);
  }
  EXPECT_EQ(Store{(dir_ / "missing.json").string()}.Load(), kDefaultState);
  EXPECT_EQ(Store{}.Load(), kDefaultState);
}

TEST_F(StoreTest, SmallSizesAreRaisedAndOtherKeysIgnored) {
  // The missing x and y read as 0, and each side is raised to its minimum on its own.
  EXPECT_EQ(Store{Write(R"({"w":200,"h":300})")}.Load(), (State{0, 0, 360, 480, false, false}));
  // A negative x is a legal position and comes back unchanged.
  EXPECT_EQ(Store{Write(R"({"x":-40,"y":7,"w":500,"h":700,"pinned":true,"detached":true,"z":[1]})")}.Load(),
            (State{-40, 7, 500, 700, true, true}));
}

TEST_F(StoreTest, SaveIsAtomicPrivateAndReadsBack) {
  EXPECT_EQ(Store{}.Save(kDefaultState).error().Text(), "panelframe: no path");
  // Neither this folder nor its parent exists yet, so both must be made by Save.
  Store store{(dir_ / "deeper" / "panel-frame.json").string()};
  State s{1210, 38, 380, 560, false, true};
  ASSERT_TRUE(store.Save(s));
  std::ifstream in(store.path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"x":1210,"y":38,"w":380,"h":560,"pinned":false,"detached":true})");
  struct stat st;
  ASSERT_EQ(::stat(store.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(store.path + ".tmp"));
  EXPECT_EQ(store.Load(), s);
  // A folder where the file should be fails with the package's word, and keeps nothing half-written.
  std::filesystem::create_directories(dir_ / "taken" / "panel-frame.json");
  // A file cannot be renamed over a folder, which makes the save fail at its last step.
  auto st2 = Store{(dir_ / "taken" / "panel-frame.json").string()}.Save(s);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Text().rfind("panelframe: ", 0), 0u) << st2.error().Text();
}

}  // namespace
}  // namespace quiv::panelframe
