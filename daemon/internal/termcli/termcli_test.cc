/*
 * Drives Run against a scripted daemon and fake process effects, then checks exact output, exit
 * codes and recorded requests. The plain tests call the text and session-picking helpers directly,
 * while the TermTest ones use a fixture whose lambdas capture output and the exec arguments. A
 * test that needs a daemon calls Serve before RunArgs, which clears the captures and starts one
 * run. The scripted server and the client options are given the same temporary directory, which is
 * how they meet.
 */
#include "internal/termcli/termcli.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/scripted/scripted.h"

namespace quiv::termcli {
namespace {

using quiv::testing::Received;
using quiv::testing::Reply;
using quiv::testing::ScriptedServer;

TEST(Texts, UsageAndHelpers) {
  // Pins the byte length of the help text, so an edit that changes the length must update this
  // number too.
  EXPECT_EQ(Usage().size(), 965u);
  // Each unsafe character becomes one "?", however many bytes it takes: newline and ESC are one
  // byte, U+0085 is two, U+202E and U+2066 are three each, and the result has five marks.
  EXPECT_EQ(OneLine("a\nb\x1b\xc2\x85\xe2\x80\xae\xe2\x81\xa6z"), "a?b????z");
  EXPECT_EQ(DefaultName("/home/ana/api"), "api");
  EXPECT_EQ(DefaultName("/"), "");
  EXPECT_EQ(DefaultName("/x/ "), "");
  // A control character, or bytes that are not UTF-8 as in the next case, gives no name at all
  // rather than a cleaned-up one.
  EXPECT_EQ(DefaultName("/x/a\x01"), "");
  EXPECT_EQ(DefaultName("/x/\xff"), "");
  EXPECT_EQ(DefaultName("/x/" + std::string(100, 'n')), std::string(80, 'n'));
  // White space is Unicode's: no-break and ideographic spaces are trimmed too.
  EXPECT_EQ(DefaultName(std::string("/x/\xc2\xa0") + "api\xe3\x80\x80"), "api");
  EXPECT_EQ(DefaultName("/x/\xc2\xa0"), "");
  EXPECT_EQ(DefaultName("/x/api/"), "api");
  // Each of these characters is two bytes, so the folder name is 180 bytes long and the expected
  // prefix of 160 bytes holds 80 whole characters.
  std::string e;
  for (int i = 0; i < 90; ++i) e += "\xc3\xa9";
  EXPECT_EQ(DefaultName("/x/" + e), e.substr(0, 160));  // 80 characters, not bytes
  nlohmann::json sessions = {{{"name", "api"}, {"state", "running"}},
                             {{"name", "api 2"}, {"state", "idle"}},
                             {{"name", "api 3"}, {"state", "crashed"}}};
  // A running and an idle session hold "api" and "api 2". The crashed one does not count as live,
  // so "api 3" is free.
  EXPECT_EQ(UniqueName("api", sessions), "api 3");
  EXPECT_EQ(UniqueName("web", sessions), "web");
}

TEST(Pick, Rules) {
  nlohmann::json live = {{{"sid", "abc123"}, {"name", "Build"}},
                         {{"sid", "abd999"}, {"name", "build"}},
                         {{"sid", "zzz"}, {"name", "ab"}}};
  EXPECT_EQ(PickSession(live, "abc123").session["name"], "Build");
  // An exact-case match gets no preference: "build" equals the second name, yet "Build" matches as
  // well, so the pick is ambiguous.
  EXPECT_EQ(PickSession(live, "build").message,
            "More than one session matches \"build\". Use its id: abc123, abd999");
  // No name matches here, so the word is taken as the start of an id, and only abc123 begins with
  // it.
  EXPECT_EQ(PickSession(live, "abc").session["sid"], "abc123");
  // "ab" begins two ids, but a name match beats an id prefix, so there is no ambiguity.
  EXPECT_EQ(PickSession(live, "ab").session["sid"], "zzz");
  EXPECT_EQ(PickSession(live, "xy").message,
            "No running session called \"xy\" on this laptop. See: quivlets ls");
  EXPECT_EQ(PickSession(nlohmann::json::array(), "ab").message,
            "No running session called \"ab\" on this laptop. See: quivlets ls");
}

TEST(Pick, NamesMatchUnderSimpleCaseFolding) {
  // Simple folding maps one character to one: "ß" never becomes "ss", and the dotted capital I
  // folds to nothing but itself.
  struct Case {
    std::string name, word;
    bool match;
  } cases[] = {
      {"Build", "BUILD", true},
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},  // straße
      {"stra\xc3\x9f"
       "e",
       "STRA\xe1\xba\x9e"
       "E",
       true},  // ẞ, the capital sharp s
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin", true},                                // the Kelvin sign
      {"\xcf\x83\xcf\x82", "\xce\xa3\xce\xa3", true},  // σς and ΣΣ
      {"\xc4\xb0stanbul", "istanbul", false},          // İ
      {"\xc4\xb1", "i", false},                        // dotless ı
      {"\xe1\xbf\x93", "\xce\x90", true},              // the two forms of ΐ
      {"\xef\xac\x85", "\xef\xac\x86", true},          // the two st ligatures
      {"\xef\xac\x81le", "file", false},               // the fi ligature
  };
  for (const auto& c : cases) {
    // The id begins with none of the words in the table, so a pick can only come from the name.
    nlohmann::json live = {{{"sid", "s-1"}, {"name", c.name}}};
    auto p = PickSession(live, c.word);
    EXPECT_EQ(p.message.empty(), c.match) << c.name << " / " << c.word << ": " << p.message;
  }
}

// Fixture that stands in for the process around Run. Its lambdas read the members when called, so
// a test can change tty_ between runs without rebuilding deps_.
class TermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quiv-term-XXXXXX";
    // mkdtemp writes the chosen suffix into its argument, so the template has to be a writable
    // array.
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/api");
    deps_.stdout_write = [this](std::string_view s) { out_ += s; };
    deps_.stderr_write = [this](std::string_view s) { err_ += s; };
    // The current folder lies directly below home, so messages show it as ~/api and the default
    // session name is "api".
    deps_.getwd = [this]() -> base::Result<std::string> { return dir_ + "/api"; };
    deps_.is_tty = [this] { return tty_; };
    deps_.home = dir_;
    deps_.environ = {"A=1"};
    deps_.options = [this]() -> base::Result<nodeclient::Options> {
      return nodeclient::OptionsForDir(dir_, "x", "y");
    };
    // Records the command and returns, which by the Deps contract means failure. That is why a run
    // that gets as far as attaching still ends with exit code 1 in these tests.
    deps_.exec = [this](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
      exec_argv_ = argv;
      EXPECT_EQ(env, std::vector<std::string>{"A=1"});
      return base::Error("exec refused in tests");
    };
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Answers the opening hello and node.info calls itself and hands every other method to h. Both
  // arguments are captured by value because requests arrive after Serve has returned.
  void Serve(nlohmann::json info, ScriptedServer::Handler h) {
    server_ = std::make_unique<ScriptedServer>(dir_, "tok", [info, h](const Received& r) {
      if (r.method == "hello") return Reply::Result(ScriptedServer::DefaultHello());
      if (r.method == "node.info") return Reply::Result(info);
      return h(r);
    });
  }
  // The node.info reply that passes both gates: signed in, and with the workbench feature.
  static nlohmann::json SignedIn() {
    return {{"features", {"workbench"}}, {"status", {{"auth", {{"state", "signed_in"}}}}}};
  }
  int RunArgs(std::vector<std::string> a) {
    out_.clear();
    err_.clear();
    exec_argv_.clear();
    return termcli::Run(a, deps_);
  }

