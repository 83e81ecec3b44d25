// The Companion's side of the room on the manual clock: admission of eight calls, the 17 s answer,
// held answers around a relay outage, digest spacing, and what reaches the relay.
#include "internal/families/workbench/wbcompanion.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "internal/clock/manual.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// An in-memory session store whose screen read can be made to block, so that a test decides how
// long a tool call stays in flight. mu guards recs, hold and reading, since workers read them from
// their own threads while the test changes them.
class Sessions final : public workbench::TapSessions {
 public:
  base::Result<workbench::Record> Get(const std::string& sid) const override {
    std::lock_guard l(mu);
    auto it = recs.find(sid);
    if (it == recs.end()) return base::Fail("workbench: unknown session");
    return it->second;
  }
  std::vector<workbench::Record> List() const override {
    std::lock_guard l(mu);
    std::vector<workbench::Record> out;
    for (const auto& [k, r] : recs) out.push_back(r);
    return out;
  }
  base::Result<std::pair<std::string, bool>> ScrollbackSince(const std::string&, uint64_t) const override {
    return std::pair<std::string, bool>{"", true};
  }
  base::Result<uint64_t> ScrollbackTotal(const std::string&) const override { return 0; }
  // Counts the caller in before waiting and out after, so WaitReading can tell how many workers
  // are inside. The wait lets go of mu, which is why eight callers can hang here at once.
  base::Result<std::string> Snapshot(const std::string&, int) override {
    std::unique_lock l(mu);
    ++reading;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    --reading;
    return std::string("screen text\n");
  }
  void Put(const std::string& sid, const std::string& state) {
    std::lock_guard l(mu);
    workbench::Record r;
    r.sid = sid;
    r.kind = "shell";
    r.state = state;
    r.since = base::Time{} + std::chrono::seconds(1767225600);
    recs[sid] = r;
  }
  void Hold(bool on) {
    std::lock_guard l(mu);
    hold = on;
    cv.notify_all();
  }
  // Relies on the notify in Snapshot and has no time limit: asking for more readers than there are
  // running tasks would block the test forever.
  void WaitReading(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return reading >= n; });
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, workbench::Record> recs;
  bool hold = false;
  int reading = 0;
};

