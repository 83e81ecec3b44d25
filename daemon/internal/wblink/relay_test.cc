// The relay client over loopback TLS to the in-process test relay, on a manual clock.
#include "internal/wblink/relay.h"

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/logring/capture.h"
#include "internal/wbchan/handshake.h"
#include "internal/wbchan/labels.h"
#include "testing/cloud/relay.h"
#include "testing/cloud/testcloud.h"
#include "testing/phone/phone.h"
#include "testing/tmptree.h"

namespace quiv::wblink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(CheckURL, Table) {
  const std::string no_query = "wblink: the relay URL carries no query (the JWT rides the first frame)";
  const std::string wss_only = "wblink: the relay is wss only";
  struct Case {
    std::string url;
    bool plain;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {"wss://relay.example/ws", false, ""},
      {"WSS://relay.example/ws", false, ""},
      {"ws://127.0.0.1:8080/ws", true, ""},
      {"ws://[::1]:8080/ws", true, ""},
      {"ws://localhost/ws", true, ""},
      {"ws://127.0.0.1:8080/ws", false, wss_only},
      {"ws://[::1]:8080/ws", false, wss_only},
      {"ws://relay.example/ws", true, wss_only},
      {"ws://127.0.0.2/ws", true, wss_only},
      {"https://relay.example/ws", false, wss_only},
      {"wss://relay.example/ws?x=1", false, no_query},
      {"wss://relay.example/ws?", false, no_query},
      {"wss://relay.example/token=abc", false, no_query},
      {"wss:///ws", false, "wblink: bad relay URL"},
      {"not a url", false, "wblink: bad relay URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = CheckURL(c.url, c.plain);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

TEST(NewRelay, NeedsAuthAndOnFrame) {
  RelayConfig cfg;
  cfg.url = "wss://relay.example/ws";
  EXPECT_EQ(NewRelay(cfg).error().Text(), "wblink: relay needs Auth and OnFrame");
  cfg.url = "wss://relay.example/ws?token=x";
  cfg.auth = [](const base::Context&) -> Result<RelayToken> { return base::Fail("none"); };
  cfg.on_frame = [](const Frame&) {};
  EXPECT_FALSE(NewRelay(cfg));
}

std::shared_ptr<clock::PoolExecutor> MakePool() {
  clock::PoolOptions o;
  o.max_workers = 8;
  return std::make_shared<clock::PoolExecutor>(o);
}

// One relay client against the in-process test relay, on a manual clock; its events recorded.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    user_ = cloud_->state().AddAccount({});
  }
  void TearDown() override {
    Stop();
    cloud_.reset();
  }

  std::string Token(std::int64_t ttl_s = 0) {
    cloud_->state().With([&](testcloud::Data& d) { d.jwt_session_ttl_s = ttl_s; });
    return cloud_->state().IssueSession(user_);
  }

