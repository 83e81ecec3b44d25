// Black-box cases of the real daemon: the workbench sessions, hooks and room.

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {

// Sessions made on the daemon's own folders outlive a manager that closed; the test build recovers
// them at start, settles a recovered "done" on the simulated clock, and a stop and restart with live
// sessions reaches the ready line again.
TEST_F(DaemonTest, WorkbenchRecoversSessionsAcrossRestarts) {
  Daemon probe(root_);
  fs::create_directories(probe.SocketDir());
  fs::create_directories(probe.ConfigDir());
  fs::create_directories(root_ / "repo");
  const std::string agent = std::string(QUIV_BIN_DIR) + "/wb-agent";
  const std::string records = (probe.ConfigDir() / "workbench-sessions.json").string();
  auto make_config = [&] {
    workbench::Config c;
    c.run_dir = probe.SocketDir().string();
    c.config_dir = probe.ConfigDir().string();
    c.protected_places = {c.config_dir, c.run_dir};
    c.home = root_.string();
    c.shell = "/bin/bash";
    c.login_path = "/usr/bin:/bin";
    c.claude_bin = agent;
    c.quivctl_path = "/bin/true";
    c.grants = std::make_shared<workbench::GrantMap>(std::map<std::string, workbench::Grant>{
        {"g", workbench::Grant{"g", (root_ / "repo").string(), "", false}}});
    c.store = std::make_shared<workbench::FileStore>(records);
    return c;
  };
  std::string done_sid, shell_sid, gone_sid;
  {
    auto m = workbench::Manager::New(make_config());
    ASSERT_TRUE(m) << m.error();
    workbench::Spec a{"claude", "agent", "g"};
    workbench::Spec s{"shell", "shell", "g"};
    auto done = (*m)->Start(base::Context(), a);
    auto shell = (*m)->Start(base::Context(), s);
    auto gone = (*m)->Start(base::Context(), s);
    ASSERT_TRUE(done && shell && gone);
    done_sid = done->sid;
    shell_sid = shell->sid;
    gone_sid = gone->sid;
    ASSERT_TRUE((*m)->Update(done_sid, [](workbench::Record& r) {
      r.state = "done";
      r.watched = true;
    }));
    (*m)->RunTmux(gone->tmux_bin, gone_sid, {"kill-server"});
    // Closed without noticing the kill: the record still says running.
    (*m)->Close();
  }
  auto state_of = [&](const std::string& sid) {
    auto rows = workbench::DecodeRecords(ReadAll(records));
    if (!rows) return std::string("unreadable");
    for (auto& r : *rows) {
      if (r.sid == sid) return r.state;
    }
    return std::string("missing");
  };
  auto wait_state = [&](const std::string& sid, const std::string& want) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (state_of(sid) != want && std::chrono::steady_clock::now() < until) ::usleep(20000);
    return state_of(sid);
  };

  {
    Daemon d(root_);
    d.Start(kTestBuild, {"--wb-tmux", "/usr/bin/tmux"});
    json ready = d.Ready();
    ASSERT_TRUE(ready.is_object()) << d.Stderr();
    EXPECT_EQ(state_of(gone_sid), "ended");
    EXPECT_EQ(state_of(shell_sid), "running");
    EXPECT_EQ(state_of(done_sid), "running");
    auto c = Connect(d, ready);
    json r = c->Call("diag.sim", {{"action", "advance_clock"}, {"seconds", 3}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(wait_state(done_sid, "done"), "done");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  }
  {
    Daemon d(root_);
    d.Start(kTestBuild, {"--wb-tmux", "/usr/bin/tmux"});
    json ready = d.Ready();
    ASSERT_TRUE(ready.is_object()) << d.Stderr();
    EXPECT_EQ(state_of(shell_sid), "running");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  }
  for (const auto& sid : {done_sid, shell_sid}) {
    workbench::ProcSpec kill{
        {"/usr/bin/tmux", "-S", (probe.SocketDir() / "tmux" / (sid + ".sock")).string(), "kill-server"},
        {"PATH=/usr/bin:/bin"}};
    (void)workbench::Run(kill, 10s);
  }
}

// The service is ready before the user's login profile has run: the ready line comes while a profile
// that sleeps still sleeps, and a stop right after ends the profile's shell with all it started.
TEST_F(DaemonTest, ReadyBeforeTheLoginProfileEnds) {
  const fs::path marker = root_ / "profile-ran";
  std::ofstream(root_ / ".bash_profile") << "sleep 3\ntouch '" << marker.string() << "'\n";
  auto in_home = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      auto cwd = fs::read_symlink(e.path() / "cwd", ec);
      if (!ec && cwd == root_) n++;
    }
    return n;
  };
  Daemon d(root_);
  d.AddEnv("SHELL=/bin/bash");
  d.Start(kTestBuild, {"--wb-tmux", "/usr/bin/tmux"});
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  EXPECT_FALSE(fs::exists(marker)) << "the ready line waited for the login profile";
  auto c = Connect(d, ready);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("status.get", json::object()).contains("result"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  EXPECT_EQ(in_home(), 0u) << "a process of the login query outlived the daemon";
  EXPECT_FALSE(fs::exists(marker));
}

// The hooks end to end: the stand-in agent runs the real quivctl for each hook of its settings, the
// call reaches the daemon's socket and its hook machine, and the records file follows the turn; a
// wrapped bash in its own private server reports its commands through the real `quivctl shellhook`.
TEST_F(DaemonTest, WorkbenchHooksReachTheMachine) {
  WbOnDaemon wb(root_);
  auto made = wb.Make({workbench::Spec{"claude", "agent", "g"}, workbench::Spec{"shell", "shell", "g"}});
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[1].wrapped);
  const std::string agent = made[0].sid, shell = made[1].sid;
  auto state_is = [](std::string want) {
    return [want](const workbench::Record& r) { return r.state == want; };
  };

  Daemon d(root_);
  d.Start(kTestBuild, wb.DaemonArgs());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));

  // SessionStart binds the agent's own session id and marks the session watched.
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  auto r = wb.WaitRow(agent, [](const workbench::Record& r) { return r.watched && r.state == "review"; });
  EXPECT_TRUE(r.watched);
  EXPECT_EQ(r.state, "review");
  EXPECT_EQ(r.source, "hook");

  wb.Type(agent, "prompt list the files");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: prompt taken"));
  EXPECT_EQ(wb.WaitRow(agent, state_is("working")).state, "working");

  // Phone use is off, so nobody counts as away: the request is not held, and the agent asks at its
  // own prompt while the card is up.
  wb.Type(agent, R"(tool Bash {"command":"ls -la"})");
  ASSERT_TRUE(wb.ScreenHas(agent, "1. Yes"));
  r = wb.WaitRow(agent, state_is("needs_you"));
  EXPECT_EQ(r.state, "needs_you");
  EXPECT_EQ(r.needs, "permission");
  wb.Type(agent, "1");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: tool done"));
  EXPECT_TRUE(wb.ScreenHas(agent, "agent: allowed Bash"));
  r = wb.WaitRow(agent, state_is("working"));
  EXPECT_EQ(r.state, "working");
  EXPECT_EQ(r.needs, "");

  // The turn ends in "review": nothing here may look at the agent's repository for a "done".
  wb.Type(agent, "stop");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: stopped"));
  EXPECT_EQ(wb.WaitRow(agent, state_is("review")).state, "review");

  // A tracked shell: `false` runs through preexec and precmd into "working" and back to "review".
  wb.Type(shell, "false");
  r = wb.WaitRow(shell,
                 [](const workbench::Record& r) { return r.state == "review" && r.source == "shellhook"; });
  EXPECT_EQ(r.state, "review");
  EXPECT_EQ(r.source, "shellhook");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
}