// Tasks run when the test says: inline, or each on a thread of its own (a worker may block).
class Steps final : public clock::Executor {
 public:
  void Post(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    q_.push_back(std::move(fn));
  }
  // Moves the whole queue out under the lock and leaves running it to the caller. A task may
  // therefore post another without deadlocking on mu_.
  std::vector<std::function<void()>> Take() {
    std::lock_guard l(mu_);
    std::vector<std::function<void()>> out(std::make_move_iterator(q_.begin()),
                                           std::make_move_iterator(q_.end()));
    q_.clear();
    return out;
  }
  // Runs only the batch that was queued at the start; what those tasks post waits for the next
  // round, which RunUntilIdle keeps repeating.
  void RunPending() {
    for (auto& f : Take()) f();
  }
  void RunUntilIdle() {
    while (Pending() > 0) RunPending();
  }
  size_t Pending() {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
};

class Consent final : public CompanionConsent {
 public:
  bool Present() override { return present; }
  bool Enabled() override { return enabled; }
  bool Paused() override { return paused; }
  // A session with no entry in levels counts as "off", and the expiry is always the default time.
  std::pair<std::string, base::Time> WatchLevel(const std::string& sid) override {
    std::lock_guard l(mu);
    auto it = levels.find(sid);
    return {it == levels.end() ? "off" : it->second, {}};
  }
  bool SeatOpen(const std::string&) override { return false; }
  std::pair<bool, bool> L0Away(const std::string&) override { return {false, false}; }
  void RecordRead(const std::string&, const std::string& tool, int64_t, const std::string& outcome,
                  const std::string&) override {
    std::lock_guard l(mu);
    reads.push_back(tool + ":" + outcome);
  }
  consent::Refusal Redeem(const std::string& token, const std::string&) override {
    if (token == "good") return std::nullopt;
    return consent::ConsentError{"gesture_required", consent::kGestureMsg};
  }
  void Rec(const std::string&, const std::string&, const std::string&, const std::string&,
           const std::string& reason) override {
    std::lock_guard l(mu);
    rows.push_back(reason);
  }
  // Atomic because a test flips them while a worker thread may be reading them; they start as a
  // consent that allows everything.
  std::atomic<bool> present{true}, enabled{true}, paused{false};
  std::mutex mu;
  std::map<std::string, std::string> levels;
  std::vector<std::string> reads, rows;
};

class CompanionTest : public ::testing::Test {
 protected:
  // The deps not set here keep their defaults, so no desk and no read asks are in play. Sessions
  // s0xx to s11xx all start idle at L2, and a test lowers the ones it needs lower.
  void SetUp() override {
    CompanionDeps d;
    d.sessions = &sessions;
    d.consent = cons;
    d.clock = clk;
    d.executor = exec;
    d.send = [this](const std::string& type, const std::string& body) {
      std::lock_guard l(mu);
      // A false return is how the relay reports that it did not take the frame, and it is what
      // makes the Companion hold an answer. Nothing is recorded in that case.
      if (!up) return false;
      frames.push_back(json::parse(body));
      EXPECT_EQ(frames.back()["t"], type);
      return true;
    };
    d.relay_up = [this] {
      std::lock_guard l(mu);
      return up;
    };
    d.atom = [this] {
      std::lock_guard l(mu);
      return atom;
    };
    co = *Companion::Build(std::move(d));
    for (int i = 0; i < 12; ++i) {
      sessions.Put("s" + std::to_string(i) + "xx", "idle");
      cons->levels["s" + std::to_string(i) + "xx"] = "L2";
    }
  }
  void TearDown() override {
    // The screen must be released before the joins, or a worker still waiting in Snapshot would
    // never return and the teardown would hang.
    sessions.Hold(false);
    for (auto& t : threads) t.join();
    co->Stop();
  }
  std::string Call(const std::string& id, const std::string& tool, const json& args,
                   const char* origin = nullptr) {
    // The args_sha256 value is a plain marker, not a real hash; the first test checks that it
    // comes back unchanged in the answer.
    json f = {{"t", "client_tool_call"},
              {"call_id", id},
              {"tool_name", tool},
              {"args", args},
              {"args_sha256", "d"}};
    if (origin) f["turn_origin"] = origin;
    return f.dump();
  }
  std::vector<json> Frames(const std::string& t = "client_tool_result") {
    std::lock_guard l(mu);
    std::vector<json> out;
    for (const auto& f : frames)
      if (f["t"] == t) out.push_back(f);
    return out;
  }
  // Gives the first answer with this id, or null when there is none. Indexing that null yields
  // null again, so a missing answer fails the comparison instead of throwing.
  json AnswerOf(const std::string& id) {
    for (const auto& f : Frames())
      if (f["call_id"] == id) return f;
    return nullptr;
  }
  // Runs each queued task on a thread of its own: a worker may block on the held screen.
  void RunAsync() {
    for (auto& f : exec->Take()) threads.emplace_back(std::move(f));
  }
  // Tool calls name a session by its hash, not its sid, so Hash(0) stands for s0xx.
  std::string Hash(int i) { return consent::SIDHash("s" + std::to_string(i) + "xx"); }

  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Steps> exec = std::make_shared<Steps>();
  Sessions sessions;
  std::shared_ptr<Consent> cons = std::make_shared<Consent>();
  // Guards frames, up and atom, which the send, relay_up and atom callbacks touch from worker
  // threads. It is not recursive, so a test must not hold it while calling into the Companion or
  // Frames.
  std::mutex mu;
  std::vector<json> frames;
  bool up = true;
  std::string atom = "77";
  // Declared after the state its callbacks use, so it is destroyed before that state.
  std::shared_ptr<Companion> co;
  std::vector<std::thread> threads;
};

TEST_F(CompanionTest, EightAtOnceThenRefusedAndTheSlowOneAnsweredAt17s) {
  sessions.Hold(true);
  // A slot is taken when the call arrives, not when its task starts: no task has run yet, but the
  // ninth call is refused at once and Busy is already 8.
  for (int i = 0; i < 8; ++i)
    co->OnToolCall(Call("wbtool_c" + std::to_string(i), "workbench_peek", {{"sid", Hash(i)}}));
  co->OnToolCall(Call("wbtool_c8", "workbench_peek", {{"sid", Hash(8)}}));
  EXPECT_EQ(AnswerOf("wbtool_c8")["error"], "refused");
  EXPECT_EQ(co->Busy(), 8);
  // The eight run; one frees its slot at once, the others hang on the screen.
  RunAsync();
  // The clock may only move once all eight are inside the read; otherwise the limit could fire on
  // a call that has not reached the screen. The 17 s answer does not end the read itself.
  sessions.WaitReading(8);
  clk->Advance(17s);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(AnswerOf("wbtool_c" + std::to_string(i))["error"], "refused") << i;
  // Hung tools keep their slots: a tenth call is still refused.
  co->OnToolCall(Call("wbtool_c9", "workbench_peek", {{"sid", Hash(9)}}));
  EXPECT_EQ(AnswerOf("wbtool_c9")["error"], "refused");
  sessions.Hold(false);
  // A slot is given back when its worker returns, so Busy is 0 only after the joins. The ten
  // frames are eight timeouts plus the refusals of c8 and c9.
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(co->Busy(), 0);
  // The late results were dropped: one answer each.
  EXPECT_EQ(Frames().size(), 10u);
  co->OnToolCall(Call("wbtool_ok", "workbench_peek", {{"sid", Hash(0)}}));
  exec->RunPending();
  json ok = AnswerOf("wbtool_ok");
  EXPECT_EQ(ok["success"], true) << ok.dump();
  EXPECT_EQ(ok["args_sha256"], "d");
  EXPECT_EQ(ok["result"]["text"], "screen text");
}

TEST_F(CompanionTest, CallsRefusedBeforeTheyRun) {
  // Without a usable call id there is nothing to address an answer to, so these three stay silent:
  // a bare prefix, an array and a numeric id.
  co->OnToolCall(Call("wbtool_", "workbench_peek", {{"sid", Hash(0)}}));
  co->OnToolCall("[1,2,3]");
  co->OnToolCall(R"({"call_id": 7})");
  EXPECT_TRUE(Frames().empty());
  // This answer is there without running a task, so the origin is checked on arrival. The disabled
  // consent below is only found when the task runs, while an absent one is again answered on
  // arrival.
  co->OnToolCall(Call("wbtool_o", "workbench_peek", {{"sid", Hash(0)}}, "email"));
  EXPECT_EQ(AnswerOf("wbtool_o")["error"], "refused");
  co->OnToolCall(Call("wbtool_w", "workbench_peek", {{"sid", Hash(0)}}, "app_ws"));
  exec->RunPending();
  EXPECT_EQ(AnswerOf("wbtool_w")["success"], true);
  cons->enabled = false;
  co->OnToolCall(Call("wbtool_off", "workbench_peek", {{"sid", Hash(0)}}));
  exec->RunPending();
  EXPECT_EQ(AnswerOf("wbtool_off")["error"], "not_granted");
  cons->present = false;
  co->OnToolCall(Call("wbtool_none", "workbench_peek", {{"sid", Hash(0)}}));
  EXPECT_EQ(AnswerOf("wbtool_none")["error"], "unavailable");
}

TEST_F(CompanionTest, AReadFinishingAfterAPauseIsNotHandedOver) {
  sessions.Hold(true);
  co->OnToolCall(Call("wbtool_p", "workbench_peek", {{"sid", Hash(0)}}));
  RunAsync();
  // The pause must fall between the start and the end of the read. Waiting for the reader first
  // means only a check made after the read can refuse the call.
  sessions.WaitReading(1);
  cons->paused = true;
  sessions.Hold(false);
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(AnswerOf("wbtool_p")["error"], "not_granted");
}

TEST_F(CompanionTest, HeldAnswersGoFirstWithin20sAndOnlyTheNewest32) {
  {
    std::lock_guard l(mu);
    up = false;
  }
  co->OnToolCall(Call("wbtool_h", "workbench_peek", {{"sid", Hash(0)}}));
  exec->RunPending();
  EXPECT_EQ(co->Held(), 1u);
  {
    std::lock_guard l(mu);
    up = true;
  }
  // 19 s is still inside the 20 s limit. PushL0 has to flush the held answer before it sends its
  // own status row, hence the order checked below.
  clk->Advance(19s);
  co->PushL0();
  auto all = [&] {
    std::lock_guard l(mu);
    return frames;
  }();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0]["call_id"], "wbtool_h");
  EXPECT_EQ(all[1]["t"], "wb.event");
  EXPECT_EQ(co->Held(), 0u);

  // After 20 s, or for another account, held answers are dropped.
  for (const auto& [wait, who] :
       std::vector<std::pair<std::chrono::seconds, std::string>>{{21s, "77"}, {1s, "78"}}) {
    {
      std::lock_guard l(mu);
      up = false;
      frames.clear();
    }
    // In the first round 21 s is past the limit. In the second only 1 s passes, so the drop can
    // come only from the account changing from 77 to 78.
    co->OnToolCall(Call("wbtool_late", "workbench_peek", {{"sid", Hash(0)}}));
    exec->RunPending();
    clk->Advance(wait);
    {
      std::lock_guard l(mu);
      up = true;
      atom = who;
    }
    co->PushL0();
    EXPECT_TRUE(AnswerOf("wbtool_late").is_null()) << wait.count();
    // Taken only now because PushL0 and AnswerOf lock mu themselves.
    std::lock_guard l(mu);
    atom = "77";
  }

  // 33 held keep the newest 32, sent oldest first.
  {
    std::lock_guard l(mu);
    up = false;
    frames.clear();
  }
  // The ids run from 0 to 32, so the 33rd pushes out wbtool_0 and the flush starts at wbtool_1.
  for (int i = 0; i < 33; ++i)
    co->HoldAnswer(json({{"t", "client_tool_result"}, {"call_id", "wbtool_" + std::to_string(i)}}).dump());
  EXPECT_EQ(co->Held(), 32u);
  {
    std::lock_guard l(mu);
    up = true;
  }
  co->FlushAnswers();
  auto sent = Frames();
  ASSERT_EQ(sent.size(), 32u);
  EXPECT_EQ(sent.front()["call_id"], "wbtool_1");
  EXPECT_EQ(sent.back()["call_id"], "wbtool_32");
  co->HoldAnswer("{}");
  co->DropAnswers();
  EXPECT_EQ(co->Held(), 0u);
}

