#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/clock/manual.h"
#include "internal/shellspin/frames.h"
#include "internal/shellspin/layer.h"
#include "internal/shellspin/spin.h"

namespace quiv::shellspin {
namespace {

using std::chrono::seconds;

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Alpha(const Frame& f, int x, int y) { return f[(static_cast<size_t>(y) * kSide + x) * 4 + 3]; }

// The largest difference of alpha between two frames.
int MaxDiff(const Frame& a, const Frame& b) {
  int worst = 0;
  for (size_t p = 0; p < a.size(); ++p) worst = std::max(worst, std::abs(int(a[p]) - int(b[p])));
  return worst;
}

TEST(Frames, MatchThePicturesDrawnApart) {
  struct Case {
    const char* file;
    int frame;
    bool dot;
  };
  for (const Case& c : {Case{"turn-05.png", 5, false}, Case{"turn-17.png", 17, false},
                        Case{"turn-35.png", 35, false}, Case{"turn-dot-03.png", 3, true}}) {
    SCOPED_TRACE(c.file);
    auto want = RestingPicture(Slurp(std::string(QUIV_SPIN_TESTDATA) + "/" + c.file));
    ASSERT_TRUE(want);
    Frame got = TurnDraw(c.frame, c.dot);
    EXPECT_EQ(MaxDiff(got, *want), 0);
    // Colour is always black, and encoding and decoding keeps the frame.
    for (size_t p = 0; p < got.size(); p += 4) ASSERT_EQ(got[p] | got[p + 1] | got[p + 2], 0);
    EXPECT_EQ(RestingPicture(EncodePNG(got)), got);
  }
}

TEST(Frames, FrameZeroIsTheRestingIconAndTheLoopHasNoJump) {
  // The app's resting pictures are frame 0 of each set, exactly.
  for (bool dot : {false, true}) {
    const std::string png =
        Slurp(std::string(QUIV_TRAY_DIR) + (dot ? "/tray-unread@2x.png" : "/tray-template@2x.png"));
    auto rest = RestingPicture(png);
    ASSERT_TRUE(rest) << dot;
    EXPECT_EQ(*rest, TurnDraw(0, dot)) << dot;
    EXPECT_EQ(TurnFrame(0, dot, rest), *rest);
    EXPECT_EQ(TurnFrame(36, dot, rest), *rest);
    // Frame 36 drawn is frame 0: each ellipse is the same after a half turn.
    EXPECT_LE(MaxDiff(TurnDraw(36, dot), TurnDraw(0, dot)), 1);
  }
  // A missing, broken or 22-pixel icon: none, and frame 0 is drawn like the others.
  const std::string small = Slurp(std::string(QUIV_TRAY_DIR) + "/tray-template.png");
  ASSERT_FALSE(small.empty());
  for (const std::string& bad : {std::string(), std::string("\x89PNG\r\n\x1a\nnope", 12), small})
    EXPECT_FALSE(RestingPicture(bad));
  EXPECT_EQ(TurnFrame(0, false, std::nullopt), TurnDraw(0, false));
  auto set = TurnFrames(true, std::nullopt);
  ASSERT_EQ(set.size(), 36u);
  EXPECT_EQ(set[7], TurnDraw(7, true));
}

TEST(Frames, CoverageAtTheEdgeAndTheDotZone) {
  // A disc of reach 3 around (10.5, 10.5): its pixel centre at distance d from the centre.
  Shape disc;
  disc.kind = Shape::kDisc;
  disc.cx = disc.cy = 10.5;
  disc.reach = 3;
  struct Case {
    double d;  // the pixel centre's distance from the edge, outwards
    double want;
  };
  // The pixel (x, 10) whose centre lies at 10.5 + 3 + d.
  for (const Case& c : {Case{-0.7072, 1}, Case{0.7072, 0}, Case{-2, 1}, Case{2, 0}}) {
    Shape s = disc;
    s.cx = 10.5 - 3 - c.d;  // so that the centre of pixel 10 lies d beyond the edge
    EXPECT_EQ(Coverage(s, 10, 10), c.want) << c.d;
  }
  Shape s = disc;
  s.cx = 10.5 - 3;  // the edge through the pixel's centre: about half, sampled
  const double half = Coverage(s, 10, 10);
  EXPECT_GT(half, 0.3);
  EXPECT_LT(half, 0.7);
  EXPECT_EQ(std::fmod(half * 64, 1), 0);

  // The dot variant: inside 4.8 of (35, 9) full ink, between 4.8 and 7.4 clear, away from the
  // anti-aliased edges.
  for (int i : {0, 9, 20}) {
    Frame f = TurnDraw(i, true);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const double r = std::hypot(x + 0.5 - 35, y + 0.5 - 9);
        if (r <= 4.8 - 0.7072) EXPECT_EQ(Alpha(f, x, y), 255) << x << "," << y;
        if (r >= 4.8 + 0.7072 && r <= 7.4 - 0.7072) EXPECT_EQ(Alpha(f, x, y), 0) << x << "," << y;
      }
    }
  }
  // The ellipse search: a point on the axis and one at the end of the other.
  EXPECT_NEAR(EllipseDist(10, 0, 8.5, 17.5, nullptr), 1.5, 1e-9);
  EXPECT_NEAR(EllipseDist(0, 20, 8.5, 17.5, nullptr), 2.5, 1e-9);
  double cache = std::nan("");
  EXPECT_NEAR(EllipseDist(0, 20, 8.5, 17.5, &cache), 2.5, 1e-9);
  EXPECT_FALSE(std::isnan(cache));
}