  // Starts Run on a thread of the test. expiry_s: the expiry the token source gives (0: none).
  void Start(
      std::string token, std::int64_t expiry_s = 0, std::function<double()> rand = [] { return 0.0; }) {
    token_ = std::move(token);
    expiry_s_ = expiry_s;
    RelayConfig cfg;
    cfg.url = cloud_->Url("relay", true) + "/ws";
    cfg.extra_roots_pem = cloud_->CaPem();
    cfg.device_key = "laptop-device-key";
    cfg.clock = clock_;
    cfg.executor = exec_;
    cfg.rand = std::move(rand);
    cfg.log = log_;
    cfg.auth = [this](const base::Context&) -> Result<RelayToken> {
      std::lock_guard l(mu_);
      ++auth_calls_;
      if (token_.empty()) return base::Fail("wblink: test: no token");
      RelayToken t;
      t.jwt = keys::SecureBytes::From(token_);
      if (expiry_s_ > 0) t.expiry = clock_->Now() + std::chrono::seconds(expiry_s_);
      return t;
    };
    cfg.on_frame = [this](const Frame& f) {
      std::lock_guard l(mu_);
      frames_.push_back(f);
      cv_.notify_all();
    };
    cfg.on_up = [this] {
      std::lock_guard l(mu_);
      ++ups_;
      cv_.notify_all();
    };
    cfg.on_down = [this](std::string_view r) {
      std::lock_guard l(mu_);
      downs_.emplace_back(r);
      cv_.notify_all();
    };
    auto inner_dial = [ex = exec_, roots = cloud_->CaPem()](const base::Context& ctx,
                                                            const std::string& url) {
      egress::WsOptions o;
      o.executor = ex;
      o.extra_roots_pem = roots;
      egress::DialAnswer answer;
      linkloop::Dialed r;
      auto ws = egress::WebSocket::Dial(ctx, url, o, &answer);
      r.status = answer.status == 101 ? 0 : answer.status;
      if (ws) {
        r.conn = linkloop::WsConn(std::shared_ptr<egress::WebSocket>(std::move(*ws)));
      } else {
        r.error = ws.error();
      }
      return r;
    };
    cfg.dial = [this, inner_dial](const base::Context& ctx, const std::string& url) {
      {
        std::lock_guard l(mu_);
        dials_.push_back(clock_->Now());
        cv_.notify_all();
      }
      return inner_dial(ctx, url);
    };
    auto r = NewRelay(std::move(cfg));
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = std::move(*r);
    ctx_ = base::Context::WithCancel(base::Context::Background());
    runner_ = std::thread([this] { relay_->Run(ctx_); });
  }
  void Stop() {
    if (!runner_.joinable()) return;
    ctx_.Cancel();
    runner_.join();
  }
  // Runs the same client again, after Stop.
  void RunAgain() {
    ctx_ = base::Context::WithCancel(base::Context::Background());
    runner_ = std::thread([this] { relay_->Run(ctx_); });
  }

  bool Wait(const std::function<bool()>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, pred);
  }
  // Up on our side, and the relay has taken the authentication frame.
  bool WaitUps(int n) {
    if (!Wait([&] { return ups_ >= n; })) return false;
    return cloud_->Relay().WaitUntil([&] {
      std::size_t open = 0;
      open = cloud_->Relay().CountConns("laptop");
      return open >= static_cast<std::size_t>(n);
    });
  }
  bool WaitDowns(std::size_t n) {
    return Wait([&] { return downs_.size() >= n; });
  }
  bool WaitDials(std::size_t n) {
    return Wait([&] { return dials_.size() >= n; });
  }
  // A frame sent by the relay and seen by OnFrame: everything the relay sent before it (a pong
  // included) has been read.
  bool Barrier() {
    const std::string scope = "barrier-" + std::to_string(++barriers_);
    if (!cloud_->Relay().Send("laptop", json{{"t", "node.pause"}, {"scope", scope}}.dump())) return false;
    return Wait([&] {
      for (const auto& f : frames_) {
        if (f.scope == scope) return true;
      }
      return false;
    });
  }
  // A frame from the laptop that the relay has read: the relay has read, and answered, whatever the
  // laptop wrote before it, a ping included.
  bool Heard() {
    std::size_t n = 0;
    for (const auto& l : cloud_->Relay().Log()) n += l.dir == "in" && l.role == "laptop";
    Frame f;
    f.t = "wb.relay";
    f.to = "ph-nobody";
    f.k = "data";
    f.ct = "x";
    if (!relay_->Send(f)) return false;
    return cloud_->Relay().WaitUntil([&] { return cloud_->Relay().CountFrames("in", "laptop") > n; });
  }
  // Moves the clock in steps, after each both ways through the relay, so that a ping's pong is never
  // outrun: the relay has read the ping, and the laptop the pong that went before the barrier.
  void AdvanceUp(std::chrono::seconds total, std::chrono::seconds step = 5s) {
    for (auto done = 0s; done < total; done += step) {
      clock_->Advance(std::min(step, total - done));
      ASSERT_TRUE(Heard());
      ASSERT_TRUE(Barrier());
    }
  }
  // Moves to each next timer until another dial went; the manual time it took.
  clock::Duration UntilNextDial() {
    const std::size_t n = dials_.size();
    // The attempt under way ends first (its bounds are on this clock too).
    Wait([&] { return !relay_->Up() ? downs_.size() >= dials_.size() : true; });
    const auto start = clock_->Now();
    for (int i = 0; i < 50; ++i) {
      clock_->WaitForPending(1, 5s);
      clock_->AdvanceToNext();
      std::unique_lock l(mu_);
      if (cv_.wait_for(l, 200ms, [&] { return dials_.size() > n; })) break;
    }
    std::lock_guard l(mu_);
    return dials_.size() > n ? dials_[n] - start : clock::Duration::max();
  }
  int Auths() {
    for (const auto& c : cloud_->Relay().Conns()) {
      if (c["role"] == "laptop" && c["open"] == true) return c["auths"].get<int>();
    }
    return -1;
  }

