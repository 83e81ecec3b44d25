// What the agent shows, end to end on real tmux with the stand-in agent: its transcript followed into
// items, its prompts read off the screen into a card's choices, its permission dialog watched. The
// machine runs on manual clocks and a manual executor, so every tick and poll is one the test makes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "internal/clock/manual.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/machine_impl.h"
#include "internal/workbench/transcript.h"
#include "internal/workbench/workbench_test_util.h"
#include "testing/workbench/fixture.h"

namespace quiv::workbench {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Callbacks from the machine append to cards, gone and items under mu, and the tests read copies.
// A request that is held blocks its caller, so those tests make the hook call on a second thread
// and wait on cv until the card is raised.
class AgentView : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = fx.MakeConfig();
    cfg.watch_timeout = std::chrono::minutes(10);
    mgr = &fx.Open(cfg);
    MachineConfig mc;
    mc.clock = clk;
    mc.executor = exec;
    // Followers get a clock of their own, so Tick moves transcripts without ageing cards, and Step
    // moves cards and dialogs without polling transcripts.
    mc.tail_clock = tick;
    // Asked at the time of use, so a test can flip the flag midway. The flags are atomic because a
    // hook call may run on another thread.
    mc.away = [this](const std::string&) { return away.load(); };
    mc.auto_seat = [this](const std::string&) { return auto_seat.load(); };
    mc.on_needs_you = [this](const Approval& a) {
      {
        std::lock_guard<std::mutex> l(mu);
        cards.push_back(a);
      }
      cv.notify_all();
    };
    mc.on_gone = [this](const std::string& id, const std::string& sid, const std::string& reason) {
      std::lock_guard<std::mutex> l(mu);
      gone.push_back({id, sid, reason});
    };
    mc.on_item = [this](const std::string&, const Item& it) {
      std::lock_guard<std::mutex> l(mu);
      items.push_back(it);
    };
    m = NewMachine(*mgr, mc);
  }
  // The machine goes first because it works through the manager.
  void TearDown() override {
    m->Close();
    fx.CloseManager();
  }

  Record StartAgent() {
    Spec spec;
    spec.kind = "claude";
    // The counter gives each session of one test its own name.
    spec.name = "agent" + std::to_string(++started);
    spec.grant_id = "g1";
    auto rec = mgr->Start(base::Context(), spec);
    EXPECT_TRUE(rec) << rec.error().Text();
    EXPECT_TRUE(fx.WaitScreen(rec->sid, "agent ready", 20s));
    return *rec;
  }
  // Where the stand-in writes the transcript of a session started in the repository.
  std::string TranscriptOf(const Record& r) {
    std::string folder = fx.Repo();
    // A repository at /tmp/a.b gives the folder -tmp-a-b.
    for (char& c : folder)
      if (c == '/' || c == '.') c = '-';
    return fx.Home() + "/.claude/projects/" + folder + "/" + r.claude_session_id + ".jsonl";
  }
  void Type(const Record& r, const std::string& line) { ASSERT_TRUE(mgr->SendBytes(r.sid, line + "\r")); }
  // Types the commands and waits until the agent has done them all (a mark its own echo cannot show).
  void Do(const Record& r, std::initializer_list<std::string> lines) {
    for (const auto& l : lines) Type(r, l);
    std::string mark = "ok-" + std::to_string(++marks) + "-ok";
    Type(r, "print " + mark);
    // The leading newline asks for the mark at the start of a line, where the typed command has
    // "print" before it. The counter keeps a mark from an earlier call from matching.
    ASSERT_TRUE(fx.WaitScreen(r.sid, "\n" + mark, 20s));
  }
  // Runs on the calling thread and does not return while the request is held.
  base::Result<HookReply> Hook(const Record& r, const std::string& name, json payload) {
    return m->Handle(base::Context(), name, r.claude_session_id, payload, "", "", false);
  }
  void Tick(int n = 1) {
    // Advances one poll at a time and drains the executor in between, so work queued by one tick
    // has run before the next.
    for (int i = 0; i < n; ++i) {
      tick->Advance(250ms);
      exec->RunUntilIdle();
    }
  }
  // One advance, then one drain. A dialog watch books its next poll from inside the drain, so a
  // single Step takes it through at most one poll, however long d is. Tests that count misses
  // therefore step several times.
  void Step(std::chrono::milliseconds d) {
    clk->Advance(d);
    exec->RunUntilIdle();
  }
  std::vector<Item> Items() {
    std::lock_guard<std::mutex> l(mu);
    return items;
  }
  std::vector<Approval> Cards() {
    std::lock_guard<std::mutex> l(mu);
    return cards;
  }
  // Waits for a held card (raised by a hook call on another thread).
  std::string WaitHeld() {
    std::unique_lock<std::mutex> l(mu);
    std::string id;
    // The 30 s are real time, and a timeout returns an empty id. The scan covers every card
    // announced so far, so a card held earlier in the same test would satisfy it at once.
    cv.wait_for(l, 30s, [&] {
      for (const auto& c : cards)
        if (c.held) id = c.pending_id;
      return !id.empty();
    });
    return id;
  }
  std::vector<Gone> Gones() {
    std::lock_guard<std::mutex> l(mu);
    return gone;
  }
  // The kinds are compared as one list, so a missing, extra or misplaced item shows up in the same
  // failure.
  static std::vector<std::string> Kinds(const std::vector<Item>& its, size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < its.size(); ++i) out.push_back(its[i].kind);
    return out;
  }

  testing_wb::Fixture fx;
  Manager* mgr = nullptr;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualClock> tick = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> exec = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<Machine> m;
  std::atomic<bool> away{false}, auto_seat{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Approval> cards;
  std::vector<Gone> gone;
  std::vector<Item> items;
  int started = 0, marks = 0;
};

