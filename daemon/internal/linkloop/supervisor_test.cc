#include "internal/linkloop/supervisor.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/linkloop/presence.h"

namespace quiv::linkloop {
namespace {

const base::Error kErrReset = base::Error::Sentinel("test: connection reset by peer");

// One scripted connection: the test puts messages in, cuts it, or lets pings go unanswered.
class ScriptConn final : public Conn {
 public:
  base::Result<egress::WsMessage> Read(const base::Context& ctx) override {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    ++reads_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !in_.empty() || dropped_ || closed_ || cut_ || ctx.Done(); });
    if (!in_.empty()) {
      auto m = std::move(in_.front());
      in_.pop_front();
      return m;
    }
    if (cut_) return base::Fail(kErrReset);
    if (closed_) return base::Fail(egress::kErrWsClosed);
    dropped_ = true;
    return base::Fail(egress::kErrWsDropped);
  }
  base::Status Write(const base::Context&, std::string_view data, bool) override {
    std::lock_guard l(mu_);
    if (dropped_ || closed_) return base::Fail(egress::kErrWsDropped);
    sent_.emplace_back(data);
    return {};
  }
  base::Status Ping(const base::Context& ctx) override {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    ++pings_;
    cv_.notify_all();
    cv_.wait(l, [&] { return pong_ || dropped_ || ctx.Done(); });
    if (pong_ && !dropped_) return {};
    dropped_ = true;  // a call whose context ends drops the connection
    cv_.notify_all();
    return base::Fail(ctx.Done() ? *ctx.Err() : egress::kErrWsDropped);
  }
  base::Status Close(const base::Context&, int code, std::string_view) override {
    std::lock_guard l(mu_);
    close_code_ = code;
    closed_ = true;  // the peer answers at once
    cv_.notify_all();
    return {};
  }
  void Drop() override {
    std::lock_guard l(mu_);
    dropped_ = true;
    cv_.notify_all();
  }
  std::optional<egress::CloseInfo> PeerClose() const override { return std::nullopt; }
  bool Tls() const override { return true; }
  void SetReadLimit(std::size_t bytes) override { limit_ = bytes; }

  void Say(std::string text) {
    std::lock_guard l(mu_);
    in_.push_back(egress::WsMessage{false, std::move(text)});
    cv_.notify_all();
  }
  // The connection breaks while a message is on its way.
  void CutMidFrame() {
    std::lock_guard l(mu_);
    cut_ = true;
    cv_.notify_all();
  }
  void SetPong(bool on) {
    std::lock_guard l(mu_);
    pong_ = on;
    cv_.notify_all();
  }
  bool WaitReads(int n) {
    return WaitFor([&] { return reads_ >= n; });
  }
  bool WaitPings(int n) {
    return WaitFor([&] { return pings_ >= n; });
  }
  std::vector<std::string> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  int CloseCode() {
    std::lock_guard l(mu_);
    return close_code_;
  }
  std::size_t limit_ = 0;

 private:
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), pred);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<egress::WsMessage> in_;
  std::vector<std::string> sent_;
  bool dropped_ = false, closed_ = false, cut_ = false, pong_ = true;
  int reads_ = 0, pings_ = 0, close_code_ = 0;
};

// The scripted endpoint: each dial takes the next answer; with none left the dial hangs until its
// context ends.
struct Answer {
  std::shared_ptr<ScriptConn> conn;
  int status = 0;
};

class Endpoint {
 public:
  void Push(Answer a) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }
  Dialed Dial(const base::Context& ctx, const std::string& url) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    urls_.push_back(url);
    cv_.notify_all();
    cv_.wait(l, [&] { return !answers_.empty() || ctx.Done(); });
    Dialed d;
    if (answers_.empty()) {
      d.error = *ctx.Err();
      ++gave_up_;
      return d;
    }
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    d.conn = a.conn;
    d.status = a.status;
    if (!a.conn) d.error = base::Error("test: refused");
    return d;
  }
  bool WaitDials(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return urls_.size() >= n; });
  }
  std::vector<std::string> Urls() {
    std::lock_guard l(mu_);
    return urls_;
  }
  int GaveUp() {
    std::lock_guard l(mu_);
    return gave_up_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  std::vector<std::string> urls_;
  int gave_up_ = 0;
};

