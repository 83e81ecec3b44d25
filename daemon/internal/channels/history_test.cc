// Room history over the scripted room client: the page asked for, the one key step per page, the
// names and polls refreshed, the refusals, and the cut to the reply line.
#include <gtest/gtest.h>

#include "internal/channels/rooms_rig.h"
#include "internal/dm/poll.h"
#include "internal/dm/rules.h"
#include "internal/rpc/error.h"

namespace quiv::channels {
namespace {

using testutil::ReasonOf;
using testutil::RoomsRig;

nodeapi::ChannelsHistoryParams Ask(const std::string& room, std::optional<int64_t> limit = std::nullopt,
                                   std::optional<std::string> before = std::nullopt) {
  nodeapi::ChannelsHistoryParams p;
  p.channel_id = room;
  p.limit = limit;
  if (before) p.before = *before;
  return p;
}

std::vector<std::string> IDs(const std::vector<nodeapi::ChatMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.message_id);
  return out;
}

TEST(RoomHistory, AsksForTheLimitAndCursorTheCallGives) {
  struct Case {
    std::optional<int64_t> limit;
    std::optional<std::string> before;
    std::string mode, cursor;
    // The limit after clamping: absent, zero and negative all become 30, and 500 comes down to
    // 100.
    int want_limit;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "recent", "", 30},
      {0, std::nullopt, "recent", "", 30},
      {-5, std::nullopt, "recent", "", 30},
      {500, std::nullopt, "recent", "", 100},
      {7, std::nullopt, "recent", "", 7},
      {std::nullopt, std::string("123"), "before", "123", 30},
      {std::nullopt, std::string(""), "recent", "", 30},
      // Neither an id nor a time: the newest page, nothing filtered.
      {std::nullopt, std::string("soon"), "recent", "", 30},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps the list of requests at one and leaves no page edges from an
    // earlier case that could change the cursor.
    RoomsRig r;
    ASSERT_TRUE(r.Hold("5", 1));
    r.Page("5", {RoomsRig::Row("101", 1, "a"), RoomsRig::Row("102", 1, "b")});
    auto h = r.eng->History(base::Context(), Ask("5", c.limit, c.before));
    ASSERT_TRUE(h) << h.error().Text();
    auto asked = r.Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].room, "5");
    EXPECT_EQ(asked[0].mode, c.mode) << c.before.value_or("-");
    EXPECT_EQ(asked[0].cursor, c.cursor);
    EXPECT_EQ(asked[0].limit, c.want_limit);
    EXPECT_EQ(IDs(h->messages), (std::vector<std::string>{"101", "102"}));
    EXPECT_EQ(h->messages[1].text.value_or(""), "b");
  }
}

TEST(RoomHistory, PagesByTimeThroughEdgesHeldMessagesOrACutOff) {
  RoomsRig r;
  ASSERT_TRUE(r.Hold("5", 1));
  std::vector<dm::Row> rows;
  // Ten rows with ids rising one by one, so messages[2] below is row 103 and messages[9] is row
  // 110.
  for (int i = 101; i <= 110; ++i) rows.push_back(RoomsRig::Row(std::to_string(i), 1, "m"));
  // The last argument is the service's has_more, which History passes on as more.
  r.Page("5", rows, true);
  auto first = r.eng->History(base::Context(), Ask("5"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->more);
  ASSERT_EQ(first->messages.size(), 10u);

  // A time the page's edges recorded pages before that page's first message.
  r.eng->History(base::Context(), Ask("5", std::nullopt, first->messages[2].at));
  // A time past the recorded edges but among the held messages pages from the held one.
  r.eng->History(base::Context(), Ask("5", std::nullopt, first->messages[9].at));
  auto asked = r.Asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].mode, "before");
  // The time of row 103 lies inside the recorded page, so the cursor is that page's first id, 101,
  // and not 103 itself.
  EXPECT_EQ(asked[1].cursor, "101");
  EXPECT_EQ(asked[2].mode, "before");
  EXPECT_EQ(asked[2].cursor, "110");

  // A room with nothing recorded or held: the newest page, only what is older than the time.
  ASSERT_TRUE(r.Hold("6", 1));
  r.Page("6", {RoomsRig::Row("201", 1, "x"), RoomsRig::Row("202", 1, "y"), RoomsRig::Row("203", 1, "z")},
         true);
  // The time of row 202, as 202 seconds after the base second 1767225600. As a cutoff it keeps
  // only strictly older rows: 202 itself goes, 203 goes, and 201 stays.
  const std::string t202 = dm::Ts(base::FromUnixMillis((1767225600 + 202) * 1000LL));
  auto cut = r.eng->History(base::Context(), Ask("6", std::nullopt, t202));
  ASSERT_TRUE(cut);
  // No id could be found for the time, so the request carries no cursor and the cutoff is applied
  // to the reply instead.
  EXPECT_EQ(r.Asked().back().mode, "recent");
  EXPECT_EQ(IDs(cut->messages), (std::vector<std::string>{"201"}));
  EXPECT_TRUE(cut->more);
}

