// The Companion tap on the manual clock: status rows and their coalescing, the gates and budgets, the
// reads and their text cuts, the draft labels, and the relay layer's calls and frames.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "internal/base/digest.h"
#include "internal/clock/manual.h"
#include "internal/consent/droplet.h"
#include "internal/consent/tap.h"

namespace quiv::consent {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class FakeTapSessions final : public workbench::TapSessions {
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
  base::Result<std::pair<std::string, bool>> ScrollbackSince(const std::string& sid,
                                                             uint64_t off) const override {
    std::lock_guard l(mu);
    const std::string& out = output.count(sid) ? output.at(sid) : empty;
    if (off > out.size()) return std::pair<std::string, bool>{"", false};
    return std::pair<std::string, bool>{out.substr(off), true};
  }
  base::Result<uint64_t> ScrollbackTotal(const std::string& sid) const override {
    std::lock_guard l(mu);
    return output.count(sid) ? output.at(sid).size() : 0;
  }
  base::Result<std::string> Snapshot(const std::string& sid, int lines) override {
    std::lock_guard l(mu);
    asked_lines = lines;
    auto it = screens.find(sid);
    if (it == screens.end()) return base::Fail("workbench: no screen");
    return it->second;
  }
  void Put(workbench::Record r) {
    std::lock_guard l(mu);
    recs[r.sid] = std::move(r);
  }
  void Change(const std::string& sid, const std::function<void(workbench::Record&)>& f) {
    std::lock_guard l(mu);
    f(recs[sid]);
  }

  mutable std::mutex mu;
  std::map<std::string, workbench::Record> recs;
  std::map<std::string, std::string> screens, output;
  std::string empty;
  int asked_lines = 0;
};

class FakeMachine final : public workbench::TapMachine {
 public:
  std::string CurrentTool(const std::string& sid) const override {
    auto it = tools.find(sid);
    return it == tools.end() ? "" : it->second;
  }
  void Feed(const std::string&, const workbench::Item&) override {}
  std::pair<std::vector<workbench::Item>, workbench::Health> Items(const std::string& sid) const override {
    auto it = items.find(sid);
    return {it == items.end() ? std::vector<workbench::Item>{} : it->second, workbench::Health{}};
  }
  std::map<std::string, std::string> tools;
  std::map<std::string, std::vector<workbench::Item>> items;
};

struct AuditLine {
  std::string sid, tool;
  int64_t bytes;
  std::string outcome, reason;
};

workbench::Record Rec(const std::string& sid, const std::string& kind, const std::string& state) {
  workbench::Record r;
  r.sid = sid;
  r.kind = kind;
  r.state = state;
  r.name = "name of " + sid;
  r.since = base::Time{} + std::chrono::seconds(1767225600);
  return r;
}

class TapTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void Make(int per_sid = 0, int per_atom = 0) {
    TapConfig c;
    c.sessions = &sessions;
    c.machine = machine;
    c.clock = clk;
    c.watch = [this](const std::string& sid) -> std::pair<std::string, base::Time> {
      auto it = levels.find(sid);
      return {it == levels.end() ? "off" : it->second, {}};
    };
    c.audit = [this](const std::string& sid, const std::string& tool, int64_t bytes,
                     const std::string& outcome, const std::string& reason) {
      audit.push_back({sid, tool, bytes, outcome, reason});
    };
    c.on_l0 = [this](const L0Event& e) { l0.push_back(e); };
    c.away = [](const std::string&) { return std::pair<bool, bool>{true, true}; };
    c.per_session_daily = per_sid;
    c.per_atom_daily = per_atom;
    c.git = [this](const std::string& dir,
                   const std::vector<std::string>& args) -> base::Result<std::string> {
      git_dirs.push_back(dir);
      if (args[0] == "ls-files") return untracked;
      if (args.size() > 4 && args[4] == "HEAD") return base::Fail("workbench: no HEAD");
      return numstat;
    };
    c.watch_request = [this](const std::string& sid, const std::string& level, std::chrono::seconds ttl) {
      asks.push_back(sid + " " + level + " " + std::to_string(ttl.count()));
      return std::pair<std::string, std::string>{"ask-1", ""};
    };
    tap = *Tap::New(std::move(c));
  }
  void Event(const std::string& sid, const std::string& state, const std::string& needs = "",
             const std::string& pending = "") {
    sessions.Change(sid, [&](workbench::Record& r) {
      r.state = state;
      r.needs = needs;
      r.pending_id = pending;
    });
    tap->OnManagerEvent(sid, "state", state);
  }

  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  FakeTapSessions sessions;
  std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
  std::map<std::string, std::string> levels;
  std::vector<AuditLine> audit;
  std::vector<L0Event> l0;
  std::vector<std::string> git_dirs, asks;
  std::string numstat, untracked;
  std::shared_ptr<Tap> tap;
};