// A protocol whose handshake is the message "hello"; "refuse" and "expire" end it their way.
class TestProto final : public Protocol {
 public:
  base::Result<std::optional<std::string>> Url(const base::Context&) override {
    Touch();
    std::lock_guard l(mu_);
    ++looks_;
    cv_.notify_all();
    if (no_address_) return std::optional<std::string>();
    return std::optional<std::string>("wss://cloud.test/ws?token=t" + std::to_string(token_));
  }
  Duration NothingToDial() override { return 15s; }
  Refreshed Refresh(const base::Context&) override {
    Touch();
    std::lock_guard l(mu_);
    ++refreshes_;
    if (refresh_ == Refreshed::kRenewed) ++token_;
    return refresh_;
  }
  bool Stale() override { return stale_; }
  Verdict OnHandshake(const SessionPtr&, const egress::WsMessage& m) override {
    Touch();
    if (m.data == "hello") return Verdict::kGoOn;
    if (m.data == "refuse") return Verdict::kFail;
    if (m.data == "expire") return Verdict::kExpire;
    return Verdict::kMore;
  }
  Verdict OnUp(const SessionPtr& s) override {
    Verdict v = s->Write("state inactive") ? Verdict::kGoOn : Verdict::kFail;
    if (up_hook) up_hook();
    return v;
  }
  void OnFrames(const SessionPtr&, const egress::WsMessage& m) override {
    Touch();
    Note(frames_, m.data);
  }
  Verdict OnEnd(const SessionPtr&, const Ended& e) override {
    Touch();
    std::lock_guard l(mu_);
    ends_.push_back(e);
    cv_.notify_all();
    return Verdict::kGoOn;
  }
  void OnClosing(const SessionPtr& s) override { (void)s->Write("state gone"); }
  void OnState(State st, std::string_view) override {
    Touch();
    std::lock_guard l(mu_);
    states_.push_back(st);
    cv_.notify_all();
  }

  template <class P>
  bool Until(P pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), pred);
  }
  bool UntilState(State st) {
    return Until([&] { return !states_.empty() && states_.back() == st; });
  }
  std::vector<State> States() {
    std::lock_guard l(mu_);
    return states_;
  }
  std::vector<Ended> Ends() {
    std::lock_guard l(mu_);
    return ends_;
  }

  // Anything the supervisor calls after Stop returned is counted here.
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};
  std::function<void()> up_hook;  // runs at the end of OnUp
  Refreshed refresh_ = Refreshed::kRenewed;
  bool stale_ = false, no_address_ = false;
  int refreshes_ = 0, token_ = 1, looks_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<State> states_;
  std::vector<Ended> ends_;
  std::vector<std::string> frames_;

 private:
  void Touch() {
    if (stopped) ++after_stop;
  }
  void Note(std::vector<std::string>& v, const std::string& s) {
    std::lock_guard l(mu_);
    v.push_back(s);
    cv_.notify_all();
  }
};