  std::unique_ptr<testcloud::Cloud> cloud_;
  std::string user_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> exec_ = MakePool();
  std::shared_ptr<logring::CaptureLogger> log_ = std::make_shared<logring::CaptureLogger>();
  std::unique_ptr<Relay> relay_;
  base::Context ctx_;
  std::thread runner_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string token_;
  std::int64_t expiry_s_ = 0;
  int auth_calls_ = 0, ups_ = 0, barriers_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::string> downs_;
  std::vector<clock::Time> dials_;
};

TEST_F(RelayTest, AuthFrameFirstAndFramesBothWays) {
  const std::string token = Token();
  Start(token);
  Frame early;
  early.t = "wb.relay";
  early.to = "ph-1";
  early.k = "data";
  EXPECT_EQ(relay_->Send(early).error().Text(), "wblink: the relay link is down");  // seq 0 used up
  ASSERT_TRUE(WaitUps(1));
  EXPECT_TRUE(relay_->Up());
  early.ct = "sealed";
  ASSERT_TRUE(relay_->Send(early));
  ASSERT_TRUE(cloud_->Relay().WaitUntil([&] { return cloud_->Relay().CountFrames("in", "laptop") >= 2; }));
  const auto log = cloud_->Relay().Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].dir, "in");
  const json auth = json::parse(log[0].text);
  EXPECT_EQ(log[0].text.find(R"({"t":"auth","jwt":"<token:)"), 0u) << log[0].text;
  EXPECT_EQ(auth["role"], "laptop");
  EXPECT_EQ(auth["dev"], "laptop-device-key");
  EXPECT_EQ(log[0].text.find(token), std::string::npos);
  EXPECT_EQ(json::parse(log[0].text)["role"], "laptop");
  EXPECT_EQ(json::parse(log[1].text)["seq"], 1);
  EXPECT_EQ(json::parse(log[1].text)["ct"], "c2VhbGVk");

  // An undecodable frame and a binary one are dropped; the connection stays.
  ASSERT_TRUE(cloud_->Relay().Send("laptop", "not json"));
  ASSERT_TRUE(cloud_->Relay().Send("laptop", R"({"t":"wb.relay","from":"ph-1","k":"hello","ct":""})"));
  ASSERT_TRUE(Barrier());
  EXPECT_TRUE(relay_->Up());
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(frames_.size(), 1u);  // the barrier
    EXPECT_TRUE(downs_.empty());
  }
  // No token in our log lines.
  EXPECT_FALSE(log_->Contains(token));
}