// The workbench room from outside: a face starts a shell in a folder shared as a code folder,
// attaches, types and sees its echo in numbered output, snapshots and stops it; a terminal client
// starts one by its folder alone; a seat agent's prompt held while the screen is locked reaches the
// face and is approved from there.
TEST_F(DaemonTest, WorkbenchRoomThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  WbOnDaemon wb(root_);
  const fs::path code = root_ / "code";
  fs::create_directories(code / "sub");
  fs::create_symlink(code / "sub", root_ / "link-to-sub");
  ConsentOnDaemon c(root_, wb, {}, {"--wb-claude-bin", std::string(QUIV_BIN_DIR) + "/wb-agent"});
  ASSERT_NO_FATAL_FAILURE(c.Start());
  json info = c.Call("node.info")["result"];
  EXPECT_THAT(info["features"].get<std::vector<std::string>>(), ::testing::Contains("workbench"));
  json g = GrantRepo(c, c.Tok(), code);
  ASSERT_TRUE(g.contains("result")) << g.dump();
  const std::string gid = g["result"]["grant"]["grant_id"];

  // The method table from other clients: the signed methods refuse a face that is not the installed
  // shell before their handlers run; kinds keep to their methods; what comes later is not built yet.
  {
    Conn plain(c.D().SocketDir() / "node.sock");
    ASSERT_TRUE(plain.Hello(c.Tok(), "face").contains("result"));
    for (const char* method :
         {"wb.enable", "wb.resume", "wb.pair.open", "wb.pair.confirm", "wb.devices.reconfirm", "wb.seat.open",
          "wb.watch.set", "wb.repo.watch.set", "wb.lockpolicy.set", "wb.awayhint.set", "wb.automode.set",
          "wb.sandbox.optout", "wb.approve"})
      EXPECT_EQ(plain.Call(method)["error"]["data"]["reason"], "peer_not_trusted") << method;
    struct Row {
      const char* kind;
      const char* method;
      std::string reason;
    } rows[] = {
        {"face", "wb.session.rename", "not_available_yet"},
        {"face", "wb.session.resume", "not_available_yet"},
        {"face", "wb.hook", "unauthorized"},
        {"face", "wb.shellhook", "unauthorized"},
        {"cli", "wb.state", "unauthorized"},
        {"cli", "wb.input", "unauthorized"},
        {"hook", "wb.sessions.list", "unauthorized"},
        {"shellhook", "wb.state", "unauthorized"},
    };
    for (const auto& r : rows) {
      Conn k(c.D().SocketDir() / "node.sock");
      ASSERT_TRUE(k.Hello(c.Tok(), r.kind).contains("result"));
      EXPECT_EQ(k.Call(r.method)["error"]["data"]["reason"], r.reason) << r.kind << " " << r.method;
    }
    {
      // The repository watches are the Companion tap's, and a face lists them.
      Conn k(c.D().SocketDir() / "node.sock");
      ASSERT_TRUE(k.Hello(c.Tok(), "face").contains("result"));
      EXPECT_TRUE(k.Call("wb.repo.watch.list").contains("result"));
    }
    // Without a browser hand watch live is not offered: each method says so before reading params.
    for (const std::string method : {"watch.task.list", "watch.start", "watch.stop", "watch.frame.ack",
                                     "watch.takeover.start", "watch.takeover.end", "watch.input"}) {
      json e = plain.Call(method)["error"];
      EXPECT_EQ(e["data"]["reason"], "not_available_yet") << method << e.dump();
      EXPECT_EQ(e["data"]["message"], method + " is not built in this version");
    }
    EXPECT_THAT(info["features"].get<std::vector<std::string>>(),
                ::testing::Not(::testing::Contains("watch_live")));
  }

  // Refusals before anything starts.
  struct Refusal {
    json params;
    std::string want;  // the error's message, or the problem's message for -32000
  } refusals[] = {
      {{{"kind", "shell"}, {"cwd", "code/sub"}}, "invalid params: cwd must be an absolute folder"},
      {{{"kind", "shell"}, {"cwd", (root_ / "tmp").string()}},
       "that folder was not shared as a code folder at this laptop"},
      {{{"kind", "shell"}, {"cwd", (code / "missing").string()}},
       "that folder was not shared as a code folder at this laptop"},
      {{{"kind", "shell"}}, "a session starts in a folder you shared at this laptop"},
  };
  for (const auto& r : refusals) {
    json got = c.Call("wb.session.new", r.params)["error"];
    std::string msg = got["code"] == -32602 ? got["message"] : got["data"]["message"];
    EXPECT_EQ(msg, r.want) << r.params.dump();
  }

  // A shell through a link into the grant: the real folder, the grant found by its folder.
  json made = c.Call("wb.session.new", {{"kind", "shell"}, {"cwd", (root_ / "link-to-sub").string()}});
  ASSERT_TRUE(made.contains("result")) << made.dump();
  json sess = made["result"]["session"];
  const std::string sid = sess["sid"];
  EXPECT_EQ(sess["repo_grant_id"], gid);
  EXPECT_EQ(sess["cwd"], fs::canonical(code / "sub").string());
  EXPECT_EQ(sess["created_by"], "laptop");
  EXPECT_EQ(sess["name"], "Shell");
  json term = c.Call("wb.session.terminal", {{"sid", sid}})["result"]["argv"];
  ASSERT_EQ(term.size(), 6u) << term.dump();
  wb.Adopt(sid, term[0]);
  EXPECT_EQ(term[3], "attach");

  json at = c.Call("wb.attach", {{"sid", sid}, {"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(at.contains("result")) << at.dump();
  const std::string att = at["result"]["attach_id"];
  EXPECT_EQ(att.rfind("at-1-", 0), 0u) << att;
  int64_t seq = at["result"]["snapshot"]["seq"];
  EXPECT_EQ(
      c.Call("wb.input", {{"attach_id", att}, {"text", "echo room-$((6*7))"}, {"submit", true}})["result"],
      json({{"sent", true}}));
  std::string seen;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (seen.find("room-42") == std::string::npos && std::chrono::steady_clock::now() < until) {
    auto e = c.Face().Event("wb.session.output", 2s);
    if (!e) continue;
    json d = (*e)["params"]["data"];
    EXPECT_EQ(d["sid"], sid);
    EXPECT_EQ(d["attach_id"], att);
    std::string bytes = Unbase64(d["data"]);
    // Each event's seq is the session's position at the end of its chunk.
    EXPECT_EQ(d["seq"].get<int64_t>(), seq + static_cast<int64_t>(bytes.size()));
    seq = d["seq"];
    seen += bytes;
  }
  EXPECT_NE(seen.find("room-42"), std::string::npos) << seen;
  json snap = c.Call("wb.snapshot", {{"sid", sid}})["result"];
  EXPECT_NE(snap["ansi"].get<std::string>().find("room-42"), std::string::npos);
  EXPECT_GE(snap["seq"].get<int64_t>(), seq);

  // Another client's attachment: detaching it answers {} and leaves it; typing into it is refused.
  Conn other(c.D().SocketDir() / "node.sock");
  ASSERT_TRUE(other.Hello(c.Tok(), "face").contains("result"));
  EXPECT_EQ(other.Call("wb.detach", {{"attach_id", att}})["result"], json::object());
  EXPECT_EQ(other.Call("wb.input", {{"attach_id", att}, {"text", "x"}})["error"]["data"]["message"],
            "not attached");
  EXPECT_EQ(
      c.Call("wb.input", {{"attach_id", att}, {"text", "echo still-$((2+3))"}, {"submit", true}})["result"],
      json({{"sent", true}}));
  seen.clear();
  until = std::chrono::steady_clock::now() + 20s;
  while (seen.find("still-5") == std::string::npos && std::chrono::steady_clock::now() < until) {
    auto e = c.Face().Event("wb.session.output", 2s);
    if (e) seen += Unbase64((*e)["params"]["data"]["data"]);
  }
  EXPECT_NE(seen.find("still-5"), std::string::npos) << seen;
  EXPECT_FALSE(other.Event("wb.session.output", 300ms)) << "output reached a client that did not attach";

  // Typing refusals.
  for (const auto& [params, want] : std::vector<std::pair<json, std::string>>{
           {{{"attach_id", att}, {"text", "a\nb"}}, "invalid params: workbench: input refused: control_text"},
           {{{"attach_id", att}, {"text", "ls"}, {"keys", {"enter"}}},
            "invalid params: workbench: input refused: bad_message"},
       }) {
    EXPECT_EQ(c.Call("wb.input", params)["error"]["message"], want) << params.dump();
  }

  // A terminal client: its folder alone, audited as the terminal's start.
  Conn cli(c.D().SocketDir() / "node.sock");
  ASSERT_TRUE(cli.ok());
  ASSERT_TRUE(cli.Hello(c.Tok(), "cli").contains("result"));
  EXPECT_EQ(cli.Call("wb.session.new",
                     {{"kind", "shell"}, {"cwd", code.string()}, {"repo_grant_id", gid}})["error"]["message"],
            "invalid params: a terminal starts a session by its folder (cwd) alone");
  json cs = cli.Call("wb.session.new", {{"kind", "shell"}, {"cwd", code.string()}});
  ASSERT_TRUE(cs.contains("result")) << cs.dump();
  const std::string cli_sid = cs["result"]["session"]["sid"];
  wb.Adopt(cli_sid, term[0]);
  EXPECT_EQ(cs["result"]["session"]["created_by"], "quivctl");
  EXPECT_EQ(cli.Call("wb.attach", {{"sid", cli_sid}, {"cols", 80}, {"rows", 24}})["error"]["data"]["reason"],
            "unauthorized");
  EXPECT_EQ(cli.Call("wb.sessions.list")["result"]["sessions"].size(), 2u);
  bool terminal_row = false;
  json tail = c.Call("wb.audit.tail", {{"limit", 50}});
  for (const auto& r : tail["result"]["rows"])
    terminal_row |= r["event"] == "session_start" && r["actor"] == "terminal";
  EXPECT_TRUE(terminal_row);

  // Stop drops the attachment before its reply; an ended session cannot be attached to.
  EXPECT_EQ(c.Call("wb.session.stop", {{"sid", sid}})["result"], json::object());
  EXPECT_EQ(c.Call("wb.input", {{"attach_id", att}, {"text", "x"}})["error"]["data"]["message"],
            "not attached");
  EXPECT_EQ(c.Call("wb.attach", {{"sid", sid}, {"cols", 80}, {"rows", 24}})["error"]["data"]["message"],
            "no such session");
  EXPECT_EQ(c.Call("wb.detach", {{"attach_id", att}})["result"], json::object());
  EXPECT_EQ(c.Call("wb.session.stop", {{"sid", cli_sid}})["result"], json::object());

  // A seat agent with phone use on and the screen locked: its permission request is held, the face
  // hears it, a stale digest is refused and the card's digest lets the agent go on.
  EXPECT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);
  json ag = c.Call("wb.session.new", {{"kind", "claude"}, {"cwd", code.string()}, {"seat", true}});
  ASSERT_TRUE(ag.contains("result")) << ag.dump();
  const std::string agent = ag["result"]["session"]["sid"];
  wb.Adopt(agent, term[0]);
  EXPECT_EQ(ag["result"]["session"]["seat"], true);
  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "screen_lock"}}).contains("result"));
  wb.Type(agent, R"(tool Bash {"command":"ls"})");
  auto ny = c.Face().Event("wb.needs_you", 20s);
  ASSERT_TRUE(ny) << "no wb.needs_you";
  json card = (*ny)["params"]["data"]["approval"];
  const std::string pid = card["pending_id"], digest = card["digest"];
  EXPECT_EQ(card["sid"], agent);
  EXPECT_EQ(card["tool_name"], "Bash");
  // A face that lists the sessions hears what is held, after the reply; no other client does.
  // The two stopped shells stay listed as ended.
  EXPECT_EQ(other.Call("wb.sessions.list")["result"]["sessions"].size(), 3u);
  auto replay = other.Event("wb.needs_you", 5s);
  ASSERT_TRUE(replay) << "no replay of the held prompt";
  EXPECT_EQ((*replay)["params"]["data"]["approval"]["pending_id"], pid);
  EXPECT_FALSE(c.Face().Event("wb.needs_you", 300ms)) << "the replay reached a face that did not list";
  const std::string wrong(64, 'a');
  EXPECT_EQ(c.Call("wb.approve", {{"pending_id", pid},
                                  {"digest", wrong},
                                  {"witness", HandsWitness(c.Tok(), "wb.approve", pid, "hold", 900,
                                                           wrong)}})["error"]["data"]["reason"],
            "card_changed");
  EXPECT_EQ(c.Call("wb.approve",
                   {{"pending_id", pid},
                    {"digest", digest},
                    {"witness", HandsWitness(c.Tok(), "wb.approve", pid, "hold", 900, digest)}})["result"],
            json::object());
  auto gone = c.Face().Event("wb.needs_you.gone", 10s);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["params"]["data"],
            json({{"pending_id", pid}, {"sid", agent}, {"reason", "answered_laptop"}}));
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: allow Bash"));
  EXPECT_EQ(c.Call("wb.approve", {{"pending_id", pid},
                                  {"digest", digest},
                                  {"witness", HandsWitness(c.Tok(), "wb.approve", pid, "hold", 900,
                                                           digest)}})["error"]["data"]["reason"],
            "not_found");
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "screen_unlock"}}).contains("result"));
  EXPECT_EQ(c.Call("wb.session.stop", {{"sid", agent}})["result"], json::object());
  c.Stop();
}