// Waits, bounded in real time, until the clock's only timer is due `d` from now: the engine arms
// timers on its own threads, and a stopped timer may still be counted for a moment.
bool OnlyTimerIn(clock::ManualClock& c, Duration d) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.Pending() == 1 && c.NextDue() == c.Now() + d) return true;
    std::this_thread::yield();
  }
  return false;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void Make(std::vector<double> draws = {0}) {
    SupervisorConfig c;
    c.name = "test";
    c.clock = clk;
    c.mono = mono;
    c.executor = exec;
    c.dial = [this](const base::Context& ctx, const std::string& url) { return ep.Dial(ctx, url); };
    c.rand = [this, draws, i = std::make_shared<std::size_t>(0)] {
      std::lock_guard l(rand_mu);
      return draws[std::min(draws.size() - 1, (*i)++)];
    };
    c.handshake_timeout = 10s;
    c.healthy_after = 30s;
    c.dial_window = 300s;
    c.ping_every = 15s;
    c.ping_timeout = 10s;
    sup = std::make_unique<Supervisor>(c, &proto);
  }
  std::shared_ptr<ScriptConn> Greeted() {
    auto conn = std::make_shared<ScriptConn>();
    conn->Say("hello");
    return conn;
  }
  void StopAll() {
    sup->Stop();
    proto.stopped = true;
  }
  void TearDown() override {
    if (sup) StopAll();
  }

  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualClock> mono = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> exec = std::make_shared<clock::PoolExecutor>();
  std::mutex rand_mu;
  Endpoint ep;
  TestProto proto;
  std::unique_ptr<Supervisor> sup;
};

// Each failure doubles the wait from 1 s up to 60 s, grown by the jitter's share of up to half; the
// status shows when the next dial goes, and the clock's timer is what lets it go.
TEST_F(SupervisorTest, BacksOffWithJitterUpToTheCeiling) {
  std::vector<double> draws = {0, 0.5, 0.9999, 0, 0, 0, 0, 0.9999};
  Make(draws);
  sup->Start();
  sup->Open();
  for (std::size_t i = 0; i < draws.size(); ++i) {
    ep.Push(Answer{nullptr, 503});
    ASSERT_TRUE(ep.WaitDials(i + 1));
    ASSERT_TRUE(proto.Until([&] { return sup->Failures() == static_cast<std::int64_t>(i + 1); }));
    ASSERT_TRUE(clk->WaitForPending(1));
    Duration want = Backoff(static_cast<std::int64_t>(i + 1), draws[i]);
    EXPECT_EQ(sup->Word(), "away");
    ASSERT_TRUE(sup->RetryAt());
    EXPECT_EQ(*sup->RetryAt() - clk->Now(), want) << i;
    EXPECT_EQ(*clk->NextDue() - clk->Now(), want) << i;
    clk->Advance(want - 1ms);
    EXPECT_EQ(ep.Urls().size(), i + 1) << "no dial before the back-off ends";
    clk->Advance(1ms);
  }
  ASSERT_TRUE(ep.WaitDials(draws.size() + 1));
  EXPECT_LE(Backoff(8, 0.9999), 60s);
  auto states = proto.States();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], State::kConnecting);
  EXPECT_EQ(states[1], State::kAway);
  EXPECT_EQ(states[2], State::kConnecting) << "each change of state is told once";
}

// Ten failing dials in the window and the eleventh waits for the oldest to leave it, even when summoned.
TEST_F(SupervisorTest, TheBudgetHoldsTheEleventhDial) {
  Make();
  sup->Start();
  sup->Open();
  for (int i = 0; i < 10; ++i) {
    ep.Push(Answer{nullptr, 500});
    ASSERT_TRUE(ep.WaitDials(static_cast<std::size_t>(i) + 1));
    ASSERT_TRUE(proto.Until([&] { return sup->Failures() == i + 1; }));
    sup->Summon();  // skips the back-off, never the budget
  }
  // The loop's wait for the budget replaces its wait for the back-off: no event tells of it.
  ASSERT_TRUE(OnlyTimerIn(*clk, 300s));
  ASSERT_EQ(sup->RetryAt(), clk->Now() + 300s);
  clk->Advance(299s);
  EXPECT_EQ(ep.Urls().size(), 10u);
  auto conn = Greeted();
  ep.Push(Answer{conn, 0});
  clk->Advance(1s);
  ASSERT_TRUE(proto.UntilState(State::kUp));
  EXPECT_EQ(ep.Urls().size(), 11u);
}

