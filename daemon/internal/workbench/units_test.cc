// Tables for the pure pieces: the control-mode reader, the launch line, names, login status, the
// PATH helpers, the ring and the records file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/workbench/config.h"
#include "internal/workbench/control.h"
#include "internal/workbench/launch.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/records.h"
#include "internal/workbench/ring.h"

namespace quiv::workbench {
namespace {

// Keeps what the parser reports, one list for each callback. The strings are copies, since a
// string_view handed to a callback need not outlive the call.
struct Seen {
  std::vector<Reply> replies;
  // Output pairs are pane and decoded bytes; notice pairs are the first word and the rest of the
  // line.
  std::vector<std::pair<std::string, std::string>> output, notices;
};

// Runs the lines, given without line feeds, through a new parser, so a block left open by one call
// cannot leak into the next.
Seen Feed(const std::vector<std::string>& lines) {
  Seen s;
  ControlParser p([&](Reply r) { s.replies.push_back(std::move(r)); },
                  [&](std::string_view pane, std::string_view b) { s.output.emplace_back(pane, b); },
                  [&](std::string_view n, std::string_view r) { s.notices.emplace_back(n, r); });
  for (const auto& l : lines) p.Line(l);
  return s;
}

TEST(ControlParser, OutputAndBlocks) {
  // Three lines but two outputs: the data of an extended line begins after " : ", and the last
  // line has no such separator, so it gives nothing.
  auto s = Feed({"%output %3 ab\\015\\012c", "%extended-output %3 120 : xy", "%extended-output %3 120 xy"});
  ASSERT_EQ(s.output.size(), 2u);
  EXPECT_EQ(s.output[0].first, "%3");
  EXPECT_EQ(s.output[0].second, "ab\r\nc");
  EXPECT_EQ(s.output[1].second, "xy");

  // Only an end or error line with the numbers of the begin line closes a block, so "%end 1 8 0"
  // stays as text inside block 7. A known notice such as %window-add is taken out of the block,
  // while an unknown % word is kept as reply text inside it and becomes a notice only outside.
  s = Feed({"%begin 1 7 0", "line one", "%window-add @1", "%bogus inside", "", "%end 1 8 0", "kept",
            "%error 1 7 0", "%bogus outside"});
  ASSERT_EQ(s.replies.size(), 1u);
  EXPECT_TRUE(s.replies[0].err);
  // The empty line is part of the reply and must not be dropped.
  EXPECT_EQ(s.replies[0].lines,
            (std::vector<std::string>{"line one", "%bogus inside", "", "%end 1 8 0", "kept"}));
  ASSERT_EQ(s.notices.size(), 2u);
  EXPECT_EQ(s.notices[0].first, "%window-add");
  EXPECT_EQ(s.notices[1].first, "%bogus");

  s = Feed({"%begin 1 9 0", "no such pane", "%error 1 9 0"});
  ASSERT_EQ(s.replies.size(), 1u);
  EXPECT_TRUE(s.replies[0].err);
}

// An escape is a backslash with exactly three octal digits; anything else stays as it is. "\01" is
// too short, and "\018" has a digit that is not octal. "\777" is 511, of which the low byte 255
// remains. In the last case the first backslash stands alone and the second, with 134, decodes to
// a backslash.
TEST(ControlParser, DecodeOctalAndHex) {
  struct Case {
    std::string in, want;
  } cases[] = {{"a\\033b",
                "a\x1b"
                "b"},
               {"\\01", "\\01"},
               {"\\018x", "\\018x"},
               {"\\", "\\"},
               {"\\777", std::string(1, static_cast<char>(0xff))},
               {"x\\\\134", "x\\\\"}};
  for (const auto& c : cases) EXPECT_EQ(DecodeOctal(c.in), c.want) << c.in;
  EXPECT_EQ(HexArgs("\x1b["), "1b 5b");
  EXPECT_EQ(HexArgs(""), "");
  EXPECT_EQ(FirstWord("send-keys -t %0"), "send-keys");
  // With a leading space there is no first word to cut off, and the input comes back unchanged.
  EXPECT_EQ(FirstWord(" x"), " x");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds an escaped
  // quote and opens again.
  EXPECT_EQ(QuoteArg("it's #1"), "'it'\\''s #1'");
}

// tmux's word on a pane's end: a status only when it is a whole number.
TEST(ControlParser, PaneEnd) {
  struct Case {
    std::string in;
    bool dead;
    std::optional<int> status;
  } cases[] = {
      {"0", false, std::nullopt},  {"0 ", false, std::nullopt},  {"1 0", true, 0},
      {"1 3\n", true, 3},          {"1", true, std::nullopt},    {"1 ", true, std::nullopt},
      {"1 x", true, std::nullopt}, {"1 3x", true, std::nullopt}, {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The first field decides dead and the second gives the status. "1 x" and "1 3x" are still
    // dead panes, only without a status; a line feed after the number is accepted.
    const PaneEnd got = ReadPaneEnd(c.in);
    EXPECT_EQ(got.dead, c.dead) << c.in;
    EXPECT_EQ(got.status, c.status) << c.in;
  }
}

// A stand-in for a tmux client in control mode: it answers the attach, holds its answer to the first
// command until the second arrives, then answers both in order; "die" ends it; "key" is answered
// with the pane's echo after the command's end, in one write, as tmux's answers sometimes come.
const char* kFakeTmux = R"(#!/bin/bash
n=0
echo "%begin 1 $n 0"; echo "%end 1 $n 0"
held=""
while IFS= read -r cmd; do
  n=$((n+1))
  if [ "$cmd" = die ]; then exit 0; fi
  if [ "$cmd" = key ]; then /usr/bin/printf '%%begin 1 %s 0\n%%end 1 %s 0\n%%output %%0 x\n' $n $n; continue; fi
  if [ "$cmd" = "slow" ]; then held="$n"; continue; fi
  if [ -n "$held" ]; then echo "%begin 1 $held 0"; echo "late"; echo "%end 1 $held 0"; held=""; fi
  echo "%begin 1 $n 0"; echo "re:$cmd"; echo "%end 1 $n 0"
  if [ "$cmd" = bad ]; then echo "%begin 1 x 0"; echo "%error 1 x 0"; fi
done
)";

// Puts the script into a folder of its own for each test, so that Control starts a real child
// process and reads its answers through its normal path.
class FakeControl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wbctl.XXXXXX";
    dir_ = mkdtemp(tmpl);
    script_ = dir_ + "/faketmux";
    FILE* f = fopen(script_.c_str(), "w");
    fputs(kFakeTmux, f);
    fclose(f);
    // A file made by fopen has no execute permission, and Attach runs the script as a command.
    chmod(script_.c_str(), 0755);
  }
  // rmdir removes only an empty folder, so the script has to go first.
  void TearDown() override {
    unlink(script_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, script_;
};

TEST_F(FakeControl, TimedOutDoKeepsLaterRepliesInOrder) {
  // The callbacks may be null when a test does not care about output or notices.
  auto c = Control::Attach({script_}, {"PATH=/usr/bin:/bin"}, dir_, nullptr, nullptr, nullptr);
  ASSERT_TRUE(c) << c.error();
  // The script answers "slow" only when another command arrives, so this must time out whatever
  // the speed of the machine.
  auto slow = (*c)->Do("slow", std::chrono::milliseconds(50));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "workbench: tmux slow timed out");
  // The script now sends two blocks, first "late" for the old command and then "re:next". The late
  // one has to be matched to the command that timed out and dropped; handed to the next caller, it
  // would shift each later reply by one.
  auto next = (*c)->Do("next");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, std::vector<std::string>{"re:next"});
  // A line feed would make two commands out of one and upset the pairing of commands with replies,
  // so the text is refused.
  auto lf = (*c)->Do("a\nb");
  ASSERT_FALSE(lf);
  EXPECT_EQ(lf.error().Text(), "workbench: tmux command has a line break");
  // Two tasks at once each get their own reply.
  std::vector<std::string> got(2);
  // Each thread writes its own element, so the vector needs no lock, and the "x" stands in when a
  // command fails.
  std::thread t1([&] { got[0] = (*c)->Do("one").value_or(std::vector<std::string>{"x"})[0]; });
  std::thread t2([&] { got[1] = (*c)->Do("two").value_or(std::vector<std::string>{"x"})[0]; });
  t1.join();
  t2.join();
  EXPECT_EQ(got[0], "re:one");
  EXPECT_EQ(got[1], "re:two");
  (void)(*c)->Do("die", std::chrono::milliseconds(2000));
  // The script exits on "die" without answering, and the control has to notice that its child is
  // gone.
  EXPECT_TRUE((*c)->WaitDone(std::chrono::seconds(5)));
  auto after = (*c)->Do("more");
  ASSERT_FALSE(after);
  // After the end a command fails with the closed error and does not wait for its timeout.
  EXPECT_TRUE(after.error().Is(kErrControlClosed));
  (*c)->Close();
}

