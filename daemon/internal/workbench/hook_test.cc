// The hook machine over a host of records in memory, on a manual clock and a manual executor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "internal/clock/manual.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/preview.h"
#include "internal/workbench/proc.h"
#include "internal/workbench/workbench_test_util.h"
#include "testing/tmptree.h"
#include "testing/workbench/fixture.h"

namespace quiv::workbench {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class MemHost : public Host {
 public:
  std::vector<std::string> ClaudeSessionsAt(const std::string& folder) const override {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (auto& [sid, r] : recs)
      if (r.kind == "claude" && !r.Finished() && !folder.empty() && Within(r.cwd, CleanPath(folder)))
        out.push_back(sid);
    return out;
  }
  base::Result<Record> Get(const std::string& sid) const override {
    std::lock_guard<std::mutex> l(mu);
    auto it = recs.find(sid);
    if (it == recs.end()) return base::Fail(kErrNoSession);
    return it->second;
  }
  std::pair<std::string, bool> LookupClaude(const std::string& id) const override {
    std::lock_guard<std::mutex> l(mu);
    for (auto& [sid, r] : recs)
      if (!id.empty() && r.kind == "claude" && r.claude_session_id == id) return {sid, true};
    return {"", false};
  }
  base::Status Rebind(const std::string& sid, const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = recs.find(sid);
    if (it == recs.end()) return base::Fail(kErrNoSession);
    it->second.claude_session_id = id;
    ++rebinds;
    return {};
  }
  base::Result<std::string> Snapshot(const std::string&, int) override {
    std::lock_guard<std::mutex> l(mu);
    return screen;
  }
  base::Result<Record> UpdateRecord(const std::string& sid,
                                    const std::function<void(Record&)>& change) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = recs.find(sid);
    if (it == recs.end()) return base::Fail(kErrNoSession);
    change(it->second);
    return it->second;
  }
  void RearmWatch(const std::string&) override { ++rearms; }

  void Add(const std::string& sid, const std::string& claude_id, const std::string& cwd = "/repo") {
    Record r;
    r.sid = sid;
    r.kind = "claude";
    r.state = kStateRunning;
    r.cwd = cwd;
    r.claude_session_id = claude_id;
    std::lock_guard<std::mutex> l(mu);
    recs[sid] = r;
  }
  Record R(const std::string& sid) { return *Get(sid); }

  mutable std::mutex mu;
  std::map<std::string, Record> recs;
  std::string screen;
  int rebinds = 0;
  int rearms = 0;
};

class HookMachine : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }
  void TearDown() override {
    if (m) m->Close();
  }
  void Build(std::function<void(MachineConfig&)> tweak = nullptr) {
    MachineConfig cfg;
    cfg.clock = clk;
    cfg.executor = exec;
    cfg.new_id = [this] { return "pd" + std::to_string(++ids); };
    cfg.away = [this](const std::string&) { return away.load(); };
    cfg.on_needs_you = [this](const Approval& a) {
      {
        std::lock_guard<std::mutex> l(mu);
        cards.push_back(a);
      }
      cv.notify_all();
    };
    cfg.on_gone = [this](const std::string& id, const std::string& sid, const std::string& reason) {
      {
        std::lock_guard<std::mutex> l(mu);
        gone.push_back({id, sid, reason});
      }
      cv.notify_all();
    };
    cfg.on_audit = [this](const AuditNote& n) {
      std::lock_guard<std::mutex> l(mu);
      audit.push_back(n);
    };
    cfg.on_item = [this](const std::string&, const Item& it) {
      std::lock_guard<std::mutex> l(mu);
      items.push_back(it);
    };
    if (tweak) tweak(cfg);
    m = Machine::New(&host, cfg);
  }
  base::Result<HookReply> Hook(const std::string& name, json payload, const std::string& claude = "c1",
                               const base::Context& ctx = base::Context::Background()) {
    return m->Handle(ctx, name, claude, payload, "", "", false);
  }
  static json Bash(const std::string& cmd, const std::string& id = "") {
    json p = {{"tool_name", "Bash"}, {"tool_input", {{"command", cmd}}}};
    if (!id.empty()) p["tool_use_id"] = id;
    return p;
  }
  std::vector<Gone> Gones() {
    std::lock_guard<std::mutex> l(mu);
    return gone;
  }
  std::vector<Approval> Cards() {
    std::lock_guard<std::mutex> l(mu);
    return cards;
  }
  // Runs a held PermissionRequest on a thread of its own; the card is announced before it waits.
  std::thread HoldAsync(json payload, base::Result<HookReply>* out, const base::Context& ctx = {}) {
    size_t before = Cards().size();
    std::thread t([this, payload, out, ctx] { *out = Hook("PermissionRequest", payload, "c1", ctx); });
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return cards.size() > before; }));
    return t;
  }

  std::shared_ptr<clock::ManualClock> clk =
      std::make_shared<clock::ManualClock>(base::FromUnixSeconds(1700000000));
  std::shared_ptr<clock::ManualExecutor> exec = std::make_shared<clock::ManualExecutor>();
  MemHost host;
  std::shared_ptr<Machine> m;
  std::atomic<bool> away{false};
  int ids = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Approval> cards;
  std::vector<Gone> gone;
  std::vector<AuditNote> audit;
  std::vector<Item> items;
};