// Covers three things in turn: rows present before the follower starts, rows added later, and an
// allow notice that arrives while a card is still held.
TEST_F(AgentView, FollowerKeepsTheBacklogReportsNewRowsAndTheAllowNotice) {
  auto r = StartAgent();
  std::string path = TranscriptOf(r);
  // Written before the hook names the file, so the follower's first poll finds these rows as
  // backlog.
  Do(r, {"transcript", "row user before", "row assistant answer"});
  EXPECT_TRUE(fx.WaitScreen(r.sid, path));
  ASSERT_TRUE(Hook(r, "SessionStart", {{"source", "startup"}, {"transcript_path", path}}));
  Tick();
  // The backlog is kept for readers, not reported.
  auto [kept, health] = m->Items(r.sid);
  EXPECT_EQ(health.state, "ok");
  EXPECT_EQ(Kinds(kept), (std::vector<std::string>{"turn_start", "message", "message", "turn_end"}));
  EXPECT_TRUE(Items().empty());

  Do(r, {"row user again", "row tool Bash t1 {\"command\":\"make test\"}", "row result t1 all passed",
         "row todos td1", "row image", "row thinking mull", "row sidechain helper text", "row meta hidden",
         "row summary s", "row compact squeezed", "row system note", "row duration"});
  Tick();
  auto got = Items();
  EXPECT_EQ(Kinds(got), (std::vector<std::string>{"turn_start", "message", "tool_proposed", "tool_result",
                                                  "tool_proposed", "task", "image", "thinking", "subagent",
                                                  "notice", "notice", "turn_end"}));
  // Stops the test here if items are missing, since the lines below index up to 3.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[2].summary, "make test");
  EXPECT_EQ(got[3].text, "all passed");
  EXPECT_EQ(got[1].seq + 1, got[2].seq);
  // Readers get the backlog and the reported items together.
  EXPECT_EQ(m->Items(r.sid).first.size(), kept.size() + got.size());

  // A held card, then an allow notice no answer of ours explains: released as approved elsewhere.
  away = true;
  base::Result<HookReply> held;
  // The call blocks until the card is released, so the test thread stays free to write the notice
  // that releases it.
  std::thread t([&] {
    held = Hook(r, "PermissionRequest", {{"tool_name", "Bash"}, {"tool_input", {{"command", "rm -rf x"}}}});
  });
  // The card has to be held before the notice is written, or there would be nothing for the notice
  // to release.
  ASSERT_FALSE(WaitHeld().empty());
  ASSERT_EQ(m->AnyPending(), 1);
  Do(r, {"row system Allowed by PermissionRequest hook"});
  Tick();
  // Joining first makes the other thread's write to held visible here.
  t.join();
  ASSERT_TRUE(held);
  // An empty decision is neither allow nor deny: the hook call ends without an answer of the
  // machine's own.
  EXPECT_EQ(held->decision, "");
  ASSERT_FALSE(Gones().empty());
  EXPECT_EQ(Gones().back().reason, "approved_elsewhere");
  // The unexplained notice has effects beyond the card: typing into the session is paused and its
  // record asks for attention.
  EXPECT_TRUE(m->TypingPaused(r.sid));
  EXPECT_EQ(mgr->Get(r.sid)->needs, "alarm");
}