// The echo read with a command's end is handed on before the command's caller goes on: the key's
// echo leaves for the face first.
TEST_F(FakeControl, OutputReadWithAnEndGoesOnBeforeItsCaller) {
  // Guards seen, which the callback writes and the test reads. Both are declared before the
  // control, so they outlive the callback that refers to them.
  std::mutex mu;
  std::string seen;
  auto c = Control::Attach(
      {script_}, {"PATH=/usr/bin:/bin"}, dir_,
      [&](std::string_view pane, std::string_view bytes) {
        std::lock_guard<std::mutex> l(mu);
        seen = std::string(pane) + " " + std::string(bytes);
      },
      nullptr, nullptr);
  ASSERT_TRUE(c) << c.error();
  // Repeated because a wrong order between the reader and the waiting caller would show only now
  // and then.
  for (int i = 0; i < 20; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Cleared for each round; otherwise the echo of the round before would satisfy the check.
      seen.clear();
    }
    auto r = (*c)->Do("key");
    ASSERT_TRUE(r) << r.error();
    std::lock_guard<std::mutex> l(mu);
    // Read straight after Do returns, with no wait, so an echo handed on any later is a failure.
    EXPECT_EQ(seen, "%0 x") << "round " << i;
  }
  (*c)->Close();
}

TEST(Launch, SettingsDocument) {
  // The run folder is passed both by itself and in the list of folders, to check below that it is
  // denied only once.
  auto laptop = BuildSettings("/opt/q/quivctl", "/run/q", true, {"/cfg", "/run/q"}, false, false);
  ASSERT_TRUE(laptop) << laptop.error();
  auto j = nlohmann::json::parse(*laptop);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  // nlohmann's json object iterates in key order, so the list is the same on each run whatever
  // order the document was built in.
  EXPECT_EQ(keys, (std::vector<std::string>{"hooks", "permissions", "sandbox"}));
  EXPECT_EQ(j["hooks"].size(), 15u);
  auto pr = j["hooks"]["PermissionRequest"][0]["hooks"][0];
  // The permission hook has a timeout and no async key, since the agent waits for its answer. The
  // Stop hook below is the reverse: async, and without a timeout.
  EXPECT_EQ(pr["timeout"], 570);
  EXPECT_FALSE(pr.contains("async"));
  EXPECT_EQ(pr["args"], nlohmann::json({"hook", "permission-request"}));
  auto stop = j["hooks"]["Stop"][0]["hooks"][0];
  EXPECT_EQ(stop["async"], true);
  EXPECT_FALSE(stop.contains("timeout"));
  // The run folder, its tmux subfolder and then the remaining folders, with the duplicate gone.
  // The comparison is of arrays, so the order counts too.
  EXPECT_EQ(j["sandbox"]["filesystem"]["denyRead"], nlohmann::json({"/run/q", "/run/q/tmux", "/cfg"}));
  // "On" is enforced: the agent may not fall back to running unsandboxed.
  EXPECT_EQ(j["sandbox"]["failIfUnavailable"], true);
  EXPECT_EQ(laptop->find(' '), std::string::npos);

  // Per session kind: only an auto seat may run in auto; a laptop start gets the phone's keys.
  struct Case {
    const char* kind;
    bool seat, auto_mode;
    std::string perms;
  } cases[] = {
      {"auto seat", true, true, R"({"disableBypassPermissionsMode":"disable"})"},
      {"seat", true, false,
       R"({"ask":["Bash","WebFetch"],"disableAutoMode":"disable","disableBypassPermissionsMode":"disable"})"},
      {"phone or laptop", false, false,
       R"({"disableAutoMode":"disable","disableBypassPermissionsMode":"disable"})"},
  };
  for (const auto& c : cases) {
    auto s = BuildSettings("/q", "/r", false, {"/p"}, c.seat, c.auto_mode);
    ASSERT_TRUE(s);
    auto d = nlohmann::json::parse(*s);
    // With the sandbox off the section is this one key; the folder passed in leaves no read rule
    // behind.
    EXPECT_EQ(d["sandbox"], nlohmann::json({{"enabled", false}}));
    // Compares the dumped text, so a key too many fails as well. A document without permissions
    // would give the empty string, which no case expects.
    EXPECT_EQ(d.contains("permissions") ? d["permissions"].dump() : "", c.perms) << c.kind;
  }
  auto rel = BuildSettings("quivctl", "/r", true, {"/p"}, false, false);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Text(), "workbench: quivctl path must be absolute");
  // The exec replaces the shell with the started program, env -u takes the listed variables out of
  // its environment, and the quoted "$@" passes each argument on whole, spaces included.
  EXPECT_EQ(ScrubScript(),
            "exec env -u TMUX -u TMUX_PANE -u ANTHROPIC_API_KEY -u ANTHROPIC_AUTH_TOKEN -u "
            "CLAUDE_CODE_OAUTH_TOKEN -u "
            "ANTHROPIC_BASE_URL \"$@\"");
}