TEST_F(HookMachine, BadInputAndBinding) {
  host.Add("s1", "c1");
  // Not one of the fifteen: nothing at all, not even a state.
  auto r = Hook("Bogus", json::object(), "nobody");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->decision.empty());
  EXPECT_EQ(m->PromptGen("s1"), 0u);
  auto nf = Hook("Stop", json::object(), "nobody");
  ASSERT_FALSE(nf);
  EXPECT_TRUE(nf.error().Is(kErrNoClaudeSession));

  ASSERT_TRUE(Hook("SessionStart", {{"source", "startup"}}));
  EXPECT_EQ(host.R("s1").state, "review");
  EXPECT_TRUE(host.R("s1").watched);
  EXPECT_EQ(host.R("s1").source, "hook");
  // Mistyped members count as absent; an over-long mode is not taken.
  ASSERT_TRUE(Hook("UserPromptSubmit",
                   {{"prompt", 5}, {"permission_mode", std::string(65, 'm')}, {"quivctl_ts_us", 1e300}}));
  EXPECT_EQ(host.R("s1").state, "working");
  EXPECT_EQ(host.R("s1").mode, "");
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"permission_mode", "acceptEdits"}}));
  EXPECT_EQ(host.R("s1").mode, "acceptEdits");
}

TEST_F(HookMachine, SessionStartBindsOnlyOneUnhookedSessionInTheFolder) {
  host.Add("s1", "", "/repo");
  ASSERT_TRUE(Hook("SessionStart", {{"cwd", "/repo/sub/"}}, "new1"));
  EXPECT_EQ(host.R("s1").claude_session_id, "new1");
  // Two unhooked sessions in one folder: neither is bound.
  host.Add("s2", "", "/two");
  host.Add("s3", "", "/two");
  auto r = Hook("SessionStart", {{"cwd", "/two"}}, "new2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNoClaudeSession));
  // A sibling whose name only begins with the folder's is not inside it.
  host.Add("s4", "", "/sib");
  EXPECT_FALSE(Hook("SessionStart", {{"cwd", "/sibling"}}, "new3"));
  // A session that has seen a hook is eligible again only within 15 s of a "clear".
  ASSERT_TRUE(Hook("SessionEnd", {{"reason", "clear"}}, "new1"));
  clk->Advance(10s);
  ASSERT_TRUE(Hook("SessionStart", {{"cwd", "/repo"}}, "new4"));
  EXPECT_EQ(host.R("s1").claude_session_id, "new4");
  ASSERT_TRUE(Hook("SessionEnd", {{"reason", "clear"}}, "new4"));
  clk->Advance(16s);
  EXPECT_FALSE(Hook("SessionStart", {{"cwd", "/repo"}}, "new5"));
}

TEST_F(HookMachine, TurnOrderStaleStopWindowAndCompact) {
  host.Add("s1", "c1");
  int64_t t0 = 1700000000000000;
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", "go"}, {"quivctl_ts_us", t0}}));
  EXPECT_EQ(host.R("s1").state, "working");
  // A Stop that ran 500 ms before the prompt already applied: no "review".
  ASSERT_TRUE(Hook("Stop", {{"quivctl_ts_us", t0 - 500000}}));
  EXPECT_EQ(host.R("s1").state, "working");
  // A PreToolUse 100 ms after a Stop belongs to the ended turn; 500 ms after, it opens a new one.
  ASSERT_TRUE(Hook("Stop", {{"quivctl_ts_us", t0 + 1000}}));
  EXPECT_EQ(host.R("s1").state, "review");
  clk->Advance(100ms);
  ASSERT_TRUE(Hook("PreToolUse", Bash("ls")));
  EXPECT_EQ(host.R("s1").state, "review");
  clk->Advance(400ms);
  ASSERT_TRUE(Hook("PreToolUse", Bash("ls")));
  EXPECT_EQ(host.R("s1").state, "working");
  // A compact restart keeps the base.
  ASSERT_TRUE(Hook("SessionStart", {{"source", "compact"}}));
  EXPECT_EQ(host.R("s1").state, "working");
  // idle_prompt: "working" to "review" (medium), but "tests_red" stays.
  ASSERT_TRUE(Hook("Notification", {{"notification_type", "idle_prompt"}}));
  EXPECT_EQ(host.R("s1").state, "review");
  EXPECT_EQ(host.R("s1").confidence, "medium");
  ASSERT_TRUE(Hook("Notification", {{"notification_type", "quota_exceeded"}, {"message", "limit\x1b"}}));
  EXPECT_EQ(host.R("s1").quota, "limit\u241b");
}

TEST_F(HookMachine, CompanionPromptsAreBlockedOutsideTheLettingModes) {
  host.Add("s1", "c1");
  bool auto_seat = false;
  Build([&](MachineConfig& c) { c.auto_seat = [&](const std::string&) { return auto_seat; }; });
  struct Case {
    std::string mode;
    bool seat, blocked;
    std::string shown;
  } cases[] = {{"", false, true, "an unknown"}, {"bypassPermissions", false, true, "bypassPermissions"},
               {"auto", false, true, "auto"},   {"auto", true, false, ""},
               {"default", false, false, ""},   {"plan", false, false, ""}};
  for (const auto& c : cases) {
    auto_seat = c.seat;
    m->ExpectCompanionText("s1", "hello there\r\n");
    json p = {{"prompt", " hello there"}};
    if (!c.mode.empty()) p["permission_mode"] = c.mode;
    auto r = Hook("UserPromptSubmit", p);
    ASSERT_TRUE(r);
    if (c.blocked) {
      EXPECT_EQ(r->decision, "block") << c.mode;
      EXPECT_EQ(r->message,
                "Held: Claude is in " + c.shown + " mode, so the Companion's message was not delivered.");
    } else {
      EXPECT_EQ(r->decision, "") << c.mode;
    }
    // The expectation was taken: the same text again is the user's.
    r = Hook("UserPromptSubmit", p);
    EXPECT_EQ(r->decision, "");
  }
  // Two minutes on, an expectation no longer matches.
  m->ExpectCompanionText("s1", "late");
  clk->Advance(2min);
  EXPECT_EQ(
      Hook("UserPromptSubmit", {{"prompt", "late"}, {"permission_mode", "bypassPermissions"}})->decision, "");
}

TEST_F(HookMachine, HeldPermissionAnswers) {
  host.Add("s1", "c1");
  away = true;
  base::Result<HookReply> out = HookReply{};
  auto t = HoldAsync(Bash("rm -rf build"), &out);
  ASSERT_EQ(Cards().size(), 1u);
  Approval card = Cards()[0];
  EXPECT_TRUE(card.held);
  EXPECT_EQ(card.needs, "permission");
  EXPECT_EQ(card.preview, "rm -rf build");
  EXPECT_EQ(card.digest, Digest("Bash", json{{"command", "rm -rf build"}}, ""));
  EXPECT_EQ(card.expires_at, card.since + 565s);
  EXPECT_EQ(host.R("s1").state, "needs_you");
  EXPECT_EQ(host.R("s1").pending_id, card.pending_id);
  EXPECT_EQ(m->CurrentTool("s1"), "Bash");
  // A wrong digest is refused and the card stays held.
  auto st = m->Approve(card.pending_id, std::string(64, '0'), "phone");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrWrongDigest));
  EXPECT_TRUE(m->PendingByID(card.pending_id).first.held);
  ASSERT_TRUE(m->Approve(card.pending_id, card.digest, "phone"));
  t.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->decision, "allow");
  EXPECT_EQ(Gones().back().reason, "answered_phone");
  EXPECT_EQ(host.R("s1").state, "working");
  EXPECT_TRUE(m->Approve(card.pending_id, card.digest, "phone").error().Is(kErrNoPending));

  // Deny carries the note, visible and cut.
  t = HoldAsync(Bash("git push"), &out);
  card = Cards().back();
  ASSERT_TRUE(m->Deny(card.pending_id, "not now\x1b", "laptop"));
  t.join();
  EXPECT_EQ(out->decision, "deny");
  EXPECT_EQ(out->message, "not now\u241b");
  EXPECT_EQ(Gones().back().reason, "answered_laptop");
}