// The room's figures against their floors from the same run: typing echo against tmux's own echo to
// a control-mode client, output throughput against the manager's intake, and a list of 40 sessions
// against status.get. Run with QUIV_WB_FIGURES=1; CI leaves it out.
// The face reads and the parity methods over the socket, on a real repository whose settings would
// run programs: the switch first, then the session; every read leaves one content-free audit row;
// no program the repository names ever runs.
TEST_F(DaemonTest, SafeGitReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  WbOnDaemon wb(root_);
  const fs::path code = root_ / "code";
  fs::create_directories(code);
  auto git = [&](const std::string& args) {
    std::string cmd =
        "cd '" + code.string() + "' && HOME='" + root_.string() +
        "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t -c init.defaultBranch=main " + args +
        " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
  };
  git("init -q");
  std::ofstream(code / "keep.txt") << "one\ntwo\n";
  std::ofstream(code / "gone.txt") << "bye\n";
  git("add -A");
  git("commit -qm base");
  std::ofstream(code / "keep.txt") << "one\nTWO\n";
  fs::remove(code / "gone.txt");
  std::ofstream(code / "notes.md") << "untracked\n";
  std::ofstream(code / ".gitattributes") << "*.txt diff=x\n";
  const fs::path marker = root_ / "ran";
  git("config core.fsmonitor 'touch " + marker.string() + "-fsmonitor; false'");
  git("config diff.x.textconv 'touch " + marker.string() + "-textconv; cat'");

  ConsentOnDaemon c(root_, wb, {}, {"--wb-claude-bin", std::string(QUIV_BIN_DIR) + "/wb-agent"});
  ASSERT_NO_FATAL_FAILURE(c.Start());
  json g = GrantRepo(c, c.Tok(), code);
  ASSERT_TRUE(g.contains("result")) << g.dump();
  const std::string gid = g["result"]["grant"]["grant_id"];
  json ag = c.Call("wb.session.new", {{"kind", "claude"}, {"cwd", code.string()}});
  ASSERT_TRUE(ag.contains("result")) << ag.dump();
  const std::string sid = ag["result"]["session"]["sid"];
  wb.Adopt(sid, c.Call("wb.session.terminal", {{"sid", sid}})["result"]["argv"][0]);
  ASSERT_TRUE(wb.ScreenHas(sid, "agent ready"));

  // Off: refused before the lookup, and not audited.
  auto reason = [](const json& r) { return r["error"]["data"]["reason"]; };
  EXPECT_EQ(reason(c.Call("wb.changes.get", {{"sid", sid}})), "workbench_off");
  EXPECT_EQ(reason(c.Call("wb.transcript.get", {{"sid", "nope"}})), "workbench_off");
  EXPECT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);
  wb.Type(sid, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(sid, "agent: started"));
  wb.Type(sid, "prompt fix the build");
  ASSERT_TRUE(wb.ScreenHas(sid, "agent: prompt taken"));

  json tr = c.Call("wb.transcript.get", {{"sid", sid}});
  ASSERT_TRUE(tr.contains("result")) << tr.dump();
  EXPECT_EQ(tr["result"]["has_more"], false);
  EXPECT_NE(tr["result"].dump().find("fix the build"), std::string::npos) << tr.dump();
  json past = c.Call("wb.transcript.get", {{"sid", sid}, {"from_seq", 100000}})["result"];
  EXPECT_TRUE(past["items"].empty());

  json ch = c.Call("wb.changes.get", {{"sid", sid}});
  ASSERT_TRUE(ch.contains("result")) << ch.dump();
  std::map<std::string, std::string> status;
  for (const auto& f : ch["result"]["files"]) status[f["path"]] = f["status"];
  EXPECT_EQ(status["keep.txt"], "modified");
  EXPECT_EQ(status["gone.txt"], "deleted");
  EXPECT_EQ(status["notes.md"], "untracked");
  EXPECT_EQ(ch["result"]["branch"], "main");
  json d = c.Call("wb.diff.get", {{"sid", sid}, {"path", "keep.txt"}});
  ASSERT_TRUE(d.contains("result")) << d.dump();
  EXPECT_NE(d["result"]["patch"].get<std::string>().find("+TWO"), std::string::npos);
  for (const std::string& bad :
       std::vector<std::string>{"../code/keep.txt", (code / "keep.txt").string(), "keep\ntxt"}) {
    json r = c.Call("wb.diff.get", {{"sid", sid}, {"path", bad}});
    EXPECT_EQ(reason(r), "not_found") << bad;
    EXPECT_EQ(r["error"]["data"]["message"], "that file is not among the changes");
  }
  EXPECT_EQ(reason(c.Call("wb.diff.get", {{"sid", "nope"}, {"path", "keep.txt"}})), "not_found");
  EXPECT_FALSE(fs::exists(marker.string() + "-fsmonitor"));
  EXPECT_FALSE(fs::exists(marker.string() + "-textconv"));

  // The audit: one "watch" row per read that passed the checks, sizes only, never a path or content.
  // The tail shows the four that answered (transcript twice, changes, diff); the audit file also
  // holds the three refused diffs, 4 bytes each.
  int watch = 0;
  const json audit = c.Call("wb.audit.tail", {{"limit", 100}});
  for (const auto& r : audit["result"]["rows"]) {
    if (r["event"] != "watch") continue;
    EXPECT_TRUE(r.contains("sid_hash")) << r.dump();
    EXPECT_GT(r.value("bytes", 0), 4) << r.dump();
    ++watch;
  }
  EXPECT_EQ(watch, 4) << audit.dump();
  std::map<std::string, int> reads;
  std::istringstream file(ReadAll(c.D().ConfigDir() / "workbench-audit.jsonl"));
  for (std::string line; std::getline(file, line);) {
    EXPECT_EQ(line.find("keep"), std::string::npos) << line;
    EXPECT_EQ(line.find("fix the build"), std::string::npos) << line;
    json r = json::parse(line, nullptr, false);
    if (r.is_object() && r.value("event", "") == "watch")
      reads[r.value("reason", "") + " " + std::to_string(r.value("bytes", 0))]++;
  }
  EXPECT_EQ(reads["read_face_diff:not_a_change 4"], 3) << json(reads).dump();
  EXPECT_EQ(reads.size(), 5u) << json(reads).dump();

  // Completion of the session's files; the past sessions of the granted repository.
  json comp = c.Call("wb.complete", {{"sid", sid}, {"kind", "file"}, {"prefix", "kee"}});
  ASSERT_TRUE(comp.contains("result")) << comp.dump();
  ASSERT_FALSE(comp["result"]["items"].empty());
  EXPECT_EQ(comp["result"]["items"][0]["text"], "@keep.txt");
  EXPECT_EQ(reason(c.Call("wb.complete", {{"sid", "nope"}, {"kind", "file"}, {"prefix", ""}})), "not_found");
  std::string key = fs::canonical(code).string();
  for (char& ch : key)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  const std::string past_id = "11111111-1111-4111-8111-111111111111";
  fs::create_directories(root_ / ".claude/projects" / key);
  std::ofstream(root_ / ".claude/projects" / key / (past_id + ".jsonl"))
      << json({{"type", "user"},
               {"cwd", code.string()},
               {"gitBranch", "main"},
               {"message", {{"content", "old work"}}}})
             .dump()
      << "\n";
  json rl = c.Call("wb.resume.list", {{"repo_grant_id", gid}});
  ASSERT_TRUE(rl.contains("result")) << rl.dump();
  bool found = false;
  for (const auto& s : rl["result"]["sessions"])
    if (s["claude_session_id"] == past_id) {
      found = true;
      EXPECT_EQ(s["title"], "old work");
      EXPECT_EQ(s["branch"], "main");
    }
  EXPECT_TRUE(found) << rl.dump();
  json ng = c.Call("wb.resume.list", {{"repo_grant_id", "g-none"}});
  EXPECT_EQ(reason(ng), "grant_required");
  EXPECT_EQ(ng["error"]["data"]["retryable"], false);

  EXPECT_EQ(c.Call("wb.session.stop", {{"sid", sid}})["result"], json::object());
}

