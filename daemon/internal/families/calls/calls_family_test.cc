#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/calls/calls_rig.h"
#include "internal/calls/http.h"
#include "internal/egress/egress.h"
#include "internal/families/calls/calls_family.h"
#include "internal/rpc/error.h"
#include "internal/socketlink/link.h"
#include "testing/callpeer/member.h"
#include "testing/cloud/group_desk.h"
#include "testing/cloud/social.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using calls::testrig::Json;
using calls::testrig::Rig;

class CallsFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    family = std::make_shared<CallsFamily>(rig.engine);
    core::Binder b([w = wire](std::string m, rpc::Handler h) { w->Register(std::move(m), std::move(h)); },
                   family);
    family->Bind(b);
  }
  // The answer, and what follows the reply, kept for the test to run when it chooses.
  struct Answer : familykit::Answer {
    std::vector<std::function<void()>> after;
  };
  Answer Call(const std::string& method, const std::string& params) {
    familykit::CallOptions o;
    o.gate = false;  // the family alone, without a Node
    Answer a;
    static_cast<familykit::Answer&>(a) =
        familykit::FamilyHarness(nullptr, wire).Call(method, params, o, [&a](rpc::Call& c) {
          a.after = c.TakeAfter();
        });
    return a;
  }

  Rig rig;
  std::shared_ptr<CallsFamily> family;
  std::shared_ptr<core::RecordingWire> wire = std::make_shared<core::RecordingWire>();
};

TEST_F(CallsFamilyTest, TheContractDecidesParamsFirst) {
  struct Row {
    std::string method, params;
  } rows[] = {
      {"call.place", R"({"peer_id":"7","media":"Audio"})"},
      {"call.history", R"({"limit":500})"},
      {"call.pins.accept",
       R"({"peer_id":"7","fingerprint":"ABCDEF0123456789","gesture":{"kind":"hold","held_ms":900}})"},
      {"call.note", R"({"word":"Bad Word"})"},
      {"call.note", R"({"word":"ok","fields":{"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1}})"},
  };
  for (auto& r : rows) {
    auto a = Call(r.method, r.params);
    ASSERT_FALSE(a.ok) << r.method << " " << r.params;
    EXPECT_EQ(a.error.code, rpc::kInvalidParams) << r.params;
  }
  EXPECT_EQ(wire->handlers.size(), 12u) << "every one-to-one call method";
}

TEST_F(CallsFamilyTest, EndRepliesBeforeItsEvent) {
  auto id = rig.Placed();
  auto a = Call("call.end", R"({"call_id":")" + id + R"("})");
  ASSERT_TRUE(a.ok) << a.Shown();
  EXPECT_EQ(a.result, Json::object());
  auto ended = [&] {
    int n = 0;
    for (auto& e : rig.Events("call.state")) n += e.data["state"] == "ended";
    return n;
  };
  EXPECT_EQ(ended(), 0) << "nothing ended before the reply";
  ASSERT_EQ(a.after.size(), 1u);
  a.after[0]();
  EXPECT_EQ(ended(), 1);
  auto again = Call("call.end", R"({"call_id":")" + id + R"("})");
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.error.message, "call_ended");
}

TEST_F(CallsFamilyTest, TheSlotRefusesWithoutAnEngineAndForwardsFrames) {
  CallsSlot slot;
  auto st = slot.Guard({"call_signal", "", R"({"event":"end","callId":"x"})", 0});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(socketlink::kErrNoGuard));
  EXPECT_FALSE(slot.HoldOpen());

  struct Inner : socketlink::Sink {
    int frames = 0, states = 0;
    void Changed(const socketlink::Change&) override {}
    void OnFrame(const socketlink::Frame&) override { ++frames; }
    void OnReceived(const base::Context&, const socketlink::Received&) override {}
    void State(const socketlink::LinkState&) override { ++states; }
    void OnStatus(const socketlink::Status&) override {}
    void OnTyping(const socketlink::Typing&) override {}
  };
  auto inner = std::make_shared<Inner>();
  auto sink = slot.Wrap(inner);
  slot.Store(rig.engine);
  sink->OnFrame({"call_signal", "",
                 R"({"event":"incoming","callId":"aaaaaaaa-0000-4000-8000-000000000001","from":"7"})", 0});
  EXPECT_EQ(inner->frames, 1);
  EXPECT_EQ(rig.Events("call.incoming").size(), 1u) << "the engine heard the ring after the inner sink";
  ASSERT_TRUE(rig.engine->CardShown(base::Context(), "aaaaaaaa-0000-4000-8000-000000000001"));
  EXPECT_TRUE(slot.HoldOpen());
}