TEST(RoomHistory, OneKeyStepForTheHighestMissingEpoch) {
  RoomsRig r;
  // The server's wrap is of epoch 3; epoch 5 is nowhere to be had yet.
  r.Give("5", 3);
  r.Page("5", {RoomsRig::Row("101", 3, "three"), RoomsRig::Row("102", 5, "five"),
               RoomsRig::Row("103", 3, "again"), RoomsRig::Row("104", 5, "five more")});
  auto h = r.eng->History(base::Context(), Ask("5"));
  ASSERT_TRUE(h) << h.error().Text();
  // Two epochs are missing, yet OpenRowsAsk makes one EnsureEpoch call, for the higher. The fetch
  // brings epoch 3 before any row is opened, which is why the epoch 3 rows still read "ok".
  EXPECT_EQ(r.rest->Calls("wrap:5"), 1);
  // The step was for epoch 5: the server's epoch 3 did not bring it, so the members are asked.
  EXPECT_EQ(r.rest->Calls("request_key:5"), 1);
  ASSERT_EQ(h->messages.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ok", "three"}, {"key_missing", ""}, {"ok", "again"}, {"key_missing", ""}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(h->messages[i].decrypt.str(), want[i].first) << i;
    EXPECT_EQ(h->messages[i].text.value_or(""), want[i].second) << i;
  }
  // The top epoch is the highest one held, not the 5 that is still wanted.
  EXPECT_EQ(r.eng->TopEpoch("5"), 3);
}

TEST(RoomHistory, PlainRowsRunTheKeyStepOnlyInAKeylessRoom) {
  struct Case {
    bool key_held;
    int wraps, asks;
  };
  // Without a key, OpenRowsAsk calls EnsureEpoch for epoch 0, meaning any key: one fetch finds no
  // copy, and one ask follows. With epoch 1 held nothing is missing, so neither call is made.
  for (const Case c : {Case{false, 1, 1}, Case{true, 0, 0}}) {
    RoomsRig r;
    if (c.key_held) {
      ASSERT_TRUE(r.Hold("5", 1));
    }
    // Counted from here so that a wrap fetch made while setting up the held key does not enter the
    // result.
    const int before = r.rest->Calls("wrap:5");
    r.Page("5", {RoomsRig::Row("101", 0, "plain"), RoomsRig::Row("102", 0, "plain too")});
    auto h = r.eng->History(base::Context(), Ask("5"));
    ASSERT_TRUE(h);
    EXPECT_EQ(r.rest->Calls("wrap:5") - before, c.wraps) << c.key_held;
    EXPECT_EQ(r.rest->Calls("request_key:5"), c.asks) << c.key_held;
    // Unsealed rows come back as "failed" and without their text in both cases, even when the room
    // key is held.
    for (const auto& m : h->messages) {
      EXPECT_EQ(m.decrypt, "failed");
      EXPECT_FALSE(m.text);
    }
  }
}