// Senders on several tasks at once: every frame reaches the relay once, and in the order of its seq
// (the number and the hand-over to the socket go together).
TEST_F(RelayTest, ConcurrentSendsLeaveInTheOrderOfTheirSeq) {
  Start(Token());
  ASSERT_TRUE(WaitUps(1));
  constexpr int kThreads = 4, kEach = 30;  // within the queue of 128
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Frame f;
        f.t = "wb.relay";
        f.to = "ph-1";
        f.k = "data";
        f.ct = std::string(1 + (t * 997 + i * 131) % 4000, 'c');
        if (!relay_->Send(std::move(f))) ++refused;
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_EQ(refused, 0);
  ASSERT_TRUE(cloud_->Relay().WaitUntil(
      [&] { return cloud_->Relay().CountFrames("in", "laptop") >= 1 + kThreads * kEach; }));
  std::vector<std::uint64_t> seqs;
  for (const auto& l : cloud_->Relay().Log()) {
    if (l.dir != "in" || l.role != "laptop") continue;
    const json j = json::parse(l.text);
    if (j["t"] == "wb.relay") seqs.push_back(j["seq"].get<std::uint64_t>());
  }
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << i;
}

TEST_F(RelayTest, ReauthenticatesBeforeExpiry) {
  struct Case {
    std::int64_t ttl_s;
    std::chrono::seconds quiet;  // no re-authentication this long
    std::chrono::seconds then;   // one more after this much more
  };
  for (const Case& c : {Case{30, 0s, 1s}, Case{300, 235s, 5s}}) {
    SCOPED_TRACE(c.ttl_s);
    Start(Token(c.ttl_s), c.ttl_s);
    ASSERT_TRUE(WaitUps(1));
    ASSERT_TRUE(Barrier());
    if (c.quiet > 0s) AdvanceUp(c.quiet);
    EXPECT_EQ(Auths(), 1);
    AdvanceUp(c.then, 1s);
    // The re-authentication is written by a task of its own, apart from the frames of AdvanceUp.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Auths() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Auths(), 2);
    Stop();
    cloud_->Relay().Reset();
    ups_ = 0;
  }
}

TEST_F(RelayTest, ZeroExpiryIsNeverRenewed) {
  Start(Token(), 0);
  ASSERT_TRUE(WaitUps(1));
  AdvanceUp(120s, 10s);
  EXPECT_EQ(Auths(), 1);
  EXPECT_EQ(auth_calls_, 1);
}

TEST_F(RelayTest, BackOffDoublesToSixtySeconds) {
  for (double r : {0.0, 0.999999}) {
    SCOPED_TRACE(r);
    cloud_->Relay().Refuse(503, 1000);
    Start(Token(), 0, [r] { return r; });
    ASSERT_TRUE(WaitDials(1));
    std::vector<double> gaps;
    for (int i = 0; i < 7; ++i) gaps.push_back(std::chrono::duration<double>(UntilNextDial()).count());
    const double f = 1 + 0.5 * r;
    const std::vector<double> want = {1 * f, 2 * f, 4 * f, 8 * f, 16 * f, 32 * f, 60};
    ASSERT_EQ(gaps.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(gaps[i], want[i], 0.01) << i;
    {
      std::lock_guard l(mu_);
      for (const auto& d : downs_) EXPECT_EQ(d, "dial");
    }
    Stop();
    dials_.clear();
    downs_.clear();
  }
}

TEST_F(RelayTest, OffWaitsThirtySecondsAndNoCompanionOnlyMarks) {
  Start(Token());
  ASSERT_TRUE(WaitUps(1));
  ASSERT_TRUE(cloud_->Relay().Send("laptop", R"({"t":"wb.error","code":"off","reason":"no_companion"})"));
  ASSERT_TRUE(Barrier());
  Frame ev;
  ev.t = "wb.event";
  ev.raw = R"({"t":"wb.event","e":1})";
  Frame res;
  res.t = "client_tool_result";
  res.raw = R"({"t":"client_tool_result","id":"c1"})";
  Frame rel;
  rel.t = "wb.relay";
  rel.to = "ph-1";
  rel.k = "data";
  EXPECT_EQ(relay_->Send(ev).error().Text(), "wblink: the droplet has no Companion line");
  EXPECT_EQ(relay_->Send(res).error().Text(), "wblink: the droplet has no Companion line");
  EXPECT_TRUE(relay_->Send(rel));
  EXPECT_TRUE(relay_->Up());

  // Close: the connection ends and Run dials again after its back-off; the new one clears the mark.
  (void)relay_->Close("test");
  ASSERT_TRUE(WaitDowns(1));
  EXPECT_GE(UntilNextDial(), 1s);
  ASSERT_TRUE(WaitUps(2));
  EXPECT_TRUE(relay_->Send(ev));

  // The relay's off: the next dial waits at least 30 s.
  ASSERT_TRUE(cloud_->Relay().Send("laptop", R"({"t":"wb.error","code":"off"})"));
  ASSERT_TRUE(WaitDowns(2));
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(downs_.back(), "off");
  }
  EXPECT_GE(UntilNextDial(), 30s);
  ASSERT_TRUE(WaitUps(3));
}

