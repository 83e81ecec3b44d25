// The release queue on the manual clock: one text a turn end once the line is quiet, the rules asked
// again at the moment of typing and each drop told to the releasing phone only, the drop family,
// the expiry at the draft's 10-minute mark, and one more pass for a kick during a drain.
#include "internal/consent/consent_queue.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/clock/manual.h"

namespace quiv::consent {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class QueueSessions final : public workbench::ConsentSessions {
 public:
  base::Result<workbench::Record> Get(const std::string& sid) const override {
    ++gets;
    auto it = recs.find(sid);
    if (it == recs.end()) return base::Fail("workbench: unknown session");
    return it->second;
  }
  std::vector<workbench::Record> List() const override { return {}; }
  base::Status SendBytes(const std::string&, std::string_view) override { return {}; }
  base::Result<workbench::Record> Start(const base::Context&, const workbench::Spec&) override {
    return base::Fail("workbench: not here");
  }
  base::Status Stop(const std::string&) override { return {}; }
  void Put(const std::string& sid, const std::string& state, bool seat = true) {
    workbench::Record r;
    r.sid = sid;
    r.kind = "claude";
    r.state = state;
    r.seat = seat;
    recs[sid] = r;
  }
  std::map<std::string, workbench::Record> recs;
  mutable int gets = 0;
};

class QueuePrompts final : public workbench::ConsentPrompts {
 public:
  void AckAlarm(const std::string&) override {}
  base::Status Approve(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::pair<std::string, bool> ChoicesNow(const std::string&) override { return {"", false}; }
  base::Status Deny(const std::string&, const std::string&, const std::string&) override { return {}; }
  bool DialogShowing(const std::string&) override { return false; }
  void ExpectCompanionText(const std::string& sid, const std::string& text) override {
    expected.push_back(sid + ":" + text);
  }
  std::string Mode(const std::string&) const override { return mode; }
  std::pair<workbench::Approval, bool> PendingByID(const std::string&) const override { return {{}, false}; }
  std::vector<workbench::Approval> PendingPrompts(const std::string& sid) const override {
    if (!open.count(sid)) return {};
    return {workbench::Approval{}};
  }
  uint64_t PromptGen(const std::string&) const override { return 7; }
  void RefreshChoices(const std::string&) override {}
  int ReleaseHolds(const std::string&) override { return 0; }
  bool TakeDialog(const std::string&) override { return false; }
  bool TypingPaused(const std::string& sid) const override { return tainted.count(sid) > 0; }
  std::string mode = "default";
  std::set<std::string> open, tainted;
  std::vector<std::string> expected;
};

class QueueTest : public ::testing::Test {
 public:
  void SetUp() override {
    sessions.Put("s1", "working");
    sessions.Put("s2", "working");
    seats["s1"] = "seat-a";
    seats["s2"] = "seat-b";
    Build();
  }
  void Build() {
    if (q) q->Close();
    QueueConfig qc;
    qc.clock = clk;
    qc.inline_drain = true;
    qc.sessions = &sessions;
    qc.prompts = &prompts;
    qc.quiet_for = [this](const std::string& sid) -> std::pair<std::chrono::nanoseconds, bool> {
      auto it = last_output.find(sid);
      if (it == last_output.end()) return {0ns, false};
      return {clk->Now() - it->second, true};
    };
    qc.quiet_window = [this](const std::string&) { return window; };
    qc.usable = [this] { return usable; };
    qc.locked_out = [this] { return locked; };
    qc.seat_for = [this](const std::string& sid) -> std::optional<Seat> {
      auto it = seats.find(sid);
      if (it == seats.end()) return std::nullopt;
      return Seat{it->second, sid, {}, {}};
    };
    qc.type = [this](const std::string& sid, uint64_t gen, const std::string& text) -> base::Result<Typed> {
      EXPECT_EQ(gen, 7u);
      if (during_type) during_type();
      if (type_fails) return base::Fail("workbench: unknown session");
      typed.push_back(sid + ":" + text);
      return Typed{true, hold_enter ? "enter_dropped" : ""};
    };
    qc.audit = [this](const std::string& actor, const std::string& sid, const std::string& device,
                      int64_t bytes, const std::string& outcome, const std::string& reason) {
      rows.push_back(actor + "/" + sid + "/" + device + "/" + std::to_string(bytes) + "/" + outcome + "/" +
                     reason);
    };
    qc.send = [this](const json& f, const std::string& device) {
      gone.push_back(device + ":" + f.value("draft_id", "") + ":" + f.value("reason", ""));
    };
    qc.on_queue = [this](const std::string& sid) { ++changed[sid]; };
    q = ReleaseQueue::New(std::move(qc));
  }
  void TearDown() override { q->Close(); }