TEST_F(HookMachine, HoldTimeoutHangUpReleaseAndClose) {
  host.Add("s1", "c1");
  away = true;
  base::Result<HookReply> out = HookReply{};
  auto t = HoldAsync(Bash("make"), &out);
  Approval card = Cards().back();
  clk->Advance(565s);
  t.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->decision, "");
  ASSERT_EQ(Cards().size(), 2u);
  EXPECT_FALSE(Cards().back().held);
  EXPECT_TRUE(Cards().back().for_phone);
  EXPECT_EQ(Cards().back().expires_at, clk->Now() + 12h);
  EXPECT_TRUE(m->Approve(card.pending_id, card.digest, "phone").error().Is(kErrNotHeld));

  // The hook client went away: the hold ends at once, no decision.
  auto ctx = base::Context::WithCancel(base::Context());
  t = HoldAsync(Bash("make x"), &out, ctx);
  ctx.Cancel();
  t.join();
  EXPECT_EQ(out->decision, "");

  // ReleaseHolds: counted once, the cards stay listed, not held.
  t = HoldAsync(Bash("make y"), &out);
  EXPECT_EQ(m->ReleaseHolds("paused"), 1);
  t.join();
  EXPECT_EQ(m->ReleaseHolds("paused"), 0);
  std::string released = Cards().back().pending_id;
  int paused = 0;
  for (const auto& g : Gones()) paused += g.id == released && g.reason == "paused";
  EXPECT_EQ(paused, 1);
  for (const auto& a : m->PendingPrompts("s1")) EXPECT_FALSE(a.held);

  // Close returns a held hook at once, without a decision.
  t = HoldAsync(Bash("make z"), &out);
  m->Close();
  t.join();
  EXPECT_EQ(out->decision, "");
  // The hook's own drops of the older cards may be reported after Close's: look for the card itself.
  std::string last = Cards().back().pending_id;
  bool killed = false;
  for (const auto& g : Gones()) killed |= g.id == last && g.reason == "killed";
  EXPECT_TRUE(killed);
  EXPECT_EQ(m->AnyPending(), 0);
  EXPECT_EQ(Hook("Stop", json::object())->decision, "");
}

