/*
 * Drives a link against a test cloud and checks what it dials, writes, announces and logs. The
 * first two tests need no server; the rest share a fixture that starts the cloud, hands the link
 * fakes for its auth, opener, sink and policy, and stops the link before it looks for socket
 * violations. The fakes record under one shared mutex and wake its condition variable, so a test
 * waits for a record and then reads it under that mutex. Back-off, ack and greeting timers run on
 * manual clocks: a test first waits until a timer is pending, then advances the clock past it.
 */
#include "internal/socketlink/link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apivell/apivell.h"
#include "internal/clock/manual.h"
#include "internal/egress/egress.h"
#include "internal/logring/capture.h"
#include "internal/socketlink/catchup.h"
#include "testing/cloud/social.h"
#include "testing/cloud/testcloud.h"

namespace quiv::socketlink {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testcloud::SocialSocket;

// Has to pass the id check that NewRefusesBadConfig pins down, since the fixture builds its links
// with it; tests also expect it back in the snapshot and in the deviceId query.
const std::string kDev = "node-test-1";

TEST(Link, NewRefusesBadConfig) {
  // The three parts need only exist: no link built in this test is started.
  struct NopAuth : Auth {
    std::optional<Creds> GetCreds() override { return std::nullopt; }
    void Expired() override {}
    base::Status Refresh(const base::Context&) override { return {}; }
  };
  struct NopOpener : Opener {
    base::Result<Opened> Open(const base::Context&, const Pulse&) override { return Opened{"ok", "", ""}; }
  };
  struct NopSink : Sink {
    void Changed(const Change&) override {}
    void OnFrame(const Frame&) override {}
    void OnReceived(const base::Context&, const Received&) override {}
    void State(const LinkState&) override {}
    void OnStatus(const Status&) override {}
    void OnTyping(const Typing&) override {}
  };
  // With parts false, auth, opener and sink stay null while the address and the id are good, so
  // the refusal can come from nothing else.
  auto make = [](std::string endpoint, std::string dev, bool parts = true) {
    Config c;
    c.endpoint = std::move(endpoint);
    c.device_id = std::move(dev);
    if (parts) {
      c.auth = std::make_shared<NopAuth>();
      c.opener = std::make_shared<NopOpener>();
      c.sink = std::make_shared<NopSink>();
    }
    return Link::New(std::move(c));
  };
  struct Case {
    std::string endpoint, dev;
    bool parts;
    std::string want;  // "" succeeds
  } cases[] = {
      {"wss://s.example", "node-abcd", true, ""},
      {"ws://127.0.0.1:9", "node-a.b:_-1", true, ""},
      {"wss://s.example", "node-abc", true, "socketlink: the device id is not a valid node id: \"node-abc\""},
      {"wss://s.example", "node-" + std::string(60, 'a'), true,
       "socketlink: the device id is not a valid node id: \"node-" + std::string(60, 'a') + "\""},
      {"wss://s.example", "node-ab/d", true,
       "socketlink: the device id is not a valid node id: \"node-ab/d\""},
      {"wss://s.example", "node-abcd", false, "socketlink: Auth, Sink and Opener are required"},
      {"ftp://s.example", "node-abcd", true, "socketlink: the socket-vell address has no usable scheme"},
      {"not an address", "node-abcd", true, "socketlink: the socket-vell address is not usable"},
      {"ws://s.example", "node-abcd", true, "socketlink: the socket-vell address is not encrypted"},
      {"http://10.0.0.1", "node-abcd", true, "socketlink: the socket-vell address is not encrypted"},
  };
  for (const auto& c : cases) {
    auto r = make(c.endpoint, c.dev, c.parts);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.endpoint << " " << c.dev << ": " << (r ? "" : r.error().Text());
    } else {
      // Asserted, not expected, because the next line reads the error, which a successful result
      // does not have.
      ASSERT_FALSE(r) << c.endpoint << " " << c.dev;
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  // Callers can tell this refusal by identity as well as by its text.
  EXPECT_TRUE(make("ws://s.example", "node-abcd").error().Is(kErrNotEncrypted));
}

TEST(Link, DialURLAndBackoff) {
  // Port 8443 survives, while the path, query and fragment of the configured address are replaced.
  // The comma and the ampersand are escaped, so a token such as "t&k" cannot split into two
  // parameters.
  EXPECT_EQ(*DialURL("https://s.example:8443/old/path?x=1#f", "t&k", "node-abcd", "ack,selfedit", ""),
            "wss://s.example:8443/ws?caps=ack%2Cselfedit&deviceId=node-abcd&token=t%26k");
  // The scheme is matched without regard to case, empty caps leave their parameter out, and a
  // version adds v at the end.
  EXPECT_EQ(*DialURL("HTTP://127.0.0.1:9", "t", "node-abcd", "", "1.2"),
            "ws://127.0.0.1:9/ws?deviceId=node-abcd&token=t&v=1.2");
  // The delay doubles from 1 s with each failure, the second argument adds up to half of it, and
  // 60 s caps the sum. Three failures give 4 s at 0 and just under 6 s at 0.9999; seven would give
  // 64 s and are cut to 60 s.
  struct Case {
    int failures;
    Duration lo, hi;
  } cases[] = {{1, 1s, 1500ms}, {2, 2s, 3s},   {3, 4s, 6s},  {4, 8s, 12s},
               {5, 16s, 24s},   {6, 32s, 48s}, {7, 60s, 60s}};
  for (const auto& c : cases) {
    EXPECT_EQ(Backoff(c.failures, 0), c.lo) << c.failures;
    EXPECT_LE(Backoff(c.failures, 0.9999), c.hi) << c.failures;
  }
  // Past the cap the jitter no longer shows: 0.7 still gives exactly 60 s.
  for (int f = 7; f < 20; ++f) EXPECT_EQ(Backoff(f, 0.7), 60s);
  std::string id = NewID();
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character UUID form, index 14 holds the version digit, 4 for a random id, and index
  // 19 the variant, which must be one of 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(std::string("89ab").find(id[19]) != std::string::npos);
}

// ---- fakes ----------------------------------------------------------------------------------------

// Waits on one condition variable for the fakes' records.
struct Board {
  // Guards the records of all the fakes and the fixture's changed_ and wipes_, so one wait can
  // combine conditions on several of them.
  std::mutex mu;
  std::condition_variable cv;
  // The predicate runs with mu held, so it may read records directly but must not lock mu again.
  // After 10 s of real time the result is whatever the predicate says then, so a missing event
  // fails the test instead of hanging it.
  bool Wait(const std::function<bool()>& pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, pred);
  }
  // Takes no lock itself, so it can be called with mu held, as the fakes do.
  void Poke() { cv.notify_all(); }
};

class FakeAuth : public Auth {
 public:
  // Asks the cloud for a session at once, so the cloud must be running before this is built. Both
  // pointers are borrowed and must outlive the fake.
  FakeAuth(testcloud::Cloud* cloud, Board* b) : cloud_(cloud), b_(b) {
    token_ = cloud_->state().IssueSession("u1");
  }
  std::optional<Creds> GetCreds() override {
    std::lock_guard l(b_->mu);
    if (token_.empty()) return std::nullopt;
    return Creds{token_, user_};
  }
  void Expired() override {
    std::lock_guard l(b_->mu);
    ++expired;
    b_->Poke();
  }
  // The call is counted before its outcome is chosen, so a failed refresh counts too. A success
  // swaps the token, which is how RefusedDials tells the second dial from the first.
  base::Status Refresh(const base::Context&) override {
    std::lock_guard l(b_->mu);
    ++refreshes;
    if (refresh_fails) return base::Fail(apivell::kErrSessionExpired);
    token_ = cloud_->state().IssueSession("u1");
    return {};
  }
  // Locked because a refresh may swap the token on another thread while a test reads it.
  std::string Token() {
    std::lock_guard l(b_->mu);
    return token_;
  }
  void SetUser(std::string u) {
    std::lock_guard l(b_->mu);
    user_ = std::move(u);
  }
  int expired = 0, refreshes = 0;
  bool refresh_fails = false;