TEST_F(RelayTest, OversizedMessageEndsTheRead) {
  Start(Token());
  ASSERT_TRUE(WaitUps(1));
  const std::string head = R"({"t":"node.pause","scope":")";
  const std::string text = head + std::string(kMaxFrame + 1 - head.size() - 2, 's') + "\"}";
  ASSERT_EQ(text.size(), kMaxFrame + 1);
  ASSERT_TRUE(cloud_->Relay().Send("laptop", text));
  ASSERT_TRUE(WaitDowns(1));
  std::lock_guard l(mu_);
  EXPECT_EQ(downs_[0], "read");
  EXPECT_TRUE(frames_.empty());
}

TEST_F(RelayTest, StalledRelayFillsTheQueueAndIsNoticed) {
  Start(Token());
  ASSERT_TRUE(WaitUps(1));
  ASSERT_TRUE(cloud_->Relay().Stall("laptop", true));
  // Large frames until the socket's buffers are full and the writing task waits; then the queue.
  Frame big;
  big.t = "wb.relay";
  big.to = "ph-1";
  big.k = "data";
  big.ct = std::string(kMaxCT, 'x');
  Frame small = big;
  small.ct = "x";
  int full = 0;
  for (int i = 0; i < 400 && full == 0; ++i) full += relay_->Send(big) ? 0 : 1;
  for (size_t i = 0; i < kQueueSize + 1 && full == 0; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto s = relay_->Send(small);
    if (!s) {
      // Refused, not queued behind a drain: nothing drains here, so a send that waited would hang.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      EXPECT_EQ(s.error().Text(), "wblink: the relay queue is full");
      ++full;
    }
  }
  EXPECT_EQ(full, 1);
  EXPECT_TRUE(relay_->Up());
  // 20 s to the ping, then 25 s without its pong.
  clock_->Advance(20s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(clock_->NextDue() && *clock_->NextDue() - clock_->Now() > 20s)) {
    std::this_thread::yield();
  }
  clock_->Advance(25s);
  ASSERT_TRUE(WaitDowns(1));
  std::lock_guard l(mu_);
  // The blocked write's 10 s bound or the ping's: whichever comes first.
  EXPECT_TRUE(downs_[0] == "read" || downs_[0] == "write") << downs_[0];
}

TEST_F(RelayTest, RefusedTokenAndMissingTokenBackOff) {
  // The relay closes with 1008 for a token it does not know: that connection's read ends.
  Start("not-a-session");
  ASSERT_TRUE(WaitDowns(1));
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(downs_[0], "read");
  }
  EXPECT_GE(UntilNextDial(), 1s);
  Stop();
  // No token at all: the socket closes with "no jwt" and the attempt ends with auth.
  downs_.clear();
  dials_.clear();
  ups_ = 0;
  Start("");
  ASSERT_TRUE(WaitDowns(1));
  std::lock_guard l(mu_);
  EXPECT_EQ(downs_[0], "auth");
  EXPECT_EQ(ups_, 0);
}

