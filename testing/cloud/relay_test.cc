// The test relay's own rules: authentication, forwarding within an account with `from` stamped,
// and its control switches, driven through egress's websocket client.
#include "testing/cloud/relay.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/egress/websocket.h"
#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test gets a cloud of its own, so connections, log and route numbers start afresh.
class TestRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
  }
  std::unique_ptr<egress::WebSocket> Dial() {
    egress::WsOptions o;
    // The client must trust the test cloud's own CA, since the dial goes over TLS.
    o.extra_roots_pem = cloud_->CaPem();
    auto ws = egress::WebSocket::Dial(base::Context::WithTimeout(base::Context::Background(), 10s),
                                      cloud_->Url("relay", true) + "/ws", o);
    // EXPECT, not ASSERT, because ASSERT can't be used in a function that returns a value; callers
    // get a null pointer on failure.
    EXPECT_TRUE(ws) << ws.error().Text();
    return ws ? std::move(*ws) : nullptr;
  }
  // A failed read comes back as an object with "error", so a test can check a close with the same
  // helper as a frame.
  static json Read(egress::WebSocket& ws) {
    auto m = ws.Read(base::Context::WithTimeout(base::Context::Background(), 10s));
    if (!m) return json{{"error", m.error().Text()}};
    return json::parse(m->data, nullptr, false);
  }
  static void Write(egress::WebSocket& ws, const json& j) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(ws.Write(base::Context::WithTimeout(base::Context::Background(), 10s), j.dump()));
  }
  std::string Session(const std::string& user) { return cloud_->state().IssueSession(user); }

  std::unique_ptr<Cloud> cloud_;
};

TEST_F(TestRelay, AuthRules) {
  const std::string user = cloud_->state().AddAccount({});
  const std::string good = Session(user);
  const std::string expired = Session(user);
  cloud_->state().ExpireSession(expired);
  // A JWT-shaped session whose exp has passed.
  const std::string old_jwt = base::Base64RawUrlEncode(R"({"alg":"HS256"})") + "." +
                              base::Base64RawUrlEncode(R"({"sub":"x","exp":1000})") + ".c2ln";
  // Entered as a known session, so its exp of 1000, seconds after 1970, is what gets it refused.
  // The type is qualified because the fixture's Session method hides its name.
  cloud_->state().With([&](Data& d) { d.sessions[old_jwt] = testcloud::Session{user, "", false}; });
  struct Case {
    std::string name;
    json first;
  };
  const std::vector<Case> refused = {
      {"not auth", {{"t", "wb.relay"}}},
      {"unknown token", {{"t", "auth"}, {"jwt", "nope"}, {"role", "laptop"}}},
      {"expired session", {{"t", "auth"}, {"jwt", expired}, {"role", "laptop"}}},
      {"expired JWT", {{"t", "auth"}, {"jwt", old_jwt}, {"role", "laptop"}}},
      {"no role", {{"t", "auth"}, {"jwt", good}}},
      {"other role", {{"t", "auth"}, {"jwt", good}, {"role", "droplet"}}},
  };
  // Each case dials anew because a refusal ends the connection.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto ws = Dial();
    ASSERT_TRUE(ws);
    Write(*ws, c.first);
    json got = Read(*ws);
    // The client reports the relay's close as a read error, the same for all six causes.
    EXPECT_EQ(got.value("error", ""), "egress: websocket closed: 1008 \"auth\"");
    ASSERT_TRUE(ws->PeerClose());
    EXPECT_EQ(ws->PeerClose()->code, 1008);
    EXPECT_EQ(ws->PeerClose()->reason, "auth");
  }

  // A live JWT passes, and later auth frames are counted.
  cloud_->state().With([](Data& d) { d.jwt_session_ttl_s = 300; });
  const std::string jwt = Session(user);
  auto phone = Dial();
  Write(*phone, {{"t", "auth"}, {"jwt", jwt}, {"role", "phone"}});
  json hello = Read(*phone);
  EXPECT_EQ(hello["t"], "relay.hello");
  // Still the first route: the refused connections never reached the counter.
  EXPECT_EQ(hello["route"], "ph-1");
  // Carries no role: the relay keeps the one from the first auth.
  Write(*phone, {{"t", "auth"}, {"jwt", jwt}});
  // The second auth gets no answer to read, so the log is awaited. Its entry and the auths count
  // change under one hold of the lock, so both are visible together.
  ASSERT_TRUE(cloud_->Relay().WaitUntil([&] { return cloud_->Relay().CountFrames("in", "phone") >= 2; }));
  auto conns = cloud_->Relay().Conns();
  // Conns lists by id, and the phone dialled last, so it is at the back.
  ASSERT_EQ(conns.back()["role"], "phone");
  EXPECT_EQ(conns.back()["auths"], 2);
  EXPECT_EQ(conns.back()["user_id"], user);
  // Every jwt in the log is a token placeholder.
  for (const auto& f : cloud_->Relay().Frames())
    EXPECT_EQ(f["text"].get<std::string>().find(jwt), std::string::npos);
}