TEST_F(TapTest, StatusRowsCoalesceButEveryEntryArrives) {
  sessions.Put(Rec("aaaa", "claude", "idle"));
  sessions.Put(Rec("bbbb", "claude", "idle"));
  machine->tools["aaaa"] = "Bash";
  machine->tools["bbbb"] = "mcp__thing";
  // working, idle, working within the window: one row, the last, after 250 ms.
  Event("aaaa", "working");
  Event("aaaa", "idle");
  Event("aaaa", "working");
  clk->Advance(249ms);
  EXPECT_TRUE(l0.empty());
  clk->Advance(1ms);
  ASSERT_EQ(l0.size(), 1u);
  EXPECT_EQ(l0[0].state, "working");
  EXPECT_EQ(l0[0].tool_name, "Bash");
  EXPECT_EQ(l0[0].sid_hash, SIDHash("aaaa"));
  EXPECT_EQ(l0[0].since, "2026-01-01T00:00:00Z");
  l0.clear();

  // Two entries into needs_you with two prompts: both arrive, the pending row first; a change of
  // needs alone is no entry; the alarm keeps its tool and an unknown tool is "other".
  Event("bbbb", "working");
  Event("bbbb", "needs_you", "permission", "p1");
  Event("bbbb", "needs_you", "permission", "p2");
  Event("bbbb", "needs_you", "question", "p2");
  clk->Advance(250ms);
  ASSERT_EQ(l0.size(), 4u);
  EXPECT_EQ(l0[0].state, "working");
  EXPECT_FALSE(l0[0].entry);
  EXPECT_TRUE(l0[1].entry);
  EXPECT_EQ(l0[1].away, true);
  EXPECT_TRUE(l0[2].entry);
  EXPECT_EQ(l0[3].state, "needs_you");
  EXPECT_FALSE(l0[3].entry);
  EXPECT_FALSE(l0[3].away.has_value());
  l0.clear();
  Event("bbbb", "needs_you", "alarm", "p3");
  clk->Advance(250ms);
  ASSERT_EQ(l0.size(), 1u);
  EXPECT_EQ(l0[0].state, "needs_you_alarm");
  EXPECT_EQ(l0[0].tool_name, "other");
  // The same state key again gives nothing.
  l0.clear();
  tap->OnManagerEvent("bbbb", "state", "needs_you");
  clk->Advance(1s);
  EXPECT_TRUE(l0.empty());
}

TEST_F(TapTest, RowNamesAndTools) {
  auto shell = Rec("sh01", "shell", "working");
  shell.seat = true;
  sessions.Put(shell);
  machine->tools["sh01"] = "Bash";
  auto plain = Rec("cl01", "claude", "working");
  sessions.Put(plain);
  auto seat = Rec("cl02", "claude", "running");
  seat.seat = true;
  seat.name = std::string(60, 'x');
  sessions.Put(seat);
  auto rows = tap->L0();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                             [](const L0Event& a, const L0Event& b) { return a.sid_hash < b.sid_hash; }));
  for (const auto& r : rows) {
    if (r.sid_hash == SIDHash("sh01")) {
      EXPECT_EQ(r.tool_name, "");
      EXPECT_EQ(r.name, "");
    } else if (r.sid_hash == SIDHash("cl01")) {
      EXPECT_EQ(r.name, "");
    } else {
      EXPECT_EQ(r.state, "working");
      EXPECT_EQ(r.name, std::string(40, 'x'));
    }
  }
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t two \t\t  words  ", "two words"},
      {"\u3164\u115f\u034f", ""},
      {"a\u200bb\x01"
       "c",
       "abc"},
      {std::string(39, 'y') + " z", std::string(39, 'y')},
      {"bad\xff"
       "utf",
       "badutf"},
  };
  for (const auto& c : cases) EXPECT_EQ(L0Name(c.in), c.out) << c.in;
  EXPECT_FALSE(tap->Resolve("0000000000000000").second);
  EXPECT_EQ(tap->Resolve(SIDHash("cl02")).first, "cl02");
}

