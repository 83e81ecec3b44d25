/*
 * Tests Memory and Watcher against a manual clock, an in-memory secret store and a fake REST API.
 * The fake can hold a Refresh or Probe at a gate, which lets a test sign out, sign in or start a
 * second call while the first is in flight, then release it with Let. Work on other threads is
 * awaited through condition variables, log lines or WaitIdle rather than sleeps, and time moves
 * only when a test advances the clock.
 */
#include <condition_variable>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/session/memory.h"
#include "internal/session/watcher.h"

namespace quiv::session {
namespace {

using namespace std::chrono_literals;

// Expiry looks only at the middle part, so the first and last can be fixed text.
std::string Jwt(const std::string& payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + base::Base64RawUrlEncode(payload) + ".c2ln";
}

std::string JwtExpiring(base::Time at) { return Jwt(nlohmann::json{{"exp", base::UnixSeconds(at)}}.dump()); }

// A REST API whose answers the test sets, and whose Refresh can be held until the test lets it go.
class FakeApi : public Api {
 public:
  // The call is counted and announced before it waits at the gate, so WaitRefreshes returns while
  // the request is still open. The error is read after the gate, and waiting there releases mu for
  // the other methods.
  base::Result<std::string> Refresh(const base::Context&, const std::string& token) override {
    std::unique_lock<std::mutex> l(mu);
    ++refreshes;
    refreshed_tokens.push_back(token);
    entered.notify_all();
    gate.wait(l, [&] { return !hold; });
    if (refresh_error) return base::Fail(*refresh_error);
    return next_token;
  }
  // Memory posts this call to its executor, so a test has to wait for it with WaitLogout instead
  // of looking right after Refresh returns.
  base::Result<bool> Logout(const base::Context&, const std::string& token) override {
    std::lock_guard<std::mutex> l(mu);
    logged_out.push_back(token);
    logout_cv.notify_all();
    return true;
  }
  base::Status Probe(const base::Context&, const std::string&) override {
    std::unique_lock<std::mutex> l(mu);
    ++probes;
    entered.notify_all();
    gate.wait(l, [&] { return !hold_probe; });
    if (probe_error) return base::Fail(*probe_error);
    return {};
  }
  // Also satisfied by calls made before the wait began. The 10 s limit turns a hang into a
  // failure, but an ASSERT in a helper leaves only the helper, not the test.
  void WaitRefreshes(int n) {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(entered.wait_for(l, 10s, [&] { return refreshes >= n; }));
  }
  void WaitProbes(int n) {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(entered.wait_for(l, 10s, [&] { return probes >= n; }));
  }
  bool WaitLogout(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return logout_cv.wait_for(l, 10s, [&] { return logged_out.size() >= n; });
  }
  // Opens both gates for good: later calls pass straight through until a test sets hold or
  // hold_probe again.
  void Let() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    hold_probe = false;
    gate.notify_all();
  }

  std::mutex mu;
  std::condition_variable gate, entered, logout_cv;
  bool hold = false, hold_probe = false;
  int refreshes = 0, probes = 0;
  std::vector<std::string> refreshed_tokens, logged_out;
  std::string next_token = "fresh-token";
  std::optional<base::Error> refresh_error, probe_error;
};

// Members are initialised in the order declared, so mem_ has to follow the API, clock and store it
// is built from. GoogleTest makes a new fixture for each test, so nothing carries over.
class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<FakeApi> api_ = std::make_shared<FakeApi>();
  std::shared_ptr<secrets::MemoryStore> store_ = std::make_shared<secrets::MemoryStore>();
  std::shared_ptr<Memory> mem_ = Memory::New(api_, clk_, store_);
  Atom ann_{"42", "Ann", std::nullopt};

  // Gives a JSON null when the store has no item or cannot be read.
  nlohmann::json Stored() {
    auto v = store_->Get(kItem);
    if (!v) return nullptr;
    return nlohmann::json::parse(v->view());
  }
};

