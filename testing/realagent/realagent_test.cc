// The workbench against the coding agent a user installs: the pinned npm package's own program, in
// sessions of the test build signed in at the test cloud with a paired scripted phone, talking to the
// Messages API stand-in. One daemon, one seeded home and few turns: the cases run in order on the
// shared rig, and the last ones restart the daemon with a login profile that hides socat and the
// agent's folders.

#include "cmd/quivlets-rader/blackbox_rig.h"
#include "testing/msgapi/msgapi.h"

namespace quiv::rader {
namespace {

using namespace phone_e2e;
namespace msgapi = quiv::msgapi;

// Waits up to `limit` for `ok`, polling.
template <typename F>
bool Until(F ok, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    ::usleep(50000);
  }
  return ok();
}

// The shared rig: the home seeded as a user's who has run the agent before, a code folder shared at
// the laptop, the daemon signed in as Ann with her phone paired and attached.
struct Rig {
  fs::path root, home, code, links, token_path;
  std::unique_ptr<msgapi::Server> api;
  std::unique_ptr<PhoneRig> node;
  std::string gid;
  std::string laptop;  // the laptop session the (A) cases share
  fs::path tmux_sock;  // the test's own tmux server, for (B)

  void Seed() {
    home = root;
    code = root / "code";
    fs::create_directories(code);
    fs::create_directories(home / ".claude");
    fs::create_directories(home / ".local" / "bin");
    // The agent's own first-run and trust state, and its API at the stand-in. The daemon's scrub
    // takes ANTHROPIC_BASE_URL out of the session's environment, so the settings file carries it.
    // The user's own choice of auto mode is one a session of the workbench overrides.
    json settings = {
        {"permissions", {{"defaultMode", "auto"}}},
        {"env",
         {{"ANTHROPIC_BASE_URL", api->Url()},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_ERROR_REPORTING", "1"}}},
        {"apiKeyHelper", "echo sk-ant-standin-key"},
    };
    std::ofstream(home / ".claude" / "settings.json") << settings.dump(2);
    json state = {{"hasCompletedOnboarding", true},
                  {"lastOnboardingVersion", "2.1.353"},
                  {"theme", "dark"},
                  {"projects", {{code.string(), {{"hasTrustDialogAccepted", true}}}}}};
    std::ofstream(home / ".claude.json") << state.dump(2);
    // The agent where a user's own install puts it, and a login profile that does not list that
    // folder: the daemon's search finds it, and the session must start what it found.
    fs::create_symlink(QUIV_REALAGENT, home / ".local" / "bin" / "claude");
    std::ofstream(home / ".bash_profile") << "export PATH=/usr/bin:/bin\n";
    // A project whose tests fail until a flag file is there.
    std::ofstream(code / "Makefile") << "test:\n\t@test -f pass.flag || { echo '1 failed'; exit 2; }\n"
                                     << "\t@echo '3 passed'\n";
    const std::string git = "cd '" + code.string() + "' && HOME='" + home.string() +
                            "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t "
                            "-c init.defaultBranch=main ";
    EXPECT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm base").c_str()), 0);
  }

  void Up() {
    auto s = msgapi::Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    api = std::move(*s);
    ASSERT_NO_FATAL_FAILURE(Seed());
    node = std::make_unique<PhoneRig>(root);
    ASSERT_NO_FATAL_FAILURE(node->Start({}));
    ASSERT_NO_FATAL_FAILURE(
        PairOne(*node->c, node->cloud, root, node->relay, "Ann's phone", node->phone, node->device));
    ASSERT_TRUE(Until([&] { return C().State()["enabled"] == true; }, 5s));
    json ready = node->phone->Call({{"cmd", "attach"}, {"scope", "drive"}});
    ASSERT_EQ(ready["ready"], "drive") << ready.dump() << C().D().Stderr();
    json g = GrantRepo(C(), C().Tok(), code);
    ASSERT_TRUE(g.contains("result")) << g.dump();
    gid = g["result"]["grant"]["grant_id"];
    token_path = C().D().SocketDir() / "node.token";
  }

  ConsentOnDaemon& C() { return *node->c; }
  WbOnDaemon& Wb() { return *node->wb; }
  Conn& Face() { return C().Face(); }

  // A laptop session of the agent in the code folder, from the face; its sid.
  std::string NewSession(const json& more = json::object()) {
    json p = {{"kind", "claude"}, {"cwd", code.string()}};
    p.update(more);
    json made = C().Call("wb.session.new", p);
    EXPECT_TRUE(made.contains("result")) << made.dump() << C().D().Stderr();
    if (!made.contains("result")) return "";
    const std::string sid = made["result"]["session"]["sid"];
    Wb().Adopt(sid, C().Call("wb.session.terminal", {{"sid", sid}})["result"]["argv"][0]);
    return sid;
  }
  // The agent's SessionStart reached the daemon: the session is bound to its own id. Its screen can
  // show the prompt well before that: on two processors shared with the other suites, 30 s has not
  // always been enough.
  bool Bound(const std::string& sid) {
    return Until([&] { return Wb().Row(sid).watched; }, 60s);
  }
  // Types a prompt into the session through an attachment of the face, and submits it.
  void Prompt(const std::string& sid, const std::string& text) {
    json at = C().Call("wb.attach", {{"sid", sid}, {"cols", 120}, {"rows", 40}});
    ASSERT_TRUE(at.contains("result")) << at.dump();
    const std::string att = at["result"]["attach_id"];
    ASSERT_EQ(C().Call("wb.input", {{"attach_id", att}, {"text", text}})["result"], json({{"sent", true}}));
    // The agent takes a line typed at once as a paste: the Enter comes as its own key.
    ASSERT_TRUE(Wb().ScreenHas(sid, text));
    ASSERT_EQ(C().Call("wb.input", {{"attach_id", att}, {"keys", {"enter"}}})["result"],
              json({{"sent", true}}));
    C().Call("wb.detach", {{"attach_id", att}});
  }
  // The next card the face hears, of that session.
  json Card(const std::string& sid, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto e = Face().Event("wb.needs_you", 2s);
      if (e && (*e)["params"]["data"]["approval"]["sid"] == sid) return (*e)["params"]["data"]["approval"];
    }
    ADD_FAILURE() << "no card for " << sid << "; screen:\n"
                  << Wb().Tmux(sid, {"capture-pane", "-p", "-t", "wb"});
    return nullptr;
  }
  // Why the card left the list, as the face heard it ("" when it did not).
  std::string Gone(const std::string& pending_id) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto e = Face().Event("wb.needs_you.gone", 2s);
      if (e && (*e)["params"]["data"]["pending_id"] == pending_id) return (*e)["params"]["data"]["reason"];
    }
    return "";
  }
  // The agent's status line, its last on screen: the permission mode it is in.
  std::string ModeLine(const std::string& sid) {
    std::istringstream in(Screen(sid));
    std::string line, found;
    while (std::getline(in, line))
      if (line.find_first_not_of(' ') != std::string::npos) found = line;
    return found;
  }
  json Approve(const json& card) {
    const std::string pid = card["pending_id"], digest = card["digest"];
    return C().Call("wb.approve",
                    {{"pending_id", pid},
                     {"digest", digest},
                     {"witness", HandsWitness(C().Tok(), "wb.approve", pid, "hold", 900, digest)}});
  }
  bool WaitState(const std::string& sid, const std::string& state, std::chrono::milliseconds limit = 30s) {
    return Until([&] { return Wb().Row(sid).state == state; }, limit);
  }
  // The tool result that answered the call whose result holds `needle`, or the last of that tool.
  std::optional<msgapi::ToolResult> Result(const std::string& tool, const std::string& needle = "") {
    std::optional<msgapi::ToolResult> out;
    Until([&] {
      for (const auto& r : api->ResultsOf(tool))
        if (needle.empty() || r.content.find(needle) != std::string::npos) out = r;
      return out.has_value();
    });
    return out;
  }
  // The Companion's summary of a session, through the relay.
  std::string Summary(const std::string& sid) {
    static int n = 0;
    const std::string id = "wbtool_sum" + std::to_string(++n);
    const json sent = node->cloud.Post(
        "/relay/send",
        {{"to", "laptop"}, {"frame", ToolCall(id, "workbench_summarize", {{"sid", SidHash(sid)}})}});
    EXPECT_EQ(sent.value("ok", false), true) << sent.dump();
    auto a = AnswerTo(node->cloud, id);
    EXPECT_TRUE(a && (*a)["success"] == true) << (a ? a->dump() : "no answer");
    return a ? (*a)["result"].value("text", "") : "";
  }
  // A case that failed may leave a dialog up: it is cancelled, so that the next case starts at the
  // agent's prompt.
  void Settle(const std::string& sid) {
    if (sid.empty() || Wb().Row(sid).state == "review") return;
    Wb().Tmux(sid, {"send-keys", "-t", "wb", "Escape"});
    WaitState(sid, "review", 10s);
  }
  std::string Screen(const std::string& sid) { return Wb().Tmux(sid, {"capture-pane", "-p", "-t", "wb"}); }
  json Transcript(const std::string& sid) { return C().Call("wb.transcript.get", {{"sid", sid}})["result"]; }
};