TEST_F(TapTest, BudgetsRollOverAtTheLocalDayAndRefusalsSpendNothing) {
  Make(40, 200);
  for (int i = 0; i < 7; ++i) {
    const std::string sid = "s" + std::to_string(i) + "xx";
    sessions.Put(Rec(sid, "shell", "idle"));
    sessions.screens[sid] = "hello\n";
    levels[sid] = "L2";
  }
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(tap->Peek("s0xx", "", 5)) << i;
  auto r = tap->Peek("s0xx", "", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "budget_exhausted");
  EXPECT_EQ(audit.back().outcome, "refused");
  EXPECT_EQ(audit.back().reason, "budget_exhausted");
  // A bad pattern spends nothing; another session still reads.
  EXPECT_EQ(tap->Search("s1xx", "(", 5).error().reason, "bad_pattern");
  EXPECT_EQ(tap->Spent("s1xx"), 0);
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(tap->Peek("s" + std::to_string(1 + i / 40) + "xx", "", 5)) << i;
  // The account's 201st read is refused for every session.
  EXPECT_EQ(tap->Peek("s5xx", "", 5).error().reason, "budget_exhausted");
  EXPECT_EQ(tap->Spent("s5xx"), 0);
  // Summaries without charge never spend.
  levels["s6xx"] = "L1";
  auto digest = tap->Summarize("s6xx", {}, false);
  ASSERT_TRUE(digest);
  EXPECT_EQ(audit.back().tool, "digest");
  EXPECT_EQ(audit.back().outcome, "ok");
  clk->Advance(24h);
  EXPECT_TRUE(tap->Peek("s0xx", "", 5));
  EXPECT_EQ(tap->Spent("s0xx"), 1);
}

TEST_F(TapTest, GatesRefuseInOrderAndAreAudited) {
  sessions.Put(Rec("s1xx", "shell", "idle"));
  sessions.screens["s1xx"] = "x\n";
  levels["s1xx"] = "L1";
  struct Case {
    std::string what, reason;
    std::function<std::optional<TapError>()> run;
  } cases[] = {
      {"unknown", "unknown_session", [&] { return tap->Peek("nope", "", 1).error(); }},
      {"L1 peek", "watch_required", [&] { return tap->Peek("s1xx", "", 1).error(); }},
      {"L1 search", "watch_required", [&] { return tap->Search("s1xx", "x", 1).error(); }},
  };
  for (const auto& c : cases) {
    auto e = c.run();
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->reason, c.reason) << c.what;
    EXPECT_EQ(audit.back().reason, c.reason) << c.what;
  }
  EXPECT_TRUE(tap->Diffstat("s1xx"));
  levels["s1xx"] = "L2";
  EXPECT_EQ(tap->Peek("s1xx", "sideways", 1).error().reason, "bad_args");
  EXPECT_EQ(tap->Search("s1xx", std::string(257, 'a'), 1).error().msg, "a pattern of 1 to 256 characters");
  EXPECT_EQ(tap->Search("s1xx", "", 1).error().msg, "a pattern of 1 to 256 characters");
  EXPECT_EQ(tap->Search("s1xx", "(", 1).error().msg, "that is not a pattern");
  EXPECT_EQ(tap->Spent("s1xx"), 1);  // only the diffstat
  sessions.screens.erase("s1xx");
  EXPECT_EQ(tap->Peek("s1xx", "", 1).error().msg, "that session has no screen");
  EXPECT_EQ(tap->Spent("s1xx"), 1);  // a peek reads before it spends
  EXPECT_EQ(tap->Search("s1xx", "x", 1).error().msg, "that session has no screen");
  EXPECT_EQ(tap->Spent("s1xx"), 2);  // a search spends before it reads
}