// The back-off waits on the manual clock, which never moves here: a stop that waited for it would
// never end, so the bound is only there to fail instead of hanging.
TEST_F(RelayTest, RunEndsInTheBackOff) {
  cloud_->Relay().Refuse(503, 1000);
  Start(Token());
  ASSERT_TRUE(WaitDials(1));
  ASSERT_TRUE(clock_->WaitForPending(1, 10s));  // in the back-off
  const auto t0 = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// A run ended while the relay refused the laptop, its back-off grown to 8 s and more; once the relay
// takes the laptop again, a new run of the same client dials at once, without the old run's back-off
// and without the clock moving, and comes up. The relay sequence goes on from the old run's.
TEST_F(RelayTest, ANewRunDialsAtOnceAfterARefusedOne) {
  cloud_->Relay().Refuse(503, 1000);
  Start(Token());
  ASSERT_TRUE(WaitDials(1));
  for (int i = 0; i < 3; ++i) ASSERT_LT(UntilNextDial(), 10s) << i;
  ASSERT_TRUE(WaitDowns(4));
  ASSERT_TRUE(clock_->WaitForPending(1, 10s));  // the old run waits out its fourth failure
  Frame f;
  f.t = "wb.relay";
  f.to = "ph-1";
  f.k = "data";
  f.ct = "x";
  EXPECT_EQ(relay_->Send(f).error().Text(), "wblink: the relay link is down");  // seq 0 used up
  Stop();
  EXPECT_FALSE(relay_->Up());

  cloud_->Relay().Reset();
  const auto now = clock_->Now();
  RunAgain();
  ASSERT_TRUE(WaitUps(1));
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(dials_.size(), 5u);
    EXPECT_EQ(dials_.back(), now);
  }
  ASSERT_TRUE(relay_->Send(f));
  ASSERT_TRUE(cloud_->Relay().WaitUntil([&] { return cloud_->Relay().CountFrames("in", "laptop") >= 2; }));
  std::string sent;
  for (const auto& l : cloud_->Relay().Log())
    if (l.dir == "in" && l.text.find("\"wb.relay\"") != std::string::npos) sent = l.text;
  EXPECT_NE(sent.find("\"seq\":1"), std::string::npos) << sent;
  // And a third run after this one's end comes up as well.
  Stop();
  RunAgain();
  ASSERT_TRUE(WaitUps(2));
}

}  // namespace
}  // namespace quiv::wblink

