#include "internal/calls/group.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/calls/call.h"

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

namespace quiv::calls {
namespace {

// The covering rule: whether the held key already keeps a leaver out.
TEST(GroupTest, TheCoveringRule) {
  const Time t0 = Time(std::chrono::seconds(1'000'000));
  using std::chrono::seconds;
  struct Row {
    std::string what;
    bool owner;
    std::string key_owner;
    std::int64_t epoch, self_made, left;
    bool wrapped, owner_leaves;
    Time seen;
    bool covered;
  } rows[] = {
      {"owner: left before its own epoch, not sealed for", true, "42", 2, 2, 1, false, false, t0, true},
      {"owner: its epoch was sealed for the leaver", true, "42", 2, 2, 1, true, false, t0, false},
      {"owner: left in its own epoch", true, "42", 2, 2, 2, false, false, t0, false},
      {"owner: never minted", true, "7", 2, -1, 1, false, false, t0, false},
      {"waiter: left before another's epoch", false, "7", 3, -1, 2, false, false, t0, true},
      {"waiter: that epoch's owner leaves too", false, "7", 3, -1, 2, false, true, t0, false},
      {"waiter: its own epoch, not sealed for", false, "42", 3, 3, 2, false, false, t0, true},
      {"waiter: its own epoch, sealed for", false, "42", 3, 3, 2, true, false, t0, false},
      {"waiter: another rotated just as it left", false, "7", 3, -1, 3, false, false, t0 + seconds(3), true},
      {"waiter: more than 5 s after that rotation", false, "7", 3, -1, 3, false, false, t0 + seconds(6),
       false},
      {"waiter: missed before that rotation", false, "7", 3, -1, 3, false, false, t0 - seconds(1), false},
  };
  for (const auto& r : rows) {
    GroupState g;
    g.owner = r.key_owner;
    g.epoch = r.epoch;
    g.self_made = r.self_made;
    g.adopted_at = t0;
    if (r.wrapped) g.self_wrapped.insert("60");
    std::set<std::string> leavers{"60"};
    if (r.owner_leaves) leavers.insert(r.key_owner);
    EXPECT_EQ(Covers(g, "42", r.owner, leavers, "60", r.left, r.seen), r.covered) << r.what;
  }
}

}  // namespace
}  // namespace quiv::calls
