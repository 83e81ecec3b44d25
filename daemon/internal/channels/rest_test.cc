#include <gtest/gtest.h>

#include "internal/channels/rest.h"

namespace quiv::channels {
namespace {

TEST(RoomREST, UnreadCountsAddUpAndSkipWhatDoesNotQualify) {
  auto u = DecodeUnread(R"({"details":[{"senderID":"7","count":"3","isChannel":true},
    {"senderID":"7","count":2,"isChannel":true},{"senderID":"8","count":4,"isChannel":false}]})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->at("7"), 5);
  EXPECT_EQ(u->count("8"), 0u);
}

}  // namespace
}  // namespace quiv::channels
