// The group call operations on the manual clock and executor: rings, the join, the key ask and the
// roster, with a member that seals its rows with raw libsodium and derives frame keys with OpenSSL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "internal/calls/calls_rig.h"
#include "internal/calls/group.h"
#include "pkg/nodeapi/wire.h"
#include "testing/callpeer/member.h"

namespace quiv::calls {
namespace {

using testrig::Json;
using testrig::Reason;

const std::string kGroupCall = "cccccccc-0000-4000-8000-000000000003";
const std::string kOrigin = "wss://media.test:7880";
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.c2lnbmF0dXJl";

class FakeGroup : public GroupREST {
 public:
  std::vector<Space> spaces;
  RoomToken token{kOrigin, kToken, "room-900"};
  std::optional<KeyRow> row;
  Room room;
  std::vector<std::pair<std::string, bool>> token_asks;
  std::mutex mu;

  int reads = 0;
  base::Result<Room> GroupActive(const base::Context&, const std::string&) override {
    std::lock_guard l(mu);
    ++reads;
    return room;
  }
  base::Result<RoomToken> GroupToken(const base::Context&, const std::string& space, bool video) override {
    std::lock_guard l(mu);
    token_asks.emplace_back(space, video);
    return token;
  }
  base::Result<std::optional<KeyRow>> LatestMediaKey(const base::Context&, const std::string&) override {
    return row;
  }
  std::vector<MediaUpload> posted;
  bool not_owner = false;
  int post_tries = 0;
  base::Result<std::int64_t> PostMediaKeys(const base::Context&, const std::string&, std::int64_t epoch, bool,
                                           const std::vector<MediaUpload>& rows) override {
    std::lock_guard l(mu);
    ++post_tries;
    if (not_owner) return base::Fail(kErrNotOwner);
    posted.insert(posted.end(), rows.begin(), rows.end());
    return epoch;
  }
  base::Result<std::vector<Space>> Spaces(const base::Context&) override { return spaces; }
};

struct GroupRig {
  explicit GroupRig(std::function<base::Result<Duration>()> idle = nullptr) : seven("7", 's') {
    group->spaces = {Space{"900", "Climbers", {"42", "7", "9"}}};
    Config c;
    c.group.idle = std::move(idle);
    c.group.rest = group;
    c.group.livekit_origin = kOrigin;
    rig = std::make_unique<testrig::Rig>(std::move(c));
    rig->rest->keys["7"] = keys::EncodeB64(seven.phone.pub);
    const std::string mk(32, '\x33');
    auto r = seven.Row(0, callpeer::Member::Content(mk, kGroupCall, 0, "42", "7"), rig->me_pub);
    group->row = KeyRow{r["epoch"], r["encrypted_key"], r["iv"], r["sender_pub"]};
  }
  void Ring(const std::string& space = "900", const std::string& id = kGroupCall) {
    rig->Signal(R"({"event":"incoming","kind":"group","channelId":")" + space + R"(","callId":")" + id +
                R"(","from":"7","callerDeviceId":"phone-1","callType":"audio"})");
    rig->exec->RunPending();
  }
  std::vector<Json> Verbs() { return rig->wire->Sent("call_signal"); }

  callpeer::Member seven;
  std::shared_ptr<FakeGroup> group = std::make_shared<FakeGroup>();
  std::unique_ptr<testrig::Rig> rig;
};

TEST(GroupCallsTest, RingsResolveAgainstTheSpaces) {
  struct Row {
    std::string what, space;
    std::vector<std::string> members;
    bool rings;
  } rows[] = {
      {"listed, a member", "900", {"42", "7"}, true},
      {"an unlisted Space", "901", {"42", "7"}, false},
      {"not a member", "900", {"7", "9"}, false},
  };
  for (const auto& r : rows) {
    GroupRig g;
    g.group->spaces = {Space{"900", "Climbers", r.members}};
    g.Ring(r.space);
    g.Ring(r.space);  // a second copy
    auto inc = g.rig->Events("call.incoming");
    ASSERT_EQ(inc.size(), r.rings ? 1u : 0u) << r.what;
    if (!r.rings) {
      EXPECT_EQ(g.rig->engine->SilentCount(), 1u) << r.what;
      auto acc = g.rig->engine->Accept(base::Context(), kGroupCall);
      ASSERT_FALSE(acc) << r.what;
      EXPECT_EQ(Reason(acc.error()), "call_ended") << r.what;
      continue;
    }
    EXPECT_EQ(inc[0].data["kind"], "group");
    EXPECT_EQ(inc[0].data["channel"]["id"], "900");
    EXPECT_EQ(inc[0].data["channel"]["name"], "Climbers");
  }
  GroupRig g;
  std::string name;
  for (int i = 0; i < 130; ++i) name += "\xc3\xa9";  // é, two bytes each
  g.group->spaces[0].name = name;
  g.Ring();
  auto inc = g.rig->Events("call.incoming");
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc[0].data["channel"]["name"].get<std::string>(), name.substr(0, 240));
}