 private:
  testcloud::Cloud* cloud_;
  Board* b_;
  std::string token_;
  std::string user_ = "u1";
};

// Opens the sealed text as plaintext; "fail:" texts answer "failed" until `healed` is set (as after
// the account keys changed); "slow:" texts wait for release.
class FakeOpener : public Opener {
 public:
  explicit FakeOpener(Board* b) : b_(b) {}
  // The sealed text picks the outcome. "slow:" is tested first and, once released, goes on to the
  // later checks; a "fail:" text yields a result whose state is "failed", whereas "error" makes
  // the call itself fail. Any other text comes back unchanged as the plaintext.
  base::Result<Opened> Open(const base::Context&, const Pulse& p) override {
    std::unique_lock l(b_->mu);
    ++opens;
    if (p.sealed.rfind("slow:", 0) == 0) {
      slow_waiting = true;
      // Wakes the test that waits for slow_waiting, its sign that the lane is now held here.
      b_->Poke();
      // The wait gives up the mutex, so the other fakes keep recording while this one blocks.
      b_->cv.wait_for(l, 10s, [&] { return released; });
    }
    if (p.sealed.rfind("fail:", 0) == 0 && !healed) return Opened{"failed", "", ""};
    if (p.sealed == "error") return base::Fail("fake: does not open");
    return Opened{"ok", p.sealed, ""};
  }
  // "room:" texts of a room need its key, which a fetch brings once `fetch_open` is set.
  bool KeyAtHand(const Pulse& p) override {
    // A text without the "room:" prefix needs no fetch and is ready at once.
    std::lock_guard l(b_->mu);
    return p.sealed.rfind("room:", 0) != 0 || rooms_keyed.count(p.channel_id) > 0;
  }
  // Counts and announces the fetch before blocking, so a test can see it under way. Once
  // fetch_open is set, later fetches pass straight through.
  void FetchKey(const base::Context&, const Pulse& p) override {
    std::unique_lock l(b_->mu);
    ++fetches;
    b_->Poke();
    b_->cv.wait_for(l, 10s, [&] { return fetch_open; });
    // Keyed by channel, so one fetch serves all pulses of that room.
    rooms_keyed.insert(p.channel_id);
  }
  int opens = 0, fetches = 0;
  bool slow_waiting = false, released = false, healed = false, fetch_open = false;
  std::set<std::string> rooms_keyed;

 private:
  Board* b_;
};

class FakeSink : public Sink {
 public:
  explicit FakeSink(Board* b) : b_(b) {}
  void Changed(const Change& c) override {
    Add([&] { changes.push_back(c); });
  }
  // Records the frame before it blocks, so the caller is held on a frame the test can already see.
  // While block_frames is set, the frames behind it pile up in the link.
  void OnFrame(const Frame& f) override {
    std::unique_lock l(b_->mu);
    frames.push_back(f);
    b_->Poke();
    if (block_frames) b_->cv.wait_for(l, 10s, [&] { return !block_frames; });
  }
  void OnReceived(const base::Context&, const Received& r) override {
    Add([&] { received.push_back(r); });
  }
  void State(const LinkState& s) override {
    Add([&] { states.push_back(s); });
  }
  void OnStatus(const Status& s) override {
    Add([&] { statuses.push_back(s); });
  }
  void OnTyping(const Typing& t) override {
    Add([&] { typings.push_back(t); });
  }
  std::vector<Change> changes;
  std::vector<Frame> frames;
  std::vector<Received> received;
  std::vector<LinkState> states;
  std::vector<Status> statuses;
  std::vector<Typing> typings;
  // To let a blocked OnFrame go, clear this under the board's mutex and poke; clearing it alone
  // wakes nobody.
  bool block_frames = false;

 private:
  // Runs f with the board's mutex held, so f must not lock it. The callers' lambdas capture by
  // reference, which works because f has finished when Add returns.
  void Add(const std::function<void()>& f) {
    std::lock_guard l(b_->mu);
    f();
    b_->Poke();
  }
  Board* b_;
};

class FakePolicy : public Policy {
 public:
  bool Blocked(const std::string& atom) override { return blocked.count(atom) > 0; }
  // Entries join the scope and the conversation with a colon, as in "dm:u7".
  bool Muted(const std::string& scope, const std::string& conv) override {
    return muted.count(scope + ":" + conv) > 0;
  }
  std::set<std::string> blocked, muted;
};

// The id must be decimal text, since stoll throws on anything else; it travels as a number and
// reaches the sink as a string. The text goes out as the sealed message, so a test can put
// FakeOpener's prefixes in it. The default recipient is the fixture's own account, and a sender of
// "u1" makes the pulse an echo.
json PulseData(const std::string& id, const std::string& sender, const std::string& text,
               const std::string& recipient = "u1") {
  return {{"messageId", std::stoll(id)}, {"sender_id", sender},
          {"recipient_id", recipient},   {"message", text},
          {"iv", "bm9uY2Vub25jZQ=="},    {"is_encrypted", true},
          {"sender_public_key", "cGs="}, {"message_type", "text"}};
}
// One complete frame without a newline; tests join several with "\n" to send them in one message.
std::string PulseLine(const std::string& id, const std::string& sender, const std::string& text,
                      const std::string& recipient = "u1") {
  return json{{"type", "receive_pulse"}, {"data", PulseData(id, sender, text, recipient)}}.dump();
}

class StoreCursorFake : public Cursor {
 public:
  // Zero or less stands for no stored position.
  std::optional<std::int64_t> Get() override {
    std::lock_guard l(m);
    return ms > 0 ? std::optional<std::int64_t>(ms) : std::nullopt;
  }
  void Set(std::int64_t v) override {
    std::lock_guard l(m);
    ms = v;
  }
  std::mutex m;
  // Atomic because tests read and set it directly, without taking m.
  std::atomic<std::int64_t> ms{0};
};

// A blocking call run on the test's executor rather than a thread of the test's own: a failed
// assertion leaves nothing to join; the fixture cancels its context and stops the link, and the
// executor drains when the fixture ends.
class Async {
 public:
  Async(clock::Executor& ex, std::function<std::string()> f) : st_(std::make_shared<St>()) {
    // The task holds its own reference to the state, so it can finish after the Async object has
    // gone.
    ex.Post([st = st_, f = std::move(f)] {
      // The call runs before the lock is taken; otherwise Get would block on the mutex and its 10
      // s limit would not hold.
      std::string v = f();
      std::lock_guard l(st->m);
      st->v = std::move(v);
      st->cv.notify_all();
    });
  }
  // The call's answer once it returned; nullopt when it did not within 10 s.
  std::optional<std::string> Get() {
    std::unique_lock l(st_->m);
    st_->cv.wait_for(l, std::chrono::seconds(10), [&] { return st_->v.has_value(); });
    // Returns a copy, so Get can be asked again. A timed-out nullopt compares unequal to any
    // expected text and so fails the check.
    return st_->v;
  }

 private:
  struct St {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> v;
  };
  std::shared_ptr<St> st_;
};

// ---- the link against the test social socket ------------------------------------------------------

class SocialTest : public ::testing::Test {
 protected:
  // The cloud comes up first because FakeAuth asks it for a session while being built.
  void SetUp() override {
    testcloud::Config cc;
    cc.control_api = true;
    auto c = testcloud::Cloud::Start(cc);
    ASSERT_TRUE(c) << c.error();
    cloud_ = std::move(*c);
    auth_ = std::make_shared<FakeAuth>(cloud_.get(), &b_);
    opener_ = std::make_shared<FakeOpener>(&b_);
    sink_ = std::make_shared<FakeSink>(&b_);
    policy_ = std::make_shared<FakePolicy>();
  }

  void TearDown() override {
    // Cancelled first, so that calls started with Run and still waiting on this context can return
    // before the executor is drained.
    ctx_.Cancel();
    if (link_) link_->Stop();
    link_.reset();
    // A worker may still be letting go of the link's last reference, and with it the link's share of
    // the executor: drained here, the last share is the fixture's, dropped on this thread.
    exec_->Drain();
    auto v = sock().Violations();
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(v.empty()) << v.front();
    // The token in force at the end must not appear in any captured log message.
    for (const auto& e : log_->Entries()) EXPECT_EQ(e.msg.find(auth_->Token()), std::string::npos) << e.msg;
  }