// The counterpart of the notice case above. The same row arrives, but after an approval given
// through the machine, so it must raise no alarm and leave typing on.
TEST_F(AgentView, OwnApprovalExplainsTheNotice) {
  auto r = StartAgent();
  std::string path = TranscriptOf(r);
  Do(r, {"row user go"});
  ASSERT_TRUE(Hook(r, "SessionStart", {{"source", "startup"}, {"transcript_path", path}}));
  Tick();
  away = true;
  base::Result<HookReply> held;
  std::thread t([&] {
    held = Hook(r, "PermissionRequest", {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}});
  });
  ASSERT_FALSE(WaitHeld().empty());
  auto cards_now = m->PendingPrompts(r.sid);
  ASSERT_EQ(cards_now.size(), 1u);
  // The answer carries the digest of the prompt as it was listed, along with its id.
  ASSERT_TRUE(m->Approve(cards_now[0].pending_id, cards_now[0].digest, "phone"));
  t.join();
  EXPECT_EQ(held->decision, "allow");
  Do(r, {"row system Allowed by PermissionRequest hook"});
  Tick();
  EXPECT_FALSE(m->TypingPaused(r.sid));
  EXPECT_NE(mgr->Get(r.sid)->needs, "alarm");
}

TEST_F(AgentView, FollowerWaitsGivesUpMovesAndRefuses) {
  auto r = StartAgent();
  std::string path = TranscriptOf(r);
  ASSERT_TRUE(Hook(r, "SessionStart", {{"source", "startup"}, {"transcript_path", path}}));
  // Created 10 s after the hook: followed.
  Tick(40);
  Do(r, {"row user late"});
  Tick();
  // The two are the turn_start and the message of the first row. A file that turns up late still
  // has its first content treated as backlog.
  EXPECT_EQ(m->Items(r.sid).first.size(), 2u);
  Do(r, {"row user later"});
  Tick();
  // The first row was kept without being reported, and the second falls in the turn already open,
  // so it adds a message and no second turn_start.
  EXPECT_EQ(Kinds(Items()), (std::vector<std::string>{"message"}));

  // Another path: only its follower runs; it gives up after 240 ticks of a file never made.
  std::string other = path.substr(0, path.size() - 6) + "-2.jsonl";
  ASSERT_TRUE(Hook(r, "UserPromptSubmit", {{"prompt", "x"}, {"transcript_path", other}}));
  Do(r, {"row user unseen"});
  Tick(240);
  // After 240 ticks of 250 ms, which is 60 s, the follower still has a timer set. The tick after
  // that ends it.
  EXPECT_EQ(tick->Pending(), 1u);
  Tick();
  EXPECT_EQ(tick->Pending(), 0u);
  EXPECT_EQ(Kinds(Items()), (std::vector<std::string>{"message"}));

  // Refused paths end the follower at its first tick; a second session serves hook items.
  auto r2 = StartAgent();
  std::string outside = fx.Root() + "/outside.jsonl";
  fx.WriteFile(outside, "");
  // The four are a file outside the transcript folder, a path that climbs with "..", a relative
  // path, and a wrong ending. The first one exists, so its refusal is not due to a missing file.
  for (const std::string& bad : {outside, path + "/../x.jsonl", std::string("rel/x.jsonl"), path + ".txt"}) {
    ASSERT_TRUE(Hook(r2, "UserPromptSubmit", {{"prompt", "p"}, {"transcript_path", bad}}));
    Tick();
    // Both sessions share this clock. The first session's follower ended above, so zero timers
    // means that this one has stopped too.
    EXPECT_EQ(tick->Pending(), 0u) << bad;
  }
  size_t before = Items().size();
  // No transcript is being followed for this session, so the hook itself has to supply both the
  // closing message and the end of the turn.
  ASSERT_TRUE(Hook(r2, "Stop", {{"last_assistant_message", "all done"}}));
  auto got = Items();
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_EQ(got[before].kind, "message");
  EXPECT_EQ(got[before].from, "hook");
  EXPECT_EQ(got[before + 1].kind, "turn_end");
  EXPECT_EQ(got[before].seq + 1, got[before + 1].seq);
  EXPECT_EQ(m->Items(r2.sid).second.state, "none");
}