TEST_F(HookMachine, HoldCapAndUnheldCards) {
  Build([](MachineConfig& c) { c.hold_timeout = std::chrono::hours(1); });
  host.Add("s1", "c1");
  away = true;
  base::Result<HookReply> out = HookReply{};
  auto t = HoldAsync(Bash("a"), &out);
  EXPECT_EQ(Cards().back().expires_at, Cards().back().since + 565s);
  clk->Advance(565s);
  t.join();
  // Not away: a card for the phone, not held, returned at once; the next request drops it.
  away = false;
  ASSERT_TRUE(Hook("PermissionRequest", Bash("b")));
  EXPECT_FALSE(Cards().back().held);
  EXPECT_TRUE(Cards().back().for_phone);
  std::string first = Cards().back().pending_id;
  ASSERT_TRUE(Hook("PermissionRequest", Bash("c")));
  bool dropped = false;
  for (auto& g : Gones()) dropped |= g.id == first && g.reason == "answered_laptop";
  EXPECT_TRUE(dropped);
  // Plans are never held; a single-choice question is not held, two questions are.
  away = true;
  ASSERT_TRUE(Hook("PermissionRequest", {{"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", "p"}}}}));
  EXPECT_FALSE(Cards().back().held);
  EXPECT_EQ(Cards().back().needs, "plan");
  json one = {{"questions", {{{"question", "q"}, {"options", {{{"label", "a"}}, {{"label", "b"}}}}}}}};
  ASSERT_TRUE(Hook("PermissionRequest", {{"tool_name", "AskUserQuestion"}, {"tool_input", one}}));
  EXPECT_FALSE(Cards().back().held);
  json two = {{"questions", {one["questions"][0], one["questions"][0]}}};
  t = HoldAsync({{"tool_name", "AskUserQuestion"}, {"tool_input", two}}, &out);
  EXPECT_TRUE(Cards().back().held);
  clk->Advance(565s);
  t.join();
  EXPECT_FALSE(Cards().back().for_phone);
}

TEST_F(HookMachine, NinthCardKillsTheOldest) {
  host.Add("s1", "c1");
  away = true;
  std::vector<std::thread> ts;
  std::vector<base::Result<HookReply>> outs(9, HookReply{{"pending"}});
  for (int i = 0; i < 9; ++i) ts.push_back(HoldAsync(Bash("cmd" + std::to_string(i)), &outs[i]));
  ts[0].join();
  EXPECT_EQ(outs[0]->decision, "");
  {
    // The ninth hook reports the drop on its own thread, right after announcing its card.
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !gone.empty(); }));
    EXPECT_EQ(gone.back().reason, "killed");
    EXPECT_EQ(gone.back().id, cards[0].pending_id);
  }
  EXPECT_EQ(m->PendingPrompts("s1").size(), 8u);
  m->Close();
  for (size_t i = 1; i < ts.size(); ++i) ts[i].join();
}

TEST_F(HookMachine, ApprovedElsewhereAndTheAlarm) {
  host.Add("s1", "c1");
  away = true;
  // The tool ran 2 s before the request: no card; away, the alarm.
  ASSERT_TRUE(Hook("PreToolUse", Bash("ls", "t1")));
  ASSERT_TRUE(Hook("PostToolUse", Bash("ls", "t1")));
  clk->Advance(2s);
  ASSERT_TRUE(Hook("PermissionRequest", Bash("ls")));
  EXPECT_TRUE(Cards().empty());
  EXPECT_EQ(Gones().back().reason, "approved_elsewhere");
  EXPECT_EQ(host.R("s1").needs, "alarm");
  EXPECT_TRUE(m->TypingPaused("s1"));
  EXPECT_TRUE(host.R("s1").tainted);
  EXPECT_TRUE(audit.back().approved_elsewhere);
  // At 4 s the request is a new one: a card.
  ASSERT_TRUE(Hook("PreToolUse", Bash("pwd", "t2")));
  ASSERT_TRUE(Hook("PostToolUse", Bash("pwd", "t2")));
  clk->Advance(4s);
  away = false;
  ASSERT_TRUE(Hook("PermissionRequest", Bash("pwd")));
  EXPECT_EQ(Cards().size(), 1u);
}

TEST_F(HookMachine, HeldCardWhoseToolRunsIsReleased) {
  host.Add("s1", "c1");
  away = true;
  ASSERT_TRUE(Hook("PreToolUse", Bash("ls", "t1")));
  base::Result<HookReply> out = HookReply{};
  auto t = HoldAsync(Bash("ls"), &out);
  ASSERT_TRUE(Hook("PostToolUse", Bash("ls", "t1")));
  t.join();
  EXPECT_EQ(out->decision, "");
  EXPECT_EQ(Gones().back().reason, "approved_elsewhere");
  EXPECT_EQ(host.R("s1").needs, "alarm");
}

