// Black-box cases of the real daemon: the browser hand from the rig and over the Companion link, and its
// wall.

#include "blackbox_rig.h"

namespace {

// The test build with the rig's Chromium: the browser is ready in the status, the sign-in window is
// refused while the hands are paused, and a resolver pair that is not one stops the start.
TEST_F(DaemonTest, BrowserFromTheRig) {
  const std::string chrome = "/usr/bin/chromium";
  if (::access(chrome.c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium installed";
  auto d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, {"--rig-chrome", chrome, "--rig-browser-resolve", "shop.example.test=127.0.0.1"});
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object()) << d->Stderr();
  auto c = Connect(*d, ready);
  json hands = c->Call("status.get")["result"]["hands"];
  EXPECT_EQ(hands["browser"], "ready") << hands.dump();
  EXPECT_EQ(hands["paused"], true);
  // Signed out, the method's own sign-in rule answers before the hands look at their pause.
  json open = c->Call("hands.browser.open")["error"];
  EXPECT_EQ(open["message"], "not_signed_in") << open.dump();
  EXPECT_EQ(open["data"]["message"], "hands.browser.open needs a signed-in sanctuary");
  c.reset();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0) << d->Stderr();

  fs::remove(root_ / "stderr.txt");
  d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, {"--rig-chrome", chrome, "--rig-browser-resolve", "shop.example.test"});
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_THAT(d->Stderr(), ::testing::HasSubstr("--rig-browser-resolve: rader: not a host=address pair"));
}

}  // namespace

