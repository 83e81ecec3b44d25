// The scripted room of the test cloud, over real loopback HTTPS and the social websocket: the room
// routes answer the shapes the room client reads, a member's wrap opens with the user's own key
// (libsodium here, nothing of the daemon), key requests are answered on the injected clock, and the
// room frames reach a socket client.
#include <sodium.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/clock/manual.h"
#include "internal/egress/egress.h"
#include "internal/egress/websocket.h"
#include "testing/cloud/dm_routes_more.h"
#include "testing/cloud/room_routes.h"
#include "testing/cloud/social.h"

namespace quiv::testcloud {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// libsodium takes unsigned bytes while the tests hold theirs in std::string. The pointer is a
// view: it holds only while the string lives and is not resized.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Each test gets its own cloud, with user 42 signed in and room 77 owned by member 8. The private
// key stays in the fixture and only the public one is published, so a wrap that opens was sealed
// for this user.
class RoomCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure. SetUp runs again for each test in the process, so 1 has to pass too.
    ASSERT_EQ(sodium_init() < 0, false);
    auto c = Cloud::Start({});
    ASSERT_TRUE(c) << c.error().what();
    cloud = std::move(*c);
    InstallDMRoutesMore(*cloud, InstallDMRoutes(*cloud));
    rooms = std::make_shared<Rooms>(cloud.get(), clock);
    rooms->Install();
    // crypto_box_keypair takes no lengths and writes exactly these many bytes, so both strings
    // need their full size before the call.
    pub.assign(crypto_box_PUBLICKEYBYTES, '\0');
    priv.assign(crypto_box_SECRETKEYBYTES, '\0');
    crypto_box_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                       reinterpret_cast<unsigned char*>(priv.data()));
    Account a;
    a.id = "42";
    a.encryption_key_b64 = base::Base64StdEncode(pub);
    cloud->state().AddAccount(a);
    token = cloud->state().IssueSession("42");
    RoomSpec s;
    s.id = "77";
    s.name = "Makers";
    s.owner = "8";
    s.user = "42";
    // The user is not listed here, yet the room's member data counts them: two scripted members
    // make three rows.
    s.members = {{"8", "Bea", "https://pics.test/bea.png", ""}, {"9", "Cy", "", ""}};
    // The same moment as the manual clock's start, in milliseconds: 1'800'000'000 s times 1000.
    s.last_ms = 1'800'000'000'000;
    s.portrait = "https://pics.test/room.png";
    s.portrait_thumb = "https://pics.test/room-thumb.png";
    ASSERT_TRUE(rooms->Make(s));
    egress::Options o;
    // The loopback cloud serves HTTPS under its own authority, which the client has to be given as
    // an extra root.
    o.extra_roots_pem = cloud->CaPem();
    http = std::make_unique<egress::HttpClient>(o);
  }

  // The answer's status and its body as JSON.
  std::pair<int, json> Call(const std::string& method, const std::string& target, const json& body = nullptr,
                            bool auth = true) {
    egress::Request r;
    r.method = method;
    r.url = cloud->Url("api", true) + target;
    if (auth) r.headers.emplace_back("Authorization", "Bearer " + token);
    // A null body means no body at all and no Content-Type. An empty JSON object would be sent as
    // "{}".
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    auto res = http->Do(base::Context::Background(), r);
    // A transport failure has no HTTP status. Status 0 matches no expectation, so the test fails
    // on its status check.
    if (!res) return {0, nullptr};
    // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, and the
    // status can still be checked.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Opens a wrap with the user's own secret key; the room key's bytes, or "".
  std::string OpenWrap(const json& w) {
    // A missing member becomes "" here and is caught by the length checks below. The argument
    // itself must be an object, since value() throws on anything else.
    auto box = base::Base64StdDecode(w.value("encryptedKey", ""));
    auto nonce = base::Base64StdDecode(w.value("iv", ""));
    auto from = base::Base64StdDecode(w.value("senderPublicKey", ""));
    // libsodium reads the nonce and key at fixed lengths without being told their size, so both
    // are checked first. The check on the box also keeps the subtraction below from wrapping
    // around.
    if (!box || !nonce || !from || box->size() < crypto_box_MACBYTES ||
        nonce->size() != crypto_box_NONCEBYTES || from->size() != crypto_box_PUBLICKEYBYTES)
      return "";
    std::string text(box->size() - crypto_box_MACBYTES, '\0');
    // Opening needs the sender's public key and the user's private one. A result other than 0
    // means the box was not sealed between these two keys under this nonce, or was altered.
    if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(text.data()), U(*box), box->size(), U(*nonce),
                             U(*from), U(priv)) != 0)
      return "";
    // The sealed text is itself base64, so a second decode gives the raw key. A 32-byte key
    // travels as 44 characters and, with the 16-byte MAC, as a box of 60 bytes.
    return base::Base64StdDecode(text).value_or("");
  }

  // Time for the rooms moves only when a test calls Advance, so a wait of two hours costs no real
  // time.
  std::shared_ptr<clock::ManualClock> clock =
      std::make_shared<clock::ManualClock>(base::FromUnixSeconds(1'800'000'000));
  // Rooms is built on the raw pointer to this cloud. Members are destroyed in reverse order, so
  // the fixture lets go of rooms before the cloud goes.
  std::unique_ptr<Cloud> cloud;
  std::shared_ptr<Rooms> rooms;
  std::unique_ptr<egress::HttpClient> http;
  std::string pub, priv, token;
};

// Opens a room message with the room's symmetric key, where OpenWrap uses the user's key pair.
// Every failure gives "", so the tests use texts that are not empty. The key's length is not
// checked here: it must be the 32 bytes that crypto_secretbox reads.
std::string SecretOpen(const std::string& content_b64, const std::string& iv_b64, const std::string& key) {
  auto box = base::Base64StdDecode(content_b64);
  auto nonce = base::Base64StdDecode(iv_b64);
  if (!box || !nonce || box->size() < crypto_secretbox_MACBYTES ||
      nonce->size() != crypto_secretbox_NONCEBYTES)
    return "";
  // The box is the text plus a 16-byte MAC: "hello 3" has 7 bytes and arrives as 23.
  std::string out(box->size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), U(*box), box->size(),
                                 U(*nonce), U(key)) != 0)
    return "";
  return out;
}