TEST_F(DaemonTest, WorkbenchRoomFigures) {
  if (!std::getenv("QUIV_WB_FIGURES")) GTEST_SKIP() << "set QUIV_WB_FIGURES=1 to measure";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  using clk = std::chrono::steady_clock;
  auto ms = [](clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  WbOnDaemon wb(root_);
  const fs::path code = root_ / "code";
  fs::create_directories(code);
  ConsentOnDaemon c(root_, wb, {}, {"--wb-claude-bin", std::string(QUIV_BIN_DIR) + "/wb-agent"});
  ASSERT_NO_FATAL_FAILURE(c.Start());
  json g = GrantRepo(c, c.Tok(), code);
  ASSERT_TRUE(g.contains("result")) << g.dump();
  json made = c.Call("wb.session.new", {{"kind", "shell"}, {"cwd", code.string()}});
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const std::string sid = made["result"]["session"]["sid"];
  json term = c.Call("wb.session.terminal", {{"sid", sid}})["result"]["argv"];
  wb.Adopt(sid, term[0]);
  json at = c.Call("wb.attach", {{"sid", sid}, {"cols", 120}, {"rows", 40}});
  const std::string att = at["result"]["attach_id"];
  ::usleep(500000);
  while (c.Face().Event("wb.session.output", 200ms)) {
  }

  // Typing echo: one letter through wb.input to its echo at the face, against the floor: a tmux
  // server of the bench's own and a control-mode client of it that types with send-keys and sees its
  // %output. The floor's server does what the session's does: the daemon's tmux configuration and the
  // pane's own start command (the same shell with the same rc file, prompt and hooks; only the hooks'
  // reporting program is /bin/true, so the floor's prompts are not told to the daemon). Interleaved,
  // 30 rounds each (QUIV_WB_ECHO_ROUNDS for more, when profiling).
  const fs::path own_sock = root_ / "floor-tmux.sock";
  const std::string tmux_bin = term[0].get<std::string>();
  // What the session's own server says to a command line of tmux.
  auto session_says = [&](const std::string& args) {
    std::string cmd = "'" + tmux_bin + "' -S '" + term[2].get<std::string>() + "' " + args;
    std::string text;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char b[4096];
      for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) text.append(b, n);
      ::pclose(f);
    }
    return text;
  };
  std::string start = session_says("display -p -t wb '#{pane_start_command}'");
  while (!start.empty() && start.back() == '\n') start.pop_back();
  std::printf("floor pane: %s\n", start.c_str());
  ASSERT_EQ(start.find_first_of("'\"\\"), std::string::npos) << start;
  const std::string conf = (c.D().SocketDir() / "tmux/wb.conf").string();
  std::vector<std::string> floor_argv = {tmux_bin, "-S", own_sock.string(), "-f", conf, "new-session", "-d"};
  for (const std::string& a : {"-s", "floor", "-x", "120", "-y", "40", "-c"}) floor_argv.push_back(a);
  floor_argv.push_back(code.string());
  floor_argv.push_back("--");
  std::istringstream words(start);
  for (std::string w; words >> w;)
    floor_argv.push_back(w.starts_with("QUIVLETS_WB_QUIVCTL=") ? "QUIVLETS_WB_QUIVCTL=/bin/true" : w);
  ASSERT_NE(start.find("--rcfile"), std::string::npos) << start;
  // The session server's own environment, which its pane's shell is given.
  std::vector<std::string> floor_env;
  std::istringstream env(session_says("show-environment -g"));
  for (std::string l; std::getline(env, l);)
    if (!l.empty() && l[0] != '-' && l.find('=') != std::string::npos) floor_env.push_back(l);
  ASSERT_FALSE(floor_env.empty());
  {
    int st = -1;
    pid_t made = figures::Spawn(floor_argv, floor_env, "");
    ASSERT_GT(made, 0);
    ::waitpid(made, &st, 0);
    ASSERT_EQ(st, 0);
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  pid_t ctl = ::fork();
  if (ctl == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(tmux_bin.c_str(), "tmux", "-S", own_sock.c_str(), "-C", "attach", "-t", "floor",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  auto drain = [&] {
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 300) <= 0) break;
      char b[65536];
      if (::read(out[0], b, sizeof b) <= 0) break;
    }
  };
  drain();
  std::vector<double> room, direct, replied;
  // The face's lines are read as they come, without the tests' contract check of each, as the
  // floor's are: what is timed is the daemon's part, not the reader's.
  c.Face().validate = false;
  const int rounds = std::getenv("QUIV_WB_ECHO_ROUNDS") ? std::atoi(std::getenv("QUIV_WB_ECHO_ROUNDS")) : 30;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clk::now();
    c.Face().Send({{"jsonrpc", "2.0"},
                   {"id", 100000 + i},
                   {"method", "wb.input"},
                   {"params", {{"attach_id", att}, {"text", "q"}}}});
    // Both the echo and the answer to wb.input, each timed as it comes.
    bool echoed = false, answered = false;
    while (!echoed || !answered) {
      auto line = c.Face().Read(5s);
      ASSERT_TRUE(line);
      if (line->value("id", json()) == json(100000 + i)) {
        answered = true;
        replied.push_back(ms(clk::now() - t0));
      } else if (!echoed && line->value("method", "") == "wb.session.output" &&
                 Unbase64((*line)["params"]["data"]["data"]).find('q') != std::string::npos) {
        echoed = true;
        room.push_back(ms(clk::now() - t0));
      }
    }

    // The floor starts from the same quiet as the room's key did (the floor's drain below): one that
    // followed the room's echo at once found every processor of the chain still awake, where the
    // room's key came after 300 ms of nothing, and a sleeping processor's wake-up is a good part of
    // each hop on a virtual machine.
    const std::string cmd = "send-keys -t floor -l x\n";
    while (c.Face().Event("wb.session.output", 300ms)) {
    }
    t0 = clk::now();
    ASSERT_EQ(::write(in[1], cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
    std::string got;
    while (got.find("%output") == std::string::npos ||
           got.find('x', got.find("%output")) == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0);
      char b[4096];
      ssize_t n = ::read(out[0], b, sizeof b);
      ASSERT_GT(n, 0);
      got.append(b, static_cast<size_t>(n));
    }
    direct.push_back(ms(clk::now() - t0));
    drain();
  }
  c.Face().validate = true;
  ::close(in[1]);
  ::kill(ctl, SIGTERM);
  ::waitpid(ctl, nullptr, 0);
  (void)std::system(("'" + tmux_bin + "' -S '" + own_sock.string() + "' kill-server").c_str());
  c.Call("wb.input", {{"attach_id", att}, {"keys", {"ctrl_c"}}});
  while (c.Face().Event("wb.session.output", 300ms)) {
  }
  std::printf(
      "typing echo: room %.2f ms (wb.input answered in %.2f ms), tmux control client %.2f ms, ratio %.2f "
      "(goal <= "
      "2); 30 interleaved rounds\n",
      median(room), median(replied), median(direct), median(room) / median(direct));
  // QUIV_WB_FIGURES=echo: only the typing echo, for profiling its path.
  if (std::string_view(std::getenv("QUIV_WB_FIGURES")) == "echo") return;

  // Throughput: the decoded output bytes per second at the face against the ring's intake.
  auto cpu = [&] {
    std::ifstream f("/proc/" + std::to_string(c.D().Pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string tok;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> tok; ++i) {
      if (i == 14) utime = std::stol(tok);
      if (i == 15) stime = std::stol(tok);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  Conn side(c.D().SocketDir() / "node.sock");
  ASSERT_TRUE(side.Hello(c.Tok(), "test").contains("result"));
  c.Call("wb.detach", {{"attach_id", att}});
  // A reader of its own that only cuts lines and finds the two members, so the test keeps up.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (c.D().SocketDir() / "node.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  Conn fast(fd);
  ASSERT_TRUE(fast.Hello(c.Tok(), "test").contains("result"));
  json fat = fast.Call("wb.attach", {{"sid", sid}, {"cols", 120}, {"rows", 40}});
  ASSERT_TRUE(fat.contains("result")) << fat.dump();
  const std::string fatt = fat["result"]["attach_id"];
  const int64_t start_seq = fat["result"]["snapshot"]["seq"];
  const int64_t want = int64_t{64} << 20;
  double cpu0 = cpu();
  auto t0 = clk::now();
  json typed = side.Call("wb.snapshot", {{"sid", sid}});
  ASSERT_TRUE(typed.contains("result"));
  fast.Send({{"jsonrpc", "2.0"},
             {"id", 900},
             {"method", "wb.input"},
             {"params", {{"attach_id", fatt}, {"text", "yes | head -c 64M"}, {"submit", true}}}});
  std::string buf;
  size_t b64 = 0;
  int64_t last_seq = start_seq;
  while (last_seq - start_seq < want) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "output stopped at " << (last_seq - start_seq);
    char chunk[1 << 16];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    ASSERT_GT(n, 0) << "the daemon dropped the reader at " << (last_seq - start_seq);
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (line.find("\"wb.session.output\"") == std::string_view::npos) continue;
      size_t q = line.find("\"seq\":", line.find("\"attach_id\""));
      if (q != std::string_view::npos) last_seq = std::atoll(line.data() + q + 6);
      size_t d = line.find("\"data\":\"", line.find("\"attach_id\""));
      if (d != std::string_view::npos) b64 += line.find('"', d + 8) - (d + 8);
    }
    buf.erase(0, start);
  }
  double face_s = std::chrono::duration<double>(clk::now() - t0).count();
  double cpu_s = cpu() - cpu0;
  const double got = static_cast<double>(b64) * 3 / 4;
  // The intake: the ring's total, read from a second connection, in the same time.
  auto t1 = clk::now();
  int64_t ring = side.Call("wb.snapshot", {{"sid", sid}})["result"]["seq"].get<int64_t>() - start_seq;
  (void)t1;
  std::printf(
      "throughput: face %.1f MiB/s (%.0f bytes decoded in %.2f s), ring total %lld bytes in the same "
      "time, ratio %.2f (goal >= 0.8), daemon CPU %.2f s\n",
      got / face_s / (1 << 20), got, face_s, static_cast<long long>(ring), got / static_cast<double>(ring),
      cpu_s);
  fast.Call("wb.detach", {{"attach_id", fatt}});

  // wb.sessions.list of 40 sessions against status.get on the same connection.
  for (int i = 1; i < 40; ++i) {
    json m = c.Face().Call("wb.session.new", {{"kind", "shell"}, {"cwd", code.string()}}, 30s);
    ASSERT_TRUE(m.contains("result")) << m.dump();
    wb.Adopt(m["result"]["session"]["sid"], term[0]);
  }
  // Both calls on the raw reader's connection, read without the tests' own contract check.
  std::string rbuf;
  int next_id = 5000;
  auto raw_call = [&](const std::string& method) {
    const int id = ++next_id;
    std::string line =
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", json::object()}}.dump() + "\n";
    EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    const std::string mark = "\"id\":" + std::to_string(id) + ",";
    for (;;) {
      size_t start = 0;
      for (size_t nl; (nl = rbuf.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (rbuf.compare(start, 1, "{") == 0 && rbuf.find(mark, start) < nl) {
          size_t n = nl - start;
          rbuf.erase(0, nl + 1);
          return n;
        }
      }
      rbuf.erase(0, start);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return size_t{0};
      char chunk[1 << 16];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return size_t{0};
      rbuf.append(chunk, static_cast<size_t>(n));
    }
  };
  std::vector<double> list, status;
  for (int i = 0; i < 30; ++i) {
    auto a = clk::now();
    ASSERT_GT(raw_call("wb.sessions.list"), 40u * 200u);
    list.push_back(ms(clk::now() - a));
    a = clk::now();
    ASSERT_GT(raw_call("status.get"), 0u);
    status.push_back(ms(clk::now() - a));
  }
  std::printf("wb.sessions.list of 40: %.3f ms, status.get %.3f ms, ratio %.2f (bound 3)\n", median(list),
              median(status), median(list) / median(status));
  json all = side.Call("wb.sessions.list");
  for (const auto& s2 : all["result"]["sessions"]) side.Call("wb.session.stop", {{"sid", s2["sid"]}});
  // A held permission request approved with wb.approve, to the agent's allow in its output, against
  // the same agent's own dialog answered by a key (the floor, below).
  EXPECT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);
  json ag =
      c.Face().Call("wb.session.new", {{"kind", "claude"}, {"cwd", code.string()}, {"seat", true}}, 30s);
  ASSERT_TRUE(ag.contains("result")) << ag.dump();
  const std::string agent = ag["result"]["session"]["sid"];
  wb.Adopt(agent, term[0]);
  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  std::string claude_id;
  for (int i = 0; i < 200 && claude_id.empty(); ++i) {
    json l = side.Call("wb.sessions.list");
    for (const auto& s2 : l["result"]["sessions"])
      if (s2["sid"] == agent && s2.contains("claude_session_id")) claude_id = s2["claude_session_id"];
    if (claude_id.empty()) ::usleep(20000);
  }
  ASSERT_FALSE(claude_id.empty());
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "screen_lock"}}).contains("result"));
  json aat = c.Call("wb.attach", {{"sid", agent}, {"cols", 120}, {"rows", 40}});
  const std::string aid = aat["result"]["attach_id"];
  // The face's output from now until a line holding text.
  auto output_until = [&](const std::string& text) {
    std::string out;
    while (out.find(text) == std::string::npos) {
      auto e = c.Face().Event("wb.session.output", 10s);
      if (!e) return false;
      out += Unbase64((*e)["params"]["data"]["data"]);
    }
    return true;
  };
  std::vector<double> approve, answered;
  for (int i = 0; i < 20; ++i) {
    wb.Type(agent, R"(tool Bash {"command":"ls"})");
    auto ny = c.Face().Event("wb.needs_you", 20s);
    ASSERT_TRUE(ny);
    json card = (*ny)["params"]["data"]["approval"];
    const std::string pid = card["pending_id"], digest = card["digest"];
    while (c.Face().Event("wb.session.output", 50ms)) {
    }
    auto t = clk::now();
    json r =
        c.Call("wb.approve", {{"pending_id", pid},
                              {"digest", digest},
                              {"witness", HandsWitness(c.Tok(), "wb.approve", pid, "hold", 900, digest)}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    answered.push_back(ms(clk::now() - t));
    ASSERT_TRUE(output_until("agent: allow Bash"));
    approve.push_back(ms(clk::now() - t) - 20.0);
  }
  // The floor does the same work but the hold and its approval: the same agent in the same session
  // asks for the same tool with the screen unlocked, so the daemon lets the permission request
  // through without holding it and the agent draws its own dialog; the answer "1" comes as keys at
  // that dialog (one tmux send-keys: the face cannot type while a prompt waits, it answers with
  // wb.approve), and the time runs the same way, from the answer to the agent's "agent: allowed
  // Bash" in the face's output less the same 20 ms window. What the ratio measures is then what
  // holding and approving add: the witness, the digest, the pending id's token and the held hook's
  // answer on its way through the hook client to the agent, against a key through tmux.
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "screen_unlock"}}).contains("result"));
  std::vector<double> dialog;
  for (int i = 0; i < 20; ++i) {
    wb.Type(agent, R"(tool Bash {"command":"ls"})");
    ASSERT_TRUE(output_until("2. No"));
    while (c.Face().Event("wb.session.output", 50ms)) {
    }
    auto t = clk::now();
    wb.Tmux(agent, {"send-keys", "-t", "wb", "1", "Enter"});
    ASSERT_TRUE(output_until("agent: allowed Bash"));
    dialog.push_back(ms(clk::now() - t) - 20.0);
  }
  std::printf("held prompt approved, the daemon's own part: wb.approve answered in %.2f ms\n",
              median(answered));
  std::printf(
      "held prompt approved: %.2f ms to the agent's allow (less the 20 ms window), the agent's own "
      "dialog answered with a key %.2f ms, ratio %.2f (bound 3)\n",
      median(approve), median(dialog), median(approve) / median(dialog));
  c.Call("wb.session.stop", {{"sid", agent}});
  c.Stop();
}