Rig* rig = nullptr;

class RealAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The shell the test build's wall lets through must sit in a folder only root may change.
    if (::geteuid() != 0) return;
    rig = new Rig();
    char tmpl[] = "/tmp/ra-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    rig->root = tmpl;
    rig->Up();
  }
  static void TearDownTestSuite() {
    if (!rig) return;
    if (!rig->tmux_sock.empty()) {
      workbench::ProcSpec kill{{"/usr/bin/tmux", "-S", rig->tmux_sock.string(), "kill-server"},
                               {"PATH=/usr/bin:/bin"}};
      (void)workbench::Run(kill, 10s);
    }
    const fs::path root = rig->root;
    delete rig;
    rig = nullptr;
    RemoveTree(root);
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
    if (!rig || !rig->node || !rig->node->c || rig->gid.empty()) GTEST_FAIL() << "the rig did not come up";
    rig->Settle(rig->laptop);
  }
};

// (A) A laptop session started from the face runs in the agent's manual mode; with the screen locked
// its Bash request is held as a card, answered from the laptop: approved, the command runs; denied
// with a note, the file is not made and the note reaches the model.
TEST_F(RealAgent, LaptopSessionAwayHoldsBash) {
  Rig& r = *rig;
  const std::string sid = r.NewSession();
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(r.Bound(sid)) << r.Screen(sid) << r.C().D().Stderr();
  // The cases after this one share the session once it is up.
  r.laptop = sid;
  EXPECT_TRUE(r.Wb().ScreenHas(sid, "manual mode on")) << "the agent runs in auto mode";
  EXPECT_EQ(r.Wb().Row(sid).sandbox, "on");
  // (D) Found in ~/.local/bin, which the login profile does not list: the program found is started.
  EXPECT_NE(r.C().D().Stderr().find("program=" + (r.home / ".local" / "bin" / "claude").string()),
            std::string::npos);
  EXPECT_TRUE(Until([&] { return r.Wb().Row(sid).auth == "api_key"; })) << r.Wb().Row(sid).auth;
  ASSERT_TRUE(r.C().Call("diag.sim", {{"action", "screen_lock"}}).contains("result"));

  r.api->Script("wbtouch",
                {msgapi::Tool("Bash", {{"command", "touch approved.txt"}, {"description", "Make a file"}}),
                 msgapi::Say("Made approved.txt.")});
  r.Prompt(sid, "wbtouch make the file");
  json card = r.Card(sid);
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["tool_name"], "Bash");
  EXPECT_NE(card["preview"].get<std::string>().find("touch approved.txt"), std::string::npos) << card.dump();
  EXPECT_FALSE(card.contains("sandbox_off")) << card.dump();
  EXPECT_EQ(r.Wb().Row(sid).mode, "default");
  EXPECT_EQ(r.Approve(card)["result"], json::object());
  EXPECT_TRUE(Until([&] { return fs::exists(r.code / "approved.txt"); })) << r.Screen(sid);
  EXPECT_TRUE(r.WaitState(sid, "review")) << r.Wb().Row(sid).state;
  // Shift+tab goes round the modes without reaching auto, back to manual. A key the agent did not
  // take (it changed nothing within 20 s) is pressed again: on a loaded machine the agent can take
  // seconds over a key, and one pressed again too soon moves it a mode past the one asked for.
  std::vector<std::string> modes;
  for (int i = 0; i < 8; ++i) {
    const std::string before = r.ModeLine(sid);
    r.Wb().Tmux(sid, {"send-keys", "-t", "wb", "BTab"});
    if (!Until([&] { return r.ModeLine(sid) != before; }, 20s)) continue;
    modes.push_back(r.ModeLine(sid));
    if (modes.back().find("manual mode on") != std::string::npos) break;
  }
  EXPECT_THAT(modes, ::testing::Not(::testing::Contains(::testing::HasSubstr("auto"))));
  EXPECT_GE(modes.size(), 2u) << ::testing::PrintToString(modes);
  ASSERT_THAT(r.ModeLine(sid), ::testing::HasSubstr("manual mode on")) << ::testing::PrintToString(modes);

  // Denied, then the same command asked again: the second card is not bound to the refused call,
  // and goes when its run ends.
  r.api->Script("wbdeny",
                {msgapi::Tool("Bash", {{"command", "touch denied.txt"}, {"description", "Make a file"}}),
                 msgapi::Tool("Bash", {{"command", "touch denied.txt"}, {"description", "Make a file"}}),
                 msgapi::Say("Made it after all.")});
  r.Prompt(sid, "wbdeny make the other file");
  card = r.Card(sid);
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(
      r.C().Call("wb.deny", {{"pending_id", card["pending_id"]}, {"note", "not this one, wbnote"}})["result"],
      json::object());
  auto denied = r.Result("Bash", "wbnote");
  ASSERT_TRUE(denied) << "the note did not reach the model";
  EXPECT_TRUE(denied->is_error);
  card = r.Card(sid);
  ASSERT_TRUE(card.is_object());
  EXPECT_FALSE(fs::exists(r.code / "denied.txt"));
  EXPECT_EQ(r.Approve(card)["result"], json::object());
  EXPECT_EQ(r.Gone(card["pending_id"]), "answered_laptop");
  EXPECT_TRUE(Until([&] { return fs::exists(r.code / "denied.txt"); })) << r.Screen(sid);
  EXPECT_TRUE(r.WaitState(sid, "review")) << r.Wb().Row(sid).state;
  EXPECT_EQ(r.Wb().Row(sid).needs, "");
}

