#include "internal/socketlink/parking.h"

#include <gtest/gtest.h>

namespace quiv::socketlink {
namespace {

Pulse P(const std::string& id) {
  Pulse p;
  p.message_id = id;
  return p;
}

std::vector<std::string> Ids(const std::vector<Pulse>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.message_id);
  return out;
}

// The oldest pulse leaves: of its conversation past the conversation's bound, of all past the
// bound in all; a conversation whose pulses all left still waits until its wait ends.
TEST(Parking, TheOldestLeavesPastEitherBound) {
  Parking park(2, 3);
  EXPECT_TRUE(park.Park("a", P("a1")).first);
  EXPECT_FALSE(park.Park("a", P("a2")).first);
  EXPECT_TRUE(park.Park("b", P("b1")).dropped.empty());
  EXPECT_EQ(Ids(park.Park("b", P("b2")).dropped), std::vector<std::string>{"a1"});
  EXPECT_EQ(Ids(park.Park("c", P("c1")).dropped), std::vector<std::string>{"a2"});
  EXPECT_EQ(Ids(park.Park("b", P("b3")).dropped), std::vector<std::string>{"b1"});
  EXPECT_EQ(park.Size(), 3u);
  EXPECT_TRUE(park.Waiting("a"));
  EXPECT_TRUE(park.Take("a").empty());
  EXPECT_FALSE(park.Waiting("a"));
  EXPECT_EQ(Ids(park.Take("b")), (std::vector<std::string>{"b2", "b3"}));
  EXPECT_EQ(park.Size(), 1u);
  EXPECT_TRUE(park.Park("a", P("a3")).first);

  Parking full;
  std::size_t dropped = 0;
  for (int i = 0; i < 1100; ++i)
    dropped += full.Park("s" + std::to_string(i % 20), P(std::to_string(i))).dropped.size();
  EXPECT_EQ(full.Size(), Parking::kInAll);
  EXPECT_EQ(dropped, 1100 - Parking::kInAll);
  EXPECT_EQ(Ids(full.Take("s0")).front(), "80") << "the oldest of all left first";
}

}  // namespace
}  // namespace quiv::socketlink