  std::string dir_, out_, err_;
  bool tty_ = true;
  Deps deps_;
  std::vector<std::string> exec_argv_;
  std::unique_ptr<ScriptedServer> server_;
};

// No server is started here, so each row is settled by the argument checks, except the last, which
// gets as far as finding no daemon and returns 3.
TEST_F(TermTest, RefusalsBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  } cases[] = {
      {{}, 2, Usage()},
      {{"ls", "--socket-dir", "x"},
       2,
       "quivlets: --socket-dir and --token-file exist only in a test build (-tags simrig)\n"},
      {{"attach", "--token-file=/t"},
       2,
       "quivlets: --socket-dir and --token-file exist only in a test build (-tags simrig)\n"},
      {{"frob"}, 2, "quivlets: unknown command \"frob\"\n" + Usage()},
      {{"shell", "--companion"},
       2,
       "A shell never takes your Companion's words. Use quivlets claude --companion for a Claude session "
       "that can.\n"},
      {{"claude", "extra"}, 2, "quivlets claude: unexpected \"extra\"\n"},
      {{"attach"}, 2, "usage: quivlets attach NAME|ID   (see: quivlets ls)\n"},
      {{"ls", "-h"}, 2, Usage()},
      {{"ls", "x"}, 2, "quivlets ls: unexpected \"x\"\n"},
      {{"ls"}, 3, "Quivlets Node is not running on this laptop. Open Quivlets Node, then try again.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunArgs(c.args), c.rc);
    EXPECT_EQ(err_, c.err);
  }
  // With no daemon running, a result of 1 rather than 3 shows that the terminal check comes before
  // the connection.
  tty_ = false;
  EXPECT_EQ(RunArgs({"claude"}), 1);
  EXPECT_EQ(err_, "This needs a terminal to attach to. Run it in Terminal, not in a pipe.\n");
  // Asking for help by command succeeds on stdout even without a terminal, while an empty command
  // line or -h prints the same text on stderr with code 2.
  EXPECT_EQ(RunArgs({"help"}), 0);
  EXPECT_EQ(out_, Usage());
  EXPECT_EQ(RunArgs({"--version"}), 0);
  EXPECT_EQ(out_, "quivlets 0.1.0\n");
}