TEST_F(TestRelay, ForwardsWithinOneAccount) {
  const std::string a = cloud_->state().AddAccount({}), b = cloud_->state().AddAccount({});
  auto laptop = Dial(), phone = Dial(), stranger = Dial();
  Write(*laptop, {{"t", "auth"}, {"jwt", Session(a)}, {"role", "laptop"}, {"dev", "L1"}});
  Write(*phone, {{"t", "auth"}, {"jwt", Session(a)}, {"role", "phone"}});
  Write(*stranger, {{"t", "auth"}, {"jwt", Session(b)}, {"role", "phone"}});
  // Reading the hello also shows that the phone is authenticated.
  const std::string route = Read(*phone)["route"];
  const std::string other = Read(*stranger)["route"];
  // A laptop gets no hello, so its role is awaited instead; a phone's frame sent earlier could
  // find no laptop.
  ASSERT_TRUE(cloud_->Relay().WaitUntil([&] { return cloud_->Relay().CountConns("laptop") == 1; }));

  // The phone's wb.relay reaches the laptop with `from` stamped over its own.
  Write(*phone, {{"t", "wb.relay"}, {"from", "ph-999"}, {"k", "data"}, {"ct", "AQID"}});
  json in = Read(*laptop);
  EXPECT_EQ(in["from"], route);
  EXPECT_EQ(in["ct"], "AQID");

  // The laptop's frames: to its own phone only; an unknown route and another account's phone get
  // nothing.
  Write(*laptop, {{"t", "wb.relay"}, {"to", other}, {"seq", 0}, {"k", "data"}, {"ct", ""}});
  Write(*laptop, {{"t", "wb.relay"}, {"to", "ph-77"}, {"seq", 1}, {"k", "data"}, {"ct", ""}});
  Write(*laptop, {{"t", "wb.relay"}, {"to", route}, {"seq", 2}, {"k", "data"}, {"ct", ""}});
  EXPECT_EQ(Read(*phone)["seq"], 2);
  Write(*laptop, {{"t", "wb.presence"}, {"awake", true}, {"locked", false}, {"active_recently", true}});
  EXPECT_EQ(Read(*phone)["t"], "wb.presence");
  Write(*laptop, {{"t", "wb.revoke"}, {"to", route}, {"device", "d1"}});
  EXPECT_EQ(Read(*phone)["device"], "d1");
  Write(*laptop, {{"t", "wb.event"}, {"x", 1}});
  Write(*laptop, {{"t", "client_tool_result"}, {"id", "c"}});
  // Seven are the auth, three relays, presence, revoke and the event. Waiting for them means the
  // frames that could have reached a phone have been handled before the count below.
  ASSERT_TRUE(cloud_->Relay().WaitUntil([&] { return cloud_->Relay().CountFrames("in", "laptop") >= 7; }));
  // The stranger saw only its hello.
  EXPECT_EQ(cloud_->Relay().CountFrames("out", "phone"), 5u);  // two hellos, relay, presence, revoke
}