// A refused upgrade: 401 refreshes once and dials again; a second 401 expires the link, which then
// dials nothing until Resume. 403 expires at once; a refusal of stale credentials or a failed refresh
// is only a failure.
TEST_F(SupervisorTest, RefusedUpgradesRefreshOnceThenRest) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    Refreshed refresh;
    bool stale;
    int refreshes;
    State end;
  } cases[] = {
      {"401 then 401", {401, 401}, Refreshed::kRenewed, false, 1, State::kExpired},
      {"401, refresh expired", {401}, Refreshed::kExpired, false, 1, State::kExpired},
      {"401, refresh failed", {401}, Refreshed::kFailed, false, 1, State::kAway},
      {"403", {403}, Refreshed::kRenewed, false, 0, State::kExpired},
      {"403 of a stale token", {403}, Refreshed::kRenewed, true, 0, State::kAway},
      {"401 of a stale token", {401, 401}, Refreshed::kRenewed, true, 1, State::kAway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sup.reset();
    proto.stopped = false;
    {
      std::lock_guard l(proto.mu_);
      proto.states_.clear();
      proto.refreshes_ = 0;
      proto.refresh_ = c.refresh;
      proto.stale_ = c.stale;
    }
    Endpoint fresh;
    auto* e = &fresh;
    SupervisorConfig cfg;
    cfg.clock = clk;
    cfg.mono = mono;
    cfg.executor = exec;
    cfg.rand = [] { return 0.0; };
    cfg.dial = [e](const base::Context& ctx, const std::string& url) { return e->Dial(ctx, url); };
    Supervisor s(cfg, &proto);
    for (int st : c.statuses) fresh.Push(Answer{nullptr, st});
    s.Start();
    s.Open();
    ASSERT_TRUE(proto.UntilState(c.end));
    ASSERT_TRUE(fresh.WaitDials(c.statuses.size()));
    EXPECT_EQ(proto.refreshes_, c.refreshes);
    if (c.end == State::kExpired) {
      EXPECT_TRUE(s.Expired());
      EXPECT_EQ(s.Word(), "expired");
      s.Summon();
      s.Kick();
      // A dial that would go now finds the endpoint's next answer; none is made while expired.
      auto conn = Greeted();
      fresh.Push(Answer{conn, 0});
      EXPECT_EQ(fresh.Urls().size(), c.statuses.size());
      s.Resume();
      ASSERT_TRUE(proto.UntilState(State::kUp));
      EXPECT_EQ(fresh.Urls().size(), c.statuses.size() + 1);
    }
    if (c.refreshes == 1 && c.statuses.size() == 2 && !c.stale) {
      auto urls = fresh.Urls();
      EXPECT_NE(urls[0], urls[1]) << "the second dial carries the renewed token";
    }
    s.Stop();
  }
}

// A session that never says its handshake ends at the deadline; a protocol that refuses the handshake
// ends it too. Both are failures that back off, and neither was up.
TEST_F(SupervisorTest, AHandshakeThatNeverComesEndsAtItsDeadline) {
  Make();
  auto silent = std::make_shared<ScriptConn>();
  silent->Say("something else first");
  ep.Push(Answer{silent, 0});
  sup->Start();
  sup->Open();
  ASSERT_TRUE(silent->WaitReads(2));
  EXPECT_EQ(silent->limit_, kReadLimit);
  ASSERT_TRUE(OnlyTimerIn(*mono, 10s));
  mono->Advance(9s);
  EXPECT_EQ(sup->Word(), "connecting");
  mono->Advance(1s);
  ASSERT_TRUE(proto.UntilState(State::kAway));
  auto ends = proto.Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, End::kNoHandshake);
  EXPECT_FALSE(ends[0].was_up);
  EXPECT_TRUE(ends[0].error.has_value());
  EXPECT_TRUE(silent->Sent().empty()) << "nothing is written before the handshake";

  auto refusing = std::make_shared<ScriptConn>();
  refusing->Say("refuse");
  ep.Push(Answer{refusing, 0});
  ASSERT_TRUE(clk->WaitForPending(1));
  clk->Advance(1s);
  ASSERT_TRUE(proto.Until([&] { return proto.ends_.size() == 2; }));
  EXPECT_EQ(proto.Ends()[1].reason, End::kRefused);
  ASSERT_TRUE(proto.Until([&] { return sup->Failures() == 2; }));
}

