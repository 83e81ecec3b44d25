// The shell wrapper's files and the shell hooks' state, on the manual clock; then real bash and zsh in
// a private tmux server, with a stand-in quivctl that records the calls it gets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "internal/clock/manual.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/shellhook.h"
#include "internal/workbench/shellwrap.h"
#include "internal/workbench/workbench_test_util.h"
#include "testing/workbench/fixture.h"

namespace quiv::workbench {
namespace {

// Uses lstat, so a symbolic link is judged itself and not its target. A path that cannot be read
// gives 0, which the tests below take to mean that the folder is gone. The mask drops the file
// type and keeps the permission bits with setuid, setgid and sticky.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh folder for one test. mkdtemp fills in the X characters of the local array and returns a
// pointer to it, so the name is copied into path before the array goes out of scope. The
// destructor removes the tree, also after a failed ASSERT, since that returns from the test body.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/wbsh.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// Checks what WrapShell returns and writes for zsh and bash, how the breaker time is printed in
// the files, which inputs are refused, and that RemoveShellWrap deletes just the folder of a valid
// id.
TEST(ShellWrap, FilesBreakersAndRefusals) {
  TempDir t;
  auto z = WrapShell(t.path, "/usr/bin/zsh", "abcd1234", "/opt/q/quivctl", 600);
  ASSERT_TRUE(z) << z.error();
  std::string dir = t.path + "/shellrc/abcd1234";
  EXPECT_EQ(z->dir, dir);
  // zsh gets no option naming the files: it finds them through ZDOTDIR in the environment. bash
  // has no such variable, so further down its argv carries --rcfile instead.
  EXPECT_EQ(z->argv, (std::vector<std::string>{"/usr/bin/zsh", "-l"}));
  EXPECT_EQ(z->env,
            (std::vector<std::string>{"QUIVLETS_WB_SID=abcd1234", "QUIVLETS_WB_QUIVCTL=/opt/q/quivctl",
                                      "ZDOTDIR=" + dir, "QUIVLETS_WB_ZDOTDIR=" + dir}));
  EXPECT_EQ(Mode(dir), 0700u);
  for (const char* f : {".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout"}) {
    EXPECT_EQ(Mode(dir + "/" + f), 0600u) << f;
    std::string text = ReadAll(dir + "/" + f);
    std::string head =
        std::string(f) == ".zshenv"
            ? "# Quivlets Node shell wrapper (generated). Your own .zshenv runs first.\n"
            : "# Quivlets Node shell wrapper (generated; deleted when the session stops). Your "
              "own files run first.\n";
    // rfind with position 0 can match at the start only, so this is a "starts with" check.
    EXPECT_EQ(text.rfind(head, 0), 0u) << f;
    // Neither the id nor the path of quivctl is written into a file.
    EXPECT_EQ(text.find("abcd1234"), std::string::npos) << f;
    EXPECT_EQ(text.find("/opt/q"), std::string::npos) << f;
  }
  // The breaker of 600 ms appears in the zsh file as seconds with three decimals. The bash file
  // holds whole milliseconds, as the table below shows.
  EXPECT_NE(ReadAll(dir + "/.zshrc").find("> 0.600 "), std::string::npos);

  // One input in milliseconds and the text expected in each shell's file: 2500 gives "2.500" for
  // zsh and "2500" for bash. Zero and negative values fall back to the default of 600.
  struct Case {
    int ms;
    std::string zsh, bash;
  } cases[] = {{600, "0.600", "600"}, {2500, "2.500", "2500"}, {0, "0.600", "600"}, {-3, "0.600", "600"}};
  // The two ids are the same in each round, so from the second round on WrapShell meets a folder
  // that exists already and has to replace the old value in it.
  for (const auto& c : cases) {
    auto zz = WrapShell(t.path, "/bin/zsh", "zzzz0001", "/q", c.ms);
    ASSERT_TRUE(zz);
    EXPECT_NE(ReadAll(zz->dir + "/.zshrc").find("> " + c.zsh + " "), std::string::npos) << c.ms;
    auto b = WrapShell(t.path, "/bin/bash", "bbbb0001", "/q", c.ms);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->argv, (std::vector<std::string>{"/bin/bash", "--rcfile", b->dir + "/bashrc", "-i"}));
    EXPECT_EQ(b->env, (std::vector<std::string>{"QUIVLETS_WB_SID=bbbb0001", "QUIVLETS_WB_QUIVCTL=/q"}));
    EXPECT_NE(ReadAll(b->dir + "/bashrc").find("_qv_b=" + c.bash + "\n"), std::string::npos) << c.ms;
  }