// Held rings follow the key's own news, run on the engine's executor, and a ring the key never
// unlocks for is recorded missed by its own timer: no watch polls the key.
TEST_F(CallsFamilyTest, HeldRingsFollowTheKeysNews) {
  rig.holder->Lock();
  rig.Ring("aaaaaaaa-0000-4000-8000-000000000001");
  ASSERT_EQ(rig.engine->HeldCount(), 1u);
  ASSERT_TRUE(rig.holder->Unlock());
  family->KeyUnlocked();
  EXPECT_TRUE(rig.Events("call.incoming").empty()) << "the key's news never runs delivery on its caller";
  rig.exec->RunUntilIdle();
  EXPECT_EQ(rig.Events("call.incoming").size(), 1u);
  EXPECT_EQ(rig.engine->HeldCount(), 0u);

  // Locked for any reason, a second ring waits; 45 s still holds it, the next instant records it missed.
  rig.holder->Lock();
  family->KeyLocked("user");
  rig.Ring("aaaaaaaa-0000-4000-8000-000000000002");
  rig.clk->Advance(std::chrono::seconds(45));
  rig.exec->RunUntilIdle();
  EXPECT_EQ(rig.engine->HeldCount(), 1u) << "exactly 45 s still stays";
  rig.clk->Advance(std::chrono::nanoseconds(1));
  rig.exec->RunUntilIdle();
  EXPECT_EQ(rig.engine->HeldCount(), 0u);
  auto recs = rig.engine->LocalRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].outcome.str(), "missed");
  ASSERT_TRUE(rig.holder->Unlock());
  family->KeyUnlocked();
  rig.exec->RunUntilIdle();
  EXPECT_EQ(rig.Events("call.incoming").size(), 1u) << "the missed ring never rings";
}

// The session as the calls client sees it: a token for an atom, refreshed on demand, and optionally
// another atom once a request has been answered.
class SwitchingAuth : public socketlink::Auth {
 public:
  std::string token, user;
  std::string after_user;  // non-empty: GetCreds answers this user from the second call on
  int refreshes = 0, asked = 0;
  std::optional<socketlink::Creds> GetCreds() override {
    ++asked;
    if (!after_user.empty() && asked > 1) return socketlink::Creds{token, after_user};
    return socketlink::Creds{token, user};
  }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override {
    ++refreshes;
    return {};
  }
};