  SocialSocket& sock() { return cloud_->Social(); }

  // A config for one link, with everything shared from the fixture: links made one after another
  // in a test use the same clocks, fakes and log, so tests clear or allow for what an earlier link
  // recorded.
  Config MakeConfig(bool tls = false) {
    Config cfg;
    cfg.clock = clk_;
    cfg.mono = mono_;
    cfg.executor = exec_;
    cfg.log = log_;
    cfg.endpoint = cloud_->Url("social", tls);
    // Lets the wss dials trust the certificate the test cloud presents.
    cfg.extra_roots_pem = cloud_->CaPem();
    cfg.device_id = kDev;
    cfg.auth = auth_;
    cfg.opener = opener_;
    cfg.sink = sink_;
    cfg.policy = policy_;
    // Zero jitter makes delays exact: the first failed dial waits 1 s, and a key ask goes out
    // without delay.
    cfg.rand = [] { return 0.0; };
    // Withholds the permission that would let a plain loopback connection order a wipe; several
    // tests rely on such orders being ignored.
    cfg.plain_loopback_wipes = false;
    // This callback and on_wipe capture the fixture, which works because TearDown stops the link
    // and drains the executor while the fixture still exists.
    cfg.changed = [this] {
      std::lock_guard l(b_.mu);
      ++changed_;
      b_.Poke();
    };
    cfg.on_wipe = [this](const std::string& r) {
      std::lock_guard l(b_.mu);
      wipes_.push_back(r);
      b_.Poke();
    };
    return cfg;
  }

  // Start alone dials nothing; the state stays "closed" until Open. A test that makes a second
  // link stops and resets the first. A failed assertion here leaves this helper, not the test that
  // called it.
  void Make(Config cfg) {
    auto l = Link::New(std::move(cfg));
    ASSERT_TRUE(l) << l.error();
    link_ = *l;
    link_->Start();
  }

  bool WaitState(const std::string& word) {
    return b_.Wait([&] {
      // The board's mutex is released around the call into the link: the link calls fakes that
      // take this mutex, and holding it across the call could deadlock. It is locked again before
      // returning because Wait's lock still owns it.
      b_.mu.unlock();
      bool ok = link_->GetSnapshot().state == word;
      b_.mu.lock();
      return ok;
    });
  }
  bool WaitUp() {
    return b_.Wait([&] {
      // Same unlocking as in WaitState, for the same reason.
      b_.mu.unlock();
      bool ok = link_->LinkUp();
      b_.mu.lock();
      return ok;
    });
  }
  // Real-time polling for conditions the fakes cannot signal (the link's own records).
  bool Eventually(const std::function<bool()>& pred) {
    // Up to 2000 rounds of 5 ms, about 10 s; a poke ends a round early. The predicate runs without
    // the board's mutex, so unlike Wait's it may lock that mutex or call into the link.
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::unique_lock l(b_.mu);
      b_.cv.wait_for(l, 5ms);
    }
    return pred();
  }
  std::size_t Received() {
    std::lock_guard l(b_.mu);
    return sink_->received.size();
  }
  // One inner list for each pulse_ack frame, so tests can check how ids were grouped as well as
  // which were sent.
  std::vector<std::vector<std::int64_t>> Acks() {
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& f : sock().FramesOf("pulse_ack"))
      out.push_back(f["data"]["message_ids"].get<std::vector<std::int64_t>>());
    return out;
  }
  // Also waits for the client_state frame, so later counts of written frames start from a settled
  // number.
  void OpenUp(Config cfg) {
    Make(std::move(cfg));
    link_->Open();
    ASSERT_TRUE(WaitUp());
    ASSERT_TRUE(sock().WaitFramesOf("client_state", 1));
  }

  // Runs f on the executor with the link and the fixture's context.
  Async Run(std::function<std::string(Link&, const base::Context&)> f) {
    // Copies the link pointer into the task, so the call keeps the link alive even after the
    // fixture lets go of it; that is why TearDown drains the executor.
    return Async(*exec_, [link = link_, ctx = ctx_, f = std::move(f)] { return f(*link, ctx); });
  }

  // Declared first and so destroyed last, after the fakes that point to it.
  Board b_;
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  // Drives back-off, acks, typing limits and key asks; mono_ drives the wait for the greeting. A
  // test must advance the one its timer was set on.
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualClock> mono_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::PoolExecutor> exec_ = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<logring::CaptureLogger> log_ = std::make_shared<logring::CaptureLogger>();
  std::unique_ptr<testcloud::Cloud> cloud_;
  std::shared_ptr<FakeAuth> auth_;
  std::shared_ptr<FakeOpener> opener_;
  std::shared_ptr<FakeSink> sink_;
  std::shared_ptr<FakePolicy> policy_;
  std::shared_ptr<Link> link_;
  int changed_ = 0;
  std::vector<std::string> wipes_;
};

TEST_F(SocialTest, ConnectsOverWsAndWssAndDeclaresInactiveOnce) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    // Clears the plain round's upgrades and frames, so the exact counts below hold for the wss
    // round too.
    sock().Reset();
    {
      std::lock_guard l(b_.mu);
      sink_->states.clear();
    }
    Make(MakeConfig(tls));
    EXPECT_EQ(link_->GetSnapshot().state, "closed");
    // Neither this call nor the one after the link is up writes a frame: the only client_state
    // found at the end is the "inactive" one.
    link_->Declare("active");
    link_->Open();
    ASSERT_TRUE(WaitUp());
    ASSERT_TRUE(sock().WaitFramesOf("client_state", 1));
    link_->Declare("active");
    auto snap = link_->GetSnapshot();
    EXPECT_EQ(snap.state, "up");
    EXPECT_EQ(snap.secure, tls);
    EXPECT_EQ(snap.device_id, kDev);
    EXPECT_TRUE(snap.want);
    EXPECT_TRUE(snap.opened);
    auto up = sock().Upgrades().back();
    EXPECT_EQ(up.path, "/ws");
    EXPECT_EQ(up.Query("caps"), "ack,selfedit");
    EXPECT_EQ(up.Query("deviceId"), kDev);
    EXPECT_EQ(up.Query("token"), auth_->Token());
    // Query gives decoded values, so the escaping and the order of the parameters are checked on
    // the raw text.
    EXPECT_NE(up.raw_query.find("caps=ack%2Cselfedit&deviceId="), std::string::npos);
    EXPECT_EQ(up.Query("v"), "");
    // The sink may hear of the new state a little after LinkUp turns true, so the record is waited
    // for.
    ASSERT_TRUE(b_.Wait([&] { return !sink_->states.empty(); }));
    {
      std::lock_guard l(b_.mu);
      EXPECT_TRUE(sink_->states.back().up);
      EXPECT_EQ(sink_->states.back().secure, tls);
    }
    link_->Close(2s);
    // "resting" after a Close differs from the "closed" of a link not yet opened.
    EXPECT_EQ(link_->GetSnapshot().state, "resting");
    EXPECT_FALSE(link_->LinkOpen());
    auto states = sock().FramesOf("client_state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].dump(), R"({"data":{"state":"inactive"},"type":"client_state"})");
    ASSERT_TRUE(sock().WaitEnded(1));
    // 1000 is WebSocket's normal closure code, so the link said goodbye instead of just dropping
    // the connection.
    EXPECT_EQ(sock().Ended()[0].second, 1000);
    link_->Stop();
    link_.reset();
  }
}