// Compares a transcript with as many broken rows as good ones, which stays ok, with one where
// three of four are broken. The state decides whether hook items are reported or just kept.
TEST_F(AgentView, HealthFromGoodAndBadRows) {
  auto r = StartAgent();
  ASSERT_TRUE(Hook(r, "SessionStart", {{"source", "startup"}, {"transcript_path", TranscriptOf(r)}}));
  // The second raw row is valid JSON but has no type, unlike the first, which does not parse.
  Do(r, {"row user a", "row raw {broken", "row user b", "row raw {\"no\":\"type\"}"});
  Tick();
  EXPECT_EQ(m->Items(r.sid).second.state, "ok");
  ASSERT_TRUE(Hook(r, "PreToolUse", {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}));
  EXPECT_TRUE(Items().empty());  // with a healthy transcript, hook items are kept, not reported

  auto r2 = StartAgent();
  ASSERT_TRUE(Hook(r2, "SessionStart", {{"source", "startup"}, {"transcript_path", TranscriptOf(r2)}}));
  Tick();
  // One good row and three that are not JSON, matching the counts checked below.
  Do(r2, {"row user a", "row raw x", "row raw y", "row raw z"});
  Tick();
  auto [its, health] = m->Items(r2.sid);
  EXPECT_EQ(health.state, "unknown_schema");
  EXPECT_EQ(health.good, 1);
  EXPECT_EQ(health.bad, 3);
  // The same hook call as for the first session. Here the transcript cannot be relied on, so its
  // item is reported as well as kept.
  ASSERT_TRUE(Hook(r2, "PreToolUse", {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}));
  auto got = Items();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().from, "hook");
  EXPECT_EQ(got.back().kind, "tool_proposed");
  EXPECT_EQ(m->Items(r2.sid).first.back().from, "hook");
}