// Pongs keep the session; a ping whose pong never comes takes the line down at the pong deadline.
TEST_F(SupervisorTest, APongThatNeverComesTakesTheLineDown) {
  Make();
  auto conn = Greeted();
  ep.Push(Answer{conn, 0});
  sup->Start();
  sup->Open();
  ASSERT_TRUE(proto.UntilState(State::kUp));
  EXPECT_EQ(conn->Sent(), std::vector<std::string>{"state inactive"});
  ASSERT_TRUE(OnlyTimerIn(*mono, 15s));
  mono->Advance(15s);
  ASSERT_TRUE(conn->WaitPings(1));
  ASSERT_TRUE(OnlyTimerIn(*mono, 15s)) << "answered: the next ping is armed";
  conn->SetPong(false);
  mono->Advance(15s);
  ASSERT_TRUE(conn->WaitPings(2));
  ASSERT_TRUE(OnlyTimerIn(*mono, 10s));
  mono->Advance(9s);
  EXPECT_EQ(sup->Word(), "up");
  mono->Advance(1s);
  ASSERT_TRUE(proto.UntilState(State::kAway));
  auto ends = proto.Ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, End::kNoPong);
  EXPECT_TRUE(ends[0].was_up);
  ASSERT_TRUE(ends[0].error);
  EXPECT_TRUE(ends[0].error->Is(kErrNoPong));
  auto states = proto.States();
  EXPECT_EQ(states, (std::vector<State>{State::kConnecting, State::kUp, State::kClosed, State::kAway}));
}

// A cut in the middle of a frame ends the session as dropped and redials after the back-off; a session
// that was healthy long enough starts the back-off from the first wait again.
TEST_F(SupervisorTest, ACutMidFrameRedials) {
  Make();
  auto first = Greeted();
  first->Say("frame one");
  ep.Push(Answer{first, 0});
  sup->Start();
  sup->Open();
  ASSERT_TRUE(proto.Until([&] { return proto.frames_.size() == 1; }));
  first->CutMidFrame();
  ASSERT_TRUE(proto.UntilState(State::kAway));
  EXPECT_EQ(proto.Ends()[0].reason, End::kDropped);
  EXPECT_EQ(sup->Failures(), 1);

  auto second = Greeted();
  ep.Push(Answer{second, 0});
  ASSERT_TRUE(clk->WaitForPending(1));
  clk->Advance(1s);
  ASSERT_TRUE(proto.UntilState(State::kUp));
  clk->Advance(30s);  // healthy
  second->CutMidFrame();
  ASSERT_TRUE(proto.Until([&] { return proto.ends_.size() == 2; }));
  ASSERT_TRUE(proto.UntilState(State::kAway));
  EXPECT_EQ(sup->Failures(), 1) << "a healthy session resets the back-off";
  EXPECT_EQ(ep.Urls().size(), 2u);
}