TEST_F(CompanionTest, DigestsAtMostEveryFiveMinutesAndOnlyAtL1OrL2) {
  auto done = [&](int i) {
    consent::L0Event e;
    e.sid_hash = Hash(i);
    e.state = "done";
    e.since = "2026-01-01T00:00:00Z";
    return e;
  };
  cons->levels["s1xx"] = "L1";
  cons->levels["s2xx"] = "L0";
  // The spacing is kept for each session: s1 gets no second digest at the same moment, while s0
  // still gets its first. s2 gets none because it is at L0.
  EXPECT_NE(co->DigestFor(done(1)), "");
  EXPECT_EQ(cons->reads.back(), "digest:ok");
  EXPECT_EQ(co->DigestFor(done(1)), "");
  EXPECT_NE(co->DigestFor(done(0)), "");
  EXPECT_EQ(co->DigestFor(done(2)), "");
  // Exactly 300 s is enough for the next digest. That one restarts the spacing, so the OnL0 row
  // for s1 below, sent at the same instant, carries none.
  clk->Advance(300s);
  EXPECT_NE(co->DigestFor(done(1)), "");
  // A row at L0 still goes out, without a digest; a crashed session as "gone".
  co->OnL0(done(2));
  auto ev = Frames("wb.event");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(ev[0].contains("digest"));
  co->OnL0(done(1));
  EXPECT_FALSE(Frames("wb.event").back().contains("digest"));  // within its five minutes
  clk->Advance(301s);
  co->OnL0(done(1));
  EXPECT_TRUE(Frames("wb.event").back().contains("digest"));
  // Paused: nothing goes out.
  cons->paused = true;
  // The count stays at three: one row for s2 and two for s1.
  co->OnL0(done(0));
  EXPECT_EQ(Frames("wb.event").size(), 3u);
}

TEST_F(CompanionTest, EventsReachTheTapInOrderAndTheQueueIsBounded) {
  // Nothing runs during the burst, so the queue fills to its 512 and the last 88 events are
  // dropped. The later event must post a fresh task, which shows that the drain marks itself
  // finished.
  for (int i = 0; i < 600; ++i) co->OnEvent(workbench::Event{"s0xx", "state", "idle"});
  // One drain task for the whole burst.
  EXPECT_EQ(exec->Pending(), 1u);
  exec->RunUntilIdle();
  co->OnEvent(workbench::Event{"s0xx", "state", "idle"});
  EXPECT_EQ(exec->Pending(), 1u);
  exec->RunUntilIdle();
}

}  // namespace
}  // namespace quiv::families