TEST_F(RoomCloud, ListAndMembersAnswerTheirShapes) {
  auto [st, list] = Call("GET", "/channels/list?user_id=42");
  ASSERT_EQ(st, 200) << list.dump();
  ASSERT_EQ(list["channels"].size(), 1u);
  const json& r = list["channels"][0];
  // Ids are given to RoomSpec as text but leave the routes as JSON numbers, which is why 77, 8 and
  // 42 are compared as numbers.
  EXPECT_EQ(r["channel_id"], 77);
  EXPECT_EQ(r["name"], "Makers");
  EXPECT_EQ(r["owner_id"], 8);
  EXPECT_EQ(r["last_message_time"], 1'800'000'000'000);
  EXPECT_EQ(r["group_portrait_thumbnail_url"], "https://pics.test/room-thumb.png");
  EXPECT_EQ(r["group_portrait_url"], "https://pics.test/room.png");
  ASSERT_TRUE(r["membersData"].is_array());
  ASSERT_EQ(r["membersData"].size(), 3u);  // the user and the two scripted members
  EXPECT_EQ(r["membersData"][0]["user_id"], 42);
  EXPECT_EQ(r["membersData"][1]["display_name"], "Bea");
  EXPECT_EQ(r["membersData"][1]["avatar_image"], "https://pics.test/bea.png");

  auto [ust, users] = Call("GET", "/channels/users?channel_id=77&user_id=42");
  ASSERT_EQ(ust, 200);
  EXPECT_EQ(users["users"].size(), 3u);
  // The member rows come under "users". "members" is present too, as an empty list.
  EXPECT_TRUE(users["members"].is_array() && users["members"].empty());

  // Member data that is no list reaches the room list as it is; the member list keeps its rows.
  rooms->SetMembersData("77", json("not a list"));
  EXPECT_EQ(Call("GET", "/channels/list?user_id=42").second["channels"][0]["membersData"], "not a list");
  EXPECT_EQ(Call("GET", "/channels/users?channel_id=77&user_id=42").second["users"].size(), 3u);

  // Long lists: bare rooms join after the scripted one, in the order made.
  rooms->MakeBare("42", "9", 3);
  auto more = Call("GET", "/channels/list?user_id=42").second["channels"];
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(more[3]["channel_id"], 93);
}