TEST_F(HookMachine, RunnerFailuresTurnRedAndBack) {
  host.Add("s1", "c1");
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", "test it"}}));
  json fail = Bash("go test ./...", "t1");
  fail["error"] = "Exit code 1\n--- FAIL: TestX (0.01s)\nFAIL\tpkg\t0.1s";
  ASSERT_TRUE(Hook("PreToolUse", Bash("go test ./...", "t1")));
  ASSERT_TRUE(Hook("PostToolUseFailure", fail));
  auto r = host.R("s1");
  EXPECT_EQ(r.state, "tests_red");
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, "tests");
  EXPECT_EQ(r.failure->names, std::vector<std::string>{"TestX"});
  // An interrupted run without a code changes nothing; a passing run returns to "working".
  json nocode = Bash("go test ./...");
  nocode["tool_response"] = {{"stdout", "ok"}, {"interrupted", true}};
  ASSERT_TRUE(Hook("PostToolUse", nocode));
  EXPECT_EQ(host.R("s1").state, "tests_red");
  json pass = Bash("go test ./...");
  pass["tool_response"] = {{"stdout", "ok"}, {"exit_code", 0}};
  ASSERT_TRUE(Hook("PostToolUse", pass));
  EXPECT_EQ(host.R("s1").state, "working");
  EXPECT_FALSE(host.R("s1").failure);
  json build = Bash("cd app && npm run build");
  build["tool_response"] = {{"stdout", "src/a.ts(1,2): error TS1005: x"}, {"exit_code", 2}};
  ASSERT_TRUE(Hook("PostToolUse", build));
  EXPECT_EQ(host.R("s1").state, "build_red");
  // An interrupted run records nothing.
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", "again"}}));
  json intr = Bash("go test ./...");
  intr["error"] = "Exit code 130";
  intr["is_interrupt"] = true;
  ASSERT_TRUE(Hook("PostToolUseFailure", intr));
  EXPECT_EQ(host.R("s1").state, "working");
  EXPECT_FALSE(host.R("s1").failure);
}

// The shapes the agent sends: a pass has stdout, stderr and interrupted but no code; a failure comes
// as PostToolUseFailure with "Exit code N" in its error.
TEST_F(HookMachine, RunsAsTheAgentReportsThem) {
  host.Add("s1", "c1");
  json red = Bash("make test", "r0");
  red["error"] = "Exit code 2\nFAIL: test_x\nmake: *** [test] Error 1";
  auto with = [](json p, json response) {
    p["tool_response"] = std::move(response);
    return p;
  };
  struct Case {
    const char* name;
    const char* hook;
    json payload;
    const char* state;
    bool failure;
  } cases[] = {
      {"a pass without a code", "PostToolUse",
       with(Bash("make test", "r1"), {{"stdout", "ok"}, {"stderr", ""}, {"interrupted", false}}), "working",
       false},
      {"a pass without interrupted", "PostToolUse", with(Bash("make test", "r1"), {{"stdout", "ok"}}),
       "working", false},
      {"interrupted without a code", "PostToolUse",
       with(Bash("make test", "r1"), {{"stdout", ""}, {"stderr", ""}, {"interrupted", true}}), "tests_red",
       true},
      {"Exit code 2 again", "PostToolUseFailure", red, "tests_red", true},
      {"sent to the background", "PostToolUse",
       with({{"tool_name", "Bash"}, {"tool_input", {{"command", "make test"}, {"run_in_background", true}}}},
            {{"stdout", ""}, {"stderr", ""}, {"interrupted", false}, {"backgroundTaskId", "b1"}}),
       "tests_red", true},
      {"a success of another tool", "PostToolUse",
       with({{"tool_name", "Read"}, {"tool_input", {{"file_path", "/repo/x"}}}}, {{"type", "text"}}),
       "tests_red", true},
      {"a command that runs no tests", "PostToolUse",
       with(Bash("ls", "r1"), {{"stdout", "x"}, {"stderr", ""}, {"interrupted", false}}), "tests_red", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", "run the tests"}}));
    ASSERT_TRUE(Hook("PreToolUse", Bash("make test", "r0")));
    ASSERT_TRUE(Hook("PostToolUseFailure", red));
    ASSERT_EQ(host.R("s1").state, "tests_red") << c.name;
    ASSERT_TRUE(Hook(c.hook, c.payload));
    EXPECT_EQ(host.R("s1").state, c.state) << c.name;
    EXPECT_EQ(host.R("s1").failure.has_value(), c.failure) << c.name;
  }
}

// When a background helper ends the agent submits a prompt of its own: the agent works again, and
// nothing the user's turn would release or clear goes; the same words inside a typed prompt are a turn.
TEST_F(HookMachine, TaskNotificationIsNoTurnOfTheUsers) {
  host.Add("s1", "c1");
  const std::string note =
      "<task-notification>\n<task-id>b7</task-id>\n<status>completed</status>\n<summary>Agent \"explore\" "
      "finished</summary>\n</task-notification>";
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", "run the tests"}}));
  json red = Bash("make test", "r0");
  red["error"] = "Exit code 2";
  ASSERT_TRUE(Hook("PreToolUse", Bash("make test", "r0")));
  ASSERT_TRUE(Hook("PostToolUseFailure", red));
  ASSERT_TRUE(Hook("Stop", json::object()));
  away = true;
  base::Result<HookReply> out = HookReply{{"pending"}};
  auto t = HoldAsync(Bash("git push"), &out);
  size_t gone_before = Gones().size();
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", note}}));
  EXPECT_EQ(Gones().size(), gone_before) << "the held card stays";
  EXPECT_EQ(m->PendingPrompts("s1").size(), 1u);
  EXPECT_TRUE(host.R("s1").failure) << "the failure stays";
  EXPECT_EQ(host.R("s1").state, "needs_you");
  // Its item is a notice with the summary, not the user's message.
  auto [its, health] = m->Items("s1");
  ASSERT_FALSE(its.empty());
  EXPECT_EQ(its.back().kind, "notice");
  EXPECT_EQ(its.back().text, "Agent \"explore\" finished");
  EXPECT_TRUE(its.back().role.empty());
  // Typed by the user around other words: a turn, which releases the hold and clears the failure.
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", "why did I get " + note + "?"}}));
  t.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->decision, "");
  EXPECT_EQ(Gones().back().reason, "answered_laptop");
  EXPECT_FALSE(host.R("s1").failure);
  EXPECT_EQ(host.R("s1").state, "working");
  EXPECT_EQ(m->Items("s1").first.back().kind, "message");
  // After a turn's Stop, the notification sets the agent working again, and its own Stop ends it.
  ASSERT_TRUE(Hook("Stop", json::object()));
  exec->RunPending();
  ASSERT_EQ(host.R("s1").state, "review");
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", note}}));
  EXPECT_EQ(host.R("s1").state, "working");
  ASSERT_TRUE(Hook("Stop", json::object()));
  exec->RunPending();
  EXPECT_EQ(host.R("s1").state, "review");
}