TEST_F(AgentView, PlanAndQuestionChoicesReadOffTheScreen) {
  auto r = StartAgent();
  ASSERT_TRUE(Hook(r, "SessionStart", {{"source", "startup"}}));
  // Sent with Type, because the prompt then waits for a key and could not run the print command
  // that Do ends with.
  Type(r, "plan");
  // The prompt is on the screen before the hook call, so the first reading can succeed without the
  // clock moving.
  ASSERT_TRUE(fx.WaitScreen(r.sid, kMark + " 1. Yes, and use auto mode"));
  ASSERT_TRUE(Hook(r, "PermissionRequest", {{"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", "p"}}}}));
  exec->RunUntilIdle();
  auto cs = Cards();
  ASSERT_EQ(cs.size(), 2u);  // raised, then again with its options
  EXPECT_TRUE(cs[1].for_phone);
  ASSERT_EQ(cs[1].choices.size(), 1u);
  // n is the number shown on the screen, not a position in the vector. With auto_seat off, option
  // 1, the auto mode one, is left out, and the remaining choice keeps its 2.
  EXPECT_EQ(cs[1].choices[0].n, 2);
  EXPECT_EQ(cs[1].choices[0].label, "Yes, and auto-accept edits");
  EXPECT_NE(cs[1].title.find("Would you like to proceed?"), std::string::npos);
  std::string id = cs[1].pending_id;
  EXPECT_EQ(m->ChoicesNow(id), std::make_pair(cs[1].choices_digest, true));

  // The setting is asked again at each reading, so a refresh of the same card is enough to bring
  // option 1 in.
  auto_seat = true;
  m->RefreshChoices(id);
  exec->RunUntilIdle();
  cs = Cards();
  ASSERT_EQ(cs.size(), 3u);
  ASSERT_EQ(cs[2].choices.size(), 2u);
  EXPECT_EQ(cs[2].choices[0].n, 1);
  EXPECT_EQ(cs[2].choices[1].n, 2);
  // The digest covers the choices, so one taken before the refresh no longer matches the card.
  EXPECT_NE(cs[2].choices_digest, cs[1].choices_digest);
  EXPECT_EQ(m->ChoicesNow(id).first, cs[2].choices_digest);

  // Answered at the terminal by a key: the options are gone.
  Type(r, "2");
  ASSERT_TRUE(fx.WaitScreen(r.sid, "chose 2"));
  EXPECT_FALSE(m->ChoicesNow(id).second);

  // A title without the plan: the card is announced without options once the 3 s are out.
  Type(r, "plan-title Ready to code? Would you like to proceed?");
  ASSERT_TRUE(fx.WaitScreen(r.sid, kMark + " 1."));
  ASSERT_TRUE(Hook(r, "PermissionRequest", {{"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", "q"}}}}));
  exec->RunUntilIdle();
  // Counted after the executor has run, so the first announcement is already included and the next
  // one must come from the deadline.
  size_t n = Cards().size();
  // Up to 25 steps of 150 ms make 3.75 s, enough to pass the 3 s limit while still ending if no
  // card comes.
  for (int i = 0; i < 25 && Cards().size() == n; ++i) Step(150ms);
  ASSERT_EQ(Cards().size(), n + 1);
  EXPECT_TRUE(Cards().back().choices.empty());
  EXPECT_TRUE(Cards().back().choices_digest.empty());
  // Shows that the announcement waited for the limit and did not come at the first failed reading.
  EXPECT_GE(clk->Now() - Cards().back().since, 3s);
  Type(r, "3");
  ASSERT_TRUE(fx.WaitScreen(r.sid, "chose 3"));

  // A question: its options with their details; claimed once by keys.
  json q = {{"questions", json::array({{{"question", "Which colour?"},
                                        {"options", json::array({{{"label", "Red"}, {"description", "warm"}},
                                                                 {{"label", "Blue"}}})}}})}};
  // Draws the same question, labels and detail as the payload in q, since the reader is given both
  // the ask and the screen.
  Type(r, "ask Which colour?|Red::warm|Blue");
  ASSERT_TRUE(fx.WaitScreen(r.sid, "esc to cancel"));
  ASSERT_TRUE(Hook(r, "PermissionRequest", {{"tool_name", "AskUserQuestion"}, {"tool_input", q}}));
  exec->RunUntilIdle();
  auto card = Cards().back();
  ASSERT_EQ(card.choices.size(), 2u);
  EXPECT_EQ(card.title, "Which colour?");
  EXPECT_EQ(card.choices[0].detail, "warm");
  EXPECT_EQ(m->ChoicesNow(card.pending_id).first, card.choices_digest);
  EXPECT_TRUE(m->DialogShowing(r.sid));
  // The first claim marks the card as keyed, which is what makes the second one fail even though
  // the dialog is still drawn.
  EXPECT_TRUE(m->TakeDialog(card.pending_id));
  EXPECT_FALSE(m->TakeDialog(card.pending_id));
  EXPECT_EQ(Gones().back().reason, "answered_phone");
  Type(r, "1");
  ASSERT_TRUE(fx.WaitScreen(r.sid, "chose 1"));
  EXPECT_FALSE(m->DialogShowing(r.sid));

  // A label the agent wraps onto two lines does not match: no options after about 3 s.
  std::string wide(70, 'w');
  json q2 = {{"questions", json::array({{{"question", "Pick?"},
                                         {"options", json::array({{{"label", wide}}, {{"label", "B"}}})}}})}};
  // The label is the same in the payload and in the command, so the wrapping on the screen is the
  // one thing that differs.
  Type(r, "ask Pick?|" + wide + "|B");
  ASSERT_TRUE(fx.WaitScreen(r.sid, "esc to cancel"));
  ASSERT_TRUE(Hook(r, "PermissionRequest", {{"tool_name", "AskUserQuestion"}, {"tool_input", q2}}));
  exec->RunUntilIdle();
  n = Cards().size();
  for (int i = 0; i < 25 && Cards().size() == n; ++i) Step(150ms);
  ASSERT_EQ(Cards().size(), n + 1);
  EXPECT_TRUE(Cards().back().choices.empty());
  // Having no readable options does not withhold the card: it still goes to the phone.
  EXPECT_TRUE(Cards().back().for_phone);
}