TEST_F(RoomCloud, RefusalsMatchWhatTheClientMaps) {
  // Room 78 is not made by the fixture, so it plays the room the user is not in. The answer for it
  // is 403, while 404 is kept for a room of the user that holds no wrap for them.
  struct Case {
    const char* method;
    std::string target;
    bool auth;
    int want;
  } cases[] = {
      {"GET", "/channels/list?user_id=42", false, 401},
      {"GET", "/channels/list?user_id=9", true, 403},                  // another user's list
      {"GET", "/channels/users?channel_id=78&user_id=42", true, 403},  // not a room of the user
      {"GET", "/getChannelConversation?channelId=78&userId=42&mode=recent&limit=5", true, 403},
      {"GET", "/auth/channel-key/78", true, 403},
      {"GET", "/auth/channel-key/..", true, 403},
      {"GET", "/auth/channel-key/77", true, 404},  // a room of the user, but no wrap left for them
      {"GET", "/unread-data/9", true, 403},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.target, nullptr, c.auth).first, c.want) << c.target;
  EXPECT_EQ(Call("POST", "/channels/request-key", json{{"channelId", 77}}).first,
            400);  // a number, not a text
  EXPECT_EQ(Call("POST", "/channels/request-key", json{{"channelId", "78"}}).first, 403);
  // Neither refused request is recorded, so Requests() lists only those that passed the body and
  // membership checks.
  EXPECT_TRUE(rooms->Requests().empty());
}

