// The workbench families as the local server sees them: the contract's decoding, then the hook
// machine and the shell hooks, with the error texts the hook clients rely on; and the consent's
// unlock sheet.
#include "internal/families/workbench/workbench_family.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/clock/manual.h"
#include "internal/consent/consent.h"
#include "internal/families/consent/consent_family.h"
#include "internal/rpc/error.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;

// Records in memory, as the manager keeps them.
class Records : public workbench::Host, public workbench::ShellHost {
 public:
  std::vector<std::string> ClaudeSessionsAt(const std::string&) const override { return {}; }
  base::Result<workbench::Record> Get(const std::string& sid) const override {
    std::lock_guard<std::mutex> l(mu);
    auto it = recs.find(sid);
    if (it == recs.end()) return base::Fail(workbench::kErrNoSession);
    return it->second;
  }
  // A linear scan that also compares the kind, so a shell record carrying the same id would not
  // match. The flag, not the empty sid, says whether one was found.
  std::pair<std::string, bool> LookupClaude(const std::string& id) const override {
    std::lock_guard<std::mutex> l(mu);
    for (auto& [sid, r] : recs)
      if (r.kind == "claude" && r.claude_session_id == id) return {sid, true};
    return {"", false};
  }
  base::Status Rebind(const std::string&, const std::string&) override { return {}; }
  base::Result<std::string> Snapshot(const std::string&, int) override { return std::string(); }
  // The change runs with mu held. It must not call back into this object, because std::mutex is
  // not recursive. The returned record is a copy taken after the change.
  base::Result<workbench::Record> UpdateRecord(
      const std::string& sid, const std::function<void(workbench::Record&)>& change) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = recs.find(sid);
    if (it == recs.end()) return base::Fail(workbench::kErrNoSession);
    change(it->second);
    return it->second;
  }
  // Takes no lock of its own, since UpdateRecord does; locking here as well would deadlock.
  base::Status Update(const std::string& sid,
                      const std::function<void(workbench::Record&)>& change) override {
    auto r = UpdateRecord(sid, change);
    if (!r) return base::Fail(r.error());
    return {};
  }
  void Add(const std::string& sid, const std::string& kind, const std::string& state,
           const std::string& claude_id = "") {
    workbench::Record r;
    r.sid = sid;
    r.kind = kind;
    r.state = state;
    r.cwd = "/repo";
    r.claude_session_id = claude_id;
    std::lock_guard<std::mutex> l(mu);
    recs[sid] = r;
  }
  // Dereferences the result unchecked, so it is meant for sids that were added before.
  workbench::Record R(const std::string& sid) const { return *Get(sid); }

  // Mutable so that the const lookups can lock it.
  mutable std::mutex mu;
  std::map<std::string, workbench::Record> recs;
};

// Adds readable accessors to the harness's answer, so that one string comparison covers both
// families of errors.
struct Answer : familykit::Answer {
  // The reason word of a refusal of the system's own, else the JSON-RPC code.
  std::string Code() const {
    // Both conditions count: an application error with no problem attached still reads as its
    // number. "not_found" is a reason word, "-32602" a number.
    return error.code == rpc::kAppError && error.problem ? error.problem->reason : std::to_string(error.code);
  }
  std::string Message() const {
    return error.code == rpc::kAppError && error.problem ? error.problem->message : error.message;
  }
};

// Binds both families to one recording wire, over a real hook machine and real shell hooks whose
// records, clock and executor are test doubles. The three records give a running agent, a running
// shell and an ended shell, which are the states the refusals depend on. Call then sends requests
// through that same wire.
class WorkbenchFamilies : public ::testing::Test {
 protected:
  void SetUp() override {
    records_.Add("agent01", "claude", workbench::kStateRunning, "c-1");
    records_.Add("shell01", "shell", workbench::kStateRunning);
    records_.Add("shell02", "shell", workbench::kStateEnded);
    workbench::MachineConfig mc;
    mc.host = &records_;
    mc.clock = clk_;
    mc.executor = exec_;
    // Nobody counts as away, so a permission request is not held and its call can return within
    // the test.
    mc.away = [](const std::string&) { return false; };
    machine_ = workbench::Machine::New(&records_, mc);
    shell_ = std::make_shared<workbench::ShellHooks>(&records_, clk_);
    // The lambda owns a share of the wire and files each handler under its method name, which is
    // where Call finds it.
    Binder b([w = wire_](std::string m, rpc::Handler h) { w->Register(std::move(m), std::move(h)); }, keep_);
    // Both families are temporaries that die at the end of their statement; the handlers live on
    // through the pointers they captured. The null logger also takes the handler through its path
    // without logging.
    HookFamily(machine_, nullptr).Bind(b);
    ShellHookFamily(shell_).Bind(b);
  }
  void TearDown() override {
    machine_->Close();
    shell_->Close();
  }

