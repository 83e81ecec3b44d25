// Black-box cases of the real daemon: the peer-verified methods and the hands through the daemon.

#include "blackbox_rig.h"

namespace {

// Makes the same call from three peers, namely the shell in its install folder, a copy outside it
// and a direct connection, against both builds. The error message tells the outcomes apart:
// gesture_required means the call got past the peer check, peer_not_trusted means it was stopped
// there.
TEST_F(DaemonTest, PeerVerifiedMethodsOnlyForTheInstalledShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  const fs::path shell = InstallShell(root_);
  const fs::path stray = root_ / "quivlets-node-shell";
  CopyShell(stray);
  const fs::path secrets = SignedInSessionFile(root_);
  // The gesture comes without a witness, so the call is expected to fail for every peer and the
  // hands stay paused throughout. The token is read from the socket's own folder, which differs
  // between the two runs.
  auto face_call = [](Conn& c, const std::string& socket) {
    json h = c.Hello(Token(fs::path(socket).parent_path()), "face");
    EXPECT_TRUE(h.contains("result")) << h.dump();
    return c.Call("hands.resume", {{"gesture", {{"kind", "hold"}}}})["error"]["message"];
  };

  for (const auto& bin : {kTestBuild, kRelease}) {
    SCOPED_TRACE(bin);
    // A folder for each build keeps the state of one run out of the other.
    fs::path run = root_ / (bin == kTestBuild ? "test" : "release");
    Daemon d(run);
    // Set for both builds on purpose: the release run shows that the variable has no effect there.
    d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
    if (bin == kTestBuild)
      d.Start(bin, {"--socket-dir", (run / "s").string(), "--config-dir", (run / "c").string(),
                    "--session-file", secrets.string()});
    else
      d.Start(bin);
    json ready = d.Ready();
    ASSERT_TRUE(ready.is_object());
    const std::string socket = ready["socket"].get<std::string>();

    Relay installed(shell, socket);
    ASSERT_TRUE(installed.conn && installed.conn->ok());
    Relay elsewhere(stray, socket);
    ASSERT_TRUE(elsewhere.conn && elsewhere.conn->ok());
    Conn direct(socket);
    ASSERT_TRUE(direct.ok());

    if (bin == kTestBuild) {
      // Verified: past the wall, the (signed-in) hands family asks for the witness it lacks.
      EXPECT_EQ(face_call(*installed.conn, socket), "gesture_required");
      EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("test shell path allowed"));
    } else {
      // The shell and the path variable are the same as in the test build, so the refusal comes
      // from the build and not from the setup.
      EXPECT_EQ(face_call(*installed.conn, socket), "peer_not_trusted");
      EXPECT_THAT(d.Stderr(), ::testing::Not(::testing::HasSubstr("test shell path allowed")));
    }
    EXPECT_EQ(face_call(*elsewhere.conn, socket), "peer_not_trusted");
    EXPECT_EQ(face_call(direct, socket), "peer_not_trusted");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
}

// The hands through the real daemon: the start state in status and hands.list, grants and the pause
// and resume through the installed shell, quivctl's pause, the methods not built yet, grants kept
// across a restart that pauses the hands again, and a start refused by a damaged grants file.
TEST_F(DaemonTest, HandsThroughTheDaemon) {
  // One long sequence in which later steps rest on earlier ones: the grants made here are counted
  // after the restart, and each pause or resume sets the state for the next check.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  const fs::path shell = InstallShell(root_);
  const fs::path secrets = SignedInSessionFile(root_);
  const fs::path docs = root_ / "Documents";
  const fs::path pics = root_ / "Pictures";
  fs::create_directories(docs);
  fs::create_directories(pics);
  const std::vector<std::string> args = {"--session-file", secrets.string()};
  auto start = [&](Daemon& d) {
    d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
    d.Start(kTestBuild, args);
  };
  // Held by pointer so that a second and third daemon can take its place on the same root_, and so
  // find the files the earlier one left.
  auto d = std::make_unique<Daemon>(root_);
  start(*d);
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object()) << d->Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  const std::string token = Token(d->SocketDir());
  auto face = std::make_unique<Relay>(shell, socket);
  ASSERT_TRUE(face->conn && face->conn->ok());
  Conn* c = face->conn.get();
  ASSERT_TRUE(c->Hello(token, "face").contains("result"));

