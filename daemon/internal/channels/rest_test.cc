// The room REST client's decoders over replies of every shape the service writes, and the requests
// it refuses to send.
#include "internal/channels/rest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/dm/helpers.h"

namespace quiv::channels {
namespace {

using Json = nlohmann::json;

TEST(RoomREST, UnreadCountsAddUpAndSkipWhatDoesNotQualify) {
  // Room 7 comes once with quoted and once with bare values, giving 3 + 2 = 5. Room 13 starts at
  // the int64 maximum and must stay there when 9 more are added.
  auto u = DecodeUnread(R"({"details":[
    {"senderID":"7","count":"3","isChannel":true},
    {"senderID":7,"count":2,"isChannel":true},
    {"senderID":"8","count":4,"isChannel":false},
    {"senderID":"9","count":0,"isChannel":true},
    {"senderID":"10","count":-3,"isChannel":true},
    {"senderID":"11","count":"abc","isChannel":true},
    {"senderID":"12","count":" 6 ","isChannel":true},
    {"senderID":"","count":5,"isChannel":true},
    {"senderID":"13","count":9223372036854775807,"isChannel":true},
    {"senderID":"13","count":9,"isChannel":true},
    "not an entry"]})");
  ASSERT_TRUE(u);
  // Comparing the whole map also proves that skipped entries leave no key behind, not even one
  // with a zero count.
  EXPECT_EQ(*u, (std::map<std::string, int64_t>{{"7", 5}, {"12", 6}, {"13", INT64_MAX}}));
}

TEST(RoomREST, RoomListEntries) {
  Json rooms = Json::array();
  // Each room gets its place in the list as id, counted from 1, unless the extra fields bring
  // their own `channel_id`, which update() writes over it.
  auto room = [&](Json extra) {
    Json r = {{"channel_id", std::to_string(rooms.size() + 1)}, {"name", "room"}};
    r.update(extra);
    rooms.push_back(r);
  };
  room({{"last_message_time", nullptr}});
  room({{"last_message_time", ""}});
  room({{"last_message_time", "yesterday-ish"}});
  // Seconds as a number here and milliseconds as text in the next room name the same instant, so
  // both must give the same last_ms.
  room({{"last_message_time", 1767225600}});
  room({{"last_message_time", "1767225600000"}});
  room({{"group_portrait_thumbnail_url", "https://p/t"}, {"group_portrait_url", "https://p/f"}});
  room({{"group_portrait_url", "https://p/f"}});
  room({{"membersData", Json{{"not", "a list"}}}});
  room({{"membersData",
         Json::array({{{"user_id", ""}, {"userId", 44}, {"username", "ana"}, {"role", "AI"}}})}});
  // This room and the next are dropped, so later results move up by two: the twelfth room added is
  // g[9] and the thirteenth g[10].
  room({{"channel_id", ""}});
  room({{"channel_id", std::string(129, '1')}});
  room({{"name", std::string(130, 'n')}});
  room({{"name", "NAME"}});
  std::string body = Json{{"channels", rooms}}.dump();
  // The bad byte is put in after dump(), which would throw on invalid UTF-8. The upper-case marker
  // can't be confused with the lower-case "name" keys.
  body.replace(body.find("NAME"), 4, "bad \xff byte");
  auto got = DecodeChannels(body);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 11u);  // the empty and the over-long ids are dropped
  const auto& g = *got;
  EXPECT_EQ(g[0].last_ms, 0);
  EXPECT_EQ(g[1].last_ms, 0);
  EXPECT_EQ(g[2].last_ms, 0);
  EXPECT_EQ(g[3].last_ms, 1767225600000);
  EXPECT_EQ(g[4].last_ms, g[3].last_ms);
  EXPECT_EQ(g[5].portrait, "https://p/t");
  EXPECT_EQ(g[6].portrait, "https://p/f");
  EXPECT_TRUE(g[7].members.empty());
  ASSERT_EQ(g[8].members.size(), 1u);
  // The empty `user_id` is passed over for `userId`, whose number is read as text.
  EXPECT_EQ(g[8].members[0].id, "44");
  EXPECT_EQ(g[8].members[0].name, "ana");
  EXPECT_EQ(g[8].members[0].role, "AI");
  // A name of 130 letters is cut to 120.
  EXPECT_EQ(g[9].name, std::string(120, 'n'));
  EXPECT_EQ(g[10].name.find('\xff'), std::string::npos);
}