// Both spellings of a flag are covered, "--flag value" and "--flag=value", and the message names
// the setting the same way for either. Inline JSON after --settings is looked into, while a path
// is let through. A word after --settings is still checked as a flag of its own, so "--bare"
// cannot pass as its value.
TEST(Launch, ArgvChecks) {
  struct Case {
    std::vector<std::string> args;
    // Lifts the ban on auto only; bypassPermissions is refused even when this is true.
    bool auto_allowed;
    std::string err;  // empty: passes
  } cases[] = {
      {{"claude", "--permission-mode=auto"},
       false,
       "workbench: forbidden claude argument: --permission-mode auto"},
      {{"claude", "--permission-mode=auto"}, true, ""},
      {{"claude", "--permission-mode", "bypassPermissions"},
       true,
       "workbench: forbidden claude argument: --permission-mode bypassPermissions"},
      {{"claude", "--permission-mode=plan"}, false, ""},
      {{"claude", "--bare"}, false, "workbench: forbidden claude argument: --bare"},
      {{"claude", "--dangerously-skip-permissions=1"},
       false,
       "workbench: forbidden claude argument: --dangerously-skip-permissions"},
      {{"claude", "--settings", R"({"permissions":{"defaultMode":"dontAsk"}})"},
       false,
       "workbench: forbidden claude argument: defaultMode dontAsk"},
      {{"claude", "--settings={\"skipDangerousModePermissionPrompt\":false}"},
       false,
       "workbench: forbidden claude argument: skipDangerousModePermissionPrompt"},
      {{"claude", "--settings", "/path/settings.json"}, false, ""},
      {{"claude", "--settings", "--bare"}, false, "workbench: forbidden claude argument: --bare"},
  };
  for (const auto& c : cases) {
    auto st = CheckArgvFor(c.args, c.auto_allowed);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.args.back() << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.args.back();
      EXPECT_EQ(st.error().Text(), c.err);
      // The kind is one for all refusals, while the text says which argument caused it.
      EXPECT_TRUE(st.error().Is(kErrForbiddenArg));
    }
  }
  struct ModeCase {
    std::vector<std::string> args;
    std::string want;
  } modes[] = {{{"--permission-mode", "Manual"}, "default"},
               {{"--permission-mode=plan", "--permission-mode", " auto "}, "auto"},
               {{"--permission-mode"}, ""},
               {{"-p"}, ""}};
  // The last mode on the line wins, spaces around it are dropped, and "Manual" reads as "default".
  // A flag without a value gives the empty string.
  for (const auto& m : modes) EXPECT_EQ(ArgvMode(m.args), m.want);
}