  // A text released now on the session's laptop seat (or on a one-use seat).
  QueuedRelease Release(const std::string& sid, const std::string& text, const std::string& dev = "dev1",
                        bool one_use = false) {
    QueuedRelease r;
    r.d.id = "d" + std::to_string(++n);
    r.d.sid = sid;
    r.d.kind = "text";
    r.d.text = text;
    r.d.created = clk->Now();
    r.dev = dev;
    r.one_use = one_use;
    r.seat_id = one_use ? "seat1-x" : seats[sid];
    return r;
  }
  std::string Queue(const std::string& sid, const std::string& text, const std::string& dev = "dev1",
                    bool one_use = false) {
    auto r = Release(sid, text, dev, one_use);
    EXPECT_TRUE(q->Enqueue(r));
    return r.d.id;
  }
  // The session reaches a turn end with its last output `ago` before now.
  void TurnEnd(const std::string& sid, std::chrono::nanoseconds ago = 10s) {
    last_output[sid] = clk->Now() - ago;
    sessions.Put(sid, "review", sessions.recs[sid].seat);
    q->NoteState(sid, "review");
  }
  void Working(const std::string& sid) {
    sessions.Put(sid, "working", sessions.recs[sid].seat);
    q->NoteState(sid, "working");
  }
  std::vector<std::string> Take(std::vector<std::string>& v) {
    auto out = std::move(v);
    v.clear();
    return out;
  }

  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  QueueSessions sessions;
  QueuePrompts prompts;
  std::map<std::string, std::string> seats;
  std::map<std::string, base::Time> last_output;
  std::chrono::nanoseconds window = 2s;
  bool usable = true, locked = false, type_fails = false, hold_enter = false;
  std::function<void()> during_type;
  std::vector<std::string> typed, rows, gone;
  std::map<std::string, int> changed;
  std::shared_ptr<ReleaseQueue> q;
  int n = 0;
};

// Two texts queued while Claude works: the first is typed at the next turn end once the line has been
// quiet for the window (output 1.2 s before the drain arms the quiet timer for 0.85 s), the second
// waits for the following turn end; a 15 s window counts the same way.
TEST_F(QueueTest, OneTextATurnEndAfterTheQuietWindow) {
  const std::string a = Queue("s1", "first text");
  const std::string b = Queue("s1", "second text");
  EXPECT_EQ(q->QueuedFor("s1"), 2);
  EXPECT_TRUE(q->QueueBusy("s1"));
  EXPECT_EQ(changed["s1"], 2);
  q->Kick("s1");  // working: nothing
  EXPECT_TRUE(typed.empty());

  TurnEnd("s1", 1200ms);
  EXPECT_TRUE(typed.empty()) << "the line spoke 1.2 s ago";
  clk->Advance(849ms);
  EXPECT_TRUE(typed.empty());
  clk->Advance(1ms);
  EXPECT_EQ(typed, std::vector<std::string>{"s1:first text"});
  EXPECT_EQ(prompts.expected, std::vector<std::string>{"s1:first text"});
  EXPECT_EQ(Take(gone), std::vector<std::string>{"dev1:" + a + ":typed"});
  EXPECT_EQ(Take(rows),
            std::vector<std::string>{"companion_release/s1/dev1/10/ok/typed_after_wait;laptop_seat"});
  EXPECT_EQ(q->QueuedFor("s1"), 1);

  // The same turn end again (a second "review", a kick) types nothing more.
  q->NoteState("s1", "review");
  q->Kick("s1");
  clk->Advance(5s);
  EXPECT_EQ(typed.size(), 1u);

  Working("s1");
  window = 15s;
  TurnEnd("s1", 3s);
  clk->Advance(11s);
  EXPECT_EQ(typed.size(), 1u) << "15 s with the user at the laptop";
  clk->Advance(1050ms);
  EXPECT_EQ(typed.back(), "s1:second text");
  EXPECT_EQ(Take(gone), std::vector<std::string>{"dev1:" + b + ":typed"});
  EXPECT_EQ(q->QueuedFor("s1"), 0);
  EXPECT_FALSE(q->QueueBusy("s1"));
  window = 2s;

  // A "done" counts as a turn end too; an immediate typing in this turn holds the queue back.
  Working("s1");
  q->Enqueue(Release("s1", "third"));
  sessions.Put("s1", "done");
  q->NoteTyped("s1");  // nothing yet: the epoch is the old one, so it does not count
  q->NoteState("s1", "done");
  EXPECT_EQ(typed.back(), "s1:third");
  Working("s1");
  q->Enqueue(Release("s1", "fourth"));
  sessions.Put("s1", "review");
  last_output["s1"] = clk->Now() - 10s;
  q->NoteState("s1", "review");
  EXPECT_EQ(typed.back(), "s1:fourth");
}

// What the drain asks again at typing time, each refusal told to the releasing device only. A rule
// of the session drops every waiting release (the head, then the next as head, or the whole queue at
// once); a rule of one release drops it alone and the next is typed in the same drain.
TEST_F(QueueTest, RulesAskedAgainAtTypingTime) {
  struct Row {
    const char* reason;
    std::function<void(QueueTest&)> set;
    std::function<void(QueueTest&)> undo;
  } table[] = {
      {"locked", [](QueueTest& t) { t.locked = true; }, [](QueueTest& t) { t.locked = false; }},
      {"unknown_session", [](QueueTest& t) { t.sessions.recs["s1"].state = "ended"; }, nullptr},
      {"discarded", [](QueueTest& t) { t.seats["s1"] = "seat-new"; },
       [](QueueTest& t) { t.seats["s1"] = "seat-a"; }},
      {"line_busy", [](QueueTest& t) { t.q->NoteStranded("s1"); },
       [](QueueTest& t) { t.q->LineClean("s1"); }},
      {"tainted", [](QueueTest& t) { t.prompts.tainted.insert("s1"); },
       [](QueueTest& t) { t.prompts.tainted.clear(); }},
      {"prompt_pending", [](QueueTest& t) { t.prompts.open.insert("s1"); },
       [](QueueTest& t) { t.prompts.open.clear(); }},
      {"mode_refused", [](QueueTest& t) { t.prompts.mode = "bypassPermissions"; },
       [](QueueTest& t) { t.prompts.mode = "default"; }},
      {"paused", [](QueueTest& t) { t.usable = false; }, [](QueueTest& t) { t.usable = true; }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.reason);
    Working("s1");
    const std::string a = Queue("s1", "one", "dev1");
    const std::string b = Queue("s1", "two", "dev2");
    last_output["s1"] = clk->Now() - 10s;
    sessions.Put("s1", "review");
    row.set(*this);
    q->NoteState("s1", "review");
    if (row.undo) row.undo(*this);
    EXPECT_EQ(Take(gone),
              (std::vector<std::string>{"dev1:" + a + ":" + row.reason, "dev2:" + b + ":" + row.reason}));
    EXPECT_TRUE(typed.empty());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), "companion_release/s1/dev1/0/refused/" + std::string(row.reason));
    rows.clear();
    EXPECT_EQ(q->QueuedFor("s1"), 0);
  }