// Takes the dialog watch through a dialog that is never drawn, one that is drawn and answered, a
// held card, and a card left over from an expired hold. It ends with list parsing on a real
// screen.
TEST_F(AgentView, PermissionDialogWatchedAndListsOnTheRealScreen) {
  auto r = StartAgent();
  ASSERT_TRUE(Hook(r, "SessionStart", {{"source", "startup"}}));
  // Never drawn: gone after the 5 s of grace, not before.
  ASSERT_TRUE(Hook(r, "PermissionRequest", {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}));
  ASSERT_TRUE(Cards().back().for_phone);
  // The misses at 1, 2, 3 and 4 s are still inside the grace, and the step after the loop reaches
  // 5 s and ends the watch.
  for (int i = 0; i < 4; ++i) Step(1s);
  EXPECT_TRUE(Gones().empty());
  Step(1s);
  ASSERT_EQ(Gones().size(), 1u);
  EXPECT_EQ(Gones()[0].reason, "answered_laptop");
  // The prompt is still pending; it is just no longer offered to the phone.
  EXPECT_FALSE(m->PendingPrompts(r.sid)[0].for_phone);

  // Drawn, then answered by a key: gone after the second miss.
  Type(r, "perm make");
  ASSERT_TRUE(fx.WaitScreen(r.sid, "Esc to cancel"));
  ASSERT_TRUE(Hook(r, "PermissionRequest", {{"tool_name", "Bash"}, {"tool_input", {{"command", "make"}}}}));
  std::string id = Cards().back().pending_id;
  // Six seconds is longer than the grace, which shows that a dialog that is still drawn is not
  // timed out.
  for (int i = 0; i < 6; ++i) Step(1s);
  size_t g = Gones().size();  // the first card was dropped when this one came
  EXPECT_EQ(Gones().back().reason, "answered_laptop");
  EXPECT_NE(Gones().back().id, id);
  Type(r, "1");
  ASSERT_TRUE(fx.WaitScreen(r.sid, "chose 1"));
  // The first miss after a sighting changes nothing. The second, one step later, reports the card
  // gone.
  Step(1s);
  EXPECT_EQ(Gones().size(), g);
  Step(1s);
  ASSERT_EQ(Gones().size(), g + 1);
  EXPECT_EQ(Gones().back().id, id);
  EXPECT_EQ(Gones().back().reason, "answered_laptop");

  // A held card cannot be claimed by keys.
  away = true;
  base::Result<HookReply> held;
  std::thread t([&] {
    held = Hook(r, "PermissionRequest", {{"tool_name", "Bash"}, {"tool_input", {{"command", "w"}}}});
  });
  std::string hid = WaitHeld();
  ASSERT_FALSE(hid.empty());
  // A held card is answered through Approve or Deny, so TakeDialog and ChoicesNow both turn it
  // away.
  EXPECT_FALSE(m->TakeDialog(hid));
  EXPECT_FALSE(m->ChoicesNow(hid).second);
  // This also releases the hook call, without which the join would wait on.
  ASSERT_TRUE(m->Deny(hid, "no", "phone"));
  t.join();

  // A hold that times out leaves a card for the phone, watched from then on.
  base::Result<HookReply> timed;
  std::thread t2([&] {
    timed = Hook(r, "PermissionRequest", {{"tool_name", "Bash"}, {"tool_input", {{"command", "v"}}}});
  });
  std::string tid;
  {
    std::unique_lock<std::mutex> l(mu);
    // WaitHeld would return at once here, because the card denied above is still in cards as held.
    // The newest card has to be held and have another id.
    cv.wait_for(l, 30s,
                [&] { return !cards.empty() && cards.back().held && cards.back().pending_id != hid; });
    tid = cards.back().pending_id;
  }
  // Advanced without draining the executor, as the hold ends on the hook's own thread, which is
  // joined before any poll is stepped.
  clk->Advance(565s);
  t2.join();
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->decision, "");
  EXPECT_TRUE(Cards().back().for_phone);
  EXPECT_FALSE(Cards().back().held);
  // The grace runs from the start of the watch, not from when the card was raised. The card is
  // already 565 s old, yet it takes five more steps to go.
  for (int i = 0; i < 4; ++i) Step(1s);
  EXPECT_NE(Gones().back().id, tid);
  Step(1s);
  EXPECT_EQ(Gones().back().id, tid);
  EXPECT_EQ(Gones().back().reason, "answered_laptop");
  away = false;

  // The lists as the stand-in draws them: 1, 2, 4, 3 gives 1, 2, 3; of two lists the later one wins.
  Type(r, "draw 1. a\\n2. b\\n4. d\\n3. c\\nzz-one");
  // The typed line holds a backslash and an n before the mark, so a match after a real newline
  // means the list has been drawn.
  ASSERT_TRUE(fx.WaitScreen(r.sid, "\nzz-one"));
  auto screen = mgr->Snapshot(r.sid, 0);
  ASSERT_TRUE(screen);
  auto lines = ScreenLines(*screen);
  auto [list, cursor] = LastList(lines, 0, lines.size());
  // The row numbered 4 comes too early and is skipped, after which 3 continues the run, so the
  // third entry is "c" and not "d".
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].text, "c");
  Type(r, "draw 1. x\\n2. y\\n" + kMark + " 1. new\\n2. two\\nzz-two");
  ASSERT_TRUE(fx.WaitScreen(r.sid, "\nzz-two"));
  screen = mgr->Snapshot(r.sid, 0);
  lines = ScreenLines(*screen);
  std::tie(list, cursor) = LastList(lines, 0, lines.size());
  // Both lists have two entries, so the text below is what tells which one was taken. The cursor
  // flag goes with it, since just the later list has the marker.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "new");
  EXPECT_TRUE(cursor);
}

