#include "internal/gateway/manager.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "internal/apivell/apivell.h"
#include "internal/clock/manual.h"
#include "internal/egress/egress.h"
#include "internal/gateway/link_test_util.h"
#include "internal/logring/capture.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/testcloud.h"

namespace quiv::gateway {
namespace {

using namespace std::chrono_literals;
using testcloud::CompanionGateway;

TEST(Timing, AllZeroTakesDefaultsElseAsGiven) {
  Timing only;
  only.write_timeout = 7s;
  Manager m1(Config{.timing = only});
  Manager m2(Config{});
  EXPECT_FALSE(only.AllZero());
  EXPECT_TRUE(Timing{}.AllZero());
  EXPECT_EQ(DefaultTiming().dial_window, 300s);
  EXPECT_EQ(DefaultTiming().healthy_after, 30s);
}

TEST(Backoff, Bands) {
  struct Case {
    int failures;
    Duration lo, hi;
  } cases[] = {{0, 1s, 1500ms}, {1, 1s, 1500ms}, {2, 2s, 3s},   {3, 4s, 6s},  {4, 8s, 12s},
               {5, 16s, 24s},   {6, 32s, 48s},   {7, 60s, 60s}, {8, 60s, 60s}};
  for (const auto& c : cases) {
    EXPECT_EQ(Backoff(c.failures, 0), c.lo) << c.failures;
    Duration hi = Backoff(c.failures, 0.999);
    EXPECT_LE(hi, c.hi) << c.failures;
    EXPECT_GE(hi, c.lo + (c.hi - c.lo) * 99 / 100) << c.failures;
  }
}

TEST(DialURL, Cases) {
  struct Case {
    std::string endpoint, caps, want;
  } cases[] = {
      {"https://d.example:8443/some/path?x=1", "hands,phone_see",
       "wss://d.example:8443/ws?caps=hands%2Cphone_see&device=dev+1&token=t%26k"},
      {"HTTP://127.0.0.1:9", "", "ws://127.0.0.1:9/ws?device=dev+1&token=t%26k"},
      {"wss://u:p@h", "", "wss://u:p@h/ws?device=dev+1&token=t%26k"},
  };
  for (const auto& c : cases) EXPECT_EQ(*DialURL(c.endpoint, "t&k", "dev 1", c.caps), c.want);
  EXPECT_EQ(DialURL("ftp://h/", "t", "d", "").error().Text(),
            "gateway: the Companion address has no usable scheme");
  EXPECT_EQ(DialURL("no address", "t", "d", "").error().Text(),
            "gateway: the Companion address is not usable");
  EXPECT_EQ(DialURL("http:///x", "t", "d", "").error().Text(),
            "gateway: the Companion address is not usable");
  for (auto h : {"127.0.0.1", "127.9.8.7", "::1", "LOCALHOST"}) EXPECT_TRUE(LoopbackHost(h)) << h;
  for (auto h : {"128.0.0.1", "10.0.0.1", "127.0.0.256", "localhost.evil"})
    EXPECT_FALSE(LoopbackHost(h)) << h;
}

TEST(ScrubErr, BlanksTokenValuesAndUserParts) {
  Manager m(Config{});
  EXPECT_EQ(m.ScrubErr(std::string("dial wss://a:b@h/ws?caps=x&device=d&TOKEN=abc123&z=1 failed")),
            "dial wss://h/ws?caps=x&device=d&TOKEN=[redacted]&z=1 failed");
  EXPECT_EQ(m.ScrubErr(std::string("\"token=q\" 'token=r'")), "\"token=[redacted]\" 'token=[redacted]'");
}

// ---- the link against the test Companion gateway ----------------------------------------------

TEST_F(LinkTest, ConnectsOverWsAndWssAndDeclares) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    endpoint_ = cloud_->Url("companion", tls);
    gw().Reset();
    gw().Greeting({{"lane_rates", {{"pro", 2.5}}},
                   {"lane_models", {{"pro", "Big"}}},
                   {"node_features", {"stream_post", "wa_live"}}});
    Make();
    EXPECT_EQ(State(), "unknown");
    m_->Open();
    ASSERT_TRUE(WaitState("connected"));
    auto snap = m_->GetSnapshot();
    EXPECT_EQ(snap.droplet.secure, tls);
    EXPECT_TRUE(snap.droplet.stream_post);
    EXPECT_EQ(snap.droplet.lane_rates->at("pro"), 2.5);
    EXPECT_EQ(*snap.droplet.endpoint, endpoint_);
    EXPECT_TRUE(m_->NodeFeature("wa_live"));
    EXPECT_EQ(m_->Secure(), tls);
    ASSERT_TRUE(gw().WaitFrames(1));
    EXPECT_EQ(gw().Frames()[0].text, R"({"type":"client_state","data":{"state":"inactive"}})");
    EXPECT_EQ(gw().Frames()[0].tls, tls);
    auto up = gw().Latest()->Upgrade();
    EXPECT_EQ(up.path, "/ws");
    EXPECT_EQ(up.Query("device"), "dev-1");
    EXPECT_EQ(up.Query("token"), auth_->Token());