TEST_F(SocialTest, RefusedDials) {
  // 401: one refresh and an immediate second dial with the new token.
  sock().Refuse({401, R"({"error":"unauthorized"})"});
  OpenUp(MakeConfig());
  EXPECT_EQ(auth_->refreshes, 1);
  auto ups = sock().Upgrades();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_NE(ups[0].Query("token"), ups[1].Query("token"));
  EXPECT_EQ(ups[1].Query("token"), auth_->Token());
  link_->Stop();
  link_.reset();

  // A second 401 before a session came up expires the link.
  sock().Reset();
  // The refusal is used up after two dials, which is why Resume below gets through.
  sock().Refuse({401, R"({"error":"unauthorized"})", false, 2});
  Make(MakeConfig());
  link_->Open();
  ASSERT_TRUE(WaitState("expired"));
  EXPECT_TRUE(b_.Wait([&] { return auth_->expired == 1; }));
  // One dial with the old token and one after the refresh, with no third.
  EXPECT_EQ(sock().Upgrades().size(), 2u);
  // Expired: nothing is dialled until Resume.
  link_->Summon();
  // 120 s is twice the longest back-off, so a retry timer left running would have dialled by now.
  clk_->Advance(120s);
  EXPECT_EQ(sock().Upgrades().size(), 2u);
  link_->Resume();
  ASSERT_TRUE(WaitUp());
  link_->Stop();
  link_.reset();

  // 403 expires at once.
  sock().Reset();
  sock().Refuse({403, R"({"error":"forbidden"})"});
  Make(MakeConfig());
  link_->Open();
  ASSERT_TRUE(WaitState("expired"));
  // A 403 whose body carries no wipe reason expires the link but wipes nothing.
  EXPECT_TRUE(wipes_.empty());
  link_->Stop();
  link_.reset();

  // Another status: a failure with back-off; the retry waits for the clock.
  sock().Reset();
  sock().Refuse({500, "oops"});
  Make(MakeConfig());
  link_->Open();
  ASSERT_TRUE(WaitState("away"));
  EXPECT_EQ(link_->GetSnapshot().retry_in, 1s);
  EXPECT_EQ(sock().Upgrades().size(), 1u);
  // The timer must be set before the clock moves. Were the clock advanced first, the delay would
  // be counted from the later time and the retry would not come.
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(1s);
  ASSERT_TRUE(WaitUp());
  EXPECT_EQ(sock().Upgrades().size(), 2u);
}

TEST_F(SocialTest, WipeBodiesCountOnlyOverTls) {
  // Plain loopback without the test build's permission: logged and ignored, the 403 still expires.
  sock().Refuse({403, R"({"reason":"device_removed"})"});
  Make(MakeConfig(false));
  link_->Open();
  ASSERT_TRUE(WaitState("expired"));
  EXPECT_TRUE(log_->Contains("a wipe order over a plain connection was ignored"));
  link_->Stop();
  link_.reset();
  EXPECT_TRUE(wipes_.empty());

  // Over wss: the wipe reaches OnWipe and the link expires.
  sock().Reset();
  sock().Refuse({410, R"({"reason":"closed_sanctuary"})"});
  Make(MakeConfig(true));
  link_->Open();
  ASSERT_TRUE(WaitState("expired"));
  // The wipe callback is waited for separately, as it need not have run when the state changes.
  ASSERT_TRUE(b_.Wait([&] { return wipes_.size() == 1; }));
  EXPECT_EQ(wipes_[0], "closed_sanctuary");
  EXPECT_TRUE(log_->Contains("socket-vell says this laptop's key must go"));
}

TEST_F(SocialTest, GreetingChecks) {
  // Another device: a failure, and the link retries after the failure delay.
  SocialSocket::Greeting g;
  g.device_id = "node-someone-else";
  sock().Greet(g);
  Make(MakeConfig());
  link_->Open();
  ASSERT_TRUE(WaitState("away"));
  EXPECT_TRUE(log_->Contains("socket-vell filed this node under another device id; closing"));
  // Puts the ordinary greeting back before the clock moves, so that the retry can succeed.
  sock().Greet({});
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(1s);
  ASSERT_TRUE(WaitUp());
  link_->Stop();
  link_.reset();

  // Another account: expiry.
  sock().Reset();
  g = {};
  g.user_id = "u2";
  sock().Greet(g);
  Make(MakeConfig());
  link_->Open();
  ASSERT_TRUE(WaitState("expired"));
  EXPECT_TRUE(b_.Wait([&] { return auth_->expired == 1; }));
  link_->Stop();
  link_.reset();

  // An empty userId keeps the credentials' id (echoes are still known); frames before the greeting
  // are dropped, frames after it in the same message are dispatched.
  sock().Reset();
  g = {};
  g.user_id = "";
  g.before = {PulseLine("1", "u9", "before")};
  // The credentials say "u1", so the pulse from "u1" to "u9" must count as an echo although the
  // greeting named no user.
  g.after = {PulseLine("2", "u9", "after"), PulseLine("3", "u1", "mine", "u9")};
  sock().Greet(g);
  OpenUp(MakeConfig());
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 2; }));
  // Taken last and let go as the test body ends, before TearDown stops the link, whose callbacks
  // may need this mutex.
  std::lock_guard l(b_.mu);
  EXPECT_EQ(sink_->received[0].pulse.message_id, "2");
  EXPECT_EQ(sink_->received[0].opened.plaintext, "after");
  EXPECT_FALSE(sink_->received[0].pulse.echo);
  EXPECT_TRUE(sink_->received[1].pulse.echo);
}

TEST_F(SocialTest, NoGreetingIsAFailure) {
  SocialSocket::Greeting g;
  g.send = false;
  sock().Greet(g);
  Make(MakeConfig());
  link_->Open();
  ASSERT_TRUE(sock().WaitPeers(1));
  // The socket is open before any greeting; LinkUp needs the greeting as well.
  ASSERT_TRUE(Eventually([&] { return link_->LinkOpen(); }));
  ASSERT_TRUE(mono_->WaitForPending(1));
  // The wait for the greeting lasts 10 s on the monotonic clock, so advancing clk_ would not end
  // it.
  mono_->Advance(10s);
  ASSERT_TRUE(WaitState("away"));
  EXPECT_TRUE(log_->Contains("no authenticated frame"));
}

TEST_F(SocialTest, PipelineOpensAnnouncesAndAcks) {
  auto cfg = MakeConfig();
  OpenUp(cfg);
  policy_->blocked = {"u66"};
  policy_->muted = {"dm:u7"};
  // Five pulses for five outcomes: 10 opens in a muted chat, 11 comes from a blocked sender, 12 is
  // an echo, 13 fails to open, and the second 10 is a duplicate. Three are announced: 10, 12 and
  // 13.
  std::string msg = PulseLine("10", "u7", "hello") + "\n" + PulseLine("11", "u66", "blocked") + "\n" +
                    PulseLine("12", "u1", "echo", "u8") + "\n" + PulseLine("13", "u7", "fail:x") + "\n" +
                    PulseLine("10", "u7", "again");
  sock().Push(msg);
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 3; }));
  ASSERT_TRUE(clk_->WaitForPending(1));
  // Acks are gathered for 50 ms before they are written.
  clk_->Advance(50ms);
  ASSERT_TRUE(sock().WaitFramesOf("pulse_ack", 1));
  EXPECT_EQ(Acks(), (std::vector<std::vector<std::int64_t>>{{10}}));  // not the echo, not the failed one
  {
    std::lock_guard l(b_.mu);
    // Muting marks the pulse but does not hold it back.
    EXPECT_TRUE(sink_->received[0].muted);
    EXPECT_EQ(sink_->received[1].pulse.message_id, "12");
    EXPECT_EQ(sink_->received[2].opened.state, "failed");
  }
  // The failed pulse is kept pending once its announcement is done.
  ASSERT_TRUE(Eventually([&] { return link_->PendingCount() == 1u; }));
  // The same failure again is not announced again: the pulse behind it on the lane is the next
  // announcement. Its ack starts the next ack timer.
  sock().Push(PulseLine("13", "u7", "fail:x") + "\n" + PulseLine("14", "u7", "behind"));
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 4; }));
  {
    std::lock_guard l(b_.mu);
    EXPECT_EQ(sink_->received[3].pulse.message_id, "14");
  }
  // This timer belongs to the ack for 14. The clock stays still until 13 has been opened as well,
  // so both ids leave in one frame.
  ASSERT_TRUE(clk_->WaitForPending(1));
  // A retry with the same outcome is not announced either; one that opens it announces "ok",
  // acknowledges it and empties its place.
  EXPECT_EQ(link_->RetryPending(base::Context::Background()), 0);
  EXPECT_EQ(Received(), 4u);
  EXPECT_EQ(link_->PendingCount(), 1u);
  {
    std::lock_guard l(b_.mu);
    opener_->healed = true;
  }
  // The result counts the pulses opened by this retry: 1 for pulse 13, then 0 once nothing is
  // pending.
  EXPECT_EQ(link_->RetryPending(base::Context::Background()), 1);
  EXPECT_EQ(link_->PendingCount(), 0u);
  EXPECT_EQ(link_->RetryPending(base::Context::Background()), 0);
  clk_->Advance(50ms);
  ASSERT_TRUE(sock().WaitFramesOf("pulse_ack", 2));
  auto last = Acks().back();
  // Sorted because the test does not depend on the order of the two ids within the frame.
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::int64_t>{13, 14}));
  std::lock_guard l(b_.mu);
  ASSERT_EQ(sink_->received.size(), 5u);
  EXPECT_EQ(sink_->received.back().pulse.message_id, "13");
  EXPECT_EQ(sink_->received.back().opened.state, "ok");
}