TEST_F(TermTest, SignedOutAndNoWorkbench) {
  // This reply fails both gates, and the sign-in message is the one expected, so that check must
  // come first.
  Serve({{"features", nlohmann::json::array()}, {"status", {{"auth", {{"state", "signed_out"}}}}}},
        [](const Received&) { return Reply::Result({}); });
  EXPECT_EQ(RunArgs({"ls"}), 1);
  EXPECT_EQ(err_,
            "You are signed out of your sanctuary on this laptop. Open Quivlets Node and sign in, then try "
            "again.\n");
  // The old server has to go first: the assignment in Serve would otherwise build the new one on
  // the same directory while the old one still exists.
  server_.reset();
  Serve({{"features", nlohmann::json::array()}, {"status", {{"auth", {{"state", "signed_in"}}}}}},
        [](const Received&) { return Reply::Result({}); });
  EXPECT_EQ(RunArgs({"ls"}), 1);
  EXPECT_EQ(err_, "Workbench is not part of this Quivlets Node. Update the app, then try again.\n");
}

TEST_F(TermTest, RepliesOfTheWrongShapeAreReadAsEmpty) {
  // A daemon that answers nonsense gets a plain refusal, never a crash.
  Serve({{"features", "workbench"}, {"status", nullptr}}, [](const Received&) { return Reply::Result({}); });
  EXPECT_EQ(RunArgs({"ls"}), 1);
  EXPECT_EQ(err_,
            "You are signed out of your sanctuary on this laptop. Open Quivlets Node and sign in, then try "
            "again.\n");
  server_.reset();
  Serve(SignedIn(), [](const Received& r) {
    // An array stands where an object with a "sessions" list belongs. It counts as no sessions, so
    // ls still succeeds.
    if (r.method == "wb.sessions.list") return Reply::Result(nlohmann::json::array({1, 2}));
    if (r.method == "wb.session.new") return Reply::Result("not an object");
    return Reply::Result({{"argv", "/bin/true"}});
  });
  EXPECT_EQ(RunArgs({"ls"}), 0);
  EXPECT_EQ(out_, "No sessions on this laptop. Start one with: quivlets claude\n");
  // Neither the new session nor its argv has the right shape, so the run ends at the attach step
  // with no command to execute.
  EXPECT_EQ(RunArgs({"claude", "--name", "x"}), 1);
  EXPECT_NE(err_.find("quivlets: the node gave no way to attach to that session\n"), std::string::npos)
      << err_;
}