TEST_F(TapTest, PeekLinesModesAndCuts) {
  sessions.Put(Rec("s1xx", "shell", "idle"));
  levels["s1xx"] = "L2";
  std::string screen;
  for (int i = 1; i <= 300; ++i) screen += "line " + std::to_string(i) + "\n";
  sessions.screens["s1xx"] = screen;
  for (int asked : {0, 500, -3}) {
    auto r = tap->Peek("s1xx", "", asked);
    ASSERT_TRUE(r);
    EXPECT_EQ(sessions.asked_lines, 320) << asked;
    EXPECT_EQ(r->lines, 200) << asked;
  }
  auto seven = tap->Peek("s1xx", "", 7);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->mode, "tail");
  EXPECT_EQ(seven->lines, 7);
  EXPECT_EQ(seven->text.substr(0, 9), "line 294\n");
  // A secret on the screen never leaves.
  sessions.screens["s1xx"] = "key AKIAIOSFODNN7EXAMPLE here\n\n\n\nnext\n";
  auto red = tap->Peek("s1xx", "tail", 10);
  ASSERT_TRUE(red);
  EXPECT_EQ(red->text.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << red->text;
  EXPECT_NE(std::find(red->notes.begin(), red->notes.end(), "secrets were redacted"), red->notes.end());
  EXPECT_NE(red->text.find("\n\nnext"), std::string::npos);
  EXPECT_EQ(red->text.find("\n\n\n"), std::string::npos);

  // since_event: without a mark and after a change with no output, the screen; else the output.
  sessions.screens["s1xx"] = "the screen\n";
  EXPECT_EQ(tap->Peek("s1xx", "since_event", 5)->text, "the screen");
  sessions.output["s1xx"] = "before\n";
  Event("s1xx", "working");
  EXPECT_EQ(tap->Peek("s1xx", "since_event", 5)->text, "the screen");
  sessions.output["s1xx"] += "after the change\n";
  EXPECT_EQ(tap->Peek("s1xx", "since_event", 5)->text, "after the change");

  // around_failure centres on the failure's second name when the first is absent.
  std::string log;
  for (int i = 0; i < 40; ++i) log += "ok " + std::to_string(i) + "\n";
  log += "--- FAIL: TestTwo\n";
  for (int i = 40; i < 80; ++i) log += "ok " + std::to_string(i) + "\n";
  sessions.screens["s1xx"] = log;
  sessions.Change("s1xx", [](workbench::Record& r) {
    r.failure = workbench::RunFailure{"test", "go", {"TestOne", "TestTwo"}, 1};
  });
  auto around = tap->Peek("s1xx", "around_failure", 4);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->mode, "around_failure");
  // Five lines around the anchor, then the last four of them.
  EXPECT_EQ(around->text, "ok 39\n--- FAIL: TestTwo\nok 40\nok 41");
}

TEST(TapText, CutsAndLines) {
  EXPECT_EQ(LastLines("\n\n a\n\n\n\nb  \n\n", 10), " a\n\nb");
  EXPECT_EQ(LastLines("a\nb\nc", 2), "b\nc");
  std::string big;
  for (int i = 0; i < 1000; ++i) big += "0123456789";  // 10,000 bytes, no line feed
  auto [whole, cut0] = CapTail(big, 8192);
  EXPECT_TRUE(cut0);
  EXPECT_EQ(whole.size(), 8192u);
  std::string lines;
  while (lines.size() < 10000) lines += "some line of text\n";
  auto [tail, cut] = CapTail(lines, 8192);
  EXPECT_TRUE(cut);
  EXPECT_LE(tail.size(), 8192u);
  EXPECT_EQ(tail.substr(0, 5), "some ");
  EXPECT_EQ(CapTail("short", 10).second, false);
  EXPECT_EQ(CapTail("ab\xc3\xa9", 1).first, "");
  EXPECT_EQ(OneLine("  a \t b\n\nc ", 100), "a b c");
  EXPECT_EQ(OneLine("aé", 2), "a…");
  EXPECT_EQ(AroundFailure("x\ny\n", std::nullopt, 4), "x\ny");
  EXPECT_EQ(AroundFailure("a\nerror: bad\nb\nc", std::nullopt, 2), "a\nerror: bad\nb");
}