  // Each row spoils one input. The first four have a shell without a wrapper, then a quivctl path
  // that is relative, empty or holds a newline; these share one error text. The last three have an
  // id with a space, a parent reference or nothing in it, and get the other text.
  struct Bad {
    std::string shell, sid, quivctl, err;
  } bad[] = {
      {"/usr/bin/fish", "abcd1234", "/q", "workbench: no shell wrapper for this shell"},
      {"/bin/bash", "abcd1234", "bin/quivctl", "workbench: no shell wrapper for this shell"},
      {"/bin/bash", "abcd1234", "", "workbench: no shell wrapper for this shell"},
      {"/bin/bash", "abcd1234", "/q\nx", "workbench: no shell wrapper for this shell"},
      {"/bin/bash", "ab cd", "/q", "workbench: bad session id for the shell wrapper"},
      {"/bin/bash", "..", "/q", "workbench: bad session id for the shell wrapper"},
      {"/bin/bash", "", "/q", "workbench: bad session id for the shell wrapper"},
  };
  for (const auto& b : bad) {
    auto r = WrapShell(t.path, b.shell, b.sid, b.quivctl, 600);
    ASSERT_FALSE(r) << b.shell << " " << b.sid;
    EXPECT_EQ(r.error().Text(), b.err);
  }

  // A removal of an id outside the pattern touches nothing; a good one takes the folder.
  RemoveShellWrap(t.path + "/shellrc", "..");
  // Joined under shellrc, ".." would name the run folder itself, so a removal that took it would
  // delete the wrapper folder too. The mode still being 0700 shows that nothing was removed.
  RemoveShellWrap(t.path, "..");
  EXPECT_EQ(Mode(dir), 0700u);
  RemoveShellWrap(t.path, "abcd1234");
  EXPECT_EQ(Mode(dir), 0u);
}

// The manager as the shell hooks see it.
class FakeHost : public ShellHost {
 public:
  // Returns a copy taken under the lock, so a caller can keep the record while other calls change
  // the stored one.
  base::Result<Record> Get(const std::string& sid) const override {
    std::lock_guard<std::mutex> l(mu);
    auto it = recs.find(sid);
    if (it == recs.end()) return base::Fail("workbench: no such session");
    return it->second;
  }
  // The change runs with mu held, so it must not call back into this host: the mutex is not
  // recursive. The updates counter rises for each call that finds the session, even if the change
  // leaves the record as it was, and the tests use it to count writes.
  base::Status Update(const std::string& sid, const std::function<void(Record&)>& change) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = recs.find(sid);
    if (it == recs.end()) return base::Fail("workbench: no such session");
    change(it->second);
    ++updates;
    return {};
  }
  // Stores a running record and replaces one with the same id. A test that needs the output
  // fallback passes wrapped as false.
  void Add(const std::string& sid, const std::string& kind = "shell", bool wrapped = true) {
    std::lock_guard<std::mutex> l(mu);
    Record r;
    r.sid = sid;
    r.kind = kind;
    r.state = kStateRunning;
    r.wrapped = wrapped;
    recs[sid] = r;
  }
  // For ids that were added before: there is no check for a missing session ahead of value().
  Record At(const std::string& sid) { return Get(sid).value(); }
  mutable std::mutex mu;
  std::map<std::string, Record> recs;
  int updates = 0;
};

// The member order matters. hooks is built from the address of host and from clk, so it comes
// last; being last, it is also destroyed first, and its destructor closes it while the host still
// exists.
struct Hooks {
  Hooks() : clk(std::make_shared<clock::ManualClock>(base::ParseRFC3339("2026-03-01T00:00:00Z").value())) {}
  std::shared_ptr<clock::ManualClock> clk;
  FakeHost host;
  ShellHooks hooks{&host, clk};
};