    m_->Declare("active");
    m_->Declare("active");
    m_->Declare("away");
    m_->Declare("inactive");
    ASSERT_TRUE(gw().WaitFrames(3));
    // A repeat is never sent; "away" may go out or be overtaken by "inactive", as the writer is quick.
    std::vector<nlohmann::json> states;
    for (int i = 0; i < 1000; i++) {
      states = gw().FramesOf("client_state");
      if (states.size() >= 3 && states.back()["data"]["state"] == "inactive") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(states.size(), 3u);
    ASSERT_LE(states.size(), 4u);
    EXPECT_EQ(states[1]["data"]["state"], "active");
    if (states.size() == 4) EXPECT_EQ(states[2]["data"]["state"], "away");
    EXPECT_EQ(states.back()["data"]["state"], "inactive");

    // A frame that fails the outbound check never leaves; on a plain session a secure type fails.
    auto key = EncodeContextKey("k1", "QUJD");
    auto st = m_->Write(*key);
    EXPECT_EQ(static_cast<bool>(st), tls);
    EXPECT_FALSE(m_->Write(R"({"type":"launch"})"));
    m_->Stop();
    m_.reset();
    // The gateway reads what was sent before the cut on its own time; the next round's records must
    // not get it.
    ASSERT_TRUE(gw().WaitEnded(1));
    auth_->SetToken(auth_->Issue());
  }
  EXPECT_EQ(cloud_->Requests("companion", "/ws", "GET").size(), 2u);
  // The log holds the frames, never the token.
  for (const auto& e : cloud_->Log()) EXPECT_EQ(e.raw_query.find(tokens_[0]), std::string::npos);
}

TEST_F(LinkTest, FramesAfterTheGreetingAndDeclareDuringTheHandshake) {
  gw().Greeting({{"node_features", {"x"}}}, {R"({"type":"early"})"},
                {R"({"type":"later_one"})", "garbage", R"({"type":"later_two"})"});
  Make();
  m_->Declare("active");
  m_->Open();
  ASSERT_TRUE(WaitState("connected"));
  ASSERT_TRUE(gw().WaitFrames(1));
  EXPECT_EQ(gw().Frames()[0].text, R"({"type":"client_state","data":{"state":"active"}})");
  // The held frames were dispatched after the link was up, in order ("frame ignored" for now),
  // before the loop read on; Stop waits for the loop.
  m_->Stop();
  std::vector<std::string> ignored;
  for (const auto& e : log_->Entries()) {
    if (e.msg.find("frame ignored") != std::string::npos) ignored.push_back(e.kv.at(1));
  }
  EXPECT_EQ(ignored, (std::vector<std::string>{"later_one", "later_two"}));
  EXPECT_EQ(m_->Unreadable(), 1);
  EXPECT_EQ(gw().FramesOf("client_state").size(), 1u);
}

TEST_F(LinkTest, NoGreetingFailsAfterTheHandshakeBound) {
  gw().Greeting(nullptr, {}, {}, false);
  Make();
  m_->Open();
  ASSERT_TRUE(WaitAwaitingGreeting());
  mono_->Advance(10s);
  ASSERT_TRUE(WaitState("away"));
  EXPECT_TRUE(log_->Contains("no authenticated frame"));
  EXPECT_EQ(m_->GetSnapshot().droplet.retry_in_ms, 1000);
  // The back-off runs on the loop's clock; then it dials again.
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(1s);
  ASSERT_TRUE(gw().WaitPeers(2));
}

TEST_F(LinkTest, RefreshOnceOn401ThenExpire) {
  gw().Refuse({401, R"({"error":"unauthorized"})", false, 1});
  Make();
  m_->Open();
  ASSERT_TRUE(WaitState("connected"));
  EXPECT_EQ(auth_->Refreshes(), 1);
  auto ups = cloud_->Requests("companion", "/ws", "GET");
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].status, 401);
  EXPECT_NE(ups[0].raw_query, ups[1].raw_query);  // a new token
  EXPECT_EQ(gw().Latest()->Upgrade().Query("token"), auth_->Token());
  m_->Stop();
  m_.reset();

  // Two 401s before a session: "unknown", Expired once, no dial until Resume.
  gw().Refuse({401, "{}", false, 2});
  Make();
  m_->Open();
  ASSERT_TRUE(WaitState("unknown"));
  ASSERT_TRUE(auth_->WaitExpiries(1));
  EXPECT_EQ(auth_->Expiries(), 1);
  auto before = cloud_->Requests("companion", "/ws", "GET").size();
  m_->Summon();
  m_->Resume();
  ASSERT_TRUE(WaitState("connected"));
  EXPECT_EQ(cloud_->Requests("companion", "/ws", "GET").size(), before + 1);
}