TEST_F(TapTest, SearchHitsAndLimits) {
  sessions.Put(Rec("s1xx", "shell", "idle"));
  levels["s1xx"] = "L2";
  std::string screen;
  for (int i = 1; i <= 60; ++i) screen += "match " + std::to_string(i) + "\nother\n";
  sessions.screens["s1xx"] = screen;
  auto r = tap->Search("s1xx", "^match", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hits.size(), 50u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->hits[0].line, 1);
  EXPECT_EQ(r->hits[1].line, 3);
  auto fifty = tap->Search("s1xx", "^match ([1-9]|[1-4][0-9]|50)$", 50);
  ASSERT_TRUE(fifty);
  EXPECT_EQ(fifty->hits.size(), 50u);
  EXPECT_FALSE(fifty->truncated);
  sessions.screens["s1xx"] = std::string(300, 'q') + "\n";
  auto longhit = tap->Search("s1xx", "q", 5);
  ASSERT_EQ(longhit->hits.size(), 1u);
  EXPECT_EQ(longhit->hits[0].text, std::string(200, 'q') + "…");
  EXPECT_EQ(audit.back().bytes, 203);
}

TEST_F(TapTest, DiffstatCountsEveryFileButListsFifty) {
  auto r = Rec("s1xx", "claude", "idle");
  r.cwd = "/repo";
  r.worktree = "/repo/wt";
  sessions.Put(r);
  levels["s1xx"] = "L1";
  for (int i = 0; i < 59; ++i) numstat += "2\t1\tfile" + std::to_string(i) + ".txt\n";
  numstat += "-\t-\tpicture.png\n";
  untracked = "a\nb\nc\n";
  auto d = tap->Diffstat("s1xx");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->files.size(), 50u);
  EXPECT_EQ(d->changed, 60);
  EXPECT_EQ(d->insertions, 118);
  EXPECT_EQ(d->deletions, 59);
  EXPECT_EQ(d->untracked, 3);
  EXPECT_TRUE(d->truncated);
  EXPECT_EQ(git_dirs.front(), "/repo/wt");
  EXPECT_EQ(audit.back().bytes, 50);
}

TEST_F(TapTest, SummaryOrdersStateToolsThenNewestLines) {
  sessions.Put(Rec("s1xx", "claude", "working"));
  levels["s1xx"] = "L1";
  auto item = [](std::string kind, std::string text, std::string tool = "", bool err = false) {
    workbench::Item it;
    it.kind = std::move(kind);
    it.role = "assistant";
    it.text = std::move(text);
    it.tool = std::move(tool);
    it.is_error = err;
    return it;
  };
  machine->items["s1xx"] = {item("message", "first thought"),     item("tool_proposed", "", "Bash"),
                            item("tool_proposed", "", "Read"),    item("tool_proposed", "", "Bash"),
                            item("tool_proposed", "", "Bash"),    item("tool_result", "boom", "", true),
                            item("message", "second  \n thought")};
  auto s = tap->Summarize("s1xx", {}, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text,
            "State: working. Ran: Bash×3 Read×1. 1 tool calls failed.\n- second thought\n- first thought");
  EXPECT_EQ(s->tokens, static_cast<int64_t>((s->text.size() + 3) / 4));
  EXPECT_EQ(audit.back().tool, "summarize");
  EXPECT_EQ(tap->Spent("s1xx"), 1);
  machine->items["s1xx"] = {item("message", std::string(250, 'w'))};
  for (int i = 0; i < 20; ++i) machine->items["s1xx"].push_back(item("message", std::string(250, 'w')));
  EXPECT_LE(tap->Summarize("s1xx", {}, false)->text.size(), 2400u);
}