  // Rules of one release: a text that would run as a command, a one-use release for a session that
  // is no seat session, a laptop-seat release whose seat was replaced.
  Working("s1");
  const std::string cmd = Queue("s1", "/clear");
  const std::string one_use = Queue("s1", "one use", "dev1", true);
  auto stale = Release("s1", "stale seat");
  stale.seat_id = "seat-old";
  ASSERT_TRUE(q->Enqueue(stale));
  Queue("s1", "fine");
  sessions.recs["s1"].seat = false;
  TurnEnd("s1");
  EXPECT_EQ(Take(gone), (std::vector<std::string>{
                            "dev1:" + cmd + ":command_prefix", "dev1:" + one_use + ":not_seat_session",
                            "dev1:" + stale.d.id + ":discarded", "dev1:d" + std::to_string(n) + ":typed"}));
  EXPECT_EQ(typed, std::vector<std::string>{"s1:fine"});
  typed.clear();

  // A failed typing after the release was taken is "unknown_session".
  Working("s1");
  const std::string f = Queue("s1", "x");
  type_fails = true;
  TurnEnd("s1");
  type_fails = false;
  EXPECT_EQ(Take(gone), std::vector<std::string>{"dev1:" + f + ":unknown_session"});
  EXPECT_EQ(rows.back(), "companion_release/s1/dev1/0/refused/unknown_session");
}