// The refused rows cover a wrong number of parts, a payload that does not decode, one that is no
// object, and an exp that is missing, text, fractional, not positive or too large. 1.9e9 is
// accepted because its value is whole.
TEST(ExpiryTest, Table) {
  struct Row {
    std::string token;
    std::optional<int64_t> exp;
  } rows[] = {
      {"not-a-jwt", std::nullopt},
      {"a.b", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"a.!!!.c", std::nullopt},
      {Jwt(R"({"exp":1900000000})"), 1900000000},
      {Jwt(R"({"exp":1.9e9})"), 1900000000},
      {Jwt(R"({"exp":1.5})"), std::nullopt},
      {Jwt(R"({"exp":0})"), std::nullopt},
      {Jwt(R"({"exp":-5})"), std::nullopt},
      {Jwt(R"({"exp":"1900000000"})"), std::nullopt},
      {Jwt(R"({"sub":"x"})"), std::nullopt},
      {Jwt(R"([1,2])"), std::nullopt},
      {Jwt(R"({"exp":1e300})"), std::nullopt},
  };
  for (const auto& r : rows) {
    auto e = Expiry(r.token);
    if (!r.exp) {
      EXPECT_FALSE(e) << r.token;
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the optional.
      ASSERT_TRUE(e) << r.token;
      EXPECT_EQ(base::UnixSeconds(*e), *r.exp);
    }
  }
  // Padding on the payload part is cut before decoding.
  std::string padded = "h." + base::Base64UrlEncode(R"({"exp":1900000001})") + ".s";
  ASSERT_TRUE(Expiry(padded));
}

// The clock stands still, so the margins are exact: 4 minutes is under the limit of 5, 6 is over
// it, and "opaque" has no expiry to compare.
TEST_F(SessionTest, NeedsRefreshWithinFiveMinutes) {
  ASSERT_TRUE(mem_->Open(JwtExpiring(clk_->Now() + 4min), "u1", ann_));
  EXPECT_TRUE(mem_->NeedsRefresh());
  ASSERT_TRUE(mem_->Open(JwtExpiring(clk_->Now() + 6min), "u1", ann_));
  EXPECT_FALSE(mem_->NeedsRefresh());
  ASSERT_TRUE(mem_->Open("opaque", "u1", ann_));
  EXPECT_FALSE(mem_->NeedsRefresh());
}

TEST_F(SessionTest, OpenPersistsAndFailsWithoutStore) {
  Atom with_avatar{"42", "Ann", std::string("https://x/a.png")};
  ASSERT_TRUE(mem_->Open("tok-1", "u1", with_avatar));
  EXPECT_EQ(Stored(),
            (nlohmann::json{{"token", "tok-1"},
                            {"user_id", "u1"},
                            {"atom", {{"id", "42"}, {"name", "Ann"}, {"avatar_url", "https://x/a.png"}}}}));
  // Each Open writes the whole item anew, so the avatar of the session before must not linger.
  ASSERT_TRUE(mem_->Open("tok-2", "u1", ann_));
  EXPECT_FALSE(Stored()["atom"].contains("avatar_url"));
  // Open writes the store before memory, so a failing store has to leave "tok-2" in place.
  store_->SetAvailable(false);
  auto st = mem_->Open("tok-3", "u2", ann_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(secrets::kErrUnavailable));
  EXPECT_EQ(mem_->Token(), "tok-2");  // memory left unchanged
  // With no store at all Open fails as well, instead of holding a session that a restart would
  // lose.
  auto none = Memory::New(api_, clk_, nullptr);
  EXPECT_FALSE(none->Open("t", "u", ann_));
  EXPECT_EQ(none->Token(), "");
}

TEST_F(SessionTest, RestoreCases) {
  auto r = mem_->Restore();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(secrets::kErrNotFound));

  // In order: an empty token, an empty account id, text that is not JSON, and a token of the wrong
  // type. The first two decode well and are turned away by Restore's own check.
  for (const char* bad :
       {R"({"token":"","user_id":"u","atom":{"id":"1","name":"x"}})",
        R"({"token":"t","user_id":"u","atom":{"id":"","name":"x"}})", "not json", R"({"token":5})"}) {
    ASSERT_TRUE(store_->Set(kItem, bad));
    auto d = mem_->Restore();
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(d.error().Is(secrets::kErrNotFound)) << bad;
    EXPECT_EQ(store_->Size(), 0u) << bad;  // the damaged item was removed
  }

  ASSERT_TRUE(store_->Set(kItem, R"({"token":"t9","user_id":"u9","atom":{"id":"7","name":"Bo"}})"));
  auto ok = mem_->Restore();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "7");
  EXPECT_EQ(mem_->Token(), "t9");
  auto creds = mem_->GetCreds();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user_id, "u9");

  // An unavailable store must not look like an empty one: Restore passes the error on, and only an
  // item it has read is ever deleted as damaged.
  store_->SetAvailable(false);
  auto un = mem_->Restore();
  ASSERT_FALSE(un);
  EXPECT_TRUE(un.error().Is(secrets::kErrUnavailable));
}

