// The playout delay: series of the receiver's readings, one a tick on a manual clock, against the
// delays the engine sets and the ticks it sets them at.
#include <gtest/gtest.h>

#include <vector>

#include "internal/callrtc/playout.h"
#include "internal/clock/manual.h"

namespace quiv::callrtc {
namespace {

// `ticks` ticks with this jitter; `late` packets come late at the first of them; no stream at all
// when `none`; a new stream, its counts from zero, when `restart`.
struct Span {
  int ticks;
  double jitter_ms;
  uint64_t late = 0;
  bool none = false;
  bool restart = false;
};
struct Change {
  int tick;  // counted from 1
  int ms;
  bool operator==(const Change&) const = default;
};

std::vector<Change> Delays(const std::vector<Span>& series, Playout::Config c = {}) {
  auto clk = std::make_shared<clock::ManualClock>();
  std::vector<std::optional<Playout::Reading>> readings;
  Playout::Reading counts;
  for (const Span& s : series) {
    for (int i = 0; i < s.ticks; ++i) {
      if (s.none) {
        readings.push_back(std::nullopt);
        continue;
      }
      if (i == 0 && s.restart) counts = {};
      if (i == 0) {
        counts.late += s.late;
        counts.lost += s.late;
      }
      counts.jitter_ms = s.jitter_ms;
      readings.push_back(counts);
    }
  }
  int tick = 0;
  std::vector<Change> got;
  c.clock = clk;
  c.read = [&]() -> std::optional<Playout::Reading> {
    return tick < static_cast<int>(readings.size()) ? readings[tick] : std::nullopt;
  };
  c.apply = [&](int ms) { got.push_back({tick + 1, ms}); };
  auto p = Playout::Start(c);
  for (; tick < static_cast<int>(readings.size()); ++tick) clk->Advance(Playout::kTick);
  if (!got.empty()) EXPECT_EQ(p->DelayMs(), got.back().ms);
  p->Stop();
  return got;
}

std::string Show(const std::vector<Change>& v) {
  std::string out;
  for (const auto& c : v) out += "(" + std::to_string(c.tick) + ", " + std::to_string(c.ms) + " ms) ";
  return out.empty() ? "none" : out;
}

TEST(Playout, DelayFollowsTheJitter) {
  struct Row {
    const char* name;
    std::vector<Span> series;
    std::vector<Change> want;
  };
  // Ticks are half seconds; the first reading (tick 1) only sets where the counts stand, and a lower
  // delay waits 5 s after it.
  const std::vector<Row> rows = {
      {"loopback settles at the floor once, after the hold", {{40, 1.0}}, {{11, 20}}},
      {"jitter of a few ms settles a clear step lower", {{40, 7.0}}, {{11, 35}}},
      {"a jitter the start delay covers within a step changes nothing", {{40, 15.0}}, {}},
      {"no stream yet: the hold counts from the first reading", {{10, 0, 0, true}, {30, 1.0}}, {{21, 20}}},
      {"a late packet raises at once; lowering waits 10 s after it",
       {{13, 1.0}, {30, 1.0, 1}},
       {{11, 20}, {14, 40}, {34, 20}}},
      {"a burst in the jitter's estimate alone moves nothing", {{12, 1.0}, {4, 20.0}, {30, 1.0}}, {{11, 20}}},
      {"a jitter that lasts raises once half the window shows it; lowering waits till it is gone",
       {{12, 1.0}, {16, 20.0}, {30, 1.0}},
       {{11, 20}, {22, 75}, {39, 20}}},
      {"late packets at every tick climb by half again to the ceiling",
       {{1, 1.0}, {1, 1.0, 2}, {1, 1.0, 1}, {1, 1.0, 3}, {1, 1.0, 1}, {1, 1.0, 1}},
       {{2, 90}, {3, 135}, {4, 200}}},
      {"jitter creeping up moves the delay by clear steps, and down once the lower lasts",
       {{12, 1.0}, {12, 4.5}, {12, 8.0}, {30, 4.0}},
       {{11, 20}, {22, 30}, {34, 40}, {47, 25}}},
      {"a step more or a little less jitter than the delay covers moves nothing",
       {{40, 7.0}, {20, 8.5}, {20, 5.0}},
       {{11, 35}}},
      {"a jitter beyond the ceiling holds at the ceiling", {{2, 1.0}, {10, 90.0}}, {{4, 200}}},
      {"a new stream's counts starting again are not late packets",
       {{12, 1.0, 5}, {10, 1.0, 0, false, true}},
       {{11, 20}}},
  };
  for (const Row& r : rows) {
    const auto got = Delays(r.series);
    EXPECT_EQ(got, r.want) << r.name << ": " << Show(got);
  }
}

TEST(Playout, BoundsAndStop) {
  // Bounds of its own: the start is held inside them and the floor is theirs.
  Playout::Config c;
  c.start_ms = 300;
  c.min_ms = 40;
  c.max_ms = 120;
  EXPECT_EQ(Delays({{40, 1.0}}, c), (std::vector<Change>{{11, 40}}));

  // Stopped, it reads no more.
  auto clk = std::make_shared<clock::ManualClock>();
  int reads = 0;
  Playout::Config s;
  s.clock = clk;
  s.read = [&]() -> std::optional<Playout::Reading> {
    ++reads;
    return Playout::Reading{1.0, 0, 0};
  };
  auto p = Playout::Start(s);
  clk->Advance(Playout::kTick * 3);
  EXPECT_EQ(reads, 3);
  p->Stop();
  clk->Advance(Playout::kTick * 3);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(clk->Pending(), 0u);
}

}  // namespace
}  // namespace quiv::callrtc