// 64 characters, the length of a SHA-256 digest written in hex.
const std::string kSha(64, 'a');

// Follows a command from preexec to precmd, then a precmd with no preexec before it, then the
// calls that are refused.
TEST(ShellHooks, HooksSetStateAndSummary) {
  Hooks h;
  h.host.Add("s1");
  ASSERT_TRUE(h.hooks.Handle("s1", "preexec", std::nullopt, std::nullopt, kSha));
  auto r = h.host.At("s1");
  EXPECT_EQ(r.state, "working");
  EXPECT_EQ(r.source, "shellhook");
  EXPECT_EQ(r.confidence, "medium");
  EXPECT_FALSE(r.shell_last);
  // The manual clock moves by 1234 ms between the two events, while the precmd below reports 99
  // ms. The difference shows which of the two ends up in the summary.
  h.clk->Advance(std::chrono::milliseconds(1234));
  ASSERT_TRUE(h.hooks.Handle("s1", "precmd", 1, 99, ""));
  r = h.host.At("s1");
  EXPECT_EQ(r.state, "review");
  ASSERT_TRUE(r.shell_last);
  EXPECT_EQ(r.shell_last->exit_code, 1);
  EXPECT_EQ(r.shell_last->duration_ms, 1234) << "the daemon's own measure wins over the client's";
  EXPECT_EQ(r.shell_last->command_sha256, kSha);
  // The state went from working to review at this instant, so since was set anew. An event that
  // leaves the state as it is keeps the old time.
  EXPECT_EQ(r.since, h.clk->Now());

  // A precmd alone: with a code, the client's duration (capped, code outside 0-255 counted as 0);
  // with neither, no summary.
  struct Case {
    // What the client sends, whether a summary is expected, and its values. In the second row the
    // code 300 becomes 0 and 864000000 ms (ten days) is cut to 604800000 ms (seven days). In the
    // third, the negative duration becomes 0.
    std::optional<int64_t> code, ms;
    bool summary;
    int want_code;
    int64_t want_ms;
  } cases[] = {{2, 40, true, 2, 40},
               {300, 864000000, true, 0, 604800000},
               {-1, -5, true, 0, 0},
               {std::nullopt, 40, false, 0, 0}};
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case, so no earlier preexec has left a start time that would take the
    // place of the client's duration.
    std::string sid = "p" + std::to_string(n++) + "xx";
    h.host.Add(sid);
    ASSERT_TRUE(h.hooks.Handle(sid, "precmd", c.code, c.ms, ""));
    auto rec = h.host.At(sid);
    // The state turns to review in all four cases, also in the last one, where neither a start nor
    // an exit code is there to make a summary from.
    EXPECT_EQ(rec.state, "review");
    ASSERT_EQ(rec.shell_last.has_value(), c.summary) << sid;
    if (!c.summary) continue;
    EXPECT_EQ(rec.shell_last->exit_code, c.want_code) << sid;
    EXPECT_EQ(rec.shell_last->duration_ms, c.want_ms) << sid;
    EXPECT_EQ(rec.shell_last->command_sha256, "");
  }

  auto bad = h.hooks.Handle("s1", "chpwd", std::nullopt, std::nullopt, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "workbench: bad shell event");
  h.host.Add("a1", "claude");
  // A precmd is valid in itself, but this record's kind is not "shell". The same error comes back
  // below for a shell that has ended.
  EXPECT_TRUE(h.hooks.Handle("a1", "precmd", 0, 0, "").error().Is(kErrNotLiveShell));
  h.host.recs["s1"].state = kStateEnded;
  EXPECT_TRUE(h.hooks.Handle("s1", "preexec", std::nullopt, std::nullopt, "").error().Is(kErrNotLiveShell));
}