TEST_F(SessionTest, TakeClearsAndDeletes) {
  ASSERT_TRUE(mem_->Open("tok", "u1", ann_));
  auto [old, st] = mem_->Take();
  EXPECT_EQ(old, "tok");
  EXPECT_TRUE(st);
  EXPECT_EQ(mem_->Token(), "");
  EXPECT_FALSE(mem_->GetCreds());
  EXPECT_EQ(store_->Size(), 0u);
  EXPECT_FALSE(mem_->GetInfo("node-1"));
  // A store that fails still leaves memory cleared and reports the error.
  ASSERT_TRUE(mem_->Open("tok2", "u1", ann_));
  // Memory is cleared before the delete is tried, so the sign-out holds even though the store
  // reports an error.
  store_->SetAvailable(false);
  auto [old2, st2] = mem_->Take();
  EXPECT_EQ(old2, "tok2");
  EXPECT_FALSE(st2);
  EXPECT_EQ(mem_->Token(), "");
}

TEST_F(SessionTest, InfoShowsExpiryOrNow) {
  // A token without a readable expiry makes GetInfo show the current time, which the manual clock
  // keeps equal on both sides of the comparison.
  ASSERT_TRUE(mem_->Open("opaque", "u1", ann_));
  auto info = mem_->GetInfo("node-abc");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->device_id, "node-abc");
  EXPECT_EQ(info->token_expires_at, base::FormatRFC3339(clk_->Now()));
  ASSERT_TRUE(info->refreshed_at);
  EXPECT_EQ(*info->refreshed_at, base::FormatRFC3339Nano(clk_->Now()));
  auto at = clk_->Now() + 1h;
  ASSERT_TRUE(mem_->Open(JwtExpiring(at), "u1", ann_));
  EXPECT_EQ(mem_->GetInfo("n")->token_expires_at, base::FormatRFC3339(at));
}

TEST_F(SessionTest, RefreshStoresNewToken) {
  EXPECT_TRUE(mem_->Refresh(base::Context()).error().Is(kErrSessionExpired));  // nothing to refresh
  ASSERT_TRUE(mem_->Open("old", "u1", ann_));
  // Moves the clock off the time of the Open, so the refreshed_at check below can only pass if
  // Refresh set it again.
  clk_->Advance(10s);
  ASSERT_TRUE(mem_->Refresh(base::Context()));
  EXPECT_EQ(mem_->Token(), "fresh-token");
  EXPECT_EQ(Stored()["token"], "fresh-token");
  EXPECT_EQ(*mem_->GetInfo("n")->refreshed_at, base::FormatRFC3339Nano(clk_->Now()));
  api_->refresh_error = kErrSessionExpired;
  auto st = mem_->Refresh(base::Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrSessionExpired));
  EXPECT_EQ(mem_->Token(), "fresh-token");  // unchanged until the Node takes it
}

// The second caller must have read "old" before the first one finishes. Otherwise it would read
// "fresh-token", find the slot free and send a request of its own.
TEST_F(SessionTest, ConcurrentRefreshAsksOnce) {
  ASSERT_TRUE(mem_->Open("old", "u1", ann_));
  api_->hold = true;
  auto first = std::async(std::launch::async, [&] { return mem_->Refresh(base::Context()); });
  api_->WaitRefreshes(1);
  std::promise<void> waiting;
  // Set only once the first Refresh is inside the API, past its own try for the slot, so the
  // second alone fulfils the promise; fulfilling it twice would throw.
  mem_->OnSlotWait([&] { waiting.set_value(); });
  auto second = std::async(std::launch::async, [&] { return mem_->Refresh(base::Context()); });
  waiting.get_future().wait();
  api_->Let();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(api_->refreshes, 1);
  EXPECT_EQ(mem_->Token(), "fresh-token");
}