TEST(RoomREST, MembersDataMustBeAListOfRows) {
  // "[1,2]" is a proper list, but its rows are no objects; the empty text is what a missing field
  // looks like.
  for (std::string_view raw : {R"({"user_id":1})", R"("text")", "[1,2]", "null", ""})
    EXPECT_FALSE(DecodeMembersData(raw)) << raw;
  auto ok =
      DecodeMembersData(R"([{"id":5,"displayName":"","display_name":"","username":"u5","avatarImage":"a"}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].id, "5");
  EXPECT_EQ((*ok)[0].name, "u5");
  EXPECT_EQ((*ok)[0].avatar, "a");
}

TEST(RoomREST, UsersWinOverMembersWhenNotEmpty) {
  auto both = DecodeMembers(R"({"users":[{"user_id":"1","username":"a"}],"members":[{"user_id":"2"}]})");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].id, "1");
  // The empty `users` list must not hide the two rows in `members`.
  auto fallback = DecodeMembers(R"({"users":[],"members":[{"user_id":"2"},{"username":"no id"}]})");
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->size(), 2u);  // no row is dropped here
  EXPECT_EQ((*fallback)[1].id, "");
}

TEST(RoomREST, HistoryTakesConversationElseMessages) {
  auto conv = DecodeChannelHistory(
      R"({"conversation":[{"message_id":1}],"messages":[{"message_id":2},{"message_id":3}],
          "pagination":{"hasMoreBefore":true,"oldestMessageId":1}})");
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->rows.size(), 1u);
  EXPECT_EQ(conv->rows[0].message_id, "1");
  // The paging flag must survive the exchange of `messages` rows for the `conversation` row.
  EXPECT_TRUE(conv->has_more);
  auto msgs = DecodeChannelHistory(R"({"conversation":[],"messages":[{"message_id":2}]})");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->rows.size(), 1u);
  EXPECT_EQ(msgs->rows[0].message_id, "2");
}

TEST(RoomREST, IncompleteKeyRecordsReadAsNotFound) {
  // The bodies below each spoil this record in one way, except the last two, which hold no record
  // at all. A quoted version "3" counts as missing too.
  const char* complete = R"({"encryptedKey":"a","iv":"b","keyVersion":3,"senderPublicKey":"c"})";
  auto w = DecodeWrap(complete);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->key_version, 3);
  for (const char* body :
       {R"({"encryptedKey":"a","iv":"b","keyVersion":0,"senderPublicKey":"c"})",
        R"({"encryptedKey":"a","keyVersion":3,"senderPublicKey":"c"})",
        R"({"encryptedKey":"a","iv":"b","keyVersion":"3","senderPublicKey":"c"})",
        R"({"encryptedKey":"a","iv":"b","keyVersion":-1,"senderPublicKey":"c"})", "[]", ""}) {
    auto bad = DecodeWrap(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().Is(dm::kErrNotFound)) << body;
  }
}

TEST(RoomREST, TwentyThousandRoomsDecode) {
  std::string body = "{\"channels\":[";
  for (int i = 1; i <= 20000; ++i) {
    if (i > 1) body += ',';
    // Ids are bare numbers here, and `membersData` is a quoted text rather than a list.
    body += "{\"channel_id\":" + std::to_string(i) + ",\"name\":\"room " + std::to_string(i) +
            "\",\"membersData\":\"[]\"}";
  }
  body += "]}";
  auto got = DecodeChannels(body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 20000u);
  // With the count above, the last id shows that the list was read to its end and in order.
  EXPECT_EQ(got->back().id, "20000");
}

// An auth source that counts how often a request would have been made.
class CountingAuth : public socketlink::Auth {
 public:
  int asked = 0;
  std::optional<socketlink::Creds> GetCreds() override {
    // Without credentials the client stops with kErrNotSignedIn, so the test needs no server.
    ++asked;
    return std::nullopt;
  }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override { return {}; }
};

TEST(RoomREST, IDsThatCannotStandInAPathAreRefusedWithoutARequest) {
  auto auth = std::make_shared<CountingAuth>();
  HTTP http(std::make_shared<dm::HTTP>("http://127.0.0.1:9", auth, nullptr));
  // ".." and "5/6" would change the path itself; the others are not positive decimal numbers.
  for (std::string room : {"..", "abc", "0", "-4", "5/6", ""}) {
    SCOPED_TRACE(room);
    auto w = http.Wrap(base::Context(), room);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(dm::kErrRefused));
    auto m = http.SetChannelMute(base::Context(), room, true);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(dm::kErrRefused));
  }
  // Zero means that each refusal came before credentials were even asked for. It must be checked
  // before the good id below, which raises the counter.
  EXPECT_EQ(auth->asked, 0);
  // A good id gets as far as the credentials.
  EXPECT_TRUE(http.Wrap(base::Context(), "42").error().Is(dm::kErrNotSignedIn));
  EXPECT_GT(auth->asked, 0);
}

}  // namespace
}  // namespace quiv::channels