TEST_F(LinkTest, ForbiddenExpiresAndOtherRefusalsBackOff) {
  gw().Refuse({500, std::string(6000, 'e'), false, 1});
  Make();
  m_->Open();
  ASSERT_TRUE(WaitState("away"));
  EXPECT_TRUE(log_->Contains("Companion link failed"));
  ASSERT_TRUE(clk_->WaitForPending(1));
  gw().Refuse({403, "{}", false, 1});
  clk_->Advance(1s);
  ASSERT_TRUE(WaitState("unknown"));
  EXPECT_EQ(auth_->Refreshes(), 0);
}

TEST_F(LinkTest, ResolverAnswers) {
  // Wanted before the loop runs: its first look answers that wake-up, so the poll after "none"
  // is not cut short by it.
  m_ = Manager::New(MakeConfig());
  Answer(Resolution{"none", "", false});
  m_->Open();
  m_->Start();
  ASSERT_TRUE(WaitState("none"));
  // The poll waits its full span: the wake-up of Open was answered by the first attempt.
  ASSERT_TRUE(clk_->WaitForPending(1));
  EXPECT_EQ(clk_->NextDue(), clk_->Now() + 60s);
  // From "none" an attempt does not pass through "resolving"; a failing resolve keeps "none".
  Answer(std::nullopt, base::Error("session: unknown droplet state"));
  clk_->Advance(60s);
  ASSERT_TRUE(clk_->WaitForPending(1));
  EXPECT_EQ(State(), "none");
  EXPECT_TRUE(log_->Contains("could not resolve the Companion"));
  EXPECT_EQ(clk_->NextDue(), clk_->Now() + 1s);
  Answer(Resolution{"provisioning", "", false});
  clk_->Advance(1s);
  ASSERT_TRUE(WaitState("provisioning"));
  // A plain address elsewhere is never dialled: the session would cross the network in the clear.
  Answer(Resolution{"connecting", "http://203.0.113.5:8080", false});
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(15s);
  ASSERT_TRUE(WaitState("no_address"));
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(15s);
  ASSERT_TRUE(clk_->WaitForPending(1));
  EXPECT_EQ(cloud_->Requests("companion", "/ws", "GET").size(), 0u);
  int warned = 0;
  for (const auto& e : log_->Entries()) warned += e.msg.find("not encrypted") != std::string::npos;
  EXPECT_EQ(warned, 1);
  // An unauthorized resolve refreshes once and asks again with the new token.
  Answer(std::nullopt, apivell::kErrUnauthorized);
  clk_->Advance(15s);
  ASSERT_TRUE(WaitState("unknown"));
  EXPECT_EQ(auth_->Refreshes(), 1);
  // One resolve per poll, two for the refused one.
  std::lock_guard l(mu_);
  EXPECT_EQ(resolves_, 7);
}

TEST_F(LinkTest, DialBudgetHoldsThroughSummon) {
  gw().Refuse({500, "{}", false, 0});
  gw().Refuse({500, "{}", false, 100});
  Make();
  m_->Open();
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(WaitFor([&] { return Dials() == static_cast<std::size_t>(i) && State() == "away"; })) << i;
    if (i < 10) m_->Summon();
  }
  // The eleventh waits until the first dial is 300 s old, Summon or not. Time stood still through
  // the ten; the back-off's timer goes at the Summon and the budget's takes its place.
  Time first = clk_->Now();
  m_->Summon();
  ASSERT_TRUE(clk_->WaitForDue(first + 300s));
  EXPECT_EQ(clk_->Pending(), 1u);
  EXPECT_EQ(cloud_->Requests("companion", "/ws", "GET").size(), 10u);
  EXPECT_EQ(State(), "away");
  clk_->Advance(299s);
  ASSERT_TRUE(clk_->WaitForPending(1));
  EXPECT_EQ(cloud_->Requests("companion", "/ws", "GET").size(), 10u);
  clk_->Advance(1s);
  // A refused upgrade tells the gateway's waiters nothing; the link's own change does.
  ASSERT_TRUE(WaitFor([&] { return Dials() == 11 && State() == "away"; }));
}

