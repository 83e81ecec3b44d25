// The room REST client against the test cloud's scripted room over loopback TLS, with the real
// room-key store behind a real key holder: what the routes answer is what the client decodes, a
// member's wrap opens in the store, and the room's messages open with the keys it holds.
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/channels/rest.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_test_util.h"
#include "internal/dm/rest.h"
#include "internal/egress/egress.h"
#include "internal/envelope/error.h"
#include "internal/envelope/sealer.h"
#include "testing/cloud/dm_routes_more.h"
#include "testing/cloud/room_routes.h"

namespace quiv::channels {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Gives each test its own cloud, scripted room, key holder and REST client, all for account 42.
// SetUp starts the cloud and installs its routes first, then builds the client on the cloud's
// address and CA, and makes room 77 last. A test changes the room through `rooms`, reads the
// result through `rest`, and moves `clk` to let scripted delays pass. The id 42 ties the account,
// the client's sign-in, the holder and the room's user together, so it has to change in all of
// them at once.
class RoomsOverTheCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start({});
    ASSERT_TRUE(c) << c.error();
    cloud = std::move(*c);
    testcloud::InstallDMRoutesMore(*cloud, testcloud::InstallDMRoutes(*cloud));
    rooms = std::make_shared<testcloud::Rooms>(cloud.get(), clk);
    rooms->Install();
    std::string priv(32, 'u');
    cloud->state().With([&](testcloud::Data& d) {
      d.accounts["42"].id = "42";
      // The account publishes the public half of the same 32 bytes the holder is unlocked with
      // below; the two must stay a pair for wraps made for 42 to open.
      d.accounts["42"].encryption_key_b64 = base::Base64StdEncode(*keys::BoxPublicKey(priv));
    });
    holder = dm::testutil::UnlockedHolder(priv, 42);
    auto auth = std::make_shared<dm::testutil::CloudAuth>(cloud.get(), "42");
    egress::Options eo;
    eo.timeout = 15s;
    // The client reaches the cloud over TLS, so the cloud's own CA has to be among its roots.
    eo.extra_roots_pem = cloud->CaPem();
    rest = std::make_shared<HTTP>(
        std::make_shared<dm::HTTP>(cloud->Url("api", true), auth, std::make_shared<egress::HttpClient>(eo)));
    testcloud::RoomSpec s;
    s.id = "77";
    s.name = "Makers";
    s.owner = "8";
    s.user = "42";
    s.members = {{"8", "Bea", "https://pics.test/bea.png", ""}, {"9", "Cy", "", ""}, {"1", "", "", "ai"}};
    s.last_ms = 1'800'000'000'000;
    s.portrait = "https://pics.test/room.png";
    s.portrait_thumb = "https://pics.test/room-thumb.png";
    ASSERT_TRUE(rooms->Make(s));
  }

  // Counts what reached the server, which tells a refusal made inside the client from one the
  // server answered.
  size_t Calls(std::string_view path, std::string_view method) {
    return cloud->Requests("api", path, method).size();
  }

  base::Context ctx = base::Context::Background();
  // Shared with the scripted room, so advancing it here is what makes a delayed key answer fall
  // due.
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  // `rooms` gets a raw pointer to this. Members are destroyed in reverse order, so the fixture
  // lets go of `rooms` before the cloud goes.
  std::unique_ptr<testcloud::Cloud> cloud;
  std::shared_ptr<testcloud::Rooms> rooms;
  std::shared_ptr<keys::MemoryHolder> holder;
  std::shared_ptr<HTTP> rest;
};

TEST_F(RoomsOverTheCloud, TheClientReadsTheScriptedRoom) {
  auto list = rest->Channels(ctx);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const Room& r = (*list)[0];
  EXPECT_EQ(r.id, "77");
  EXPECT_EQ(r.name, "Makers");
  EXPECT_EQ(r.owner_id, "8");
  EXPECT_EQ(r.last_ms, 1'800'000'000'000);
  // With both pictures scripted, the client takes the thumbnail rather than the full portrait.
  EXPECT_EQ(r.portrait, "https://pics.test/room-thumb.png");
  // Three members are scripted but four are read: one entry comes ahead of them, which puts Bea at
  // index 1 and the ai member at index 3.
  ASSERT_EQ(r.members.size(), 4u);
  EXPECT_EQ(r.members[1].id, "8");
  EXPECT_EQ(r.members[1].name, "Bea");
  EXPECT_EQ(r.members[1].avatar, "https://pics.test/bea.png");
  EXPECT_EQ(r.members[3].role, "ai");

  // Member data that is no list keeps the room, with no members.
  rooms->SetMembersData("77", Json("not a list"));
  list = rest->Channels(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].members.empty());

  auto members = rest->Members(ctx, "77");
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(members->size(), 4u);
  // Room 78 was never made: the client reports a refusal, not an empty list.
  auto other = rest->Members(ctx, "78");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(dm::kErrRefused)) << other.error();

  // Posts messages 101, 102 and 103 under epochs 1, 2 and 3, so a row's epoch also tells which
  // message it is.
  for (int i = 1; i <= 3; ++i)
    ASSERT_FALSE(rooms->Posted({"77", "8", "m" + std::to_string(i), i, std::to_string(100 + i)}).is_null());
  // The two newest of three come back oldest first, 102 then 103 (epoch 3). 101 is left over,
  // hence has_more, while total_count covers all three.
  auto page = rest->History(ctx, "77", "recent", "", 2);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[0].message_id, "102");
  EXPECT_EQ(page->rows[1].enc_version, 3);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->total_count, 3);
  // The cursor is exclusive: before 102 leaves just 101, and nothing older remains.
  page = rest->History(ctx, "77", "before", "102", 30);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].message_id, "101");
  EXPECT_FALSE(page->has_more);

  rooms->SetUnread("77", 4);
  rooms->SetUnreadExtras({{{"senderID", "77"}, {"count", "3"}, {"isChannel", true}},
                          {{"senderID", "77"}, {"count", "abc"}, {"isChannel", true}},
                          {{"senderID", "77"}, {"count", -3}, {"isChannel", true}},
                          {{"senderID", "7"}, {"count", 2}, {"isChannel", false}}});
  auto unread = rest->Unread(ctx);
  ASSERT_TRUE(unread) << unread.error();
  // The room's own 4 and the extra "3", a number sent as a string, add up to 7. The "abc" and -3
  // entries add nothing, and the entry for 7 is dropped because it is not a channel.
  EXPECT_EQ(*unread, (std::map<std::string, int64_t>{{"77", 7}}));

  ASSERT_TRUE(rest->SetChannelMute(ctx, "77", true));
  auto mutes = rest->ChannelMutes(ctx);
  ASSERT_TRUE(mutes);
  EXPECT_EQ(*mutes, std::vector<std::string>{"77"});
  // Room ids that are no positive decimal never reach the server.
  for (const char* bad : {"..", "0", "abc", "-5"}) {
    auto st = rest->SetChannelMute(ctx, bad, true);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(dm::kErrRefused)) << bad;
  }
  // The one PUT is the valid mute of room 77. The error kind alone would not prove this, since a
  // server's refusal reads as kErrRefused too.
  EXPECT_EQ(Calls("/api/me/mutes", "PUT"), 1u);
}