// A refused join sends no verb and leaves the call ringing and acceptable; a good one asks for the
// room with the Space and the media, then answers, and only then sends the verb.
TEST(GroupCallsTest, TheJoinSendsItsVerbOnlyAfterTokenAndKey) {
  GroupRig g;
  g.Ring();
  struct Bad {
    std::string what;
    std::function<void(GroupRig&)> spoil, mend;
    std::string reason;
  } bads[] = {
      {"a token for another origin", [](GroupRig& x) { x.group->token.url = kOrigin + "/"; },
       [](GroupRig& x) { x.group->token.url = kOrigin; }, "group_key_unavailable"},
      {"a token that is not room-shaped", [](GroupRig& x) { x.group->token.token = "a.b"; },
       [](GroupRig& x) { x.group->token.token = kToken; }, "group_key_unavailable"},
      {"a row sealed by a stranger",
       [](GroupRig& x) {
         callpeer::Member nine("9", 'n');
         auto r = nine.Row(0, callpeer::Member::Content(std::string(32, 'x'), kGroupCall, 0, "42", "9"),
                           x.rig->me_pub);
         x.group->row = KeyRow{r["epoch"], r["encrypted_key"], r["iv"], r["sender_pub"]};
       },
       [](GroupRig& x) {
         auto r = x.seven.Row(0, callpeer::Member::Content(std::string(32, '\x33'), kGroupCall, 0, "42", "7"),
                              x.rig->me_pub);
         x.group->row = KeyRow{r["epoch"], r["encrypted_key"], r["iv"], r["sender_pub"]};
       },
       "group_key_invalid"},
  };
  for (auto& b : bads) {
    b.spoil(g);
    auto r = g.rig->engine->Accept(base::Context(), kGroupCall);
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(Reason(r.error()), b.reason) << b.what;
    EXPECT_TRUE(g.Verbs().empty()) << b.what;
    b.mend(g);
  }
  g.group->room = Room{true, kGroupCall, {"42", "7", "1"}};
  auto r = g.rig->engine->Accept(base::Context(), kGroupCall);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->state, "connecting");
  ASSERT_FALSE(g.group->token_asks.empty());
  EXPECT_EQ(g.group->token_asks.back(), std::make_pair(std::string("900"), false));
  auto verbs = g.Verbs();
  ASSERT_EQ(verbs.size(), 1u);
  EXPECT_EQ(verbs[0]["event"], "answer");
  EXPECT_EQ(verbs[0]["kind"], "group");

  // The first join ask: epoch 0, this atom's frame key first, then the occupant; url and token.
  auto k = g.rig->engine->GroupKeys(base::Context(), kGroupCall, true);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(k->epoch, 0);
  EXPECT_EQ(k->self, "42");
  ASSERT_EQ(k->keys.size(), 2u);
  const std::string mk(32, '\x33');
  EXPECT_EQ(k->keys[0].identity, "42");
  EXPECT_EQ(k->keys[0].key, callpeer::FrameKeyB64(mk, kGroupCall, "quivlets-frame-v1:", "42"));
  EXPECT_EQ(k->keys[1].identity, "7");
  EXPECT_EQ(k->keys[1].key, callpeer::FrameKeyB64(mk, kGroupCall, "quivlets-frame-v1:", "7"));
  EXPECT_EQ(k->url, kOrigin);
  EXPECT_EQ(k->token, kToken);

  ASSERT_TRUE(g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 3, ""));
  auto states = g.rig->Events("call.state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().data["state"], "active");

  // A second join ask in one attempt breaks the counting rule: the call ends.
  auto again = g.rig->engine->GroupKeys(base::Context(), kGroupCall, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(Reason(again.error()), "call_ended");
  states = g.rig->Events("call.state");
  EXPECT_EQ(states.back().data["state"], "ended");
  EXPECT_EQ(states.back().data["reason"], "group_key_failed");
  verbs = g.Verbs();
  EXPECT_EQ(verbs.back()["event"], "end");
  EXPECT_EQ(verbs.back()["kind"], "group");
}

TEST(GroupCallsTest, DeclineEndAndServerSignals) {
  {
    GroupRig g;
    g.Ring();
    auto end = g.rig->engine->End(base::Context(), kGroupCall);
    ASSERT_FALSE(end);
    EXPECT_EQ(Reason(end.error()), "invalid_state");
    auto after = g.rig->engine->Decline(base::Context(), kGroupCall);
    ASSERT_TRUE(after);
    (*after)();
    auto verbs = g.Verbs();
    ASSERT_EQ(verbs.size(), 1u);
    EXPECT_EQ(verbs[0]["event"], "decline");
    EXPECT_EQ(g.rig->Events("call.state").back().data["reason"], "declined");
  }
  struct Row {
    std::string signal, reason;
  } rows[] = {
      {R"("event":"ring_dismissed")", "declined"},
      {R"("event":"accepted_elsewhere","deviceId":"phone-2")", "accepted_elsewhere"},
      {R"("event":"ended","reason":"timeout")", "timeout"},
  };
  for (const auto& r : rows) {
    GroupRig g;
    g.Ring();
    g.rig->Signal(R"({"callId":")" + kGroupCall + R"(",)" + r.signal + "}");
    auto states = g.rig->Events("call.state");
    ASSERT_FALSE(states.empty()) << r.signal;
    EXPECT_EQ(states.back().data["reason"], r.reason) << r.signal;
  }
  // This laptop's own answer echoed back changes nothing.
  GroupRig g;
  g.Ring();
  g.rig->Signal(R"({"callId":")" + kGroupCall + R"(","event":"accepted_elsewhere","deviceId":"laptop-1"})");
  EXPECT_TRUE(g.rig->Events("call.state").empty());
}

}  // namespace
}  // namespace quiv::calls