// Checks the limit of events per second, then the parking of events that arrive before their
// session is known to the host.
TEST(ShellHooks, RateWindowAndParking) {
  Hooks h;
  h.host.Add("s1");
  // The manual clock stands still during the loop, so all 100 events fall into one window and just
  // reach the limit.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(h.hooks.Handle("s1", "preexec", std::nullopt, std::nullopt, ""));
  EXPECT_EQ(h.host.updates, 100);
  // The dropped event still reports success, so the caller cannot tell. What shows the drop is
  // that the host got no update and the state stays working.
  ASSERT_TRUE(h.hooks.Handle("s1", "precmd", 0, 0, ""));
  EXPECT_EQ(h.host.updates, 100) << "the 101st event in a second is dropped";
  EXPECT_EQ(h.host.At("s1").state, "working");
  // Exactly one second is enough, because the window is renewed once its age is one second or
  // more.
  h.clk->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(h.hooks.Handle("s1", "precmd", 0, 0, ""));
  EXPECT_EQ(h.host.At("s1").state, "review");

  // Before the session exists: parked, replayed at "created" within 5 s, dropped after that.
  ASSERT_TRUE(h.hooks.Handle("new1", "preexec", std::nullopt, std::nullopt, kSha));
  ASSERT_TRUE(h.hooks.Handle("old1", "preexec", std::nullopt, std::nullopt, kSha));
  // The second count is the number of parked sessions, not of parked events.
  EXPECT_EQ(h.hooks.Counts().second, 2u);
  // Both were parked at the same instant. new1 is created at 4 s, within the limit of 5 s, and is
  // replayed. old1 is created 2 s later, at 6 s, so its event is thrown away and the record keeps
  // its first state.
  h.clk->Advance(std::chrono::seconds(4));
  h.host.Add("new1");
  h.hooks.OnManagerEvent("new1", "created", "running");
  EXPECT_EQ(h.host.At("new1").state, "working");
  h.clk->Advance(std::chrono::seconds(2));
  h.host.Add("old1");
  h.hooks.OnManagerEvent("old1", "created", "running");
  EXPECT_EQ(h.host.At("old1").state, "running");
  // The expired entry is gone as well: it is taken out of the map before its age is looked at.
  EXPECT_EQ(h.hooks.Counts().second, 0u);
  // At most four events are kept for one session.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(h.hooks.Handle("late", i % 2 ? "precmd" : "preexec", i, 0, ""));
  // Of the six events sent the first four are kept, and the replay turns each into one update of
  // the record. That makes the difference of 4 below.
  h.host.Add("late");
  int before = h.host.updates;
  h.hooks.OnManagerEvent("late", "created", "running");
  EXPECT_EQ(h.host.updates - before, 4);
}

// Covers shells whose hooks have not spoken: output means working, and a quiet stretch means
// review. Then it checks that one hook event ends this, and that ended or removed sessions are
// dropped.
TEST(ShellHooks, OutputFallbackAndForget) {
  Hooks h;
  h.host.Add("s1", "shell", false);
  h.hooks.NoteOutput("s1");
  auto r = h.host.At("s1");
  EXPECT_EQ(r.state, "working");
  EXPECT_EQ(r.source, "tmux");
  EXPECT_EQ(r.confidence, "low");
  // Output comes at 0 s and 1 s and the quiet limit is 1.5 s. The timer set at 0 s fires at 1.5 s,
  // finds 0.5 s of quiet and waits 1 s more. So the state is still working at 2.4 s and turns to
  // review at 2.5 s.
  h.clk->Advance(std::chrono::seconds(1));
  h.hooks.NoteOutput("s1");
  EXPECT_EQ(h.host.updates, 1) << "working once, not on every chunk";
  h.clk->Advance(std::chrono::milliseconds(1400));
  EXPECT_EQ(h.host.At("s1").state, "working") << "quiet counts from the last chunk";
  h.clk->Advance(std::chrono::milliseconds(100));
  r = h.host.At("s1");
  EXPECT_EQ(r.state, "review");
  EXPECT_EQ(r.source, "tmux");
  h.hooks.NoteOutput("s1");
  EXPECT_EQ(h.host.At("s1").state, "working");
  // One hook switches the session to its hooks for good.
  ASSERT_TRUE(h.hooks.Handle("s1", "precmd", 0, std::nullopt, ""));
  EXPECT_EQ(h.host.At("s1").state, "review");
  // The output and the 5 s that follow must not add a single update: the hook event stopped the
  // quiet timer and marked the session as hooked.
  int before = h.host.updates;
  h.hooks.NoteOutput("s1");
  h.clk->Advance(std::chrono::seconds(5));
  EXPECT_EQ(h.host.updates, before);
  EXPECT_EQ(h.host.At("s1").state, "review");
  // Agents and ended shells are not judged from output.
  h.host.Add("a1", "claude");
  h.hooks.NoteOutput("a1");
  EXPECT_EQ(h.host.At("a1").state, "running");

  // Only s1 is tracked. The output of a1 was turned away by its kind before an entry was made for
  // it.
  EXPECT_EQ(h.hooks.Counts().first, 1u);
  h.hooks.OnManagerEvent("s1", "state", "ended");
  EXPECT_EQ(h.hooks.Counts().first, 0u);
  h.host.Add("s2", "shell", false);
  h.hooks.NoteOutput("s2");
  h.hooks.OnManagerEvent("s2", "removed", "");
  EXPECT_EQ(h.hooks.Counts().first, 0u);
  h.clk->Advance(std::chrono::seconds(5));
  EXPECT_EQ(h.host.At("s2").state, "working") << "a forgotten session's quiet timer is stopped";
}