// The agent sends nothing after its hook refused a call: the refusal ends the call, so the same
// command asked again binds its card to the new call, and the card goes when that call runs.
TEST_F(HookMachine, ADenyFinishesItsCall) {
  host.Add("s1", "c1");
  away = true;
  ASSERT_TRUE(Hook("PreToolUse", Bash("rm -rf build", "t1")));
  base::Result<HookReply> out = HookReply{};
  auto t = HoldAsync(Bash("rm -rf build"), &out);
  ASSERT_TRUE(m->Deny(Cards().back().pending_id, "not that", "phone"));
  t.join();
  EXPECT_EQ(out->decision, "deny");
  // Asked again at the desk and allowed there: the second card goes with the run.
  away = false;
  ASSERT_TRUE(Hook("PreToolUse", Bash("rm -rf build", "t2")));
  ASSERT_TRUE(Hook("PermissionRequest", Bash("rm -rf build")));
  std::string second = Cards().back().pending_id;
  ASSERT_TRUE(Hook("PostToolUse", Bash("rm -rf build", "t2")));
  EXPECT_TRUE(m->PendingPrompts("s1").empty());
  EXPECT_EQ(Gones().back().id, second);
  EXPECT_EQ(Gones().back().reason, "answered_laptop");
  EXPECT_EQ(host.R("s1").state, "working");
  // Held again, denied, retried and held: its run elsewhere is the alarm it should be.
  away = true;
  ASSERT_TRUE(Hook("PreToolUse", Bash("make", "t3")));
  t = HoldAsync(Bash("make"), &out);
  ASSERT_TRUE(m->Deny(Cards().back().pending_id, "", "laptop"));
  t.join();
  ASSERT_TRUE(Hook("PreToolUse", Bash("make", "t4")));
  t = HoldAsync(Bash("make"), &out);
  ASSERT_TRUE(Hook("PostToolUse", Bash("make", "t4")));
  t.join();
  EXPECT_EQ(out->decision, "");
  EXPECT_EQ(Gones().back().reason, "approved_elsewhere");
  EXPECT_EQ(host.R("s1").needs, "alarm");
  // A PermissionDenied that does come is still handled: nothing left open.
  away = false;
  ASSERT_TRUE(Hook("PreToolUse", Bash("ls", "t5")));
  ASSERT_TRUE(Hook("PermissionDenied", Bash("ls", "t5")));
  EXPECT_TRUE(m->PendingPrompts("s1").empty());
}

TEST_F(HookMachine, PromptAndStopReleaseHoldsAndEndShutsDown) {
  host.Add("s1", "c1");
  away = true;
  base::Result<HookReply> out = HookReply{};
  auto t = HoldAsync(Bash("a"), &out);
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", "typed at the terminal"}}));
  t.join();
  EXPECT_EQ(out->decision, "");
  EXPECT_EQ(Gones().back().reason, "answered_laptop");
  // A turn that used a tool: the clean-tree check cannot run yet, so "review" stays.
  ASSERT_TRUE(Hook("PreToolUse", Bash("b")));
  ASSERT_TRUE(Hook("Stop", {{"last_assistant_message", "done!"}}));
  exec->RunPending();
  EXPECT_EQ(host.R("s1").state, "review");
  // Hook items while no transcript is read: the assistant message and the turn end, in sequence.
  auto [its, health] = m->Items("s1");
  EXPECT_EQ(health.state, "none");
  ASSERT_GE(its.size(), 2u);
  EXPECT_EQ(its[its.size() - 2].text, "done!");
  EXPECT_EQ(its.back().kind, "turn_end");
  EXPECT_EQ(its.back().seq, its[its.size() - 2].seq + 1);
  EXPECT_EQ(its.back().from, "hook");
  EXPECT_EQ(items.size(), its.size());
  // A final SessionEnd: the state ends; later hooks other than SessionStart are ignored.
  t = HoldAsync(Bash("c"), &out);
  ASSERT_TRUE(Hook("SessionEnd", {{"reason", "logout"}}));
  t.join();
  EXPECT_EQ(Gones().back().reason, "session_ended");
  EXPECT_EQ(host.R("s1").state, "ended");
  ASSERT_TRUE(Hook("PreToolUse", Bash("d")));
  EXPECT_EQ(host.R("s1").state, "ended");
  ASSERT_TRUE(Hook("SessionStart", {{"source", "resume"}}));
  EXPECT_EQ(host.R("s1").state, "review");
}