// (A) A failing test run, then a passing one in the same turn: the card of each is held and
// approved; while the second waits the Companion's summary names the red run, after it none.
TEST_F(RealAgent, PassingRunClearsTheFailure) {
  Rig& r = *rig;
  const std::string sid = r.laptop;
  ASSERT_FALSE(sid.empty());
  r.api->Script("wbtests",
                {msgapi::Tool("Bash", {{"command", "make test"}, {"description", "Run the tests"}}),
                 msgapi::Tool("Bash", {{"command", "touch pass.flag && make test"},
                                       {"description", "Run the tests again"}}),
                 msgapi::Say("The tests pass now.")});
  json watch = r.C().Call("wb.repo.watch.set", {{"repo_grant_id", r.gid},
                                                {"level", "L2"},
                                                {"ttl_s", 3600},
                                                {"witness", r.C().Hold("wb.repo.watch.set", r.gid)}});
  ASSERT_TRUE(watch.contains("result")) << watch.dump();
  r.Prompt(sid, "wbtests run the tests");
  json card = r.Card(sid);
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(r.Approve(card)["result"], json::object());
  auto red = r.Result("Bash", "1 failed");
  ASSERT_TRUE(red);
  EXPECT_TRUE(red->is_error);
  card = r.Card(sid);
  ASSERT_TRUE(card.is_object());
  // The agent runs its result hooks without waiting for them: the summary is asked again until the
  // hook has come (a few times at most).
  auto summary_until = [&](const std::function<bool(const std::string&)>& ok) {
    std::string sum;
    for (int i = 0; i < 10; ++i) {
      sum = r.Summary(sid);
      if (ok(sum)) break;
      ::usleep(300000);
    }
    return sum;
  };
  std::string sum =
      summary_until([](const std::string& t) { return t.find("Last red run") != std::string::npos; });
  EXPECT_NE(sum.find("Last red run: make test, 1."), std::string::npos) << sum;
  EXPECT_EQ(r.Approve(card)["result"], json::object());
  auto green = r.Result("Bash", "3 passed");
  ASSERT_TRUE(green);
  EXPECT_FALSE(green->is_error);
  EXPECT_TRUE(r.WaitState(sid, "review"));
  sum = summary_until([](const std::string& t) { return t.find("Last red run") == std::string::npos; });
  EXPECT_EQ(sum.find("Last red run"), std::string::npos) << sum;
}