// Follows one room's key through its states: no wrap yet, epoch 2 held, epoch 3 fetched after a
// request, a request nobody can answer, and a remade room whose epoch 2 clashes with the held one.
TEST_F(RoomsOverTheCloud, AMembersWrapOpensInTheRoomKeyStore) {
  auto none = rest->Wrap(ctx, "77");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(dm::kErrNotFound)) << none.error();

  // Member 8 wraps the epoch 2 key for 42; an empty string means it worked.
  ASSERT_EQ(rooms->Wrap("77", "8", "42", 2), "");
  auto w = rest->Wrap(ctx, "77");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->key_version, 2);
  envelope::Channels store(holder.get());
  auto added = store.AddWrap("77", *w);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(store.Epochs("77"), std::vector<int64_t>{2});

  Json two = rooms->Posted({"77", "9", "under two", 2, "201"});
  // Sealed under epoch 3 before the client has that key; the same ciphertext fails to open now and
  // opens once the second wrap is added.
  Json three = rooms->Posted({"77", "9", "under three", 3, "202"});
  auto opened = store.OpenRoom("77", two["message"].get<std::string>(), two["iv"].get<std::string>(), 2);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "under two");
  EXPECT_FALSE(store.OpenRoom("77", three["message"].get<std::string>(), three["iv"].get<std::string>(), 3));

  // A member answers a key request after 30 s on the clock: the highest epoch arrives.
  rooms->Answer("77", {testcloud::KeyAnswer::Kind::kAfter, 30s, "9", 0});
  ASSERT_TRUE(rest->RequestKey(ctx, "77"));
  // The request was accepted, but the clock has not moved, so the server still hands out the old
  // wrap.
  EXPECT_EQ(rest->Wrap(ctx, "77")->key_version, 2);
  clk->Advance(30s);
  w = rest->Wrap(ctx, "77");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->key_version, 3);
  ASSERT_TRUE(store.AddWrap("77", *w));
  // Adding epoch 3 keeps epoch 2, so older messages stay readable.
  EXPECT_EQ(store.Epochs("77"), (std::vector<int64_t>{2, 3}));
  opened = store.OpenRoom("77", three["message"].get<std::string>(), three["iv"].get<std::string>(), 3);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "under three");

  // Nobody holds the key: the client hears "not found".
  rooms->Answer("77", {testcloud::KeyAnswer::Kind::kNotFound});
  auto asked = rest->RequestKey(ctx, "77");
  ASSERT_FALSE(asked);
  EXPECT_TRUE(asked.error().Is(dm::kErrNotFound)) << asked.error();
  // The failed request is counted too: one ask before the clock moved, one just now.
  EXPECT_EQ(rooms->Requests().size(), 2u);

  // The room made again has new keys: the server's epoch 2 is another key than the held one.
  testcloud::RoomSpec again;
  again.id = "77";
  again.user = "42";
  again.members = {{"8", "Bea", "", ""}};
  ASSERT_TRUE(rooms->Make(again));
  ASSERT_EQ(rooms->Wrap("77", "8", "42", 2), "");
  auto clash = store.AddWrap("77", *rest->Wrap(ctx, "77"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(envelope::kErrEpochConflict)) << clash.error();
  // Opening the earlier ciphertext again shows the refused wrap did not replace the key; had it
  // done so, messages sealed under the first epoch 2 would no longer open.
  opened = store.OpenRoom("77", two["message"].get<std::string>(), two["iv"].get<std::string>(), 2);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "under two");  // the held key stayed
}

}  // namespace
}  // namespace quiv::channels