TEST_F(HookMachine, CleanTreeTurnsReviewIntoDoneForTheLatestStopOnly) {
  int checks = 0;
  Build([&](MachineConfig& c) {
    c.git_clean = [&](const std::string& dir) -> base::Result<bool> {
      ++checks;
      EXPECT_EQ(dir, "/repo");
      return true;
    };
  });
  host.Add("s1", "c1");
  ASSERT_TRUE(Hook("PreToolUse", Bash("x")));
  ASSERT_TRUE(Hook("Stop", json::object()));
  ASSERT_TRUE(Hook("Stop", json::object()));
  exec->RunPending();
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(host.R("s1").state, "done");
  EXPECT_EQ(host.R("s1").confidence, "medium");
}

// The machine's own clean check: "status --porcelain" through the safe runner in the session's folder.
TEST_F(HookMachine, DefaultCleanCheckReadsTheRepositoryAndShutdownForgetsItsFolders) {
  std::vector<std::string> forgotten;
  Build([&](MachineConfig& c) {
    c.forget_git = [&](const std::string& dir) {
      std::lock_guard<std::mutex> l(mu);
      forgotten.push_back(dir);
    };
  });
  std::string tmpl = (std::filesystem::temp_directory_path() / "wb-clean-XXXXXX").string();
  std::string repo = mkdtemp(tmpl.data());
  quiv::testkit::RemoveWhenTestEnds(repo);
  auto git = [&](std::vector<std::string> args) {
    ProcSpec spec;
    spec.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + repo, "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    spec.dir = repo;
    auto r = workbench::Run(spec, 30s);
    ASSERT_TRUE(r && r->Ok());
  };
  git({"init", "-q"});
  std::ofstream(repo + "/a.txt") << "a\n";
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "a"});
  host.Add("s1", "c1", repo);
  ASSERT_TRUE(Hook("PreToolUse", Bash("x")));
  ASSERT_TRUE(Hook("Stop", json::object()));
  exec->RunPending();
  EXPECT_EQ(host.R("s1").state, "done");

  std::ofstream(repo + "/a.txt") << "changed\n";
  ASSERT_TRUE(Hook("PreToolUse", Bash("y")));
  ASSERT_TRUE(Hook("Stop", json::object()));
  exec->RunPending();
  EXPECT_EQ(host.R("s1").state, "review");

  ASSERT_TRUE(Hook("SessionEnd", {{"reason", "logout"}}));
  exec->RunPending();
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(forgotten, std::vector<std::string>{repo});
  }
  m->Close();
  m = nullptr;
  std::filesystem::remove_all(repo);
}

TEST_F(HookMachine, RecordsTheMachineMustNotTouch) {
  host.Add("s1", "c1");
  host.recs["s1"].state = kStateCrashed;
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", "x"}}));
  EXPECT_EQ(host.R("s1").state, kStateCrashed);
  host.recs["s1"].state = kStateEnded;
  host.recs["s1"].source = "tmux";
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", "x"}}));
  EXPECT_EQ(host.R("s1").state, kStateEnded);
}

TEST_F(HookMachine, StallAndRevival) {
  host.Add("s1", "c1");
  ASSERT_TRUE(Hook("UserPromptSubmit", {{"prompt", "x"}}));
  // Output keeps flowing: re-checked at the end of the window, not stalled.
  clk->Advance(7min);
  m->NoteOutput("s1");
  clk->Advance(1min);
  EXPECT_EQ(host.R("s1").state, "working");
  clk->Advance(7min);
  EXPECT_EQ(host.R("s1").state, "stalled");
  clk->Advance(1s);
  m->NoteOutput("s1");
  EXPECT_EQ(host.R("s1").state, "working");
  EXPECT_EQ(host.R("s1").confidence, "low");
  EXPECT_EQ(host.R("s1").source, "tmux");
}

TEST_F(HookMachine, TrustProbe) {
  host.Add("s1", "c1");
  host.screen = "\x1b[1mDo you trust the files in this folder?\x1b[0m\n 1. Yes";
  m->NoteOutput("s1");
  exec->RunPending();
  EXPECT_EQ(host.R("s1").state, "needs_you");
  EXPECT_EQ(host.R("s1").needs, "trust");
  EXPECT_EQ(host.R("s1").confidence, "low");
  EXPECT_EQ(m->PromptGen("s1"), 1u);
  // Within 400 ms no second probe; after, the question has gone.
  host.screen = "welcome";
  m->NoteOutput("s1");
  EXPECT_EQ(exec->RunPending(), 0u);
  clk->Advance(400ms);
  m->NoteOutput("s1");
  exec->RunPending();
  EXPECT_EQ(host.R("s1").state, kStateRunning);
  EXPECT_EQ(host.rearms, 1);
  // A shell session: state is made, the probe stops at the kind.
  host.Add("sh", "");
  host.recs["sh"].kind = "shell";
  host.screen = "trust this folder";
  m->NoteOutput("sh");
  exec->RunPending();
  EXPECT_EQ(host.R("sh").state, kStateRunning);
}