  // Compared as a whole object, so an extra or missing field fails too; it is used again after the
  // restart with only the grant count changed.
  json hands_status = {{"paused", true},     {"pause_reason", "restart"}, {"grants", 0},
                       {"pending_cards", 0}, {"link_secure", false},      {"browser", "none"}};
  EXPECT_EQ(c->Call("status.get")["result"]["hands"], hands_status);
  EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("hands"));
  json list = c->Call("hands.list")["result"];
  EXPECT_EQ(list["state"]["paused"], true);
  EXPECT_EQ(list["state"]["pause_reason"], "restart");
  EXPECT_EQ(list["state"]["hands_on"], false);
  EXPECT_EQ(list["state"]["link_secure"], false);
  ASSERT_EQ(list["permissions"].size(), 4u) << list.dump();
  for (const auto& p : list["permissions"]) EXPECT_EQ(p["state"], "unknown") << p.dump();
  EXPECT_TRUE(list["grants"].empty());
  EXPECT_TRUE(list["cards"].empty());
  // The hands are still paused from the start, and that alone is enough to refuse the check.
  EXPECT_EQ(c->Call("hands.permission.check", {{"permission", "automation"}})["error"]["message"],
            "hands_paused");

  // Grants: a dialog witness makes one; widening needs a hold, narrowing nothing.
  const std::string kept = Grant(*c, token, docs, "read");
  // Two grants, so that one can be revoked and the other followed through the restart.
  const std::string gone = Grant(*c, token, pics, "read");
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(gone.empty());
  const fs::path grants_file = d->ConfigDir() / "hands-grants.json";
  EXPECT_TRUE(fs::exists(grants_file));
  // Without a witness the mode must stay at read, or the next call would not be a widening.
  EXPECT_EQ(c->Call("hands.grant.update", {{"grant_id", kept}, {"mode", "read_write"}})["error"]["message"],
            "gesture_required");
  json widened = c->Call("hands.grant.update",
                         {{"grant_id", kept},
                          {"mode", "read_write"},
                          {"witness", HandsWitness(token, "hands.grant.update", kept, "hold", 900)}});
  EXPECT_EQ(widened["result"]["grant"]["mode"], "read_write") << widened.dump();
  // Narrowing passes without a witness. It also leaves the grant at read, the mode looked for
  // after the restart.
  json narrowed = c->Call("hands.grant.update", {{"grant_id", kept}, {"mode", "read"}});
  EXPECT_EQ(narrowed["result"]["grant"]["mode"], "read") << narrowed.dump();
  EXPECT_EQ(c->Call("hands.revoke", {{"grant_id", gone}})["result"], (json{{"wiped_index", false}}));

  // Resume with a hold: the answer, then the event.
  c->events.clear();
  json resumed =
      c->Call("hands.resume", {{"witness", HandsWitness(token, "hands.resume", "resume", "hold", 900)}});
  EXPECT_EQ(resumed["result"], (json{{"paused", false}})) << resumed.dump();
  // The list was cleared before the call, so whatever it holds now arrived ahead of the reply.
  for (const auto& e : c->events) EXPECT_NE(e.value("method", ""), "hands.paused") << "before the reply";
  auto ev = c->Event("hands.paused");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["params"]["data"]["paused"], false);
  // The hands are running at this point, so the refusal is not due to a pause. No card was listed
  // above either, yet the answer names the link, so the link is judged before the card.
  EXPECT_EQ(
      c->Call("hands.approve", {{"card_id", "c-1"}, {"digest", std::string(64, 'a')}})["error"]["message"],
      "insecure_link");

  // quivctl's pause names itself.
  const std::string ctl = std::string(QUIV_BIN_DIR) + "/quivctl";
  ASSERT_TRUE(fs::exists(ctl));
  // env -i empties the environment, so quivctl has only these two folders to find the daemon by
  // and cannot reach one belonging to the user. Folding stderr into the output makes the exact
  // comparison below catch stray messages as well.
  std::string cmd = "env -i HOME=" + root_.string() + " XDG_RUNTIME_DIR=" + (root_ / "run").string() + " " +
                    ctl + " hands pause 2>&1";
  std::string out;
  // If popen fails, out stays empty and the text comparison below reports it.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char b[4096];
    while (std::size_t n = std::fread(b, 1, sizeof b, f)) out.append(b, n);
    EXPECT_EQ(::pclose(f), 0) << out;
  }
  EXPECT_EQ(out, "Hands are paused. Resume them at this laptop.\n");
  // The pause came over quivctl's connection, yet the face hears of it.
  ev = c->Event("hands.paused");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["params"]["data"]["paused"], true);
  EXPECT_EQ((*ev)["params"]["data"]["reason"], "quivctl");
  // A face without a reason is the stop button; its event follows the reply.
  c->events.clear();
  // The hands are already paused by quivctl; a second pause still succeeds and sends a new event
  // with its own reason.
  EXPECT_EQ(c->Call("hands.pause")["result"], (json{{"paused", true}}));
  for (const auto& e : c->events) EXPECT_NE(e.value("method", ""), "hands.paused") << "before the reply";
  ev = c->Event("hands.paused");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["params"]["data"]["reason"], "stop_button");

  EXPECT_EQ(c->Call("hands.decline", {{"card_id", "c-none"}})["error"]["message"], "not_found");
  json browser = c->Call("hands.browser.open")["error"];
  EXPECT_EQ(browser["message"], "not_available_yet");
  EXPECT_EQ(browser["data"]["message"],
            "The Companion's browser needs Google Chrome or Chromium on this computer, and none was found.");
  // The grant is a real one, so the error is about the method and not about an unknown id.
  json index = c->Call("hands.index.refresh", {{"grant_id", kept}})["error"];
  EXPECT_EQ(index["message"], "not_available_yet");
  EXPECT_EQ(index["data"]["message"], "hands.index.refresh is not built in this version");
  // The log holds the control rows of the grants, the resume and the pauses; the tail shows none.
  EXPECT_THAT(ReadAll(d->ConfigDir() / "hands-audit.jsonl"), ::testing::HasSubstr("\"control\""));
  json tail = c->Call("hands.audit.tail", {{"limit", 500}});
  ASSERT_TRUE(tail.contains("result")) << tail.dump();
  EXPECT_TRUE(tail["result"]["rows"].empty()) << tail.dump();

  // A restart pauses the hands again and keeps the grant.
  face.reset();
  // c pointed into the relay just released and must not be used from here on; the second run has
  // its own connection.
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);
  // The new object is built before the old one is destroyed, so the first process must already
  // have ended, which the Wait above ensures.
  d = std::make_unique<Daemon>(root_);
  start(*d);
  ready = d->Ready();
  ASSERT_TRUE(ready.is_object()) << d->Stderr();
  auto again = Connect(*d, ready);
  // The reason is expected to be "restart" again, although the last pause before the stop was
  // "stop_button".
  hands_status["grants"] = 1;
  EXPECT_EQ(again->Call("status.get")["result"]["hands"], hands_status);
  json grants = again->Call("hands.list")["result"]["grants"];
  ASSERT_EQ(grants.size(), 1u) << grants.dump();
  EXPECT_EQ(grants[0]["grant_id"], kept);
  // The narrowed mode shows that the last change to the grant was stored, not just its creation.
  EXPECT_EQ(grants[0]["mode"], "read");
  again.reset();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);

  // A grants file the daemon cannot read stops the start, and is left as it was.
  const std::string damaged = "{\"version\":1,\"grants\":[";
  // The temporary stream closes at the end of this statement, so the damaged text is on disk
  // before the daemon starts.
  std::ofstream(grants_file, std::ios::trunc) << damaged;
  // Clears the output of the earlier runs, whose ready line would otherwise upset the check that
  // this run never got that far.
  fs::remove(root_ / "stderr.txt");
  d = std::make_unique<Daemon>(root_);
  start(*d);
  // No signal is sent this time: the daemon has to end by itself, with a failure code.
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_THAT(d->Stderr(),
              ::testing::HasSubstr("quivlets-rader: hands: grants file unreadable: not a JSON object"));
  EXPECT_THAT(d->Stderr(), ::testing::Not(::testing::HasSubstr("main: ready")));
  EXPECT_FALSE(d->StdoutLine(1s));
  // An exact match shows the file was not replaced by an empty one, which would drop the user's
  // grants without a word.
  EXPECT_EQ(ReadAll(grants_file), damaged);
  // The folder is shared with the earlier runs, so this also fails if the second daemon left its
  // socket behind on exit.
  EXPECT_FALSE(fs::exists(d->SocketDir() / "node.sock"));
}

}  // namespace