// A link with no address yet is asked again after the wait it names, and nothing is dialled meanwhile;
// once it has one, the dial goes. Not wanted any more, it rests.
TEST_F(SupervisorTest, NoAddressYetIsAskedAgainLater) {
  Make();
  {
    std::lock_guard l(proto.mu_);
    proto.no_address_ = true;
  }
  sup->Start();
  sup->Open();
  ASSERT_TRUE(proto.Until([&] { return proto.looks_ == 1; }));
  ASSERT_TRUE(OnlyTimerIn(*clk, 15s));
  clk->Advance(15s);
  ASSERT_TRUE(proto.Until([&] { return proto.looks_ == 2; }));
  EXPECT_TRUE(ep.Urls().empty());
  EXPECT_EQ(sup->Word(), "connecting");
  {
    std::lock_guard l(proto.mu_);
    proto.no_address_ = false;
  }
  ep.Push(Answer{Greeted(), 0});
  ASSERT_TRUE(OnlyTimerIn(*clk, 15s));
  clk->Advance(15s);
  ASSERT_TRUE(proto.UntilState(State::kUp));
  EXPECT_EQ(ep.Urls().size(), 1u);
  sup->Close(2s);
  EXPECT_EQ(sup->Word(), "resting");
}

// Close: the link's last words, the closing handshake with 1000, a session ended by choice; resting,
// with the back-off reset. Open dials again at once.
TEST_F(SupervisorTest, CloseEndsBySendingLastWordsAndRests) {
  Make();
  auto conn = Greeted();
  ep.Push(Answer{conn, 0});
  sup->Start();
  sup->Open();
  ASSERT_TRUE(proto.UntilState(State::kUp));
  sup->Close(2s);
  EXPECT_EQ(conn->CloseCode(), 1000);
  EXPECT_EQ(conn->Sent(), (std::vector<std::string>{"state inactive", "state gone"}));
  ASSERT_TRUE(proto.UntilState(State::kResting));
  EXPECT_EQ(proto.Ends()[0].reason, End::kChosen);
  EXPECT_EQ(sup->Failures(), 0);
  EXPECT_EQ(sup->Word(), "resting");
  ep.Push(Answer{Greeted(), 0});
  sup->Open();
  ASSERT_TRUE(proto.UntilState(State::kUp));
}