namespace quiv::calls {
namespace {

// After the join the tick runs on the manual clock: reports keep the call, 60 s without one fail it;
// a locked key ends a call that holds a media key.
TEST(GroupCallsTest, TickAndKeyWatch) {
  auto joined = [](GroupRig& g) {
    g.Ring();
    auto r = g.rig->engine->Accept(base::Context(), kGroupCall);
    ASSERT_TRUE(r) << r.error().Text();
  };
  auto run = [](GroupRig& g, int seconds, bool report) {
    for (int i = 0; i < seconds; ++i) {
      g.rig->clk->Advance(std::chrono::seconds(1));
      g.rig->exec->RunUntilIdle();
      if (report) (void)g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 2, "");
    }
  };
  {
    GroupRig g;
    ASSERT_NO_FATAL_FAILURE(joined(g));
    run(g, 120, true);
    EXPECT_NE(g.rig->Events("call.state").back().data["state"], "ended") << "reports keep it";
    run(g, 59, false);
    EXPECT_NE(g.rig->Events("call.state").back().data["state"], "ended");
    run(g, 2, false);
    EXPECT_EQ(g.rig->Events("call.state").back().data["reason"], "failed");
    EXPECT_EQ(g.Verbs().back()["event"], "end");
  }
  GroupRig g;
  ASSERT_NO_FATAL_FAILURE(joined(g));
  g.rig->holder->Lock();
  g.rig->engine->KeyChanged();
  EXPECT_EQ(g.rig->Events("call.state").back().data["reason"], "key_locked");
}

}  // namespace
}  // namespace quiv::calls

namespace quiv::calls {
namespace {

// A row whose label names another epoch than the one sealed in it is being replaced: the join tries
// six times 800 ms apart on the engine's clock, then refuses retryable, and sends no verb.
TEST(GroupCallsTest, AMislabelledRowIsRetriedThenUnavailable) {
  GroupRig g;
  auto r = g.seven.Row(5, callpeer::Member::Content(std::string(32, '\x33'), kGroupCall, 4, "42", "7"),
                       g.rig->me_pub);
  g.group->row = KeyRow{r["epoch"], r["encrypted_key"], r["iv"], r["sender_pub"]};
  g.Ring();
  const Time start = g.rig->clk->Now();
  base::Result<nodeapi::CallAcceptResult> got = base::Fail(base::Error("calls: not yet"));
  std::thread join([&] { got = g.rig->engine->Accept(base::Context(), kGroupCall); });
  // The ring's own timer is pending throughout; each of the five waits adds one more.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(g.rig->clk->WaitForPending(2)) << "wait " << i;
    g.rig->clk->AdvanceToNext();
  }
  join.join();
  EXPECT_EQ(g.rig->clk->Now() - start, std::chrono::milliseconds(4000));
  ASSERT_FALSE(got);
  EXPECT_EQ(Reason(got.error()), "group_key_unavailable");
  EXPECT_TRUE(rpc::AsError(got.error()).problem->retryable);
  EXPECT_TRUE(g.Verbs().empty());
}

}  // namespace
}  // namespace quiv::calls

