#include <gtest/gtest.h>

#include "internal/channels/engine.h"

namespace quiv::channels {
namespace {

TEST(RoomTiming, OnlyJitterGivesEveryDefault) {
  Timing t;
  t.jitter = 0.5;
  Timing r = Timing::Resolve(t);
  EXPECT_EQ(r.refetch_min, std::chrono::seconds(20));
  EXPECT_DOUBLE_EQ(r.jitter, 0.2);
}

}  // namespace
}  // namespace quiv::channels