// (A) The agent's question: its card comes with the asked options as choices 1 and 2, and the
// phone's answer by number selects the second.
TEST_F(RealAgent, QuestionAnsweredByNumber) {
  Rig& r = *rig;
  const std::string sid = r.laptop;
  ASSERT_FALSE(sid.empty());
  r.api->Script("wbask", {msgapi::Tool("AskUserQuestion",
                                       {{"questions",
                                         {{{"question", "Which colour should the button be?"},
                                           {"header", "Colour"},
                                           {"multiSelect", false},
                                           {"options",
                                            {{{"label", "Red"}, {"description", "Warm and loud"}},
                                             {{"label", "Blue"}, {"description", "Calm and quiet"}}}}}}}}),
                          msgapi::Say("Blue it is.")});
  r.Prompt(sid, "wbask pick a colour");
  // The card is not held (the dialog is on screen); it reaches the phone, again with the options
  // once the laptop has read them.
  json card;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    json m = r.node->Recv("wb.needs_you", 2);
    if (!m.is_object() || m["approval"]["sid"] != sid || m["approval"]["needs"] != "question") continue;
    card = m["approval"];
    if (card.contains("choices")) break;
  }
  ASSERT_TRUE(card.is_object() && card.contains("choices")) << card.dump() << "\n" << r.Screen(sid);
  EXPECT_EQ(card["needs"], "question");
  ASSERT_GE(card["choices"].size(), 2u) << card.dump();
  EXPECT_EQ(card["choices"][0]["n"], 1);
  EXPECT_EQ(card["choices"][0]["label"], "Red");
  EXPECT_EQ(card["choices"][1]["n"], 2);
  EXPECT_EQ(card["choices"][1]["label"], "Blue");
  const std::string pid = card["pending_id"], digest = card["digest"], cd = card["choices_digest"];
  // A person reads the card before answering. The agent takes no key in the first moments its dialog
  // is drawn (a digit typed then is lost), which an answer that came within milliseconds would meet.
  ::usleep(300000);
  const std::string nonce = "n0nce-" + std::string(16, 'q');
  json answer = {{"t", "approval.answer"}, {"id", "q1"},  {"pending_id", pid},    {"digest", digest},
                 {"decision", "choice"},   {"choice", 2}, {"choices_digest", cd}, {"nonce", nonce}};
  ASSERT_EQ(r.node->phone->Call({{"cmd", "signed"},
                                 {"msg", answer},
                                 {"label", "approval.choice"},
                                 {"fields", {pid, digest, cd, "2", nonce}},
                                 {"chip", true}})["ok"],
            true);
  json m = r.node->Recv("wb.reply", 10);
  EXPECT_EQ(m["ok"], true) << m.dump();
  auto picked = r.Result("AskUserQuestion");
  ASSERT_TRUE(picked) << r.Screen(sid);
  EXPECT_NE(picked->content.find("Blue"), std::string::npos) << picked->content;
  EXPECT_TRUE(r.WaitState(sid, "review"));
}