// A Close that lands while the session comes up (its handshake done, the protocol's first writes
// made and the link perhaps showing itself up already) waits for it: the last words still go
// before the close frame.
TEST_F(SupervisorTest, ACloseWhileTheSessionComesUpStillSaysTheLastWords) {
  Make();
  auto conn = Greeted();
  ep.Push(Answer{conn, 0});
  std::atomic<bool> rising{false};
  proto.up_hook = [&] {
    // Held until the Close has come to its first wait, which it begins by arming a timer.
    const std::size_t before = mono->Pending();
    rising = true;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (mono->Pending() <= before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  sup->Start();
  sup->Open();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!rising && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(rising);
  sup->Close(2s);
  EXPECT_EQ(conn->CloseCode(), 1000);
  EXPECT_EQ(conn->Sent(), (std::vector<std::string>{"state inactive", "state gone"}));
  ASSERT_TRUE(proto.UntilState(State::kResting));
  EXPECT_EQ(proto.Ends()[0].reason, End::kChosen);
}

// Stop during a dial and during a back-off: Stop returns once the loop is gone, and nothing of the
// supervisor runs afterwards, whatever the clocks do.
TEST_F(SupervisorTest, StopDuringADialOrABackoffLeavesNothingRunning) {
  Make();
  sup->Start();
  sup->Open();
  ASSERT_TRUE(ep.WaitDials(1));  // no answer: the dial hangs
  StopAll();
  EXPECT_EQ(ep.GaveUp(), 1);
  mono->Advance(60s);
  clk->Advance(600s);
  EXPECT_EQ(proto.after_stop.load(), 0);
  EXPECT_EQ(ep.Urls().size(), 1u);

  Endpoint second;
  auto* e = &second;
  proto.stopped = false;
  SupervisorConfig cfg;
  cfg.clock = clk;
  cfg.mono = mono;
  cfg.executor = exec;
  cfg.rand = [] { return 0.0; };
  cfg.ping_every = 15s;
  cfg.ping_timeout = 10s;
  cfg.dial = [e](const base::Context& ctx, const std::string& url) { return e->Dial(ctx, url); };
  {
    Supervisor s(cfg, &proto);
    second.Push(Answer{nullptr, 502});
    s.Start();
    s.Open();
    ASSERT_TRUE(proto.Until([&] { return s.Failures() == 1; }));
    ASSERT_TRUE(clk->WaitForPending(1));
    s.Stop();
    proto.stopped = true;
    EXPECT_EQ(clk->Pending(), 0u) << "the back-off's timer went with the loop";
  }
  clk->Advance(600s);
  mono->Advance(600s);
  EXPECT_EQ(second.Urls().size(), 1u);
  EXPECT_EQ(proto.after_stop.load(), 0);

  // And with a session up and its keep-alive armed.
  proto.stopped = false;
  Endpoint third;
  e = &third;
  cfg.dial = [e](const base::Context& ctx, const std::string& url) { return e->Dial(ctx, url); };
  {
    Supervisor s(cfg, &proto);
    third.Push(Answer{Greeted(), 0});
    s.Start();
    s.Open();
    ASSERT_TRUE(proto.UntilState(State::kUp));
    ASSERT_TRUE(mono->WaitForPending(1));
    s.Stop();
    proto.stopped = true;
    EXPECT_EQ(proto.Ends().back().reason, End::kStopped);
  }
  mono->Advance(600s);
  clk->Advance(600s);
  exec->Drain();
  EXPECT_EQ(proto.after_stop.load(), 0);
}

// The presence surface over the supervisor: the link's hooks run around each call; a device id
// redials only when it is new and may be taken; Stop before Start does nothing, and Stop's own hook
// runs once the supervisor has stopped and the link's tasks' context is cancelled.
TEST_F(SupervisorTest, PresenceRedialsOnlyForANewDeviceAndStopsTheLinkLast) {
  Make();
  std::mutex mu;
  std::vector<std::string> calls;
  auto note = [&](std::string what) {
    std::lock_guard l(mu);
    calls.push_back(std::move(what));
  };
  Presence p;
  PresenceHooks h;
  h.wanting = [&] { note("wanting"); };
  h.now_wanted = [&] { note("now_wanted"); };
  h.resuming = [&] { note("resuming"); };
  h.closing = [&](Duration) { note("closing"); };
  h.stopped = [&] {
    auto ends = proto.Ends();
    note(!ends.empty() && ends.back().reason == End::kStopped && p.TasksContext().Done() ? "stopped after"
                                                                                         : "stopped early");
  };
  h.valid_device = [](const std::string& id) { return id.rfind("dev-", 0) == 0; };
  p.Bind(sup.get(), "dev-a", h);
  p.Stop();
  EXPECT_FALSE(p.Started());

  ep.Push(Answer{Greeted(), 0});
  p.Start();
  p.Open();
  ASSERT_TRUE(proto.UntilState(State::kUp));
  p.Open();
  for (const char* id : {"", "node-x", "dev-a"}) p.SetDeviceID(id);
  EXPECT_EQ(p.DeviceID(), "dev-a");
  EXPECT_TRUE(proto.Ends().empty()) << "no redial for an id that is not new or not valid";

  ep.Push(Answer{Greeted(), 0});
  p.SetDeviceID("dev-b");
  EXPECT_EQ(p.DeviceID(), "dev-b");
  ASSERT_TRUE(
      proto.Until([&] { return std::count(proto.states_.begin(), proto.states_.end(), State::kUp) == 2; }));
  ASSERT_EQ(proto.Ends().size(), 1u);
  EXPECT_EQ(proto.Ends()[0].reason, End::kChosen);
  EXPECT_EQ(ep.Urls().size(), 2u);
  p.SetDeviceID("dev-b");

  p.Stop();
  std::lock_guard l(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"wanting", "now_wanted", "wanting", "stopped after"}));
  EXPECT_EQ(proto.Ends().size(), 2u);
}

}  // namespace
}  // namespace quiv::linkloop