TEST(Launch, NamesAndSlugs) {
  // 64 two-byte letters are 128 bytes, so a limit counted in bytes would refuse a name that must
  // pass; one more letter is too many.
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "\xc3\xa9";  // é
  EXPECT_TRUE(CleanName(sixty_four));
  EXPECT_FALSE(CleanName(sixty_four + "e"));
  EXPECT_EQ(CleanName("  fix it \t").value(), "fix it");
  // Covers empty and blank names, control characters, characters that are invisible or turn the
  // text direction, and bytes that are not UTF-8. All of them give the same message.
  for (std::string bad : {"", "   ",
                          "a\x01"
                          "b",
                          "zero\xe2\x80\x8bwidth", "bidi\xe2\x80\xae", "\xff", "del\x7f"}) {
    auto r = CleanName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "workbench: bad session name");
  }
  struct Case {
    std::string in, want;
  } slugs[] = {{"My Fix", "my-fix"},
               {"!!!", "session"},
               {"--a__b--", "a-b"},
               {"abcdefghijklmnopqrstuvwxyz01234-6789", "abcdefghijklmnopqrstuvwxyz01234"},
               {std::string(40, 'x'), std::string(32, 'x')}};
  // Runs of other characters become one hyphen, hyphens at the ends go, and a name with nothing
  // left becomes "session". The length limit is 32: in the fourth case the cut falls just after a
  // hyphen, which is then removed too, leaving 31.
  for (const auto& s : slugs) EXPECT_EQ(Slug(s.in), s.want) << s.in;
}