TEST_F(TermTest, ListsStartsAndAttaches) {
  std::string tmux = "/bin/true";
  nlohmann::json sessions = {
      {{"sid", "s2"},
       {"name", "api"},
       {"kind", "claude"},
       {"cwd", dir_ + "/api"},
       {"state", "running"},
       {"since", "2026-01-02T00:00:00Z"}},
      {{"sid", "s1"},
       {"name", "api 2\nx"},
       {"kind", "shell"},
       {"cwd", "/srv"},
       {"state", "waiting_input"},
       {"since", "2026-01-01T00:00:00Z"}},
      {{"sid", "s0"},
       {"name", "old"},
       {"kind", "shell"},
       {"state", "ended"},
       {"since", "2025-01-01T00:00:00Z"}},
  };
  Serve(SignedIn(), [&](const Received& r) {
    if (r.method == "wb.sessions.list") return Reply::Result({{"sessions", sessions}});
    if (r.method == "wb.session.new") {
      // Echoes the requested name. The id s9 then gets the working command from the terminal
      // handler below.
      return Reply::Result({{"session", {{"sid", "s9"}, {"name", r.params.value("name", "")}}}});
    }
    if (r.method == "wb.session.terminal") {
      // This reply names the program without a path, unlike the absolute one below. The last
      // attach in this test expects it to be refused before exec.
      if (r.params["sid"] == "s1") return Reply::Result({{"argv", {"tmux", "attach"}}});
      if (r.params["sid"] == "gone") return Reply::Refuse("not_found");
      return Reply::Result({{"argv", {tmux, "-S", "/x", "attach"}}});
    }
    return Reply::Refuse("invalid_state", "tmux is not usable");
  });
  // The ended session is hidden, the newline in a name prints as "?", and home is shortened to
  // "~". Each column is its widest cell plus two spaces: "api 2?x" is 7 wide, so FOLDER's
  // neighbours aside, NAME takes 9.
  ASSERT_EQ(RunArgs({"ls"}), 0);
  EXPECT_EQ(out_,
            "NAME     KIND    STATE          FOLDER  ID\n"
            "api 2?x  shell   waiting input  /srv    s1\n"
            "api      claude  running        ~/api   s2\n");
  ASSERT_EQ(RunArgs({"ls", "--json", "--all"}), 0);
  EXPECT_EQ(nlohmann::json::parse(out_).size(), 3u);

  EXPECT_EQ(RunArgs({"claude", "--companion"}), 1);  // the fake exec refuses
  auto log = server_->Log();
  // Searches from the back to find the latest creation request.
  auto created =
      std::find_if(log.rbegin(), log.rend(), [](const Received& r) { return r.method == "wb.session.new"; });
  ASSERT_NE(created, log.rend());
  // Live session s2 already holds "api", so "api 2" is requested; the name "api 2\nx" is a
  // different string and does not block it. The --companion flag travels as "seat".
  EXPECT_EQ(created->params,
            nlohmann::json({{"kind", "claude"}, {"cwd", dir_ + "/api"}, {"seat", true}, {"name", "api 2"}}));
  EXPECT_EQ(exec_argv_, (std::vector<std::string>{tmux, "-S", "/x", "attach"}));
  EXPECT_NE(err_.find("Started Claude as \"api 2\" in ~/api. Detach with Ctrl-b then d."), std::string::npos);
  EXPECT_NE(err_.find("Your Companion may send words to this session."), std::string::npos);
  EXPECT_NE(err_.find("quivlets: could not attach this terminal: exec refused in tests\n"),
            std::string::npos);

  // The word matches "api" by case folding, and the message then shows the session's own spelling.
  EXPECT_EQ(RunArgs({"attach", "API"}), 1);
  EXPECT_EQ(exec_argv_.size(), 4u);
  EXPECT_EQ(err_.substr(0, 16), "Joining \"api\". D");
  EXPECT_EQ(RunArgs({"attach", "s1"}), 1);
  // RunArgs cleared the earlier arguments, so an empty list proves that exec was not called.
  EXPECT_TRUE(exec_argv_.empty());
  EXPECT_EQ(err_.substr(err_.find('\n') + 1), "quivlets: the node gave no way to attach to that session\n");
}

}  // namespace
}  // namespace quiv::termcli