TEST_F(HookMachine, ModeSeedsAndManagerEvents) {
  host.Add("s1", "c1");
  m->SeedMode("s1", "plan");
  EXPECT_EQ(m->Mode("s1"), "plan");
  m->SeedMode("s1", "default");
  EXPECT_EQ(m->Mode("s1"), "default");
  ASSERT_TRUE(Hook("SessionStart", {{"permission_mode", "acceptEdits"}}));
  m->SeedMode("s1", "plan");
  EXPECT_EQ(m->Mode("s1"), "acceptEdits");
  Record seat;
  seat.sid = "s2";
  seat.kind = "claude";
  seat.seat = true;
  seat.state = kStateRunning;
  seat.launch_mode = "default";
  Record ended = seat;
  ended.sid = "s3";
  ended.state = kStateEnded;
  EXPECT_EQ(m->SeedRecovered({seat, ended}), 1);
  EXPECT_EQ(m->Mode("s2"), "default");
  EXPECT_EQ(m->Mode("s3"), "");

  // "removed" releases a hold, reports it gone and forgets the session.
  away = true;
  base::Result<HookReply> out = HookReply{};
  auto t = HoldAsync(Bash("a"), &out);
  m->OnManagerEvent({"s1", "removed", ""});
  exec->RunPending();
  t.join();
  EXPECT_EQ(out->decision, "");
  EXPECT_EQ(Gones().back().reason, "session_ended");
  EXPECT_EQ(m->Mode("s1"), "");
}

// On a real tmux server with the stand-in agent: the trust question read off the real screen, then a
// hook that binds the session and reaches the records file.
TEST(HookMachineTmux, TrustOnTheRealScreenThenAHookReachesTheRecordsFile) {
  testing_wb::Fixture fx;
  auto cfg = fx.MakeConfig();
  cfg.watch_timeout = std::chrono::minutes(10);
  auto& mgr = fx.Open(cfg);
  auto m = NewMachine(mgr, MachineConfig{});
  Spec spec;
  spec.kind = "claude";
  spec.name = "agent";
  spec.grant_id = "g1";
  auto rec = mgr.Start(base::Context(), spec);
  ASSERT_TRUE(rec) << rec.error().Text();
  ASSERT_TRUE(fx.WaitScreen(rec->sid, "agent ready", 20s));
  ASSERT_TRUE(mgr.SendBytes(rec->sid, "trust\r"));
  // Probes run on output at most every 400 ms: a little more output lets a later one see the question.
  bool asked = false;
  for (int i = 0; i < 40 && !asked; ++i) {
    asked = fx.WaitState(rec->sid, "needs_you", 500ms);
    if (!asked) ASSERT_TRUE(mgr.SendBytes(rec->sid, "print tick\r"));
  }
  ASSERT_TRUE(asked);
  auto now = mgr.Get(rec->sid);
  EXPECT_EQ(now->needs, "trust");
  EXPECT_EQ(now->source, "tmux");
  EXPECT_EQ(now->confidence, "low");
  EXPECT_EQ(m->PromptGen(rec->sid), 1u);

  ASSERT_FALSE(rec->claude_session_id.empty());
  auto r = m->Handle(base::Context(), "SessionStart", rec->claude_session_id,
                     {{"source", "startup"}, {"permission_mode", "default"}}, "", "", false);
  ASSERT_TRUE(r);
  now = mgr.Get(rec->sid);
  EXPECT_EQ(now->state, "review");
  EXPECT_TRUE(now->watched);
  auto file = fx.RunOut({"cat", fx.ConfigDir() + "/workbench-sessions.json"});
  auto rows = nlohmann::json::parse(file);
  ASSERT_TRUE(rows.is_array());
  bool saved = false;
  for (const auto& row : rows) {
    if (row.value("sid", "") != rec->sid) continue;
    saved = row.value("state", "") == "review" && row.value("mode", "") == "default" &&
            row.value("watched", false);
  }
  EXPECT_TRUE(saved) << file;
  m->Close();
  fx.CloseManager();
}

// A figure, run by hand (--gtest_also_run_disabled_tests): from Approve to the held hook's return with
// the decision, inside the machine (the socket and quivctl add their own round trip on top).
TEST_F(HookMachine, DISABLED_HeldToDecisionFigure) {
  host.Add("s1", "c1");
  away = true;
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    base::Result<HookReply> out = HookReply{};
    std::chrono::steady_clock::time_point done;
    size_t before = Cards().size();
    std::thread t([&] {
      out = Hook("PermissionRequest", Bash("make " + std::to_string(i), "t" + std::to_string(i)));
      done = std::chrono::steady_clock::now();
    });
    {
      std::unique_lock<std::mutex> l(mu);
      ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return cards.size() > before; }));
    }
    Approval card = Cards().back();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(m->Approve(card.pending_id, card.digest, "phone"));
    t.join();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->decision, "allow");
    ms.push_back(std::chrono::duration<double, std::milli>(done - t0).count());
    ASSERT_TRUE(Hook("PostToolUse", Bash("make " + std::to_string(i), "t" + std::to_string(i))));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("held PermissionRequest, Approve to the hook's return: median %.3f ms, p99 %.3f ms (200)\n",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
}

}  // namespace
}  // namespace quiv::workbench