// The call log over loopback TLS from the in-process test cloud: limit and before reach the service,
// the data wrapper comes off, a 401 refreshes once, a second 401 or a user change mid-request is not
// signed in; through the engine, the server's rows and the local records merge with `more`.
TEST(CallsHTTPTest, HistoryAgainstTheTestCloud) {
  auto started = testcloud::Cloud::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& cloud = **started;
  ASSERT_TRUE(egress::SetReplacementRoots(cloud.CaPem()));
  testcloud::Account acct;
  acct.id = "42";
  cloud.state().AddAccount(acct);
  auto auth = std::make_shared<SwitchingAuth>();
  auth->token = cloud.state().IssueSession("42");
  auth->user = "42";
  std::vector<nlohmann::json> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back({{"id", fmt::format("AAAAAAAA-0000-4000-8000-00000000000{}", i)},
                    {"peerUserId", 7},
                    {"initiatorId", "42"},
                    {"callType", "audio"},
                    {"status", "ended"},
                    {"startedAt", fmt::format("2026-01-01T10:0{}:00Z", 5 - i)},
                    {"answeredAt", nullptr},
                    {"endedAt", nullptr}});
  cloud.Social().SetCallHistory(rows, true);
  calls::HTTP http(cloud.Url("api", true) + "/", auth);

  auto all = http.History(base::Context(), 3, std::nullopt);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "aaaaaaaa-0000-4000-8000-000000000000") << "ids come lower-cased";
  EXPECT_EQ((*all)[0].peer_id, "7") << "a numeric id is kept as written";
  auto before = http.History(base::Context(), 10, *base::ParseRFC3339("2026-01-01T10:03:00Z"));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 2u) << "10:02 and 10:01";
  auto req = cloud.Requests("api", "/api/calls", "GET");
  ASSERT_FALSE(req.empty());
  EXPECT_NE(req.back().raw_query.find("before=1767261780"), std::string::npos) << req.back().raw_query;

  cloud.Script("api", "GET", "/api/calls", testcloud::Scripted::Once(401));
  ASSERT_TRUE(http.History(base::Context(), 3, std::nullopt));
  EXPECT_EQ(auth->refreshes, 1) << "a 401 refreshes once and asks again";
  auto twice = testcloud::Scripted::Once(401);
  twice.times = 2;
  cloud.Script("api", "GET", "/api/calls", twice);
  auto refused = http.History(base::Context(), 3, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(calls::kErrNotSignedIn));
  EXPECT_EQ(auth->refreshes, 2);

  auth->asked = 0;
  auth->after_user = "43";
  auto moved = http.History(base::Context(), 3, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(calls::kErrNotSignedIn)) << "another atom's session takes no answer";
  auth->after_user.clear();

  // Through the engine: a call that ended here and that the server lists too appears once, from the
  // server's row; at limit 1 the second record says `more`.
  testcloud::Account friend_acct;
  friend_acct.id = "7";
  calls::Config c;
  c.rest = std::make_shared<calls::HTTP>(cloud.Url("api", true), auth);
  Rig rig(std::move(c));
  friend_acct.encryption_key_b64 = callpeer::B64(rig.phone.pub);
  cloud.state().AddAccount(friend_acct);
  auto id = rig.Placed("aaaaaaaa-0000-4000-8000-000000000001");
  auto end = rig.engine->End(base::Context(), id);
  ASSERT_TRUE(end);
  (*end)();
  cloud.Social().SetCallHistory({rows[1], rows[2]}, false);
  auto merged = rig.engine->History(base::Context(), 10, std::nullopt);
  ASSERT_TRUE(merged) << merged.error().Text();
  int seen = 0;
  for (const auto& r : merged->calls) seen += r.call_id == id;
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(merged->calls.size(), 2u);
  auto one = rig.engine->History(base::Context(), 1, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->calls.size(), 1u);
  EXPECT_TRUE(one->more);
  ASSERT_TRUE(egress::SetReplacementRoots(std::nullopt));
}