TEST_F(SocialTest, AcksGoInFramesOfAHundred) {
  OpenUp(MakeConfig());
  std::string msg;
  // Ids run from 101 to 350.
  for (int i = 1; i <= 250; ++i) msg += PulseLine(std::to_string(100 + i), "u7", "m") + "\n";
  // A change behind them on the same lane: when it arrives every pulse has been handled to the end.
  msg += json{{"type", "pulse_deleted"}, {"data", {{"messageId", 1}}}}.dump();
  sock().Push(msg);
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 250 && !sink_->changes.empty(); }));
  // Two full frames of 100 leave while the clock stands still; the remaining 50 wait for the 50 ms
  // timer.
  ASSERT_TRUE(sock().WaitFramesOf("pulse_ack", 2));
  ASSERT_TRUE(clk_->WaitForPending(1));
  clk_->Advance(50ms);
  ASSERT_TRUE(sock().WaitFramesOf("pulse_ack", 3));
  auto acks = Acks();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].size(), 100u);
  EXPECT_EQ(acks[1].size(), 100u);
  EXPECT_EQ(acks[2].size(), 50u);
  EXPECT_EQ(acks[0][0], 101);
  EXPECT_EQ(acks[2][49], 350);
}

TEST_F(SocialTest, OrderedAndOtherFrames) {
  OpenUp(MakeConfig());
  // Given as text, yet it must match the number 66 in reader_id, so the status of message 6 is
  // dropped.
  policy_->blocked = {"66"};
  std::string msg =
      json{{"type", "channel_message_status_update"},
           {"data", {{"message_id", 5}, {"chat_id", ""}, {"channel_id", 9}, {"status", "read"}}}}
          .dump() +
      "\n" +
      json{{"type", "message_status_update"}, {"data", {{"message_id", 6}, {"reader_id", 66}}}}.dump() +
      "\n" + json{{"type", "message_status_update"}, {"data", "unreadable"}}.dump() + "\n" +
      json{{"type", "user_stopped_typing"}, {"data", {{"sender_id", 4}, {"typing", true}}}}.dump() + "\n" +
      json{{"type", "pulse_edited"}, {"data", {{"messageId", 3}}}}.dump() + "\n" +
      json{{"type", "something_new"}, {"data", {{"x", 1}}}}.dump() + "\nnot a frame\n" +
      json{{"type", "encryption_key_request"}, {"data", {{"user_id", "9"}}}}.dump();
  sock().Push(msg);
  // Waits for one record of each kind, since their order across the sink's lists is not fixed.
  ASSERT_TRUE(
      b_.Wait([&] { return !sink_->frames.empty() && !sink_->changes.empty() && !sink_->typings.empty(); }));
  {
    std::lock_guard l(b_.mu);
    ASSERT_EQ(sink_->statuses.size(), 1u);
    // An empty chat_id is filled from channel_id, here 9.
    EXPECT_EQ(sink_->statuses[0].chat_id, "9");
    // The frame type decides: user_stopped_typing means off even though its data says true.
    EXPECT_FALSE(sink_->typings[0].on);
    EXPECT_EQ(sink_->changes[0].kind, "pulse_edited");
    EXPECT_EQ(sink_->frames[0].type, "something_new");
  }
  // Only the line that is no frame counts; a status update with unusable data is dropped without
  // being counted.
  EXPECT_EQ(link_->Unreadable(), 1);
  // Handled on the reading task, which may still be at it while the lanes have run.
  EXPECT_TRUE(Eventually(
      [&] { return log_->Contains("dropped an encryption_key_request (the node never answers one)"); }));
}

TEST_F(SocialTest, SendsAndRequests) {
  auto cfg = MakeConfig();
  OpenUp(cfg);
  auto ctx = base::Context::Background();
  SendPulse p;
  p.recipient_id = "u7";
  p.sealed = "c2VhbGVk";
  p.iv = "bm9uY2U=";
  p.temp_id = "tmp-1";
  auto c = link_->Send(ctx, p);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->message_id, "1001");
  EXPECT_EQ(c->temp_id, "tmp-1");
  // A later pulse with that id (an echo from another device) carries the temporary id.
  sock().Push(PulseLine("1001", "u1", "mine", "u7"));
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 1; }));
  {
    std::lock_guard l(b_.mu);
    // The id 1001 was linked to "tmp-1" by the reply to the send above.
    EXPECT_EQ(sink_->received[0].pulse.client_id, "tmp-1");
  }

  sock().ReplySends(SocialSocket::SendReply::kError, "too_big");
  p.temp_id = "tmp-2";
  auto e = link_->Send(ctx, p);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "socketlink: the server did not save it (too_big)");
  EXPECT_TRUE(e.error().Is(kErrSendRejected));
  // The error carries the server's reason as data too, so a caller need not take it out of the
  // text.
  ASSERT_TRUE(e.error().As<SendRejected>());
  EXPECT_EQ(e.error().As<SendRejected>()->reason, "too_big");

  sock().ReplySends(SocialSocket::SendReply::kAckError, "");
  p.temp_id = "tmp-3";
  // An ack that reports an error is a refusal as well; with no reason given, the brackets stay
  // empty.
  EXPECT_EQ(link_->Send(ctx, p).error().Text(), "socketlink: the server did not save it ()");

  sock().ReplySends(SocialSocket::SendReply::kAck);
  p.temp_id = "tmp-4";
  p.recipient_id.clear();
  p.channel_id = "42";
  ASSERT_TRUE(link_->Send(ctx, p));
  EXPECT_EQ(sock().FramesOf("send_channel_pulse").size(), 1u);

  // Input refusals write nothing.
  auto before = sock().Frames().size();
  p.recipient_id = "u7";
  EXPECT_EQ(link_->Send(ctx, p).error().Text(),
            "socketlink: a send names a recipient or a channel, not both");
  p.channel_id.clear();
  p.iv.clear();
  EXPECT_EQ(link_->Send(ctx, p).error().Text(), "socketlink: a send must be sealed (message and iv)");
  EXPECT_EQ(sock().Frames().size(), before);

  EXPECT_TRUE(link_->Edit(ctx, "5", "bmV3", "bm9uY2U=", 1, "", ""));
  sock().ReplyEdits("anything");
  // The type of the reply does not matter to an edit unless it is "error": "anything" passes here,
  // while "error" fails the delete below.
  EXPECT_TRUE(link_->Edit(ctx, "5", "bmV3", "bm9uY2U=", 1, "", ""));
  sock().ReplyEdits("error", "nope");
  EXPECT_EQ(link_->Delete(ctx, "5").error().Text(), "socketlink: the server did not save it (nope)");
  EXPECT_EQ(link_->Delete(ctx, "").error().Text(), "socketlink: a delete needs the message id");

  // Read receipts pass the gate or are refused by identity.
  EXPECT_TRUE(link_->MarkRead("5", "u7", "").error().Is(kErrNotFocused));
  EXPECT_TRUE(link_->React("5", "x", true));
  EXPECT_TRUE(link_->PollVote("5"));

  // Call verbs without a guard are refused, whichever way they go.
  EXPECT_TRUE(link_->SendCall("call_signal", R"({"a":1})").error().Is(kErrNoGuard));
  EXPECT_TRUE(link_->RequestCall(ctx, R"({"a":1})").error().Is(kErrNoGuard));
  // "presence" is not a call verb, so it fails for that and not for the lack of a guard.
  EXPECT_TRUE(link_->SendCall("presence", "").error().Is(kErrNotAllowed));
  EXPECT_TRUE(sock().FramesOf("call_signal").empty());
}

