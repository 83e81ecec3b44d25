// The consent over a real session manager on real tmux: the kill switch types Escape into working
// agent sessions only, and a terminal attached at the laptop is told apart from the daemon's own
// control client.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/consent/consent.h"
#include "testing/workbench/fixture.h"

namespace quiv::consent {
namespace {

using namespace std::chrono_literals;

// Stands in for the prompt side of the session manager. The queries answer as if no prompt, dialog
// or typing pause exists, so nothing on that side can hold back the Escape. Only ReleaseHolds
// keeps a trace, which the test reads back.
class NoPrompts final : public workbench::ConsentPrompts {
 public:
  void AckAlarm(const std::string&) override {}
  base::Status Approve(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::pair<std::string, bool> ChoicesNow(const std::string&) override { return {"", false}; }
  base::Status Deny(const std::string&, const std::string&, const std::string&) override { return {}; }
  bool DialogShowing(const std::string&) override { return false; }
  void ExpectCompanionText(const std::string&, const std::string&) override {}
  std::string Mode(const std::string&) const override { return ""; }
  std::pair<workbench::Approval, bool> PendingByID(const std::string&) const override { return {{}, false}; }
  std::vector<workbench::Approval> PendingPrompts(const std::string&) const override { return {}; }
  uint64_t PromptGen(const std::string&) const override { return 0; }
  void RefreshChoices(const std::string&) override {}
  // Records the reason and reports zero holds released, so the test can check both how often it
  // was called and with which word.
  int ReleaseHolds(const std::string& reason) override {
    released.push_back(reason);
    return 0;
  }
  bool TakeDialog(const std::string&) override { return false; }
  bool TypingPaused(const std::string&) const override { return false; }
  std::vector<std::string> released;
};

// Refuses every Take, so no step in this test can pass on the strength of a witness.
class NoWitness final : public Witness {
 public:
  bool Take(const std::string&, const std::string&, bool) override { return false; }
};

workbench::Spec Agent(const std::string& name) {
  workbench::Spec s;
  s.kind = "claude";
  s.name = name;
  s.grant_id = "g1";
  return s;
}

// Both agents must print their ready line before anything else happens; otherwise startup output
// could race with the screen checks below.
TEST(ConsentOnTmux, KillSwitchTypesEscapeOnlyIntoWorkingAgents) {
  testing_wb::Fixture fx;
  auto& m = fx.Open();
  auto working = m.Start(base::Context(), Agent("working"));
  auto idle = m.Start(base::Context(), Agent("idle"));
  ASSERT_TRUE(working && idle);
  ASSERT_TRUE(fx.WaitScreen(working->sid, "agent ready"));
  ASSERT_TRUE(fx.WaitScreen(idle->sid, "agent ready"));
  // The state is written straight into the record, so the test does not depend on the agent really
  // being busy. This field is the only difference set up between the two sessions.
  ASSERT_TRUE(m.Update(working->sid, [](workbench::Record& r) { r.state = "working"; }));
  ASSERT_TRUE(m.Update(idle->sid, [](workbench::Record& r) { r.state = "review"; }));

  NoPrompts prompts;
  ConsentConfig cfg;
  cfg.dir = fx.Root() + "/consent";
  cfg.clock = std::make_shared<clock::ManualClock>();
  cfg.witness = std::make_shared<NoWitness>();
  cfg.sessions = &m;
  cfg.prompts = &prompts;
  cfg.link = std::make_shared<NoPhones>();
  std::vector<std::string> hands;
  // Keeps the first argument of each call, so a second call or a changed reason would fail the
  // comparison below.
  cfg.pause_hands = [&](const std::string& why, const std::string&) { hands.push_back(why); };
  auto c = NewConsent(cfg);
  ASSERT_TRUE(c) << c.error();
  (*c)->Pause("all", "kill_switch");
  // The tty shows the Escape byte the agent got as "^[".
  EXPECT_TRUE(fx.WaitScreen(working->sid, "^["));
  // Taken after the wait on the working session, so the kill switch has already run by the time
  // the idle screen is read.
  auto other = m.Snapshot(idle->sid, 50);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->find("^["), std::string::npos) << *other;
  // Holds are released under the word "killed", while the hands callback still gets the reason
  // given to Pause, "kill_switch".
  EXPECT_EQ(prompts.released, std::vector<std::string>{"killed"});
  EXPECT_EQ(hands, std::vector<std::string>{"kill_switch"});
  auto rows = (*c)->AuditTail(0);
  // One pause gives one audit row, however many sessions it reaches.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event, "pause");
  (*c)->Close();
}

TEST(ConsentOnTmux, LocalClientIsATerminalAttachedAtTheLaptop) {
  testing_wb::Fixture fx;
  auto& m = fx.Open();
  auto s = m.Start(base::Context(), Agent("agent"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(fx.WaitScreen(s->sid, "agent ready"));
  // Both answers are false before the attach, so a later true must come from the client forked
  // below.
  EXPECT_FALSE(m.LocalClientAttached(s->sid));
  EXPECT_FALSE(m.LocalClientAttached("no-such-session"));

  // `tmux attach` in a terminal of its own, as a user at the laptop would run it.
  int master = -1;
  // The child needs a pseudo-terminal as its controlling terminal, since tmux will not attach
  // without one. The parent keeps the master end open until the client has been killed and reaped.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each session is reached through its own socket, named after its sid. TMUX is unset before
    // the exec because tmux refuses to attach from inside another session. If the exec fails,
    // _exit ends the child without running the test program's exit handlers.
    std::string sock = m.TmuxDir() + "/" + s->sid + ".sock";
    std::string bin = m.Tmux().path;
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("TMUX");
    ::execl(bin.c_str(), bin.c_str(), "-S", sock.c_str(), "attach", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool seen = false;
  // Polls for up to ten seconds and stops at the first true. The steady clock keeps a change of
  // wall time from stretching or cutting the wait.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !seen && std::chrono::steady_clock::now() < until;) {
    seen = m.LocalClientAttached(s->sid);
    if (!seen) std::this_thread::sleep_for(20ms);  // the client attaches on its own process's time
  }
  // An EXPECT rather than an ASSERT, so a failure still goes on to kill, reap and close the
  // client.
  EXPECT_TRUE(seen);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
}

}  // namespace
}  // namespace quiv::consent