// A stand-in quivctl: each call appends "<args>|<standard input of a preexec>" as one line; a
// "slow" file in the home makes every call take a second.
const char* kLogger = R"(#!/bin/sh
if [ -e "$HOME/slow" ]; then sleep 1; fi
if [ "$2" = preexec ]; then in=$(cat); else in=; fi
printf '%s|%s\n' "$*" "$in" >> "$HOME/calls.log"
)";

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(path));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Waits for a line of the log that starts with `prefix`; gives it, or empty at the deadline.
std::string WaitCall(testing_wb::Fixture& fx, const std::string& sid, const std::string& prefix,
                     size_t from = 0) {
  std::string found;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the log for up to 10 seconds. The steady clock is used so that a change of the system
  // time cannot shorten or stretch the wait.
  while (std::chrono::steady_clock::now() < end) {
    auto lines = Lines(fx.Home() + "/calls.log");
    // Starts at `from`, so a caller that noted the number of lines before it sent a command cannot
    // be given an older call with the same prefix.
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return lines[i];
    }
    // Output of the pane wakes the wait; the prompt is drawn after the hook has run.
    fx.WaitScreen(sid, "never-on-screen", std::chrono::milliseconds(100));
  }
  return found;
}

// Runs a real bash through the wrapper. The user's profile, .bashrc, DEBUG trap and PROMPT_COMMAND
// each leave a trace in the home folder, so the test can tell whether they still ran beside the
// hooks.
TEST(TrackedShell, BashWrapperKeepsTheUsersFiles) {
  testing_wb::Fixture fx;
  fx.WriteFile(fx.Quivctl(), kLogger);
  // This profile sources .bashrc itself, as many do. If the wrapper then sourced it again,
  // rc.count would get a second line.
  fx.WriteFile(fx.Home() + "/.bash_profile", "export WB_PROFILE_RAN=1\n. \"$HOME/.bashrc\"\n");
  fx.WriteFile(fx.Home() + "/.bashrc",
               "[[ $- == *i* ]] && echo rc >> \"$HOME/rc.count\"\n"
               "trap 'echo dbg >> \"$HOME/dbg.log\"' DEBUG\n"
               "PROMPT_COMMAND=('echo pc >> \"$HOME/pc.log\"')\nPS1='bash$ '\n");
  auto& m = fx.Open();
  auto r = m.Start(base::Context(), Spec{"shell", "sh", "g1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->wrapped);
  std::string dir = fx.RunDir() + "/shellrc/" + r->sid;
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/bashrc"), 0600u);
  // The first precmd shows that the shell has finished its startup and reached a prompt. Taking
  // the mark before that could count a startup call as part of the command.
  ASSERT_FALSE(WaitCall(fx, r->sid, "shellhook precmd --exit 0").empty())
      << ReadAll(fx.Home() + "/calls.log");
  size_t mark = Lines(fx.Home() + "/calls.log").size();
  ASSERT_TRUE(m.SendBytes(r->sid, "false\r"));
  // The logged line is the arguments, a bar and the standard input. The match therefore shows that
  // the command text travels on standard input and not as an argument.
  EXPECT_EQ(WaitCall(fx, r->sid, "shellhook preexec", mark), "shellhook preexec|false");
  std::string done = WaitCall(fx, r->sid, "shellhook precmd --exit 1 --ms ", mark);
  ASSERT_FALSE(done.empty()) << ReadAll(fx.Home() + "/calls.log");
  auto lines = Lines(fx.Home() + "/calls.log");
  // One preexec and one precmd for the command: the user's prompt command is not a typed command.
  EXPECT_EQ(lines.size(), mark + 2) << ReadAll(fx.Home() + "/calls.log");
  EXPECT_EQ(Lines(fx.Home() + "/rc.count").size(), 1u) << "a profile that sources .bashrc gets it once";
  EXPECT_FALSE(Lines(fx.Home() + "/dbg.log").empty()) << "the user's DEBUG trap still runs";
  EXPECT_FALSE(Lines(fx.Home() + "/pc.log").empty()) << "the user's PROMPT_COMMAND still runs";
  // The screen also shows the typed line, but with the variable names in it. The expected text can
  // come only from the shell's expansion, which proves that both variables are set inside the
  // shell.
  ASSERT_TRUE(m.SendBytes(r->sid, "echo \"[$WB_PROFILE_RAN][$QUIVLETS_WB_SID]\"\r"));
  EXPECT_TRUE(fx.WaitScreen(r->sid, "[1][" + r->sid + "]"));

  // After one call slower than the breaker every call pauses for 30 s.
  fx.WriteFile(fx.Home() + "/slow", "");
  // From here each call sleeps for a second, longer than the breaker of 600 ms. The mark is taken
  // first, so that the calls logged by the three commands below can be counted.
  mark = Lines(fx.Home() + "/calls.log").size();
  // The typed line itself contains "one-done", so the wait asks for it at the start of a screen
  // line, where only the output has it.
  ASSERT_TRUE(m.SendBytes(r->sid, "true; echo one-done\r"));
  ASSERT_TRUE(fx.WaitScreen(r->sid, "\none-done"));
  // The sum keeps the typed line apart from the result: the command shows $((6*7)) and only its
  // output shows 42.
  ASSERT_TRUE(m.SendBytes(r->sid, "echo two-$((6*7))\r"));
  ASSERT_TRUE(fx.WaitScreen(r->sid, "two-42"));
  ASSERT_TRUE(m.SendBytes(r->sid, "echo three-$((6*7))\r"));
  ASSERT_TRUE(fx.WaitScreen(r->sid, "three-42"));
  // The slow preexec itself is logged; its precmd and both later commands are skipped.
  EXPECT_EQ(Lines(fx.Home() + "/calls.log").size(), mark + 1) << ReadAll(fx.Home() + "/calls.log");

  ASSERT_TRUE(m.Stop(r->sid));
  EXPECT_EQ(Mode(dir), 0u) << "the wrapper folder goes with the session";
}

// bash 3.2 (macOS) has no EPOCHREALTIME and its clock steps once a second: the breaker is raised to
// 2,000 ms, so a call of one second does not pause the hooks.
TEST(TrackedShell, BashWithoutEpochRealtimeRaisesTheBreaker) {
  testing_wb::Fixture fx;
  fx.WriteFile(fx.Quivctl(), kLogger);
  // In bash, unsetting EPOCHREALTIME takes away its special meaning for the rest of the shell's
  // life, so a newer bash behaves here like one that lacks it.
  fx.WriteFile(fx.Home() + "/.bash_profile", "unset EPOCHREALTIME\nPS1='bash$ '\n");
  auto& m = fx.Open();
  auto r = m.Start(base::Context(), Spec{"shell", "old", "g1"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(WaitCall(fx, r->sid, "shellhook precmd --exit 0").empty())
      << ReadAll(fx.Home() + "/calls.log");
  fx.WriteFile(fx.Home() + "/slow", "");
  size_t mark = Lines(fx.Home() + "/calls.log").size();
  ASSERT_TRUE(m.SendBytes(r->sid, "true\r"));
  // This command's calls are already slow. With the breaker at 600 ms, they would have paused the
  // hooks and the next command would leave no precmd in the log.
  ASSERT_FALSE(WaitCall(fx, r->sid, "shellhook precmd --exit 0 --ms ", mark).empty());
  mark = Lines(fx.Home() + "/calls.log").size();
  ASSERT_TRUE(m.SendBytes(r->sid, "false\r"));
  EXPECT_FALSE(WaitCall(fx, r->sid, "shellhook precmd --exit 1 --ms ", mark).empty())
      << "a one-second call is below the raised breaker\n"
      << ReadAll(fx.Home() + "/calls.log");
  // The generated file still says 600, so the raise to 2,000 ms happens in the running shell and
  // not when the file is written.
  EXPECT_NE(ReadAll(fx.RunDir() + "/shellrc/" + r->sid + "/bashrc").find("_qv_b=600\n"), std::string::npos);
}

// Runs a real zsh whose .zshenv moves ZDOTDIR to another folder. The wrapper uses ZDOTDIR for its
// own files, so the test checks that the user's files are read from the new place, in the right
// order, and that the user sees their own value.
TEST(TrackedShell, ZshWrapperFollowsTheUsersZdotdir) {
  if (access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  testing_wb::Fixture fx;
  fx.WriteFile(fx.Quivctl(), kLogger);
  std::string zd = fx.Home() + "/zd";
  mkdir(zd.c_str(), 0700);
  // HISTFILE is set from ZDOTDIR before ZDOTDIR itself changes. The check further down still
  // expects the history file in the user's new folder.
  fx.WriteFile(fx.Home() + "/.zshenv", "HISTFILE=\"$ZDOTDIR/.hist\"\nZDOTDIR=\"$HOME/zd\"\n");
  for (const char* f : {".zprofile", ".zshrc", ".zlogin", ".zlogout"}) {
    fx.WriteFile(zd + "/" + f, std::string("echo ") + f + " >> \"$HOME/zfiles.log\"\n");
  }
  // Replaces the .zshrc from the loop with one that also sets a prompt. zsh prints the doubled
  // percent sign as a single one.
  fx.WriteFile(zd + "/.zshrc", "echo .zshrc >> \"$HOME/zfiles.log\"\nPS1='zsh%% '\n");
  auto cfg = fx.MakeConfig();
  cfg.shell = "/usr/bin/zsh";
  auto& m = fx.Open(cfg);
  auto r = m.Start(base::Context(), Spec{"shell", "z", "g1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->wrapped);
  ASSERT_FALSE(WaitCall(fx, r->sid, "shellhook precmd --exit 0").empty())
      << ReadAll(fx.Home() + "/calls.log");
  size_t mark = Lines(fx.Home() + "/calls.log").size();
  ASSERT_TRUE(m.SendBytes(r->sid, "false\r"));
  EXPECT_EQ(WaitCall(fx, r->sid, "shellhook preexec", mark), "shellhook preexec|false");
  EXPECT_FALSE(WaitCall(fx, r->sid, "shellhook precmd --exit 1 --ms ", mark).empty())
      << ReadAll(fx.Home() + "/calls.log");
  // The third part prints "unset" only if the variable does not exist at all, so the wrapper must
  // have removed its helper variable by the time of the prompt.
  ASSERT_TRUE(m.SendBytes(r->sid, "echo \"<$ZDOTDIR><$HISTFILE><${QUIVLETS_WB_ZDOTDIR-unset}>\"\r"));
  EXPECT_TRUE(fx.WaitScreen(r->sid, "<" + zd + "><" + zd + "/.hist><unset>"));
  ASSERT_TRUE(m.SendBytes(r->sid, "exit\r"));
  // tmux sometimes marks the pane dead without its status; then the manager can only say "crashed".
  bool ended = false;
  // Gives the end of the pane about 5 s, in 50 steps of 100 ms, and accepts either of the two
  // final states.
  for (int i = 0; i < 50 && !ended; ++i) {
    ended =
        fx.WaitState(r->sid, "ended", std::chrono::milliseconds(100)) || m.Get(r->sid)->state == "crashed";
  }
  ASSERT_TRUE(ended) << m.Get(r->sid)->state;
  // A plain exit passes on the status of the last command, here an echo and not the earlier false.
  // An unknown code counts as 0, which lets the "crashed" case through.
  EXPECT_NE(m.Get(r->sid)->exit_code.value_or(0), 1);
  // The first two are the manager's login PATH query (a non-interactive login shell).
  EXPECT_EQ(ReadAll(fx.Home() + "/zfiles.log"), ".zprofile\n.zlogin\n.zprofile\n.zshrc\n.zlogin\n.zlogout\n");
  EXPECT_EQ(Mode(fx.RunDir() + "/shellrc/" + r->sid), 0u) << "the wrapper folder goes when the pane dies";
}

// Runs a shell that has no wrapper against a real manager, with ShellHooks attached, so its state
// can come from output alone.
TEST(TrackedShell, PlainShellsAndOutputFallback) {
  testing_wb::Fixture fx;
  // Only ShellHooks runs on this clock; tmux and the waits use real time. The quiet period
  // therefore cannot run out before the test moves the clock.
  auto clk = std::make_shared<clock::ManualClock>(base::ParseRFC3339("2026-03-01T00:00:00Z").value());
  auto cfg = fx.MakeConfig();
  cfg.shell = "/bin/sh";  // no wrapper for it: a plain login shell
  auto& m = fx.Open(cfg);
  ShellHooks hooks(&m, clk);
  hooks.Attach(m);
  auto r = m.Start(base::Context(), Spec{"shell", "plain", "g1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->wrapped);
  struct stat st {};
  // lstat has to fail: no wrapper folder was made for this session.
  EXPECT_NE(lstat((fx.RunDir() + "/shellrc/" + r->sid).c_str(), &st), 0);
  // No prompt after the output: nothing more comes once it is on screen.
  ASSERT_TRUE(m.SendBytes(r->sid, "echo out-$((6*7)); exec sleep 100\r"));
  ASSERT_TRUE(fx.WaitScreen(r->sid, "out-42"));
  EXPECT_TRUE(fx.WaitState(r->sid, "working"));
  auto rec = m.Get(r->sid).value();
  EXPECT_EQ(rec.source, "tmux");
  EXPECT_EQ(rec.confidence, "low");
  // Two seconds are more than the quiet limit of 1.5 s, so the timer turns the session to review.
  clk->Advance(std::chrono::seconds(2));
  EXPECT_TRUE(fx.WaitState(r->sid, "review"));
  ASSERT_TRUE(m.Stop(r->sid));
  EXPECT_EQ(hooks.Counts().first, 0u) << "an ended session is forgotten";
  hooks.Close();
}

TEST(TrackedShell, UnwritableWrapperStartsAPlainShell) {
  testing_wb::Fixture fx;
  // A plain file stands where the folder for the wrappers has to be, so writing one fails. Start
  // must still succeed and give a shell without hooks.
  fx.WriteFile(fx.RunDir() + "/shellrc", "not a folder");
  auto& m = fx.Open();
  auto r = m.Start(base::Context(), Spec{"shell", "plain", "g1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->wrapped);
  // Prints "none" only if the variable is missing, so a failed wrapper must not leave its settings
  // in the shell's environment. The sum again tells the output from the typed line.
  ASSERT_TRUE(m.SendBytes(r->sid, "echo \"[${QUIVLETS_WB_SID-none}]$((6*7))\"\r"));
  EXPECT_TRUE(fx.WaitScreen(r->sid, "[none]42"));
}

}  // namespace
}  // namespace quiv::workbench