// The light room: a tmux that is not tmux. Each method gives its fixed light answer.
TEST_F(DaemonTest, WorkbenchLightRoomWithoutTmux) {
  WbOnDaemon wb(root_);
  Daemon d(root_);
  const fs::path fake = root_ / "not-tmux";
  std::ofstream(fake) << "#!/bin/sh\nexit 1\n";
  fs::permissions(fake, fs::perms::owner_all);
  auto args = wb.DaemonArgs();
  args[1] = fake.string();
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  Conn face(ready["socket"].get<std::string>());
  ASSERT_TRUE(face.Hello(Token(d.SocketDir()), "face").contains("result"));
  // The room is there, light: the feature is listed and wb.state tells why sessions cannot start.
  EXPECT_THAT(face.Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("workbench"));
  const std::string refused = "tmux is not on this laptop, so Workbench cannot start";
  struct Row {
    const char* method;
    json params;
    json result;         // null: an error
    std::string reason;  // the error's reason
    std::string message;
  } rows[] = {
      {"wb.sessions.list", json::object(), {{"sessions", json::array()}}, "", ""},
      {"wb.disable", json::object(), {{"enabled", false}}, "", ""},
      {"wb.release.cancel", {{"sid", "s1"}}, {{"dropped", 0}}, "", ""},
      {"wb.pair.cancel", {{"pair_id", "p1"}}, json::object(), "", ""},
      {"wb.repo.watch.list", json::object(), {{"grants", json::array()}, {"asks", json::array()}}, "", ""},
      {"wb.pair.status", {{"pair_id", "p1"}}, nullptr, "not_found", "there is no pairing open"},
      {"wb.devices.list", json::object(), {{"devices", json::array()}}, "", ""},
      {"wb.devices.revoke", {{"device_id", "d1"}}, nullptr, "not_found", "that phone is not paired"},
      {"wb.session.new", {{"kind", "shell"}, {"cwd", "/tmp"}}, nullptr, "invalid_state", refused},
      {"wb.session.stop", {{"sid", "s1"}}, nullptr, "invalid_state", refused},
      {"wb.attach", {{"sid", "s1"}, {"cols", 80}, {"rows", 24}}, nullptr, "invalid_state", refused},
      {"wb.input", {{"attach_id", "a1"}, {"text", "x"}}, nullptr, "invalid_state", refused},
      {"wb.deny", {{"pending_id", "p1"}}, nullptr, "invalid_state", refused},
      {"wb.transcript.get", {{"sid", "s1"}}, nullptr, "invalid_state", refused},
      {"wb.changes.get", {{"sid", "s1"}}, nullptr, "invalid_state", refused},
      {"wb.diff.get", {{"sid", "s1"}, {"path", "a.txt"}}, nullptr, "invalid_state", refused},
      {"wb.resume.list",
       {{"repo_grant_id", "g1"}},
       nullptr,
       "not_available_yet",
       "wb.resume.list is not built in this version"},
      {"wb.complete",
       {{"sid", "s1"}, {"kind", "file"}, {"prefix", ""}},
       nullptr,
       "not_available_yet",
       "wb.complete is not built in this version"},
      {"wb.audit.tail", json::object(), nullptr, "not_available_yet",
       "wb.audit.tail is not built in this version"},
      {"wb.presence.get", json::object(), nullptr, "not_available_yet",
       "wb.presence.get is not built in this version"},
  };
  for (const auto& r : rows) {
    json got = face.Call(r.method, r.params);
    if (!r.result.is_null()) {
      EXPECT_EQ(got["result"], r.result) << r.method << ": " << got.dump();
    } else {
      EXPECT_EQ(got["error"]["data"]["reason"], r.reason) << r.method << ": " << got.dump();
      EXPECT_EQ(got["error"]["data"]["message"], r.message) << r.method;
    }
  }
  json st = face.Call("wb.state")["result"];
  EXPECT_EQ(st["tmux"], "unsupported") << st.dump();
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["relay"], "off");
  EXPECT_FALSE(st.contains("paused"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
}

// Figures of the hooks against a live daemon. Run by hand:
//   daemon_test --gtest_also_run_disabled_tests --gtest_filter='*WorkbenchHookFigures*'
TEST_F(DaemonTest, DISABLED_WorkbenchHookFigures) {
  using figures::At;
  using figures::RunMs;
  WbOnDaemon wb(root_);
  auto made = wb.Make({workbench::Spec{"claude", "agent", "g"}, workbench::Spec{"shell", "shell", "g"}});
  ASSERT_EQ(made.size(), 2u);
  const std::string agent = made[0].sid, shell = made[1].sid, claude_id = made[0].claude_session_id;
  Daemon d(root_);
  d.Start(kTestBuild, wb.DaemonArgs());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  const std::string quivctl = wb.Cfg().quivctl_path;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root_.string()};
  for (auto& [k, v] : wb.Folders()) env.push_back(k + "=" + v);

  // The floor: a static C program that does nothing, started and waited for the same way.
  const std::string floor = (root_ / "floor").string();
  {
    std::ofstream(root_ / "floor.c") << "int main(void) { return 0; }\n";
    workbench::ProcSpec cc{{"/usr/bin/cc", "-static", "-O2", "-o", floor, (root_ / "floor.c").string()},
                           {"PATH=/usr/bin:/bin"}};
    auto r = workbench::Run(cc, 60s);
    ASSERT_TRUE(r && r->Ok()) << "no static C compiler";
  }
  auto tool = [&](int i) {
    return json{{"session_id", claude_id},
                {"cwd", (root_ / "repo").string()},
                {"tool_name", "Read"},
                {"tool_input", {{"file_path", "/etc/hostname"}}},
                {"tool_use_id", "t" + std::to_string(i)}}
        .dump();
  };
  std::vector<double> hook_ms, floor_ms;
  for (int i = 0; i < 200; ++i) {
    floor_ms.push_back(RunMs({floor}, env, ""));
    hook_ms.push_back(RunMs({quivctl, "hook", "pretooluse"}, env, tool(i)));
  }
  std::printf(
      "quivctl hook pretooluse: median %.2f ms, p99 %.2f ms (200); static C floor median %.2f ms, "
      "p99 %.2f ms\n",
      At(hook_ms, 0.5), At(hook_ms, 0.99), At(floor_ms, 0.5), At(floor_ms, 0.99));

  // A hook that changes the state (and saves the records file): the prompt, then the turn's end.
  std::vector<double> prompt_ms, stop_ms;
  for (int i = 0; i < 100; ++i) {
    json p = {{"session_id", claude_id}, {"cwd", (root_ / "repo").string()}, {"prompt", "go"}};
    prompt_ms.push_back(RunMs({quivctl, "hook", "userpromptsubmit"}, env, p.dump()));
    stop_ms.push_back(RunMs({quivctl, "hook", "stop"}, env, p.dump()));
  }
  std::printf(
      "quivctl hook userpromptsubmit (review -> working): median %.2f ms, p99 %.2f ms; stop: median "
      "%.2f ms (100)\n",
      At(prompt_ms, 0.5), At(prompt_ms, 0.99), At(stop_ms, 0.5));

  // The handler's own time: one connection of kind "hook", no process start.
  {
    std::string socket = ready["socket"].get<std::string>();
    Conn c(socket);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Hello(Token(fs::path(socket).parent_path()), "hook").contains("result"));
    std::vector<double> call_ms;
    for (int i = 0; i < 200; ++i) {
      json params = {{"hook", "PreToolUse"}, {"session_id", claude_id}, {"payload", json::parse(tool(i))}};
      auto t0 = std::chrono::steady_clock::now();
      json r = c.Call("wb.hook", params);
      call_ms.push_back(figures::Ms(std::chrono::steady_clock::now() - t0));
      ASSERT_TRUE(r.contains("result")) << r.dump();
    }
    std::printf("wb.hook PreToolUse over one connection: median %.3f ms, p99 %.3f ms (200)\n",
                At(call_ms, 0.5), At(call_ms, 0.99));
  }
  {
    std::string socket = ready["socket"].get<std::string>();
    Conn c(socket);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Hello(Token(fs::path(socket).parent_path()), "shellhook").contains("result"));
    std::vector<double> call_ms;
    for (int i = 0; i < 200; ++i) {
      json params = i % 2 ? json{{"sid", shell}, {"event", "precmd"}, {"exit_code", 0}, {"duration_ms", 3}}
                          : json{{"sid", shell}, {"event", "preexec"}};
      auto t0 = std::chrono::steady_clock::now();
      json r = c.Call("wb.shellhook", params);
      call_ms.push_back(figures::Ms(std::chrono::steady_clock::now() - t0));
      ASSERT_TRUE(r.contains("result")) << r.dump();
    }
    std::printf(
        "wb.shellhook over one connection (preexec/precmd alternating): median %.3f ms, p99 %.3f ms "
        "(200)\n",
        At(call_ms, 0.5), At(call_ms, 0.99));
  }

  // 64 hooks at once.
  {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < 64; ++i)
      pids.push_back(figures::Spawn({quivctl, "hook", "pretooluse"}, env, tool(1000 + i)));
    for (pid_t p : pids) {
      int st = 0;
      ::waitpid(p, &st, 0);
    }
    std::printf("64 concurrent quivctl hook pretooluse: all done in %.1f ms\n",
                figures::Ms(std::chrono::steady_clock::now() - t0));
  }

  // The prompt time a tracked command adds: 100 commands through an interactive shell reading a pipe,
  // wrapped (daemon up; no daemon) against the same shell plain.
  std::string commands;
  for (int i = 0; i < 100; ++i) commands += "true\n";
  commands += "exit\n";
  for (const std::string sh : {"/bin/bash", "/usr/bin/zsh"}) {
    auto w = workbench::WrapShell(wb.Cfg().run_dir, sh, shell, quivctl, 600);
    ASSERT_TRUE(w) << w.error();
    // A login zsh reading a pipe is not interactive and would run no prompt hooks at all.
    if (std::find(w->argv.begin(), w->argv.end(), "-i") == w->argv.end()) w->argv.push_back("-i");
    std::vector<std::string> plain = sh == "/bin/bash"
                                         ? std::vector<std::string>{sh, "--norc", "--noprofile", "-i"}
                                         : std::vector<std::string>{sh, "-f", "-i"};
    std::vector<std::string> up = env;
    up.insert(up.end(), w->env.begin(), w->env.end());
    std::vector<std::string> down = up;
    for (auto& e : down) {
      if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) e = "XDG_RUNTIME_DIR=" + (root_ / "nowhere").string();
    }
    std::vector<double> t_plain, t_up, t_down;
    for (int k = 0; k < 3; ++k) {
      t_plain.push_back(RunMs(plain, env, commands));
      t_up.push_back(RunMs(w->argv, up, commands));
      t_down.push_back(RunMs(w->argv, down, commands));
    }
    double base = At(t_plain, 0.5);
    std::printf(
        "%s: per command plain %.2f ms; tracked adds %.2f ms with the daemon up, %.2f ms with no "
        "daemon (100 commands, median of 3 runs)\n",
        sh.c_str(), base / 100, (At(t_up, 0.5) - base) / 100, (At(t_down, 0.5) - base) / 100);
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
}

}  // namespace
}  // namespace quiv::rader