TEST_F(RoomCloud, HistoryPagesUnreadAndMutes) {
  // Message i goes under epoch i with id 100 + i, so ids 101 to 103 each need a different room
  // key. Member 9 sends the second, member 8 the others.
  for (int i = 1; i <= 3; ++i) {
    Rooms::Post p{"77", i == 2 ? "9" : "8", "hello " + std::to_string(i), i, std::to_string(100 + i)};
    ASSERT_FALSE(rooms->Posted(p).is_null());
  }
  // Epoch 0 in a post means plain text: the row is marked as not encrypted and names no version.
  // In Wrap, 0 means the highest epoch instead.
  ASSERT_FALSE(rooms->Posted({"77", "8", "plain words", 0, "104"}).is_null());
  // "recent" with limit 2 takes the newest two of the four messages but lists them oldest first:
  // 103, then 104.
  auto [st, page] = Call("GET", "/getChannelConversation?channelId=77&userId=42&mode=recent&limit=2");
  ASSERT_EQ(st, 200) << page.dump();
  ASSERT_EQ(page["conversation"].size(), 2u);
  EXPECT_EQ(page["conversation"][0]["message_id"], 103);
  EXPECT_EQ(page["conversation"][0]["encryption_version"], 3);
  EXPECT_EQ(
      SecretOpen(page["conversation"][0]["message"], page["conversation"][0]["iv"], rooms->Key("77", 3)),
      "hello 3");
  EXPECT_EQ(page["conversation"][1]["is_encrypted"], false);
  EXPECT_FALSE(page["conversation"][1].contains("encryption_version"));
  EXPECT_TRUE(page["messages"].is_array());
  // Messages 101 and 102 are older than this page, so more lies before it. totalCount is that of
  // the whole room, not of the page.
  EXPECT_EQ(page["pagination"]["hasMoreBefore"], true);
  EXPECT_EQ(page["pagination"]["oldestMessageId"], 103);
  EXPECT_EQ(page["pagination"]["newestMessageId"], 104);
  EXPECT_EQ(page["pagination"]["totalCount"], 4);
  // The bound is exclusive: before=103 gives 101 and 102. Nothing is older than 101, so
  // hasMoreBefore turns false.
  auto before =
      Call("GET", "/getChannelConversation?channelId=77&userId=42&mode=before&before=103&limit=30").second;
  ASSERT_EQ(before["conversation"].size(), 2u);
  EXPECT_EQ(before["conversation"][0]["message_id"], 101);
  EXPECT_EQ(before["pagination"]["hasMoreBefore"], false);

  rooms->SetUnread("77", 4);
  // Extra rows follow the room's own row with their odd values intact, such as a count that is
  // text. With the row from SetUnread that makes three.
  rooms->SetUnreadExtras({{{"senderID", "77"}, {"count", "abc"}, {"isChannel", true}},
                          {{"senderID", "77"}, {"count", -3}, {"isChannel", true}}});
  auto unread = Call("GET", "/unread-data/42").second["details"];
  ASSERT_EQ(unread.size(), 3u);
  EXPECT_EQ(unread[0], (json{{"senderID", 77}, {"count", 4}, {"isChannel", true}}));
  EXPECT_EQ(unread[1]["count"], "abc");

  // The target goes in as the number 77 and comes back as the text "77".
  ASSERT_EQ(Call("PUT", "/api/me/mutes", json{{"kind", "channel"}, {"targetId", 77}, {"muted", true}}).first,
            200);
  auto mutes = Call("GET", "/api/me/mutes").second["mutes"];
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_EQ(mutes[0]["kind"], "channel");
  EXPECT_EQ(mutes[0]["targetId"], "77");
}

TEST_F(RoomCloud, AMembersWrapOpensWithTheUsersKey) {
  // Wrap returns "" on success and a non-empty text on refusal. Epoch 2 is chosen because it is
  // not the highest, so a route that always served the newest key would fail the checks below.
  ASSERT_EQ(rooms->Wrap("77", "8", "42", 2), "");
  auto [st, w] = Call("GET", "/auth/channel-key/77");
  ASSERT_EQ(st, 200) << w.dump();
  EXPECT_EQ(w["keyVersion"], 2);
  std::string key = OpenWrap(w);
  // SecretOpen reads 32 key bytes without checking, so the length is asserted before the key is
  // used.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key, rooms->Key("77", 2));
  EXPECT_NE(key, rooms->Key("77", 3));
  // A message under that epoch opens with the unwrapped key.
  json row = rooms->Posted({"77", "9", "under two", 2, "201"});
  // This uses the key unwrapped by the client's own steps, not the one read from the room, so wrap
  // and message are shown to belong to the same epoch.
  EXPECT_EQ(SecretOpen(row["message"], row["iv"], key), "under two");
  // Epoch 0 is the highest; an epoch the room never had, a member that is not scripted and a user
  // without a published key are refused.
  ASSERT_EQ(rooms->Wrap("77", "", "42", 0), "");
  // The second wrap takes the place of the first: the same route now yields the key of epoch 3.
  EXPECT_EQ(OpenWrap(Call("GET", "/auth/channel-key/77").second), rooms->Key("77", 3));
  EXPECT_NE(rooms->Wrap("77", "8", "42", 4), "");
  EXPECT_NE(rooms->Wrap("77", "42", "42", 1), "");
  EXPECT_NE(rooms->Wrap("77", "8", "9", 1), "");
  // Without a wrap the user is still a member, so the answer is 404 and not 403.
  rooms->Unwrap("77", "42");
  EXPECT_EQ(Call("GET", "/auth/channel-key/77").first, 404);
}