namespace quiv::calls {
namespace {

// A member missed by two room readings has left. With this atom the lowest id present it mints
// epoch 1 for itself and the members still there, announces one rekey, and the next key ask gets
// frame keys of the new key; a member that is not the owner waits, and 20 s without an epoch end
// the call.
TEST(GroupCallsTest, ALeaverMovesTheKeyOn) {
  for (bool owner : {true, false}) {
    SCOPED_TRACE(owner ? "owner" : "waiter");
    GroupRig g;
    callpeer::Member fifty("50", '5'), sixty("60", '6');
    g.group->spaces = {Space{"900", "Climbers", {"42", "7", "50", "60"}}};
    g.rig->rest->keys["50"] = keys::EncodeB64(fifty.phone.pub);
    g.rig->rest->keys["60"] = keys::EncodeB64(sixty.phone.pub);
    g.group->room = Room{true, kGroupCall, {"42", "50", "60", owner ? "" : "7"}};
    g.Ring();
    ASSERT_TRUE(g.rig->engine->Accept(base::Context(), kGroupCall));
    ASSERT_TRUE(g.rig->engine->GroupKeys(base::Context(), kGroupCall, true));
    auto settle = [&] {
      for (int i = 0; i < 5; ++i) {
        g.rig->clk->Advance(std::chrono::seconds(1));
        g.rig->exec->RunUntilIdle();
        (void)g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 3, "");
      }
    };
    settle();  // listed for 4 s: settled in
    g.group->room = Room{true, kGroupCall, {"42", "50", owner ? "" : "7"}};
    g.group->not_owner = !owner;
    auto tick = [&](int n) {
      for (int i = 0; i < n; ++i) {
        g.rig->clk->Advance(std::chrono::seconds(1));
        g.rig->exec->RunUntilIdle();
        (void)g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 3, "");
      }
    };
    tick(3);
    if (!owner) {
      EXPECT_TRUE(g.rig->Events("call.group.rekey").empty());
      tick(20);
      EXPECT_EQ(g.rig->Events("call.state").back().data["reason"], "group_rekey_timeout");
      continue;
    }
    auto rekeys = g.rig->Events("call.group.rekey");
    ASSERT_EQ(rekeys.size(), 1u);
    EXPECT_EQ(rekeys[0].data["epoch"], 1);
    EXPECT_EQ(rekeys[0].data["why"], "rotated");
    std::vector<std::uint64_t> to;
    std::string mk;
    for (auto& r : g.group->posted) {
      to.push_back(r.user_id);
      if (r.user_id != 50) continue;
      auto content =
          fifty.OpenRow({{"encrypted_key", r.encrypted_key}, {"iv", r.iv}, {"sender_pub", r.sender_pub}});
      ASSERT_TRUE(content);
      EXPECT_EQ((*content)["epoch"], 1);
      EXPECT_EQ((*content)["ownerId"], "42");
      mk = *callpeer::Unb64((*content)["mk"].get<std::string>());
    }
    EXPECT_EQ(to, (std::vector<std::uint64_t>{42, 50})) << "nothing sealed for the leaver";
    auto k = g.rig->engine->GroupKeys(base::Context(), kGroupCall, false);
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(k->epoch, 1);
    EXPECT_FALSE(k->url);
    EXPECT_EQ(k->keys[0].key, callpeer::FrameKeyB64(mk, kGroupCall, "quivlets-frame-v1:", "42"));
  }
}

}  // namespace
}  // namespace quiv::calls