TEST_F(SessionTest, RefreshWaitingForSlotGivesUpWithItsScope) {
  ASSERT_TRUE(mem_->Open("old", "u1", ann_));
  api_->hold = true;
  auto first = std::async(std::launch::async, [&] { return mem_->Refresh(base::Context()); });
  api_->WaitRefreshes(1);
  auto ctx = base::Context::WithCancel(base::Context());
  // The hook runs on this thread just before the wait, so the context is already cancelled when
  // the first 20 ms try fails.
  mem_->OnSlotWait([&] { ctx.Cancel(); });
  auto st = mem_->Refresh(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kErrCanceled));
  // The first Refresh has a context of its own and still sits at the gate; it has to be let go
  // before get, which would otherwise block.
  api_->Let();
  EXPECT_TRUE(first.get());
}

TEST_F(SessionTest, TakeDuringRefresh) {
  ASSERT_TRUE(mem_->Open("old", "u1", ann_));
  api_->hold = true;
  auto r = std::async(std::launch::async, [&] { return mem_->Refresh(base::Context()); });
  api_->WaitRefreshes(1);
  // Returns while the request is open, because Refresh holds only the refresh slot during the API
  // call.
  mem_->Take();
  api_->Let();
  auto st = r.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrSignedOut));
  EXPECT_TRUE(api_->WaitLogout(1));
  EXPECT_EQ(api_->logged_out[0], "fresh-token");
  EXPECT_EQ(store_->Size(), 0u);  // no session item written
}

// The renewal of "old" comes back after "new-sign-in" took its place. Refresh reports success,
// since a usable token is there, but ends the token it was given and leaves both memory and store
// to the new session.
TEST_F(SessionTest, SignInDuringRefresh) {
  ASSERT_TRUE(mem_->Open("old", "u1", ann_));
  api_->hold = true;
  auto r = std::async(std::launch::async, [&] { return mem_->Refresh(base::Context()); });
  api_->WaitRefreshes(1);
  ASSERT_TRUE(mem_->Open("new-sign-in", "u2", ann_));
  api_->Let();
  EXPECT_TRUE(r.get());
  EXPECT_TRUE(api_->WaitLogout(1));
  EXPECT_EQ(api_->logged_out[0], "fresh-token");
  EXPECT_EQ(mem_->Token(), "new-sign-in");
  EXPECT_EQ(Stored()["token"], "new-sign-in");
}

TEST_F(SessionTest, ExpiredHook) {
  std::vector<std::uint64_t> heard;
  mem_->Expired();  // no hook: nothing
  mem_->OnExpired([&](std::uint64_t gen) { heard.push_back(gen); });
  auto gen = mem_->Open("tok", "u1", ann_);
  ASSERT_TRUE(gen);
  mem_->Expired();
  // Memory does not filter by generation: after the first Open, which gives 1, the hook hears 1
  // and then 0.
  mem_->Expired(*gen - 1);  // a link still holding an earlier session names its generation
  EXPECT_EQ(heard, (std::vector<std::uint64_t>{*gen, *gen - 1}));
}

// Every Open, Restore and Take starts a new generation; a take of a generation that is over takes
// nothing, so a late report about an earlier session never ends the one held now.
TEST_F(SessionTest, GenerationsTellSessionsApart) {
  // The generations run 0 at the start, 1 for tok1, 2 after the Take, 3 for tok2, 4 after TakeIf,
  // 5 for tok3 and 6 after the Restore, where the refused Open leaves it.
  const std::uint64_t g0 = mem_->Generation();
  auto g1 = mem_->Open("tok1", "u1", ann_);
  ASSERT_TRUE(g1);
  EXPECT_GT(*g1, g0);
  EXPECT_EQ(mem_->Generation(), *g1);
  (void)mem_->Take();
  const std::uint64_t after_take = mem_->Generation();
  EXPECT_GT(after_take, *g1);
  auto g2 = mem_->Open("tok2", "u1", ann_);
  ASSERT_TRUE(g2);
  EXPECT_GT(*g2, after_take);
  EXPECT_FALSE(mem_->TakeIf(*g1));  // the first session's end: stale
  EXPECT_EQ(mem_->Token(), "tok2");
  EXPECT_EQ(Stored()["token"], "tok2");
  auto taken = mem_->TakeIf(*g2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, "tok2");
  EXPECT_EQ(mem_->Token(), "");
  // A restore is a generation of its own too; a refused Open leaves the generation alone.
  ASSERT_TRUE(mem_->Open("tok3", "u1", ann_));
  const std::uint64_t before = mem_->Generation();
  ASSERT_TRUE(mem_->Restore());
  EXPECT_GT(mem_->Generation(), before);
  store_->SetAvailable(false);
  const std::uint64_t refused_at = mem_->Generation();
  EXPECT_FALSE(mem_->Open("tok4", "u1", ann_));
  EXPECT_EQ(mem_->Generation(), refused_at);
}