TEST_F(RoomCloud, KeyRequestsAreAnsweredAsScripted) {
  // wait is the moment at which the outcome is judged. The loop looks one second before it and
  // again exactly on it.
  struct Case {
    const char* name;
    KeyAnswer answer;
    int want_status;
    std::chrono::seconds wait;
    bool wrap_after;
  } cases[] = {
      {"after 30 s", {KeyAnswer::Kind::kAfter, 30s, "9", 0}, 200, 30s, true},
      {"never", {KeyAnswer::Kind::kNever}, 200, 2h, false},
      {"not found", {KeyAnswer::Kind::kNotFound}, 404, 2h, false},
  };
  // The request list grows through all three cases and is not reset between them, so the expected
  // size is carried along.
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a wrap behind. Without this step the 404 checks of the later cases
    // would find it.
    rooms->Unwrap("77", "42");
    rooms->Answer("77", c.answer);
    // A request answered with 404 is recorded all the same, as the size check after it shows.
    EXPECT_EQ(Call("POST", "/channels/request-key", json{{"channelId", "77"}}).first, c.want_status);
    ASSERT_EQ(rooms->Requests().size(), ++asked);
    EXPECT_EQ(rooms->Requests().back(), (std::pair<std::string, std::string>{"77", "42"}));
    // For the 30 s case this stops at 29 s, where no wrap may be there yet. The next second
    // reaches 30 s exactly, and the wrap must then be served.
    clock->Advance(c.wait - 1s);
    EXPECT_EQ(Call("GET", "/auth/channel-key/77").first, 404);
    clock->Advance(1s);
    auto [st, w] = Call("GET", "/auth/channel-key/77");
    EXPECT_EQ(st, c.wrap_after ? 200 : 404);
    if (c.wrap_after) {
      EXPECT_EQ(w["keyVersion"], 3);  // the highest epoch unless the answer names one
      EXPECT_EQ(OpenWrap(w), rooms->Key("77", 3));
    }
  }
}

