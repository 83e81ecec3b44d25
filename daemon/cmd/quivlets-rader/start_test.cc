// Black-box cases of the real daemon: its start-up and stop, the command line, hello, the gate and the
// settings.

#include "blackbox_rig.h"

namespace {

TEST_F(DaemonTest, ReadyLineAndCleanStop) {
  Daemon d(root_);
  d.Start(kRelease);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(ready.dump(), json::parse(R"({"ok":true,"socket":")" + (d.SocketDir() / "node.sock").string() +
                                      R"(","build":"release"})")
                              .dump());
  // The members, in their order.
  std::vector<std::string> keys;
  for (auto& [k, v] : ready.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("ok", "socket", "build"));
  for (const char* f : {"node.sock", "node.token", "node.lock"})
    EXPECT_TRUE(fs::exists(d.SocketDir() / f)) << f;
  EXPECT_EQ(fs::status(d.SocketDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(
      d.Stderr(),
      ::testing::HasSubstr("the secret store is unavailable; staying signed out err=keychain_unavailable"));
  EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("no sleep/wake events on this machine"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  for (const char* f : {"node.sock", "node.token", "node.lock"})
    EXPECT_FALSE(fs::exists(d.SocketDir() / f)) << f;
  std::string err = d.Stderr();
  while (!err.empty() && err.back() == '\n') err.pop_back();
  EXPECT_THAT(err.substr(err.rfind('\n') + 1), ::testing::EndsWith("INFO  main: stopping"));
  EXPECT_FALSE(d.StdoutLine(1s));  // exactly one line on standard output
}

// The release program and the test build signed in with every family up, a client served, then
// SIGTERM: a clean exit, and (in the sanitizers' build, leak detection on) not one line of theirs, so
// the stop lets every object of the daemon go.
TEST_F(DaemonTest, BothBuildsStopCleanWithEveryObjectGone) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "release" : "test build, signed in");
    const fs::path root = root_ / (release ? "release" : "testbuild");
    fs::create_directories(root);
    Daemon d(root);
    std::vector<std::string> args;
    if (!release) {
      AddAccount(*cloud, root);
      args = SignedInArgs(root, cloud->Url("api", true));
    }
    json ready = StartDaemon(d, args, release ? kRelease : kTestBuild);
    ASSERT_TRUE(ready.is_object());
    {
      auto c = AttachFace(ready, "test");
      ASSERT_TRUE(c);
      for (const char* method : {"status.get", "node.info", "settings.get", "wb.state", "hands.list"})
        EXPECT_TRUE(c->Call(method).is_object()) << method;
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << d.Stderr();
    const std::string err = d.Stderr();
    for (const char* word : {"Sanitizer", "runtime error", "leaked in"})
      EXPECT_EQ(err.find(word), std::string::npos) << word << "\n" << err.substr(0, 4000);
  }
}

TEST_F(DaemonTest, SignalDuringStartUpStopsRightAfterReady) {
  Daemon d(root_);
  d.Start(kRelease, {}, /*hold_stop=*/true);
  d.Signal(SIGTERM);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(ready["ok"], true);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_FALSE(fs::exists(d.SocketDir() / "node.sock"));
  EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("main: stopping"));
}

TEST_F(DaemonTest, SigintStopsToo) {
  Daemon d(root_);
  d.Start(kRelease);
  ASSERT_TRUE(d.Ready().is_object());
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_FALSE(fs::exists(d.SocketDir() / "node.sock"));
}

TEST_F(DaemonTest, VersionTouchesNothing) {
  for (const auto& bin : {kRelease, kTestBuild}) {
    Daemon d(root_);
    d.Start(bin, {"--version"});
    auto line = d.StdoutLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, bin == kRelease ? "quivlets-rader 0.1.0 (release, com.quivlets.node)"
                                     : "quivlets-rader 0.1.0 (test, com.quivlets.node)");
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_FALSE(fs::exists(root_ / "run"));
    EXPECT_FALSE(fs::exists(root_ / "config"));
  }
}