namespace quiv::rader {
namespace {

// The browser hand through the real daemon and the Companion link: the rig's headless Chromium is
// ready in the status and refused while the hands are paused; once they are resumed, a browser task
// the Companion asks for over the link raises a task card, and approved at the laptop it starts; its
// steps open and read a fixture page on a loopback server, each answer going back over the link.
TEST_F(DaemonTest, BrowserTaskOverTheCompanionLink) {
  const std::string chrome = "/usr/bin/chromium";
  if (::access(chrome.c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  auto served = quiv::testing::Httpd::Start();
  ASSERT_TRUE(served) << served.error().Text();
  auto site = std::move(*served);
  site->Page(
      "/", "text/html",
      "<!doctype html><meta charset=utf-8><title>Socks</title><h1>Wool socks</h1><p>Warm and soft.</p>");
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  const fs::path shell = InstallShell(root_);
  std::vector<std::string> args = rig.Args();
  args.insert(args.end(), {"--rig-chrome", chrome, "--rig-browser-resolve", "shop.example.test=127.0.0.1"});
  Daemon d(root_);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  const std::string token = Token(fs::path(socket).parent_path());
  Relay face(shell, socket);
  ASSERT_TRUE(face.conn && face.conn->ok());
  Conn& c = *face.conn;
  ASSERT_TRUE(c.Hello(token, "face").contains("result"));

  json hands = c.Call("status.get")["result"]["hands"];
  EXPECT_EQ(hands["browser"], "ready") << hands.dump();
  EXPECT_EQ(hands["paused"], true);
  json paused = c.Call("hands.browser.open")["error"];
  EXPECT_EQ(paused["message"], "hands_paused") << paused.dump();
  EXPECT_EQ(paused["data"]["message"], "turn hands on to open the Companion's browser");

  ASSERT_TRUE(c.Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(1)) << d.Stderr();
  ASSERT_EQ(WaitDroplet(c, "connected")["secure"], true);
  json resumed =
      c.Call("hands.resume", {{"witness", HandsWitness(token, "hands.resume", "resume", "hold", 900)}});
  ASSERT_EQ(resumed["result"], (json{{"paused", false}})) << resumed.dump();

  // The Companion's calls, as its server frames them for this laptop.
  const std::string device = c.Call("session.get")["result"].value("device_id", "");
  ASSERT_FALSE(device.empty());
  const std::string turn = "turn-browser-1";
  auto call = [&](const std::string& id, const std::string& tool, const json& a) {
    const json frame = {{"type", "client_tool_call"},
                        {"id", turn},
                        {"data",
                         {{"call_id", id},
                          {"tool_name", tool},
                          {"turn_id", turn},
                          {"turn_origin", "app_ws"},
                          {"origin_device", device},
                          {"target_device", device},
                          {"args", a}}}};
    ASSERT_TRUE(gw.Send(frame.dump()));
  };
  c.events.clear();
  call("b1", "laptop_browser_task", {{"goal", "look at socks"}, {"hosts", {"shop.example.test"}}});
  auto asked = c.Event("hands.approval_request", 30s);
  ASSERT_TRUE(asked) << d.Stderr();
  json card = (*asked)["params"]["data"]["card"];
  EXPECT_EQ(card["kind"], "task") << card.dump();
  EXPECT_EQ(card["task"], (json{{"goal", "look at socks"}, {"sites", {"shop.example.test"}}}));
  EXPECT_TRUE(ToolResult(gw, "b1", 0s).empty()) << "answered before the approval";
  const std::string card_id = card["card_id"], digest = card["digest"];
  json approved = c.Call("hands.approve",
                         {{"card_id", card_id},
                          {"digest", digest},
                          {"witness", HandsWitness(token, "hands.approve", card_id, "hold", 900, digest)}});
  ASSERT_TRUE(approved.contains("result")) << approved.dump();

  // The start waits for Chromium's launch: the bounds are for a loaded two-core sanitizer run.
  json started = ToolResult(gw, "b1", 180s);
  ASSERT_EQ(started.value("status", ""), "ok") << started.dump() << d.Stderr();
  const json task_data = started.value("data", json::object());
  const std::string task = task_data.value("task_id", "");
  ASSERT_FALSE(task.empty()) << started.dump();
  EXPECT_EQ(
      task_data.value("note", ""),
      "The atom blessed this task. Use the browser tools with this task_id; end it when the goal is done.");
  hands = c.Call("status.get")["result"]["hands"];
  EXPECT_EQ(hands["browser"], "ready");
  EXPECT_EQ(hands.value("busy", false), true) << hands.dump();

  call("b2", "laptop_browser_open",
       {{"task_id", task}, {"url", "http://shop.example.test:" + std::to_string(site->Port()) + "/"}});
  json opened = ToolResult(gw, "b2", 120s);
  EXPECT_EQ(opened.value("status", ""), "ok") << opened.dump();
  call("b3", "laptop_browser_read", {{"task_id", task}});
  json read = ToolResult(gw, "b3", 120s);
  ASSERT_EQ(read.value("status", ""), "ok") << read.dump();
  EXPECT_THAT(read.value("data", json::object()).value("text", ""), ::testing::HasSubstr("Wool socks"));
  // The page came by its own name, resolved by the rig's pair to the loopback server.
  const auto hits = site->Hits();
  EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [](const quiv::testing::Hit& h) {
    return h.host == "shop.example.test" && h.target == "/";
  }));
  // A task the daemon never started is no card of this laptop.
  call("b4", "laptop_browser_read", {{"task_id", "t-none"}});
  EXPECT_EQ(ToolResult(gw, "b4", 60s).value("reason", ""), "unknown_card");
  EXPECT_TRUE(gw.Violations().empty()) << gw.Violations().front();

  face.conn.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0) << d.Stderr();
}

TEST_F(DaemonTest, BrowserWallRefusesNamesThatAnswerLocally) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium installed";
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: a network and mount namespace of the test's own, with its own hosts file";
  const fs::path hosts = root_ / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 evil.example.test\n10.0.0.1 ten.example.test\n"
                          "169.254.169.254 metadata.example.test\n203.0.113.7 late.example.test\n";
  // The scenario runs in a child of its own in the new namespaces (a process that has started threads
  // cannot enter a mount namespace); its failures are printed there and told by its exit code.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
    if (std::system("/usr/sbin/ip link set lo up && /usr/sbin/ip addr add 10.0.0.1/32 dev lo && "
                    "/usr/sbin/ip addr add 169.254.169.254/32 dev lo") != 0)
      ::_exit(13);
    BrowserWallScenario(root_, hosts);
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  // 10-13: the namespaces could not be set up; 1: the scenario failed (its failures are printed above).
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace quiv::rader