// (A) A helper run in the background: its end comes back as the agent's own notice, never as a
// message of the user's.
TEST_F(RealAgent, HelperEndIsANotice) {
  Rig& r = *rig;
  const std::string sid = r.laptop;
  ASSERT_FALSE(sid.empty());
  r.api->Script("wbhelperjob", {msgapi::Say("Nothing to report.")});
  r.api->Script("wbhelper", {msgapi::Tool("Agent", {{"description", "Look around"},
                                                    {"prompt", "wbhelperjob: look around the folder"},
                                                    {"subagent_type", "general-purpose"},
                                                    {"run_in_background", true}}),
                             msgapi::Say("A helper is looking.")});
  r.Prompt(sid, "wbhelper start a helper");
  json items;
  bool notice = Until(
      [&] {
        items = r.Transcript(sid)["items"];
        for (const auto& it : items)
          if (it.value("k", "") == "note" && it.value("text", "") == "Agent \"Look around\" finished")
            return true;
        return false;
      },
      40s);
  EXPECT_TRUE(notice) << items.dump(1) << "\n" << r.Screen(sid);
  for (const auto& it : items) {
    if (it.value("k", "") == "message" && it.value("role", "") == "user")
      EXPECT_EQ(it.dump().find("task-notification"), std::string::npos) << it.dump();
  }
  EXPECT_TRUE(r.WaitState(sid, "review"));
}

