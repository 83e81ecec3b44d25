#include "internal/calls/group.h"

#include <string>

#include <gtest/gtest.h>

namespace quiv::calls {
namespace {

TEST(GroupTest, RoomTokens) {
  const std::string origin = "wss://media.test:7880";
  const std::string good = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.c2lnbmF0dXJl_-";
  struct Row {
    std::string origin, url, token;
    bool ok;
  } rows[] = {
      {origin, origin, good, true},
      {origin, origin + "/", good, false},
      {origin, "wss://media.test", good, false},
      {origin, "ws://media.test:7880", good, false},
      {"", origin, good, BuiltInMediaOrigin() == origin},
      {origin, origin, "a.b", false},
      {origin, origin, "a..c", false},
      {origin, origin, "a.b.c.d", false},
      {origin, origin, "a.b.", false},
      {origin, origin, "a+b.c.d", false},
      {origin, origin, "a.b.c", true},
      {origin, origin, std::string(4092, 'a') + ".b.c", true},
      {origin, origin, std::string(4093, 'a') + ".b.c", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(TokenOK(r.origin, r.url, r.token), r.ok) << r.url << " " << r.token.substr(0, 20);
  if (BuiltInMediaOrigin().empty())
    EXPECT_FALSE(TokenOK("", "", good)) << "no origin: no URL is one this laptop joins";
}

}  // namespace
}  // namespace quiv::calls