namespace quiv::wblink {
namespace {

std::string B64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string Unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                    nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(n);
  return out;
}

// The scripted phone, a child process with its own websocket client and cryptography, attaches to
// the laptop over the test relay: the KK handshake and records each way travel as relay frames.
TEST_F(RelayTest, ScriptedPhoneAttachesOverTheRelay) {
  const std::string ca =
      (std::filesystem::temp_directory_path() / ("wblink-ca-" + std::to_string(getpid()))).string();
  quiv::testkit::RemoveWhenTestEnds(ca);
  {
    std::ofstream out(ca);
    out << cloud_->CaPem();
  }
  const std::string laptop_token = Token(), phone_token = Token();
  phonekit::ScriptedPhone phone(
      {"--relay", cloud_->Url("relay", true) + "/ws", "--ca", ca, "--token", phone_token});
  const json connected = phone.Call({{"cmd", "connect"}});
  ASSERT_TRUE(connected.value("ok", false)) << connected.dump();
  const std::string route = connected["route"];
  Start(laptop_token);
  ASSERT_TRUE(WaitUps(1));

  const json keys = phone.Call({{"cmd", "keys"}});
  const std::string phone_pub = phonekit::Unhex(keys["static_pub"].get<std::string>());
  const wbchan::KeyPair laptop_key = *wbchan::GenerateKeyPair();
  ASSERT_TRUE(phone.Call({{"cmd", "hs_init"},
                          {"pattern", "kk"},
                          {"laptop_pub", phonekit::Hex(wbchan::View(laptop_key.Pub))},
                          {"atom", "atom-1"},
                          {"aid", "aid-1"}})["ok"]);
  auto hs =
      wbchan::NewHandshake(wbchan::Config{wbchan::Pattern::KK,
                                          false,
                                          laptop_key,
                                          phone_pub,
                                          {},
                                          wbchan::Prologue("atom-1", "aid-1", wbchan::labels::kAttachPurpose),
                                          std::nullopt});
  ASSERT_TRUE(hs);

  auto phone_sends = [&](const std::string& k, const std::string& bytes) {
    // A `from` of the phone's own choosing: the relay stamps the real one.
    return phone.Call(
        {{"cmd", "raw"},
         {"frame",
          {{"t", "wb.relay"}, {"from", "ph-forged"}, {"k", k}, {"aid", "aid-1"}, {"ct", B64(bytes)}}}});
  };
  auto laptop_gets = [&](std::size_t n) {
    EXPECT_TRUE(Wait([&] { return frames_.size() >= n; }));
    std::lock_guard l(mu_);
    return frames_.size() >= n ? frames_[n - 1] : Frame{};
  };
  auto phone_gets = [&]() {
    const json got = phone.Call({{"cmd", "frames"}, {"timeout", 10}});
    for (const auto& f : got["frames"]) {
      if (f.value("t", "") == "wb.relay") return Unb64(f["ct"].get<std::string>());
    }
    return std::string();
  };

  const json m1 = phone.Call({{"cmd", "hs_msg"}});
  ASSERT_TRUE(phone_sends("attach", phonekit::Unhex(m1["hex"].get<std::string>()))["ok"]);
  const Frame f1 = laptop_gets(1);
  EXPECT_EQ(f1.from, route);
  EXPECT_EQ(f1.k, "attach");
  EXPECT_EQ(f1.aid, "aid-1");
  ASSERT_TRUE(hs->Read(f1.ct));
  Frame out;
  out.t = "wb.relay";
  out.to = route;
  out.k = "attach";
  out.aid = "aid-1";
  out.ct = *hs->Write("");
  ASSERT_TRUE(relay_->Send(out));
  const json done = phone.Call({{"cmd", "hs_msg"}, {"hex", phonekit::Hex(phone_gets())}});
  ASSERT_TRUE(done.value("ok", false)) << done.dump();
  const auto sas = *hs->SAS();
  EXPECT_EQ(done["sas"], phonekit::Hex(std::string_view(reinterpret_cast<const char*>(sas.data()), 4)));

  wbchan::Transport t = *hs->Split();
  out.k = "data";
  out.aid.clear();
  out.ct = *t.Seal(wbchan::kKindData, R"({"t":"hello"})");
  ASSERT_TRUE(relay_->Send(out));
  const json opened = phone.Call({{"cmd", "open"}, {"hex", phonekit::Hex(phone_gets())}});
  EXPECT_EQ(phonekit::Unhex(opened["body"].get<std::string>()), R"({"t":"hello"})");
  const json sealed = phone.Call({{"cmd", "seal"}, {"kind", 0}, {"body", phonekit::Hex(R"({"t":"back"})")}});
  ASSERT_TRUE(phone_sends("data", phonekit::Unhex(sealed["hex"].get<std::string>()))["ok"]);
  auto back = t.Open(laptop_gets(2).ct);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->body, R"({"t":"back"})");

  // Neither token appears in the relay's log or ours.
  for (const auto& l : cloud_->Relay().Log()) {
    EXPECT_EQ(l.text.find(laptop_token), std::string::npos);
    EXPECT_EQ(l.text.find(phone_token), std::string::npos);
  }
  EXPECT_FALSE(log_->Contains(laptop_token));
  std::filesystem::remove(ca);
}

}  // namespace
}  // namespace quiv::wblink