namespace quiv::calls {
namespace {

// A newcomer's key ask: the lowest member present seals the held epoch's key for a member that
// asks for it, once in any 3 s; anyone else's ask, or an ask for another epoch, wraps nothing.
TEST(GroupCallsTest, ANewcomerGetsTheKeyOnce) {
  const std::string mk(32, '\x44');
  struct Row {
    std::string what, asker;
    std::int64_t epoch;
    bool lower_present, wraps;
  } rows[] = {
      {"a member, the held epoch", "60", 2, false, true},
      {"outside the Space", "77", 2, false, false},
      {"the Companion", "1", 2, false, false},
      {"an older epoch", "60", 1, false, false},
      {"epoch 0", "60", 0, false, false},
      {"a lower member present wraps instead", "60", 2, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    GroupRig g;
    callpeer::Member sixty("60", '6'), seventy("77", '8');
    g.group->spaces = {Space{"900", "Climbers", {"42", "7", "50", "60"}}};
    g.rig->rest->keys["60"] = keys::EncodeB64(sixty.phone.pub);
    g.rig->rest->keys["77"] = keys::EncodeB64(seventy.phone.pub);
    auto row = g.seven.Row(2, callpeer::Member::Content(mk, kGroupCall, 2, "42", "7"), g.rig->me_pub);
    g.group->row = KeyRow{row["epoch"], row["encrypted_key"], row["iv"], row["sender_pub"]};
    g.group->room = Room{true, kGroupCall, {"42", "50", "60", r.lower_present ? "7" : ""}};
    g.Ring();
    ASSERT_TRUE(g.rig->engine->Accept(base::Context(), kGroupCall));
    for (int i = 0; i < 5; ++i) {  // the room's members settle in
      g.rig->clk->Advance(std::chrono::seconds(1));
      g.rig->exec->RunUntilIdle();
      (void)g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 3, "");
    }
    auto ask = [&] {
      g.rig->engine->Frame(socketlink::Frame{"group_key_needed", "",
                                             R"({"call_id":")" + kGroupCall + R"(","user_id":)" + r.asker +
                                                 R"(,"epoch":)" + std::to_string(r.epoch) + "}",
                                             0});
      g.rig->exec->RunPending();
    };
    ask();
    ask();  // within 1 s: at most one
    if (!r.wraps) {
      EXPECT_TRUE(g.group->posted.empty());
      continue;
    }
    ASSERT_EQ(g.group->posted.size(), 1u);
    const auto& p = g.group->posted[0];
    EXPECT_EQ(p.user_id, 60u);
    auto content =
        sixty.OpenRow({{"encrypted_key", p.encrypted_key}, {"iv", p.iv}, {"sender_pub", p.sender_pub}});
    ASSERT_TRUE(content);
    EXPECT_EQ((*content)["epoch"], 2);
    EXPECT_EQ((*content)["ownerId"], "42");
    EXPECT_EQ(*callpeer::Unb64((*content)["mk"].get<std::string>()), mk);
    g.rig->clk->Advance(std::chrono::seconds(3));
    ask();
    EXPECT_EQ(g.group->posted.size(), 2u) << "again after 3 s";
  }
  // A ninth ask while eight wait is dropped: nothing runs until the executor does.
  GroupRig g;
  g.group->spaces = {Space{"900", "Climbers", {"42", "7", "60"}}};
  g.Ring();
  ASSERT_TRUE(g.rig->engine->Accept(base::Context(), kGroupCall));
  g.rig->exec->RunPending();
  for (int i = 0; i < 9; ++i)
    g.rig->engine->Frame(socketlink::Frame{
        "group_key_needed", "", R"({"call_id":")" + kGroupCall + R"(","user_id":"60","epoch":0})", 0});
  EXPECT_EQ(g.rig->exec->RunPending(), 8u);
}

}  // namespace
}  // namespace quiv::calls

namespace quiv::calls {
namespace {

// Idle duty on the manual clock: 10 minutes without input asks "Still here?" with the time the call
// ends, and it ends "away" then; input back withdraws the question; three failed readings in a row
// count as idle; an idle time with no source at all keeps no idle duty.
TEST(GroupCallsTest, IdleDutyAsksThenEndsAway) {
  struct Row {
    std::string what;
    std::vector<base::Result<Duration>> readings;  // the last one repeats
    bool asks, away;
  } rows[] = {
      {"idle", {Duration(std::chrono::minutes(11))}, true, true},
      {"input comes back",
       {Duration(std::chrono::minutes(11)), Duration(std::chrono::seconds(2))},
       true,
       false},
      {"readings fail", {base::Fail(base::Error("power: idle time unavailable"))}, true, true},
      {"no source", {base::Fail(kErrNoIdleSource)}, false, false},
      {"busy", {Duration(std::chrono::seconds(30))}, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::size_t n = 0;
    GroupRig g([&]() -> base::Result<Duration> { return r.readings[std::min(n++, r.readings.size() - 1)]; });
    g.Ring();
    ASSERT_TRUE(g.rig->engine->Accept(base::Context(), kGroupCall));
    const Time joined = g.rig->clk->Now();
    for (int i = 0; i < 150; ++i) {
      g.rig->clk->Advance(std::chrono::seconds(1));
      g.rig->exec->RunUntilIdle();
      (void)g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 2, "");
    }
    auto idle = g.rig->Events("call.group.idle");
    auto states = g.rig->Events("call.state");
    bool ended = !states.empty() && states.back().data["state"] == "ended";
    if (!r.asks) {
      EXPECT_TRUE(idle.empty());
      EXPECT_FALSE(ended);
      continue;
    }
    ASSERT_FALSE(idle.empty());
    ASSERT_TRUE(idle[0].data.contains("leave_at"));
    auto leave = base::ParseRFC3339(idle[0].data["leave_at"].get<std::string>());
    ASSERT_TRUE(leave);
    // Asked at the first reading that counts as idle: the first, or the third failed one.
    auto asked = r.readings[0] ? std::chrono::seconds(15) : std::chrono::seconds(45);
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*leave),
              std::chrono::floor<std::chrono::seconds>(joined + asked + std::chrono::seconds(60)));
    if (r.away) {
      ASSERT_TRUE(ended);
      EXPECT_EQ(states.back().data["reason"], "away");
      EXPECT_EQ(g.Verbs().back()["event"], "end");
    } else {
      EXPECT_FALSE(ended);
      ASSERT_EQ(idle.size(), 2u);
      EXPECT_FALSE(idle[1].data.contains("leave_at")) << "the question is withdrawn";
    }
  }
}

}  // namespace
}  // namespace quiv::calls