TEST_F(DaemonTest, CommandLineRefusals) {
  struct Row {
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {{"--api-url", "https://x"},
       "quivlets-rader: --api-url exists only in a test build (-tags simrig); this is a release build"},
      {{"-socket-dir=/tmp/x"},
       "quivlets-rader: --socket-dir exists only in a test build (-tags simrig); this is a release build"},
      {{"--rig-witness"},
       "quivlets-rader: --rig-witness exists only in a test build (-tags simrig); this is a release build"},
      {{"--rig-chrome", "/usr/bin/chromium"},
       "quivlets-rader: --rig-chrome exists only in a test build (-tags simrig); this is a release build"},
      {{"stray"}, "quivlets-rader: unexpected argument \"stray\""},
      {{"--no-such-flag"}, "quivlets-rader: flag provided but not defined: -no-such-flag"},
      {{"--log-level"}, "quivlets-rader: flag needs an argument: -log-level"},
      {{"-h"}, "Usage of quivlets-rader:"},
  };
  for (const auto& r : rows) {
    fs::remove(root_ / "stderr.txt");
    Daemon d(root_);
    d.Start(kRelease, r.args);
    EXPECT_EQ(d.Wait(), 2) << r.args[0];
    EXPECT_THAT(d.Stderr(), ::testing::HasSubstr(r.want)) << r.args[0];
    EXPECT_FALSE(d.StdoutLine(1s)) << r.args[0];
    EXPECT_FALSE(fs::exists(root_ / "run")) << r.args[0];
  }
}

// Start-up failures before the endpoint exists, and of the endpoint itself, end with code 1 and leave no
// socket, token or lock file behind.
TEST_F(DaemonTest, StartUpFailuresExit1) {
  fs::create_directories(root_ / "busy");
  std::ofstream(root_ / "busy" / "quivlets-node") << "a file where the socket folder goes";
  struct Row {
    std::string runtime_dir;
    std::string want;
  } rows[] = {
      {"/" + std::string(120, 'r'), "quivlets-rader: paths: socket path is too long for a unix socket"},
      {(root_ / "busy").string(),
       "quivlets-rader: rpc: " + (root_ / "busy" / "quivlets-node").string() + " is not a directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.runtime_dir);
    fs::remove(root_ / "stderr.txt");
    Daemon d(root_);
    // The first of two entries of one name is the one the daemon reads.
    d.AddEnv("XDG_RUNTIME_DIR=" + r.runtime_dir);
    d.Start(kRelease);
    EXPECT_EQ(d.Wait(), 1);
    std::string err = d.Stderr();
    EXPECT_THAT(err, ::testing::HasSubstr(r.want));
    EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("main: ready")));
    EXPECT_FALSE(d.StdoutLine(1s));
    EXPECT_FALSE(fs::exists(root_ / "run"));
  }
  EXPECT_EQ(ReadAll(root_ / "busy" / "quivlets-node"), "a file where the socket folder goes");
}

TEST_F(DaemonTest, SecondInstanceExits4) {
  Daemon first(root_);
  first.Start(kRelease);
  json ready = first.Ready();
  ASSERT_TRUE(ready.is_object());
  std::string token = Token(first.SocketDir());

  fs::path other = root_ / "second";
  fs::create_directories(other);
  // Same folders, its own stderr file.
  Daemon second(root_);
  second.Start(kRelease);
  EXPECT_EQ(second.Wait(), 4);
  EXPECT_THAT(first.Stderr(), ::testing::HasSubstr("quivlets-rader: already running for this user"));
  // The first keeps serving with its files untouched.
  EXPECT_EQ(Token(first.SocketDir()), token);
  auto c = Connect(first, ready);
  EXPECT_EQ(c->Call("status.get")["result"]["network"], "online");
}