TEST(Config, AuthAndPath) {
  struct Case {
    std::string out;
    bool ok;
    std::string want;
  } cases[] = {{R"({"loggedIn":false,"authMethod":"claude.ai"})", true, "unknown"},
               {R"({"authMethod":"claude.ai"})", true, "subscription"},
               {R"({"loggedIn":true,"authMethod":"third_party"})", true, "api_key"},
               {R"({"loggedIn":true,"authMethod":"oauth_token"})", true, "subscription"},
               {R"({"loggedIn":true,"authMethod":"api_key_helper"})", true, "api_key"},
               {R"({"loggedIn":true,"authMethod":"magic"})", true, "unknown"},
               {R"({"loggedIn":true,"authMethod":"claude.ai"})", false, "unknown"},
               {"not json", true, "unknown"}};
  // A false second argument gives "unknown" even for a good document, and so does loggedIn false.
  // A missing loggedIn does not count as logged out.
  for (const auto& c : cases) EXPECT_EQ(ParseAuth(c.out, c.ok), c.want) << c.out;

  char tmpl[] = "/tmp/wbhome.XXXXXX";
  std::string home = mkdtemp(tmpl);
  mkdir((home + "/.local").c_str(), 0700);
  mkdir((home + "/.local/bin").c_str(), 0700);
  std::string bin = home + "/.local/bin/claude";
  FILE* f = fopen(bin.c_str(), "w");
  fclose(f);
  EXPECT_EQ(WithClaudeDirs("/usr/bin", home), "/usr/bin") << "not executable: not added";
  chmod(bin.c_str(), 0755);
  EXPECT_EQ(WithClaudeDirs("/usr/bin", home), "/usr/bin:" + home + "/.local/bin");
  // With an empty PATH no colon is put in front, since an empty element would mean the current
  // folder.
  EXPECT_EQ(WithClaudeDirs("", home), home + "/.local/bin");
  std::string once = WithClaudeDirs("/usr/bin", home);
  // Adding the folder a second time changes nothing, so the function may run on its own result.
  EXPECT_EQ(WithClaudeDirs(once, home), once);
  // The empty elements and the relative "rel" are passed over, and the result is an absolute path.
  EXPECT_EQ(FindOnPath("::rel:" + home + "/.local/bin:/usr/bin", "claude"), bin);
  unlink(bin.c_str());
  rmdir((home + "/.local/bin").c_str());
  rmdir((home + "/.local").c_str());
  rmdir(home.c_str());

  Config c;
  // The same object goes through the following steps and gets one more field right each time, so
  // each error belongs to the first requirement still unmet.
  EXPECT_EQ(c.WithDefaults().error().Text(), "workbench: RunDir and ConfigDir are required");
  c.run_dir = "/r";
  c.config_dir = "/c";
  c.shell = "bash";
  EXPECT_EQ(c.WithDefaults().error().Text(), "workbench: Shell must be an absolute path");
  c.shell = "/bin/bash";
  // The two negative values are treated differently: this one is kept as given, while
  // watch_timeout is replaced by its default of 10 seconds.
  c.recover_settle = std::chrono::seconds(-1);
  c.watch_timeout = std::chrono::seconds(-1);
  ASSERT_TRUE(c.WithDefaults());
  EXPECT_EQ(c.recover_settle, std::chrono::seconds(-1));
  EXPECT_EQ(c.watch_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.lang, "en_US.UTF-8");
  EXPECT_EQ(c.claude_bin, "claude");
  EXPECT_FALSE(GrantMap().Lookup("x"));
}