TEST(RoomHistory, RefusalsAndErrors) {
  struct Case {
    std::optional<base::Error> rest_error;
    std::string want;
    bool retryable;
  };
  // A refusal becomes not_found through RoomErr; the other two go through the direct-message
  // mapping, where only the unreachable service is worth a retry.
  const Case cases[] = {
      {dm::kErrRefused, "not_found: that room is not one of yours", false},
      {dm::kErrUnreachable, "offline", true},
      {dm::kErrNotSignedIn, "session_expired", false},
  };
  for (const auto& c : cases) {
    RoomsRig r;
    r.rest->history_error = c.rest_error;
    auto h = r.eng->History(base::Context(), Ask("5"));
    ASSERT_FALSE(h);
    // Only the start of the text is compared, so for the last two cases the reason is pinned and
    // the wording after it is free.
    EXPECT_EQ(h.error().Text().substr(0, c.want.size()), c.want);
    EXPECT_EQ(rpc::AsError(h.error()).problem->retryable, c.retryable) << c.want;
  }
  // Neither call below reaches the service: the empty room id is refused before the key is looked
  // at, and the locked key before the request, so the history count ends at 0.
  RoomsRig r;
  auto empty = r.eng->History(base::Context(), Ask(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid params: channel_id is required");
  r.holder->Lock();
  auto locked = r.eng->History(base::Context(), Ask("5"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(ReasonOf(locked.error()), "key_locked");
  EXPECT_EQ(r.rest->Calls("history"), 0);
}

TEST(RoomHistory, OneMemberReadForUnknownSendersAndTheLastTenPolls) {
  RoomsRig r;
  ASSERT_TRUE(r.Hold("5", 1));
  r.rest->members["5"] = {{"7", "Seven", "", ""}, {"8", "Eight", "", ""}};
  std::vector<dm::Row> rows;
  const std::string poll = *dm::EncodePollBody("Lunch?", {"yes", "no"}, false);
  // Odd ids come from "7" and even ids from "8": twelve polls by two senders whose names are not
  // known yet.
  for (int i = 101; i <= 112; ++i)
    rows.push_back(RoomsRig::Row(std::to_string(i), 1, poll, i % 2 ? "7" : "8", "poll"));
  // Neither "42" nor "1" is in the member list, so if EnsureNames did not skip them the second
  // History call would read the members again.
  rows.push_back(RoomsRig::Row("113", 1, "mine", "42"));
  rows.push_back(RoomsRig::Row("114", 1, "from the Companion", "1"));
  r.Page("5", rows);
  dm::Tally t;
  t.options = 2;
  t.counts = {{"0", 3}};
  // All twelve polls have a tally waiting, so a missing vote count below can only come from the
  // cap on tally reads.
  for (int i = 101; i <= 112; ++i) r.rest->tallies[std::to_string(i)] = t;

  auto h = r.eng->History(base::Context(), Ask("5"));
  ASSERT_TRUE(h);
  EXPECT_EQ(r.rest->Calls("members"), 1);
  EXPECT_EQ(h->messages[0].from.name, "Seven");
  EXPECT_EQ(h->messages[1].from.name, "Eight");
  // With twelve polls and a cap of ten the two oldest are dropped, which leaves 103 to 112, asked
  // in page order.
  std::vector<std::string> want;
  for (int i = 103; i <= 112; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(r.rest->polled, want);
  ASSERT_TRUE(h->messages[2].poll);
  EXPECT_EQ(h->messages[2].poll->options[0].votes, 3);
  // Row 101 falls outside the cap, so it keeps its zero votes although a tally of 3 exists for it.
  EXPECT_EQ(h->messages[0].poll->options[0].votes, 0);

  // Every sender is known now, and the own atom and the Companion never need a name.
  r.eng->History(base::Context(), Ask("5"));
  EXPECT_EQ(r.rest->Calls("members"), 1);
}

TEST(RoomHistory, KeptInTheEngineAndCutToFitTheLine) {
  RoomsRig r;
  ASSERT_TRUE(r.Hold("5", 1));
  // 100 rows of 16 KB of text each: 1.6 MB, more than the line holds.
  std::vector<dm::Row> rows;
  // The line limit checked below is 1048576 bytes. 65 texts take 1040000 and 66 take 1056000, so
  // at most 65 rows can stay.
  for (int i = 101; i <= 200; ++i)
    rows.push_back(RoomsRig::Row(std::to_string(i), 1, std::string(16000, 'w')));
  // The service says there is nothing older, so more being true below can come only from the trim.
  r.Page("5", rows, false);
  auto h = r.eng->History(base::Context(), Ask("5", 100));
  ASSERT_TRUE(h);
  ASSERT_LT(h->messages.size(), 100u);
  ASSERT_GT(h->messages.size(), 50u);
  EXPECT_LE(nodeapi::Encode(*h).size(), 1u << 20);
  EXPECT_TRUE(h->more);  // the oldest were left for the next page
  EXPECT_EQ(h->messages.back().message_id, "200");
  // OpenRowsAsk keeps the page in the engine before History trims the reply, so all 100 rows are
  // held.
  EXPECT_EQ(r.eng->ThreadIDs("5").size(), 100u);
  auto warns = r.Warnings();
  ASSERT_FALSE(warns.empty());
  EXPECT_NE(warns.back().msg.find("cut to fit"), std::string::npos);
  // The warning may carry counts but no message text.
  EXPECT_EQ(warns.back().msg.find("wwww"), std::string::npos);
}

}  // namespace
}  // namespace quiv::channels