namespace quiv::calls {
namespace {

// Presence: a member newly listed is told the key ("member"); one listed for less than 4 s that
// goes again is forgotten without a new epoch; a settled one missed once and listed again at the
// confirming reading stays, and nothing moves.
TEST(GroupCallsTest, NewcomersAndBriefVisitors) {
  GroupRig g;
  callpeer::Member sixty("60", '6');
  g.group->spaces = {Space{"900", "Climbers", {"42", "7", "50", "60"}}};
  g.rig->rest->keys["50"] = keys::EncodeB64(callpeer::Member("50", '5').phone.pub);
  g.rig->rest->keys["60"] = keys::EncodeB64(sixty.phone.pub);
  g.group->room = Room{true, kGroupCall, {"42", "50"}};
  g.Ring();
  ASSERT_TRUE(g.rig->engine->Accept(base::Context(), kGroupCall));
  ASSERT_TRUE(g.rig->engine->GroupKeys(base::Context(), kGroupCall, true));
  // The window's first report: it sees this laptop alone yet.
  ASSERT_TRUE(g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 1, ""));
  auto tick = [&](const std::vector<std::string>& listed) {
    g.group->room = Room{true, kGroupCall, listed};
    g.rig->clk->Advance(std::chrono::seconds(1));
    g.rig->exec->RunUntilIdle();
    (void)g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 2, "");  // the window sees two
  };
  tick({"42", "50", "60"});
  auto rekeys = g.rig->Events("call.group.rekey");
  ASSERT_EQ(rekeys.size(), 1u);
  EXPECT_EQ(rekeys[0].data["why"], "member");
  EXPECT_EQ(rekeys[0].data["epoch"], 0);
  tick({"42", "50"});
  tick({"42", "50"});
  tick({"42", "50"});
  EXPECT_TRUE(g.group->posted.empty()) << "a brief visitor owes no new epoch";
  for (int i = 0; i < 5; ++i) tick({"42", "50"});  // 50 settles in
  tick({"42"});                                    // missed once
  tick({"42", "50"});                              // back at the confirming reading
  tick({"42", "50"});
  EXPECT_TRUE(g.group->posted.empty());
  EXPECT_EQ(g.rig->Events("call.group.rekey").size(), 1u);
}

}  // namespace
}  // namespace quiv::calls

namespace quiv::calls {
namespace {

// A member that is not the rotation owner waits for the owner's epoch: it tries one rotation of its
// own after 5 s (refused: not the owner); a reading at 11 s that still misses the leaver ends the
// call, as do 20 s without a readable reading; the leaver listed again ends the wait quietly.
TEST(GroupCallsTest, TheWaitForAnotherMembersEpoch) {
  struct Row {
    std::string what;
    bool comes_back, readable;
    int ends_after;  // seconds after the wait began; 0: never
  } rows[] = {
      {"the leaver stays gone", false, true, 11},
      {"the leaver comes back", true, true, 0},
      {"no readable reading", false, false, 20},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    GroupRig g;
    callpeer::Member fifty("50", '5'), sixty("60", '6');
    g.group->spaces = {Space{"900", "Climbers", {"42", "7", "50", "60"}}};
    g.rig->rest->keys["50"] = keys::EncodeB64(fifty.phone.pub);
    g.rig->rest->keys["60"] = keys::EncodeB64(sixty.phone.pub);
    g.group->room = Room{true, kGroupCall, {"42", "7", "50", "60"}};
    g.group->not_owner = true;
    g.Ring();
    ASSERT_TRUE(g.rig->engine->Accept(base::Context(), kGroupCall));
    auto tick = [&] {
      g.rig->clk->Advance(std::chrono::seconds(1));
      g.rig->exec->RunUntilIdle();
      (void)g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 3, "");
    };
    for (int i = 0; i < 5; ++i) tick();
    g.group->room = Room{true, kGroupCall, {"42", "7", "50"}};
    tick();
    tick();  // the second miss: 60 has left, and 7 owns the rotation
    auto ended = [&] {
      auto st = g.rig->Events("call.state");
      return !st.empty() && st.back().data["state"] == "ended";
    };
    int after = 0;
    for (; after < 30 && !ended(); ++after) {
      if (after == 3 && r.comes_back) g.group->room = Room{true, kGroupCall, {"42", "7", "50", "60"}};
      if (after == 1 && !r.readable) g.group->room = Room{false, kGroupCall, {}};
      tick();
    }
    EXPECT_EQ(g.group->post_tries, 1) << "one rotation of its own";
    if (r.ends_after == 0) {
      EXPECT_FALSE(ended());
      continue;
    }
    ASSERT_TRUE(ended());
    EXPECT_EQ(g.rig->Events("call.state").back().data["reason"], "group_rekey_timeout");
    EXPECT_GE(after, r.ends_after);
    EXPECT_LE(after, r.ends_after + 1);
  }
}

}  // namespace
}  // namespace quiv::calls