// Offsets count all bytes ever written, not positions in the storage. Since returns false only
// when bytes from the given offset on are already lost; an offset at or past the end is fine and
// gives nothing.
TEST(Ring, Offsets) {
  Ring r(4);
  EXPECT_EQ(r.Since(0), std::make_pair(std::string(), true));
  r.Write("");
  EXPECT_EQ(r.Total(), 0u);
  // Six bytes into four places leave offsets 2 to 5, "cdef". So 2 is the oldest offset that can
  // still be read, and 1 fails below.
  r.Write("abcdef");
  EXPECT_EQ(r.Total(), 6u);
  EXPECT_EQ(r.Bytes(), "cdef");
  EXPECT_EQ(r.Since(2), std::make_pair(std::string("cdef"), true));
  EXPECT_EQ(r.Since(4), std::make_pair(std::string("ef"), true));
  EXPECT_EQ(r.Since(1), std::make_pair(std::string(), false));
  EXPECT_EQ(r.Since(6), std::make_pair(std::string(), true));
  EXPECT_EQ(r.Since(100), std::make_pair(std::string(), true));
  r.Write("gh");
  EXPECT_EQ(r.Bytes(), "efgh");
  // One write longer than the ring leaves only its own last four bytes, but the total still grows
  // by all ten, from 8 to 18.
  r.Write("0123456789");
  EXPECT_EQ(r.Bytes(), "6789");
  // Drops the bytes and keeps the count. A reader with an old offset therefore learns that its
  // data is gone, instead of taking new bytes for old ones.
  r.Reset();
  EXPECT_EQ(r.Total(), 18u);
  EXPECT_EQ(r.Since(18), std::make_pair(std::string(), true));
  EXPECT_EQ(r.Since(0), std::make_pair(std::string(), false));
  EXPECT_EQ(r.Bytes(), "");
  // Byte-by-byte placement and the block copy agree across many wraps.
  Ring a(7);
  std::string all;
  for (int i = 0; i < 50; ++i) {
    // Lengths run from 0 to 4 against a ring of 7, so the write position falls on different places
    // as it wraps.
    std::string chunk(static_cast<size_t>(i % 5), static_cast<char>('a' + i % 26));
    a.Write(chunk);
    all += chunk;
    EXPECT_EQ(a.Bytes(), all.substr(all.size() > 7 ? all.size() - 7 : 0));
  }
}