TEST_F(DaemonTest, NewerSettingsExit3) {
  Daemon d(root_);
  fs::create_directories(d.ConfigDir());
  const std::string body = R"({"version":99,"settings":{}})";
  std::ofstream(d.ConfigDir() / "settings.json") << body;
  d.Start(kRelease);
  EXPECT_EQ(d.Wait(), 3);
  EXPECT_THAT(d.Stderr(),
              ::testing::HasSubstr("quivlets-rader: your settings were saved by a newer Quivlets Node. "
                                   "Update this one, or move " +
                                   (d.ConfigDir() / "settings.json").string() + " aside."));
  EXPECT_EQ(ReadAll(d.ConfigDir() / "settings.json"), body);
  for (const char* f : {"node.sock", "node.token", "node.lock"})
    EXPECT_FALSE(fs::exists(d.SocketDir() / f)) << f;
}

TEST_F(DaemonTest, HelloNodeInfoAndStatus) {
  Daemon d(root_);
  d.Start(kRelease);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  Conn c(ready["socket"].get<std::string>());
  ASSERT_TRUE(c.ok());
  json hello = c.Hello(Token(d.SocketDir()), "cli");
  ASSERT_TRUE(hello.contains("result")) << hello.dump();
  json h = hello["result"];
  EXPECT_EQ(h["contract"], "0.2.3");
  EXPECT_EQ(h["daemon"]["version"], "0.1.0");
  EXPECT_EQ(h["daemon"]["build"], "release");
  // The whole list in its one order; the speech child beside the daemon runs in the sandbox here, so
  // the local voice mode is listed (without its model yet), and the build lays out the listener's
  // wake model under its share folder, so the wake phrase is offered.
  EXPECT_EQ(h["features"],
            (json{"presence",  "diag",        "chat",    "answer_cards", "keys",         "add_laptop",
                  "rooms",     "comms",       "devices", "health",       "drafts.email", "drafts.whatsapp",
                  "notify",    "hands",       "wake",    "memory_edit",  "stream_post",  "pictures",
                  "workbench", "talk.sarvam", "speak",   "talk.local"}));
  EXPECT_FALSE(h.contains("peer_verified"));
  EXPECT_EQ(h["status"]["auth"]["state"], "signed_out");

  json info = c.Call("node.info")["result"];
  EXPECT_EQ(info["features"], h["features"]);
  EXPECT_EQ(info["daemon"], h["daemon"]);

  json status = c.Call("status.get")["result"];
  EXPECT_EQ(status["network"], "online");
  EXPECT_EQ(status["droplet"]["state"], "unknown");
  EXPECT_EQ(status["talk"]["state"], "idle");
  EXPECT_EQ(status["speak"]["state"], "idle");
  EXPECT_EQ(status["presence"]["face_attached"], false);
  EXPECT_FALSE(status.contains("key"));

  // Outside the catalogue: method not found; a gated method while signed out: not_signed_in.
  json unknown = c.Call("no.such.method");
  EXPECT_EQ(unknown["error"]["code"], -32601);
  EXPECT_EQ(unknown["error"]["message"], "method not found");
}