TEST_F(SocialTest, ReadGateTypingAndGuard) {
  auto cfg = MakeConfig();
  std::vector<std::pair<std::string, std::string>> asked;
  // Records each question, so the test sees which scope and id the link asks about, and refuses
  // just the id "no".
  cfg.read_gate = [&](const std::string& scope, const std::string& id) {
    asked.emplace_back(scope, id);
    return id != "no";
  };
  cfg.outbound_guard = [](const Frame& f) -> base::Status {
    if (f.data.find("bad") != std::string::npos) return base::Fail("guard: no");
    return {};
  };
  OpenUp(cfg);
  EXPECT_TRUE(link_->MarkRead("5", "u7", ""));
  EXPECT_TRUE(link_->MarkRead("6", "", "42"));
  EXPECT_TRUE(link_->MarkRead("7", "no", "").error().Is(kErrNotFocused));
  // The refused receipt was asked about too, so the gate saw three questions while two
  // message_read frames went out.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1], (std::pair<std::string, std::string>{"channel", "42"}));
  EXPECT_TRUE(link_->SendCall("call_signal", R"({"event":"end","kind":"direct","callId":"c-1"})"));
  // The guard's own error reaches the caller unchanged.
  EXPECT_EQ(link_->SendCall("webrtc_message", R"({"bad":1})").error().Text(), "guard: no");

  // Typing: on twice within 3 s sends one frame; off without on nothing; on, off, on three.
  link_->Typing("u7", false, true);
  link_->Typing("u7", false, true);
  link_->Typing("u8", false, false);
  // Stays inside the 3 s window, so the next "on" for u7 is sent because of the "off" before it,
  // not because time has passed.
  clk_->Advance(1s);
  link_->Typing("u7", false, false);
  link_->Typing("u7", false, true);
  policy_->blocked = {"u66"};
  link_->Typing("u66", false, true);
  link_->Typing("9", true, true);
  // Four frames: on, off and on for u7, then on for channel 9. The repeat for u7, the "off" for u8
  // and the blocked u66 add none.
  ASSERT_TRUE(sock().WaitFramesOf("typing_status", 4));
  auto ty = sock().FramesOf("typing_status");
  ASSERT_EQ(ty.size(), 4u);
  EXPECT_EQ(ty[0]["data"]["chat_type"], "OneToOne");
  EXPECT_EQ(ty[0]["data"]["sender_id"], "u1");
  EXPECT_FALSE(ty[1]["data"]["typing"].get<bool>());
  EXPECT_EQ(ty[3]["data"]["chat_type"], "Channel");
  EXPECT_EQ(sock().FramesOf("message_read").size(), 2u);
}

TEST_F(SocialTest, WaitersWakeOnSessionEndAndAcksResolveWhileTheLaneIsBusy) {
  OpenUp(MakeConfig());
  auto ctx = base::Context::Background();
  // A slow pulse holds the message lane; a send's reply still arrives.
  sock().Push(PulseLine("20", "u7", "slow:1"));
  ASSERT_TRUE(b_.Wait([&] { return opener_->slow_waiting; }));
  SendPulse p;
  p.recipient_id = "u7";
  p.sealed = "c2VhbGVk";
  p.iv = "bm9uY2U=";
  p.temp_id = "tmp-9";
  sock().ReplySends(SocialSocket::SendReply::kAck);
  // Returns while the opener still holds the lane, which shows that replies are not handled behind
  // pulses.
  ASSERT_TRUE(link_->Send(ctx, p));
  {
    std::lock_guard l(b_.mu);
    opener_->released = true;
    b_.Poke();
  }
  // Two requests waiting when the session ends both fail at once.
  sock().ReplySends(SocialSocket::SendReply::kSilence);
  std::vector<Async> sends;
  for (int i = 0; i < 2; ++i) {
    // Takes p and i by value, because the task runs on another thread after the loop has moved on.
    sends.push_back(Run([p, i](Link& link, const base::Context& c) {
      SendPulse q = p;
      q.temp_id = "w" + std::to_string(i);
      auto r = link.Send(c, q);
      return r ? std::string("ok") : r.error().Text();
    }));
  }
  // The one acknowledged earlier plus the two now waiting.
  ASSERT_TRUE(sock().WaitFramesOf("send_pulse", 3));
  ASSERT_TRUE(Eventually([&] { return link_->Busy(); }));
  sock().Latest()->Drop();
  // They end with the error for a link that is down, without any clock being advanced.
  for (auto& a : sends) EXPECT_EQ(a.Get(), "socketlink: the link is not up");
  ASSERT_TRUE(WaitState("away"));
  EXPECT_FALSE(link_->Busy());
}

TEST_F(SocialTest, KeyAsksSharedCachedAndRetried) {
  auto cfg = MakeConfig();
  OpenUp(cfg);
  auto ctx = base::Context::Background();
  sock().SetKey("u7", "a2V5", 3);
  // With a zero jitter the ask goes at once; two callers share it.
  auto key_of = [](const std::string& atom) {
    return [atom](Link& link, const base::Context& c) {
      auto r = link.PublicKey(c, atom);
      return r ? r->key : r.error().Text();
    };
  };
  std::vector<Async> asks;
  for (int i = 0; i < 2; ++i) asks.push_back(Run(key_of("u7")));
  for (auto& a : asks) EXPECT_EQ(a.Get(), "a2V5");
  // The second caller may join the first one's request, find its cached answer or ask by itself,
  // so the bound is two, and the checks below count from whatever was reached.
  EXPECT_LE(sock().KeyRequests(), 2);
  int asked = sock().KeyRequests();
  ASSERT_TRUE(link_->PublicKey(ctx, "u7"));
  EXPECT_EQ(sock().KeyRequests(), asked);  // cached
  // After 601 s the cached key has run out and a fresh request is sent.
  clk_->Advance(601s);
  ASSERT_TRUE(link_->PublicKey(ctx, "u7"));
  EXPECT_EQ(sock().KeyRequests(), asked + 1);

  // No key: five requests with back-off, then remembered for 30 s.
  asked = sock().KeyRequests();
  auto none = Run(key_of("u8"));
  for (int i = 1; i <= 4; ++i) {
    // Waits for both the i-th request and the timer behind it; moving the clock between the two
    // would skip nothing and leave the next request unsent. Four waits lie between the five
    // requests.
    ASSERT_TRUE(Eventually([&] { return sock().KeyRequests() == asked + i && clk_->Pending() > 0; })) << i;
    clk_->AdvanceToNext();
  }
  EXPECT_EQ(none.Get(), "socketlink: no public key for that atom");
  EXPECT_EQ(sock().KeyRequests(), asked + 5);
  clk_->Advance(10s);
  EXPECT_TRUE(link_->PublicKey(ctx, "u8").error().Is(kErrNoKey));
  EXPECT_EQ(sock().KeyRequests(), asked + 5);
  // 10 s and 21 s make 31 s, just past the 30 s for which the missing key is remembered.
  clk_->Advance(21s);
  sock().SetKey("u8", "bmV3", 1);
  EXPECT_EQ(link_->PublicKey(ctx, "u8")->key, "bmV3");
  EXPECT_TRUE(link_->PublicKey(ctx, "").error().Is(kErrNoKey));

  // With the link down the first attempt answers at once.
  link_->Close(2s);
  // u9 has not been asked for before, so no cached answer can hide that the link is down.
  EXPECT_TRUE(link_->PublicKey(ctx, "u9").error().Is(kErrNotUp));
}