// Adds a watcher whose two callbacks record what it reports. They may run on another thread, so
// the count and generation are atomic and the log lines have a mutex of their own.
class WatcherTest : public SessionTest {
 protected:
  void SetUp() override {
    watcher_ = Watcher::New(
        mem_, clk_, api_,
        [this](std::uint64_t gen) {
          // Stored before the count goes up, so whoever sees the new count also sees its
          // generation.
          ended_gen_.store(gen);
          ended_.fetch_add(1);
        },
        [this](const std::string& msg, const std::vector<std::pair<std::string, std::string>>& kv) {
          std::lock_guard<std::mutex> l(log_mu_);
          std::string line = msg;
          for (auto& [k, v] : kv) line += " " + k + "=" + v;
          logs_.push_back(line);
          log_cv_.notify_all();
        });
  }
  // Matches a whole line, key=value pairs included, and searches all lines since the test began,
  // so a line logged before the call counts too.
  bool WaitLog(const std::string& line) {
    std::unique_lock<std::mutex> l(log_mu_);
    return log_cv_.wait_for(l, 10s,
                            [&] { return std::find(logs_.begin(), logs_.end(), line) != logs_.end(); });
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> l(log_mu_);
    return logs_;
  }

  std::shared_ptr<Watcher> watcher_;
  std::atomic<int> ended_{0};
  std::atomic<std::uint64_t> ended_gen_{0};
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> logs_;
};

// The token has no readable expiry, so the watcher probes. The 401 alone does not end the session:
// it leads to one refresh, and the refusal of that does.
TEST_F(WatcherTest, ProbeUnauthorizedThenRefusedRefreshEndsSession) {
  auto gen = mem_->Open("opaque", "u1", ann_);
  ASSERT_TRUE(gen);
  api_->probe_error = kErrUnauthorized;
  api_->refresh_error = kErrSessionExpired;
  watcher_->Start();
  watcher_->Kick();
  ASSERT_TRUE(WaitLog("the server ended this session"));
  ASSERT_TRUE(watcher_->WaitIdle(10s));  // the loop re-armed its timer
  EXPECT_EQ(ended_.load(), 1);
  EXPECT_EQ(ended_gen_.load(), *gen);  // the end names the session the pass looked at
  EXPECT_EQ(api_->probes, 1);
  EXPECT_EQ(api_->refreshes, 1);
}

// With 2 minutes left the token is due, so the pass refreshes it without a probe. An unreachable
// server on the later pass is only logged, and the session goes on.
TEST_F(WatcherTest, RefreshNearExpiry) {
  ASSERT_TRUE(mem_->Open(JwtExpiring(clk_->Now() + 2min), "u1", ann_));
  watcher_->Start();
  watcher_->Kick();
  ASSERT_TRUE(WaitLog("session refreshed"));
  EXPECT_EQ(api_->probes, 0);
  api_->refresh_error = base::Error("apivell: unreachable: status 503").Mark(kErrUnreachable);
  // The refresh replaced the expiring token with "fresh-token", which has no expiry, so a new one
  // is opened to make the next pass refresh again.
  ASSERT_TRUE(mem_->Open(JwtExpiring(clk_->Now() + 2min), "u1", ann_));
  // The timer has to be armed before the clock moves, or the 30 s would pass with nothing to fire.
  ASSERT_TRUE(watcher_->WaitIdle(10s));
  clk_->Advance(30s);  // the timer kicks the next pass
  ASSERT_TRUE(WaitLog("session refresh failed; will try again err=unreachable"));
  EXPECT_EQ(ended_.load(), 0);
}