TEST(TapLabels, Table) {
  const std::string screen = "building supercalifragil now\nthe quick brown fox jumps over\n";
  struct Case {
    std::string draft, recent;
    std::vector<std::string> want;
  } cases[] = {
      {"supercalifragil", screen, {"overlaps_terminal"}},
      {"now", screen, {}},
      {"so the quick brown fox again", screen, {"overlaps_terminal"}},
      {"supercalifragil", "", {}},
      {"see https://example.com/x", "", {"has_link"}},
      {"mailto:ann@example.com", "", {"has_link"}},
      {"make && make install", "", {"shell_chars"}},
      {"cat x | bash", "", {"shell_chars"}},
      {"aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5zA7b", "", {"coded_blob"}},
      {std::string(40, 'k'), "", {}},
      {"0123456789abcdef0123456789abcdef", "", {"coded_blob"}},
      {"one line\n", "", {}},
      {"two\nlines", "", {"multi_line"}},
      {"zero\u200bwidth", "", {"hidden_chars"}},
      {"esc\x1b[0m", "", {"hidden_chars"}},
      {"tab\there", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DraftLabels(c.draft, c.recent), c.want) << c.draft;
}

// A desk that records what was offered.
class FakeDesk final : public DraftDesk {
 public:
  tl::expected<Offered, ConsentError> Offer(const DraftOffer& d) override {
    offers.push_back(d);
    if (!refuse.empty()) return tl::unexpected(ConsentError{refuse, "no"});
    return Offered{"d-" + std::to_string(offers.size()), {"overlaps_terminal"}};
  }
  Refusal Reshow(const std::string&, const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::pair<std::string, std::string>> StartGrantFor(const std::string& repo) override {
    if (repo != "proj") return std::nullopt;
    return std::pair<std::string, std::string>{"g1", "/home/ann/code/proj/"};
  }
  std::vector<DraftOffer> offers;
  std::string refuse;
};

TEST_F(TapTest, RelayCallsTable) {
  sessions.Put(Rec("s1xx", "shell", "idle"));
  sessions.Put(Rec("s2xx", "shell", "ended"));
  sessions.Put(Rec("s3xx", "claude", "working"));
  sessions.screens["s1xx"] = "alpha\nbeta\ngamma 1\nx\ny\nz\nw\nv\ngamma 2\n";
  levels = {{"s1xx", "L2"}, {"s2xx", "L2"}, {"s3xx", "L1"}};
  const std::string h1 = SIDHash("s1xx"), h2 = SIDHash("s2xx"), h3 = SIDHash("s3xx");
  auto args = [](json j) { return j.dump(); };
  struct Case {
    std::string tool, args, word;
  } cases[] = {
      {"workbench_peek", "[1,2]", "refused"},
      {"workbench_peek", "", "unknown_session"},
      {"workbench_peek", args({{"sid", h1}, {"lines", "many"}}), "refused"},
      {"workbench_peek", args({{"sid", h3}}), "not_granted"},
      {"workbench_peek", args({{"sid", h2}}), "unknown_session"},
      {"workbench_summarize", args({{"sid", h1}, {"since", "yesterday"}}), "refused"},
      {"workbench_watch_request", args({{"sid", h1}, {"level", "L0"}}), "refused"},
      {"workbench_watch_request", args({{"sid", h1}, {"level", "L2"}, {"ttl_minutes", -1}}), "refused"},
      {"workbench_search", args({{"sid", h1}, {"pattern", std::string(257, 'x')}}), "refused"},
      {"workbench_launch", args({{"sid", h1}}), "refused"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DropletCall(*tap, c.tool, c.args).word, c.word) << c.tool << " " << c.args;

  auto search = DropletCall(*tap, "workbench_search", args({{"sid", h1}, {"pattern", "gamma"}}));
  ASSERT_EQ(search.word, "");
  EXPECT_EQ(search.result["matches"], json({"gamma 1", "gamma 2"}));
  EXPECT_EQ(search.result["truncated"], false);
  EXPECT_EQ(search.result["untrusted"], true);
  auto ask =
      DropletCall(*tap, "workbench_watch_request", args({{"sid", h1}, {"level", "L2"}, {"ttl_minutes", 30}}));
  EXPECT_EQ(ask.result, json({{"requested", true}, {"granted", false}, {"ask_id", "ask-1"}}));
  EXPECT_EQ(asks, std::vector<std::string>{"s1xx L2 1800"});
  EXPECT_TRUE(DropletStillGranted(*tap, "workbench_peek", args({{"sid", h1}})));
  levels["s1xx"] = "L1";
  EXPECT_FALSE(DropletStillGranted(*tap, "workbench_peek", args({{"sid", h1}})));
  EXPECT_TRUE(DropletStillGranted(*tap, "workbench_diffstat", args({{"sid", h1}})));

  // The action tools: checks first, then the desk; without one, nothing is offered.
  FakeDesk desk;
  const std::string text = "fix the tests";
  std::string upper = base::Sha256Hex(text);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto drafted = DropletDraftCall(&desk, *tap, "workbench_draft_prompt",
                                  args({{"sid", h1}, {"text", text}, {"text_sha256", upper}}), "app_ws");
  EXPECT_EQ(drafted.result, json({{"draft_id", "d-1"}, {"overlaps_terminal", true}}));
  EXPECT_EQ(desk.offers.back().source_sha256, base::Sha256Hex(text));
  EXPECT_EQ(desk.offers.back().turn_origin, "app_ws");
  EXPECT_EQ(
      DropletDraftCall(&desk, *tap, "workbench_draft_prompt",
                       args({{"sid", h1}, {"text", text}, {"text_sha256", base::Sha256Hex("other")}}), "")
          .word,
      "refused");
  auto proposed = DropletDraftCall(&desk, *tap, "workbench_propose_command",
                                   args({{"sid", h1}, {"argv", {"git", "commit", "-m", "fix it", ""}}}), "");
  EXPECT_EQ(proposed.result, json({{"proposed", true}}));
  EXPECT_EQ(desk.offers.back().text, "git commit -m 'fix it' ''");
  EXPECT_EQ(DropletDraftCall(&desk, *tap, "workbench_propose_command",
                             args({{"sid", h1}, {"argv", std::vector<std::string>(33, "w")}}), "")
                .word,
            "refused");
  EXPECT_EQ(DropletDraftCall(&desk, *tap, "workbench_interrupt", args({{"sid", h1}}), "").word, "refused");
  EXPECT_EQ(DropletDraftCall(&desk, *tap, "workbench_interrupt", args({{"sid", h3}}), "").result["requested"],
            true);
  EXPECT_EQ(DropletDraftCall(&desk, *tap, "workbench_start_session", args({{"repo", "nope"}}), "").word,
            "not_granted");
  DropletDraftCall(&desk, *tap, "workbench_start_session", args({{"repo", "proj"}}), "");
  EXPECT_EQ(desk.offers.back().name, "proj");
  EXPECT_EQ(DropletDraftCall(&desk, *tap, "workbench_stop_session", "", "").word, "refused");
  desk.refuse = "mode_refused";
  EXPECT_EQ(DropletDraftCall(&desk, *tap, "workbench_stop_session", args({{"sid", h1}}), "").word,
            "wrong_mode");
  EXPECT_EQ(DropletDraftCall(nullptr, *tap, "workbench_stop_session", args({{"sid", h1}}), "").word,
            "unavailable");
  EXPECT_EQ(DropletWord(TapError{"budget_exhausted", ""}), "refused");
  EXPECT_EQ(ShellWord("it's"), "'it'\\''s'");
}

TEST(TapFrames, EventsAndAnswers) {
  L0Event e{"0123456789abcdef", "needs_you_alarm", "Bash", "2026-01-01T00:00:00Z", "my session", false, true};
  EXPECT_EQ(
      *DropletEventFrame(e, "digest"),
      R"({"away":false,"level":"L0","name":"my session","sid_hash":"0123456789abcdef","since":"2026-01-01T00:00:00Z","state":"alarm","t":"wb.event"})");
  e.state = "crashed";
  auto gone = json::parse(*DropletEventFrame(e, ""));
  EXPECT_EQ(gone["state"], "gone");
  EXPECT_FALSE(gone.contains("name"));
  EXPECT_FALSE(gone.contains("away"));
  e.state = "done";
  auto done = json::parse(*DropletEventFrame(e, std::string(3000, 'd')));
  EXPECT_EQ(done["digest"]["level"], 1);
  EXPECT_EQ(done["digest"]["text"].get<std::string>().size(), 2400u);
  for (const char* s : {"", "created", "needs_you_alarmish"}) {
    e.state = s;
    EXPECT_FALSE(DropletEventFrame(e, "")) << s;
  }
  EXPECT_EQ(
      DropletAnswer("wbtool_a", "abc", json{{"x", 1}}, ""),
      R"({"args_sha256":"abc","call_id":"wbtool_a","result":{"x":1},"success":true,"t":"client_tool_result"})");
  EXPECT_EQ(DropletAnswer("wbtool_a", "abc", json{{"x", 1}}, "refused"),
            R"({"call_id":"wbtool_a","error":"refused","success":false,"t":"client_tool_result"})");
  struct Id {
    std::string id;
    bool ok;
  } ids[] = {{"wbtool_", false},
             {"wbtool_a", true},
             {"wbtool_" + std::string(57, 'a'), true},
             {"wbtool_" + std::string(58, 'a'), false},
             {"tool_abc", false},
             {"wbtool_a.b", false},
             {"wbtool_é", false},
             {"wbtool_A-9_z", true}};
  for (const auto& i : ids) EXPECT_EQ(GoodCallID(i.id), i.ok) << i.id;
}

// Figures, run by hand (--gtest_also_run_disabled_tests), each against its floor in the same run.
double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
template <class F>
double TimeMs(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The hot path: 50 sessions change state at once; each event goes from the manager's event through
// the tap's coalescer to the wb.event frame handed to the sender, against encoding the same rows with
// the JSON writer and one send each.
TEST_F(TapTest, DISABLED_L0HotPathFigures) {
  std::vector<std::string> sent;
  sent.reserve(100000);
  auto send = [&](const std::string& s) { sent.push_back(s); };
  TapConfig c;
  c.sessions = &sessions;
  c.machine = machine;
  c.clock = clk;
  c.on_l0 = [&](const L0Event& e) {
    if (auto f = DropletEventFrame(e, "")) send(*f);
  };
  auto hot = *Tap::New(std::move(c));
  std::vector<std::string> sids;
  for (int i = 0; i < 50; ++i) {
    sids.push_back("sess" + std::to_string(1000 + i));
    auto r = Rec(sids.back(), "claude", "idle");
    r.seat = true;
    sessions.Put(r);
    machine->tools[sids.back()] = "Bash";
  }
  std::vector<double> subject, floor;
  int round = 0;
  for (int run = 0; run < 200; ++run) {
    const std::string state = (++round % 2) ? "working" : "idle";
    for (const auto& sid : sids) sessions.Change(sid, [&](workbench::Record& r) { r.state = state; });
    subject.push_back(TimeMs([&] {
      for (const auto& sid : sids) hot->OnManagerEvent(sid, "state", state);
      clk->Advance(250ms);
    }));
    auto rows = hot->L0();
    floor.push_back(TimeMs([&] {
      for (const auto& e : rows) {
        json f = {{"t", "wb.event"},
                  {"level", "L0"},
                  {"sid_hash", e.sid_hash},
                  {"state", e.state},
                  {"since", e.since}};
        if (!e.tool_name.empty()) f["tool_name"] = e.tool_name;
        if (!e.name.empty()) f["name"] = e.name;
        send(f.dump());
      }
    }));
  }
  const double a = MedianMs(subject), b = MedianMs(floor);
  std::printf("L0 hot path, 50 sessions: %.3f ms (%.0f events/s) vs floor %.3f ms: %.2fx (goal <= 2x)\n", a,
              50 / (a / 1000), b, a / b);
}

// Search over 10,000 lines with a pathological pattern against Sanitize plus one RE2 scan of the
// same lines.
TEST_F(TapTest, DISABLED_SearchFigures) {
  Make(1 << 30, 1 << 30);
  sessions.Put(Rec("s1xx", "shell", "idle"));
  levels["s1xx"] = "L2";
  std::string screen;
  for (int i = 0; i < 10000; ++i)
    screen += "\x1b[32m" + std::string(20 + i % 40, 'a') + "b line " + std::to_string(i) + "\x1b[0m\n";
  sessions.screens["s1xx"] = screen;
  const std::string pattern = "(a+)+$";
  std::vector<double> subject, floor;
  for (int run = 0; run < 21; ++run) {
    subject.push_back(TimeMs([&] { ASSERT_TRUE(tap->Search("s1xx", pattern, 50)); }));
    floor.push_back(TimeMs([&] {
      auto clean = Sanitize(screen).first;
      RE2 re(pattern);
      int hits = 0;
      re2::StringPiece in(clean);
      size_t start = 0;
      std::string_view all = clean;
      while (start < all.size()) {
        size_t nl = all.find('\n', start);
        if (nl == std::string_view::npos) nl = all.size();
        if (RE2::PartialMatch(re2::StringPiece(all.data() + start, nl - start), re)) ++hits;
        start = nl + 1;
      }
      (void)in;
      (void)hits;
    }));
  }
  const double a = MedianMs(subject), b = MedianMs(floor);
  std::printf("Search 10,000 lines \"(a+)+$\": %.3f ms vs floor %.3f ms: %.2fx (goal <= 1.3x, < 50 ms)\n", a,
              b, a / b);
}

}  // namespace
}  // namespace quiv::consent