// The group routes of the calls REST client against the in-process test cloud over loopback TLS, one
// table of the client's edge cases.
TEST(GroupRESTTest, EdgeCases) {
  auto started = testcloud::Cloud::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& cloud = **started;
  ASSERT_TRUE(egress::SetReplacementRoots(cloud.CaPem()));
  testcloud::Account acct;
  acct.id = "42";
  cloud.state().AddAccount(acct);
  auto auth = std::make_shared<SwitchingAuth>();
  auth->token = cloud.state().IssueSession("42");
  auth->user = "42";
  calls::HTTP http(cloud.Url("api", true) + "//", auth);
  const base::Context ctx;
  auto script = [&](const char* method, const char* path, int status, nlohmann::json body) {
    cloud.Script("api", method, path, testcloud::Scripted::Once(status, std::move(body)));
  };

  // Spaces: members by any id key, the Companion and AI members left out, an empty channel id dropped,
  // members that are not a list leave the Space without members.
  script("GET", "/channels/list", 200,
         {{"channels",
           {{{"channel_id", 900},
             {"name", "Team"},
             {"membersData",
              {{{"userId", "7"}},
               {{"user_id", "1"}},
               {{"id", 8}, {"role", "AI"}},
               {{"user_id", 42}, {"role", "member"}}}}},
            {{"channel_id", ""}, {"name", "nobody"}},
            {{"channel_id", "901"}, {"name", "Odd"}, {"membersData", "[]"}}}}});
  auto spaces = http.Spaces(ctx);
  ASSERT_TRUE(spaces) << spaces.error().Text();
  ASSERT_EQ(spaces->size(), 2u);
  EXPECT_EQ((*spaces)[0].id, "900");
  EXPECT_EQ((*spaces)[0].members, (std::vector<std::string>{"7", "42"}));
  EXPECT_TRUE((*spaces)[1].members.empty());
  auto listed = cloud.Requests("api", "/channels/list", "GET");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back().raw_query, "user_id=42");
  EXPECT_EQ(listed.back().path, "/channels/list") << "no double slash after the base";

  // The room token: a Space id that is not a positive number asks nothing.
  auto asked = cloud.Requests("api", "/api/calls/group-token", "POST").size();
  for (const char* bad : {"abc", "0", "-4", ""}) {
    auto t = http.GroupToken(ctx, bad, false);
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(t.error().Is(calls::kErrRefused)) << bad;
  }
  EXPECT_EQ(cloud.Requests("api", "/api/calls/group-token", "POST").size(), asked);
  struct TokenRow {
    int status;
    nlohmann::json body;
    std::optional<base::Error> want;
  } tokens[] = {
      {409, {{"error", "room_full"}}, calls::kErrRoomFull},
      {409, {{"error", "call_not_live"}}, calls::kErrNotLive},
      {409, {{"error", "teapot"}}, calls::kErrRefused},
      {200, {{"token", "a.b.c"}}, calls::kErrRefused},
      {503, nullptr, calls::kErrUnreachable},
      {200, {{"url", "wss://media.test"}, {"token", "a.b.c"}, {"room", "r"}}, std::nullopt},
  };
  for (auto& r : tokens) {
    script("POST", "/api/calls/group-token", r.status, r.body);
    auto t = http.GroupToken(ctx, "900", true);
    if (r.want) {
      ASSERT_FALSE(t) << r.body.dump();
      EXPECT_TRUE(t.error().Is(*r.want)) << t.error().Text();
    } else {
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(t->url, "wss://media.test");
    }
  }
  auto sent = cloud.Requests("api", "/api/calls/group-token", "POST");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().body, R"({"channel_id":900,"video":true})");

  // The latest row: none on 404 or an empty iv; the service down is unreachable.
  script("GET", "/api/calls/media-keys", 404, {{"error", "not_found"}});
  EXPECT_FALSE(http.LatestMediaKey(ctx, "c1").value());
  script("GET", "/api/calls/media-keys", 200,
         {{"epoch", 2}, {"encrypted_key", "AAAA"}, {"iv", ""}, {"sender_pub", "AAAA"}});
  EXPECT_FALSE(http.LatestMediaKey(ctx, "c1").value());
  script("GET", "/api/calls/media-keys", 500, nullptr);
  EXPECT_TRUE(http.LatestMediaKey(ctx, "c1").error().Is(calls::kErrUnreachable));
  script("GET", "/api/calls/media-keys", 200,
         {{"epoch", 2}, {"encrypted_key", "AAAA"}, {"iv", "BBBB"}, {"sender_pub", "CCCC"}});
  auto row = http.LatestMediaKey(ctx, "c1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->epoch, 2);
  EXPECT_EQ(cloud.Requests("api", "/api/calls/media-keys", "GET").back().raw_query,
            "call_id=c1&epoch=latest");

  // Posting rows: 403 is the owner error; an answer without an epoch answers the posted one; a
  // re-wrap's body carries no rotate key.
  script("POST", "/api/calls/media-keys", 403, {{"error", "not_owner"}});
  EXPECT_TRUE(http.PostMediaKeys(ctx, "c1", 3, true, {{7, "k", "i", "s"}}).error().Is(calls::kErrNotOwner));
  script("POST", "/api/calls/media-keys", 200, {{"ok", true}});
  EXPECT_EQ(http.PostMediaKeys(ctx, "c1", 3, false, {{7, "k", "i", "s"}}).value(), 3);
  EXPECT_EQ(
      cloud.Requests("api", "/api/calls/media-keys", "POST").back().body,
      R"({"call_id":"c1","epoch":3,"keys":[{"user_id":7,"encrypted_key":"k","iv":"i","sender_pub":"s"}]})");
  script("POST", "/api/calls/media-keys", 200, {{"epoch", 5}});
  EXPECT_EQ(http.PostMediaKeys(ctx, "c1", 4, true, {}).value(), 5);
  EXPECT_NE(cloud.Requests("api", "/api/calls/media-keys", "POST").back().body.find(R"("rotate":true)"),
            std::string::npos);

  // The room: the call id comes lower-cased, empty participants are dropped; what does not decode is refused.
  script("GET", "/api/calls/group-active", 200,
         {{"active", true},
          {"callId", "DDDDDDDD-0000-4000-8000-000000000009"},
          {"participants", {"7", "", 42}}});
  auto room = http.GroupActive(ctx, "900");
  ASSERT_TRUE(room) << room.error().Text();
  EXPECT_EQ(room->call_id, "dddddddd-0000-4000-8000-000000000009");
  EXPECT_EQ(room->participants, (std::vector<std::string>{"7", "42"}));
  script("GET", "/api/calls/group-active", 200, {{"active", "yes"}});
  EXPECT_TRUE(http.GroupActive(ctx, "900").error().Is(calls::kErrRefused));

  // A 401 refreshes once and asks again; another atom after the answer is not signed in.
  int before = auth->refreshes;
  script("GET", "/api/calls/group-active", 401, nullptr);
  EXPECT_TRUE(http.GroupActive(ctx, "900"));
  EXPECT_EQ(auth->refreshes, before + 1);
  auth->asked = 0;
  auth->after_user = "43";
  EXPECT_TRUE(http.GroupActive(ctx, "900").error().Is(calls::kErrNotSignedIn));
  auth->after_user.clear();
  ASSERT_TRUE(egress::SetReplacementRoots(std::nullopt));
}

}  // namespace
}  // namespace quiv::families