// A queued typing whose Enter is withheld tells its phone "held", strands the line and drops the rest
// "prompt_pending"; while stranded an immediate release finds the line busy, until "working".
TEST_F(QueueTest, HeldEnterStrandsTheLine) {
  const std::string a = Queue("s1", "one");
  const std::string b = Queue("s1", "two", "dev2");
  hold_enter = true;
  TurnEnd("s1");
  EXPECT_EQ(typed, std::vector<std::string>{"s1:one"});
  EXPECT_EQ(Take(gone), (std::vector<std::string>{"dev1:" + a + ":held", "dev2:" + b + ":prompt_pending"}));
  EXPECT_EQ(rows.front(), "companion_release/s1/dev1/3/ok/enter_dropped_after_wait;laptop_seat");
  EXPECT_TRUE(q->IsStranded("s1"));
  Working("s1");
  EXPECT_FALSE(q->IsStranded("s1"));
  q->NoteStranded("s1");
  q->LineClean("s1");
  EXPECT_FALSE(q->IsStranded("s1"));
}

// The drop family and the laptop's cancel: what each takes, its actor, and that other phones hear
// nothing.
TEST_F(QueueTest, DropFamily) {
  const std::string a = Queue("s1", "a", "dev1");
  const std::string b = Queue("s1", "b", "dev2", true);
  const std::string c = Queue("s2", "c", "dev1");
  EXPECT_EQ(q->DropQueuedOnSeat("s1", "seat-a", "discarded"), 1) << "one-use releases stay";
  EXPECT_EQ(Take(gone), std::vector<std::string>{"dev1:" + a + ":discarded"});
  EXPECT_EQ(q->DropQueuedBy("", "revoked"), 0);
  EXPECT_EQ(q->DropQueuedBy("dev1", "revoked"), 1);
  EXPECT_EQ(Take(gone), std::vector<std::string>{"dev1:" + c + ":revoked"});
  EXPECT_EQ(q->CancelQueued("s2"), 0);
  EXPECT_EQ(q->ForDevice("dev2").size(), 1u);
  EXPECT_EQ(q->Find(b)->dev, "dev2");
  rows.clear();
  EXPECT_EQ(q->CancelQueued("s1"), 1);
  EXPECT_EQ(rows, std::vector<std::string>{"laptop/s1/dev2/0/refused/discarded"});
  EXPECT_EQ(Take(gone), std::vector<std::string>{"dev2:" + b + ":discarded"});
  EXPECT_FALSE(q->Find(b));

  // A session that goes away takes its releases and its line with it.
  const std::string x = Queue("s1", "x");
  q->NoteStranded("s1");
  q->SessionGone("s1");
  EXPECT_EQ(q->QueuedFor("s1"), 0);
  EXPECT_FALSE(q->IsStranded("s1"));
  EXPECT_EQ(Take(gone), std::vector<std::string>{"dev1:" + x + ":unknown_session"});

  // A session's list is bounded by the drafts that could wait.
  for (size_t i = 0; i < kMaxDrafts; ++i) ASSERT_TRUE(q->Enqueue(Release("s2", "t")));
  EXPECT_TRUE(q->Full("s2"));
  EXPECT_FALSE(q->Enqueue(Release("s2", "t")));
  EXPECT_EQ(q->DropQueuedAll("paused"), static_cast<int>(kMaxDrafts));
}

// A release goes "expired" exactly at its draft's 10-minute mark, without a drain; after Close
// nothing is typed or told.
TEST_F(QueueTest, ExpiresAtTheDraftsMarkAndCloseEndsEverything) {
  auto r = Release("s1", "late");
  r.d.created = clk->Now() - 300s;  // released five minutes into its draft's life
  ASSERT_TRUE(q->Enqueue(r));
  clk->Advance(300s - 1ms);
  EXPECT_TRUE(gone.empty());
  clk->Advance(1ms);
  EXPECT_EQ(Take(gone), std::vector<std::string>{"dev1:" + r.d.id + ":expired"});

  Queue("s1", "x");
  q->Close();
  TurnEnd("s1");
  clk->Advance(601s);
  EXPECT_TRUE(typed.empty());
  EXPECT_TRUE(gone.empty());
  EXPECT_FALSE(q->Enqueue(Release("s1", "y")));
}

// A kick during a drain makes exactly one more pass; two kicks during it still make one.
TEST_F(QueueTest, KickDuringADrainMakesOneMorePass) {
  Queue("s1", "one");
  Queue("s1", "two");
  sessions.Put("s1", "review");
  last_output["s1"] = clk->Now() - 10s;
  during_type = [this] {
    q->Kick("s1");
    q->Kick("s1");
  };
  const int before = sessions.gets;
  q->Kick("s1");
  // The first pass types "one" (one look at the session); the second finds this turn typed.
  EXPECT_EQ(typed, std::vector<std::string>{"s1:one"});
  EXPECT_EQ(sessions.gets - before, 2);
  during_type = nullptr;
  EXPECT_EQ(q->QueuedFor("s1"), 1);
}

}  // namespace
}  // namespace quiv::consent