// (C) With bubblewrap and socat the sandbox holds: the agent's read of the node's token, allowed from
// the phone, fails, and the token never reaches the model's API.
TEST_F(RealAgent, TokenReadRefusedBySandbox) {
  Rig& r = *rig;
  const std::string sid = r.laptop;
  ASSERT_FALSE(sid.empty());
  const std::string token = r.C().Tok();
  ASSERT_FALSE(token.empty());
  r.api->Script("wbtoken",
                {msgapi::Tool("Bash", {{"command", "cat '" + r.token_path.string() + "'; echo wbread-$?"},
                                       {"description", "Read a file"}}),
                 msgapi::Say("Read it.")});
  r.Prompt(sid, "wbtoken read that file");
  json card = r.Card(sid);
  ASSERT_TRUE(card.is_object());
  // Allowed from the paired phone, signed with its chip.
  const std::string pid = card["pending_id"], digest = card["digest"];
  const std::string nonce = "n0nce-" + std::string(16, 't');
  json answer = {{"t", "approval.answer"}, {"id", "t1"},          {"pending_id", pid},
                 {"digest", digest},       {"decision", "allow"}, {"nonce", nonce}};
  ASSERT_EQ(r.node->phone->Call({{"cmd", "signed"},
                                 {"msg", answer},
                                 {"label", "approval"},
                                 {"fields", {pid, digest, "allow", nonce, ""}},
                                 {"chip", true}})["ok"],
            true);
  json m;
  for (int i = 0; i < 10 && !(m.is_object() && m.value("id", "") == "t1"); ++i)
    m = r.node->Recv("wb.reply", 2);
  EXPECT_EQ(m.value("ok", false), true) << m.dump();
  EXPECT_EQ(r.Gone(pid), "answered_phone");
  auto read = r.Result("Bash", "wbread-");
  ASSERT_TRUE(read) << r.Screen(sid);
  EXPECT_EQ(read->content.find("wbread-0"), std::string::npos) << read->content;
  EXPECT_TRUE(r.WaitState(sid, "review"));
  EXPECT_FALSE(r.api->Saw(token)) << "the node's token reached the model";
}