  Answer Call(const std::string& method, const json& params, const std::string& kind) {
    familykit::CallOptions o;
    o.kind = kind;
    o.peer_verified = false;
    o.gate = false;  // the families alone, without a Node
    Answer a;
    // The harness returns the base type, so just the base part is assigned; the derived struct
    // adds functions and no data.
    static_cast<familykit::Answer&>(a) = familykit::FamilyHarness(nullptr, wire_).Call(method, params, o);
    return a;
  }

  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> exec_ = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<const int> keep_ = std::make_shared<const int>(0);
  // Declared before machine_ and shell_, which are given its address: members are destroyed in
  // reverse order, so the records outlive both.
  Records records_;
  std::shared_ptr<workbench::Machine> machine_;
  std::shared_ptr<workbench::ShellHooks> shell_;
  std::shared_ptr<core::RecordingWire> wire_ = std::make_shared<core::RecordingWire>();
};

// Runs a table of requests against one fixture. The cases share state, so their order matters: the
// checks after the loop read what the last case, the permission request, left on agent01.
TEST_F(WorkbenchFamilies, HookAnswersAndRefusals) {
  struct Case {
    const char* what;
    json params;
    std::string code;  // empty: a result
    std::string text;
    json result;
  };
  const std::vector<Case> cases = {
      {"a payload that is not an object",
       {{"hook", "Stop"}, {"session_id", "c-1"}, {"payload", json::array({1})}},
       "-32602",
       "invalid params: payload must be an object",
       nullptr},
      {"a null payload",
       {{"hook", "Stop"}, {"session_id", "c-1"}, {"payload", nullptr}},
       "-32602",
       "invalid params: payload must be an object",
       nullptr},
      {"no payload at all",
       {{"hook", "Stop"}, {"session_id", "c-1"}},
       "-32602",
       "invalid params: payload is required",
       nullptr},
      {"an unknown agent session",
       {{"hook", "Stop"}, {"session_id", "c-nobody"}, {"payload", json::object()}},
       "not_found",
       "no Workbench session has that Claude session id",
       nullptr},
      {"a hook name outside the contract",
       {{"hook", "Bogus"}, {"session_id", "c-1"}, {"payload", json::object()}},
       "-32602",
       "",
       nullptr},
      {"an observer",
       {{"hook", "SessionStart"}, {"session_id", "c-1"}, {"payload", {{"source", "startup"}}}},
       "",
       "",
       json::object()},
      // Nobody is away: the request returns at once without a decision, its card stays raised.
      {"a request nobody holds",
       {{"hook", "PermissionRequest"},
        {"session_id", "c-1"},
        {"payload", {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}}},
       "",
       "",
       json::object()},
  };
  for (const auto& c : cases) {
    auto a = Call("wb.hook", c.params, "hook");
    if (c.code.empty()) {
      ASSERT_TRUE(a.ok) << c.what << ": " << a.error.Text();
      EXPECT_EQ(a.result, c.result) << c.what;
      continue;
    }
    ASSERT_FALSE(a.ok) << c.what << ": " << a.result.dump();
    EXPECT_EQ(a.Code(), c.code) << c.what;
    // An empty text skips this check, for refusals whose wording comes from the contract and is
    // not pinned here.
    if (!c.text.empty()) EXPECT_EQ(a.Message(), c.text) << c.what;
  }
  // The request came back without a decision, yet the record still shows the question: it needs
  // the user and has a pending id.
  auto r = records_.R("agent01");
  EXPECT_TRUE(r.watched);
  EXPECT_EQ(r.state, "needs_you");
  EXPECT_EQ(r.needs, "permission");
  EXPECT_FALSE(r.pending_id.empty());
}

// Goes from refusals to a parked event and then to a live shell. The steps share one fixture, and
// the final precmd relies on the preexec just before it having put shell01 into the working state.
TEST_F(WorkbenchFamilies, ShellhookAnswersAndRefusals) {
  // Not a live shell, and an event the contract does not know.
  auto a = Call("wb.shellhook", {{"sid", "shell02"}, {"event", "preexec"}}, "shellhook");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.Code(), "not_found");
  EXPECT_EQ(a.Message(), "no live shell session has that id");
  // agent01 is running but is not a shell, and it gets the same text as the shell that has ended.
  a = Call("wb.shellhook", {{"sid", "agent01"}, {"event", "preexec"}}, "shellhook");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.Message(), "no live shell session has that id");
  // shell01 is live, so the refusal comes from the event name, and as a parameter error instead of
  // not_found.
  a = Call("wb.shellhook", {{"sid", "shell01"}, {"event", "chpwd"}}, "shellhook");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.Code(), "-32602");
  // A session nobody knows yet is parked, not refused.
  a = Call("wb.shellhook", {{"sid", "later01"}, {"event", "preexec"}}, "shellhook");
  ASSERT_TRUE(a.ok) << a.error.Text();
  EXPECT_EQ(a.result, json::object());
  // A live shell: a command and its prompt.
  a = Call("wb.shellhook", {{"sid", "shell01"}, {"event", "preexec"}}, "shellhook");
  ASSERT_TRUE(a.ok) << a.error.Text();
  EXPECT_EQ(records_.R("shell01").state, "working");
  // Exit code 1 takes the shell from working to review, and the code is kept with the record's
  // last command.
  a = Call("wb.shellhook", {{"sid", "shell01"}, {"event", "precmd"}, {"exit_code", 1}, {"duration_ms", 7}},
           "shellhook");
  ASSERT_TRUE(a.ok) << a.error.Text();
  auto r = records_.R("shell01");
  EXPECT_EQ(r.state, "review");
  EXPECT_EQ(r.source, "shellhook");
  ASSERT_TRUE(r.shell_last);
  EXPECT_EQ(r.shell_last->exit_code, 1);
}