TEST_F(TestRelay, ControlSwitches) {
  const std::string a = cloud_->state().AddAccount({});
  auto laptop = Dial(), phone = Dial();
  Write(*laptop, {{"t", "auth"}, {"jwt", Session(a)}, {"role", "laptop"}, {"dev", "L"}});
  Write(*phone, {{"t", "auth"}, {"jwt", Session(a)}, {"role", "phone"}});
  const std::string route = Read(*phone)["route"];
  // Send finds the laptop by its role, which is set only once its auth has been handled.
  ASSERT_TRUE(cloud_->Relay().WaitUntil([&] { return cloud_->Relay().CountConns("laptop") == 1; }));

  // send: a frame or raw text to the laptop or a route.
  ASSERT_TRUE(cloud_->Relay().Send("laptop", R"({"t":"node.pause","scope":"all"})"));
  EXPECT_EQ(Read(*laptop)["scope"], "all");
  ASSERT_TRUE(cloud_->Relay().Send(route, "raw bytes"));
  // Read directly, because the Read helper would try to parse this text as JSON.
  auto raw = phone->Read(base::Context::WithTimeout(base::Context::Background(), 10s));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->data, "raw bytes");

  // fault: reorder then duplicate towards the laptop.
  cloud_->Relay().Fault("to_laptop", "reorder", 1);
  // Seq 0 uses up the fault and is held; seq 1 passes and releases it, so the laptop reads 1, then
  // 0.
  for (int i = 0; i < 2; ++i) Write(*phone, {{"t", "wb.relay"}, {"k", "data"}, {"seq", i}, {"ct", ""}});
  EXPECT_EQ(Read(*laptop)["seq"], 1);
  EXPECT_EQ(Read(*laptop)["seq"], 0);
  cloud_->Relay().Fault("to_laptop", "duplicate", 1);
  Write(*phone, {{"t", "wb.relay"}, {"k", "data"}, {"seq", 5}, {"ct", ""}});
  EXPECT_EQ(Read(*laptop)["seq"], 5);
  EXPECT_EQ(Read(*laptop)["seq"], 5);
  cloud_->Relay().Fault("to_laptop", "drop", 1);
  Write(*phone, {{"t", "wb.relay"}, {"k", "data"}, {"seq", 6}, {"ct", ""}});
  // The fault was for one frame, so 6 is lost and 7 passes; reading 7 next proves the drop without
  // waiting for a timeout.
  Write(*phone, {{"t", "wb.relay"}, {"k", "data"}, {"seq", 7}, {"ct", ""}});
  EXPECT_EQ(Read(*laptop)["seq"], 7);

  // cut: no close frame.
  ASSERT_TRUE(cloud_->Relay().Cut(route));
  auto cut = phone->Read(base::Context::WithTimeout(base::Context::Background(), 10s));
  ASSERT_FALSE(cut);
  // No close frame came, so there is no peer close to report, unlike the 1008 closes in AuthRules.
  EXPECT_FALSE(phone->PeerClose());

  // refuse: the next upgrade answers the status.
  cloud_->Relay().Refuse(503, 1);
  egress::WsOptions o;
  o.extra_roots_pem = cloud_->CaPem();
  egress::DialAnswer ans;
  // The answer is passed in because a refused upgrade yields no socket to ask for the status.
  EXPECT_FALSE(egress::WebSocket::Dial(base::Context::WithTimeout(base::Context::Background(), 10s),
                                       cloud_->Url("relay", true) + "/ws", o, &ans));
  EXPECT_EQ(ans.status, 503);
  // The single refusal is used up, so this dial succeeds. The socket is destroyed at the end of
  // the statement, but the relay still lists its connection.
  EXPECT_TRUE(Dial());
  // The relay takes that connection in on its own task: seen before the reset, not just after it.
  ASSERT_TRUE(cloud_->Relay().WaitUntil([&] { return cloud_->Relay().CountConns("") >= 3; }));

  // conns and frames; reset forgets them.
  auto conns = cloud_->Relay().Conns();
  EXPECT_GE(conns.size(), 2u);
  EXPECT_FALSE(cloud_->Relay().Frames().empty());
  // Resets the whole cloud, not the relay alone, and expects the relay to be cleared with it.
  cloud_->Reset();
  EXPECT_TRUE(cloud_->Relay().Conns().empty());
  EXPECT_TRUE(cloud_->Relay().Frames().empty());
}

TEST_F(TestRelay, StallHoldsReadsAndPings) {
  const std::string a = cloud_->state().AddAccount({});
  auto laptop = Dial();
  Write(*laptop, {{"t", "auth"}, {"jwt", Session(a)}, {"role", "laptop"}, {"dev", "L"}});
  // Stall looks the laptop up by role, so the auth must have been handled first.
  ASSERT_TRUE(cloud_->Relay().WaitUntil([&] { return cloud_->Relay().CountConns("laptop") == 1; }));
  ASSERT_TRUE(cloud_->Relay().Stall("laptop", true));
  // A ping is answered only while a read is under way; none comes while stalled.
  std::thread reader(
      [&] { (void)laptop->Read(base::Context::WithTimeout(base::Context::Background(), 3s)); });
  // The reader's 3 s outlast the ping's 1 s, so a read is still under way when the ping gives up
  // and the missing answer is due to the stall.
  EXPECT_FALSE(laptop->Ping(base::Context::WithTimeout(base::Context::Background(), 1s)));
  // The thread uses laptop by reference, so it must end before the socket is destroyed.
  reader.join();
}

}  // namespace
}  // namespace quiv::testcloud