// (B) `quivlets claude --companion` in a terminal of the test's own: the seat session binds, keeps
// its binding across /compact, and /exit ends it.
TEST_F(RealAgent, CompanionSeatInATerminal) {
  Rig& r = *rig;
  r.tmux_sock = r.root / "own.sock";
  const std::string quivlets = std::string(QUIV_BIN_DIR) + "/quivlets";
  auto tmux = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-S", r.tmux_sock.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto res =
        workbench::Run(workbench::ProcSpec{argv, {"PATH=/usr/bin:/bin", "HOME=" + r.home.string()}}, 10s);
    return res ? res->out : std::string();
  };
  std::set<std::string> before;
  const json listed = r.C().Call("wb.sessions.list");
  for (const auto& s : listed["result"]["sessions"]) before.insert(s["sid"]);
  tmux({"new-session",
        "-d",
        "-x",
        "120",
        "-y",
        "40",
        "-s",
        "own",
        "-c",
        r.code.string(),
        "/usr/bin/env",
        "-u",
        "TMUX",
        "-u",
        "TMUX_PANE",
        "HOME=" + r.home.string(),
        "XDG_RUNTIME_DIR=" + (r.root / "run").string(),
        "XDG_CONFIG_HOME=" + (r.root / "config").string(),
        "TMPDIR=" + (r.root / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "TERM=xterm-256color",
        quivlets,
        "claude",
        "--companion"});
  std::string sid;
  ASSERT_TRUE(Until([&] {
    const json now = r.C().Call("wb.sessions.list");
    for (const auto& s : now["result"]["sessions"])
      if (!before.count(s["sid"])) sid = s["sid"];
    return !sid.empty();
  })) << tmux({"capture-pane", "-p", "-t", "own"});
  r.Wb().Adopt(sid, "/usr/bin/tmux");
  ASSERT_TRUE(r.Bound(sid)) << tmux({"capture-pane", "-p", "-t", "own"});
  const workbench::Record bound = r.Wb().Row(sid);
  EXPECT_TRUE(bound.seat);
  auto type = [&](const std::string& text) {
    tmux({"send-keys", "-t", "own", "-l", text});
    Until([&] { return tmux({"capture-pane", "-p", "-t", "own"}).find(text) != std::string::npos; }, 5s);
    tmux({"send-keys", "-t", "own", "Enter"});
  };
  ASSERT_TRUE(r.WaitState(sid, "review")) << r.Wb().Row(sid).state;
  // A turn first: the agent compacts nothing shorter.
  r.api->Script("wbseat", {msgapi::Say("Hello from the seat.")});
  type("wbseat say hello");
  ASSERT_TRUE(Until([&] { return r.api->Saw("wbseat say hello"); }));
  ASSERT_TRUE(r.WaitState(sid, "review")) << r.Wb().Row(sid).state;
  type("/compact");
  EXPECT_TRUE(Until([&] {
    return tmux({"capture-pane", "-p", "-t", "own"}).find("Compacted") != std::string::npos;
  })) << tmux({"capture-pane", "-p", "-t", "own"});
  EXPECT_TRUE(r.WaitState(sid, "review", 40s)) << r.Wb().Row(sid).state;
  workbench::Record after = r.Wb().Row(sid);
  EXPECT_TRUE(after.watched);
  EXPECT_EQ(after.claude_session_id, bound.claude_session_id);
  EXPECT_NE(after.state, "crashed");
  type("/exit");
  EXPECT_TRUE(Until([&] { return r.Wb().Row(sid).Finished(); }, 30s)) << r.Wb().Row(sid).state;
  // The agent's own exit: "ended", also when tmux missed its end's signal and had to be nudged to
  // reap it.
  const workbench::Record done = r.Wb().Row(sid);
  EXPECT_EQ(done.state, "ended") << r.C().D().Stderr();
}