TEST_F(LinkTest, CloseWritesInactiveThen1000) {
  Make();
  m_->Declare("active");
  m_->Open();
  ASSERT_TRUE(WaitState("connected"));
  m_->Close(2s);
  EXPECT_EQ(State(), "resting");
  ASSERT_TRUE(gw().WaitEnded(1));
  EXPECT_EQ(gw().Ended()[0].second, 1000);
  auto states = gw().FramesOf("client_state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1]["data"]["state"], "inactive");
}

// The paused gateway reads nothing, so our close frame is never answered; only the cut reaches it.
TEST_F(LinkTest, ACompanionThatNeverAnswersTheCloseIsDroppedHalfTheGraceLater) {
  Make();
  m_->Open();
  ASSERT_TRUE(WaitState("connected"));
  gw().Latest()->PauseReads(true);
  bool returned = false;
  exec_->Post([&] {
    m_->Close(4s);
    std::lock_guard l(mu_);
    returned = true;
    cv_.notify_all();
  });
  // The close task's bound and Close's own wait for the end.
  ASSERT_TRUE(mono_->WaitForPending(2));
  {
    std::lock_guard l(mu_);
    EXPECT_FALSE(returned);
  }
  mono_->Advance(2s);
  std::unique_lock l(mu_);
  ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return returned; }));
  l.unlock();
  EXPECT_EQ(State(), "resting");
  ASSERT_TRUE(gw().WaitEnded(1));
  EXPECT_EQ(gw().Ended()[0].second, 1006);  // cut, no close frame came back
}

TEST_F(LinkTest, AGatewayThatStopsListeningIsDialledAgainWhenItIsBack) {
  Make();
  m_->Open();
  ASSERT_TRUE(WaitState("connected"));
  ASSERT_TRUE(cloud_->SetListening("companion", false));
  gw().Latest()->Drop();
  ASSERT_TRUE(WaitState("away"));
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(1s);
  // The dial is refused at the socket: a second failure in a row, and no upgrade reached the gateway.
  ASSERT_TRUE(WaitFor([&] { return m_->GetSnapshot().droplet.retry_in_ms == 2000; }));
  EXPECT_EQ(Dials(), 1u);
  ASSERT_TRUE(cloud_->SetListening("companion", true));
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(2s);
  ASSERT_TRUE(WaitState("connected"));
  EXPECT_EQ(Dials(), 2u);
}

TEST_F(LinkTest, SessionLengthDecidesTheFailureCount) {
  Make();
  m_->Open();
  ASSERT_TRUE(WaitState("connected"));
  clk_->Advance(31s);
  gw().Latest()->Drop();
  ASSERT_TRUE(WaitState("away"));
  EXPECT_EQ(m_->GetSnapshot().droplet.retry_in_ms, 1000);  // the count restarted: one failure
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(1s);
  ASSERT_TRUE(WaitState("connected"));
  clk_->Advance(5s);
  gw().Latest()->Drop();
  ASSERT_TRUE(WaitState("away"));
  EXPECT_EQ(m_->GetSnapshot().droplet.retry_in_ms, 2000);  // two failures in a row
}

TEST_F(LinkTest, OversizedMessageEndsTheSessionAsAFailure) {
  Make();
  m_->Open();
  ASSERT_TRUE(WaitState("connected"));
  gw().Latest()->Send(std::string((4u << 20) + 1, ' '));
  ASSERT_TRUE(WaitState("away"));
}

TEST_F(LinkTest, SetDeviceIDRedialsWithTheNewId) {
  Make();
  m_->Open();
  ASSERT_TRUE(WaitState("connected"));
  m_->SetDeviceID("dev-2");
  ASSERT_TRUE(gw().WaitPeers(2));
  ASSERT_TRUE(WaitState("connected"));
  EXPECT_EQ(gw().Latest()->Upgrade().Query("device"), "dev-2");
  m_->SetDeviceID("dev-2");
  EXPECT_EQ(gw().Peers().size(), 2u);
}

TEST_F(LinkTest, SleepAndWake) {
  Make();
  m_->SetAsleep(false);
  EXPECT_EQ(State(), "unknown");
  m_->SetAsleep(true);
  EXPECT_EQ(State(), "asleep");
  m_->SetAsleep(false);
  EXPECT_EQ(State(), "resting");
  Answer(Resolution{"none", "", false});
  m_->Open();
  ASSERT_TRUE(WaitState("none"));
  m_->SetAsleep(true);
  m_->SetAsleep(false);
  EXPECT_EQ(State(), "none");
}

TEST_F(LinkTest, StopEndsTheLoopAndASecondStartDoesNothing) {
  Make();
  m_->Open();
  ASSERT_TRUE(WaitState("connected"));
  m_->Stop();
  ASSERT_TRUE(gw().WaitEnded(1));
  m_->Start();
  m_->Open();
  EXPECT_EQ(gw().Peers().size(), 1u);
  Manager never(Config{});
  never.Stop();
}

}  // namespace
}  // namespace quiv::gateway