// The native layer as a record of what it was asked; a start is answered when the test says.
class FakeNative : public Native {
 public:
  std::vector<std::string> ops;
  std::vector<std::function<void(bool)>> starts;
  bool answer_at_once = true;
  bool can_turn = true;
  void Frames(const std::vector<Frame>& f) override { ops.push_back("frames " + Which(f)); }
  void Rest(const std::string& png) override { ops.push_back("rest " + png); }
  void Start(const std::vector<Frame>& f, std::function<void(bool)> done) override {
    ops.push_back("start " + Which(f));
    if (answer_at_once) {
      done(can_turn);
    } else {
      starts.push_back(done);
    }
  }
  void Stop(const std::string& png) override { ops.push_back("stop " + png); }
  static std::string Which(const std::vector<Frame>& f) {
    return f.size() == 1 && f[0][0] == 1 ? "dot" : "plain";
  }
};

struct SpinRig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  FakeNative native;
  std::vector<std::string> logs;
  int drawn = 0;
  std::unique_ptr<Spin> spin;
  SpinRig() {
    Spin::Config c;
    c.native = &native;
    c.rest = [](bool dot) { return std::string(dot ? "unread.png" : "plain.png"); };
    c.frames = [this](bool dot) {
      ++drawn;
      return std::vector<Frame>{Frame(1, dot ? 1 : 0)};
    };
    c.clock = clk;
    c.logf = [this](std::string_view l) { logs.emplace_back(l); };
    spin = std::make_unique<Spin>(c);
  }
  std::vector<std::string> Take() { return std::exchange(native.ops, {}); }
};

TEST(Spin, HeartbeatsSilenceAndStops) {
  SpinRig r;
  r.spin->SetWorking(true);
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"start plain"}));
  EXPECT_TRUE(r.spin->Turning());
  // Heartbeats every 30 s keep it turning; 120 s after the last it stops with its line.
  for (int i = 0; i < 6; ++i) {
    r.clk->Advance(seconds(30));
    r.spin->SetWorking(true);
  }
  EXPECT_TRUE(r.Take().empty());
  r.clk->Advance(seconds(119));
  EXPECT_TRUE(r.spin->Turning());
  r.clk->Advance(seconds(1));
  EXPECT_FALSE(r.spin->Turning());
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"stop plain.png", "rest plain.png"}));
  EXPECT_EQ(r.logs,
            (std::vector<std::string>{"tray: no word from the panel for 2m0s: the mark stops turning"}));
  // A heartbeat saying off stops at once and says nothing.
  r.logs.clear();
  r.spin->SetWorking(true);
  r.spin->SetWorking(false);
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"start plain", "stop plain.png", "rest plain.png"}));
  EXPECT_TRUE(r.logs.empty());
  r.clk->Advance(seconds(200));
  EXPECT_TRUE(r.Take().empty());
  // The link down, sign-out: a stop with its reason; signed in or an empty state is no stop.
  r.spin->SetWorking(true);
  r.spin->OnEvent("status.changed", R"({"auth":{"state":"signed_in"}})");
  r.spin->OnEvent("status.changed", R"({"auth":{"state":""}})");
  r.spin->OnEvent("status.changed", "not json");
  r.spin->OnLink("up");
  EXPECT_TRUE(r.spin->Turning());
  r.spin->OnEvent("status.changed", R"({"auth":{"state":"signed_out"}})");
  EXPECT_FALSE(r.spin->Turning());
  r.spin->SetWorking(true);
  r.spin->OnLink("down");
  EXPECT_FALSE(r.spin->Turning());
  EXPECT_EQ(r.logs, (std::vector<std::string>{"tray: the mark stops turning: signed out",
                                              "tray: the mark stops turning: the daemon link is down"}));
  // A stop while still logs nothing; the frames were drawn once.
  r.logs.clear();
  r.spin->Stop("the panel's page reloads");
  EXPECT_TRUE(r.logs.empty());
  EXPECT_EQ(r.drawn, 1);
}