// A server in trouble says nothing about the session, so only an unauthorized probe may lead to a
// refresh; this failure is not even logged.
TEST_F(WatcherTest, OtherProbeFailuresAreIgnored) {
  ASSERT_TRUE(mem_->Open("opaque", "u1", ann_));
  api_->probe_error = base::Error("apivell: unreachable: status 500").Mark(kErrUnreachable);
  watcher_->Start();
  watcher_->Kick();
  api_->WaitProbes(1);
  ASSERT_TRUE(watcher_->WaitIdle(10s));
  EXPECT_EQ(api_->refreshes, 0);
  EXPECT_TRUE(Logs().empty());
}

// Three kicks during a held pass are remembered as one, so there are 2 probes in all and a single
// timer at the end.
TEST_F(WatcherTest, KicksWhileRunningGiveOneMorePass) {
  ASSERT_TRUE(mem_->Open("opaque", "u1", ann_));
  api_->hold_probe = true;
  watcher_->Start();
  watcher_->Kick();
  api_->WaitProbes(1);
  watcher_->Kick();
  watcher_->Kick();
  watcher_->Kick();
  api_->Let();
  api_->WaitProbes(2);
  ASSERT_TRUE(watcher_->WaitIdle(10s));
  EXPECT_EQ(api_->probes, 2);
  EXPECT_EQ(clk_->Pending(), 1u);
}

TEST_F(WatcherTest, StopDuringPass) {
  ASSERT_TRUE(mem_->Open("opaque", "u1", ann_));
  api_->hold_probe = true;
  watcher_->Start();
  watcher_->Kick();
  api_->WaitProbes(1);
  watcher_->Kick();  // asks for another pass that must not run
  watcher_->Stop();
  // Checked while the pass is still held, and again after it ends: Stop removes the timer, and the
  // finishing pass must not arm another.
  EXPECT_EQ(clk_->Pending(), 0u);
  api_->Let();
  ASSERT_TRUE(watcher_->WaitIdle(10s));
  watcher_->Kick();  // a kick after Stop is ignored too
  ASSERT_TRUE(watcher_->WaitIdle(10s));
  EXPECT_EQ(api_->probes, 1);
  EXPECT_EQ(clk_->Pending(), 0u);
}

TEST_F(WatcherTest, SignedOutDoesNothing) {
  watcher_->Start();
  watcher_->Kick();
  ASSERT_TRUE(watcher_->WaitIdle(10s));
  EXPECT_EQ(api_->probes, 0);
  EXPECT_EQ(api_->refreshes, 0);
}

// The passes are tasks of the injected executor: with a manual one, each runs only when the test says.
TEST_F(WatcherTest, PassesAreTasksOfTheGivenExecutor) {
  auto ex = std::make_shared<clock::ManualExecutor>();
  auto w = Watcher::New(mem_, clk_, api_, nullptr, nullptr, ex);
  ASSERT_TRUE(mem_->Open("opaque", "u1", ann_));
  w->Start();
  w->Kick();
  w->Kick();  // while the first pass waits to run: exactly one more after it
  EXPECT_EQ(api_->probes, 0);
  EXPECT_EQ(ex->Pending(), 1u);
  // One task makes both probes: the pass owed to the second kick runs inside the task of the
  // first, not as a new one.
  EXPECT_EQ(ex->RunPending(), 1u);
  EXPECT_EQ(api_->probes, 2);
  EXPECT_TRUE(w->WaitIdle(0s));
  clk_->Advance(30s);  // the re-armed timer posts the next pass
  // Advancing the clock only queues the pass; the count stays at 2 until the executor is run.
  EXPECT_EQ(api_->probes, 2);
  EXPECT_EQ(ex->RunUntilIdle(), 1u);
  EXPECT_EQ(api_->probes, 3);
  w->Stop();
}

TEST_F(WatcherTest, APassDroppedByADrainedExecutorLeavesItIdle) {
  auto ex = std::make_shared<clock::PoolExecutor>();
  // From here on the pool drops what is posted to it, so a kick has to undo its busy mark by
  // itself, as no pass will run to do it.
  ex->Drain();
  auto w = Watcher::New(mem_, clk_, api_, nullptr, nullptr, ex);
  ASSERT_TRUE(mem_->Open("opaque", "u1", ann_));
  w->Start();
  w->Kick();
  EXPECT_TRUE(w->WaitIdle(0s));
  w->Kick();  // not stuck as busy: it tries again, and is dropped again
  EXPECT_TRUE(w->WaitIdle(0s));
  EXPECT_EQ(api_->probes, 0);
  w->Stop();
}

}  // namespace
}  // namespace quiv::session