namespace quiv::families {
namespace {

// The real calls client for every group route but the Space list, which the figure fixes (the test
// cloud's rooms are not what it measures).
class LoopbackGroup : public calls::GroupREST {
 public:
  LoopbackGroup(std::shared_ptr<calls::HTTP> http, std::vector<calls::Space> spaces)
      : http_(std::move(http)), spaces_(std::move(spaces)) {}
  base::Result<calls::Room> GroupActive(const base::Context& ctx, const std::string& space) override {
    return http_->GroupActive(ctx, space);
  }
  base::Result<calls::RoomToken> GroupToken(const base::Context& ctx, const std::string& space,
                                            bool video) override {
    return http_->GroupToken(ctx, space, video);
  }
  base::Result<std::optional<calls::KeyRow>> LatestMediaKey(const base::Context& ctx,
                                                            const std::string& call_id) override {
    return http_->LatestMediaKey(ctx, call_id);
  }
  base::Result<std::int64_t> PostMediaKeys(const base::Context& ctx, const std::string& call_id,
                                           std::int64_t epoch, bool rotate,
                                           const std::vector<calls::MediaUpload>& rows) override {
    return http_->PostMediaKeys(ctx, call_id, epoch, rotate, rows);
  }
  base::Result<std::vector<calls::Space>> Spaces(const base::Context&) override { return spaces_; }