// The figures of the report; run with --gtest_also_run_disabled_tests --gtest_filter=AgentViewFigures.*
double CpuSeconds() {
  rusage u{};
  // Counts user and system time of the whole process, all threads included, so other work between
  // two readings would be charged to the code being measured.
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Repeats a cycle of three rows: a user message, an assistant turn with text and a tool call, and
// the result of that call. Each row is dumped without line breaks, so one row is one line.
std::string MixedRows(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(i);
    switch (i % 3) {
      case 0:
        out += json{{"type", "user"},
                    {"uuid", "u" + id},
                    {"timestamp", "2026-03-01T10:00:00.5Z"},
                    {"message",
                     {{"role", "user"}, {"content", "please look at file " + id + std::string(80, 'p')}}}}
                   .dump();
        break;
      case 1:
        out +=
            json{{"type", "assistant"},
                 {"uuid", "a" + id},
                 {"timestamp", "2026-03-01T10:00:01Z"},
                 {"message",
                  {{"id", "m" + id},
                   {"role", "assistant"},
                   {"stop_reason", "end_turn"},
                   {"content",
                    json::array({json{{"type", "text"}, {"text", "Reading it now " + std::string(200, 't')}},
                                 json{{"type", "tool_use"},
                                      {"id", "t" + id},
                                      {"name", "Bash"},
                                      {"input", {{"command", "cat src/" + id + ".cc"}}}}})}}}}
                .dump();
        break;
      default:
        // The result points at the row before it: row 5 carries tool_use_id "t4", the id that row
        // 4 gave its call.
        out += json{{"type", "user"},
                    {"uuid", "r" + id},
                    {"message",
                     {{"role", "user"},
                      {"content", json::array({json{{"type", "tool_result"},
                                                    {"tool_use_id", "t" + std::to_string(i - 1)},
                                                    {"content", std::string(400, 'o')}}})}}}}
                   .dump();
    }
    out += "\n";
  }
  return out;
}