// The consent's own callers, none of which this sheet reaches.
class SheetSessions final : public workbench::ConsentSessions {
 public:
  base::Result<workbench::Record> Get(const std::string&) const override {
    return base::Fail(workbench::kErrNoSession);
  }
  std::vector<workbench::Record> List() const override { return {}; }
  base::Status SendBytes(const std::string&, std::string_view) override { return {}; }
  base::Result<workbench::Record> Start(const base::Context&, const workbench::Spec&) override {
    return base::Fail("test: no start");
  }
  base::Status Stop(const std::string&) override { return {}; }
};
class SheetWitness final : public consent::Witness {
 public:
  bool Take(const std::string&, const std::string&, bool) override { return false; }
};

// The unlock sheet answers the time it opened in whole seconds, while its rows keep their fraction
// and so does the event that offered the sheet.
TEST_F(WorkbenchFamilies, UnlockSheetSinceInWholeSeconds) {
  // The process id keeps test processes that run side by side in separate directories; the removal
  // clears what an earlier run with the same id may have left.
  const std::string dir = ::testing::TempDir() + "wb-sheet-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  SheetSessions sessions;
  std::vector<std::pair<std::string, json>> events;
  consent::ConsentConfig cc;
  cc.dir = dir;
  cc.clock = clk_;
  cc.witness = std::make_shared<SheetWitness>();
  // A plain pointer to a local, as is the machine's below, so the consent has to be closed before
  // the test returns.
  cc.sessions = &sessions;
  cc.prompts = machine_.get();
  cc.link = std::make_shared<consent::NoPhones>();
  // Captures the local events by reference and collects every event, so the test can count them
  // and compare their data.
  cc.event = [&](const std::string& name, const json& data) { events.emplace_back(name, data); };
  auto made = consent::NewConsent(cc);
  ASSERT_TRUE(made) << made.error().Text();
  auto cons = *made;
  auto family = std::make_shared<ConsentFamily>(std::weak_ptr<core::Node>(), cons, nullptr, machine_,
                                                std::weak_ptr<HandsFamily>(), clk_);
  // A second binder on the same wire: the audit methods join the two that SetUp registered, and
  // Call reaches them all.
  Binder b([w = wire_](std::string m, rpc::Handler h) { w->Register(std::move(m), std::move(h)); }, keep_);
  family->BindAudit(b);

  // Set before the screen locks, because this moment becomes the sheet's start. The fraction
  // .482322464 is what the answer has to lose and the event has to keep.
  clk_->Set(*base::ParseRFC3339("2026-12-18T00:39:29.482322464Z"));
  family->ScreenLocked();
  // Asked while the screen is still locked: the sheet has its start but no rows.
  auto open = Call("wb.unlocksheet.get", json::object(), "face");
  ASSERT_TRUE(open.ok) << open.error.Text();
  EXPECT_EQ(open.result, (json{{"items", json::array()}, {"since", "2026-12-18T00:39:29Z"}}));
  // 29.482322464 s plus 2.25 s is 31.732322464 s, the time expected on the row recorded next.
  clk_->Advance(std::chrono::milliseconds(2250));
  cons->Rec("typed", "phone", "s1", "", 4, "ok", "");
  family->ScreenUnlocked();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (json{{"count", 1}, {"since", "2026-12-18T00:39:29.482322464Z"}}));
  auto sheet = Call("wb.unlocksheet.get", json::object(), "face");
  ASSERT_TRUE(sheet.ok) << sheet.error.Text();
  // Still the time of locking: neither the 2.25 s that passed nor the unlocking moved it.
  EXPECT_EQ(sheet.result["since"], "2026-12-18T00:39:29Z");
  ASSERT_EQ(sheet.result["items"].size(), 1u) << sheet.result.dump();
  EXPECT_EQ(sheet.result["items"][0]["at"], "2026-12-18T00:39:31.732322464Z");
  EXPECT_EQ(sheet.result["items"][0]["event"], "typed");
  // Closed before its directory is removed and before the locals it points to go out of scope.
  cons->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quiv::families