TEST(Spin, ReduceMotionLateAnswersAndTheDot) {
  SpinRig r;
  // Reduce motion: heartbeats never start; on while turning stops it back to the resting icon.
  r.spin->SetReduce(true);
  r.spin->SetWorking(true);
  EXPECT_TRUE(r.Take().empty());
  r.spin->SetReduce(false);
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"start plain"}));
  r.spin->SetReduce(true);
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"stop plain.png", "rest plain.png"}));
  r.spin->SetReduce(false);
  r.Take();

  // The dot while turning: the frames are swapped and the caller leaves the icon; while still the
  // caller sets it.
  EXPECT_TRUE(r.spin->Rest(true));
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"frames dot"}));
  r.spin->SetWorking(false);
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"stop unread.png", "rest unread.png"}));
  EXPECT_FALSE(r.spin->Rest(false));
  EXPECT_TRUE(r.Take().empty());

  // A late answer: the start is answered after a stop and a new start; only the newest counts.
  r.native.answer_at_once = false;
  r.spin->SetWorking(true);
  r.spin->SetWorking(false);
  r.spin->SetWorking(true);
  ASSERT_EQ(r.native.starts.size(), 2u);
  r.native.starts[0](false);  // the old one's "no" changes nothing and logs nothing
  EXPECT_TRUE(r.spin->Turning());
  r.native.starts[1](true);
  EXPECT_TRUE(r.spin->Turning());
  r.native.starts[0](true);
  r.Take();
  r.spin->SetWorking(false);
  EXPECT_EQ(r.Take(), (std::vector<std::string>{"stop plain.png", "rest plain.png"}));

  // A start the layer cannot do: still, resting icon, the line once until the next stop.
  r.native.answer_at_once = true;
  r.native.can_turn = false;
  r.logs.clear();
  r.spin->SetWorking(true);
  r.spin->SetWorking(true);
  EXPECT_FALSE(r.spin->Turning());
  EXPECT_EQ(r.Take(),
            (std::vector<std::string>{"start plain", "rest plain.png", "start plain", "rest plain.png"}));
  EXPECT_EQ(r.logs.size(), 1u);
  r.spin->SetWorking(false);
  r.spin->SetWorking(true);
  EXPECT_EQ(r.logs.size(), 2u);
  EXPECT_EQ(
      r.logs[0],
      "tray: the menu-bar mark cannot turn (its button was not found: the item is hidden): it stays still");
}

TEST(TrayLayer, SwapsTheIconOnTheClockAndKeepsThePhase) {
  auto clk = std::make_shared<clock::ManualClock>();
  std::vector<std::string> set;
  bool shown = true;
  TrayLayer::Config c;
  c.set = [&](const std::string& png) { set.push_back(png); };
  c.shown = [&] { return shown; };
  c.clock = clk;
  TrayLayer layer(c);
  std::vector<Frame> plain = {TurnDraw(0, false), TurnDraw(1, false), TurnDraw(2, false)};
  std::vector<Frame> dot = {TurnDraw(0, true), TurnDraw(1, true), TurnDraw(2, true)};
  std::optional<bool> started;
  layer.Start(plain, [&](bool ok) { started = ok; });
  EXPECT_EQ(started, true);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(RestingPicture(set[0]), plain[0]);
  clk->Advance(kFrameEvery);
  clk->Advance(kFrameEvery);
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(RestingPicture(set[2]), plain[2]);
  EXPECT_EQ(layer.Index(), 2);
  // The dot set: the same index goes on.
  layer.Frames(dot);
  clk->Advance(kFrameEvery);
  EXPECT_EQ(RestingPicture(set.back()), dot[0]);
  clk->Advance(kFrameEvery);
  EXPECT_EQ(RestingPicture(set.back()), dot[1]);
  // Stop puts the resting icon back and the timer ends.
  layer.Stop("rest.png");
  EXPECT_EQ(set.back(), "rest.png");
  const size_t n = set.size();
  clk->Advance(seconds(5));
  EXPECT_EQ(set.size(), n);
  // No host shows the item: the start answers no.
  shown = false;
  started.reset();
  layer.Start(plain, [&](bool ok) { started = ok; });
  EXPECT_EQ(started, false);
  EXPECT_EQ(set.size(), n);
}

}  // namespace
}  // namespace quiv::shellspin