// The storage grows with what the ring holds, never past its capacity, and every answer is the one
// a plain record of everything written gives.
TEST(Ring, StorageGrowsWithWhatItHolds) {
  Ring big(2097152);
  EXPECT_LT(big.StorageBytes(), 64u);
  big.Write(std::string(3000, 's'));
  EXPECT_LT(big.StorageBytes(), 8192u) << "a few screens take the whole capacity";
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int64_t cap : {1, 5, 64, 1000}) {
    Ring r(cap);
    std::string all;
    for (int i = 0; i < 300; ++i) {
      // Most writes are small, and each fortieth may be up to twice the capacity. For 64 that is 0
      // to 22 bytes as a rule and 0 to 128 in those rounds.
      size_t n = rng() % (i % 40 == 39 ? static_cast<size_t>(cap) * 2 + 1 : static_cast<size_t>(cap) / 3 + 2);
      std::string chunk;
      for (size_t k = 0; k < n; ++k) chunk += static_cast<char>('a' + rng() % 26);
      r.Write(chunk);
      all += chunk;
      EXPECT_LE(r.StorageBytes(), static_cast<size_t>(cap) + 32) << cap;
      const size_t held = std::min(all.size(), static_cast<size_t>(cap));
      ASSERT_EQ(r.Bytes(), all.substr(all.size() - held)) << cap << " at " << i;
      // Reaches one past the end of what was written, so the offset at the end and the one beyond
      // it are both tried.
      uint64_t off = rng() % (all.size() + 2);
      auto [got, ok] = r.Since(off);
      EXPECT_EQ(ok, off >= all.size() - held) << cap << " at " << i;
      // The bound is tested first because substr throws when its start lies beyond the end of the
      // string.
      EXPECT_EQ(got, ok && off < all.size() ? all.substr(off) : "") << cap << " at " << i;
    }
  }
}