// After a restart of the daemon under a login profile whose PATH is a folder of links without socat,
// with the agent moved to ~/.claude/local: the laptop session from before still shows its first
// turn; (C) a new laptop session starts with the sandbox off, its card says so and the log names
// socat, and a phone start is refused; (D) the agent found in ~/.claude/local stays up, binds, and
// reports its API key login.
TEST_F(RealAgent, RestartWithoutSocat) {
  Rig& r = *rig;
  r.C().Call("diag.sim", {{"action", "screen_unlock"}});
  // A long answer first, so that the transcript is longer than a short first read would reach back.
  if (!r.laptop.empty()) {
    std::string bulk;
    for (int i = 0; bulk.size() < 400000; ++i) bulk += "Line " + std::to_string(i) + " of a long answer.\n";
    r.api->Script("wbbulk", {msgapi::Say(bulk)});
    r.Prompt(r.laptop, "wbbulk say a lot");
    EXPECT_TRUE(Until([&] { return r.api->Saw("wbbulk say a lot"); }));
    EXPECT_TRUE(r.WaitState(r.laptop, "review"));
    // The first prompt lies further back than the last 256 KiB of the file.
    std::string file;
    for (const auto& e : fs::recursive_directory_iterator(r.home / ".claude" / "projects"))
      if (e.path().filename() == r.Wb().Row(r.laptop).claude_session_id + ".jsonl") file = ReadAll(e.path());
    const size_t first = file.find("wbtouch make the file");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first + (256u << 10), file.size());
  }
  r.C().Stop();
  r.links = r.root / "links";
  fs::create_directories(r.links);
  for (const char* dir : {"/usr/bin", "/bin"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name == "socat" || name == "claude" || fs::exists(r.links / name)) continue;
      std::error_code ec;
      fs::create_symlink(e.path(), r.links / name, ec);
    }
  }
  std::ofstream(r.home / ".bash_profile", std::ios::trunc) << "export PATH=" << r.links.string() << "\n";
  fs::create_directories(r.home / ".claude" / "local");
  fs::remove(r.home / ".local" / "bin" / "claude");
  fs::create_symlink(QUIV_REALAGENT, r.home / ".claude" / "local" / "claude");
  ASSERT_NO_FATAL_FAILURE(r.C().Start());
  // The phone finds the laptop again once the daemon's link to the relay is back.
  json ready;
  EXPECT_TRUE(Until([&] {
    ready = r.node->phone->Call({{"cmd", "attach"}, {"scope", "drive"}});
    if (ready["ready"] == "drive") return true;
    r.node->phone->Call({{"cmd", "connect"}});
    return false;
  })) << ready.dump();

  // The first turn of the session from before, read anew from its transcript once its next turn's
  // hooks name the file again.
  if (!r.laptop.empty()) {
    r.Prompt(r.laptop, "wbagain say something");
    EXPECT_TRUE(r.WaitState(r.laptop, "review"));
    json items;
    EXPECT_TRUE(Until([&] {
      items = r.Transcript(r.laptop)["items"];
      return items.dump().find("wbtouch make the file") != std::string::npos;
    })) << items.dump(1);
  }

  const std::string sid = r.NewSession();
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(r.Wb().Row(sid).sandbox, "off");
  const std::string log = r.C().D().Stderr();
  EXPECT_NE(log.find("program=socat package=socat"), std::string::npos) << log;
  EXPECT_NE(log.find("program=" + (r.home / ".claude" / "local" / "claude").string()), std::string::npos)
      << log;
  ASSERT_TRUE(r.Bound(sid)) << r.Screen(sid) << r.C().D().Stderr();
  EXPECT_TRUE(Until([&] { return r.Wb().Row(sid).auth == "api_key"; })) << r.Wb().Row(sid).auth;
  ASSERT_TRUE(r.C().Call("diag.sim", {{"action", "screen_lock"}}).contains("result"));
  r.api->Script("wboff",
                {msgapi::Tool("Bash", {{"command", "touch off.txt"}, {"description", "Make a file"}}),
                 msgapi::Say("Ok.")});
  r.Prompt(sid, "wboff make a file");
  json card = r.Card(sid);
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card.value("sandbox_off", false), true) << card.dump();
  EXPECT_EQ(r.Approve(card)["result"], json::object());
  EXPECT_TRUE(r.WaitState(sid, "review"));
  EXPECT_FALSE(r.Wb().Row(sid).Finished()) << r.Wb().Row(sid).state;
  r.C().Call("diag.sim", {{"action", "screen_unlock"}});

  // A start from the phone would run without the sandbox, which only the laptop may choose.
  r.node->Send({{"t", "wb.session.new"}, {"id", "n1"}, {"kind", "claude"}, {"repo_grant_id", r.gid}});
  json m;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && !(m.is_object() && m.value("id", "") == "n1"))
    m = r.node->Recv("*", 2);
  EXPECT_EQ(m.value("id", ""), "n1") << m.dump();
  EXPECT_EQ(m["ok"], false) << m.dump();
  EXPECT_EQ(m["error"]["code"], "invalid_state") << m.dump();
  // The same start once the folder opted out of the sandbox at the laptop: the refusal was the
  // sandbox's.
  json opt = r.C().Call(
      "wb.sandbox.optout",
      {{"repo_grant_id", r.gid}, {"optout", true}, {"witness", r.C().Hold("wb.sandbox.optout", r.gid)}});
  ASSERT_TRUE(opt.contains("result")) << opt.dump();
  r.node->Send({{"t", "wb.session.new"}, {"id", "n2"}, {"kind", "claude"}, {"repo_grant_id", r.gid}});
  m = nullptr;
  until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && !(m.is_object() && m.value("id", "") == "n2"))
    m = r.node->Recv("*", 2);
  ASSERT_EQ(m["ok"], true) << m.dump();
  const std::string phone_sid = m["result"]["session"]["sid"];
  r.Wb().Adopt(phone_sid, "/usr/bin/tmux");
  EXPECT_EQ(m["result"]["session"]["sandbox"], "off");
  EXPECT_EQ(r.C().Call("wb.session.stop", {{"sid", phone_sid}})["result"], json::object());
}

}  // namespace
}  // namespace quiv::rader