namespace quiv::calls {
namespace {

// A full roster while connecting settles the occupants at once, so a member who leaves right after
// owes a new epoch; a roster that counts fewer settles nobody, and that member's leaving owes none.
TEST(GroupCallsTest, AFullRosterSettlesTheOccupants) {
  struct Row {
    std::string what;
    bool companion;
    std::int64_t count;
    bool rotates;
  } rows[] = {
      {"full", false, 3, true},
      {"full with the Companion", true, 4, true},
      {"the Companion not counted", true, 3, false},
      {"short", false, 2, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    GroupRig g;
    callpeer::Member fifty("50", '5'), sixty("60", '6');
    g.group->spaces = {Space{"900", "Climbers", {"42", "7", "50", "60"}}};
    g.rig->rest->keys["50"] = keys::EncodeB64(fifty.phone.pub);
    g.rig->rest->keys["60"] = keys::EncodeB64(sixty.phone.pub);
    std::vector<std::string> listed{"42", "50", "60"};
    if (r.companion) listed.push_back("1");
    g.group->room = Room{true, kGroupCall, listed};
    g.Ring();
    ASSERT_TRUE(g.rig->engine->Accept(base::Context(), kGroupCall));
    ASSERT_TRUE(g.rig->engine->GroupKeys(base::Context(), kGroupCall, true));
    ASSERT_TRUE(g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, r.count, ""));
    listed.erase(listed.begin() + 2);  // 60 leaves at once
    g.group->room = Room{true, kGroupCall, listed};
    for (int i = 0; i < 3; ++i) {
      g.rig->clk->Advance(std::chrono::seconds(1));
      g.rig->exec->RunUntilIdle();
      (void)g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, r.count, "");
    }
    EXPECT_EQ(!g.group->posted.empty(), r.rotates);
    EXPECT_EQ(g.rig->Events("call.state").back().data["state"], "active");
  }
}

}  // namespace
}  // namespace quiv::calls

namespace quiv::calls {
namespace {

// The room is read every 5 s, and sooner only where something may have moved: at the tick after a
// roster report, at the three ticks after the reported count changed, about a second after a settled
// member was missed, and at every tick while the latest key row is mislabelled.
TEST(GroupCallsTest, TheRoomIsReadOnItsSchedule) {
  GroupRig g;
  callpeer::Member fifty("50", '5');
  g.group->spaces = {Space{"900", "Climbers", {"42", "7", "50"}}};
  g.rig->rest->keys["50"] = keys::EncodeB64(fifty.phone.pub);
  g.group->room = Room{true, kGroupCall, {"42", "50"}};
  g.Ring();
  ASSERT_TRUE(g.rig->engine->Accept(base::Context(), kGroupCall));
  // The readings at each of the next n ticks, one digit a tick.
  auto reads = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      int before = g.group->reads;
      g.rig->clk->Advance(std::chrono::seconds(1));
      g.rig->exec->RunUntilIdle();
      out += std::to_string(g.group->reads - before);
    }
    return out;
  };
  EXPECT_EQ(reads(10), "0000100001") << "every 5 s without reports";
  // A full roster of a new count while connecting: the next tick, then three more; 50 settles.
  ASSERT_TRUE(g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 2, ""));
  EXPECT_EQ(reads(9), "111100001");
  // The same count again: the next tick only.
  ASSERT_TRUE(g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 2, ""));
  EXPECT_EQ(reads(6), "100001");
  // 50 leaves: the 5 s reading misses it, the confirming one a second later finds it gone, and this
  // laptop, the lowest present, mints epoch 1.
  g.group->room = Room{true, kGroupCall, {"42"}};
  EXPECT_EQ(reads(6), "000011");
  EXPECT_FALSE(g.group->posted.empty());
  // A mislabelled latest row: every tick until it is mended.
  auto bad = g.seven.Row(5, callpeer::Member::Content(std::string(32, '\x33'), kGroupCall, 4, "42", "7"),
                         g.rig->me_pub);
  g.group->row = KeyRow{bad["epoch"], bad["encrypted_key"], bad["iv"], bad["sender_pub"]};
  EXPECT_EQ(reads(8), "00001111");
  g.group->row.reset();
  EXPECT_EQ(reads(7), "1000010");
}

}  // namespace
}  // namespace quiv::calls