// Prints timings and sets no limits on them; the asserts check that each stage worked. The rows,
// files and sessions are prepared outside the timed stretches.
TEST(AgentViewFigures, DISABLED_Report) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // Mapping speed.
  std::string rows = MixedRows(300000);
  Mapper mapper;
  auto t0 = Clock::now();
  size_t lines = 0, made = 0;
  // Each generated row ends in a newline, so find succeeds on every pass and pos finishes exactly
  // at the end of the text.
  for (size_t pos = 0; pos < rows.size();) {
    size_t nl = rows.find('\n', pos);
    made += mapper.MapLine(std::string_view(rows).substr(pos, nl - pos)).size();
    ++lines;
    pos = nl + 1;
  }
  double secs = ms(Clock::now() - t0) / 1000;
  printf("mapping: %zu rows (%.1f MiB) in %.2f s: %.0f rows/s, %.1f MiB/s, %zu items\n", lines,
         rows.size() / 1048576.0, secs, lines / secs, rows.size() / 1048576.0 / secs, made);

  // The first poll of a 1 GiB sparse transcript.
  std::string dir = "/tmp/wbfig.XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and dir then holds the real name.
  ASSERT_TRUE(mkdtemp(dir.data()));
  std::string path = dir + "/big.jsonl";
  std::string tail_rows = MixedRows(2000);
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The file is first extended to 1 GiB less the size of the rows, which leaves a hole that
    // takes no data blocks on a file system with sparse files. Writing the rows at that offset
    // brings it to exactly 1 GiB.
    ASSERT_EQ(ftruncate(fd, (1ll << 30) - static_cast<off_t>(tail_rows.size())), 0);
    ASSERT_EQ(
        pwrite(fd, tail_rows.data(), tail_rows.size(), (1ll << 30) - static_cast<off_t>(tail_rows.size())),
        static_cast<ssize_t>(tail_rows.size()));
    close(fd);
  }
  Mapper m2;
  Tail big(path, {dir});
  t0 = Clock::now();
  auto r = big.Poll(m2);
  ASSERT_TRUE(r);
  printf("first poll of a 1 GiB sparse transcript: %.2f ms, %zu items\n", ms(Clock::now() - t0),
         r->items.size());

  // The followers' polls of 20 idle sessions, 4 ticks a second.
  std::vector<std::unique_ptr<Tail>> tails;
  Mapper m3;
  for (int i = 0; i < 20; ++i) {
    std::string p = dir + "/s" + std::to_string(i) + ".jsonl";
    // The temporary stream closes at the end of the statement, so the rows are in the file before
    // the first poll.
    std::ofstream(p) << MixedRows(30);
    tails.push_back(std::make_unique<Tail>(p, std::vector<std::string>{dir}));
    // This poll takes in the existing rows, so the timed rounds below measure polls that find
    // nothing new.
    ASSERT_TRUE(tails.back()->Poll(m3));
  }
  // Read before the manager and machine below are created, so their threads do not add to the
  // figure.
  double c0 = CpuSeconds();
  const int rounds = 400;
  for (int k = 0; k < rounds; ++k)
    for (auto& t : tails) ASSERT_TRUE(t->Poll(m3));
  // One round polls all 20 files. At 50 us a round, four rounds a second use 200 us of CPU, which
  // is printed as 0.020 %.
  double per_round = (CpuSeconds() - c0) / rounds;
  printf("20 idle followers: %.1f us CPU per tick of all 20, %.3f %% of a core at 4 ticks/s\n",
         per_round * 1e6, per_round * 4 * 100);
  (void)system(("rm -rf " + dir).c_str());

  // From a plan prompt on the screen to its card announced with choices (real clock and executor).
  testing_wb::Fixture fx;
  auto cfg = fx.MakeConfig();
  cfg.watch_timeout = std::chrono::minutes(10);
  auto& mgr = fx.Open(cfg);
  std::mutex mu;
  std::condition_variable cv;
  int with_choices = 0;
  MachineConfig mc;
  mc.on_needs_you = [&](const Approval& a) {
    std::lock_guard<std::mutex> l(mu);
    // A card is announced first without options and then with them, so counting just the second
    // kind makes the wait below end at the right one.
    if (!a.choices.empty()) ++with_choices;
    cv.notify_all();
  };
  auto machine = NewMachine(mgr, mc);
  Spec spec;
  spec.kind = "claude";
  spec.name = "fig";
  spec.grant_id = "g1";
  auto rec = mgr.Start(base::Context(), spec);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(fx.WaitScreen(rec->sid, "agent ready", 20s));
  std::vector<double> lat;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(mgr.SendBytes(rec->sid, "plan\r"));
    ASSERT_TRUE(fx.WaitScreen(rec->sid, kMark + " 1. Yes"));
    int before;
    {
      std::lock_guard<std::mutex> l(mu);
      // Taken before the hook call, so an announcement that arrives before the wait begins still
      // makes the condition true.
      before = with_choices;
    }
    t0 = Clock::now();
    ASSERT_TRUE(machine->Handle(base::Context(), "PermissionRequest", rec->claude_session_id,
                                {{"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", "p"}}}}, "", "",
                                false));
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return with_choices > before; }));
    lat.push_back(ms(Clock::now() - t0));
    // The callback needs mu, so it is let go before the slow terminal work.
    l.unlock();
    // The prompt is answered and seen to be answered before the next round types a new one.
    ASSERT_TRUE(mgr.SendBytes(rec->sid, "3"));
    ASSERT_TRUE(fx.WaitScreen(rec->sid, "chose 3"));
  }
  std::sort(lat.begin(), lat.end());
  // With ten sorted values, index 5 is the upper of the two middle ones.
  printf("plan prompt on screen to card with choices: median %.2f ms, max %.2f ms (10 runs)\n", lat[5],
         lat.back());
  machine->Close();
  fx.CloseManager();
}

}  // namespace
}  // namespace quiv::workbench