TEST_F(SocialTest, PulsesWithoutAKeyAskThePeer) {
  OpenUp(MakeConfig());
  sock().SetKey("u7", "cGVlcg==", 2);
  json d = PulseData("30", "u7", "hi");
  // Without the sender's key in the pulse, the link has to ask the peer for it before it announces
  // the pulse.
  d.erase("sender_public_key");
  sock().Push(json{{"type", "receive_pulse"}, {"data", d}}.dump());
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 1; }));
  std::lock_guard l(b_.mu);
  EXPECT_EQ(sink_->received[0].pulse.sender_public_key, "cGVlcg==");
}

// A conversation that waits for its key waits beside the lane: what comes behind it from others goes
// on; its own pulses keep their order, at most 64 of them (the oldest leave with a warning), and
// arrive together when the wait ends. A stranger's key ask waits in the same way.
TEST_F(SocialTest, AConversationWaitingForItsKeyHoldsUpNoOther) {
  OpenUp(MakeConfig());
  // The "room:" text makes the fake opener lack a key until that room's fetch ends. A room pulse
  // names a channel in place of a recipient.
  auto room_line = [](int id, const std::string& room) {
    json d = PulseData(std::to_string(id), "u5", "room:" + std::to_string(id));
    d["channel_id"] = room;
    d.erase("recipient_id");
    return json{{"type", "receive_channel_pulse"}, {"data", d}}.dump();
  };
  json stranger = PulseData("900", "u9", "from a stranger");
  stranger.erase("sender_public_key");
  std::string msg = json{{"type", "receive_pulse"}, {"data", stranger}}.dump() + "\n";
  for (int i = 1; i <= 66; ++i) msg += room_line(i, "r1") + "\n";
  msg += PulseLine("901", "u7", "from a friend") + "\n" + room_line(99, "r2");
  sock().Push(msg);
  // The friend's message and the other room's go on while the first room fetches its key and the
  // service has no key for the stranger (the ask waits on the link's clock between its tries).
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 1 && opener_->fetches == 2; }));
  {
    std::lock_guard l(b_.mu);
    EXPECT_EQ(sink_->received[0].pulse.message_id, "901");
  }
  auto dropped = [&] {
    auto entries = log_->Entries();
    return std::count_if(entries.begin(), entries.end(), [](const auto& e) {
      return e.msg.find("too many messages wait for a key; the oldest waiting is dropped") !=
             std::string::npos;
    });
  };
  // 66 pulses against a limit of 64 push out two, each with its own warning.
  ASSERT_TRUE(Eventually([&] { return dropped() == 2; }));
  {
    std::lock_guard l(b_.mu);
    // Lets both rooms' fetches finish.
    opener_->fetch_open = true;
    b_.Poke();
  }
  // The friend's pulse, 64 from r1 and one from r2 make 66; the stranger's is still waiting.
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 66; }));
  {
    std::lock_guard l(b_.mu);
    std::vector<std::string> r1;
    for (const auto& r : sink_->received)
      if (r.pulse.channel_id == "r1") r1.push_back(r.pulse.message_id);
    ASSERT_EQ(r1.size(), 64u);
    // Ids 1 and 2 were dropped, so index 0 holds 3 and index 63 holds 66.
    for (std::size_t i = 0; i < r1.size(); ++i) EXPECT_EQ(r1[i], std::to_string(i + 3));
  }
  // The stranger's pulse arrives once, when the ask gives up, with no key.
  ASSERT_TRUE(Eventually([&] {
    if (sock().KeyRequests() >= 5) return true;
    // Each step of 12 s moves the ask on to its next try; the clock is left alone once the fifth
    // request has been seen.
    clk_->Advance(12s);
    return false;
  }));
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 67; }));
  std::lock_guard l(b_.mu);
  EXPECT_EQ(sink_->received.back().pulse.message_id, "900");
  EXPECT_EQ(sink_->received.back().pulse.sender_public_key, "");
  EXPECT_EQ(sock().KeyRequests(), 5);
}

TEST_F(SocialTest, ALaneOverItsCapTakesTheLineDown) {
  OpenUp(MakeConfig());
  {
    std::lock_guard l(b_.mu);
    // The first frame then blocks in the sink, and the rest of the 1100 fill the lane behind it.
    sink_->block_frames = true;
  }
  std::string msg;
  for (int i = 0; i < 1100; ++i)
    msg += R"({"type":"x_other","data":{}})"
           "\n";
  sock().Push(msg);
  ASSERT_TRUE(WaitState("away"));
  EXPECT_TRUE(log_->Contains("socket-vell sent faster than this laptop reads; taking the line down"));
  std::lock_guard l(b_.mu);
  // Lets the blocked call return now, so that TearDown does not have to wait out its 10 s limit.
  sink_->block_frames = false;
  b_.Poke();
}

TEST_F(SocialTest, BigAndBinaryMessages) {
  OpenUp(MakeConfig());
  // Binary messages are skipped; the text behind them is read.
  ASSERT_TRUE(sock().PushBinary(64));
  sock().Push(PulseLine("40", "u7", "after binary"));
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 1; }));
  // A binary message is skipped without counting as unreadable.
  EXPECT_EQ(link_->Unreadable(), 0);
  // 5 MiB of spaces, 5,242,880 bytes in one message, which is more than the link takes.
  sock().Push(std::string(5u << 20, ' '));
  ASSERT_TRUE(WaitState("away"));
  // The clock has not moved, so the retry is still waiting and no second dial was made.
  EXPECT_EQ(sock().Upgrades().size(), 1u);
}

// The same switches from outside, through the control API, as a black-box check drives them.
TEST_F(SocialTest, ControlAPIDrivesTheSocket) {
  auto http = egress::Client(10s);
  // Sends JSON when a body is given and nothing otherwise. A failed request yields a null value
  // and an unparsable answer a discarded one, so the callers' is_array checks fail instead of an
  // exception ending the test.
  auto call = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    egress::Request r;
    r.method = method;
    r.url = cloud_->Url("control") + path;
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers = {{"Content-Type", "application/json"}};
    }
    auto a = http->Do(base::Context::Background(), r);
    EXPECT_TRUE(a) << path;
    if (!a) return json();
    EXPECT_EQ(a->status, 200) << path << " " << a->body;
    return json::parse(a->body, nullptr, false);
  };
  // A late greeting, with a binary message before it: the handshake waits past both.
  call("POST", "/social/greet", {{"late", true}});
  Make(MakeConfig());
  link_->Open();
  ASSERT_TRUE(sock().WaitPeers(1));
  call("POST", "/social/push", {{"binary", 16}});
  // The socket is connected and has sent a binary message, but neither takes the place of the
  // greeting.
  EXPECT_FALSE(link_->LinkUp());
  call("POST", "/social/greet-now", json::object());
  ASSERT_TRUE(WaitUp());
  call("POST", "/social/keys", {{"atom", "u7"}, {"key", "cGVlcg=="}, {"version", 2}});
  json d = PulseData("41", "u7", "hi");
  d.erase("sender_public_key");
  call("POST", "/social/push", {{"text", json{{"type", "receive_pulse"}, {"data", d}}.dump()}});
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 1; }));
  {
    std::lock_guard l(b_.mu);
    EXPECT_EQ(sink_->received[0].pulse.sender_public_key, "cGVlcg==");
  }
  auto frames = call("GET", "/social/frames");
  ASSERT_TRUE(frames.is_array());
  std::set<std::string> types;
  // Each record holds the frame as text inside the JSON answer, so it is parsed a second time.
  for (const auto& f : frames) types.insert(json::parse(f["text"].get<std::string>())["type"]);
  EXPECT_TRUE(types.count("client_state") && types.count("encryption_key_request"));
  // The log holds the upgrade and the frames, never the token.
  auto log = call("GET", "/log?service=social");
  ASSERT_TRUE(log.is_array());
  EXPECT_EQ(log.dump().find(auth_->Token()), std::string::npos);
  // The upgrade is still logged, with a marker where the token stood.
  EXPECT_NE(log.dump().find("token=<token:"), std::string::npos);
  bool saw_frame = false;
  for (const auto& e : log) saw_frame |= e.value("method", "") == "FRAME";
  EXPECT_TRUE(saw_frame);
  // A close order over plain loopback without permission is only a drop.
  call("POST", "/social/close", {{"code", 4403}, {"reason", "device_removed"}});
  ASSERT_TRUE(WaitState("away"));
  EXPECT_TRUE(wipes_.empty());
  EXPECT_EQ(call("GET", "/social/violations"), json::array());
}