namespace quiv::calls {
namespace {

// Figures, run by hand on an optimised build (calls_test --gtest_also_run_disabled_tests
// --gtest_filter='*Figures'): a key ask of a full room through the engine (its lock, the frame keys of
// 12 senders, the reply's encoding) against 12 raw HKDF-SHA256 derivations; and the engine's own
// share of a leaver's rotation, from the confirming reading to call.group.rekey (rows sealed for the
// 10 members left, posted to an in-memory store).
TEST(GroupCallsTest, DISABLED_KeyAskAndRotationFigures) {
  using Clock = std::chrono::steady_clock;
  auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  GroupRig g;
  std::vector<std::string> space{"42", "7"}, room{"42"};
  std::vector<std::unique_ptr<callpeer::Member>> members;
  for (int i = 50; i < 61; ++i) {
    const std::string id = std::to_string(i);
    members.push_back(std::make_unique<callpeer::Member>(id, static_cast<char>('a' + i - 50)));
    g.rig->rest->keys[id] = keys::EncodeB64(members.back()->phone.pub);
    space.push_back(id);
    room.push_back(id);
  }
  g.group->spaces = {Space{"900", "Climbers", space}};
  g.group->room = Room{true, kGroupCall, room};
  g.Ring();
  ASSERT_TRUE(g.rig->engine->Accept(base::Context(), kGroupCall));
  ASSERT_TRUE(g.rig->engine->GroupKeys(base::Context(), kGroupCall, true));
  ASSERT_TRUE(g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 12, ""));  // all 12 settle
  auto tick = [&] {
    (void)g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 12, "");
    g.rig->clk->Advance(std::chrono::seconds(1));
    g.rig->exec->RunUntilIdle();
  };
  tick();
  // Rounds: 60 leaves (missed once, then the confirming reading, timed to call.group.rekey), comes
  // back (announced "member") and settles; the key ask that each announcement allows is timed, beside
  // 12 raw derivations.
  const std::string mk(32, '\x33');
  std::vector<double> rot, ask, raw;
  size_t bytes = 0;
  std::vector<std::string> without(room.begin(), room.end() - 1);
  for (int round = 0; round < 100; ++round) {
    g.group->room = Room{true, kGroupCall, without};
    tick();  // the first miss
    const size_t before = g.rig->Events("call.group.rekey").size();
    (void)g.rig->engine->GroupRoster(base::Context(), kGroupCall, true, 11, "");
    g.rig->clk->Advance(std::chrono::seconds(1));
    auto t0 = Clock::now();
    g.rig->exec->RunUntilIdle();  // the confirming reading: 60 has left
    rot.push_back(us(Clock::now() - t0));
    ASSERT_EQ(g.rig->Events("call.group.rekey").size(), before + 1) << "round " << round;
    ASSERT_TRUE(g.rig->engine->GroupKeys(base::Context(), kGroupCall, false));  // the rotation's ask
    g.group->room = Room{true, kGroupCall, room};
    tick();  // 60 is back: announced
    ASSERT_EQ(g.rig->Events("call.group.rekey").size(), before + 2) << "round " << round;
    t0 = Clock::now();
    auto k = g.rig->engine->GroupKeys(base::Context(), kGroupCall, false);
    ASSERT_TRUE(k) << k.error().Text();
    bytes = nodeapi::Encode(*k).size();
    ask.push_back(us(Clock::now() - t0));
    ASSERT_EQ(k->keys.size(), 12u);
    t0 = Clock::now();
    for (const auto& id : room) ASSERT_TRUE(keys::HkdfSha256(mk, kGroupCall, "quivlets-frame-v1:" + id, 32));
    raw.push_back(us(Clock::now() - t0));
    for (int i = 0; i < 5; ++i) tick();  // settled again after 4 s of readings
  }
  std::sort(ask.begin(), ask.end());
  std::sort(raw.begin(), raw.end());
  std::printf(
      "key ask of 12 senders through the engine (lock, frame keys, encoding; %zu bytes): median %.1f us; "
      "12 raw HKDF: median %.1f us; ratio %.2f\n",
      bytes, ask[50], raw[50], ask[50] / raw[50]);
  std::sort(rot.begin(), rot.end());
  std::printf(
      "confirming reading to call.group.rekey (engine share, in-memory store): median %.1f us, p99 %.1f "
      "us (100)\n",
      rot[50], rot[98]);
}

}  // namespace
}  // namespace quiv::calls