TEST_F(RoomCloud, RoomFramesReachTheSocketClient) {
  egress::WsOptions o;
  o.extra_roots_pem = cloud->CaPem();
  auto ws = egress::WebSocket::Dial(
      base::Context::Background(), cloud->Url("social", true) + "/ws?token=" + token + "&deviceId=d1&v=2", o);
  ASSERT_TRUE(ws) << ws.error().what();
  // One deadline of ten real seconds covers every read and write of the test. The manual clock has
  // no part in it.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  // A failed or timed-out read gives null, whose "type" equals no expected text, so a missing
  // frame fails the test instead of hanging it.
  auto next = [&]() {
    auto m = (*ws)->Read(ctx);
    return m ? json::parse(m->data, nullptr, false) : json(nullptr);
  };
  // This frame comes first and has to be consumed, or it would be taken for the pulse below.
  ASSERT_EQ(next()["type"], "authenticated");

  Rooms::Post p{"77", "8", "over the socket", 2, "301"};
  // Sends the post over the socket as well as adding it to the room. The history test leaves this
  // unset.
  p.push = true;
  ASSERT_FALSE(rooms->Posted(p).is_null());
  json pulse = next();
  ASSERT_EQ(pulse["type"], "receive_channel_pulse") << pulse.dump();
  EXPECT_EQ(pulse["data"]["messageId"], 301);
  EXPECT_EQ(pulse["data"]["channel_id"], 77);
  EXPECT_EQ(pulse["data"]["sender_id"], 8);
  EXPECT_EQ(pulse["data"]["senderName"], "Bea");
  EXPECT_EQ(pulse["data"]["encryption_version"], 2);
  EXPECT_EQ(SecretOpen(pulse["data"]["message"], pulse["data"]["iv"], rooms->Key("77", 2)),
            "over the socket");

  // want lists only the fields that matter for a frame, and others in data are not compared.
  struct Case {
    std::string frame;
    const char* type;
    json want;  // fields of data
  } cases[] = {
      {RoomStatusFrame("77", "301", "read", 3, 3),
       "channel_message_status_update",
       {{"message_id", 301},
        {"channel_id", 77},
        {"chat_type", "channel"},
        {"readCount", 3},
        {"totalCount", 3}}},
      {RoomTypingFrame("77", "9", true),
       "user_typing",
       {{"sender_id", 9}, {"chat_type", "Channel"}, {"chat_id", 77}, {"typing", true}}},
      {RoomTypingFrame("77", "9", false),
       "user_stopped_typing",
       {{"chat_type", "Channel"}, {"typing", false}}},
      {RoomReadFrame("77", {"301"}),
       "conversation_read",
       {{"chat_type", "channel"}, {"target_id", 77}, {"read_message_ids", {301}}}},
      {RoomChangeFrame("pulse_deleted", "77", {{"message_id", 301}}),
       "pulse_deleted",
       {{"message_id", 301}, {"channel_id", 77}}},
      {RoomChangeFrame("reactionAdded", "0", {{"message_id", "301"}, {"emoji", "🎉"}, {"userId", 9}}),
       "reactionAdded",
       {{"channel_id", 0}, {"emoji", "🎉"}}},
      {rooms->EditFrame("77", "8", "301", "edited words", 3),
       "pulse_edited",
       {{"message_id", 301}, {"channel_id", 77}, {"encryption_version", 3}}},
  };
  for (const auto& c : cases) {
    // One frame is pushed and read before the next, so each answer can be matched to its case by
    // order alone.
    ASSERT_TRUE(cloud->Social().Push(c.frame));
    json f = next();
    ASSERT_EQ(f["type"], c.type) << f.dump();
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(f["data"][k], v) << c.type << " " << k;
    // The edited text arrives encrypted and cannot stand in want, so it is opened with the key of
    // epoch 3, the one the frame was built with.
    if (f["type"] == "pulse_edited") {
      EXPECT_EQ(SecretOpen(f["data"]["new_content"], f["data"]["iv"], rooms->Key("77", 3)), "edited words");
    }
  }

  // What the user sends reaches the members: they open it with the room key of its epoch.
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
  // A nonce must not be used twice under one key. It is not secret and travels beside the message
  // as "iv".
  randombytes_buf(nonce, sizeof nonce);
  std::string text = "to the room", key = rooms->Key("77", 3);
  // crypto_secretbox_easy writes the MAC and the ciphertext into one buffer: 11 bytes of text need
  // 27.
  std::string box(text.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()), U(text), text.size(), nonce, U(key));
  json send = {{"type", "send_channel_pulse"},
               {"id", "s1"},
               {"data",
                {{"message", base::Base64StdEncode(box)},
                 {"iv", base::Base64StdEncode(std::string(reinterpret_cast<char*>(nonce), sizeof nonce))},
                 {"encryption_version", 3},
                 {"is_encrypted", true},
                 {"temp_id", "c1"},
                 {"channel_id", "77"}}}};
  ASSERT_TRUE((*ws)->Write(ctx, send.dump()));
  // Write can return before the cloud has handled the frame. Without this wait Sent() might still
  // be empty.
  ASSERT_TRUE(cloud->Social().WaitFramesOf("send_channel_pulse", 1));
  auto sent = rooms->Sent("77");
  ASSERT_EQ(sent.size(), 1u);
  // opened means the cloud could decrypt the frame with its copy of the room key, so text below is
  // the decrypted message.
  EXPECT_TRUE(sent[0].opened);
  EXPECT_EQ(sent[0].text, "to the room");
  EXPECT_EQ(sent[0].epoch, 3);
  EXPECT_EQ(sent[0].temp_id, "c1");
  EXPECT_FALSE(sent[0].companion_copy);
  EXPECT_TRUE(rooms->Sent("78").empty());
}

}  // namespace
}  // namespace quiv::testcloud