// The socket's key answers agree with the account API: a key published with the account answers an
// ask the socket's own table has no entry for; an entry of the table still wins.
TEST_F(SocialTest, KeyAsksFallBackToTheAccountsPublishedKey) {
  // Both atoms publish a key with their account; only u6 also gets an entry in the socket's table,
  // and a different one, so the answers show which source was used.
  for (const auto& [atom, key] : {std::pair{"u5", "YWNjdDU="}, std::pair{"u6", "YWNjdDY="}}) {
    quiv::testcloud::Account a;
    a.id = atom;
    a.encryption_key_b64 = key;
    a.encryption_key_version = 4;
    cloud_->state().AddAccount(a);
  }
  sock().SetKey("u6", "dGFibGU=", 2);
  OpenUp(MakeConfig());
  auto ctx = base::Context::Background();
  auto published = link_->PublicKey(ctx, "u5");
  ASSERT_TRUE(published) << published.error().Text();
  EXPECT_EQ(published->key, "YWNjdDU=");
  EXPECT_EQ(published->version, 4);
  auto own = link_->PublicKey(ctx, "u6");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->key, "dGFibGU=");
}

TEST_F(SocialTest, DeviceRemovedCloseOverWssWipesOnce) {
  OpenUp(MakeConfig(true));
  sock().Latest()->Close(4403, "device_removed");
  ASSERT_TRUE(WaitState("expired"));
  ASSERT_TRUE(b_.Wait([&] { return wipes_.size() == 1 && auth_->expired == 1; }));
  EXPECT_EQ(wipes_[0], "device_removed");
  // Well past the longest back-off of 60 s, so an expired link is shown not to dial again and not
  // to wipe twice.
  clk_->Advance(120s);
  EXPECT_EQ(sock().Upgrades().size(), 1u);
  std::lock_guard l(b_.mu);
  EXPECT_EQ(wipes_.size(), 1u);
}

TEST_F(SocialTest, CloseOverPlainWithoutPermissionIsOnlyADrop) {
  OpenUp(MakeConfig(false));
  sock().Latest()->Close(1008, "closed_sanctuary");
  // The state is "away", not "expired": the link treats the close as a lost connection and will
  // dial again.
  ASSERT_TRUE(WaitState("away"));
  EXPECT_TRUE(wipes_.empty());
  EXPECT_TRUE(log_->Contains("a wipe order over a plain connection was ignored"));
}

TEST_F(SocialTest, DialBudgetHoldsAfterSummon) {
  // Enough refusals to cover all ten dials of this test.
  sock().Refuse({500, "x", false, 100});
  Make(MakeConfig());
  link_->Open();
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(Eventually([&] { return sock().Upgrades().size() == static_cast<std::size_t>(i); })) << i;
    ASSERT_TRUE(WaitState("away"));
    ASSERT_TRUE(clk_->WaitForPending(1));
    // Nine waits of 1, 2, 4, 8, 16, 32, 60, 60 and 60 s add up to 243 s. The tenth is not
    // advanced, so the clock stays at the moment of the last failure.
    if (i < 10) clk_->Advance(Backoff(i, 0));
  }
  // Ten failed dials within 243 s: even a summon waits until the oldest is 300 s old.
  link_->Summon();
  // 300 less 243 leaves 57 s, in place of the 60 s the tenth failure alone would give.
  ASSERT_TRUE(Eventually([&] { return link_->GetSnapshot().retry_in == 57s; }));
  EXPECT_EQ(sock().Upgrades().size(), 10u);
}

TEST_F(SocialTest, DeviceIdChangeRedials) {
  OpenUp(MakeConfig());
  link_->SetDeviceID("node-abc");  // invalid: ignored
  link_->SetDeviceID(kDev);        // the same: ignored
  EXPECT_EQ(sock().Upgrades().size(), 1u);
  link_->SetDeviceID("node-next-2");
  // The clock is not advanced, so the new dial does not wait for a back-off.
  ASSERT_TRUE(Eventually([&] { return sock().Upgrades().size() == 2; }));
  ASSERT_TRUE(WaitUp());
  EXPECT_EQ(sock().Upgrades().back().Query("deviceId"), "node-next-2");
  EXPECT_EQ(link_->GetSnapshot().device_id, "node-next-2");
}

TEST_F(SocialTest, CatchUpOnceSkipsOwnSends) {
  auto cfg = MakeConfig();
  auto cursor = std::make_shared<StoreCursorFake>();
  // A stored position above zero gives the catch-up a point to start from.
  cursor->ms = 1'000;
  CatchUpOptions co;
  co.base_url = cloud_->Url("api");
  co.auth = auth_;
  co.cursor = cursor;
  co.clock = clk_;
  cfg.catch_up = std::make_shared<RESTCatchUp>(co);
  SocialSocket::Sync s;
  s.sync_timestamp = 2'000;
  // Set before the link opens, because a new session runs a catch-up of its own.
  sock().SetSync(s);
  OpenUp(cfg);
  // The session's own catch-up found nothing; a send, then a catch-up that lists it and another.
  ASSERT_TRUE(Eventually([&] { return cursor->ms == 2'000; }));
  SendPulse p;
  p.recipient_id = "u7";
  p.sealed = "c2VhbGVk";
  p.iv = "bm9uY2U=";
  p.temp_id = "tmp-1";
  auto c = link_->Send(base::Context::Background(), p);
  ASSERT_TRUE(c);
  s.sync_timestamp = 3'000;
  s.listed = {"dm_u7"};
  // Carries the id that the reply to the send returned, by which the link can know the row as its
  // own.
  json mine = {{"message_id", std::stoll(c->message_id)},
               {"sender_id", "u1"},
               {"recipient_id", "u7"},
               {"message", "bWluZQ=="},
               {"iv", "bm9uY2U="},
               {"is_encrypted", true}};
  json theirs = {{"message_id", 500},     {"sender_id", "u7"}, {"recipient_id", "u1"},
                 {"message", "dGhlaXJz"}, {"iv", "bm9uY2U="},  {"is_encrypted", true}};
  s.convs["dm_u7"].rows = {theirs, mine};
  sock().SetSync(s);
  // The listed rows carry no sender key, so the link has to ask for u7's before it announces the
  // pulse.
  sock().SetKey("u7", "a2V5", 1);
  link_->CatchUpOnce();
  ASSERT_TRUE(b_.Wait([&] { return sink_->received.size() == 1; }));
  // Once the cursor has moved, the whole catch-up has been handled, so the count of one below
  // shows that the link's own send was left out.
  ASSERT_TRUE(Eventually([&] { return cursor->ms == 3'000; }));
  std::lock_guard l(b_.mu);
  EXPECT_EQ(sink_->received[0].pulse.message_id, "500");
  EXPECT_EQ(sink_->received[0].pulse.source, "sync");
  EXPECT_EQ(sink_->received[0].pulse.sender_public_key, "a2V5");
  EXPECT_EQ(sink_->received.size(), 1u);
}

TEST_F(SocialTest, StartAfterStopDoesNothing) {
  Make(MakeConfig());
  link_->Stop();
  // Stop is final: Start, Open and PollOnce may still be called afterwards but lead to no dial.
  link_->Start();
  link_->Open();
  EXPECT_FALSE(link_->LinkOpen());
  link_->PollOnce();
  EXPECT_EQ(sock().Upgrades().size(), 0u);
}

}  // namespace
}  // namespace quiv::socketlink