 private:
  std::shared_ptr<calls::HTTP> http_;
  std::vector<calls::Space> spaces_;
};

// Figure, run by hand on an optimised build (family_calls_test --gtest_also_run_disabled_tests
// --gtest_filter='*LoopbackRotationFigure'): a settled member leaves a room of 12; from the confirming
// reading to call.group.rekey over loopback TLS to the test cloud (the epoch fetch and the room read,
// rows sealed for the 10 members left, the rotation's POST), against one bare POST of the same rows to
// the same route on the same client. The directory's keys are the rig's, in memory.
TEST(GroupRESTTest, DISABLED_LoopbackRotationFigure) {
  using Steady = std::chrono::steady_clock;
  auto us = [](Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  const std::string call = "cccccccc-0000-4000-8000-000000000003";
  const std::string origin = "wss://media.test:7880";
  auto started = testcloud::Cloud::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& cloud = **started;
  ASSERT_TRUE(egress::SetReplacementRoots(cloud.CaPem()));
  testcloud::Account acct;
  acct.id = "42";
  cloud.state().AddAccount(acct);
  auto auth = std::make_shared<SwitchingAuth>();
  auth->token = cloud.state().IssueSession("42");
  auth->user = "42";
  auto http = std::make_shared<calls::HTTP>(cloud.Url("api", true), auth);

  std::vector<std::string> space{"42", "7"}, room{"42"};
  std::vector<std::unique_ptr<callpeer::Member>> members;
  for (int i = 50; i < 61; ++i) {
    members.push_back(std::make_unique<callpeer::Member>(std::to_string(i), static_cast<char>('a' + i - 50)));
    space.push_back(members.back()->atom);
    room.push_back(members.back()->atom);
  }
  calls::Config c;
  c.group.rest = std::make_shared<LoopbackGroup>(http, std::vector<calls::Space>{{"900", "Climbers", space}});
  c.group.livekit_origin = origin;
  Rig rig(std::move(c));
  callpeer::Member seven("7", 's');
  rig.rest->keys["7"] = keys::EncodeB64(seven.phone.pub);
  for (auto& m : members) rig.rest->keys[m->atom] = keys::EncodeB64(m->phone.pub);
  auto& desk = cloud.Groups();
  desk.SetToken({origin, "", ""});
  nlohmann::json join =
      seven.Row(0, callpeer::Member::Content(std::string(32, '\x33'), call, 0, "42", "7"), rig.me_pub);
  join["user_id"] = 42;
  desk.SetRows(call, {join}, 0, std::nullopt);
  desk.SetRoom("900", {true, call, room});

  rig.Signal(R"({"event":"incoming","kind":"group","channelId":"900","callId":")" + call +
             R"(","from":"7","callerDeviceId":"phone-1","callType":"audio"})");
  rig.exec->RunUntilIdle();
  auto accepted = rig.engine->Accept(base::Context(), call);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  ASSERT_TRUE(rig.engine->GroupKeys(base::Context(), call, true));
  auto tick = [&] {
    (void)rig.engine->GroupRoster(base::Context(), call, true, 12, "");
    rig.clk->Advance(std::chrono::seconds(1));
    rig.exec->RunUntilIdle();
  };
  for (int i = 0; i < 6; ++i) tick();  // all 11 settle
  std::vector<std::string> without(room.begin(), room.end() - 1);
  std::vector<double> rot, floor;
  std::size_t body = 0;
  for (int round = 0; round < 100; ++round) {
    desk.SetRoom("900", {true, call, without});
    tick();  // the first miss
    const size_t before = rig.Events("call.group.rekey").size();
    const size_t posted = desk.Posts().size();
    (void)rig.engine->GroupRoster(base::Context(), call, true, 11, "");
    rig.clk->Advance(std::chrono::seconds(1));
    auto t0 = Steady::now();
    rig.exec->RunUntilIdle();  // the confirming reading: 60 has left
    rot.push_back(us(Steady::now() - t0));
    ASSERT_EQ(rig.Events("call.group.rekey").size(), before + 1) << "round " << round;
    auto posts = desk.Posts();
    ASSERT_EQ(posts.size(), posted + 1) << "round " << round;
    // The floor: the same rows, posted bare to the same route on the same client.
    std::vector<calls::MediaUpload> rows;
    for (const auto& k : posts.back().body["keys"])
      rows.push_back({k["user_id"].get<std::uint64_t>(), k["encrypted_key"], k["iv"], k["sender_pub"]});
    body = posts.back().body.dump().size();
    t0 = Steady::now();
    ASSERT_TRUE(http->PostMediaKeys(base::Context(), "floor-call", 1, false, rows));
    floor.push_back(us(Steady::now() - t0));
    ASSERT_TRUE(rig.engine->GroupKeys(base::Context(), call, false));  // the rotation's ask
    desk.SetRoom("900", {true, call, room});
    for (int i = 0; i < 6; ++i) tick();  // 60 is back and settles again
  }
  auto stat = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
  };
  std::printf(
      "confirming reading to call.group.rekey over loopback (%zu-byte POST): median %.1f us, p99 %.1f us; "
      "bare POST of the same rows: median %.1f us, p99 %.1f us; ratio median %.2f, p99 %.2f (100)\n",
      body, stat(rot, 0.5), stat(rot, 0.99), stat(floor, 0.5), stat(floor, 0.99),
      stat(rot, 0.5) / stat(floor, 0.5), stat(rot, 0.99) / stat(floor, 0.99));
  ASSERT_TRUE(egress::SetReplacementRoots(std::nullopt));
}

}  // namespace
}  // namespace quiv::families