TEST(Records, FileFormat) {
  Record r;
  r.sid = "abcd1234";
  r.name = "n";
  r.kind = "shell";
  r.state = "ended";
  r.since = base::ParseRFC3339("2026-01-02T03:04:05.120Z").value();
  // Zero is a real exit code and has to survive as such. The second record has none, which must
  // come back as absent and not as 0.
  r.exit_code = 0;
  // This field, tainted and quota live in memory only. They are set here so that the empty values
  // after decoding show that they were not stored.
  r.pending_id = "p";
  r.tainted = true;
  r.quota = "q";
  Record s = r;
  s.sid = "efgh5678";
  s.exit_code.reset();
  s.since = base::ParseRFC3339("2026-01-02T03:04:05Z").value();
  std::string text = EncodeRecords({r, s});
  // The first 200 characters end inside the "since" value, so this pins the names and order of the
  // keys before it. The time and the exit code are checked by decoding.
  EXPECT_EQ(text.substr(0, 200),
            std::string(
                R"([{"sid":"abcd1234","name":"n","kind":"shell","repo_grant_id":"","cwd":"","created_by":"",)"
                R"("auth":"","watched":false,"sandbox":"","tmux_version":"","tmux_bin":"","state":"ended",)"
                R"("since":"2026-01-02T03:04:05.12Z","exit_code":0})")
                .substr(0, 200));
  // A record without an exit code ends right after its time, with no null in its place, and a
  // whole second is written without a fraction.
  EXPECT_NE(text.find(R"("since":"2026-01-02T03:04:05Z"})"), std::string::npos);
  auto back = DecodeRecords(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].exit_code, 0);
  EXPECT_FALSE((*back)[1].exit_code);
  EXPECT_EQ((*back)[0].pending_id, "");
  EXPECT_FALSE((*back)[0].tainted);
  EXPECT_EQ((*back)[0].quota, "");
  EXPECT_EQ((*back)[0].since, r.since);

  char tmpl[] = "/tmp/wbrec.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The "sub" folder does not exist yet: loading gives an empty list and no error, and saving
  // creates the folder.
  FileStore fs(dir + "/sub/workbench-sessions.json");
  EXPECT_TRUE(fs.Load().value().empty());
  ASSERT_TRUE(fs.Save({r}));
  struct stat st;
  ASSERT_EQ(stat((dir + "/sub/workbench-sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that cannot be written keeps the old file and leaves no temporary.
  chmod((dir + "/sub").c_str(), 0500);
  // Root may write whatever the folder's mode says, so for root the save would succeed and the
  // check is skipped.
  if (geteuid() != 0) {
    EXPECT_FALSE(fs.Save({r, s}));
    EXPECT_EQ(fs.Load().value().size(), 1u);
  }
  // Makes the folder writable again for the files created below and for the removal at the end.
  chmod((dir + "/sub").c_str(), 0700);
  std::string listing;
  if (DIR* d = opendir((dir + "/sub").c_str())) {
    while (auto* e = readdir(d)) listing += std::string(e->d_name) + " ";
    closedir(d);
  }
  EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
  // The temporary files of saves a kill cut off go when the store opens (its load); others stay.
  for (const char* name :
       {"workbench-sessions.json.0123456789ab.tmp", "workbench-sessions.json.a1b2c3d4e5f6.tmp",
        "workbench-sessions.json.notours.tmp", "other.json.0123456789ab.tmp"})
    std::ofstream(dir + "/sub/" + name) << "[{";
  // Loading through a new store removes the leftovers. Only this store's own file name followed by
  // twelve hex digits and ".tmp" counts as one: "notours" does not fit, and "other.json" belongs
  // to a different file.
  EXPECT_EQ(FileStore(dir + "/sub/workbench-sessions.json").Load().value().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/sub/workbench-sessions.json.0123456789ab.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/sub/workbench-sessions.json.a1b2c3d4e5f6.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/sub/workbench-sessions.json.notours.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/sub/other.json.0123456789ab.tmp"));
  FILE* f = fopen((dir + "/sub/workbench-sessions.json").c_str(), "w");
  fputs("[{", f);
  fclose(f);
  // A damaged file has to be an error. An empty list would look the same as a file that was never
  // written, and the records would seem to be gone.
  auto broken = fs.Load();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Text().find(dir + "/sub/workbench-sessions.json"), std::string::npos);
  std::system(("rm -rf " + dir).c_str());
}

// The text is matched after the colour codes are removed, which in the second case stand between
// the mark and the option. A single marked option is enough here, unlike for a live list, and
// ordinary shell output is no dialog.
TEST(Screen, DialogDetection) {
  EXPECT_TRUE(DialogOnScreen("\x1b[1mDo you trust the files in this folder?\x1b[0m"));
  EXPECT_TRUE(DialogOnScreen("\xe2\x9d\xaf \x1b[32m1. Yes\n"));
  EXPECT_TRUE(DialogOnScreen("Is this a project you created"));
  EXPECT_FALSE(DialogOnScreen("$ ls\nREADME\n"));
}

}  // namespace
}  // namespace quiv::workbench