TEST_F(DaemonTest, GateAndUnbuiltFamilies) {
  Daemon d(root_);
  d.Start(kRelease);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready);
  json gated = c->Call("key.state");
  EXPECT_EQ(gated["error"]["code"], -32000);
  EXPECT_EQ(gated["error"]["message"], "not_signed_in");
  EXPECT_EQ(gated["error"]["data"]["message"], "key.state needs a signed-in sanctuary");
  // The hands exist and start paused; hands.pause works signed out.
  EXPECT_EQ(c->Call("hands.pause", json::object())["result"], (json{{"paused", true}}));
  // Every method a signed-out client may call is built by now; a family not built yet is still behind
  // the sign-in gate first (its placeholder answers once signed in, as the Node's own tests show).
  for (const char* m : {"dm.threads.list", "chat.send"}) {
    json r = c->Call(m, json::object());
    EXPECT_EQ(r["error"]["code"], -32000) << m;
    EXPECT_EQ(r["error"]["message"], "not_signed_in") << m;
    EXPECT_EQ(r["error"]["data"]["message"], std::string(m) + " needs a signed-in sanctuary") << m;
  }
  // This build names no Quivlets service: each sign-in door says so, not to be tried again, before
  // the keyring or the network is asked.
  for (const char* m : {"auth.google.start", "auth.add_laptop.open"}) {
    json door = c->Call(m, json::object());
    EXPECT_EQ(door["error"]["data"]["reason"], "sign_in_unavailable") << m << door.dump();
    EXPECT_EQ(door["error"]["data"]["message"], "this build has no Quivlets service set up") << m;
    EXPECT_EQ(door["error"]["data"]["retryable"], false) << m;
  }
  json out = c->Call("auth.sign_out");
  EXPECT_EQ(out["result"], (json{{"session_ended", false}}));
  auto ev = c->Event("auth.changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["params"]["data"]["state"], "signed_out");
}

TEST_F(DaemonTest, SettingsGetSetAndEventAfterReply) {
  Daemon d(root_);
  d.Start(kRelease);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready);
  json before = c->Call("settings.get")["result"];
  EXPECT_EQ(before["read_aloud"], false);
  c->Send({{"jsonrpc", "2.0"},
           {"id", "set-1"},
           {"method", "settings.set"},
           {"params", {{"patch", {{"read_aloud", true}}}}}});
  auto first = c->Read();
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["id"], "set-1") << "the reply comes before the event: " << first->dump();
  EXPECT_EQ((*first)["result"]["read_aloud"], true);
  auto ev = c->Event("settings.changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["params"]["data"], (*first)["result"]);
  EXPECT_GE((*ev)["params"]["seq"].get<int>(), 1);
  auto st = c->Event("status.changed");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["params"]["data"]["speak"]["read_aloud"], true);
  EXPECT_EQ(c->Call("settings.get")["result"]["read_aloud"], true);
  json bad = c->Call("settings.set", {{"patch", {{"talk_style", "sideways"}}}});
  EXPECT_EQ(bad["error"]["code"], -32602);
  // The settings survive a restart.
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(), 0);
  Daemon again(root_);
  again.Start(kRelease);
  json ready2 = again.Ready();
  ASSERT_TRUE(ready2.is_object());
  auto c2 = Connect(again, ready2);
  EXPECT_EQ(c2->Call("settings.get")["result"]["read_aloud"], true);
}

TEST_F(DaemonTest, DiagInfoAndLogsWithoutToken) {
  Daemon d(root_);
  d.Start(kRelease);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready, "cli");
  std::string token = Token(d.SocketDir());
  ASSERT_EQ(token.size(), 43u);
  json info = c->Call("diag.info")["result"];
  EXPECT_EQ(info["socket_path"], ready["socket"]);
  EXPECT_EQ(info["build"], "release");
  EXPECT_EQ(info["build_tags"], json::array());
  EXPECT_GE(info["uptime_s"].get<int>(), 0);
  json tail = c->Call("diag.logs.tail")["result"]["lines"];
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail[0]["module"], "main");
  EXPECT_EQ(tail[0]["msg"], "starting version=0.1.0 build=release label=com.quivlets.node");
  bool saw_ready = false;
  for (const auto& l : tail) saw_ready |= l["msg"].get<std::string>().rfind("ready socket=", 0) == 0;
  EXPECT_TRUE(saw_ready);
  json warn = c->Call("diag.logs.tail", {{"lines", 2}, {"level", "warn"}})["result"]["lines"];
  ASSERT_EQ(warn.size(), 2u);
  for (const auto& l : warn) EXPECT_EQ(l["level"], "warn");
  // The token never reaches the logs.
  EXPECT_EQ(tail.dump().find(token), std::string::npos);
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Stderr().find(token), std::string::npos);
}

}  // namespace