namespace quiv::testcloud {
namespace {

// A direct send the socket confirms joins the conversation's history when the tables keep sends,
// under the id it was confirmed with, after a pushed message's id, naming the peer's key.
TEST_F(RoomCloud, ConfirmedDirectSendsJoinTheHistoryWhenKept) {
  // Both settings run against the same cloud, each with its own socket and a new install of the
  // direct message routes.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    auto tables = InstallDMRoutes(*cloud);
    // Set before the send below, since it decides whether a confirmed send is kept.
    tables->keep_sends = keep;
    ScriptedPeer bo("7");
    bo.Publish(*cloud);
    egress::WsOptions o;
    o.extra_roots_pem = cloud->CaPem();
    auto ws =
        egress::WebSocket::Dial(base::Context::Background(),
                                cloud->Url("social", true) + "/ws?token=" + token + "&deviceId=d1&v=2", o);
    ASSERT_TRUE(ws) << ws.error().what();
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto next = [&]() {
      auto m = (*ws)->Read(ctx);
      return m ? json::parse(m->data, nullptr, false) : json(nullptr);
    };
    ASSERT_EQ(next()["type"], "authenticated");
    // The pushed message's id sets a floor: the id confirmed for the user's own send must be above
    // 5008.
    ASSERT_TRUE(cloud->Social().Push(
        bo.Pulse("42", base::Base64StdEncode(pub), "hi", "5008", "2026-12-18T08:00:00Z")));
    ASSERT_EQ(next()["type"], "receive_pulse");
    // message and iv are only compared with the history row later and are not opened, so they need
    // not be real ciphertext.
    json send = {{"type", "send_pulse"},
                 {"id", "s1"},
                 {"data",
                  {{"message", "Ym94"},
                   {"iv", "bm9uY2U="},
                   {"encryption_version", 1},
                   {"is_encrypted", true},
                   {"temp_id", "c1"},
                   {"message_type", "text"},
                   {"recipient_id", "7"},
                   {"sender_public_key", base::Base64StdEncode(pub)}}}};
    ASSERT_TRUE((*ws)->Write(ctx, send.dump()));
    json confirmed = next();
    ASSERT_EQ(confirmed["type"], "message_confirmed") << confirmed.dump();
    // Copied out as JSON so that the history row can be compared with it in both type and value.
    const json id = confirmed["data"]["message_id"];
    EXPECT_GT(id.get<std::int64_t>(), 5008);
    auto [status, page] = Call("GET", "/getConversation?user1=42&user2=7&limit=50");
    ASSERT_EQ(status, 200) << page.dump();
    // The pushed message is in neither history: the page is empty here and holds one row when
    // sends are kept. A push alone reaches the socket only.
    if (!keep) {
      EXPECT_TRUE(page["messages"].empty()) << page.dump();
      continue;
    }
    ASSERT_EQ(page["messages"].size(), 1u) << page.dump();
    const json& row = page["messages"][0];
    EXPECT_EQ(row["message_id"], id);
    EXPECT_EQ(row["sender_id"], "42");
    EXPECT_EQ(row["recipient_id"], "7");
    EXPECT_EQ(row["message"], "Ym94");
    EXPECT_EQ(row["iv"], "bm9uY2U=");
    EXPECT_EQ(row["timestamp"], confirmed["data"]["timestamp"]);
    // The row names both sides' keys: the user's as sender and the peer's published one, which the
    // send frame did not carry.
    EXPECT_EQ(row["senderPublicKey"], base::Base64StdEncode(pub));
    EXPECT_EQ(row["peerPublicKey"], bo.PublicB64());
  }
}

}  // namespace
}  // namespace quiv::testcloud
