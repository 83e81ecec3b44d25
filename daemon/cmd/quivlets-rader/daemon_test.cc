// Black-box tests: the real daemon binaries from the build's bin folder, started with their own
// temporary home and XDG folders (no keyring bus reachable), spoken to over their socket.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_rig.h"
#include "internal/apivell/apivell.h"
#include "internal/base/context.h"
#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/consent/consent.h"
#include "internal/egress/egress.h"
#include "internal/egress/websocket.h"
#include "internal/healthread/healthread.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/shellwrap.h"
#include "pkg/nodeapi/validate.h"
#include "pkg/nodewitness/nodewitness.h"
#include "test_files.h"
#include "testing/bus/private_bus.h"
#include "testing/callpeer/callpeer.h"
#include "testing/callpeer/member.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/phone.h"
#include "testing/cloud/pictures.h"
#include "testing/cloud/state.h"
#include "testing/cloud/storage.h"
#include "testing/cloud/testcloud.h"
#include "testing/die_with_parent.h"
#include "testing/httpd/httpd.h"
#include "testing/phone/phone.h"

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quiv::radertest::Base64;
using quiv::radertest::CompanionRig;
using quiv::radertest::Conn;
using quiv::radertest::CopyShell;
using quiv::radertest::Daemon;
using quiv::radertest::DaemonTest;
using quiv::radertest::InstallShell;
using quiv::radertest::kReadAndRun;
using quiv::radertest::kRelease;
using quiv::radertest::kTestBuild;
using quiv::radertest::ReadAll;
using quiv::radertest::Relay;
using quiv::radertest::Token;
using quiv::radertest::WaitDroplet;

// What the test build's secrets file holds of the session: the workbench consent keeps its sealing
// key and generation in the same store, and those outlive every sign-out.
json SessionSecrets(const fs::path& file) {
  json all = json::parse(ReadAll(file));
  all.erase("wb-link-key");
  all.erase("wb-consent-gen");
  return all;
}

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
    EXPECT_EQ(*line, bin == kRelease ? "quivlets-noded 0.1.0 (release, com.quivlets.node)"
                                     : "quivlets-noded 0.1.0 (test, com.quivlets.node)");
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
       "quivlets-noded: --api-url exists only in a test build (-tags simrig); this is a release build"},
      {{"-socket-dir=/tmp/x"},
       "quivlets-noded: --socket-dir exists only in a test build (-tags simrig); this is a release build"},
      {{"--rig-witness"},
       "quivlets-noded: --rig-witness exists only in a test build (-tags simrig); this is a release build"},
      {{"--rig-chrome", "/usr/bin/chromium"},
       "quivlets-noded: --rig-chrome exists only in a test build (-tags simrig); this is a release build"},
      {{"stray"}, "quivlets-noded: unexpected argument \"stray\""},
      {{"--no-such-flag"}, "quivlets-noded: flag provided but not defined: -no-such-flag"},
      {{"--log-level"}, "quivlets-noded: flag needs an argument: -log-level"},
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
      {"/" + std::string(120, 'r'), "quivlets-noded: paths: socket path is too long for a unix socket"},
      {(root_ / "busy").string(),
       "quivlets-noded: rpc: " + (root_ / "busy" / "quivlets-node").string() + " is not a directory"},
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
  EXPECT_THAT(first.Stderr(), ::testing::HasSubstr("quivlets-noded: already running for this user"));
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
              ::testing::HasSubstr("quivlets-noded: your settings were saved by a newer Quivlets Node. "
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
  // the local voice mode is listed (without its model yet).
  EXPECT_EQ(h["features"],
            (json{"presence",    "diag",  "chat",        "answer_cards", "keys",         "add_laptop",
                  "rooms",       "comms", "devices",     "health",       "drafts.email", "drafts.whatsapp",
                  "notify",      "hands", "memory_edit", "stream_post",  "pictures",     "workbench",
                  "talk.sarvam", "speak", "talk.local"}));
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
  json google = c->Call("auth.google.start");
  EXPECT_EQ(google["error"]["data"]["reason"], "sign_in_unavailable");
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

TEST_F(DaemonTest, TestBuildFoldersAndRestoredSession) {
  fs::path sock = root_ / "s";
  fs::path cfg = root_ / "c";
  fs::path secrets = root_ / "secrets.json";
  std::string item = R"({"token":"tok-abcdefgh-1234","user_id":"u1","atom":{"id":"77","name":"Ann"}})";
  std::string b64 = Base64(item);
  std::ofstream(secrets) << json{{"session", b64}}.dump();
  Daemon d(root_);
  d.Start(kTestBuild, {"--socket-dir", sock.string(), "--config-dir=" + cfg.string(), "--session-file",
                       secrets.string(), "--droplet-url", "http://127.0.0.1:9"});
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(ready["socket"], (sock / "node.sock").string());
  EXPECT_EQ(ready["build"], "test");
  EXPECT_TRUE(fs::exists(sock / "node.token"));
  EXPECT_FALSE(fs::exists(root_ / "run" / "quivlets-node"));
  EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("session restored atom=77"));
  auto c = Connect(d, ready);
  json status = c->Call("status.get")["result"];
  EXPECT_EQ(status["auth"]["state"], "signed_in");
  EXPECT_EQ(status["auth"]["atom"], (json{{"id", "77"}, {"name", "Ann"}}));
  json info = c->Call("diag.info")["result"];
  EXPECT_EQ(info["droplet_override"], "http://127.0.0.1:9");
  EXPECT_EQ(info["build_tags"], (json{"simrig"}));
  // Signed in, the gate lets a key method through; without --key-file no key is held.
  EXPECT_EQ(c->Call("key.state")["result"]["key"]["state"], "none");
  // The session token is scrubbed from the log ring.
  EXPECT_EQ(c->Call("diag.logs.tail")["result"].dump().find("tok-abcdefgh-1234"), std::string::npos);
  // The rig's power actions reach the Node.
  EXPECT_TRUE(c->Call("diag.sim", {{"action", "sleep"}}).contains("result"));
  EXPECT_EQ(c->Call("status.get")["result"]["presence"]["asleep"], true);
  EXPECT_TRUE(c->Call("diag.sim", {{"action", "wake"}}).contains("result"));
  EXPECT_EQ(c->Call("status.get")["result"]["presence"]["asleep"], false);
  // A sign-out drops the stored session.
  EXPECT_TRUE(c->Call("auth.sign_out").contains("result"));
  ASSERT_TRUE(c->Event("auth.changed"));
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(), 0);
  EXPECT_EQ(SessionSecrets(secrets), json::object());
  EXPECT_FALSE(fs::exists(sock / "node.sock"));
}

TEST_F(DaemonTest, ServerEndsTheRestoredSession) {
  auto cloud = quiv::testcloud::Cloud::Start();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  // The cheap probe says unauthorized and the refresh says the session is over.
  (*cloud)->Script("api", "GET", "/api/wallet/allowance", quiv::testcloud::Scripted::Always(401));
  (*cloud)->Script("api", "POST", "/auth/refresh-token", quiv::testcloud::Scripted::Always(403));
  fs::path secrets = root_ / "secrets.json";
  std::string item =
      R"({"token":"opaque-session-token-0001","user_id":"u1","atom":{"id":"77","name":"Ann"}})";
  std::ofstream(secrets) << json{{"session", Base64(item)}}.dump();
  Daemon d(root_);
  d.Start(kTestBuild, {"--socket-dir", (root_ / "s").string(), "--config-dir", (root_ / "c").string(),
                       "--session-file", secrets.string(), "--api-url", (*cloud)->Url("api")});
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready);
  // The restored sign-in kicks the watcher at once; wait for it to finish its pass.
  std::string state;
  for (int i = 0; i < 500; ++i) {
    state = c->Call("status.get")["result"]["auth"]["state"].get<std::string>();
    if (state == "signed_out") break;
    ::usleep(10000);
  }
  EXPECT_EQ(state, "signed_out");
  EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("session: the server ended this session"));
  EXPECT_EQ(SessionSecrets(secrets), json::object());  // the stored session is gone
  auto probes = (*cloud)->Requests("api", "/api/wallet/allowance", "GET");
  ASSERT_EQ(probes.size(), 1u);
  bool bearer = false;
  for (const auto& [k, v] : probes[0].headers)
    bearer |= k == "authorization" && v.rfind("Bearer <token:", 0) == 0;
  EXPECT_TRUE(bearer);
  // The watcher's refresh; the restored sign-in's device heal may have tried its own one refresh
  // before the session was gone.
  const auto refreshes = (*cloud)->Requests("api", "/auth/refresh-token", "POST").size();
  EXPECT_GE(refreshes, 1u);
  EXPECT_LE(refreshes, 2u);
  // The token never reached the log.
  EXPECT_EQ(d.Stderr().find("opaque-session-token-0001"), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// Sign-in end to end against the test cloud over verified TLS: Google in a "browser" (curl following
// the sign-in URL to the loopback page), the session kept across a restart, a refused refresh, and a
// sign-out that answers first and leaves a new device id; no secret reaches the log.
TEST_F(DaemonTest, SignInEndToEnd) {
  auto cloud = quiv::testcloud::Cloud::Start();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& tc = **cloud;
  tc.state().With([](quiv::testcloud::Data& d) { d.jwt_session_ttl_s = 3600; });
  const fs::path ca = root_ / "ca.pem";
  std::ofstream(ca) << tc.CaPem();
  const fs::path page = root_ / "page.html";
  const fs::path opener = root_ / "open.sh";
  {
    std::ofstream o(opener);
    o << "#!/bin/sh\nexec /usr/bin/curl -s -L --max-time 20 --cacert " << ca.string() << " -o "
      << page.string() << " \"$1\"\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  const fs::path secrets = root_ / "secrets.json";
  const std::vector<std::string> args = {"--rig-ca",          ca.string(),           "--api-url",
                                         tc.Url("api", true), "--auth-emulator",     tc.IdentityBase(true),
                                         "--google-idp",      tc.Url("oauth", true), "--session-file",
                                         secrets.string()};
  auto start = [&](Daemon& d) {
    d.AddEnv("QUIVLETS_RIG_OPEN_BIN=" + opener.string());
    d.AddEnv("QUIVLETS_NODE_FIREBASE_API_KEY=" + tc.config().identity_api_key);
    d.AddEnv("QUIVLETS_NODE_GOOGLE_CLIENT_ID=" + tc.config().oauth_client_id);
    d.AddEnv("QUIVLETS_NODE_GOOGLE_CLIENT_SECRET=" + tc.config().oauth_client_secret);
    auto t0 = std::chrono::steady_clock::now();
    d.Start(kTestBuild, args);
    json ready = d.Ready();
    std::printf("start to ready: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
    return ready;
  };
  const fs::path settings = root_ / "config" / "quivlets-node" / "settings.json";
  auto device_id = [&] { return json::parse(ReadAll(settings), nullptr, false).value("device_id", ""); };
  auto google = [&](Conn& c) {
    auto t0 = std::chrono::steady_clock::now();
    json r = c.Call("auth.google.start");
    EXPECT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["opened_browser"], true);
    auto ev = c.Event("auth.changed", 20s);
    EXPECT_TRUE(ev) << "no auth.changed";
    if (!ev) return;
    EXPECT_EQ((*ev)["params"]["data"]["state"], "signed_in") << ev->dump();
    EXPECT_EQ((*ev)["params"]["data"]["flow_id"], r["result"]["flow_id"]);
    std::printf("auth.google.start to signed_in: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
  };
  std::string first_device;
  {
    Daemon d(root_);
    json ready = start(d);
    ASSERT_TRUE(ready.is_object()) << d.Stderr();
    auto c = Connect(d, ready);
    // An id neither the sign-in service nor the hand-off knows is answered as the sign-in's own.
    json unknown = c->Call("auth.cancel", {{"flow_id", "flow-nobody-knows"}});
    EXPECT_EQ(unknown["error"]["message"], "flow_not_found") << unknown.dump();
    EXPECT_EQ(unknown["error"]["data"]["message"], "no such sign-in") << unknown.dump();
    google(*c);
    ASSERT_EQ(c->Call("status.get")["result"]["auth"]["state"], "signed_in") << d.Stderr() << ReadAll(page);
    EXPECT_NE(ReadAll(page).find("Go back to Quivlets to finish"), std::string::npos) << ReadAll(page);
    json st = c->Call("status.get")["result"];
    EXPECT_EQ(st["auth"]["state"], "signed_in");
    const std::string name = st["auth"]["atom"]["name"];
    // session.get shows the JWT's expiry and never the token.
    json sess = c->Call("session.get");
    ASSERT_TRUE(sess.contains("result")) << sess.dump();
    EXPECT_EQ(sess["result"]["atom"]["name"], name);
    EXPECT_FALSE(sess["result"].contains("token"));
    EXPECT_GT(sess["result"]["token_expires_at"].get<std::string>(),
              sess["result"]["refreshed_at"].get<std::string>());
    first_device = sess["result"]["device_id"];
    EXPECT_EQ(first_device, device_id());
    // quivctl's status line.
    const std::string ctl = std::string(QUIV_BIN_DIR) + "/quivctl";
    if (fs::exists(ctl)) {
      std::string cmd = "env -i HOME=" + root_.string() + " XDG_RUNTIME_DIR=" + (root_ / "run").string() +
                        " " + ctl + " status 2>&1";
      std::string out;
      if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char b[4096];
        while (std::size_t n = std::fread(b, 1, sizeof b, f)) out.append(b, n);
        ::pclose(f);
      }
      EXPECT_THAT(out, ::testing::HasSubstr("sanctuary: signed in as " + name)) << out;
    }
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(), 0);
  }
  const auto authorizes = tc.Requests("oauth", "/authorize", "GET").size();
  EXPECT_EQ(authorizes, 1u);
  {
    // A restart restores the session without a login.
    Daemon d(root_);
    json ready = start(d);
    ASSERT_TRUE(ready.is_object()) << d.Stderr();
    auto c = Connect(d, ready);
    EXPECT_EQ(c->Call("status.get")["result"]["auth"]["state"], "signed_in");
    EXPECT_EQ(tc.Requests("oauth", "/authorize", "GET").size(), authorizes);
    // A refresh the server refuses expires the session.
    tc.Script("api", "POST", "/auth/refresh-token", quiv::testcloud::Scripted::Once(401));
    json r = c->Call("session.refresh");
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["message"], "session_expired") << r.dump();
    std::optional<json> ev;
    for (;;) {
      ev = c->Event("auth.changed");
      if (!ev || (*ev)["params"]["data"]["state"] != "signed_in") break;
    }
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["params"]["data"]["state"], "expired");

    // Signed in again, then out: the reply comes before the event, the server hears the logout, and
    // the device id is a new one.
    google(*c);
    const auto logouts = tc.Requests("api", "/auth/logout", "POST").size();
    json out = c->Call("auth.sign_out");
    ASSERT_TRUE(out.contains("result")) << out.dump();
    EXPECT_EQ(out["result"]["session_ended"], true);
    for (const auto& e : c->events) {
      if (e.value("method", "") == "auth.changed") {
        EXPECT_NE(e["params"]["data"].value("state", ""), "signed_out");
      }
    }
    ev = c->Event("auth.changed");
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["params"]["data"]["state"], "signed_out");
    EXPECT_EQ(tc.Requests("api", "/auth/logout", "POST").size(), logouts + 1);
    EXPECT_NE(device_id(), first_device);
    EXPECT_FALSE(device_id().empty());

    // No secret in the log ring or on standard error: the tokens the cloud issued, the client secret
    // and the web API key.
    std::string tail = c->Call("diag.logs.tail", {{"lines", 500}}).dump();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(), 0);
    std::vector<std::string> secrets_seen = {tc.config().oauth_client_secret, tc.config().identity_api_key};
    tc.state().With([&](quiv::testcloud::Data& data) {
      for (const auto& [token, s] : data.sessions) secrets_seen.push_back(token);
      for (const auto& [token, who] : data.google_id_tokens) secrets_seen.push_back(token);
    });
    for (const auto& sec : secrets_seen) {
      EXPECT_EQ(tail.find(sec), std::string::npos) << "in the log ring";
      EXPECT_EQ(d.Stderr().find(sec), std::string::npos) << "on standard error";
    }
    // Nor any token the cloud issued and took back since (every one of them is a JWT here).
    EXPECT_EQ(tail.find("eyJ"), std::string::npos);
    EXPECT_EQ(d.Stderr().find("eyJ"), std::string::npos);
  }
  EXPECT_EQ(SessionSecrets(secrets), json::object());
}

// The stand-in shell, started from exe and connected to the daemon's socket; the test speaks through
// conn.
// ---- The key store -------------------------------------------------------------------------------------

// No key.* file anywhere under the daemon's folders: the key never lands in a plain file. A private
// session's keyring daemon may still be removing its own files while the folders are walked: a walk
// that meets a vanished entry is taken again.
std::vector<std::string> KeyFiles(const fs::path& root) {
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().rfind("key.", 0) == 0) found.push_back(it->path().string());
    }
    if (!ec) return found;
    if (attempt == 5) {
      ADD_FAILURE() << "the folders under " << root << " could not be walked: " << ec.message();
      return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(DaemonTest, KeyStoreWithoutABusStillBecomesReady) {
  Daemon d(root_);
  d.AddEnv("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-session-bus").string());
  d.Start(kRelease);
  ASSERT_TRUE(d.Ready().is_object());
  EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("keys: key store chosen store=secret_service why="));
  EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("Secret Service login collection with a 4 s bound"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_THAT(KeyFiles(root_), ::testing::IsEmpty());
}

TEST_F(DaemonTest, KeyStoreUnderAPrivateKeyringBus) {
  // The release daemon inside a private session bus with an unlocked gnome-keyring of its own home.
  fs::path script = root_ / "in-session.sh";
  fs::path pidfile = root_ / "daemon.pid";
  std::ofstream(script) << "set -u\n"
                           "printf '%s' quiv-test-pass | gnome-keyring-daemon --unlock --components=secrets "
                           ">/dev/null 2>&1 || exit 97\n"
                           "echo $$ > \"$1\"\n"
                           "exec \"$2\"\n";
  fs::create_directories(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all);
  Daemon d(root_);
  d.Start("/usr/bin/dbus-run-session", {"--", "/bin/sh", script.string(), pidfile.string(), kRelease});
  ASSERT_TRUE(d.Ready().is_object()) << d.Stderr();
  EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("keys: key store chosen store=secret_service why="));
  pid_t daemon_pid = std::stoi(ReadAll(pidfile));
  ASSERT_GT(daemon_pid, 0);
  ::kill(daemon_pid, SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_THAT(KeyFiles(root_), ::testing::IsEmpty());
}

TEST_F(DaemonTest, TestBuildKeyFileIsTheRigStore) {
  Daemon d(root_);
  d.Start(kTestBuild, {"--socket-dir", (root_ / "s").string(), "--config-dir", (root_ / "c").string(),
                       "--key-file", (root_ / "rig-keys.json").string()});
  ASSERT_TRUE(d.Ready().is_object());
  EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("keys: key store chosen store=rig_file"));
  EXPECT_THAT(d.Stderr(), ::testing::Not(::testing::HasSubstr("flag=key-file")));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);

  Daemon bare(root_);
  fs::remove(root_ / "stderr.txt");
  bare.Start(kTestBuild, {"--socket-dir", (root_ / "s").string(), "--config-dir", (root_ / "c").string()});
  ASSERT_TRUE(bare.Ready().is_object());
  EXPECT_THAT(bare.Stderr(), ::testing::HasSubstr("keys: key store chosen store=fake"));
  bare.Signal(SIGTERM);
  EXPECT_EQ(bare.Wait(), 0);
}

// A peer-verified method reaches the Node only from the shell installed at an allowed root-owned path:
// the same program anywhere else, and any other client, is refused before the Node sees the call; and
// the shipped daemon ignores the test build's extra path.
// The opener a click reaches, for the daemon `d` about to start: a stand-in under `root` that records
// its arguments, one a line. The file it writes.
fs::path OpenerStandIn(Daemon& d, const fs::path& root) {
  const fs::path opened = root / "opened.txt";
  const fs::path opener = root / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << opened.string() << "\n";
  fs::permissions(opener, kReadAndRun);
  d.AddEnv("QUIVLETS_RIG_OPEN_BIN=" + opener.string());
  return opened;
}

// A session file holding a signed-in session of atom 77.
fs::path SignedInSessionFile(const fs::path& root) {
  fs::path secrets = root / "secrets.json";
  std::ofstream(secrets) << json{{"session", Base64(R"({"token":"tok-abcdefgh-1234","user_id":"u1",)"
                                                    R"("atom":{"id":"77","name":"Ann"}})")}}
                                .dump();
  return secrets;
}

TEST_F(DaemonTest, PeerVerifiedMethodsOnlyForTheInstalledShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  const fs::path shell = InstallShell(root_);
  const fs::path stray = root_ / "quivlets-node-shell";
  CopyShell(stray);
  const fs::path secrets = SignedInSessionFile(root_);
  auto face_call = [](Conn& c, const std::string& socket) {
    json h = c.Hello(Token(fs::path(socket).parent_path()), "face");
    EXPECT_TRUE(h.contains("result")) << h.dump();
    return c.Call("hands.resume", {{"gesture", {{"kind", "hold"}}}})["error"]["message"];
  };

  for (const auto& bin : {kTestBuild, kRelease}) {
    SCOPED_TRACE(bin);
    fs::path run = root_ / (bin == kTestBuild ? "test" : "release");
    Daemon d(run);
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
      EXPECT_EQ(face_call(*installed.conn, socket), "peer_not_trusted");
      EXPECT_THAT(d.Stderr(), ::testing::Not(::testing::HasSubstr("test shell path allowed")));
    }
    EXPECT_EQ(face_call(*elsewhere.conn, socket), "peer_not_trusted");
    EXPECT_EQ(face_call(direct, socket), "peer_not_trusted");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
}

// A witness for a peer-verified hands call, minted from the socket token as the menu-bar app does.
json HandsWitness(const std::string& token, const std::string& method, const std::string& subject,
                  const std::string& kind, int64_t held_ms, const std::string& digest = "") {
  auto key = quiv::nodewitness::Key(token);
  EXPECT_TRUE(key);
  if (!key) return nullptr;
  return quiv::nodewitness::ToJson(quiv::nodewitness::Mint(*key, method, subject, kind, held_ms, digest,
                                                           std::chrono::system_clock::now()));
}

// A folder grant made through the system dialog, as the menu-bar app reports it; its id, or "".
std::string Grant(Conn& c, const std::string& token, const fs::path& path, const std::string& mode) {
  const std::string subject = quiv::nodewitness::GrantSubject(path.string(), mode, false, false);
  json g = c.Call("hands.grant", {{"path", path.string()},
                                  {"mode", mode},
                                  {"via", "system_dialog"},
                                  {"witness", HandsWitness(token, "hands.grant", subject, "dialog", 0)}});
  EXPECT_TRUE(g.contains("result")) << g.dump();
  return g.contains("result") ? g["result"]["grant"]["grant_id"].get<std::string>() : std::string();
}

// The hands through the real daemon: the start state in status and hands.list, grants and the pause
// and resume through the installed shell, quivctl's pause, the methods not built yet, grants kept
// across a restart that pauses the hands again, and a start refused by a damaged grants file.
TEST_F(DaemonTest, HandsThroughTheDaemon) {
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
  EXPECT_EQ(c->Call("hands.permission.check", {{"permission", "automation"}})["error"]["message"],
            "hands_paused");

  // Grants: a dialog witness makes one; widening needs a hold, narrowing nothing.
  const std::string kept = Grant(*c, token, docs, "read");
  const std::string gone = Grant(*c, token, pics, "read");
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(gone.empty());
  const fs::path grants_file = d->ConfigDir() / "hands-grants.json";
  EXPECT_TRUE(fs::exists(grants_file));
  EXPECT_EQ(c->Call("hands.grant.update", {{"grant_id", kept}, {"mode", "read_write"}})["error"]["message"],
            "gesture_required");
  json widened = c->Call("hands.grant.update",
                         {{"grant_id", kept},
                          {"mode", "read_write"},
                          {"witness", HandsWitness(token, "hands.grant.update", kept, "hold", 900)}});
  EXPECT_EQ(widened["result"]["grant"]["mode"], "read_write") << widened.dump();
  json narrowed = c->Call("hands.grant.update", {{"grant_id", kept}, {"mode", "read"}});
  EXPECT_EQ(narrowed["result"]["grant"]["mode"], "read") << narrowed.dump();
  EXPECT_EQ(c->Call("hands.revoke", {{"grant_id", gone}})["result"], (json{{"wiped_index", false}}));

  // Resume with a hold: the answer, then the event.
  c->events.clear();
  json resumed =
      c->Call("hands.resume", {{"witness", HandsWitness(token, "hands.resume", "resume", "hold", 900)}});
  EXPECT_EQ(resumed["result"], (json{{"paused", false}})) << resumed.dump();
  for (const auto& e : c->events) EXPECT_NE(e.value("method", ""), "hands.paused") << "before the reply";
  auto ev = c->Event("hands.paused");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["params"]["data"]["paused"], false);
  EXPECT_EQ(
      c->Call("hands.approve", {{"card_id", "c-1"}, {"digest", std::string(64, 'a')}})["error"]["message"],
      "insecure_link");

  // quivctl's pause names itself.
  const std::string ctl = std::string(QUIV_BIN_DIR) + "/quivctl";
  ASSERT_TRUE(fs::exists(ctl));
  std::string cmd = "env -i HOME=" + root_.string() + " XDG_RUNTIME_DIR=" + (root_ / "run").string() + " " +
                    ctl + " hands pause 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char b[4096];
    while (std::size_t n = std::fread(b, 1, sizeof b, f)) out.append(b, n);
    EXPECT_EQ(::pclose(f), 0) << out;
  }
  EXPECT_EQ(out, "Hands are paused. Resume them at this laptop.\n");
  ev = c->Event("hands.paused");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["params"]["data"]["paused"], true);
  EXPECT_EQ((*ev)["params"]["data"]["reason"], "quivctl");
  // A face without a reason is the stop button; its event follows the reply.
  c->events.clear();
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
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);
  d = std::make_unique<Daemon>(root_);
  start(*d);
  ready = d->Ready();
  ASSERT_TRUE(ready.is_object()) << d->Stderr();
  auto again = Connect(*d, ready);
  hands_status["grants"] = 1;
  EXPECT_EQ(again->Call("status.get")["result"]["hands"], hands_status);
  json grants = again->Call("hands.list")["result"]["grants"];
  ASSERT_EQ(grants.size(), 1u) << grants.dump();
  EXPECT_EQ(grants[0]["grant_id"], kept);
  EXPECT_EQ(grants[0]["mode"], "read");
  again.reset();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);

  // A grants file the daemon cannot read stops the start, and is left as it was.
  const std::string damaged = "{\"version\":1,\"grants\":[";
  std::ofstream(grants_file, std::ios::trunc) << damaged;
  fs::remove(root_ / "stderr.txt");
  d = std::make_unique<Daemon>(root_);
  start(*d);
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_THAT(d->Stderr(),
              ::testing::HasSubstr("quivlets-noded: hands: grants file unreadable: not a JSON object"));
  EXPECT_THAT(d->Stderr(), ::testing::Not(::testing::HasSubstr("main: ready")));
  EXPECT_FALSE(d->StdoutLine(1s));
  EXPECT_EQ(ReadAll(grants_file), damaged);
  EXPECT_FALSE(fs::exists(d->SocketDir() / "node.sock"));
}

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

// Workbench sessions made on a daemon's folders, as the daemon's own manager would make them (no
// grant reaches the daemon yet), with the real quivctl and the stand-in agent, and the test's ways of
// looking at them from outside: tmux on their sockets and the records file.
class WbOnDaemon {
 public:
  explicit WbOnDaemon(const fs::path& root) : root_(root), probe_(root) {
    fs::create_directories(probe_.SocketDir());
    fs::create_directories(probe_.ConfigDir());
    fs::create_directories(root_ / "repo");
    fs::create_directories(root_ / "tmp");
    records_ = (probe_.ConfigDir() / "workbench-sessions.json").string();
    cfg_.run_dir = probe_.SocketDir().string();
    cfg_.config_dir = probe_.ConfigDir().string();
    cfg_.protected_places = {cfg_.config_dir, cfg_.run_dir};
    cfg_.home = root_.string();
    cfg_.shell = "/bin/bash";
    cfg_.login_path = "/usr/bin:/bin";
    cfg_.claude_bin = std::string(QUIV_BIN_DIR) + "/wb-agent";
    cfg_.quivctl_path = std::string(QUIV_BIN_DIR) + "/quivctl";
    // What the daemon would pass on: the folders quivctl finds the socket and token by.
    cfg_.hook_env = Folders();
    cfg_.grants = std::make_shared<workbench::GrantMap>(std::map<std::string, workbench::Grant>{
        {"g", workbench::Grant{"g", (root_ / "repo").string(), "", false}}});
    cfg_.store = std::make_shared<workbench::FileStore>(records_);
  }
  // Kills the servers and waits for them and their panes' processes to be gone: a shell writes its
  // history into the test's home as it ends, which would race the removal of the test's folder.
  ~WbOnDaemon() {
    std::vector<std::string> pids;
    for (const auto& sid : sids_) {
      std::istringstream in(Tmux(sid, {"display-message", "-p", "-t", "wb", "#{pid} #{pane_pid}"}));
      for (std::string p; in >> p;) pids.push_back(p);
      Tmux(sid, {"kill-server"});
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    for (const auto& p : pids) {
      while (fs::exists("/proc/" + p) && std::chrono::steady_clock::now() < until) ::usleep(10000);
    }
  }
  std::map<std::string, std::string> Folders() const {
    return {{"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"TMPDIR", (root_ / "tmp").string()}};
  }
  // Starts the sessions with a manager of the test's own, then closes it: they run on, detached.
  std::vector<workbench::Record> Make(const std::vector<workbench::Spec>& specs) {
    std::vector<workbench::Record> out;
    auto m = workbench::Manager::New(cfg_);
    EXPECT_TRUE(m) << m.error();
    if (!m) return out;
    for (const auto& spec : specs) {
      auto r = (*m)->Start(base::Context(), spec);
      EXPECT_TRUE(r) << r.error();
      if (!r) continue;
      out.push_back(*r);
      sids_.push_back(r->sid);
      bin_ = r->tmux_bin;
    }
    (*m)->Close();
    return out;
  }
  std::string Tmux(const std::string& sid, std::vector<std::string> args) {
    std::vector<std::string> argv = {bin_, "-S", (probe_.SocketDir() / "tmux" / (sid + ".sock")).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = workbench::Run(workbench::ProcSpec{argv, {"PATH=/usr/bin:/bin"}}, 10s);
    return r ? r->out : std::string();
  }
  void Type(const std::string& sid, const std::string& line) {
    Tmux(sid, {"send-keys", "-t", "wb", "-l", line});
    Tmux(sid, {"send-keys", "-t", "wb", "Enter"});
  }
  // Waits for a line on screen that holds `text` and is not the typed line that asked for it.
  bool ScreenHas(const std::string& sid, const std::string& text, const std::string& typed_word = "") {
    auto until = std::chrono::steady_clock::now() + 20s;
    std::string screen;
    while (std::chrono::steady_clock::now() < until) {
      screen = Tmux(sid, {"capture-pane", "-p", "-t", "wb"});
      std::istringstream in(screen);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos &&
            (typed_word.empty() || line.find(typed_word) == std::string::npos))
          return true;
      }
      ::usleep(20000);
    }
    ADD_FAILURE() << "no \"" << text << "\" on screen:\n" << screen;
    return false;
  }
  workbench::Record Row(const std::string& sid) const {
    auto rows = workbench::DecodeRecords(ReadAll(records_));
    if (rows) {
      for (auto& r : *rows) {
        if (r.sid == sid) return r;
      }
    }
    return workbench::Record{};
  }
  workbench::Record WaitRow(const std::string& sid, const std::function<bool(const workbench::Record&)>& ok) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!ok(Row(sid)) && std::chrono::steady_clock::now() < until) ::usleep(20000);
    return Row(sid);
  }
  const workbench::Config& Cfg() const { return cfg_; }
  // A session the daemon started, killed with the others at the end.
  void Adopt(const std::string& sid, const std::string& bin) {
    sids_.push_back(sid);
    if (bin_.empty()) bin_ = bin;
  }
  // The test build's flags for a daemon that serves these sessions: the hook methods need a signed-in
  // account, restored from a session file, and the droplet is pointed at nothing.
  std::vector<std::string> DaemonArgs() const {
    fs::path secrets = root_ / "secrets.json";
    std::string item = R"({"token":"tok-abcdefgh-1234","user_id":"u1","atom":{"id":"77","name":"Ann"}})";
    std::ofstream(secrets) << json{{"session", Base64(item)}}.dump();
    return {"--wb-tmux",      "/usr/bin/tmux", "--session-file",
            secrets.string(), "--droplet-url", "http://127.0.0.1:9"};
  }

 private:
  fs::path root_;
  Daemon probe_;
  std::string records_, bin_;
  workbench::Config cfg_;
  std::vector<std::string> sids_;
};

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

// The workbench consent from outside: the laptop-witnessed switches through the installed shell, the
// state, the audit and the unlock sheet, presence across sleep, the kill switch releasing a prompt
// held while the screen is locked, and the sealed file judged at each restart.
constexpr const char* kGestureText = "do this at the laptop, with your own hold";

class ConsentOnDaemon {
 public:
  // The session file is written once: it also holds the seal's link key and the file's generation.
  ConsentOnDaemon(const fs::path& root, WbOnDaemon& wb, std::vector<std::string> env = {},
                  const std::vector<std::string>& extra = {})
      : root_(root), shell_(InstallShell(root)), args_(wb.DaemonArgs()), env_(std::move(env)) {
    args_.insert(args_.end(), extra.begin(), extra.end());
  }
  void Start() {
    d_ = std::make_unique<Daemon>(root_);
    d_->AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell_.string());
    for (const auto& e : env_) d_->AddEnv(e);
    d_->Start(kTestBuild, args_);
    json ready = d_->Ready();
    ASSERT_TRUE(ready.is_object()) << d_->Stderr();
    token_ = Token(d_->SocketDir());
    face_ = std::make_unique<Relay>(shell_, ready["socket"].get<std::string>());
    ASSERT_TRUE(face_->conn && face_->conn->ok());
    ASSERT_TRUE(face_->conn->Hello(token_, "face").contains("result"));
  }
  void Stop() {
    face_.reset();
    d_->Signal(SIGTERM);
    EXPECT_EQ(d_->Wait(), 0) << d_->Stderr();
    d_.reset();
  }
  json Call(const std::string& method, const json& params = json::object()) {
    return face_->conn->Call(method, params);
  }
  json Hold(const std::string& method, const std::string& subject, int64_t held_ms = 900,
            const std::string& kind = "hold") {
    return HandsWitness(token_, method, subject, kind, held_ms);
  }
  json State() { return Call("wb.state")["result"]; }
  json File() {
    return json::parse(ReadAll(d_ ? d_->ConfigDir() / "workbench-consent.json" : Path()), nullptr, false);
  }
  fs::path Path() const { return Daemon(root_).ConfigDir() / "workbench-consent.json"; }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    json tail = Call("wb.audit.tail", {{"limit", 500}});
    for (const auto& r : tail["result"]["rows"]) out.push_back(r["event"]);
    std::reverse(out.begin(), out.end());
    return out;
  }
  Conn& Face() { return *face_->conn; }
  Daemon& D() { return *d_; }
  const std::string& Tok() const { return token_; }

 private:
  fs::path root_;
  fs::path shell_;
  std::vector<std::string> args_, env_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<Relay> face_;
  std::string token_;
};

TEST_F(DaemonTest, WorkbenchConsentThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  WbOnDaemon wb(root_);
  auto made = wb.Make({workbench::Spec{"claude", "agent", "g"}});
  ASSERT_EQ(made.size(), 1u);
  const std::string agent = made[0].sid;
  ConsentOnDaemon c(root_, wb);
  ASSERT_NO_FATAL_FAILURE(c.Start());

  // A fresh laptop: phone use off, not paused, no file yet.
  json st = c.State();
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["tmux"], "ok");
  EXPECT_EQ(st["paused"], false);
  EXPECT_FALSE(st.contains("pause_reason"));
  EXPECT_FALSE(fs::exists(c.Path()));

  // Switching on takes only a held hold witness for the method.
  struct Refusal {
    const char* name;
    json witness;
    const char* message_start;
  };
  for (const Refusal& k :
       {Refusal{"none", nullptr, "hands: gesture_required"},
        Refusal{"a shortcut", c.Hold("wb.enable", "enable", 0, "shortcut"), "hands: gesture_required"},
        Refusal{"for another method", c.Hold("wb.resume", "enable"), "hands: gesture_required"},
        Refusal{"a hold not held", c.Hold("wb.enable", "enable", 300), kGestureText}}) {
    json params = json::object();
    if (!k.witness.is_null()) params["witness"] = k.witness;
    json r = c.Call("wb.enable", params);
    ASSERT_TRUE(r.contains("error")) << k.name << ": " << r.dump();
    EXPECT_EQ(r["error"]["message"], "gesture_required") << k.name;
    EXPECT_EQ(r["error"]["data"]["message"].get<std::string>().rfind(k.message_start, 0), 0u) << r.dump();
  }
  json w = c.Hold("wb.enable", "enable");
  EXPECT_EQ(c.Call("wb.enable", {{"witness", w}})["result"], json({{"enabled", true}}));
  EXPECT_EQ(c.Call("wb.enable", {{"witness", w}})["error"]["data"]["message"],
            "hands: gesture_required: used already");
  EXPECT_EQ(c.State()["enabled"], true);
  json file = c.File();
  EXPECT_GE(file["gen"].get<uint64_t>(), 1u);
  EXPECT_EQ(file["seal"].get<std::string>().size(), 64u);
  EXPECT_EQ(fs::status(c.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The policy switches: off needs nothing, on takes the hold.
  EXPECT_EQ(c.Call("wb.lockpolicy.set", {{"drive_while_locked", false}})["result"],
            json({{"drive_while_locked", false}}));
  EXPECT_EQ(c.Call("wb.lockpolicy.set", {{"drive_while_locked", true}})["error"]["message"],
            "gesture_required");
  EXPECT_EQ(c.Call("wb.awayhint.set",
                   {{"away_hint", true}, {"witness", c.Hold("wb.awayhint.set", "awayhint")}})["result"],
            json({{"away_hint", true}}));
  EXPECT_EQ(c.Call("wb.automode.set", {{"auto_mode", false}})["result"], json({{"auto_mode", false}}));
  EXPECT_EQ(c.Call("wb.resume", {{"witness", c.Hold("wb.resume", "resume")}})["result"],
            json({{"paused", false}}));
  EXPECT_EQ(c.Call("wb.deny", {{"pending_id", "nope"}})["error"]["message"], "not_found");
  EXPECT_EQ(
      c.Call("wb.approve", {{"pending_id", "nope"}, {"digest", std::string(64, 'a')}})["error"]["message"],
      "not_found");
  EXPECT_EQ(c.Call("wb.release.cancel", {{"sid", agent}})["result"], json({{"dropped", 0}}));
  EXPECT_EQ(c.Call("wb.sandbox.optout", {{"repo_grant_id", "nope"}, {"optout", false}})["error"]["message"],
            "not_found");
  // On a repository grant made with hands.grant, opting out takes the hold; back on takes nothing.
  const fs::path repo = root_ / "repo";
  json g =
      c.Call("hands.grant",
             {{"path", repo.string()},
              {"mode", "read"},
              {"repo", true},
              {"via", "system_dialog"},
              {"witness", HandsWitness(c.Tok(), "hands.grant",
                                       quiv::nodewitness::GrantSubject(repo.string(), "read", false, true),
                                       "dialog", 0)}});
  ASSERT_TRUE(g.contains("result")) << g.dump();
  const std::string gid = g["result"]["grant"]["grant_id"];
  EXPECT_EQ(c.Call("wb.sandbox.optout", {{"repo_grant_id", gid},
                                         {"optout", true},
                                         {"witness", c.Hold("wb.sandbox.optout", gid)}})["result"],
            json({{"repo_grant_id", gid}, {"sandbox", "off"}}));
  EXPECT_EQ(c.Call("wb.sandbox.optout", {{"repo_grant_id", gid}, {"optout", false}})["result"]["sandbox"],
            "on");
  // Refused attempts never show; the policy rows show as lock_policy.
  EXPECT_EQ(c.Events(), (std::vector<std::string>{"enable", "lock_policy", "lock_policy", "lock_policy",
                                                  "sandbox", "sandbox"}));

  // A prompt of the agent while the screen is locked and phone use is on is held for the phone; the
  // kill switch releases it at once, without a decision, and shows as "kill".
  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "screen_lock"}}).contains("result"));
  wb.Type(agent, R"(tool Bash {"command":"ls"})");
  auto until = std::chrono::steady_clock::now() + 20s;
  while (c.State()["needs_you"] != 1 && std::chrono::steady_clock::now() < until) ::usleep(20000);
  ASSERT_EQ(c.State()["needs_you"], 1);
  auto asks = [&] {
    std::string screen = wb.Tmux(agent, {"capture-pane", "-p", "-t", "wb"});
    return screen.find("Allow Bash?") != std::string::npos;
  };
  EXPECT_FALSE(asks()) << "the prompt went to the terminal while it should be held";
  EXPECT_TRUE(c.Call("hands.pause", {{"scope", "all"}, {"reason", "kill_switch"}}).contains("result"));
  ASSERT_TRUE(wb.ScreenHas(agent, "Allow Bash?"));
  auto paused = c.Face().Event("wb.paused");
  ASSERT_TRUE(paused) << "no wb.paused";
  // The hands' kill switch pauses the workbench as the workbench's own pause.
  EXPECT_EQ((*paused)["params"]["data"],
            json({{"paused", true}, {"reason", "kill_switch"}, {"scope", "workbench"}}));
  st = c.State();
  EXPECT_EQ(st["paused"], true);
  EXPECT_EQ(st["pause_reason"], "kill_switch");
  auto rows = c.Call("wb.audit.tail", {{"limit", 1}})["result"];
  EXPECT_EQ(rows["rows"][0]["event"], "kill");
  EXPECT_EQ(rows["rows"][0]["while_locked"], true);
  EXPECT_EQ(rows["more"], true);
  wb.Type(agent, "1");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: tool done"));

  // The unlock sheet: what went through while locked, offered on unlock, dismissed at the laptop.
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "screen_unlock"}}).contains("result"));
  auto sheet_event = c.Face().Event("wb.unlocksheet");
  ASSERT_TRUE(sheet_event);
  json sheet = c.Call("wb.unlocksheet.get")["result"];
  ASSERT_FALSE(sheet["items"].empty()) << sheet.dump();
  EXPECT_EQ((*sheet_event)["params"]["data"]["count"], sheet["items"].size());
  EXPECT_TRUE(sheet.contains("since"));
  EXPECT_EQ(c.Call("wb.unlocksheet.dismiss")["result"], json::object());
  EXPECT_FALSE(c.Call("wb.unlocksheet.get")["result"].contains("since"));

  // Presence follows sleep and wake.
  json pr = c.Call("wb.presence.get")["result"];
  EXPECT_EQ(pr["awake"], true);
  EXPECT_EQ(pr["link"], "off");
  EXPECT_EQ(pr["version"], "0.1.0");
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "sleep"}}).contains("result"));
  // The sleep's hooks run after the simulator's answer: presence turns once they have.
  json asleep;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       (asleep = c.Call("wb.presence.get")["result"]["awake"]) != false &&
       std::chrono::steady_clock::now() < until;)
    ::usleep(20000);
  EXPECT_EQ(asleep, false);
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "wake"}}).contains("result"));

  // Switching off needs nothing; a restart believes the sealed file.
  EXPECT_EQ(c.Call("wb.disable")["result"], json({{"enabled", false}}));
  EXPECT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);
  st = c.State();
  EXPECT_EQ(st["paused"], false);
  c.Stop();
  const std::string sealed = ReadAll(c.Path());
  ASSERT_NO_FATAL_FAILURE(c.Start());
  st = c.State();
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["away_hint"], true);
  EXPECT_EQ(st["paused"], false);
  EXPECT_THAT(c.D().Stderr(), ::testing::Not(::testing::HasSubstr("not believed")));

  // A hand-flipped file and an older sealed copy are not believed: phone use off, paused "restart".
  for (const char* why : {"bad_seal", "old_generation"}) {
    SCOPED_TRACE(why);
    EXPECT_EQ(c.Call("wb.lockpolicy.set", {{"drive_while_locked", false}})["result"]["drive_while_locked"],
              false);
    c.Stop();
    if (std::string(why) == "bad_seal") {
      json f = json::parse(ReadAll(c.Path()));
      f["drive_while_locked"] = true;
      std::ofstream(c.Path()) << f.dump();
    } else {
      std::ofstream(c.Path()) << sealed;
    }
    ASSERT_NO_FATAL_FAILURE(c.Start());
    st = c.State();
    EXPECT_EQ(st["enabled"], false);
    EXPECT_EQ(st["drive_while_locked"], false);
    EXPECT_EQ(st["paused"], true);
    EXPECT_EQ(st["pause_reason"], "restart");
    EXPECT_THAT(c.D().Stderr(), ::testing::HasSubstr(std::string("why=") + why));
    EXPECT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);
  }
  c.Stop();
}

// Standard base64 decoding, the tests' own.
std::string Unbase64(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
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
  json g =
      c.Call("hands.grant",
             {{"path", code.string()},
              {"mode", "read"},
              {"repo", true},
              {"via", "system_dialog"},
              {"witness", HandsWitness(c.Tok(), "hands.grant",
                                       quiv::nodewitness::GrantSubject(code.string(), "read", false, true),
                                       "dialog", 0)}});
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
  json g =
      c.Call("hands.grant",
             {{"path", code.string()},
              {"mode", "read"},
              {"repo", true},
              {"via", "system_dialog"},
              {"witness", HandsWitness(c.Tok(), "hands.grant",
                                       quiv::nodewitness::GrantSubject(code.string(), "read", false, true),
                                       "dialog", 0)}});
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
  json g =
      c.Call("hands.grant",
             {{"path", code.string()},
              {"mode", "read"},
              {"repo", true},
              {"via", "system_dialog"},
              {"witness", HandsWitness(c.Tok(), "hands.grant",
                                       quiv::nodewitness::GrantSubject(code.string(), "read", false, true),
                                       "dialog", 0)}});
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

  // Typing echo: one letter through wb.input to its echo in the output, less the 20 ms window.
  std::vector<double> room;
  for (int i = 0; i < 50; ++i) {
    auto t0 = clk::now();
    c.Face().Send({{"jsonrpc", "2.0"},
                   {"id", 100000 + i},
                   {"method", "wb.input"},
                   {"params", {{"attach_id", att}, {"text", "q"}}}});
    for (;;) {
      auto e = c.Face().Event("wb.session.output", 5s);
      ASSERT_TRUE(e);
      if (Unbase64((*e)["params"]["data"]["data"]).find('q') != std::string::npos) break;
    }
    room.push_back(ms(clk::now() - t0) - 20.0);
  }
  c.Call("wb.input", {{"attach_id", att}, {"keys", {"ctrl_c"}}});
  // The floor: send-keys on the session's socket to %output on a second control-mode client.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  pid_t ctl = ::fork();
  if (ctl == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(term[0].get<std::string>().c_str(), "tmux", "-S", term[2].get<std::string>().c_str(), "-C",
            "attach", "-t", "wb", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  Conn ctlout(out[0]);
  auto drain = [&] {
    while (ctlout.ok()) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 300) <= 0) break;
      char b[65536];
      if (::read(out[0], b, sizeof b) <= 0) break;
    }
  };
  drain();
  std::vector<double> direct;
  for (int i = 0; i < 50; ++i) {
    auto t0 = clk::now();
    wb.Tmux(sid, {"send-keys", "-t", "wb", "-l", "z"});
    std::string got;
    while (got.find("%output") == std::string::npos || got.find('z') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0);
      char b[4096];
      ssize_t n = ::read(out[0], b, sizeof b);
      ASSERT_GT(n, 0);
      got.append(b, static_cast<size_t>(n));
    }
    direct.push_back(ms(clk::now() - t0));
  }
  ::kill(ctl, SIGTERM);
  ::waitpid(ctl, nullptr, 0);
  ::close(in[1]);
  c.Call("wb.input", {{"attach_id", att}, {"keys", {"ctrl_c"}}});
  while (c.Face().Event("wb.session.output", 300ms)) {
  }
  std::printf("typing echo: room %.2f ms (less the 20 ms window), tmux %.2f ms, ratio %.2f (bound 1.5)\n",
              median(room), median(direct), median(room) / median(direct));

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
      "time, ratio %.2f (floor 0.8), daemon CPU %.2f s\n",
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
  // a wb.hook PreToolUse round trip of the hook client's kind on the same socket.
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
  std::vector<double> approve;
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
    std::string out;
    while (out.find("agent: allow Bash") == std::string::npos) {
      auto e = c.Face().Event("wb.session.output", 10s);
      ASSERT_TRUE(e) << out;
      out += Unbase64((*e)["params"]["data"]["data"]);
    }
    approve.push_back(ms(clk::now() - t) - 20.0);
  }
  Conn hook(c.D().SocketDir() / "node.sock");
  ASSERT_TRUE(hook.Hello(c.Tok(), "hook").contains("result"));
  std::vector<double> pre;
  for (int i = 0; i < 20; ++i) {
    auto t = clk::now();
    json r =
        hook.Call("wb.hook", {{"hook", "PreToolUse"},
                              {"session_id", claude_id},
                              {"payload", {{"tool_name", "Read"}, {"tool_input", {{"file_path", "/x"}}}}}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    pre.push_back(ms(clk::now() - t));
  }
  std::printf(
      "held prompt approved: %.2f ms to the agent's allow (less the 20 ms window), wb.hook PreToolUse "
      "%.2f ms, ratio %.2f (bound 3)\n",
      median(approve), median(pre), median(approve) / median(pre));
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "screen_unlock"}}).contains("result"));
  c.Call("wb.session.stop", {{"sid", agent}});
  c.Stop();
}

// Figures of the consent over the socket, each beside its floor on the same connection, medians of
// 100 taken in turns: a witnessed lock policy switch (the verifier, the token, its one use, the
// sealed save, the audit row) against status.get plus a bare write, fsync, rename and folder fsync
// of the same file beside it; and a PermissionRequest answered unheld with phone use off (the
// consent's Away and AutoSeat read on the hook's path) against a PreToolUse of the same session.
TEST_F(DaemonTest, ConsentFigures) {
  if (!std::getenv("QUIV_CONSENT_FIGURES")) GTEST_SKIP() << "set QUIV_CONSENT_FIGURES=1 to measure";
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
  json g =
      c.Call("hands.grant",
             {{"path", code.string()},
              {"mode", "read"},
              {"repo", true},
              {"via", "system_dialog"},
              {"witness", HandsWitness(c.Tok(), "hands.grant",
                                       quiv::nodewitness::GrantSubject(code.string(), "read", false, true),
                                       "dialog", 0)}});
  ASSERT_TRUE(g.contains("result")) << g.dump();

  // The hook's two kinds on one connection of the hook client's kind, phone use off.
  json ag = c.Call("wb.session.new", {{"kind", "claude"}, {"cwd", code.string()}});
  ASSERT_TRUE(ag.contains("result")) << ag.dump();
  const std::string agent = ag["result"]["session"]["sid"];
  json term = c.Call("wb.session.terminal", {{"sid", agent}})["result"]["argv"];
  wb.Adopt(agent, term[0]);
  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  std::string claude_id;
  for (int i = 0; i < 200 && claude_id.empty(); ++i) {
    json l = c.Call("wb.sessions.list");
    for (const auto& s2 : l["result"]["sessions"])
      if (s2["sid"] == agent && s2.contains("claude_session_id")) claude_id = s2["claude_session_id"];
    if (claude_id.empty()) ::usleep(20000);
  }
  ASSERT_FALSE(claude_id.empty());
  ASSERT_EQ(c.State()["enabled"], false);
  Conn hook(c.D().SocketDir() / "node.sock");
  ASSERT_TRUE(hook.Hello(c.Tok(), "hook").contains("result"));
  const json tool = {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}};
  std::vector<double> permission, pre;
  for (int i = 0; i < 110; ++i) {
    auto t = clk::now();
    json r =
        hook.Call("wb.hook", {{"hook", "PermissionRequest"}, {"session_id", claude_id}, {"payload", tool}});
    const double a = ms(clk::now() - t);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    t = clk::now();
    r = hook.Call("wb.hook", {{"hook", "PreToolUse"}, {"session_id", claude_id}, {"payload", tool}});
    const double b = ms(clk::now() - t);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    if (i < 10) continue;  // the first calls warm both paths
    permission.push_back(a);
    pre.push_back(b);
  }
  // Each PermissionRequest leaves the agent waiting on its own dialog, so `needs_you` counts the session: the
  // consent did not hold the request, the answers above came back at once.
  std::printf(
      "wb.hook PermissionRequest unheld (phone use off): %.3f ms, PreToolUse %.3f ms, ratio %.2f (bound "
      "1.2)\n",
      median(permission), median(pre), median(permission) / median(pre));

  // The witnessed switch against status.get and a bare save of the same bytes in the same folder.
  ASSERT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);
  const fs::path dir = c.D().ConfigDir();
  const std::string bytes = ReadAll(dir / "workbench-consent.json");
  ASSERT_FALSE(bytes.empty());
  auto bare_save = [&] {
    const std::string tmp = (dir / "figures-floor.json.tmp").string(),
                      dst = (dir / "figures-floor.json").string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fsync(fd);
    ::close(fd);
    ASSERT_EQ(::rename(tmp.c_str(), dst.c_str()), 0);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  };
  std::vector<double> set, floor;
  for (int i = 0; i < 110; ++i) {
    json w = c.Hold("wb.lockpolicy.set", "lockpolicy");  // minted as the app mints it, before the clock
    auto t = clk::now();
    json r = c.Call("wb.lockpolicy.set", {{"drive_while_locked", true}, {"witness", w}});
    const double a = ms(clk::now() - t);
    ASSERT_EQ(r["result"]["drive_while_locked"], true) << r.dump();
    t = clk::now();
    ASSERT_TRUE(c.Call("status.get").contains("result"));
    bare_save();
    const double b = ms(clk::now() - t);
    if (i < 10) continue;
    set.push_back(a);
    floor.push_back(b);
  }
  std::printf(
      "wb.lockpolicy.set with a hold witness: %.3f ms; status.get plus a bare save %.3f ms; ratio %.2f "
      "(bound 1.3)\n",
      median(set), median(floor), median(set) / median(floor));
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

// The stand-in logind (build/bin/logind-standin) on a private bus: its lines, and commands to it.
class Logind {
 public:
  explicit Logind(const std::string& bus) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::string bin = std::string(QUIV_BIN_DIR) + "/logind-standin";
      ::execl(bin.c_str(), bin.c_str(), "--bus", bus.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Logind() {
    ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }
  void Send(const std::string& cmd) { (void)!::write(to_, (cmd + "\n").data(), cmd.size() + 1); }
  // The next line about an inhibitor of `what` (others are passed over), or null.
  json Next(const std::string& what = "") {
    for (;;) {
      json j = Line();
      if (j.is_null() || what.empty()) return j;
      for (const char* k : {"inhibit", "released"})
        if (j.contains(k) && j[k]["what"] == what) return j;
    }
  }

 private:
  json Line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        json j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        return j;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return nullptr;
      char b[512];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return nullptr;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// With logind: a working agent session holds the machine from idle sleep and review gives it back,
// and two minutes without input make a permission prompt wait for the phone without any lock.
TEST_F(DaemonTest, WorkbenchConsentFollowsLogind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  quiv::testing::PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty());
  Logind logind(bus.Address());
  ASSERT_EQ(logind.Next(), json({{"ready", true}}));
  WbOnDaemon wb(root_);
  auto made = wb.Make({workbench::Spec{"claude", "agent", "g"}});
  ASSERT_EQ(made.size(), 1u);
  const std::string agent = made[0].sid;
  ConsentOnDaemon c(root_, wb, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address()});
  ASSERT_NO_FATAL_FAILURE(c.Start());
  ASSERT_EQ(c.Call("wb.enable", {{"witness", c.Hold("wb.enable", "enable")}})["result"]["enabled"], true);

  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  wb.Type(agent, "prompt list the files");
  json taken = logind.Next("idle");
  EXPECT_EQ(taken["inhibit"]["mode"], "block") << taken.dump();
  EXPECT_EQ(taken["inhibit"]["why"], "Quivlets Workbench: a session is working");
  EXPECT_EQ(c.State()["keep_awake"], true);
  wb.Type(agent, "stop");
  EXPECT_TRUE(logind.Next("idle").contains("released"));

  logind.Send("idle 120");
  wb.Type(agent, "prompt again");
  ASSERT_TRUE(logind.Next("idle").contains("inhibit"));
  wb.Type(agent, R"(tool Bash {"command":"ls"})");
  auto until = std::chrono::steady_clock::now() + 20s;
  while (c.State()["needs_you"] != 1 && std::chrono::steady_clock::now() < until) ::usleep(20000);
  ASSERT_EQ(c.State()["needs_you"], 1);
  std::string screen = wb.Tmux(agent, {"capture-pane", "-p", "-t", "wb"});
  EXPECT_EQ(screen.find("Allow Bash?"), std::string::npos) << screen;
  EXPECT_TRUE(c.Call("hands.pause", {{"scope", "all"}, {"reason", "kill_switch"}}).contains("result"));
  ASSERT_TRUE(wb.ScreenHas(agent, "Allow Bash?"));
  EXPECT_TRUE(logind.Next("idle").contains("released"));  // paused: nothing holds the machine up
  wb.Type(agent, "1");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: tool done"));
  c.Stop();
}

namespace figures {

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The value at fraction q of the sorted figures (0.5: the median).
double At(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Starts argv with `input` on its standard input and its output dropped; the process, not yet waited.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& input) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::signal(SIGPIPE, SIG_IGN);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  return pid;
}

double RunMs(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& input) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = Spawn(argv, env, input);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return Ms(std::chrono::steady_clock::now() - t0);
}

}  // namespace figures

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

namespace key_e2e {

// The keys package's known-answer account: master key, keyring and keys.
const json& Fixture() {
  static const json v = json::parse(
      ReadAll(std::string(QUIV_SOURCE_DIR) + "/daemon/internal/keys/testdata/vectors.json"))["keyring"];
  return v;
}
std::string F(const char* name) {
  const json& v = Fixture()[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Polls the key state until it reads `want`; the last state read.
std::string WaitKey(Conn& c, const std::string& want, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (std::chrono::steady_clock::now() < until) {
    json r = c.Call("key.state");
    if (r.contains("result")) got = r["result"]["key"]["state"].get<std::string>();
    if (got == want) return got;
    ::usleep(20000);
  }
  return got;
}

// The test cloud with the fixture's account, and what the daemon is started with against it: a
// session of that account in a session file, a key file, the cloud's CA and its REST API over TLS.
struct Rig {
  explicit Rig(const fs::path& root) : root(root) {
    auto started = quiv::testcloud::Cloud::Start();
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return;
    cloud = std::move(*started);
    quiv::testcloud::Account a;
    a.id = F("atom");
    a.first_name = "Ada";
    a.sign_public_key_b64 = Base64(Unhex(F("sign_pub")));
    a.keyring = F("text");
    a.amk_generation = std::stoll(F("gen"));
    a.encryption_key_b64 = Base64(Unhex(F("pub")));
    user = cloud->state().AddAccount(a);
    NewSession();
    std::ofstream(root / "ca.pem") << cloud->CaPem();
    args = {"--socket-dir",   (root / "s").string(),
            "--config-dir",   (root / "c").string(),
            "--session-file", (root / "secrets.json").string(),
            "--key-file",     (root / "key.json").string(),
            "--rig-ca",       (root / "ca.pem").string(),
            "--api-url",      cloud->Url("api", true)};
  }
  // A new session of the account, issued to a device the cloud does not know yet, kept in the
  // session file for the next start.
  void NewSession() {
    token = cloud->state().IssueSession(user, "dev-e2e");
    std::string item =
        json{{"token", token}, {"user_id", user}, {"atom", {{"id", user}, {"name", "Ada"}}}}.dump();
    std::ofstream(root / "secrets.json", std::ios::trunc) << json{{"session", Base64(item)}}.dump();
  }
  json Settings() const { return json::parse(ReadAll(root / "c" / "settings.json"), nullptr, false); }
  size_t Probes() const { return cloud->Requests("api", "/api/wallet/allowance", "GET").size(); }

  fs::path root;
  std::unique_ptr<quiv::testcloud::Cloud> cloud;
  std::string user, token;
  std::vector<std::string> args;
};

// The key-only hand-off through the cloud's phone, to "done". The phone reads the QR text, and its
// own emoji match the laptop's.
void HandOff(Conn& c, Rig& rig, Daemon& d) {
  json open = c.Call("key.handoff.open", {{"label", "Desk"}});
  ASSERT_TRUE(open.contains("result")) << open.dump();
  std::string qr = open["result"]["qr"].get<std::string>();
  EXPECT_EQ(qr.size(), 115u);
  auto scan = quiv::testcloud::Phone::Read(qr);
  ASSERT_TRUE(scan) << scan.error().Text();
  EXPECT_EQ(open["result"]["match"]["emoji"], json({scan->emoji[0], scan->emoji[1]}));
  quiv::testcloud::Phone phone(rig.cloud->state());
  ASSERT_TRUE(phone.DepositKeyOnly(
      *scan,
      quiv::testcloud::Phone::Seal(quiv::testcloud::Phone::KeyEnvelope(Unhex(F("amk"))), scan->public_key)));
  std::optional<json> done;
  for (int i = 0; i < 40 && !done; ++i) {
    auto e = c.Event("key.handoff.state", 1s);
    if (e && (*e)["params"]["data"]["state"] == "done") done = e;
  }
  ASSERT_TRUE(done) << d.Stderr();
}

}  // namespace key_e2e

// The account key end to end through the real daemon and the test cloud's phone, over verified TLS:
// a key-only hand-off, a manual lock kept across a restart, sleep, wake and the screen lock through
// diag.sim.
TEST_F(DaemonTest, KeyHandoffLockAndRestart) {
  using namespace key_e2e;
  Rig rig(root_);
  ASSERT_TRUE(rig.cloud);
  const std::vector<std::string>& args = rig.args;
  const std::string& user = rig.user;

  auto d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, args);
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(*d, ready);
  EXPECT_EQ(WaitKey(*c, "none"), "none");
  json features = c->Call("node.info")["result"]["features"];
  EXPECT_THAT(features.get<std::vector<std::string>>(), ::testing::IsSupersetOf({"keys", "add_laptop"}));

  HandOff(*c, rig, *d);
  if (HasFatalFailure()) return;
  json key = c->Call("key.state")["result"]["key"];
  EXPECT_EQ(key["state"], "unlocked");
  EXPECT_EQ(key["atom_id"], user);
  EXPECT_EQ(key["store"], "rig_file");
  // Started without a social address: no message engine, and no photo engine either.
  for (const auto& [m, params] : {std::pair<std::string, json>{"avatar.get", {{"who", "atom"}, {"id", "7"}}},
                                  std::pair<std::string, json>{"dm.threads.list", json::object()}}) {
    json r = c->Call(m, params);
    EXPECT_EQ(r["error"]["message"], "not_available_yet") << m << " " << r.dump();
  }

  // A manual lock holds across a restart; an unlock by hand ends it.
  EXPECT_EQ(c->Call("key.lock")["result"]["key"]["state"], "locked");
  auto locked = c->Event("key.locked");
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)["params"]["data"]["reason"], "manual");
  EXPECT_TRUE(fs::exists(root_ / "c" / "key.manual-lock"));
  c.reset();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);
  d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, args);
  ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  c = Connect(*d, ready);
  EXPECT_EQ(WaitKey(*c, "locked"), "locked");
  EXPECT_EQ(c->Call("key.unlock", {{"method", "device"}})["result"]["key"]["state"], "unlocked");
  EXPECT_FALSE(fs::exists(root_ / "c" / "key.manual-lock"));

  // Sleep and the screen lock lock the key; waking and unlocking the screen open it again by itself.
  for (auto [lock, unlock] : {std::pair{"sleep", "wake"}, std::pair{"screen_lock", "screen_unlock"}}) {
    ASSERT_TRUE(c->Call("diag.sim", {{"action", lock}}).contains("result"));
    auto ev = c->Event("key.locked");
    ASSERT_TRUE(ev) << lock;
    EXPECT_EQ((*ev)["params"]["data"]["reason"], lock);
    EXPECT_EQ(c->Call("key.state")["result"]["key"]["state"], "locked");
    ASSERT_TRUE(c->Call("diag.sim", {{"action", unlock}}).contains("result"));
    EXPECT_EQ(WaitKey(*c, "unlocked"), "unlocked") << unlock;
  }

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

namespace health_e2e {

// One archive row as the phone files it: the record's JSON sealed in a secret box (tag first) under
// key, with its nonce; key version 1.
json Sealed(const std::string& type, const std::string& source, const json& record, const std::string& key) {
  const std::string plain = record.dump();
  std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  std::string box(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  return {{"dataType", type},
          {"encryptedData", Base64(box)},
          {"iv", Base64(nonce)},
          {"keyVersion", 1},
          {"source", source}};
}

std::string LocalDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace health_e2e

// health.read through the real daemon: the key handed off as the phone does, the sealed archive on
// the test cloud paged over TLS through the REST proxy, opened and summarised inside the daemon.
TEST_F(DaemonTest, HealthReadThroughTheDaemon) {
  using namespace key_e2e;
  using namespace health_e2e;
  ASSERT_GE(sodium_init(), 0);
  Rig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, rig.args);
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(*d, ready);
  EXPECT_EQ(WaitKey(*c, "none"), "none");
  EXPECT_EQ(c->Call("health.read")["error"]["message"], "no_key");
  HandOff(*c, rig, *d);
  if (HasFatalFailure()) return;
  EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("health"));

  const std::string key = Unhex(F("health"));
  const std::time_t now = std::time(nullptr);
  const double now_ms = static_cast<double>(now) * 1000;
  const std::string today = LocalDate(now), yesterday = LocalDate(now - 86400);
  json records = json::array();
  records.push_back(
      Sealed("steps", "healthkit", {{"date", today}, {"samples", {{{"v", 1200}}, {{"v", 34}}}}}, key));
  records.push_back(Sealed("steps", "garmin", {{"date", today}, {"samples", {{{"v", 99999}}}}}, key));
  records.push_back(Sealed("steps", "", {{"date", yesterday}, {"samples", {{{"v", 500}}}}}, key));
  records.push_back(Sealed(
      "heart_rate", "healthkit",
      {{"date", today},
       {"samples", {{{"v", 61}, {"ts", now_ms - 60000}}, {{"v", {{"bpm", 72}}}, {"ts", now_ms - 30000}}}}},
      key));
  records.push_back(
      Sealed("steps", "healthkit", {{"date", today}, {"samples", {{{"v", 7}}}}}, std::string(32, 'x')));
  rig.cloud->state().With([&](quiv::testcloud::Data& data) { data.health_records = records; });

  json r = c->Call("health.read", {{"days", 2}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["today"], today);
  EXPECT_FALSE(r["result"].contains("partial"));
  const json& days = r["result"]["days"];
  ASSERT_EQ(days.size(), 2u) << r.dump();
  EXPECT_EQ(days[0], json({{"date", yesterday}, {"steps", 500}}));
  EXPECT_EQ(days[1]["steps"], 1234);
  EXPECT_EQ(days[1]["hr_min"], 61);
  EXPECT_EQ(days[1]["hr_max"], 72);
  EXPECT_EQ(days[1]["hr_samples"],
            json::array({{{"t", now_ms - 60000}, {"bpm", 61}}, {{"t", now_ms - 30000}, {"bpm", 72}}}));
  auto asked = rig.cloud->Requests("api", "/api/health-data", "GET");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0].raw_query,
              ::testing::AllOf(::testing::HasSubstr("userId=" + rig.user), ::testing::HasSubstr("limit=100"),
                               ::testing::HasSubstr("offset=0")));

  json bad = c->Call("health.read", {{"days", 366}});
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_EQ(bad["error"]["message"], "invalid params: days must be 1 to 365");

  // Only rows under another key: none open.
  rig.cloud->state().With(
      [&](quiv::testcloud::Data& data) { data.health_records = json::array({records.back()}); });
  EXPECT_EQ(c->Call("health.read")["error"]["message"], "key_mismatch");
  EXPECT_EQ(c->Call("key.lock")["result"]["key"]["state"], "locked");
  EXPECT_EQ(c->Call("health.read")["error"]["message"], "key_locked");

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

// Figures of health.read through the daemon. Run by hand (in the dev build):
//   daemon_test --gtest_also_run_disabled_tests --gtest_filter='*HealthReadFigures*'
// A 30-day archive of 20,000 sealed records read through the socket, the REST proxy and TLS, against
// the floor of the same work in-process: each record's secret box opened, decoded and summarised.
TEST_F(DaemonTest, DISABLED_HealthReadFigures) {
  using namespace key_e2e;
  using namespace health_e2e;
  using Clock = std::chrono::steady_clock;
  ASSERT_GE(sodium_init(), 0);
  Rig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, rig.args);
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(*d, ready);
  EXPECT_EQ(WaitKey(*c, "none"), "none");
  HandOff(*c, rig, *d);
  if (HasFatalFailure()) return;
  const std::string key = Unhex(F("health"));
  const std::time_t now = std::time(nullptr);
  json records = json::array();
  constexpr int kRecords = 20000;
  for (int i = 0; i < kRecords; ++i) {
    const std::time_t at = now - static_cast<std::time_t>(i % 30) * 86400;
    const double ms = static_cast<double>(at) * 1000 - i;
    json samples = json::array();
    for (int k = 0; k < 6; ++k) samples.push_back({{"v", 55 + (i + k) % 40}, {"ts", ms - k * 1000}});
    records.push_back(Sealed(i % 4 == 0 ? "steps" : "heart_rate", "healthkit",
                             {{"date", LocalDate(at)}, {"samples", samples}}, key));
  }
  rig.cloud->state().With([&](quiv::testcloud::Data& data) { data.health_records = records; });

  std::vector<double> through, floor;
  for (int run = 0; run < 6; ++run) {
    auto t0 = Clock::now();
    json r = c->Call("health.read", {{"days", 30}}, 120s);
    auto t1 = Clock::now();
    ASSERT_TRUE(r.contains("result")) << r.dump().substr(0, 300);
    ASSERT_EQ(r["result"]["days"].size(), 30u);
    EXPECT_EQ(r["result"]["partial"], true);
    // The floor: the same records, opened, decoded and summarised here.
    auto t2 = Clock::now();
    // A window of 30 days reads at most 60 pages of 100: the first 6,000 records (the answer is
    // partial), and the floor takes the same.
    std::vector<quiv::healthread::Record> kept;
    kept.reserve(6000);
    for (std::size_t i = 0; i < 6000; ++i) {
      const json& row = records[i];
      const std::string box = quiv::base::Base64StdDecode(row["encryptedData"].get<std::string>()).value();
      const std::string iv = quiv::base::Base64StdDecode(row["iv"].get<std::string>()).value();
      std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
      ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                           reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                           reinterpret_cast<const unsigned char*>(iv.data()),
                                           reinterpret_cast<const unsigned char*>(key.data())),
                0);
      auto m = quiv::healthread::Decode(plain, 1);
      ASSERT_TRUE(m);
      kept.push_back({row["dataType"].get<std::string>(), row["source"].get<std::string>(), std::move(*m)});
    }
    const double now_ms = static_cast<double>(now) * 1000;
    auto summary = quiv::healthread::Summarize(kept, now_ms, 30);
    auto stages = quiv::healthread::SleepStages(kept, now_ms, 30);
    ASSERT_EQ(summary.days.size(), 30u);
    auto t3 = Clock::now();
    if (run == 0) continue;  // both warm
    through.push_back(quiv::rader::figures::Ms(t1 - t0));
    floor.push_back(quiv::rader::figures::Ms(t3 - t2));
  }
  const double m1 = quiv::rader::figures::At(through, 0.5), m0 = quiv::rader::figures::At(floor, 0.5);
  std::printf("health.read 30 days, %d records, through the daemon: median %.1f ms\n", kRecords, m1);
  std::printf("open + Decode + Summarize in-process (floor):        median %.1f ms\n", m0);
  std::printf("ratio %.2f\n", m1 / m0);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

namespace key_e2e {

// Waits until the cloud knows the daemon's device as one of the account's (the registration after a
// hand-off runs after "done"); that device's id.
std::string WaitRegistered(Rig& rig) {
  for (int i = 0; i < 2000; ++i) {
    const std::string id = rig.Settings().value("device_id", "");
    bool known = rig.cloud->state().With([&](quiv::testcloud::Data& d) {
      auto it = d.devices.find(id);
      return it != d.devices.end() && it->second.user_id == rig.user;
    });
    if (known) return id;
    ::usleep(10000);
  }
  return "";
}

// Kicks the session watcher (a wake does) and waits until the cloud has answered one more probe.
bool Probe(Conn& c, Rig& rig) {
  const size_t before = rig.Probes();
  EXPECT_TRUE(c.Call("diag.sim", {{"action", "wake"}}).contains("result"));
  for (int i = 0; i < 2000 && rig.Probes() == before; ++i) ::usleep(10000);
  return rig.Probes() > before;
}

}  // namespace key_e2e

// Wipe orders from the cloud, heard by the session watcher over verified TLS: a removed device (401),
// a device_removed 403 and a closed sanctuary wipe the key, keep the note in settings.json and leave a
// new device id; a 410 device_removed, a 401 closed_sanctuary and a bare 403 never wipe.
TEST_F(DaemonTest, KeyWipeOrders) {
  using namespace key_e2e;
  using quiv::testcloud::Scripted;
  Rig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& cloud = *rig.cloud;
  const std::string probe_path = "/api/wallet/allowance";
  struct Order {
    std::string name;
    std::function<void(const std::string& device)> give;
    std::string reason;
  } orders[] = {
      {"a removed device", [&](const std::string& device) { cloud.state().RemoveDevice(device); },
       "device_removed"},
      {"a device_removed 403",
       [&](const std::string&) {
         cloud.Script("api", "GET", probe_path, Scripted::Once(403, {{"code", "device_removed"}}));
       },
       "device_removed"},
      {"a closed sanctuary",
       [&](const std::string&) {
         cloud.state().With([&](quiv::testcloud::Data& d) { d.accounts[rig.user].sanctuary_closed = true; });
       },
       "closed_sanctuary"},
  };
  bool first = true;
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    if (!first) rig.NewSession();
    Daemon d(root_);
    d.Start(kTestBuild, rig.args);
    json ready = d.Ready();
    ASSERT_TRUE(ready.is_object());
    auto c = Connect(d, ready);
    HandOff(*c, rig, d);
    if (HasFatalFailure()) return;
    const std::string device = WaitRegistered(rig);
    ASSERT_FALSE(device.empty()) << d.Stderr();

    if (first) {
      // Refusals that name an order their status does not carry.
      for (auto [status, body] : {std::pair{410, json{{"reason", "device_removed"}}},
                                  std::pair{401, json{{"reason", "closed_sanctuary"}}},
                                  std::pair{403, json{{"error", "forbidden"}}}}) {
        cloud.Script("api", "GET", probe_path, Scripted::Once(status, body));
        ASSERT_TRUE(Probe(*c, rig)) << status;
      }
      // One more pass, answered as usual, behind any wipe those could have started.
      ASSERT_TRUE(Probe(*c, rig));
      EXPECT_EQ(c->Call("key.state")["result"]["key"]["state"], "unlocked");
      for (const auto& e : c->events) EXPECT_NE(e.value("method", ""), "key.wiped") << e.dump();
      first = false;
    }

    order.give(device);
    ASSERT_TRUE(Probe(*c, rig));
    auto wiped = c->Event("key.wiped", 20s);
    ASSERT_TRUE(wiped) << d.Stderr();
    EXPECT_EQ((*wiped)["params"]["data"]["reason"], order.reason);
    json settings = rig.Settings();
    EXPECT_EQ(settings["key_wipe"]["reason"], order.reason) << settings.dump();
    EXPECT_NE(settings.value("device_id", ""), device);
    EXPECT_FALSE(settings.value("device_id", "").empty());
    json status = c->Call("status.get")["result"];
    EXPECT_EQ(status["key"]["state"], "wiped") << status.dump();
    EXPECT_EQ(status["key"]["wiped_reason"], order.reason);
    EXPECT_NE(status["auth"]["state"], "signed_in");
    c.reset();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(), 0);
  }
}

// Adding this laptop from the phone, end to end over verified TLS: signed out, the add door's QR,
// the phone's approval with a session and the key, a take at once, and then signed in through that
// flow with the key unlocked and the device registered; both kept across a restart.
TEST_F(DaemonTest, AddThisLaptopEndToEnd) {
  using namespace key_e2e;
  using quiv::testcloud::Phone;
  Rig rig(root_);
  ASSERT_TRUE(rig.cloud);
  std::ofstream(root_ / "secrets.json", std::ios::trunc) << "{}";
  auto d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, rig.args);
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(*d, ready);
  ASSERT_EQ(c->Call("status.get")["result"]["auth"]["state"], "signed_out");

  json open = c->Call("auth.add_laptop.open", {{"label", "Desk"}});
  ASSERT_TRUE(open.contains("result")) << open.dump();
  const std::string flow = open["result"]["flow_id"].get<std::string>();
  const std::string qr = open["result"]["qr"].get<std::string>();
  EXPECT_EQ(qr.rfind("ZVK-ADD.1.", 0), 0u) << qr;
  EXPECT_EQ(open["result"]["match"]["label"], "Desk");
  auto scan = Phone::Read(qr);
  ASSERT_TRUE(scan) << scan.error().Text();
  EXPECT_EQ(open["result"]["match"]["emoji"], json({scan->emoji[0], scan->emoji[1]}));

  const std::string token = rig.cloud->state().IssueSession(rig.user, "dev-phone-made");
  Phone phone(rig.cloud->state());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(phone.ApproveAdd(*scan, Phone::Seal(Phone::SessionText(token, rig.user), scan->public_key),
                               Phone::Seal(Phone::KeyEnvelope(Unhex(F("amk"))), scan->public_key)));
  json took = c->Call("auth.add_laptop.take", {{"flow_id", flow}});
  ASSERT_TRUE(took.contains("result")) << took.dump();
  EXPECT_EQ(took["result"]["door"], "add_laptop");
  std::optional<json> done;
  for (int i = 0; i < 40 && !done; ++i) {
    auto e = c->Event("key.handoff.state", 1s);
    if (e && (*e)["params"]["data"]["state"] == "done") done = e;
    if (e) {
      ASSERT_NE((*e)["params"]["data"]["state"], "failed") << e->dump();
    }
  }
  ASSERT_TRUE(done) << d->Stderr();
  EXPECT_EQ(WaitKey(*c, "unlocked"), "unlocked");
  std::printf("the phone's deposit to unlocked via auth.add_laptop.take: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                      .count()));
  EXPECT_EQ((*done)["params"]["data"]["flow_id"], flow);
  EXPECT_EQ((*done)["params"]["data"]["consents"], (json{{"sign_in", "given"}, {"key", "given"}}));
  std::optional<json> signed_in;
  while (auto e = c->Event("auth.changed", 5s)) {
    if ((*e)["params"]["data"]["state"] == "signed_in") {
      signed_in = e;
      break;
    }
  }
  ASSERT_TRUE(signed_in);
  EXPECT_EQ((*signed_in)["params"]["data"]["flow_id"], flow);
  EXPECT_EQ((*signed_in)["params"]["data"]["atom"]["id"], rig.user);
  json key = c->Call("key.state")["result"]["key"];
  EXPECT_EQ(key["atom_id"], rig.user);
  EXPECT_EQ(key["store"], "rig_file");
  EXPECT_FALSE(WaitRegistered(rig).empty());
  EXPECT_NE(ReadAll(root_ / "secrets.json"), "{}");

  c.reset();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);
  d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, rig.args);
  ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  c = Connect(*d, ready);
  EXPECT_EQ(c->Call("status.get")["result"]["auth"]["state"], "signed_in");
  EXPECT_EQ(WaitKey(*c, "unlocked"), "unlocked");
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

namespace dm_e2e {

// The testcloud program, driven from outside over its control API as any black-box client would.
class CloudProgram {
 public:
  explicit CloudProgram(const fs::path& root) : root_(root) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string bin = std::string(QUIV_BIN_DIR) + "/testcloud";
    const std::string ca = (root / "ca.pem").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(bin.c_str(), bin.c_str(), "--ca-file", ca.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    addr = json::parse(line, nullptr, false);
  }
  ~CloudProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ok() const { return addr.is_object() && addr.contains("control"); }
  std::string Url(const char* name) const { return addr.value(name, ""); }

  // A control call: the body goes in a file, so that no text of it meets the shell.
  json Post(const std::string& path, const json& body) {
    const fs::path f = root_ / "control-body.json";
    std::ofstream(f, std::ios::trunc) << body.dump();
    return json::parse(Shell("curl -s -X POST --data-binary @" + f.string() + " " + Url("control") + path),
                       nullptr, false);
  }
  json Get(const std::string& path) {
    return json::parse(Shell("curl -s '" + Url("control") + path + "'"), nullptr, false);
  }

  json addr;  // the addresses line the program printed

  // The standard output of a shell command.
  static std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char b[4096];
      while (std::size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
      ::pclose(p);
    }
    return out;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
};

// The send_pulse frames the daemon wrote on the social socket, their data parsed.
std::vector<json> SentPulses(CloudProgram& cloud) {
  std::vector<json> out;
  json frames = cloud.Get("/social/frames");
  if (!frames.is_array()) return out;
  for (const auto& f : frames) {
    std::istringstream lines(f.value("text", ""));
    for (std::string line; std::getline(lines, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") == "send_pulse") out.push_back(j["data"]);
    }
  }
  return out;
}

// What the scripted peer `atom` reads in a box the daemon sealed to it ("" when it does not open).
std::string OpenedBy(CloudProgram& cloud, const std::string& atom, const json& content, const json& iv,
                     const json& from) {
  return cloud
      .Post("/dm/open", {{"atom", atom}, {"content", content}, {"iv", iv}, {"sender_public_key", from}})
      .value("text", "");
}

// dm.send with these params answers "sent"; the one send_pulse frame it wrote.
json SentOne(Conn& c, CloudProgram& cloud, const json& params) {
  json sent = c.Call("dm.send", params);
  EXPECT_TRUE(sent.contains("result")) << sent.dump();
  EXPECT_EQ(sent["result"]["state"], "sent") << sent.dump();
  auto pulses = SentPulses(cloud);
  EXPECT_EQ(pulses.size(), 1u);
  return pulses.empty() ? json() : pulses.back();
}

// dm.received events for that message id among the connection's events, waited for until `n` came.
size_t Received(Conn& c, const std::string& id, size_t n, std::chrono::milliseconds limit = 20s) {
  auto count = [&] {
    size_t k = 0;
    for (const auto& e : c.events) {
      if (e.value("method", "") != "dm.received") continue;
      // By pointer: a const event of another shape has no keys to index into.
      const json m = e.value(json::json_pointer("/params/data/message"), json::object());
      if (m.is_object() && m.value("message_id", "") == id && m.value("decrypt", "") == "ok") ++k;
    }
    return k;
  };
  auto until = std::chrono::steady_clock::now() + limit;
  while (count() < n && std::chrono::steady_clock::now() < until) {
    auto line = c.Read(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!line) break;
    EXPECT_LT(line->dump().size(), 1u << 20);
    c.events.push_back(*line);
  }
  return count();
}

std::string LinkState(Conn& c) {
  json s = c.Call("status.get")["result"];
  return s.contains("dm_link") ? s["dm_link"].value("state", "") : "";
}

// The test build's arguments against the cloud program, over verified TLS.
std::vector<std::string> CloudArgs(CloudProgram& cloud, const fs::path& root) {
  return {"--socket-dir",   (root / "s").string(),
          "--config-dir",   (root / "c").string(),
          "--session-file", (root / "secrets.json").string(),
          "--key-file",     (root / "key.json").string(),
          "--rig-ca",       (root / "ca.pem").string(),
          "--api-url",      cloud.Url("api_tls"),
          "--socket-url",   cloud.Url("social_tls")};
}

// An account at the testcloud program with the keys fixture's key and a session the daemon restores
// from its session file; the friend "7" and the Companion ("1") have pairs of their own, published.
struct Account {
  std::string atom, token;
  std::vector<std::string> args;  // the daemon's, against this cloud
};
Account MakeAccount(CloudProgram& cloud, const fs::path& root) {
  using namespace key_e2e;
  Account a;
  const std::string atom = F("atom");
  json acct = cloud.Post("/state/account", {{"id", atom},
                                            {"first_name", "Ada"},
                                            {"sign_public_key", Base64(Unhex(F("sign_pub")))},
                                            {"keyring", F("text")},
                                            {"amk_generation", std::stoll(F("gen"))},
                                            {"encryption_key", Base64(Unhex(F("pub")))},
                                            {"session", true},
                                            {"device_id", "dev-e2e"}});
  if (acct.value("id", "") != atom) {
    ADD_FAILURE() << acct.dump();
    return a;
  }
  a.token = acct["token"];
  std::string item =
      json{{"token", a.token}, {"user_id", atom}, {"atom", {{"id", atom}, {"name", "Ada"}}}}.dump();
  std::ofstream(root / "secrets.json", std::ios::trunc) << json{{"session", Base64(item)}}.dump();
  for (const char* peer : {"7", "1"}) {
    if (!cloud.Post("/dm/peer", {{"atom", peer}}).value("ok", false)) {
      ADD_FAILURE() << "no peer " << peer;
      return a;
    }
  }
  a.atom = atom;
  a.args = CloudArgs(cloud, root);
  return a;
}

// The account key handed over by the phone of the cloud, until the daemon's key reads "unlocked".
void UnlockByPhone(Conn& c, CloudProgram& cloud) {
  using namespace key_e2e;
  json open = c.Call("key.handoff.open", {{"label", "Desk"}});
  ASSERT_TRUE(open.contains("result")) << open.dump();
  json approved =
      cloud.Post("/phone/approve", {{"qr", open["result"]["qr"]}, {"amk", Base64(Unhex(F("amk")))}});
  ASSERT_TRUE(approved.value("ok", false)) << approved.dump();
  ASSERT_EQ(WaitKey(c, "unlocked"), "unlocked");
}

// The account of MakeAccount with the catch-up's first run answered with the cloud's cursor only.
// The session's token, or "".
std::string SignedInAccount(CloudProgram& cloud, const fs::path& root) {
  const Account a = MakeAccount(cloud, root);
  if (a.atom.empty()) return "";
  EXPECT_TRUE(cloud.Post("/social/sync", {{"sync_timestamp", 1767225600000}}).value("ok", false));
  return a.token;
}

// The testcloud program with MakeAccount's account on it.
struct CloudAccount {
  explicit CloudAccount(const fs::path& root) : cloud(root) {
    if (cloud.ok()) acct = MakeAccount(cloud, root);
  }
  bool ok() const { return cloud.ok() && !acct.atom.empty(); }
  CloudProgram cloud;
  Account acct;
};

// The account key handed over by the cloud's phone, then the message link open.
void UnlockAndLink(Conn& c, CloudProgram& cloud, Daemon& d) {
  ASSERT_NO_FATAL_FAILURE(UnlockByPhone(c, cloud)) << d.Stderr();
  // The presence controller opens the message link for a face that shows its panel.
  ASSERT_TRUE(c.Call("presence.set", {{"panel_visible", true}}).contains("result"));
  std::string state;
  for (int i = 0; i < 1000 && (state = LinkState(c)) != "open"; ++i) ::usleep(20000);
  ASSERT_EQ(state, "open") << d.Stderr();
}

}  // namespace dm_e2e

// The social link after a cut through the real daemon: the status leaves "open" for "connecting" with
// the wait of the first back-off, the link dials again within it and comes up, and the friend's
// message arrives on the new session.
TEST_F(DaemonTest, SocialLinkRedialsAfterACut) {
  using namespace dm_e2e;
  CloudAccount rig(root_);
  ASSERT_TRUE(rig.ok()) << rig.cloud.addr.dump();
  CloudProgram& cloud = rig.cloud;
  ASSERT_TRUE(cloud.Post("/social/sync", {{"sync_timestamp", 1767225600000}}).value("ok", false));
  Daemon d(root_);
  d.Start(kTestBuild, rig.acct.args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready, "face");
  ASSERT_NO_FATAL_FAILURE(UnlockAndLink(*c, cloud, d));

  const auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(cloud.Post("/social/close", {{"cut", true}}).value("ok", false));
  json link;
  for (int i = 0; i < 1000; ++i) {
    link = c->Call("status.get")["result"]["dm_link"];
    if (link.value("state", "") != "open") break;
    ::usleep(2000);
  }
  EXPECT_EQ(link.value("state", ""), "connecting") << link.dump();
  if (link.contains("retry_in_ms")) EXPECT_LE(link["retry_in_ms"].get<std::int64_t>(), 1500) << link.dump();
  std::string state;
  for (int i = 0; i < 1000 && (state = LinkState(*c)) != "open"; ++i) ::usleep(10000);
  ASSERT_EQ(state, "open") << d.Stderr();
  // The retry is at most 1.5 s away; the bound only catches a link that waited out a long back-off.
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 15s);

  ASSERT_TRUE(cloud
                  .Post("/dm/pulse", {{"from", "7"},
                                      {"to", rig.acct.atom},
                                      {"text", "after the cut"},
                                      {"message_id", "5101"},
                                      {"timestamp", "2026-01-01T00:00:05Z"}})
                  .value("ok", false));
  ASSERT_EQ(Received(*c, "5101", 1), 1u);
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// Direct messages end to end: the test build against the testcloud program over verified TLS, the
// account key handed over by the cloud's phone, a scripted friend who seals with its own pair; one
// message each way, then two sent while the daemon was stopped arrive once each after its restart
// (through the catch-up over the account API).
TEST_F(DaemonTest, DirectMessagesThroughTheTestCloud) {
  using namespace dm_e2e;
  CloudAccount rig(root_);
  ASSERT_TRUE(rig.ok()) << rig.cloud.addr.dump();
  CloudProgram& cloud = rig.cloud;
  const Account& acct = rig.acct;
  const std::string& atom = acct.atom;
  const std::string& token = acct.token;
  const std::vector<std::string>& args = acct.args;
  // The catch-up's first run only takes the cloud's cursor.
  ASSERT_TRUE(cloud.Post("/social/sync", {{"sync_timestamp", 1767225600000}}).value("ok", false));

  auto d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, args);
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(*d, ready, "face");
  json features = c->Call("node.info")["result"]["features"];
  EXPECT_THAT(features.get<std::vector<std::string>>(), ::testing::Contains("dm"));
  ASSERT_NO_FATAL_FAILURE(UnlockAndLink(*c, cloud, *d));

  // The friend's message arrives opened.
  ASSERT_TRUE(cloud
                  .Post("/dm/pulse", {{"from", "7"},
                                      {"to", atom},
                                      {"text", "hello from seven"},
                                      {"message_id", "5001"},
                                      {"timestamp", "2026-01-01T00:00:01Z"}})
                  .value("ok", false));
  ASSERT_EQ(Received(*c, "5001", 1), 1u);
  for (const auto& e : c->events) {
    if (e.value("method", "") == "dm.received") {
      EXPECT_EQ(e["params"]["data"]["message"]["text"], "hello from seven");
    }
  }

  // The answer reaches the friend, and the Companion's copy opens with its own pair.
  const json p = SentOne(*c, cloud, {{"thread_id", "7"}, {"client_id", "c-1"}, {"text", "and back"}});
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(OpenedBy(cloud, "7", p["message"], p["iv"], p["sender_public_key"]), "and back");
  EXPECT_EQ(OpenedBy(cloud, "1", p["ai_content"], p["ai_iv"], p["sender_public_key"]), "and back");

  // Stopped: the friend writes twice; after the restart both arrive through the catch-up, once each.
  c.reset();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);
  json rows = json::array();
  for (auto [id, text] : {std::pair{"5002", "while you were away"}, std::pair{"5003", "and again"}}) {
    json r = cloud.Post("/dm/row", {{"from", "7"},
                                    {"to", atom},
                                    {"text", text},
                                    {"message_id", id},
                                    {"timestamp", "2026-01-01T00:10:00Z"}});
    ASSERT_TRUE(r.contains("row")) << r.dump();
    rows.push_back(r["row"]);
  }
  ASSERT_TRUE(cloud
                  .Post("/social/sync", {{"sync_timestamp", 1767226000000},
                                         {"listed", {"dm_7"}},
                                         {"convs", {{"dm_7", {{"rows", rows}}}}}})
                  .value("ok", false));
  d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, args);
  ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  c = Connect(*d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  EXPECT_EQ(Received(*c, "5002", 1), 1u) << d->Stderr();
  EXPECT_EQ(Received(*c, "5003", 1), 1u);
  // Nothing arrives twice (a bounded look at what follows).
  EXPECT_EQ(Received(*c, "5002", 2, 2s), 1u);
  EXPECT_EQ(Received(*c, "5003", 2, 1s), 1u);

  // The log holds ids and counts, never a token or a message's text.
  json tail = c->Call("diag.logs.tail")["result"]["lines"];
  ASSERT_TRUE(tail.is_array());
  const std::string logs = tail.dump();
  for (const std::string& secret :
       {token, std::string("hello from seven"), std::string("and back"), std::string("while you were away")})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

namespace calls_e2e {

// The frames of one type the daemon wrote on the social socket, parsed in their own key order.
std::vector<ojson> Written(dm_e2e::CloudProgram& cloud, const std::string& type) {
  std::vector<ojson> out;
  json frames = cloud.Get("/social/frames");
  if (!frames.is_array()) return out;
  for (const auto& f : frames) {
    std::istringstream lines(f.value("text", ""));
    for (std::string line; std::getline(lines, line);) {
      auto j = ojson::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
    }
  }
  return out;
}

// Waits until the daemon wrote n frames of that type; how many it wrote.
std::size_t WaitWritten(dm_e2e::CloudProgram& cloud, const std::string& type, std::size_t n,
                        std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::size_t got = 0;
  while ((got = Written(cloud, type).size()) < n && std::chrono::steady_clock::now() < until) ::usleep(20000);
  return got;
}

// The reply to a request sent raw with that id; events before it are kept.
json ReplyTo(Conn& c, int id, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto line = c.Read(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!line) break;
    if (line->contains("id") && (*line)["id"] == id) return *line;
    c.events.push_back(*line);
  }
  return nullptr;
}

// The next call.state event of that call in that state.
std::optional<json> StateOf(Conn& c, const std::string& id, const std::string& state) {
  for (int i = 0; i < 10; ++i) {
    auto e = c.Event("call.state");
    if (!e) return std::nullopt;
    if ((*e)["params"]["data"]["call_id"] == id && (*e)["params"]["data"]["state"] == state) return e;
  }
  return std::nullopt;
}

bool Push(dm_e2e::CloudProgram& cloud, const json& frame) {
  return cloud.Post("/social/push", {{"text", frame.dump()}}).value("ok", false);
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace calls_e2e

// One-to-one calls over the real socket, against the testcloud program's call desk, with the friend's
// phone played by the test with its own libsodium pair: placing (the invite frame, the desk's answers,
// an answer overtaking the ack), sealing to the friend's key and opening what the friend sealed,
// replays, ending, the history, rings held while the key is locked, the ring acknowledgement, a
// changed key and its trust; the pin file, the socket's allow-list and the logs at the end.
TEST_F(DaemonTest, CallsThroughTheTestCloud) {
  using namespace dm_e2e;
  using namespace calls_e2e;
  using quiv::callpeer::Phone;
  CloudAccount rig(root_);
  ASSERT_TRUE(rig.ok()) << rig.cloud.addr.dump();
  CloudProgram& cloud = rig.cloud;
  const std::string atom = rig.acct.atom;
  const std::string me_pub = key_e2e::Unhex(key_e2e::F("pub"));
  Phone phone('p');
  ASSERT_TRUE(cloud.Post("/state/account", {{"id", "7"}, {"encryption_key", quiv::callpeer::B64(phone.pub)}})
                  .value("ok", false));
  ASSERT_TRUE(cloud.Post("/social/sync", {{"sync_timestamp", 1767225600000}}).value("ok", false));
  Daemon d(root_);
  d.Start(kTestBuild, rig.acct.args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready, "face");
  json features = c->Call("node.info")["result"]["features"];
  EXPECT_THAT(features.get<std::vector<std::string>>(), ::testing::Contains("calls"));
  ASSERT_NO_FATAL_FAILURE(UnlockAndLink(*c, cloud, d));

  EXPECT_EQ(c->Call("call.place", {{"peer_id", "7"}, {"media", "Audio"}})["error"]["code"], -32602);
  EXPECT_EQ(c->Call("call.history", {{"limit", 500}})["error"]["code"], -32602);
  EXPECT_EQ(c->Call("call.pins.list")["result"], (json{{"pins", json::array()}}));

  // Placing: one invite request, keys in the service's order; the desk's ack rings.
  const std::string a_id = "aaaaaaaa-0000-4000-8000-0000000000b1";
  ASSERT_TRUE(cloud.Post("/social/calls", {{"invite", "ack"}, {"call_id", a_id}}).value("ok", false));
  json placed = c->Call("call.place", {{"peer_id", "7"}, {"media", "audio"}}, 20s);
  ASSERT_TRUE(placed.contains("result")) << placed.dump() << d.Stderr();
  EXPECT_EQ(placed["result"]["outcome"], "ringing");
  EXPECT_EQ(placed["result"]["call_id"], a_id);
  EXPECT_EQ(c->Call("status.get")["result"]["call"]["state"], "ringing");
  auto invites = Written(cloud, "call_signal");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_FALSE(invites[0].value("id", "").empty()) << "an invite is a request";
  std::vector<std::string> keys;
  for (const auto& [k, _] : invites[0]["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"callType", "event", "fromDeviceId", "kind", "to"}));
  const std::string dev = invites[0]["data"].value("fromDeviceId", "");
  ASSERT_FALSE(dev.empty());
  // Ending answers first, then "ended", once.
  json ended_a = c->Call("call.end", {{"call_id", a_id}});
  ASSERT_TRUE(ended_a.contains("result")) << ended_a.dump();
  for (const auto& e : c->events)
    EXPECT_FALSE(e.value("method", "") == "call.state" && e["params"]["data"]["state"] == "ended")
        << "the reply comes before its ended event";
  ASSERT_TRUE(StateOf(*c, a_id, "ended"));

  // The friend's answer overtakes the ack: the call is connecting when place returns.
  const std::string b_id = "bbbbbbbb-0000-4000-8000-0000000000b2";
  ASSERT_TRUE(cloud.Post("/social/calls", {{"invite", "ack"}, {"call_id", b_id}, {"delay_ms", 400}})
                  .value("ok", false));
  c->Send({{"jsonrpc", "2.0"},
           {"id", 9001},
           {"method", "call.place"},
           {"params", {{"peer_id", "7"}, {"media", "audio"}}}});
  ASSERT_EQ(WaitWritten(cloud, "call_signal", 3), 3u);
  ASSERT_TRUE(Push(cloud, {{"type", "call_signal"},
                           {"data", {{"event", "answered"}, {"callId", b_id}, {"deviceId", "phone-7"}}}}));
  json placed_b = ReplyTo(*c, 9001);
  ASSERT_TRUE(placed_b.contains("result")) << placed_b.dump();
  EXPECT_EQ(placed_b["result"]["call_id"], b_id);
  EXPECT_EQ(c->Call("status.get")["result"]["call"]["state"], "connecting");

  // The offer opens with the friend's own key; one sealed media frame goes to the friend's device.
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=fingerprint:sha-256 AA:BB:CC\r\n";
  json sealed = c->Call("call.seal", {{"call_id", b_id},
                                      {"peer_id", "7"},
                                      {"role", "caller"},
                                      {"kind", "offer"},
                                      {"sdp", sdp},
                                      {"sdp_fingerprint", "sha-256 AA:BB:CC"}});
  ASSERT_TRUE(sealed.contains("result")) << sealed.dump();
  const std::string env = sealed["result"]["envelope"];
  auto inner = phone.Open(env, me_pub);
  ASSERT_TRUE(inner) << "the friend's key opens the offer";
  EXPECT_EQ((*inner)["sdp"], sdp);
  ASSERT_TRUE(c->Call("call.send", {{"call_id", b_id}, {"envelope", env}}).contains("result"));
  auto media = Written(cloud, "webrtc_message");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0]["data"]["toDeviceId"], "phone-7");
  EXPECT_EQ(media[0]["data"]["to"], "7");

  // The friend's sealed answer arrives as call.signal; opening it makes the call active; twice is a replay.
  auto p = Phone::Payload(b_id, "answer", "7", atom, "answer", 1, NowMs());
  p["sdp"] = "v=0\r\na=fingerprint:sha-256 DD:EE\r\n";
  p["fp"] = "sha-256 DD:EE";
  ASSERT_TRUE(Push(cloud, {{"type", "webrtc_message"},
                           {"data",
                            {{"type", "answer"},
                             {"callId", b_id},
                             {"from", "7"},
                             {"to", atom},
                             {"toDeviceId", dev},
                             {"fromDeviceId", "phone-7"},
                             {"signal", phone.Box(p.dump(), me_pub)}}}}));
  auto sig = c->Event("call.signal");
  ASSERT_TRUE(sig) << d.Stderr();
  const std::string answer_env = (*sig)["params"]["data"]["envelope"];
  json opened = c->Call("call.open", {{"call_id", b_id}, {"peer_id", "7"}, {"envelope", answer_env}});
  ASSERT_TRUE(opened.contains("result")) << opened.dump();
  EXPECT_EQ(opened["result"]["kind"], "answer");
  EXPECT_EQ(c->Call("status.get")["result"]["call"]["state"], "active");
  EXPECT_EQ(c->Call("call.open",
                    {{"call_id", b_id}, {"peer_id", "7"}, {"envelope", answer_env}})["error"]["message"],
            "call_replay");

  // Ended here and listed by the server too: one record.
  ASSERT_TRUE(c->Call("call.end", {{"call_id", b_id}}).contains("result"));
  ASSERT_TRUE(StateOf(*c, b_id, "ended"));
  ASSERT_TRUE(cloud
                  .Post("/calls/history", {{"rows",
                                            {{{"id", b_id},
                                              {"peerUserId", "7"},
                                              {"initiatorId", atom},
                                              {"callType", "audio"},
                                              {"status", "ended"},
                                              {"startedAt", "2026-01-01T10:00:00Z"},
                                              {"answeredAt", "2026-01-01T10:00:05Z"},
                                              {"endedAt", "2026-01-01T10:01:35Z"}}}},
                                           {"wrap", true}})
                  .value("ok", false));
  json hist = c->Call("call.history", {{"limit", 10}});
  ASSERT_TRUE(hist.contains("result")) << hist.dump();
  int b_rows = 0;
  for (const auto& r : hist["result"]["calls"]) {
    if (r["call_id"] != b_id) continue;
    ++b_rows;
    EXPECT_EQ(r["duration_s"], 90);
  }
  EXPECT_EQ(b_rows, 1);

  // The desk's refusals: busy ends at once; silence for 12 s is internal and leaves no call.
  ASSERT_TRUE(cloud.Post("/social/calls", {{"invite", "error:busy"}}).value("ok", false));
  json busy = c->Call("call.place", {{"peer_id", "7"}, {"media", "video"}}, 20s);
  EXPECT_EQ(busy["result"]["outcome"], "ended") << busy.dump();
  EXPECT_EQ(busy["result"]["reason"], "busy");
  ASSERT_TRUE(cloud.Post("/social/calls", {{"invite", "silence"}}).value("ok", false));
  json silent = c->Call("call.place", {{"peer_id", "7"}, {"media", "audio"}}, 30s);
  EXPECT_EQ(silent["error"]["message"], "internal") << silent.dump();
  EXPECT_EQ(silent["error"]["data"]["retryable"], true) << silent.dump();
  EXPECT_FALSE(c->Call("status.get")["result"].contains("call"));

  // A ring while the key is locked is silent, and rings on the unlock.
  const std::string r_id = "cccccccc-0000-4000-8000-0000000000b3";
  EXPECT_EQ(c->Call("key.lock")["result"]["key"]["state"], "locked");
  ASSERT_TRUE(Push(cloud, {{"type", "call_signal"},
                           {"data",
                            {{"event", "incoming"},
                             {"callId", r_id},
                             {"from", "7"},
                             {"callerDeviceId", "phone-7"},
                             {"callType", "video"}}}}));
  EXPECT_FALSE(c->Event("call.incoming", 1s)) << "a locked key rings silently";
  EXPECT_EQ(c->Call("key.unlock", {{"method", "device"}})["result"]["key"]["state"], "unlocked");
  auto rung = c->Event("call.incoming");
  ASSERT_TRUE(rung) << d.Stderr();
  EXPECT_EQ((*rung)["params"]["data"]["call_id"], r_id);
  EXPECT_EQ((*rung)["params"]["data"]["media"], "video");
  EXPECT_EQ((*rung)["params"]["data"]["from"]["atom_id"], "7");
  ASSERT_TRUE(c->Call("call.card_shown", {{"call_id", r_id}}).contains("result"));
  ASSERT_TRUE(c->Call("call.card_shown", {{"call_id", r_id}}).contains("result"));
  WaitWritten(cloud, "call_signal", 100, 500ms);
  int acks = 0;
  for (const auto& f : Written(cloud, "call_signal")) acks += f["data"].value("event", "") == "ring_ack";
  EXPECT_EQ(acks, 1);
  json declined = c->Call("call.decline", {{"call_id", r_id}});
  ASSERT_TRUE(declined.contains("result")) << declined.dump();
  auto ended = StateOf(*c, r_id, "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["params"]["data"]["reason"], "declined");
  EXPECT_EQ(c->Call("call.decline", {{"call_id", r_id}})["error"]["message"], "call_ended");

  // The friend's key changes in the directory: the gate blocks, the event names both fingerprints,
  // and only a hold of 800 ms trusts the new key.
  Phone new_phone('q');
  ASSERT_TRUE(
      cloud.Post("/state/account", {{"id", "7"}, {"encryption_key", quiv::callpeer::B64(new_phone.pub)}})
          .value("ok", false));
  ASSERT_TRUE(cloud.Post("/social/calls", {{"invite", "ack"}}).value("ok", false));
  json blocked = c->Call("call.place", {{"peer_id", "7"}, {"media", "audio"}}, 20s);
  EXPECT_EQ(blocked["error"]["message"], "pin_changed") << blocked.dump();
  auto changed = c->Event("call.pin_changed");
  ASSERT_TRUE(changed);
  const std::string new_fp = (*changed)["params"]["data"]["new_fingerprint"];
  EXPECT_NE(new_fp, (*changed)["params"]["data"]["old_fingerprint"]);
  auto accept = [&](int held) {
    return c->Call(
        "call.pins.accept",
        {{"peer_id", "7"}, {"fingerprint", new_fp}, {"gesture", {{"kind", "hold"}, {"held_ms", held}}}});
  };
  EXPECT_EQ(accept(799)["error"]["message"], "gesture_required");
  json trusted = accept(800);
  ASSERT_TRUE(trusted.contains("result")) << trusted.dump();
  json pins = c->Call("call.pins.list")["result"]["pins"];
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0]["fingerprint"], new_fp);

  // The pin file is private and holds the atom, the pins and the version; the socket saw only allowed
  // frames; the logs carry no key, SDP, envelope or whole call id.
  const fs::path pin_file = root_ / "c" / "call-pins.json";
  struct stat st {};
  ASSERT_EQ(::stat(pin_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json pin_json = json::parse(ReadAll(pin_file), nullptr, false);
  std::vector<std::string> top;
  for (const auto& [k, _] : pin_json.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"atom", "pins", "v"}));
  EXPECT_EQ(cloud.Get("/social/violations"), json::array());
  json tail = c->Call("diag.logs.tail")["result"]["lines"];
  ASSERT_TRUE(tail.is_array());
  const std::string logs = tail.dump() + d.Stderr();
  for (const std::string& secret :
       {a_id, b_id, r_id, env, answer_env, std::string("AA:BB:CC"), std::string("DD:EE"),
        quiv::callpeer::B64(phone.pub), quiv::callpeer::B64(new_phone.pub)})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// A group call over the real socket, against the testcloud program's rooms and group desk, with the
// Space's ringer played by a member with its own libsodium pair and OpenSSL's HKDF: one card for a
// ring pushed twice, the join that answers only after the room token and the key row, the key ask
// through the verified shell, the roster report, the counting rule, and the peer wall.
TEST_F(DaemonTest, GroupCallThroughTheTestCloud) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  using namespace dm_e2e;
  using namespace calls_e2e;
  CloudAccount rig(root_);
  ASSERT_TRUE(rig.ok()) << rig.cloud.addr.dump();
  CloudProgram& cloud = rig.cloud;
  const std::string atom = rig.acct.atom;
  const std::string me_pub = key_e2e::Unhex(key_e2e::F("pub"));
  const std::string origin = "wss://media.test:7880";
  const std::string g_id = "99999999-0000-4000-8000-0000000000c1";
  const std::string mk(32, '\x44');
  quiv::callpeer::Member seven("7", 'q');
  ASSERT_TRUE(
      cloud.Post("/state/account", {{"id", "7"}, {"encryption_key", quiv::callpeer::B64(seven.phone.pub)}})
          .value("ok", false));
  ASSERT_TRUE(cloud.Post("/social/sync", {{"sync_timestamp", 1767225600000}}).value("ok", false));
  ASSERT_TRUE(cloud
                  .Post("/rooms/room", {{"id", "900"},
                                        {"name", "Climbers"},
                                        {"user", atom},
                                        {"members", {{{"atom", atom}}, {{"atom", "7"}}, {{"atom", "9"}}}}})
                  .value("ok", false));
  ASSERT_TRUE(cloud.Post("/calls/group-token", {{"url", origin}}).value("ok", false));
  auto row = seven.Row(0, quiv::callpeer::Member::Content(mk, g_id, 0, atom, "7"), me_pub);
  row["user_id"] = std::stoll(atom);
  ASSERT_TRUE(cloud.Post("/calls/media-keys", {{"call_id", g_id}, {"rows", {row}}}).value("ok", false));
  ASSERT_TRUE(
      cloud.Post("/calls/group-active", {{"channel_id", "900"}, {"participants", {"7"}}, {"call_id", g_id}})
          .value("ok", false));

  const fs::path shell = InstallShell(root_);
  Daemon d(root_);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  auto args = rig.acct.args;
  args.push_back("--rig-livekit");
  args.push_back(origin);
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  const std::string token = Token(fs::path(socket).parent_path());
  Relay face(shell, socket);
  ASSERT_TRUE(face.conn && face.conn->ok());
  Conn& c = *face.conn;
  ASSERT_TRUE(c.Hello(token, "face").contains("result"));
  json features = c.Call("node.info")["result"]["features"];
  EXPECT_THAT(features.get<std::vector<std::string>>(), ::testing::Contains("group_calls"));
  ASSERT_NO_FATAL_FAILURE(UnlockAndLink(c, cloud, d));

  // Pushed twice: one card, of kind "group", naming the Space.
  json ring = {{"type", "call_signal"},
               {"data",
                {{"event", "incoming"},
                 {"kind", "group"},
                 {"channelId", "900"},
                 {"callId", g_id},
                 {"from", "7"},
                 {"callerDeviceId", "phone-7"},
                 {"callType", "audio"}}}};
  ASSERT_TRUE(Push(cloud, ring));
  ASSERT_TRUE(Push(cloud, ring));
  auto inc = c.Event("call.incoming");
  ASSERT_TRUE(inc) << d.Stderr();
  EXPECT_EQ((*inc)["params"]["data"]["kind"], "group");
  EXPECT_EQ((*inc)["params"]["data"]["channel"]["id"], "900");
  EXPECT_EQ((*inc)["params"]["data"]["channel"]["name"], "Climbers");

  // The join: "connecting", and the answer verb went out after the token and the key.
  json acc = c.Call("call.accept", {{"call_id", g_id}}, 20s);
  ASSERT_TRUE(acc.contains("result")) << acc.dump() << d.Stderr();
  EXPECT_EQ(acc["result"]["state"], "connecting");
  auto verbs = Written(cloud, "call_signal");
  ASSERT_FALSE(verbs.empty());
  EXPECT_EQ(verbs.back()["data"]["event"], "answer");
  EXPECT_EQ(verbs.back()["data"]["kind"], "group");
  EXPECT_EQ(c.Event("call.incoming", 1s), std::nullopt) << "a second copy rings no second card";

  // The key ask through the verified shell: epoch 0, this atom first, the room's address and token.
  json keys = c.Call("call.group.keys", {{"call_id", g_id}, {"join", true}});
  ASSERT_TRUE(keys.contains("result")) << keys.dump();
  EXPECT_EQ(keys["result"]["epoch"], 0);
  EXPECT_EQ(keys["result"]["self"], atom);
  EXPECT_EQ(keys["result"]["url"], origin);
  EXPECT_FALSE(keys["result"].value("token", "").empty());
  ASSERT_EQ(keys["result"]["keys"].size(), 2u);
  EXPECT_EQ(keys["result"]["keys"][0]["identity"], atom);
  EXPECT_EQ(keys["result"]["keys"][0]["key"],
            quiv::callpeer::FrameKeyB64(mk, g_id, "quivlets-frame-v1:", atom));
  EXPECT_EQ(keys["result"]["keys"][1]["key"],
            quiv::callpeer::FrameKeyB64(mk, g_id, "quivlets-frame-v1:", "7"));

  ASSERT_TRUE(
      c.Call("call.group.roster", {{"call_id", g_id}, {"connected", true}, {"count", 2}}).contains("result"));
  ASSERT_TRUE(StateOf(c, g_id, "active"));

  // An unverified face is refused before its params are read.
  Conn direct(socket);
  ASSERT_TRUE(direct.ok());
  ASSERT_TRUE(direct.Hello(token, "face").contains("result"));
  json wall = direct.Call("call.group.keys", {{"call_id", 5}});
  EXPECT_EQ(wall["error"]["message"], "peer_not_trusted") << wall.dump();

  // A second join ask in one attempt ends the call.
  json again = c.Call("call.group.keys", {{"call_id", g_id}, {"join", true}});
  EXPECT_EQ(again["error"]["message"], "call_ended") << again.dump();
  auto ended = StateOf(c, g_id, "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["params"]["data"]["reason"], "group_key_failed");

  // With this atom the lowest id present, a member leaving the reading moves the key on: rows of
  // epoch 1 for the members still there, which they open, and one call.group.rekey.
  const std::string h_id = "99999999-0000-4000-8000-0000000000c2";
  quiv::callpeer::Member a("900000001", 'a'), b("900000002", 'b');
  for (const auto* m : {&a, &b})
    ASSERT_TRUE(
        cloud.Post("/state/account", {{"id", m->atom}, {"encryption_key", quiv::callpeer::B64(m->phone.pub)}})
            .value("ok", false));
  ASSERT_TRUE(
      cloud
          .Post("/rooms/room",
                {{"id", "900"},
                 {"name", "Climbers"},
                 {"user", atom},
                 {"members", {{{"atom", atom}}, {{"atom", "7"}}, {{"atom", a.atom}}, {{"atom", b.atom}}}}})
          .value("ok", false));
  auto row2 = seven.Row(0, quiv::callpeer::Member::Content(mk, h_id, 0, atom, "7"), me_pub);
  row2["user_id"] = std::stoll(atom);
  ASSERT_TRUE(cloud.Post("/calls/media-keys", {{"call_id", h_id}, {"rows", {row2}}}).value("ok", false));
  ASSERT_TRUE(cloud
                  .Post("/calls/group-active",
                        {{"channel_id", "900"}, {"participants", {atom, a.atom, b.atom}}, {"call_id", h_id}})
                  .value("ok", false));
  ring["data"]["callId"] = h_id;
  ASSERT_TRUE(Push(cloud, ring));
  ASSERT_TRUE(c.Event("call.incoming"));
  ASSERT_TRUE(c.Call("call.accept", {{"call_id", h_id}}, 20s).contains("result"));
  ASSERT_TRUE(c.Call("call.group.keys", {{"call_id", h_id}, {"join", true}}).contains("result"));
  ASSERT_TRUE(
      c.Call("call.group.roster", {{"call_id", h_id}, {"connected", true}, {"count", 3}}).contains("result"));
  ASSERT_TRUE(cloud
                  .Post("/calls/group-active",
                        {{"channel_id", "900"}, {"participants", {atom, a.atom}}, {"call_id", h_id}})
                  .value("ok", false));
  auto rekey = c.Event("call.group.rekey", 15s);
  ASSERT_TRUE(rekey) << d.Stderr();
  EXPECT_EQ((*rekey)["params"]["data"]["epoch"], 1);
  EXPECT_EQ((*rekey)["params"]["data"]["why"], "rotated");
  std::string mk1;
  int sealed_for_b = 0;
  for (const auto& p : cloud.Get("/calls/media-keys/posted")) {
    if (p["body"].value("call_id", "") != h_id) continue;
    for (const auto& k : p["body"]["keys"]) {
      if (k["user_id"].dump() == b.atom) ++sealed_for_b;
      if (k["user_id"].dump() != a.atom) continue;
      auto content = a.OpenRow(k);
      ASSERT_TRUE(content);
      EXPECT_EQ((*content)["epoch"], 1);
      EXPECT_EQ((*content)["ownerId"], atom);
      mk1 = *quiv::callpeer::Unb64((*content)["mk"].get<std::string>());
    }
  }
  EXPECT_EQ(sealed_for_b, 0) << "nothing sealed for the leaver";
  json k1 = c.Call("call.group.keys", {{"call_id", h_id}, {"join", false}});
  ASSERT_TRUE(k1.contains("result")) << k1.dump();
  EXPECT_EQ(k1["result"]["epoch"], 1);
  EXPECT_EQ(k1["result"]["keys"][0]["key"],
            quiv::callpeer::FrameKeyB64(mk1, h_id, "quivlets-frame-v1:", atom));
  EXPECT_EQ(c.Event("call.group.rekey", 1s), std::nullopt) << "one rekey";
  ASSERT_TRUE(c.Call("call.end", {{"call_id", h_id}}).contains("result"));

  // No token or key in the logs.
  json tail = c.Call("diag.logs.tail")["result"]["lines"];
  const std::string logs = tail.dump();
  EXPECT_EQ(logs.find(keys["result"].value("token", "-")), std::string::npos);
  EXPECT_EQ(logs.find(keys["result"]["keys"][0].value("key", "-")), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// What the rooms window reads of a direct thread, end to end against the testcloud program: the
// thread list with the friend's sealed last message, a history of 250 messages of 32 KiB (a quarter
// of them full of control characters) walked with `before` at limit 100, every reply under the line
// and each message once; a reaction that reaches the account API; a search over what was opened.
TEST_F(DaemonTest, DirectThreadsHistoryReactionAndSearchThroughTheTestCloud) {
  using namespace dm_e2e;
  CloudAccount rig(root_);
  ASSERT_TRUE(rig.ok()) << rig.cloud.addr.dump();
  CloudProgram& cloud = rig.cloud;
  const Account& acct = rig.acct;
  json messages = json::array();
  std::set<std::string> needles;
  for (int i = 0; i < 250; ++i) {
    std::string text(32 << 10, static_cast<char>('a' + i % 26));
    if (i % 4 == 0) {
      for (size_t k = 0; k < text.size(); k += 3) text[k] = '\x1f';
    } else if (i % 50 == 7) {
      text.replace(0, 7, "needle ");
      needles.insert(std::to_string(5000 + i));
    }
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02dZ", 10 + i / 60, i % 60);
    messages.push_back({{"text", text}, {"message_id", std::to_string(5000 + i)}, {"timestamp", at}});
  }
  json thread = cloud.Post("/dm/thread", {{"from", "7"},
                                          {"to", acct.atom},
                                          {"name", "Bea"},
                                          {"unread", 3},
                                          {"last_ms", 1767226249000},
                                          {"messages", messages}});
  ASSERT_TRUE(thread.value("ok", false)) << thread.dump();

  auto d = std::make_unique<Daemon>(root_);
  d->Start(kTestBuild, acct.args);
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(*d, ready, "face");
  ASSERT_NO_FATAL_FAILURE(UnlockByPhone(*c, cloud)) << d->Stderr();

  // The list: the friend's row, its last message opened into the preview.
  json list = c->Call("dm.threads.list", {{"limit", 10}}, 30s);
  ASSERT_TRUE(list.contains("result")) << list.dump();
  ASSERT_EQ(list["result"]["threads"].size(), 1u) << list.dump().substr(0, 2000);
  const json& row = list["result"]["threads"][0];
  EXPECT_EQ(row["thread_id"], "7");
  EXPECT_EQ(row["peer"]["name"], "Bea");
  EXPECT_EQ(row["unread"], 3);
  EXPECT_EQ(row.value("preview", "").substr(0, 8), std::string(8, 'a' + 249 % 26)) << row.dump();
  EXPECT_EQ(list["result"]["more"], false);

  // The history, page after page, each under the line; every message once and readable.
  std::set<std::string> seen;
  std::string before;
  bool ended = false;
  for (int page = 0; page < 60 && !ended; ++page) {
    json params = {{"thread_id", "7"}, {"limit", 100}};
    if (!before.empty()) params["before"] = before;
    // A page opens and builds 100 rows of 32 KiB: slow on a loaded machine under the sanitizers.
    json h = c->Call("dm.history", params, 60s);
    ASSERT_TRUE(h.contains("result")) << h.dump().substr(0, 2000);
    EXPECT_LT(h.dump().size(), size_t{1} << 20);
    const json& got = h["result"]["messages"];
    ASSERT_FALSE(got.empty()) << "page " << page;
    for (const auto& m : got) {
      EXPECT_EQ(m["decrypt"], "ok") << m["message_id"];
      EXPECT_TRUE(seen.insert(m["message_id"].get<std::string>()).second) << "again " << m["message_id"];
    }
    ended = !h["result"]["more"].get<bool>();
    before = got.front()["at"].get<std::string>();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen.size(), 250u);

  // A reaction goes to the account API and comes back as an update of the message.
  json react = c->Call("dm.react", {{"message_id", "5249"}, {"emoji", "👍"}, {"on", true}});
  ASSERT_TRUE(react.contains("result")) << react.dump();
  bool updated = false;
  for (int i = 0; i < 50 && !updated; ++i) {
    for (const auto& e : c->events)
      updated = updated || (e.value("method", "") == "dm.updated" &&
                            e["params"]["data"].value("message_id", "") == "5249");
    if (!updated)
      if (auto line = c->Read(200ms)) c->events.push_back(*line);
  }
  EXPECT_TRUE(updated);
  json log = cloud.Get("/log?service=api&path=/messages/5249/reactions");
  ASSERT_TRUE(log.is_array()) << log.dump();
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0].value("method", ""), "POST");

  // Search finds the friend's words among what was opened.
  json found = c->Call("dm.search", {{"query", "needle"}, {"thread_id", "7"}, {"limit", 20}}, 60s);
  ASSERT_TRUE(found.contains("result")) << found.dump().substr(0, 2000);
  EXPECT_LT(found.dump().size(), size_t{1} << 20);
  std::set<std::string> hits;
  for (const auto& h : found["result"]["hits"]) hits.insert(h["message"]["message_id"].get<std::string>());
  EXPECT_EQ(hits, needles);

  // No message text in the log.
  json tail = c->Call("diag.logs.tail")["result"]["lines"];
  ASSERT_TRUE(tail.is_array());
  EXPECT_EQ(tail.dump().find("needle"), std::string::npos);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

namespace media_e2e {

constexpr int64_t kChunk = 512 * 1024;

// Bytes that look like a PNG to the sniffer and differ everywhere else, so that a window read from
// the wrong offset shows.
std::string Png(size_t n, unsigned seed) {
  std::string out = "\x89PNG\r\n\x1a\n";
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1664525u + 1013904223u;
    out.push_back(static_cast<char>(x >> 24));
  }
  out.resize(n);
  return out;
}

std::string Unbase64(const json& b64) {
  if (!b64.is_string()) return "?";
  return quiv::base::Base64StdDecode(b64.get<std::string>()).value_or("?");
}

// The value down that path of keys, or null where a step is missing: an answer of another shape
// fails the check that reads it, with the answer in the message, instead of ending the program.
json Field(const json& j, std::initializer_list<const char*> path) {
  const json* at = &j;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  return *at;
}

std::string Str(const json& j) { return j.is_string() ? j.get<std::string>() : ""; }

// The test hosts (storage, its virtual hosts, downloads, GIFs) at the cloud program's storage port,
// as "name address:port" lines for --rig-hosts.
fs::path RigHosts(dm_e2e::CloudProgram& cloud, const fs::path& root) {
  const std::string url = cloud.Url("storage_tls");
  const std::string at = url.substr(url.find("://") + 3);
  const fs::path file = root / "hosts.txt";
  std::ofstream out(file, std::ios::trunc);
  for (const char* host : {"storage.test", "quivlets-test.storage.test", "download.test", "gif.test"})
    out << host << " " << at << "\n";
  return file;
}

// The test build's arguments against the cloud program, with the test hosts.
std::vector<std::string> MediaArgs(dm_e2e::CloudProgram& cloud, const fs::path& root) {
  std::vector<std::string> args = dm_e2e::CloudArgs(cloud, root);
  args.insert(args.end(), {"--rig-hosts", RigHosts(cloud, root).string()});
  return args;
}

// A photo friend 7 sends as an older phone does: the object in the account's bucket, the message
// naming its plain storage link. The received message's first media reference.
json ReceivePhoto(Conn& c, dm_e2e::CloudProgram& cloud, const std::string& to, const std::string& message_id,
                  const std::string& bytes) {
  const std::string path = "quivlets-test/media/photo/" + message_id + ".png";
  EXPECT_TRUE(cloud
                  .Post("/storage/object",
                        {{"gs", "gs://" + path}, {"data", Base64(bytes)}, {"content_type", "image/png"}})
                  .value("ok", false));
  EXPECT_TRUE(cloud
                  .Post("/dm/pulse", {{"from", "7"},
                                      {"to", to},
                                      {"text", ""},
                                      {"message_id", message_id},
                                      {"timestamp", "2026-01-01T00:00:02Z"},
                                      {"message_type", "photo"},
                                      {"uri", json::array({"https://storage.test/" + path})}})
                  .value("ok", false));
  EXPECT_EQ(dm_e2e::Received(c, message_id, 1), 1u);
  // Other events (the link's, the key's) come in between and carry no message.
  for (const auto& e : c.events) {
    if (e.value("method", "") != "dm.received") continue;
    const json m = Field(e, {"params", "data", "message"});
    const json media = Field(m, {"media"});
    if (Field(m, {"message_id"}) == message_id && media.is_array() && !media.empty()) return media[0];
  }
  ADD_FAILURE() << "no media in message " << message_id;
  return nullptr;
}

// Opens a media (asking again while it is fetching) and reads it back window by window.
std::string OpenAndRead(Conn& c, const json& media_id) {
  json o;
  for (int i = 0; i < 500; ++i) {
    o = c.Call("media.open", {{"media_id", media_id}});
    if (Field(o, {"result", "state"}) != "fetching") break;
    ::usleep(20000);
  }
  EXPECT_EQ(Field(o, {"result", "state"}), "ready") << o.dump();
  const json window = Field(o, {"result", "chunk_size"});
  if (Field(o, {"result", "state"}) != "ready" || !window.is_number_integer()) return "";
  std::string back;
  for (;;) {
    json r = c.Call("media.read", {{"media_id", media_id}, {"offset", back.size()}, {"length", window}});
    const json data = Field(r, {"result", "data"});
    EXPECT_TRUE(data.is_string()) << r.dump().substr(0, 500);
    if (!data.is_string()) return back;
    EXPECT_LT(r.dump().size(), 1u << 20);
    back += Unbase64(data);
    if (Field(r, {"result", "eof"}) != false) return back;
  }
}

// An upload in 512 KiB chunks, each line under 1 MiB; the finished upload's reference.
json Upload(Conn& c, const std::string& bytes, const std::string& name) {
  json b = c.Call("media.upload.begin",
                  {{"kind", "image"}, {"mime", "image/png"}, {"size", bytes.size()}, {"name", name}});
  const json id = Field(b, {"result", "upload_id"});
  EXPECT_TRUE(id.is_string()) << b.dump();
  if (!id.is_string()) return nullptr;
  EXPECT_EQ(Field(b, {"result", "chunk_size"}), kChunk);
  for (size_t off = 0; off < bytes.size(); off += kChunk) {
    json chunk = {{"upload_id", id}, {"offset", off}, {"data", Base64(bytes.substr(off, kChunk))}};
    EXPECT_LT(chunk.dump().size(), 1u << 20);
    json r = c.Call("media.upload.chunk", chunk);
    EXPECT_EQ(Field(r, {"result", "received"}), std::min(bytes.size(), off + kChunk)) << r.dump();
  }
  json e = c.Call("media.upload.end", {{"upload_id", id}});
  const json media = Field(e, {"result", "media"});
  EXPECT_TRUE(media.is_object()) << e.dump();
  return media;
}

// The stored objects of the cloud program, by gs address.
std::map<std::string, json> Objects(dm_e2e::CloudProgram& cloud) {
  std::map<std::string, json> out;
  const json listed = cloud.Get("/storage/objects");
  EXPECT_TRUE(listed.contains("objects")) << listed.dump();
  for (const auto& o : listed.value("objects", json::array())) out[o.value("gs", "")] = o;
  return out;
}

// The size of a secret-stream object of n plain bytes: a header, then 64 KiB pieces with their tags.
size_t SealedSize(size_t n) { return 24 + n + 17 * ((n + 65535) / 65536); }

}  // namespace media_e2e

// Media through the test build with --rig-hosts against the testcloud program: a photo uploaded in
// 512 KiB chunks ends sealed, goes out with dm.send and lands in the blob store sealed; a photo the
// friend sends as a plain storage link on a test host opens and reads back byte for byte, and every
// line stays under 1 MiB.
TEST_F(DaemonTest, MediaThroughTheTestCloud) {
  using namespace key_e2e;
  using namespace dm_e2e;
  using namespace media_e2e;
  CloudProgram cloud(root_);
  ASSERT_TRUE(cloud.ok()) << cloud.addr.dump();
  const std::string atom = F("atom");
  ASSERT_FALSE(SignedInAccount(cloud, root_).empty());
  const std::vector<std::string> args = MediaArgs(cloud, root_);
  Daemon d(root_);
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready, "face");
  const json features = Field(c->Call("node.info"), {"result", "features"});
  ASSERT_TRUE(features.is_array()) << features.dump();
  EXPECT_THAT(features.get<std::vector<std::string>>(), ::testing::Contains("media"));
  UnlockAndLink(*c, cloud, d);
  if (HasFatalFailure()) return;

  // Out: three chunks, the last one short; sealed as the cloud's policy asks.
  const std::string photo = Png(2 * kChunk + 1000, 1);
  const auto before = Objects(cloud);
  json ref = Upload(*c, photo, "beach.png");
  ASSERT_TRUE(ref.is_object()) << ref.dump();
  EXPECT_EQ(ref["sealed"], "ss1");
  EXPECT_EQ(ref["size"], photo.size());
  const json p = SentOne(*c, cloud,
                         {{"thread_id", "7"},
                          {"client_id", "c-media-1"},
                          {"text", "the beach"},
                          {"media_ids", {ref["media_id"]}}});
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(OpenedBy(cloud, "7", Field(p, {"message"}), Field(p, {"iv"}), Field(p, {"sender_public_key"})),
            "the beach");
  EXPECT_FALSE(Field(p, {"pulse_metadata", "media_sealed"}).is_null()) << p.dump();
  // The blob store holds the secret-stream object and nowhere the plain bytes.
  auto after = Objects(cloud);
  size_t sealed = 0;
  for (const auto& [gs, o] : after) {
    EXPECT_TRUE(Field(o, {"sha256"}).is_string()) << o.dump();
    EXPECT_NE(Field(o, {"sha256"}), quiv::base::Sha256Hex(photo)) << gs;
    if (!before.count(gs) && Field(o, {"size"}) == SealedSize(photo.size())) ++sealed;
  }
  EXPECT_EQ(sealed, 1u) << json(after).dump();

  // In: an older phone's plain link on the storage test host, read back in windows.
  const std::string got = Png(3 * kChunk + 7, 2);
  json in = ReceivePhoto(*c, cloud, atom, "6001", got);
  ASSERT_TRUE(in.is_object());
  EXPECT_EQ(in["kind"], "image");
  EXPECT_EQ(in["sealed"], "legacy");
  EXPECT_EQ(OpenAndRead(*c, in["media_id"]), got);
  EXPECT_TRUE(c->Call("media.close", {{"media_id", in["media_id"]}}).contains("result"));
}

namespace media_e2e {

// The process bwrap started: it alone lives in the mount namespace that holds bwrap's file systems.
pid_t BwrapChild(pid_t bwrap) {
  std::istringstream kids(
      ReadAll("/proc/" + std::to_string(bwrap) + "/task/" + std::to_string(bwrap) + "/children"));
  pid_t child = -1;
  kids >> child;
  return child;
}

// Whether bwrap can make a small tmpfs here (it needs user namespaces, which some containers lack).
bool BwrapMakesTmpfs(const fs::path& at) {
  fs::create_directories(at);
  const std::string cmd =
      "/usr/bin/bwrap --dev-bind / / --size 65536 --tmpfs '" + at.string() + "' /bin/true >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A 1 MiB tmpfs mounted in the test's own namespace, taken down again at the end of the test.
struct SmallMount {
  explicit SmallMount(const fs::path& at) : at_(at) {
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") == 0;
  }
  ~SmallMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The names in a folder of that process's mount namespace.
std::vector<std::string> NamesIn(pid_t pid, const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/root" + folder.string(), ec))
    out.push_back(e.path().filename().string());
  EXPECT_FALSE(ec) << ec.message();
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace media_e2e

// Saving received files through the test build: a verified client through the installed stand-in
// shell saves a photo the friend sent into a granted folder, byte for byte, and opens it again by
// its id; any other client is refused. The daemon runs under bwrap with a 1 MiB tmpfs as a second
// granted folder, where a photo too large for it answers disk_full and leaves nothing behind: the
// next photo, which needs nearly all of that space, saves.
TEST_F(DaemonTest, SavingReceivedFilesThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  using namespace key_e2e;
  using namespace dm_e2e;
  using namespace media_e2e;
  const fs::path shell = InstallShell(root_);
  const fs::path docs = root_ / "Downloads";
  const fs::path small = root_ / "Small";
  fs::create_directories(docs);
  fs::create_directories(small);
  CloudProgram cloud(root_);
  ASSERT_TRUE(cloud.ok()) << cloud.addr.dump();
  const std::string atom = F("atom");
  ASSERT_FALSE(SignedInAccount(cloud, root_).empty());
  // The small file system is the daemon's own under bwrap; where bwrap cannot make one (no user
  // namespaces), root mounts it for the test instead, and only where neither works is the case left out.
  const bool under_bwrap = BwrapMakesTmpfs(root_ / "probe");
  std::optional<SmallMount> mounted;
  if (!under_bwrap) mounted.emplace(small);
  const bool small_fs = under_bwrap || mounted->mounted();
  std::vector<std::string> args;
  if (under_bwrap)
    args = {"--dev-bind",   "/",       "/", "--die-with-parent", "--size", "1048576", "--tmpfs",
            small.string(), kTestBuild};
  for (const auto& a : MediaArgs(cloud, root_)) args.push_back(a);
  Daemon d(root_);
  const fs::path opened = OpenerStandIn(d, root_);  // the opener a click reaches
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d.Start(under_bwrap ? "/usr/bin/bwrap" : kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = Str(Field(ready, {"socket"}));
  ASSERT_FALSE(socket.empty()) << ready.dump();
  const std::string token = Token(fs::path(socket).parent_path());
  Relay face(shell, socket);
  ASSERT_TRUE(face.conn && face.conn->ok());
  Conn& c = *face.conn;
  ASSERT_TRUE(c.Hello(token, "face").contains("result"));
  UnlockAndLink(c, cloud, d);
  if (HasFatalFailure()) return;

  const std::string docs_grant = Grant(c, token, docs, "read_write");
  const std::string small_grant = Grant(c, token, small, "read_write");
  ASSERT_FALSE(docs_grant.empty());
  ASSERT_FALSE(small_grant.empty());
  auto save = [&](Conn& via, const json& ref, const std::string& grant_id, const std::string& name) {
    const std::string id = Str(Field(ref, {"media_id"}));
    return via.Call("media.save", {{"media_id", id},
                                   {"grant_id", grant_id},
                                   {"name", name},
                                   {"gesture", {{"kind", "hold"}, {"held_ms", 900}}},
                                   {"witness", HandsWitness(token, "media.save", id, "hold", 900)}});
  };

  // Saved as it was sent, under the name asked for, and opened again by its id.
  const std::string photo = Png(700 * 1024, 3);
  json ref = ReceivePhoto(c, cloud, atom, "7001", photo);
  ASSERT_TRUE(ref.is_object());
  ASSERT_EQ(OpenAndRead(c, ref["media_id"]), photo);
  Conn direct(socket);
  ASSERT_TRUE(direct.ok());
  ASSERT_TRUE(direct.Hello(token).contains("result"));
  EXPECT_EQ(save(direct, ref, docs_grant, "beach.png")["error"]["message"], "peer_not_trusted");
  EXPECT_FALSE(fs::exists(docs / "beach.png"));
  json saved = save(c, ref, docs_grant, "beach.png");
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  EXPECT_EQ(saved["result"], (json{{"saved", true}, {"name", "beach.png"}}));
  EXPECT_EQ(ReadAll(docs / "beach.png"), photo);
  EXPECT_EQ(fs::status(docs / "beach.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  json again = save(c, ref, docs_grant, "beach.png");
  EXPECT_EQ(again["result"]["name"], "beach (2).png") << again.dump();
  // A click opens the copy written last, and shows its folder; the opener gets paths only.
  for (const char* how : {"open", "reveal"}) {
    json r = c.Call("media.saved.open",
                    {{"media_id", ref["media_id"]}, {"how", how}, {"click", {{"kind", "click"}}}});
    EXPECT_EQ(r["result"], (json{{"how", how}})) << r.dump();
  }
  EXPECT_EQ(ReadAll(opened), (docs / "beach (2).png").string() + "\n" + docs.string() + "\n");

  // The small file system: a photo larger than it is refused as a full disk, and leaves no file and
  // no temporary one; the next, which fits only into the space the first did not keep, saves.
  if (!small_fs) {
    GTEST_SKIP() << "the disk-full case needs a small tmpfs: neither bwrap nor mount can make one here";
  }
  const std::string large = Png(1536 * 1024, 4);
  json big = ReceivePhoto(c, cloud, atom, "7002", large);
  ASSERT_TRUE(big.is_object());
  ASSERT_EQ(OpenAndRead(c, big["media_id"]).size(), large.size());
  json full = save(c, big, small_grant, "large.png");
  EXPECT_EQ(full["error"]["message"], "disk_full") << full.dump();
  EXPECT_EQ(full["error"]["data"]["message"], "the disk is full; nothing was saved") << full.dump();
  const pid_t inside = under_bwrap ? BwrapChild(d.Pid()) : d.Pid();
  ASSERT_GT(inside, 0);
  EXPECT_TRUE(NamesIn(inside, small).empty());
  if (under_bwrap) {
    EXPECT_FALSE(fs::exists(small / "large.png"));  // the tmpfs is the daemon's alone
  }
  json open_big = c.Call("media.saved.open",
                         {{"media_id", big["media_id"]}, {"how", "reveal"}, {"click", {{"kind", "click"}}}});
  EXPECT_EQ(open_big["error"]["message"], "not_saved_here") << open_big.dump();
  const std::string fits = Png(900 * 1024, 5);
  json fit = ReceivePhoto(c, cloud, atom, "7003", fits);
  ASSERT_TRUE(fit.is_object());
  ASSERT_EQ(OpenAndRead(c, fit["media_id"]).size(), fits.size());
  json fitted = save(c, fit, small_grant, "fits.png");
  EXPECT_EQ(fitted["result"], (json{{"saved", true}, {"name", "fits.png"}})) << fitted.dump();
  EXPECT_EQ(NamesIn(inside, small), std::vector<std::string>{"fits.png"});
  EXPECT_EQ(quiv::base::Sha256Hex(
                ReadAll("/proc/" + std::to_string(inside) + "/root" + (small / "fits.png").string())),
            quiv::base::Sha256Hex(fits));

  // One audit row for each of the three saves that wrote, none for the refused ones.
  const std::string audit = ReadAll(root_ / "c" / "hands-audit.jsonl");
  size_t rows = 0;
  for (size_t at = 0; (at = audit.find("\"media.save\"", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 3u) << audit;
}

// Figures of media through the daemon's socket, against the testcloud program. Run by hand:
//   daemon_test --gtest_also_run_disabled_tests --gtest_filter='*MediaFigures*'
// A 64 MiB upload in 512 KiB chunks until "uploaded" (sealed as it goes out), against libsodium's
// secret stream over the same bytes and a plain PUT of them over loopback TLS (curl); then
// media.read of a 48 MiB received photo (a control body holds at most 80 MiB of base64).
TEST_F(DaemonTest, DISABLED_MediaFigures) {
  using namespace key_e2e;
  using namespace dm_e2e;
  using namespace media_e2e;
  using Clock = std::chrono::steady_clock;
  auto Ms = [](Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); };
  CloudProgram cloud(root_);
  ASSERT_TRUE(cloud.ok()) << cloud.addr.dump();
  const std::string token = SignedInAccount(cloud, root_);
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> args = MediaArgs(cloud, root_);
  Daemon d(root_);
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready, "face");
  UnlockAndLink(*c, cloud, d);
  if (HasFatalFailure()) return;
  const std::string big = Png(64u << 20, 9);
  const double mib = 64.0;

  // Raw secret stream: 64 KiB pieces into a buffer made before the timing.
  ASSERT_GE(sodium_init(), 0);
  std::string sealed_buf(SealedSize(big.size()), '\0');
  unsigned char key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
  crypto_secretstream_xchacha20poly1305_keygen(key);
  auto t0 = Clock::now();
  crypto_secretstream_xchacha20poly1305_state st;
  auto* out = reinterpret_cast<unsigned char*>(sealed_buf.data());
  crypto_secretstream_xchacha20poly1305_init_push(&st, out, key);
  size_t w = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
  for (size_t off = 0; off < big.size(); off += 65536) {
    const size_t n = std::min<size_t>(65536, big.size() - off);
    unsigned long long got = 0;
    const unsigned char tag = off + n == big.size() ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : 0;
    crypto_secretstream_xchacha20poly1305_push(
        &st, out + w, &got, reinterpret_cast<const unsigned char*>(big.data()) + off, n, nullptr, 0, tag);
    w += got;
  }
  const double raw_seal_ms = Ms(Clock::now() - t0);

  // A plain PUT of the same bytes to a signed URL of the storage service.
  std::ofstream(root_ / "big.bin", std::ios::binary) << big;
  const std::string ca = (root_ / "ca.pem").string();
  auto shell = &CloudProgram::Shell;
  json signed_url = json::parse(shell("curl -s --cacert " + ca + " -H 'Authorization: Bearer " + token +
                                      "' -H 'Content-Type: application/json' " +
                                      "--data '{\"file_name\":\"raw.bin\",\"kind\":\"file\"}' " +
                                      cloud.Url("api_tls") + "/api/media/upload-url"),
                                nullptr, false);
  ASSERT_TRUE(signed_url.is_object()) << signed_url.dump();
  const std::string put_url = signed_url["data"]["upload_url"];
  t0 = Clock::now();
  const std::string code = shell("curl -s -o /dev/null -w '%{http_code}' --cacert " + ca + " -T " +
                                 (root_ / "big.bin").string() + " '" + put_url + "'");
  const double raw_put_ms = Ms(Clock::now() - t0);
  EXPECT_EQ(code, "200");

  // Through the socket, sealed on the way out.
  t0 = Clock::now();
  json ref = Upload(*c, big, "big.png");
  const double upload_ms = Ms(Clock::now() - t0);
  ASSERT_TRUE(ref.is_object());
  EXPECT_EQ(ref["sealed"], "ss1");

  // media.read of a received photo already held.
  const std::string held = Png(48u << 20, 10);
  json in = ReceivePhoto(*c, cloud, F("atom"), "8001", held);
  ASSERT_TRUE(in.is_object());
  json o;
  for (int i = 0; i < 3000; ++i) {
    o = c->Call("media.open", {{"media_id", in["media_id"]}});
    if (!o.contains("result") || o["result"]["state"] != "fetching") break;
    ::usleep(20000);
  }
  ASSERT_EQ(o["result"]["state"], "ready") << o.dump();
  t0 = Clock::now();
  size_t back = 0;
  for (bool eof = false; !eof;) {
    json r = c->Call("media.read", {{"media_id", in["media_id"]}, {"offset", back}, {"length", kChunk}});
    ASSERT_TRUE(r.contains("result")) << r.dump().substr(0, 300);
    back += Unbase64(r["result"]["data"]).size();
    eof = r["result"]["eof"];
  }
  const double read_ms = Ms(Clock::now() - t0);
  EXPECT_EQ(back, held.size());

  std::printf("raw secret stream, 64 MiB: %.0f ms (%.0f MiB/s)\n", raw_seal_ms, mib / raw_seal_ms * 1000);
  std::printf("plain PUT over loopback TLS, 64 MiB: %.0f ms (%.1f MiB/s)\n", raw_put_ms,
              mib / raw_put_ms * 1000);
  std::printf("upload through the socket to uploaded, 64 MiB sealed: %.0f ms (%.1f MiB/s)\n", upload_ms,
              mib / upload_ms * 1000);
  std::printf("media.read through the socket, 48 MiB: %.0f ms (%.1f MiB/s)\n", read_ms,
              48.0 / read_ms * 1000);
}

namespace quiv::rader {
namespace {

using quiv::testcloud::CompanionGateway;

// The events of a turn up to its stream.complete, by name.
std::vector<json> TurnEvents(Conn& c, const std::string& turn_id) {
  std::vector<json> out;
  auto until = std::chrono::steady_clock::now() + 10s;
  auto take = [&](const json& e) {
    const std::string name = e.value("method", "");
    if (name.rfind("stream.", 0) != 0 || e["params"]["data"].value("turn_id", "") != turn_id) return false;
    out.push_back(e);
    return name == "stream.complete";
  };
  for (auto it = c.events.begin(); it != c.events.end();) {
    if ((*it).value("method", "").rfind("stream.", 0) == 0 &&
        (*it)["params"]["data"].value("turn_id", "") == turn_id) {
      bool done = take(*it);
      it = c.events.erase(it);
      if (done) return out;
    } else {
      ++it;
    }
  }
  while (std::chrono::steady_clock::now() < until) {
    auto line = c.Read(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!line) break;
    if (!take(*line)) {
      if ((*line).value("method", "").rfind("stream.", 0) != 0) c.events.push_back(*line);
      continue;
    }
    break;
  }
  return out;
}

std::vector<std::string> Names(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["method"].get<std::string>());
  return out;
}

// The Companion through the real daemon: the link waits for the panel, chats in script order with the
// reply first, answers a question card, opens nothing without cards, says "inactive" and closes when
// the panel hides, and comes back after a cut.
TEST_F(DaemonTest, CompanionChatThroughTheDaemon) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  EXPECT_EQ(c->Call("status.get")["result"]["auth"]["state"], "signed_in");
  EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"chat", "answer_cards"}));
  // A face alone, with the panel hidden, does not bring the link up.
  EXPECT_TRUE(gw.Peers().empty());
  EXPECT_TRUE(rig.cloud->Requests("companion", "/ws").empty());

  json shown = c->Call("presence.set", {{"panel_visible", true}});
  ASSERT_TRUE(shown.contains("result")) << shown.dump();
  ASSERT_TRUE(gw.WaitPeers(1)) << d.Stderr();
  EXPECT_TRUE(gw.Latest()->Upgrade().tls);
  EXPECT_EQ(gw.Latest()->Upgrade().Query("token"), rig.token);
  json up = WaitDroplet(*c, "connected");
  EXPECT_EQ(up["secure"], true) << up.dump();
  ASSERT_TRUE(gw.WaitFrames(1));
  EXPECT_EQ(gw.Frames()[0].text, R"({"type":"client_state","data":{"state":"active"}})");

  // A turn: the reply, then its events in the script's order.
  gw.Play({{R"({"type":"progress","id":"{id}","data":{"stage":"thinking"}})",
            R"({"type":"stream","id":"{id}","data":{"chunk":"Hel"}})"},
           {R"({"type":"stream","id":"{id}","data":{"chunk":"lo"}})"},
           {R"({"type":"complete","id":"{id}","data":{"text":"Hello!","tokens_used":3}})"}});
  c->events.clear();
  json sent = c->Call("chat.send", {{"text", "hi there"}, {"via", "typed"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  for (const auto& e : c->events)
    EXPECT_NE(e.value("method", "").rfind("stream.", 0), 0u) << "before the reply";
  const std::string turn = sent["result"]["turn_id"].get<std::string>();
  EXPECT_EQ(sent["result"]["state"], "sent");
  auto events = TurnEvents(*c, turn);
  EXPECT_EQ(Names(events),
            (std::vector<std::string>{"stream.progress", "stream.chunk", "stream.chunk", "stream.complete"}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1]["params"]["data"]["text"], "Hel");
  EXPECT_EQ(events[3]["params"]["data"]["text"], "Hello!");
  auto messages = gw.FramesOf("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["id"], turn);
  EXPECT_EQ(messages[0]["data"]["text"], "hi there");
  json history = c->Call("chat.history")["result"];
  ASSERT_EQ(history["turns"].size(), 1u) << history.dump();
  EXPECT_EQ(history["turns"][0]["turn_id"], turn);
  // Parameter faults start nothing.
  EXPECT_EQ(c->Call("chat.send", {{"text", "   "}, {"via", "typed"}})["error"]["code"], -32602);
  EXPECT_EQ(c->Call("chat.send", {{"text", std::string(16001, 'a')}, {"via", "typed"}})["error"]["code"],
            -32602);
  EXPECT_EQ(gw.FramesOf("message").size(), 1u);
  // No answer-card builder here: a card row has nothing to open.
  json opened = c->Call("card.open",
                        {{"turn_id", turn}, {"card_id", "c1"}, {"item", 0}, {"click", {{"kind", "click"}}}});
  EXPECT_EQ(opened["error"]["message"], "not_found") << opened.dump();

  // A question card of the running turn, answered from the face; the Companion settles it.
  gw.Play(
      {{R"({"type":"tool","id":"{id}","data":{"name":"quick_answer_card","status":"executing"}})",
        R"({"type":"quick_answer_card","data":{"card_id":"q1","prompt":"Which?","type":"choice","status":"pending","options":[{"id":"a","label":"Alpha"},{"id":"b","label":"Beta"}]}})"},
       {CompanionGateway::kHold},
       {R"({"type":"tool","id":"{id}","data":{"name":"quick_answer_card","status":"done","result":{"card_id":"q1","status":"answered","choice":"b","label":"Beta"}}})"},
       {R"({"type":"complete","id":"{id}","data":{"text":"Beta it is."}})"}});
  gw.On("config:answer_quick_card", [](const json& f) -> CompanionGateway::Script {
    return {{R"({"type":"config_ack","id":")" + f["id"].get<std::string>() + R"("})"}};
  });
  json second;
  for (int i = 0; i < 100; ++i) {  // the turn before ends its completion guard first
    second = c->Call("chat.send", {{"text", "pick one"}, {"via", "typed"}});
    if (second.contains("result")) break;
  }
  ASSERT_TRUE(second.contains("result")) << second.dump();
  const std::string turn2 = second["result"]["turn_id"].get<std::string>();
  auto card = c->Event("stream.card");
  ASSERT_TRUE(card) << d.Stderr();
  EXPECT_EQ((*card)["params"]["data"]["turn_id"], turn2);
  EXPECT_EQ((*card)["params"]["data"]["card"]["answerable"], true);
  json answer =
      c->Call("chat.card.answer",
              {{"turn_id", turn2}, {"card_id", "q1"}, {"choice", "b"}, {"click", {{"kind", "click"}}}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // WaitUntil holds the gateway's lock while it asks, so the frames are polled here.
  for (int i = 0; i < 1000 && gw.FramesOf("config").empty(); ++i) ::usleep(10000);
  ASSERT_FALSE(gw.FramesOf("config").empty());
  json cfg = gw.FramesOf("config").back();
  EXPECT_EQ(cfg["data"]["config_type"], "answer_quick_card");
  EXPECT_EQ(cfg["data"]["choice"], "b") << cfg.dump();
  json again =
      c->Call("chat.card.answer",
              {{"turn_id", turn2}, {"card_id", "q1"}, {"choice", "a"}, {"click", {{"kind", "click"}}}});
  EXPECT_EQ(again["error"]["message"], "invalid_state") << again.dump();
  EXPECT_EQ(
      c->Call("chat.card.answer", {{"turn_id", turn2}, {"card_id", "q1"}, {"choice", "a"}})["error"]["code"],
      -32602);
  EXPECT_EQ(gw.Continue(), 1);
  auto rest = TurnEvents(*c, turn2);
  EXPECT_EQ(Names(rest),
            (std::vector<std::string>{"stream.tool", "stream.tool", "stream.card", "stream.complete"}))
      << json(rest).dump();
  if (rest.size() == 4) {
    EXPECT_EQ(rest[0]["params"]["data"]["status"], "executing");
    EXPECT_EQ(rest[2]["params"]["data"]["card"]["status"], "answered");
    EXPECT_EQ(rest[2]["params"]["data"]["card"]["chosen"], json({"b"}));
  }

  // The panel hides: "inactive", then a normal close.
  json hidden = c->Call("presence.set", {{"panel_visible", false}});
  ASSERT_TRUE(hidden.contains("result")) << hidden.dump();
  ASSERT_TRUE(gw.WaitEnded(1));
  EXPECT_EQ(rig.States().back(), "inactive");
  EXPECT_EQ(gw.Ended()[0].second, 1000);

  // Shown again, then cut: "away" with the retry delay, and a dial again within the back-off band.
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(2));
  WaitDroplet(*c, "connected");
  const auto cut_at = std::chrono::steady_clock::now();
  gw.Latest()->Drop();
  json away = WaitDroplet(*c, "away");
  EXPECT_EQ(away["state"], "away") << away.dump();
  EXPECT_TRUE(away.contains("retry_in_ms")) << away.dump();
  if (away.contains("retry_in_ms")) {
    EXPECT_GE(away["retry_in_ms"].get<std::int64_t>(), 0);
    EXPECT_LE(away["retry_in_ms"].get<std::int64_t>(), 1500);
  }
  // A turn asked for while away waits in the queue and goes out on the new session.
  gw.Play({{R"({"type":"complete","id":"{id}","data":{"text":"back"}})"}});
  json queued = c->Call("chat.send", {{"text", "while away"}, {"via", "typed"}});
  ASSERT_TRUE(queued.contains("result")) << queued.dump();
  EXPECT_EQ(queued["result"]["state"], "queued");
  ASSERT_TRUE(gw.WaitPeers(3)) << d.Stderr();
  // The retry is at most 1.5 s away; the bound only catches a link that waited out a long back-off.
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 15s);
  auto late = TurnEvents(*c, queued["result"]["turn_id"].get<std::string>());
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late.back()["params"]["data"]["text"], "back");
  EXPECT_EQ(gw.FramesOf("message").back()["data"]["text"], "while away");
  WaitDroplet(*c, "connected");
  EXPECT_TRUE(gw.Violations().empty()) << gw.Violations().front();
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Stderr().find(rig.token), std::string::npos);
}

// Drafts through the real daemon: a turn's two WhatsApp drafts reach the face as draft.new and the
// status, a bless is checked in its order and answered before the events it causes, goes out as
// wa_send_draft without the unedited text and ends with draft.sent when the Companion confirms; with
// the link down a bless answers droplet_away and nothing happens; a discard sends cancel_draft.
TEST_F(DaemonTest, DraftsThroughTheDaemon) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  Daemon d(root_);
  const fs::path opened = OpenerStandIn(d, root_);  // the opener a card's row reaches
  // The picture hosts under their own names, for the video card's thumbnail.
  std::ofstream(root_ / "hosts.txt") << quiv::testcloud::HostMapText(*rig.cloud);
  const std::string thumb_url =
      "https://" + std::string(quiv::testcloud::PictureHosts::kVideoThumbs) + "/vi/abcdefghijk/hqdefault.jpg";
  quiv::testcloud::PicturesOf(*rig.cloud)
      .Put(thumb_url,
           {ReadAll(fs::path(QUIV_SOURCE_DIR) / "testing" / "pictures" / "photo.jpg"), "image/jpeg"});
  std::vector<std::string> args = rig.Args();
  args.insert(args.end(), {"--rig-hosts", (root_ / "hosts.txt").string()});
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"drafts.email", "drafts.whatsapp"}));
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(1)) << d.Stderr();
  WaitDroplet(*c, "connected");
  gw.On("config:wa_send_draft", [](const json& f) -> CompanionGateway::Script {
    const std::string id = f["data"]["draft_id"].get<std::string>();
    return {{R"({"type":"config_ack","id":")" + f["id"].get<std::string>() + R"("})",
             R"({"type":"wa_draft_sent","data":{"draft_id":")" + id + R"("}})"}};
  });
  const std::string draft =
      R"({"type":"wa_draft","data":{"draft_id":"%s","contact_name":"Bo","display_identity":"+44 7700 900123","contact_jid":"447700900123@s.whatsapp.net","message":"See you at six","status":"pending_approval"}})";
  auto wa = [&](const std::string& id) {
    std::string line = draft;
    line.replace(line.find("%s"), 2, id);
    return line;
  };
  gw.Play({{R"({"type":"tool","id":"{id}","data":{"name":"send_whatsapp","status":"executing"}})", wa("w1"),
            wa("w2"), R"({"type":"wa_draft","data":{"draft_id":"w3","message":"x","status":"sent"}})"},
           {R"({"type":"complete","id":"{id}","data":{"text":"Drafted."}})"}});
  json sent = c->Call("chat.send", {{"text", "tell Bo six"}, {"via", "typed"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  auto first = c->Event("draft.new");
  ASSERT_TRUE(first) << d.Stderr();
  EXPECT_EQ((*first)["params"]["data"]["draft"]["draft_id"], "w1");
  EXPECT_EQ((*first)["params"]["data"]["draft"]["recipient"]["name"], "Bo");
  EXPECT_EQ((*first)["params"]["data"]["draft"].dump().find("whatsapp.net"), std::string::npos);
  ASSERT_TRUE(c->Event("draft.new"));
  TurnEvents(*c, sent["result"]["turn_id"].get<std::string>());
  json list = c->Call("drafts.list")["result"]["drafts"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(c->Call("status.get")["result"]["drafts_pending"], 2);

  auto bless = [&](const std::string& id, const std::string& body, std::int64_t held) {
    return c->Call("drafts.bless",
                   {{"draft_id", id}, {"body", body}, {"gesture", {{"kind", "hold"}, {"held_ms", held}}}});
  };
  EXPECT_EQ(bless("w1", "See you at six", 799)["error"]["message"], "gesture_required");
  EXPECT_EQ(bless("w1", "See you at sixx", 900)["error"]["message"], "draft_changed");
  EXPECT_EQ(bless("nope", "x", 900)["error"]["message"], "draft_not_found");
  json from = c->Call("drafts.bless", {{"draft_id", "w1"},
                                       {"body", "See you at six"},
                                       {"gesture", {{"kind", "shortcut"}}},
                                       {"from_account_id", "a1"}});
  EXPECT_EQ(from["error"]["message"], "invalid params: only an email draft takes a From or a To")
      << from.dump();
  EXPECT_TRUE(gw.FramesOf("config").empty());
  c->events.clear();
  json blessed = bless("w1", "See you at six", 800);
  ASSERT_TRUE(blessed.contains("result")) << blessed.dump();
  for (const auto& e : c->events) EXPECT_NE(e.value("method", "").rfind("draft.", 0), 0u) << e.dump();
  auto done = c->Event("draft.sent");
  ASSERT_TRUE(done) << d.Stderr();
  EXPECT_EQ((*done)["params"]["data"]["draft_id"], "w1");
  auto cfg = gw.FramesOf("config");
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[0]["data"]["config_type"], "wa_send_draft");
  EXPECT_EQ(cfg[0]["data"]["contact_jid"], "447700900123@s.whatsapp.net");
  EXPECT_FALSE(cfg[0]["data"].contains("message")) << cfg[0].dump();
  EXPECT_EQ(c->Call("status.get")["result"]["drafts_pending"], 1);

  // The link down: the bless answers droplet_away and leaves the draft as it was.
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", false}}).contains("result"));
  ASSERT_TRUE(gw.WaitEnded(1));
  c->events.clear();
  json away = bless("w2", "See you at six", 900);
  EXPECT_EQ(away["error"]["message"], "droplet_away") << away.dump();
  EXPECT_EQ(away["error"]["data"]["retryable"], true) << away.dump();
  EXPECT_FALSE(c->Event("draft.failed", 300ms));
  EXPECT_EQ(c->Call("drafts.list")["result"]["drafts"][0]["state"], "pending");
  // A discard answers first, then draft.gone.
  c->events.clear();
  json discarded = c->Call("drafts.discard", {{"draft_id", "w2"}});
  ASSERT_TRUE(discarded.contains("result")) << discarded.dump();
  for (const auto& e : c->events) EXPECT_NE(e.value("method", ""), "draft.gone");
  auto gone = c->Event("draft.gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["params"]["data"]["reason"], "discarded");
  EXPECT_EQ(c->Call("status.get")["result"]["drafts_pending"], 0);
  json unknown = c->Call("notify.action", {{"notify_id", "drafts:x"}, {"action", "snooze"}});
  EXPECT_EQ(unknown["error"]["message"], "invalid params: unknown action") << unknown.dump();

  // Two drafts of a turn this node started, while the panel is hidden and no shell is attached: one
  // notice, counted as pending, delivered to the face that attaches next.
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(2)) << d.Stderr();
  WaitDroplet(*c, "connected");
  gw.Play({{R"({"type":"tool","id":"{id}","data":{"name":"send_whatsapp","status":"executing"}})"},
           {CompanionGateway::kHold},
           {wa("n1"), wa("n2")},
           {R"({"type":"complete","id":"{id}","data":{"text":"Two drafts."}})"}});
  json turn = c->Call("chat.send", {{"text", "two drafts"}, {"via", "typed"}});
  ASSERT_TRUE(turn.contains("result")) << turn.dump();
  ASSERT_TRUE(c->Event("stream.tool")) << d.Stderr();
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", false}}).contains("result"));
  auto watcher = Connect(d, ready, "cli");
  c.reset();
  for (int i = 0; i < 500 && watcher->Call("status.get")["result"]["presence"].value("face_attached", true);
       ++i)
    ::usleep(10000);
  EXPECT_EQ(gw.Continue(), 1);
  // The reply of the turn and the one notice of its two drafts wait.
  json pending;
  for (int i = 0; i < 1000; ++i) {
    pending = watcher->Call("status.get")["result"];
    if (pending.value("notify_pending", 0) == 2) break;
    ::usleep(10000);
  }
  EXPECT_EQ(pending["notify_pending"], 2) << pending.dump();
  EXPECT_EQ(pending["drafts_pending"], 2) << pending.dump();
  auto face = Connect(d, ready, "face");
  std::map<std::string, json> notices;
  for (int i = 0; i < 2; ++i) {
    auto notice = face->Event("notify");
    ASSERT_TRUE(notice) << d.Stderr();
    json data = (*notice)["params"]["data"];
    notices[data["kind"].get<std::string>()] = data;
  }
  json nd = notices["draft_ready"];
  EXPECT_EQ(nd["notify_id"], "drafts:n1");
  EXPECT_EQ(nd["target"], json({{"draft_id", "n1"}}));
  EXPECT_EQ(nd["actions"], json({"open", "dismiss"}));
  EXPECT_EQ(nd["copy_key"], "node.notify.draft_ready");
  EXPECT_EQ(nd["args"]["recipient"], "Bo");
  json reply = notices["companion_reply"];
  EXPECT_EQ(reply["target"], json({{"turn_id", turn["result"]["turn_id"]}})) << reply.dump();
  EXPECT_EQ(reply["args"], json({{"preview", "Two drafts."}}));
  EXPECT_FALSE(face->Event("notify", 300ms)) << "one notice for the two";
  EXPECT_EQ(face->Call("status.get")["result"]["notify_pending"], 0);
  EXPECT_TRUE(
      face->Call("notify.action", {{"notify_id", "drafts:n1"}, {"action", "dismiss"}}).contains("result"));

  // Comms: the droplet's status row while the Companion offers it; a QR pairing whose answer comes
  // before its events, whose status carries the QR and whose events never do; a code pairing whose
  // phone never reaches the log.
  gw.Greeting({{"lane_rates", json::object()}, {"node_features", {"comms_status"}}});
  rig.cloud->Script(
      "companion", "GET", "/api/comms/status",
      quiv::testcloud::Scripted::Always(
          200, {{"whatsapp", {{"line", "linked"}, {"here", true}}},
                {"mail", {{"state", "linked"}, {"mailboxes", {{{"state", "needs_sign_in"}}}}}}}));
  // The greeting with the feature comes with a new session.
  const std::size_t before = gw.Peers().size();
  ASSERT_TRUE(face->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  WaitDroplet(*face, "connected");
  if (gw.Peers().size() == before) {
    gw.Latest()->Drop();
    ASSERT_TRUE(gw.WaitPeers(before + 1)) << d.Stderr();
  }
  json comms;
  for (int i = 0; i < 200; ++i) {
    comms = face->Call("comms.get")["result"];
    if (comms.is_object() && comms["whatsapp"].value("state", "") == "linked") break;
    ::usleep(50000);
  }
  EXPECT_EQ(comms["whatsapp"]["state"], "linked") << comms.dump();
  EXPECT_EQ(comms["whatsapp"]["here"], true) << comms.dump();
  EXPECT_EQ(comms["mail"]["mailboxes"], 1) << comms.dump();
  EXPECT_EQ(comms["mail"]["needs_sign_in"], 1) << comms.dump();
  EXPECT_EQ(face->Call("comms.wa.pair", {{"door", "qr"}, {"phone", "+4477009004"}})["error"]["message"],
            "invalid params: door qr takes no phone");
  EXPECT_EQ(face->Call("comms.wa.pair", {{"door", "code"}})["error"]["message"],
            "invalid params: door code needs phone");
  EXPECT_EQ(face->Call("comms.wa.pair", {{"door", "code"}, {"phone", "12345"}})["error"]["message"],
            "phone_invalid");
  gw.On("config:wa_pair", [](const json& f) -> CompanionGateway::Script {
    return {{R"({"type":"config_ack","id":")" + f["id"].get<std::string>() + R"("})",
             R"({"type":"wa_qr","data":{"qr_code":"QR-TEXT-ONE"}})"}};
  });
  face->events.clear();
  json pair = face->Call("comms.wa.pair", {{"door", "qr"}});
  ASSERT_TRUE(pair.contains("result")) << pair.dump();
  for (const auto& e : face->events) EXPECT_NE(e.value("method", ""), "comms.wa.pair") << "before the answer";
  EXPECT_FALSE(pair["result"].contains("qr"));
  const std::string flow = pair["result"]["flow_id"].get<std::string>();
  json shown = json::object();
  for (int i = 0; i < 3 && shown.value("state", "") != "qr"; ++i) {
    auto ev = face->Event("comms.wa.pair");
    ASSERT_TRUE(ev) << d.Stderr();
    shown = (*ev)["params"]["data"];
    EXPECT_FALSE(shown.contains("qr")) << shown.dump();
  }
  EXPECT_EQ(shown["state"], "qr");
  json st = face->Call("comms.wa.pair.status", {{"flow_id", flow}})["result"];
  EXPECT_EQ(st["qr"], "QR-TEXT-ONE") << st.dump();
  EXPECT_EQ(face->Call("comms.wa.pair.status", {{"flow_id", "wa-000000000000"}})["error"]["message"],
            "flow_not_found");
  json code = face->Call("comms.wa.pair", {{"door", "code"}, {"phone", "+44 7700 900456"}});
  ASSERT_TRUE(code.contains("result")) << code.dump();
  EXPECT_EQ(code["result"]["flow_id"], flow);
  // The answer can come back before the gateway has read the config frame the daemon wrote.
  const auto last_config = [&gw]() -> std::string {
    auto frames = gw.FramesOf("config");
    return frames.empty() ? "" : frames.back()["data"].value("config_type", "");
  };
  for (int i = 0; i < 1000 && last_config() != "wa_pair_code"; ++i) ::usleep(10000);
  EXPECT_EQ(last_config(), "wa_pair_code");
  std::string logs = face->Call("diag.logs.tail", {{"lines", 500}})["result"]["lines"].dump();
  for (const std::string form : {"+44 7700 900456", "447700900456", "+447700900456"})
    EXPECT_EQ(logs.find(form), std::string::npos) << form;
  EXPECT_TRUE(face->Call("comms.wa.pair.cancel", {{"flow_id", flow}}).contains("result"));
  EXPECT_EQ(face->Call("comms.wa.pair.cancel", {{"flow_id", flow}})["error"]["message"], "flow_not_found");

  // A completed turn's answer cards: no link in them, a held row opens through the opener, a refused
  // address never reaches it.
  const std::string meta = R"json({"news_data":{"articles":[
      {"title":"Harbour opens","source":"Daily Post + 2 more","url":"https://news.example.com/harbour"},
      {"title":"Odd one","url":"javascript:alert(1)"}]},
    "search_sources":[{"title":"Tides","url":"https://tides.example.org/today"}],
    "entertainment_data":{"results":[{"title":"Harbour Lights","type":"movie","releaseYear":2001,"imdbRating":7.46}]},
    "youtube_data":{"videos":[{"title":"Harbour tour","duration":75,"video_id":"abcdefghijk"}]},
    "vault_brief":{"found":2,"lines":[{"source":"mail"}]},
    "tools_used":["web_search"]})json";
  gw.Play({{json{
      {"type", "complete"}, {"id", "{id}"}, {"data", {{"text", "News."}, {"metadata", json::parse(meta)}}}}
                .dump()}});
  json news_turn;
  for (int i = 0; i < 100; ++i) {
    news_turn = face->Call("chat.send", {{"text", "news please"}, {"via", "typed"}});
    if (news_turn.contains("result")) break;
    ::usleep(20000);
  }
  ASSERT_TRUE(news_turn.contains("result")) << news_turn.dump();
  const std::string news_id = news_turn["result"]["turn_id"].get<std::string>();
  auto news_events = TurnEvents(*face, news_id);
  ASSERT_FALSE(news_events.empty());
  json done_turn = news_events.back()["params"]["data"];
  ASSERT_EQ(done_turn["cards"].size(), 5u) << done_turn.dump();
  std::vector<std::string> kinds;
  for (const auto& card : done_turn["cards"]) kinds.push_back(card["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"watch", "video", "news", "sources", "vault"}));
  EXPECT_EQ(done_turn["cards"][2]["card_id"], "c3");
  EXPECT_EQ(done_turn["cards"].dump().find("https://"), std::string::npos) << done_turn.dump();
  json open = face->Call(
      "card.open", {{"turn_id", news_id}, {"card_id", "c3"}, {"item", 0}, {"click", {{"kind", "click"}}}});
  EXPECT_TRUE(open.contains("result")) << open.dump();
  std::string seen;
  for (int i = 0; i < 200 && seen.find("harbour") == std::string::npos; ++i) {
    seen = ReadAll(opened);
    ::usleep(10000);
  }
  EXPECT_NE(seen.find("https://news.example.com/harbour"), std::string::npos) << seen;
  // A refused address answers before the pacing of opens is asked.
  json refused = face->Call(
      "card.open", {{"turn_id", news_id}, {"card_id", "c3"}, {"item", 1}, {"click", {{"kind", "click"}}}});
  EXPECT_EQ(refused["error"]["message"], "not_found") << refused.dump();
  EXPECT_EQ(ReadAll(opened).find("javascript"), std::string::npos);
  // The video card's thumbnail is a ref the pictures engine serves from the thumbnail host.
  const json& video = done_turn["cards"][1];
  ASSERT_EQ(video["kind"], "video") << video.dump();
  const std::string thumb = video["items"][0].value("thumb", "");
  ASSERT_FALSE(thumb.empty()) << video.dump();
  json pic = face->Call("picture.get", {{"ref", thumb}, {"size", "card"}});
  ASSERT_TRUE(pic.contains("result")) << pic.dump().substr(0, 300);
  EXPECT_EQ(pic["result"]["mime"], "image/jpeg");
  EXPECT_GT(pic["result"]["width"].get<int>(), 0);
  EXPECT_EQ(quiv::testcloud::PicturesOf(*rig.cloud).Count(thumb_url), 1u);
  EXPECT_TRUE(gw.Violations().empty()) << gw.Violations().front();
  face.reset();
  watcher.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Stderr().find("447700900123"), std::string::npos);
}

// A thought draft through the real daemon, the test Companion gateway and the social socket: the
// Companion's draft to the friend, blessed here, claimed from the Companion, sealed and sent by the
// daemon's own direct-message engine to the friend, settled, and reported "sent" to the Companion.
TEST_F(DaemonTest, ThoughtDraftThroughTheTestCloud) {
  using namespace dm_e2e;
  CloudAccount rig(root_);
  ASSERT_TRUE(rig.ok()) << rig.cloud.addr.dump();
  CloudProgram& cloud = rig.cloud;
  ASSERT_TRUE(cloud.Post("/social/sync", {{"sync_timestamp", 1767225600000}}).value("ok", false));
  std::vector<std::string> args = rig.acct.args;
  args.insert(args.end(), {"--droplet-url", cloud.Url("companion_tls")});
  Daemon d(root_);
  const fs::path opened = OpenerStandIn(d, root_);  // the opener a saved turn's card row reaches
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  ASSERT_NO_FATAL_FAILURE(UnlockAndLink(*c, cloud, d));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected") << d.Stderr();
  const std::string granted = R"({"type":"draft_claim_result","data":{"draft_id":"th-1","granted":true}})";
  ASSERT_TRUE(cloud.Post("/companion/on", {{"type", "config:draft_claim"}, {"script", {{granted}}}})
                  .value("ok", false));
  const std::string draft =
      R"({"type":"thought_draft","data":{"draft_id":"th-1","recipient_id":"7","recipient_name":"Sam","message":"See you at the lake","client_send":true,"status":"pending_approval"}})";
  ASSERT_TRUE(
      cloud
          .Post("/companion/play",
                {{"script",
                  {{R"({"type":"tool","id":"{id}","data":{"name":"send_thought","status":"executing"}})",
                    draft},
                   {R"({"type":"complete","id":"{id}","data":{"text":"Drafted for Sam."}})"}}}})
          .value("ok", false));
  json sent = c->Call("chat.send", {{"text", "tell Sam about the lake"}, {"via", "typed"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  auto fresh = c->Event("draft.new");
  ASSERT_TRUE(fresh) << d.Stderr();
  EXPECT_EQ((*fresh)["params"]["data"]["draft"]["channel"], "thought");
  EXPECT_EQ((*fresh)["params"]["data"]["draft"]["recipient"]["name"], "Sam");
  json blessed = c->Call("drafts.bless", {{"draft_id", "th-1"},
                                          {"body", "See you at the lake"},
                                          {"gesture", {{"kind", "hold"}, {"held_ms", 900}}}});
  ASSERT_TRUE(blessed.contains("result")) << blessed.dump();
  auto done = c->Event("draft.sent", 15s);
  ASSERT_TRUE(done) << d.Stderr();
  EXPECT_EQ((*done)["params"]["data"]["draft_id"], "th-1");
  // The draft's frames, without the Stream's mirror of the message it sent.
  json config = json::array();
  for (int i = 0; i < 500; ++i) {
    config = json::array();
    json frames = cloud.Post("/companion/frames", {{"type", "config"}})["frames"];
    if (frames.is_array())
      for (const auto& f : frames)
        if (f["data"].value("config_type", "") != "stream_event") config.push_back(f);
    if (!config.empty() && config.back()["data"]["config_type"] == "send_thought_draft") break;
    ::usleep(20000);
  }
  ASSERT_TRUE(config.is_array() && config.size() >= 2) << config.dump();
  EXPECT_EQ(config[config.size() - 2]["data"], json({{"config_type", "draft_claim"}, {"draft_id", "th-1"}}));
  json report = config.back()["data"];
  EXPECT_EQ(report["config_type"], "send_thought_draft");
  EXPECT_EQ(report["status"], "sent") << report.dump();
  EXPECT_EQ(report["recipient_id"], "7");
  EXPECT_FALSE(report.contains("message")) << "an unedited draft sends no text back";
  EXPECT_FALSE(report.value("message_id", "").empty()) << report.dump();
  EXPECT_EQ(c->Call("status.get")["result"]["drafts_pending"], 0);
  json logs = c->Call("diag.logs.tail", {{"lines", 500}})["result"]["lines"];
  EXPECT_EQ(logs.dump().find("See you at the lake"), std::string::npos);

  // The friend answers: dm.received, and the notifier's notice of it for the face.
  ASSERT_TRUE(cloud
                  .Post("/dm/pulse", {{"from", "7"},
                                      {"to", rig.acct.atom},
                                      {"text", "lake it is"},
                                      {"message_id", "6001"},
                                      {"timestamp", "2026-01-01T00:00:01Z"}})
                  .value("ok", false));
  ASSERT_EQ(Received(*c, "6001", 1), 1u) << d.Stderr();
  json nd = json::object();
  for (int i = 0; i < 3 && nd.value("kind", "") != "dm"; ++i) {  // the turn's own reply notice first
    auto notice = c->Event("notify");
    ASSERT_TRUE(notice) << d.Stderr();
    nd = (*notice)["params"]["data"];
  }
  EXPECT_EQ(nd["kind"], "dm") << nd.dump();
  EXPECT_EQ(nd["copy_key"], "node.notify.dm");
  EXPECT_TRUE(nd["target"].contains("thread_id")) << nd.dump();
  EXPECT_FALSE(nd["args"].value("name", "").empty()) << nd.dump();

  // The program names its picture hosts and the host map a daemon would be started with.
  json hosts = cloud.Get("/pictures/hosts");
  EXPECT_EQ(hosts["video_thumbs"], "i.ytimg.test") << hosts.dump();
  EXPECT_EQ(hosts["movie_images"], "image.tmdb.test");
  EXPECT_NE(hosts.value("map", "").find("i.ytimg.test 127.0.0.1:"), std::string::npos) << hosts.dump();

  // A saved turn from the Companion's history: its cards are built as a live turn's, without a link.
  // Its video row still opens (the watch page is made here from the id, not taken from the bag); a
  // news row's address came from the bag and is not held for a saved turn, so it never opens.
  json saved = cloud.Post("/dm/row", {{"from", "1"},
                                      {"to", rig.acct.atom},
                                      {"text", "Here is the news."},
                                      {"message_id", "6100"},
                                      {"timestamp", "2026-01-01T00:00:02Z"}});
  ASSERT_TRUE(saved.contains("row")) << saved.dump();
  json row = saved["row"];
  row["pulse_metadata"] = {
      {"youtube_data", {{"videos", {{{"title", "Harbour walk"}, {"video_id", "abcdefghijk"}}}}}},
      {"news_data",
       {{"articles",
         {{{"title", "Harbour opens"}, {"url", "https://news.example.com/harbour"}},
          {{"title", "Odd one"}, {"url", "javascript:alert(1)"}}}}}}};
  ASSERT_TRUE(cloud.Post("/dm/history", {{"peer", "1"}, {"rows", {row}}}).value("ok", false));
  json turns = c->Call("chat.history")["result"]["turns"];
  json past;
  for (const auto& t : turns)
    if (t.value("turn_id", "") == "srv_6100") past = t;
  ASSERT_TRUE(past.is_object()) << turns.dump();
  ASSERT_EQ(past["cards"].size(), 2u) << past.dump();
  EXPECT_EQ(past["cards"][0]["kind"], "video");
  EXPECT_EQ(past["cards"][0]["items"][0]["openable"], true) << past.dump();
  EXPECT_EQ(past["cards"][1]["kind"], "news");
  EXPECT_FALSE(past["cards"][1]["items"][0].contains("openable")) << past.dump();
  EXPECT_EQ(past["cards"].dump().find("https://"), std::string::npos) << past.dump();
  const std::string video_card = past["cards"][0]["card_id"].get<std::string>();
  const std::string news_card = past["cards"][1]["card_id"].get<std::string>();
  auto open_past = [&](const std::string& card_id, int item) {
    return c->Call(
        "card.open",
        {{"turn_id", "srv_6100"}, {"card_id", card_id}, {"item", item}, {"click", {{"kind", "click"}}}});
  };
  // The bag's addresses of a saved turn never reach the opener, the good one nor the refused one.
  for (int item : {0, 1}) {
    json refused = open_past(news_card, item);
    EXPECT_EQ(refused["error"]["message"], "not_found") << item << ": " << refused.dump();
  }
  json watch = open_past(video_card, 0);
  EXPECT_TRUE(watch.contains("result")) << watch.dump();
  std::string seen;
  for (int i = 0; i < 200 && seen.find("abcdefghijk") == std::string::npos; ++i) {
    seen = ReadAll(opened);
    ::usleep(10000);
  }
  EXPECT_NE(seen.find("https://www.youtube.com/watch?v=abcdefghijk"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("harbour"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("javascript"), std::string::npos) << seen;

  // A banner's reply to a thread that names no conversation is the caller's mistake.
  json nowhere = c->Call("notify.reply", {{"thread_id", "general"}, {"text", "on my way"}});
  EXPECT_EQ(nowhere["error"]["code"], -32602) << nowhere.dump();
  // A banner's reply refused with the key locked: the refusal, and the notifier's notice of it.
  ASSERT_EQ(c->Call("key.lock")["result"]["key"]["state"], "locked");
  json locked = c->Call("notify.reply", {{"thread_id", "7"}, {"text", "on my way"}});
  EXPECT_EQ(locked["error"]["data"]["reason"], "key_locked") << locked.dump();
  json failed = json::object();
  for (int i = 0; i < 4 && failed.value("copy_key", "").rfind("node.notify.reply_failed.", 0) != 0; ++i) {
    auto notice = c->Event("notify");
    ASSERT_TRUE(notice) << d.Stderr();
    failed = (*notice)["params"]["data"];
  }
  EXPECT_EQ(failed["copy_key"], "node.notify.reply_failed.locked") << failed.dump();
  EXPECT_EQ(failed["target"]["thread_id"], "7");
  EXPECT_EQ(c->Call("diag.logs.tail", {{"lines", 500}})["result"]["lines"].dump().find("on my way"),
            std::string::npos);
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// The Stream through the real daemon and the test Companion gateway: a thought waits in the outbox
// while the link is down and survives a SIGKILL, goes out as one stream_event frame once the panel
// brings the link up, and the gateway's answers decide its fate; the outbox file is 0600 and empties
// as rows are kept.
TEST_F(DaemonTest, StreamPostsThroughTheDaemon) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  const fs::path outbox = root_ / "c" / "stream-outbox.json";
  auto stream_frames = [&gw] {
    std::vector<json> out;
    for (const auto& f : gw.FramesOf("config"))
      if (f["data"].value("config_type", "") == "stream_event") out.push_back(f);
    return out;
  };
  std::string waiting, first_file;
  {
    Daemon d(root_);
    d.Start(kTestBuild, rig.Args());
    json ready = d.Ready();
    ASSERT_TRUE(ready.is_object()) << d.Stderr();
    auto c = Connect(d, ready, "face");
    EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
                ::testing::Contains("stream_post"));
    // The link is down (no panel): the thought waits on this laptop.
    json q = c->Call("stream.post", {{"text", "a thought that waits"}, {"via", "voice"}});
    ASSERT_TRUE(q.contains("result")) << q.dump();
    EXPECT_EQ(q["result"]["state"], "queued");
    waiting = q["result"]["post_id"].get<std::string>();
    EXPECT_EQ(c->Call("stream.post", {{"text", "x"}, {"via", "shouted"}})["error"]["code"], -32602);
    EXPECT_EQ(c->Call("stream.post", {{"text", ""}, {"via", "typed"}})["error"]["code"], -32602);
    first_file = ReadAll(outbox);
    ASSERT_NE(first_file.find(waiting), std::string::npos);
    EXPECT_EQ(fs::status(outbox).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    d.Signal(SIGKILL);
    d.Wait();
  }
  // After the kill the file parses and the row is still there.
  gw.On("config:stream_event",
        [](const json&) -> CompanionGateway::Script { return {{R"({"type":"config_ack","id":"{{id}}"})"}}; });
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(1)) << d.Stderr();
  auto kept = c->Event("stream.kept", 15s);
  ASSERT_TRUE(kept) << d.Stderr();
  EXPECT_EQ((*kept)["params"]["data"], (json{{"post_id", waiting}, {"state", "kept"}, {"kind", "reflect"}}));
  auto frames = stream_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["id"].get<std::string>().rfind("sp-", 0), 0u);
  EXPECT_EQ(frames[0]["data"]["type"], "voice_journal");
  EXPECT_EQ(frames[0]["data"]["dedupe_key"], waiting);

  // Posted on the live link: one frame, kept; the same text again is the same post and no frame.
  json p = c->Call("stream.post", {{"text", "a <new> & fresh thought"}, {"via", "typed"}});
  ASSERT_TRUE(p.contains("result")) << p.dump();
  const std::string id = p["result"]["post_id"].get<std::string>();
  kept = c->Event("stream.kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["params"]["data"]["post_id"], id);
  json again = c->Call("stream.post", {{"text", "a <new> & fresh thought"}, {"via", "typed"}});
  EXPECT_EQ(again["result"]["post_id"], id) << again.dump();
  EXPECT_EQ(again["result"]["state"], "sent");
  frames = stream_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[1]["data"]["payload"].get<std::string>().find("a <new> & fresh thought"),
            std::string::npos);
  EXPECT_EQ(ReadAll(outbox).find(id), std::string::npos);

  // The droplet turns a row away: refused, and the row leaves the file.
  gw.On("config:stream_event", [](const json&) -> CompanionGateway::Script {
    return {
        {R"({"type":"error","id":"{{id}}","data":{"code":"config_error","message":"This laptop may only add your own quivlets and the messages it sent to your Stream."}})"}};
  });
  json r = c->Call("stream.post", {{"text", "turned away"}, {"via", "typed"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  kept = c->Event("stream.kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["params"]["data"]["state"], "refused");
  EXPECT_EQ((*kept)["params"]["data"]["problem"]["reason"], "invalid_state");
  EXPECT_EQ(ReadAll(outbox), R"({"version":1,"atom_id":")" + rig.user + R"(","rows":[]})");
  c.reset();
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(), 0);

  // 500 thoughts wait with the link down (the daemon's own first row, under 500 keys): the 501st is
  // turned away "offline" and none of the 500 is lost.
  json file = json::parse(first_file);
  ASSERT_EQ(file["rows"].size(), 1u) << first_file;
  const json row = file["rows"][0];
  file["rows"] = json::array();
  for (int i = 0; i < 500; ++i) {
    json r = row;
    r["key"] = r["ev"]["dedupe_key"] = waiting + "-" + std::to_string(i);
    file["rows"].push_back(std::move(r));
  }
  std::ofstream(outbox, std::ios::trunc) << file.dump();
  {
    Daemon full(root_);
    full.Start(kTestBuild, rig.Args());
    json up = full.Ready();
    ASSERT_TRUE(up.is_object()) << full.Stderr();
    auto fc = Connect(full, up, "face");
    json over = fc->Call("stream.post", {{"text", "one too many"}, {"via", "typed"}});
    EXPECT_EQ(over["error"]["message"], "offline") << over.dump();
    EXPECT_EQ(json::parse(ReadAll(outbox))["rows"].size(), 500u);
    fc.reset();
    full.Signal(SIGTERM);
    EXPECT_EQ(full.Wait(), 0);
  }

  // The cloud Companion without the Stream's feature: the Stream is read-only on this laptop.
  fs::remove(outbox);
  rig.cloud->state().With([&](quiv::testcloud::Data& data) { data.accounts[rig.user].droplet = {}; });
  std::vector<std::string> args = rig.Args();
  args.insert(args.end(), {"--companion-url", rig.cloud->Url("companion", true)});
  Daemon ro(root_);
  ro.Start(kTestBuild, args);
  json up = ro.Ready();
  ASSERT_TRUE(up.is_object()) << ro.Stderr();
  auto rc = Connect(ro, up, "face");
  ASSERT_TRUE(rc->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  json st = WaitDroplet(*rc, "connected");
  ASSERT_EQ(st["cloud"], true) << st.dump();
  json refused = rc->Call("stream.post", {{"text", "from the cloud"}, {"via", "typed"}})["error"];
  EXPECT_EQ(refused["code"], -32000);
  EXPECT_EQ(refused["message"], "not_available_yet");
  EXPECT_EQ(refused["data"]["message"],
            "your Stream can be read from this laptop, but a thought is put down from your phone or your "
            "own droplet");
  EXPECT_EQ(stream_frames().size(), 3u);
  rc.reset();
  ro.Signal(SIGTERM);
  EXPECT_EQ(ro.Wait(), 0);
}

// A direct message sent through the real daemon is mirrored to the Stream as one stream_event frame
// naming the friend, and its words never reach the outbox file, also after a restart; on the cloud
// Companion, which lacks the Stream's feature, nothing is mirrored.
TEST_F(DaemonTest, StreamMirrorsSentMessages) {
  using namespace dm_e2e;
  CloudAccount rig(root_);
  ASSERT_TRUE(rig.ok()) << rig.cloud.addr.dump();
  CloudProgram& cloud = rig.cloud;
  ASSERT_TRUE(cloud.Post("/social/sync", {{"sync_timestamp", 1767225600000}}).value("ok", false));
  // A friend row the mirror keeps, and two it skips (an id that is not a number, a name of the wrong type).
  ASSERT_TRUE(cloud
                  .Post("/state/friends", {{"rows",
                                            {{{"id", 7}, {"nickname", "Sam"}, {"username", "sam"}},
                                             {{"id", "sam-two"}, {"nickname", "Not Sam"}},
                                             {{"id", 8}, {"nickname", 12}, {"username", "eight"}}}}})
                  .value("ok", false));
  const std::string ack = R"({"type":"config_ack","id":"{{id}}"})";
  ASSERT_TRUE(
      cloud.Post("/companion/on", {{"type", "config:stream_event"}, {"script", {{ack}}}}).value("ok", false));
  const fs::path outbox = root_ / "c" / "stream-outbox.json";
  auto stream_frames = [&cloud] {
    std::vector<json> out;
    json frames = cloud.Post("/companion/frames", {{"type", "config"}})["frames"];
    if (frames.is_array())
      for (const auto& f : frames)
        if (f["data"].value("config_type", "") == "stream_event") out.push_back(f);
    return out;
  };
  const std::string body = "meet me by the old mill at noon";
  struct Case {
    const char* name;
    const char* flag;
    bool mirrored;
  };
  const Case cases[] = {{"the droplet", "--droplet-url", true},
                        {"the cloud Companion", "--companion-url", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = rig.acct.args;
    args.insert(args.end(), {tc.flag, cloud.Url("companion_tls")});
    Daemon d(root_);
    d.Start(kTestBuild, args);
    json ready = d.Ready();
    ASSERT_TRUE(ready.is_object()) << d.Stderr();
    auto c = Connect(d, ready, "face");
    if (&tc == cases) {
      ASSERT_NO_FATAL_FAILURE(UnlockAndLink(*c, cloud, d));
    } else {  // the key was kept at the first run
      ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
      std::string state;
      for (int i = 0; i < 1000 && (state = LinkState(*c)) != "open"; ++i) ::usleep(20000);
      ASSERT_EQ(state, "open") << d.Stderr();
    }
    ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected") << d.Stderr();
    const size_t before = stream_frames().size();
    json sent =
        c->Call("dm.send", {{"thread_id", "7"}, {"client_id", std::string("c-") + tc.flag}, {"text", body}});
    ASSERT_TRUE(sent.contains("result")) << sent.dump();
    if (tc.mirrored) {
      auto kept = c->Event("stream.kept", 15s);
      ASSERT_TRUE(kept) << d.Stderr();
      EXPECT_EQ((*kept)["params"]["data"]["kind"], "dm_mirror");
      EXPECT_EQ((*kept)["params"]["data"]["state"], "kept");
      auto frames = stream_frames();
      ASSERT_EQ(frames.size(), before + 1);
      const json& ev = frames.back()["data"];
      EXPECT_EQ(ev["source"], "quivlets_dm");
      EXPECT_EQ(ev["type"], "message_out");
      EXPECT_EQ(ev["summary"], "you sent to Sam \u2014 " + body);
      EXPECT_EQ(ev["dedupe_key"].get<std::string>().rfind("dm:", 0), 0u) << ev.dump();
    } else {
      EXPECT_EQ(c->Call("stream.post", {{"text", "a thought"}, {"via", "typed"}})["error"]["message"],
                "not_available_yet");
      // The mirror would have gone out by now: the same wait the droplet's case needed, several times over.
      ::usleep(1500000);
      EXPECT_EQ(stream_frames().size(), before);
    }
    EXPECT_EQ(ReadAll(outbox).find(body), std::string::npos);
    json logs = c->Call("diag.logs.tail", {{"lines", 500}})["result"]["lines"];
    EXPECT_EQ(logs.dump().find(body), std::string::npos);
    c.reset();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
    // After the stop the file still never held the words.
    EXPECT_EQ(ReadAll(outbox).find(body), std::string::npos);
  }
}

// Where the daemon dials: the cloud Companion of --companion-url for an account without a droplet,
// and never a droplet's plain address off this machine (the session would travel in the clear).
// A voice turn through the real daemon, in cloud mode: the verified shell is asked for the
// microphone, streams 100 ms chunks, and the words the speech proxy heard reach the Companion as a
// "voice" message after "sent". The shell leaving mid-talk fails the next talk with mic_unavailable.
TEST_F(DaemonTest, VoiceTurnThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.transcript = "turn on the kitchen lights"; });
  auto& gw = rig.gw();
  const fs::path shell = InstallShell(root_);
  Daemon d(root_);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected") << d.Stderr();
  auto shell_conn = std::make_unique<Relay>(shell, socket);
  ASSERT_TRUE(shell_conn->conn && shell_conn->conn->ok());
  Conn& sh = *shell_conn->conn;
  ASSERT_TRUE(sh.Hello(Token(fs::path(socket).parent_path()), "face").contains("result"));

  // talk.start waits for the shell's answer; the shell hears the request as an event.
  auto start = std::async(std::launch::async, [&] { return c->Call("talk.start", {{"trigger", "button"}}); });
  auto asked = sh.Event("talk.capture");
  ASSERT_TRUE(asked) << d.Stderr();
  const std::string id = (*asked)["params"]["data"]["talk_id"];
  EXPECT_EQ((*asked)["params"]["data"]["op"], "start");
  // Only the verified shell reports the capture.
  Conn other(socket);
  ASSERT_TRUE(other.Hello(Token(fs::path(socket).parent_path()), "face").contains("result"));
  EXPECT_EQ(other.Call(
                "talk.capture.status",
                {{"talk_id", id}, {"state", "started"}, {"authorization", "authorized"}})["error"]["message"],
            "peer_not_trusted");
  json st = sh.Call("talk.capture.status",
                    {{"talk_id", id}, {"state", "started"}, {"authorization", "authorized"}});
  ASSERT_TRUE(st.contains("result")) << st.dump();
  json started = start.get();
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_EQ(started["result"]["talk_id"], id);
  EXPECT_EQ(started["result"]["mode"], "sarvam");
  std::string pcm;
  for (int i = 0; i < 1600; ++i) {
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 32) * 500 - 8000));
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>(v >> 8));
  }
  for (int seq = 0; seq < 10; ++seq) {
    json r = sh.Call("talk.capture.chunk", {{"talk_id", id}, {"seq", seq}, {"pcm", Base64(pcm)}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  EXPECT_EQ(
      sh.Call("talk.capture.chunk", {{"talk_id", id}, {"seq", 11}, {"pcm", "AQ=="}})["error"]["message"],
      "invalid params: pcm must be base64 of 16-bit samples");
  ASSERT_TRUE(c->Call("talk.stop", {{"talk_id", id}}).contains("result"));
  std::vector<std::string> states;
  std::string turn;
  for (int i = 0; i < 6 && (states.empty() || states.back() != "sent"); ++i) {
    auto e = c->Event("talk.state");
    ASSERT_TRUE(e) << d.Stderr();
    states.push_back((*e)["params"]["data"]["state"]);
    turn = (*e)["params"]["data"].value("turn_id", "");
  }
  EXPECT_EQ(states, (std::vector<std::string>{"listening", "transcribing", "sending", "sent"}));
  ASSERT_FALSE(turn.empty());
  for (int i = 0; i < 500 && gw.FramesOf("message").empty(); ++i) ::usleep(10000);
  auto messages = gw.FramesOf("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["id"], turn);
  EXPECT_EQ(messages[0]["data"]["text"], "turn on the kitchen lights");
  EXPECT_EQ(rig.cloud->Requests("api", "/api/ai/proxy/transcribe").size(), 1u);

  // The shell goes away mid-talk: the talk fails mic_unavailable.
  auto again = std::async(std::launch::async, [&] { return c->Call("talk.start", {{"trigger", "button"}}); });
  auto asked2 = sh.Event("talk.capture");
  ASSERT_TRUE(asked2);
  EXPECT_EQ((*asked2)["params"]["data"]["op"], "stop");  // the first talk's microphone
  asked2 = sh.Event("talk.capture");
  ASSERT_TRUE(asked2);
  EXPECT_EQ((*asked2)["params"]["data"]["op"], "start");
  const std::string id2 = (*asked2)["params"]["data"]["talk_id"];
  ASSERT_TRUE(sh.Call("talk.capture.status",
                      {{"talk_id", id2}, {"state", "started"}, {"authorization", "authorized"}})
                  .contains("result"));
  ASSERT_TRUE(again.get().contains("result"));
  shell_conn.reset();
  std::optional<json> failed;
  for (int i = 0; i < 4; ++i) {
    failed = c->Event("talk.state");
    if (!failed || (*failed)["params"]["data"]["state"] != "listening") break;
  }
  ASSERT_TRUE(failed) << d.Stderr();
  EXPECT_EQ((*failed)["params"]["data"]["state"], "failed");
  EXPECT_EQ((*failed)["params"]["data"]["problem"]["reason"], "mic_unavailable");
  // The local mode needs the model first.
  EXPECT_EQ(c->Call("talk.mode.set", {{"mode", "local"}})["error"]["data"]["reason"], "model_missing");
  EXPECT_EQ(c->Call("talk.model.status")["result"]["model_id"], "stt-en-us-fixtures");
}

// Reading aloud through the real daemon, played on the default ALSA device, which the daemon's
// .asoundrc makes a file sink: a 3-chunk text plays its three clips in order between one "speaking"
// and one "idle"; the 11th reading in a minute is rate_limited; with read-aloud on, a reply to this
// laptop's chat.send is read and another device's is only remembered; a refused chosen voice falls
// back to the default voice for 120 s and a later success clears it.
TEST_F(DaemonTest, ReadAloudThroughTheDaemon) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  const fs::path sink = root_ / "speaker.raw";
  std::ofstream(root_ / ".asoundrc") << "pcm.!default { type file; slave.pcm \"null\"; file \"| cat >> "
                                     << sink.string() << "\"; format \"raw\" }\n";
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected") << d.Stderr();
  // The states of one reading, "speaking" then "idle"; the idle's problem, if any.
  auto reading = [&](const std::string& label) -> json {
    auto a = c->Event("speak.state", 30s);
    auto b = c->Event("speak.state", 30s);
    if (!a || !b) return "missing";
    if ((*a)["params"]["data"] != json{{"state", "speaking"}, {"turn_id", label}})
      return (*a)["params"]["data"];
    if ((*b)["params"]["data"]["state"] != "idle" || (*b)["params"]["data"]["turn_id"] != label)
      return (*b)["params"]["data"];
    return (*b)["params"]["data"].value("problem", json("ok"));
  };
  auto speech = [&] { return rig.cloud->Requests("api", "/api/ai/proxy/speech"); };

  const std::string text =
      std::string(1500, 'a') + ". " + std::string(1500, 'b') + ". " + std::string(1500, 'c') + ".";
  ASSERT_TRUE(c->Call("speak.read", {{"text", text}, {"source", "test"}}).contains("result"));
  EXPECT_EQ(reading("read"), "ok") << d.Stderr();
  EXPECT_EQ(speech().size(), 3u);
  // Each clip is 10 ms per character of its chunk, every sample the chunk's first letter.
  const std::string got = ReadAll(sink);
  const std::size_t clip = 1501 * 160 * 2;
  ASSERT_EQ(got.size(), 3 * clip);
  for (std::size_t i = 0; i < 3; ++i) {
    std::string want;
    for (std::size_t k = 0; k < clip / 2; ++k) want += std::string{static_cast<char>('a' + i), '\0'};
    EXPECT_EQ(got.substr(i * clip, clip) == want, true) << i;
  }
  // Bad input, then the reading limit (the refused turn counted as one of the ten).
  EXPECT_EQ(c->Call("speak.read")["error"]["code"], -32602);
  EXPECT_EQ(c->Call("speak.read", {{"turn_id", "t-unknown"}})["error"]["message"],
            "invalid params: speak: the daemon does not hold that turn");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(c->Call("speak.read", {{"text", "x"}}).contains("result")) << i;
  json limited = c->Call("speak.read", {{"text", "x"}});
  EXPECT_EQ(limited["error"]["code"], -32000);
  EXPECT_EQ(
      limited["error"]["data"],
      (json{{"reason", "rate_limited"}, {"message", "too many readings in a minute"}, {"retryable", true}}));
  EXPECT_EQ(c->Call("speak.stop")["result"], json::object());
  for (auto e = c->Event("speak.state", 2s); e; e = c->Event("speak.state", 500ms)) {
  }
  EXPECT_EQ(c->Call("speak.preview",
                    {{"voice", {{"provider", "groq"}, {"voice", "not a voice!"}}}})["error"]["code"],
            -32602);
  ASSERT_TRUE(c->Call("speak.preview", {{"voice", {{"provider", "groq"}}}}).contains("result"));
  EXPECT_EQ(reading("preview"), "ok");
  EXPECT_EQ(json::parse(speech().back().body).value("provider", ""), "groq");

  // Read-aloud on: another device's reply is remembered, this laptop's is read.
  EXPECT_EQ(c->Call("speak.set", {{"enabled", true}})["result"]["enabled"], true);
  gw.DefaultScript({{R"({"type":"progress","id":"{id}","data":{"stage":"thinking"}})"},
                    {R"({"type":"complete","id":"{id}","data":{"text":"**Sure**, done."}})"}});
  ASSERT_TRUE(gw.Send(R"({"type":"complete","id":"dev2-turn","data":{"text":"From the phone."}})"));
  ASSERT_TRUE(c->Event("stream.complete"));
  auto send = [&](const std::string& words) -> std::string {
    json sent;
    for (int i = 0; i < 100; ++i) {  // the turn before ends its completion guard first
      sent = c->Call("chat.send", {{"text", words}, {"via", "typed"}});
      if (sent.contains("result")) break;
    }
    return sent.contains("result") ? sent["result"]["turn_id"].get<std::string>() : sent.dump();
  };
  const std::string turn = send("hi there");
  EXPECT_EQ(reading(turn), "ok") << turn;
  ASSERT_TRUE(c->Call("diag.sim", {{"action", "advance_clock"}, {"seconds", 61}}).contains("result"));
  ASSERT_TRUE(c->Call("speak.read", {{"turn_id", "dev2-turn"}}).contains("result"));
  EXPECT_EQ(reading("dev2-turn"), "ok");
  EXPECT_EQ(d.Stderr().find("From the phone"), std::string::npos);  // no words in the log

  // The chosen voice is refused: the default voice reads, and for 120 s the chosen one is not asked.
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.refused_voices.insert("anushka"); });
  ASSERT_TRUE(c->Call("settings.set",
                      {{"patch", {{"read_aloud_voice", {{"provider", "groq"}, {"voice", "anushka"}}}}}})
                  .contains("result"));
  auto asked_chosen = [&] {
    std::size_t n = 0;
    for (const auto& e : speech()) n += e.body.find("\"anushka\"") != std::string::npos;
    return n;
  };
  EXPECT_EQ(reading(send("one")), "ok");
  EXPECT_EQ(asked_chosen(), 1u);
  EXPECT_EQ(json::parse(speech().back().body).value("voice", ""), "");
  EXPECT_EQ(c->Call("status.get")["result"]["speak"]["voice_fallback"], true);
  EXPECT_EQ(reading(send("two")), "ok");
  EXPECT_EQ(asked_chosen(), 1u);
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.refused_voices.clear(); });
  ASSERT_TRUE(c->Call("diag.sim", {{"action", "advance_clock"}, {"seconds", 121}}).contains("result"));
  EXPECT_EQ(reading(send("three")), "ok");
  EXPECT_EQ(asked_chosen(), 2u);
  EXPECT_FALSE(c->Call("status.get")["result"]["speak"].contains("voice_fallback"));
  // Read-aloud off stops and reads nothing more.
  EXPECT_EQ(c->Call("speak.set", {{"enabled", false}})["result"]["enabled"], false);
  const std::size_t before = speech().size();
  send("four");
  for (int i = 0; i < 50 && !c->Event("stream.complete", 100ms); ++i) {
  }
  EXPECT_EQ(speech().size(), before);
}

// Figures: the time from speak.read to the first sample in the ALSA sink (median, p99 over 30
// readings) against the test cloud's speech round trip alone for the same text, in the same run.
TEST_F(DaemonTest, DISABLED_ReadAloudFigures) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  const fs::path sink = root_ / "speaker.raw";
  std::ofstream(root_ / ".asoundrc") << "pcm.!default { type file; slave.pcm \"null\"; file \"| cat >> "
                                     << sink.string() << "\"; format \"raw\" }\n";
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  quiv::egress::Options eo;
  eo.extra_roots_pem = rig.cloud->CaPem();
  quiv::apivell::Client api(rig.cloud->Url("api", true), std::make_shared<quiv::egress::HttpClient>(eo));
  const std::string text = "Here is the answer you asked for, read aloud in one short piece.";
  auto size = [&] { return fs::exists(sink) ? fs::file_size(sink) : std::uintmax_t{0}; };
  std::vector<double> first, trip;
  for (int i = 0; i < 30; ++i) {
    if (i > 0 && i % 10 == 0)
      ASSERT_TRUE(c->Call("diag.sim", {{"action", "advance_clock"}, {"seconds", 61}}).contains("result"));
    auto t0 = std::chrono::steady_clock::now();
    auto got = api.SpeechAs(quiv::base::Context::Background(), rig.token, text, std::nullopt);
    trip.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(got);
    const std::uintmax_t before = size();
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->Call("speak.read", {{"text", text}}).contains("result"));
    while (size() == before && std::chrono::steady_clock::now() - t0 < 10s) ::usleep(200);
    first.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(c->Event("speak.state", 10s));
  }
  auto pct = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  std::printf(
      "first sample after speak.read: median %.2f ms, p99 %.2f ms; speech round trip alone: median "
      "%.2f ms, p99 %.2f ms; ratio of medians %.2f\n",
      pct(first, 0.5), pct(first, 0.99), pct(trip, 0.5), pct(trip, 0.99), pct(first, 0.5) / pct(trip, 0.5));
}

// A wake model folder: the six files the daemon checks (the listener that reads them is the shell's).
fs::path WakeBundle(const fs::path& root) {
  fs::path dir = root / "wake";
  for (const char* f : {"kws/encoder-epoch-12-avg-2-chunk-16-left-64.int8.onnx",
                        "kws/decoder-epoch-12-avg-2-chunk-16-left-64.onnx",
                        "kws/joiner-epoch-12-avg-2-chunk-16-left-64.int8.onnx", "kws/tokens.txt",
                        "kws/bpe.model", "vad/silero_vad.onnx"}) {
    fs::create_directories((dir / f).parent_path());
    std::ofstream(dir / f) << "model";
  }
  return dir;
}

// The wake phrase through the real daemon: the verified shell reports listening, says the phrase was
// heard, streams the utterance as a talk and ends it on silence; the Companion gets the words without
// the phrase. A bare "show me" opens the canvas and sends nothing; the shell leaving pauses the wake
// word.
TEST_F(DaemonTest, WakePhraseThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  rig.cloud->state().With(
      [](quiv::testcloud::Data& d) { d.transcript = "Hey Alpha, turn on the kitchen lights"; });
  auto& gw = rig.gw();
  const fs::path shell = InstallShell(root_);
  Daemon d(root_);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  auto args = rig.Args();
  args.push_back("--wake-dir");
  args.push_back(WakeBundle(root_).string());
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  const std::string token = Token(fs::path(socket).parent_path());
  auto c = Connect(d, ready, "face");
  EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("wake"));
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected") << d.Stderr();

  EXPECT_EQ(c->Call("wake.get")["result"],
            (json{{"enabled", false}, {"phrase", "Alpha"}, {"state", "off"}, {"available", true}}));
  json bad = c->Call("wake.set", {{"phrase", "Thanks"}});
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_EQ(
      bad["error"]["message"],
      "invalid params: the wake word listens for English words: 4 to 40 letters and spaces, nothing too "
      "common, that the model can say");
  json on = c->Call("wake.set", {{"enabled", true}});
  EXPECT_EQ(on["result"]["state"], "paused");
  EXPECT_EQ(on["result"]["reason"], "engine");

  // The wake shell (its calls) and the microphone (the capture's answers) are two connections of the
  // verified shell.
  auto wake_conn = std::make_unique<Relay>(shell, socket);
  Relay mic_conn(shell, socket);
  ASSERT_TRUE(wake_conn->conn && wake_conn->conn->ok() && mic_conn.conn && mic_conn.conn->ok());
  Conn& sh = *wake_conn->conn;
  Conn& mic = *mic_conn.conn;
  ASSERT_TRUE(sh.Hello(token, "face").contains("result"));
  ASSERT_TRUE(mic.Hello(token, "face").contains("result"));
  Conn other(socket);
  ASSERT_TRUE(other.Hello(token, "face").contains("result"));
  EXPECT_EQ(other.Call("wake.report", {{"state", "listening"}})["error"]["message"], "peer_not_trusted");
  EXPECT_EQ(sh.Call("wake.report", {{"state", "paused"}})["error"]["code"], -32602);
  EXPECT_EQ(sh.Call("wake.detected", {{"phrase", "Alpha"}, {"at_ms", 0}})["error"]["data"]["reason"],
            "invalid_state");
  ASSERT_TRUE(sh.Call("wake.report", {{"state", "listening"}}).contains("result"));
  std::optional<json> listening;
  for (int i = 0; i < 3; ++i) {
    listening = c->Event("wake.state");
    if (!listening || (*listening)["params"]["data"]["state"] == "listening") break;
  }
  ASSERT_TRUE(listening);
  EXPECT_EQ((*listening)["params"]["data"]["state"], "listening");

  std::string pcm;
  for (int i = 0; i < 1600; ++i) {
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 32) * 500 - 8000));
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>(v >> 8));
  }
  // One wake turn: detected (answered once the microphone runs), the utterance, silence.
  auto wake_turn = [&](bool second_refused) -> std::string {
    auto detected = std::async(std::launch::async, [&] {
      return sh.Call("wake.detected", {{"phrase", "Alpha"}, {"at_ms", 1200}});
    });
    auto asked = mic.Event("talk.capture");
    while (asked && (*asked)["params"]["data"]["op"] != "start") asked = mic.Event("talk.capture");
    if (!asked) return "no capture asked";
    const std::string id = (*asked)["params"]["data"]["talk_id"];
    mic.Call("talk.capture.status", {{"talk_id", id}, {"state", "started"}, {"authorization", "authorized"}});
    json got = detected.get();
    if (!got.contains("result")) return got.dump();
    if (second_refused) {
      json busy = sh.Call("wake.detected", {{"phrase", "Alpha"}, {"at_ms", 1300}});
      if (busy["error"]["data"]["reason"] != "busy") return busy.dump();
    }
    for (int seq = 0; seq < 10; ++seq)
      mic.Call("talk.capture.chunk", {{"talk_id", id}, {"seq", seq}, {"pcm", Base64(pcm)}});
    if (!sh.Call("wake.speech_end", {{"reason", "silence"}}).contains("result")) return "speech_end";
    return id;
  };
  const std::string first = wake_turn(true);
  ASSERT_EQ(first.find('{'), std::string::npos) << first << d.Stderr();
  auto heard = c->Event("wake.heard");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["params"]["data"]["phrase"], "Alpha");
  std::string end;
  for (int i = 0; i < 8 && end != "sent"; ++i) {
    auto e = c->Event("talk.state");
    ASSERT_TRUE(e) << d.Stderr();
    end = (*e)["params"]["data"]["state"];
  }
  ASSERT_EQ(end, "sent");
  for (int i = 0; i < 500 && gw.FramesOf("message").empty(); ++i) ::usleep(10000);
  auto messages = gw.FramesOf("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["data"]["text"], "turn on the kitchen lights");

  // "Alpha, show me!": the canvas opens, the talk ends empty, nothing reaches the Companion.
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.transcript = "alpha, show me!"; });
  const std::string second = wake_turn(false);
  ASSERT_EQ(second.find('{'), std::string::npos) << second << d.Stderr();
  auto opened = c->Event("immersive.open");
  ASSERT_TRUE(opened) << d.Stderr();
  EXPECT_EQ((*opened)["params"]["data"], (json{{"entry", "voice"}}));
  end.clear();
  for (int i = 0; i < 8 && end != "empty"; ++i) {
    auto e = c->Event("talk.state");
    ASSERT_TRUE(e) << d.Stderr();
    end = (*e)["params"]["data"]["state"];
  }
  EXPECT_EQ(end, "empty");
  EXPECT_EQ(gw.FramesOf("message").size(), 1u);
  // An end without a wake turn is harmless.
  EXPECT_EQ(sh.Call("wake.speech_end", {{"reason", "no_speech"}})["result"], json::object());

  // The wake shell leaves: paused, for the engine.
  wake_conn.reset();
  std::optional<json> paused;
  for (int i = 0; i < 4; ++i) {
    paused = c->Event("wake.state");
    if (!paused || (*paused)["params"]["data"]["state"] == "paused") break;
  }
  ASSERT_TRUE(paused) << d.Stderr();
  EXPECT_EQ((*paused)["params"]["data"]["state"], "paused");
  EXPECT_EQ((*paused)["params"]["data"]["reason"], "engine");
  EXPECT_EQ(c->Call("wake.get")["result"]["reason"], "engine");
}

// The real-device path in cloud mode: the test build's --fake-mic reads an ALSA device (the "file"
// plugin over a fixture) instead of the shell's microphone, and the words reach the Companion.
TEST_F(DaemonTest, FakeMicTalkThroughTheDaemon) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.transcript = "read my messages"; });
  const fs::path fixtures = root_ / "fixtures";
  ASSERT_EQ(std::system(
                (std::string(QUIV_SOURCE_DIR) + "/testing/voice/make-fixtures " + fixtures.string()).c_str()),
            0);
  std::ofstream(root_ / ".asoundrc")
      << "pcm.fixture { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
      << (fixtures / "phrase-7.raw").string() << "\"; format \"raw\" }\n";
  Daemon d(root_);
  auto args = rig.Args();
  args.insert(args.end(), {"--fake-mic", "fixture"});
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected");
  json started = c->Call("talk.start", {{"trigger", "cli"}});
  ASSERT_TRUE(started.contains("result")) << started.dump() << d.Stderr();
  const std::string id = started["result"]["talk_id"];
  ASSERT_TRUE(c->Event("talk.level")) << d.Stderr();  // samples flow from the device
  ASSERT_TRUE(c->Call("talk.stop", {{"talk_id", id}}).contains("result"));
  std::string state;
  for (int i = 0; i < 8 && state != "sent" && state != "failed"; ++i) {
    auto e = c->Event("talk.state", 30s);
    ASSERT_TRUE(e) << d.Stderr();
    state = (*e)["params"]["data"]["state"];
  }
  EXPECT_EQ(state, "sent");
  for (int i = 0; i < 500 && rig.gw().FramesOf("message").empty(); ++i) ::usleep(10000);
  auto messages = rig.gw().FramesOf("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0]["data"]["text"].get<std::string>(), ::testing::StartsWith("read my messages"));
  EXPECT_GE(rig.cloud->Requests("api", "/api/ai/proxy/transcribe").size(), 1u);
}

// Whether a process of this program runs with this text in its command line.
bool Running(const std::string& program, const std::string& text) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = ReadAll(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(program) != std::string::npos && cmd.find(text) != std::string::npos) return true;
  }
  return false;
}

// The local mode through the real daemon: the fixtures' model fetched from the test cloud over TLS
// after consent, the speech child started in the sandbox, an espeak-ng phrase recognised word for
// word and sent; deleting the model puts the voice mode back to the cloud; nothing of the child is
// left once the daemon stopped. The daemon's folders lie under /tmp and its cache folder inside its
// config folder, both walled in the child's sandbox.
TEST_F(DaemonTest, LocalVoiceTurnThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  const std::string share = QUIV_STT_SHARE;
  rig.cloud->Route("api", "GET", "/quivlets-stt/v1/*",
                   [share](const quiv::testcloud::HttpRequest& req, quiv::testcloud::State&) {
                     std::string name = req.path.substr(std::string("/quivlets-stt/v1/").size());
                     if (name.find('/') != std::string::npos || name.empty())
                       return quiv::testcloud::HttpResponse::Text(404, "");
                     std::string bytes = ReadAll(fs::path(share) / name);
                     if (bytes.empty()) return quiv::testcloud::HttpResponse::Text(404, "");
                     return quiv::testcloud::HttpResponse::Text(200, bytes, "application/x-tar");
                   });
  const fs::path fixtures = root_ / "fixtures";
  ASSERT_EQ(std::system(
                (std::string(QUIV_SOURCE_DIR) + "/testing/voice/make-fixtures " + fixtures.string()).c_str()),
            0);
  auto& gw = rig.gw();
  const fs::path shell = InstallShell(root_);
  Daemon d(root_);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  auto args = rig.Args();
  args.insert(args.end(), {"--models-url", rig.cloud->Url("api", true)});
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected") << d.Stderr();

  json model = c->Call("talk.model.status")["result"];
  ASSERT_EQ(model["model_id"], "stt-en-us-fixtures") << model.dump();
  const std::int64_t size = model["size_bytes"];
  EXPECT_EQ(c->Call("talk.model.download",
                    {{"model_id", "stt-en-us-fixtures"},
                     {"consent", {{"granted", true}, {"size_bytes", size - 1}}}})["error"]["data"]["reason"],
            "consent_required");
  json dl = c->Call("talk.model.download", {{"model_id", "stt-en-us-fixtures"},
                                            {"consent", {{"granted", true}, {"size_bytes", size}}}});
  ASSERT_EQ(dl["result"]["state"], "downloading") << dl.dump();
  std::string state;
  for (int i = 0; i < 200 && state != "ready"; ++i) {
    auto e = c->Event("talk.model", 30s);
    ASSERT_TRUE(e) << d.Stderr();
    state = (*e)["params"]["data"]["state"];
    ASSERT_NE(state, "absent") << e->dump();
  }
  json mode = c->Call("talk.mode.set", {{"mode", "local"}});
  ASSERT_TRUE(mode.contains("result")) << mode.dump() << d.Stderr();

  Relay relay(shell, socket);
  ASSERT_TRUE(relay.conn && relay.conn->ok());
  Conn& sh = *relay.conn;
  ASSERT_TRUE(sh.Hello(Token(fs::path(socket).parent_path()), "face").contains("result"));
  auto start = std::async(std::launch::async, [&] {
    return c->Call("talk.start", {{"trigger", "button"}}, 60s);
  });
  auto asked = sh.Event("talk.capture", 60s);
  ASSERT_TRUE(asked) << start.get().dump() << d.Stderr();
  const std::string id = (*asked)["params"]["data"]["talk_id"];
  ASSERT_TRUE(
      sh.Call("talk.capture.status", {{"talk_id", id}, {"state", "started"}, {"authorization", "authorized"}})
          .contains("result"));
  json started = start.get();
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_EQ(started["result"]["mode"], "local");
  const std::string pcm = ReadAll(fixtures / "phrase-1.raw");
  int seq = 0;
  for (std::size_t at = 0; at < pcm.size(); at += 3200, ++seq) {
    json r =
        sh.Call("talk.capture.chunk", {{"talk_id", id}, {"seq", seq}, {"pcm", Base64(pcm.substr(at, 3200))}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  ASSERT_TRUE(c->Call("talk.stop", {{"talk_id", id}}).contains("result"));
  std::vector<std::string> states;
  for (int i = 0; i < 6 && (states.empty() || (states.back() != "sent" && states.back() != "failed")); ++i) {
    auto e = c->Event("talk.state", 60s);
    ASSERT_TRUE(e) << d.Stderr();
    states.push_back((*e)["params"]["data"]["state"]);
    if (states.back() == "failed") ADD_FAILURE() << e->dump() << d.Stderr();
  }
  EXPECT_EQ(states, (std::vector<std::string>{"listening", "transcribing", "sending", "sent"}));
  for (int i = 0; i < 500 && gw.FramesOf("message").empty(); ++i) ::usleep(10000);
  auto messages = gw.FramesOf("message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["data"]["text"], "turn on the kitchen lights");
  const std::string work = (root_ / "s" / "stt").string();
  EXPECT_TRUE(Running("quivlets-stt", work));

  c->events.clear();
  json del = c->Call("talk.model.delete");
  ASSERT_EQ(del["result"]["state"], "absent") << del.dump();
  EXPECT_EQ(c->Call("settings.get")["result"]["voice_mode"], "sarvam");
  auto changed = c->Event("settings.changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["params"]["data"]["voice_mode"], "sarvam");
  EXPECT_FALSE(c->Event("settings.changed", 300ms));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_FALSE(Running("quivlets-stt", work));
  EXPECT_FALSE(Running("bwrap", work));
}

// The child's bare T round trip: frames over pipes to quivlets-stt run directly, in milliseconds.
std::vector<double> BareChildMs(const std::string& model, const std::string& pcm, const fs::path& work,
                                int n) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::string bin = std::string(QUIV_BIN_DIR) + "/quivlets-stt", w = work.string();
    char* argv[] = {bin.data(), const_cast<char*>("--work"), w.data(), nullptr};
    ::execv(bin.c_str(), argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  auto frame = [&](char kind, const std::string& payload) {
    std::string f;
    auto len = static_cast<std::uint32_t>(payload.size() + 1);
    for (int sh : {24, 16, 8, 0}) f.push_back(static_cast<char>((len >> sh) & 0xff));
    f.push_back(kind);
    f += payload;
    EXPECT_EQ(::write(in[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
  };
  auto answer = [&] {
    unsigned char h[4];
    std::size_t got = 0;
    while (got < 4) got += static_cast<std::size_t>(std::max<ssize_t>(0, ::read(out[0], h + got, 4 - got)));
    std::uint32_t len =
        (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    std::string b(len, '\0');
    got = 0;
    while (got < len)
      got += static_cast<std::size_t>(std::max<ssize_t>(0, ::read(out[0], b.data() + got, len - got)));
    return b;
  };
  answer();
  frame('O', model);
  answer();
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    frame('T', pcm);
    answer();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  frame('Q', "");
  ::close(in[1]);
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return ms;
}

// Runs n + 1 talks of these samples from the shell (100 ms chunks, each chunk call timed beside a
// trivial call), each stopped by the face: the time from the stop to the final transcript of the
// last n (the first one starts what the mode needs). Empty when a talk did not go through.
std::vector<double> TalkFigures(Conn& c, Conn& sh, const std::string& pcm, int n,
                                std::vector<double>& chunk_ms, std::vector<double>& floor_ms) {
  std::vector<double> talk_ms;
  for (int t = 0; t <= n; ++t) {
    auto start = std::async(std::launch::async, [&] {
      return c.Call("talk.start", {{"trigger", "button"}}, 60s);
    });
    std::optional<json> asked;
    do asked = sh.Event("talk.capture", 60s);
    while (asked && (*asked)["params"]["data"]["op"] != "start");
    if (!asked) return {};
    const std::string id = (*asked)["params"]["data"]["talk_id"];
    if (!sh.Call("talk.capture.status",
                 {{"talk_id", id}, {"state", "started"}, {"authorization", "authorized"}})
             .contains("result") ||
        !start.get().contains("result"))
      return {};
    int seq = 0;
    for (std::size_t at = 0; at < pcm.size(); at += 3200, ++seq) {
      json params = {{"talk_id", id}, {"seq", seq}, {"pcm", Base64(pcm.substr(at, 3200))}};
      auto t0 = std::chrono::steady_clock::now();
      sh.Call("talk.capture.chunk", params);
      chunk_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      auto f0 = std::chrono::steady_clock::now();
      sh.Call("talk.model.status");
      floor_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
    }
    c.events.clear();
    auto t0 = std::chrono::steady_clock::now();
    if (!c.Call("talk.stop", {{"talk_id", id}}).contains("result")) return {};
    for (;;) {
      auto e = c.Event("talk.transcript", 60s);
      if (!e) return {};
      if ((*e)["params"]["data"]["final"] == true) break;
    }
    if (t > 0)
      talk_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (;;) {
      auto e = c.Event("talk.state", 60s);
      if (!e) return {};
      std::string st = (*e)["params"]["data"]["state"];
      if (st == "sent" || st == "failed" || st == "empty") break;
    }
  }
  return talk_ms;
}

// The samples as the cloud worker sends them: a 16 kHz mono 16-bit WAV.
std::string WavOf(const std::string& pcm) {
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  const auto n = static_cast<std::uint32_t>(pcm.size());
  return "RIFF" + le(36 + n, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) +
         le(2, 2) + le(16, 2) + "data" + le(n, 4) + pcm;
}

// Figures: a cloud talk's last chunk in to its final transcript out against one bare POST of the same
// WAV to the test cloud's transcription, on a kept connection, in one run. Run by hand in the dev
// build:
//   build/tests/daemon_test --gtest_also_run_disabled_tests --gtest_filter='*CloudVoiceFigures'
TEST_F(DaemonTest, DISABLED_CloudVoiceFigures) {
  using figures::At;
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  rig.cloud->state().With([](quiv::testcloud::Data& d) { d.transcript = "turn on the kitchen lights"; });
  const fs::path fixtures = root_ / "fixtures";
  ASSERT_EQ(std::system(
                (std::string(QUIV_SOURCE_DIR) + "/testing/voice/make-fixtures " + fixtures.string()).c_str()),
            0);
  const fs::path shell = InstallShell(root_);
  Daemon d(root_);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected");
  Relay relay(shell, socket);
  Conn& sh = *relay.conn;
  ASSERT_TRUE(sh.Hello(Token(fs::path(socket).parent_path()), "face").contains("result"));
  std::string pcm = ReadAll(fixtures / "phrase-1.raw");
  pcm.resize(64000, '\0');
  std::vector<double> chunk_ms, floor_ms;
  std::vector<double> talk_ms = TalkFigures(*c, sh, pcm, 30, chunk_ms, floor_ms);
  ASSERT_EQ(talk_ms.size(), 30u) << d.Stderr();
  // The bare POST, as the cloud worker's client sends it.
  quiv::egress::Options o;
  o.extra_roots_pem = rig.cloud->CaPem();
  quiv::egress::HttpClient http(o);
  const std::string wav = WavOf(pcm), boundary = "0123456789abcdef0123456789abcdef";
  std::string body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"seg-0.wav\"\r\n" +
      "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"provider\"\r\n\r\nsarvam\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n--" + boundary + "--\r\n";
  std::vector<double> bare_ms, fresh_ms;
  for (int i = 0; i <= 30; ++i) {
    // The same on a connection of its own: what a client that keeps none pays.
    {
      quiv::egress::HttpClient once(o);
      quiv::egress::Request req;
      req.method = "POST";
      req.url = rig.cloud->Url("api", true) + "/api/ai/proxy/transcribe";
      req.body = body;
      req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                     {"Authorization", "Bearer " + rig.token}};
      auto t0 = std::chrono::steady_clock::now();
      auto res = once.Do(quiv::base::Context::Background(), req);
      ASSERT_TRUE(res && res->status == 200);
      fresh_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    quiv::egress::Request req;
    req.method = "POST";
    req.url = rig.cloud->Url("api", true) + "/api/ai/proxy/transcribe";
    req.body = body;
    req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                   {"Authorization", "Bearer " + rig.token}};
    auto t0 = std::chrono::steady_clock::now();
    auto res = http.Do(quiv::base::Context::Background(), req);
    ASSERT_TRUE(res && res->status == 200);
    // The first opens the connection, as the daemon's first talk does.
    if (i > 0)
      bare_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf(
      "cloud talk, last chunk in to the final transcript: median %.2f ms, p99 %.2f ms (30); bare POST of "
      "the same WAV: median %.2f ms, p99 %.2f ms; ratio %.2f (on a new connection each: median %.2f ms)\n",
      At(talk_ms, 0.5), At(talk_ms, 0.99), At(bare_ms, 0.5), At(bare_ms, 0.99),
      At(talk_ms, 0.5) / At(bare_ms, 0.5), At(fresh_ms, 0.5));
  std::printf(
      "talk.capture.chunk: median %.3f ms per call (%zu); trivial call floor median %.3f ms; ratio %.2f\n",
      At(chunk_ms, 0.5), chunk_ms.size(), At(floor_ms, 0.5), At(chunk_ms, 0.5) / At(floor_ms, 0.5));
}

// Figures: a local talk's last chunk in to its final transcript out against the child's bare T round
// trip for the same samples, and talk.capture.chunk calls against a trivial call, in one run.
TEST_F(DaemonTest, DISABLED_VoiceFigures) {
  using figures::At;
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  const std::string share = QUIV_STT_SHARE;
  const fs::path fixtures = root_ / "fixtures";
  ASSERT_EQ(std::system(
                (std::string(QUIV_SOURCE_DIR) + "/testing/voice/make-fixtures " + fixtures.string()).c_str()),
            0);
  const fs::path models = root_ / "c" / "models";
  fs::create_directories(models);
  fs::copy_file(fs::path(share) / "stt-en-us-fixtures.tar", models / "stt-en-us-fixtures.tar");
  const fs::path shell = InstallShell(root_);
  Daemon d(root_);
  d.AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected");
  ASSERT_TRUE(c->Call("talk.mode.set", {{"mode", "local"}}).contains("result")) << d.Stderr();
  Relay relay(shell, socket);
  Conn& sh = *relay.conn;
  ASSERT_TRUE(sh.Hello(Token(fs::path(socket).parent_path()), "face").contains("result"));
  // The 2 s fixture: the first phrase padded with silence to 2 s.
  std::string pcm = ReadAll(fixtures / "phrase-1.raw");
  pcm.resize(64000, '\0');
  std::vector<double> chunk_ms, floor_ms;
  std::vector<double> talk_ms = TalkFigures(*c, sh, pcm, 30, chunk_ms, floor_ms);
  ASSERT_EQ(talk_ms.size(), 30u);
  fs::create_directories(root_ / "bare");
  auto bare_ms = BareChildMs((fs::path(share) / "stt-en-us-fixtures.tar").string(), pcm, root_ / "bare", 30);
  std::printf(
      "local talk, last chunk in to the final transcript: median %.2f ms, p99 %.2f ms (30); bare T "
      "round trip: median %.2f ms, p99 %.2f ms; ratio %.2f\n",
      At(talk_ms, 0.5), At(talk_ms, 0.99), At(bare_ms, 0.5), At(bare_ms, 0.99),
      At(talk_ms, 0.5) / At(bare_ms, 0.5));
  std::printf(
      "talk.capture.chunk: median %.3f ms per call (%zu); trivial call floor median %.3f ms; ratio %.2f\n",
      At(chunk_ms, 0.5), chunk_ms.size(), At(floor_ms, 0.5), At(chunk_ms, 0.5) / At(floor_ms, 0.5));
}

TEST_F(DaemonTest, CompanionEndpointsThroughTheDaemon) {
  struct Case {
    const char* name;
    quiv::testcloud::Droplet droplet;
    bool cloud_flag;
    std::string state;
  };
  const Case cases[] = {
      {"no droplet, the cloud Companion", {}, true, "connected"},
      {"a plain droplet address elsewhere",
       {.active = true, .status = "running", .ip = "10.0.0.5"},
       false,
       "no_address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path run = root_ / std::to_string(&tc - cases);
    fs::create_directories(run);
    CompanionRig rig(run);
    ASSERT_TRUE(rig.cloud);
    rig.cloud->state().With([&](quiv::testcloud::Data& d) { d.accounts[rig.user].droplet = tc.droplet; });
    std::vector<std::string> args = rig.Args();
    if (tc.cloud_flag) {
      args.push_back("--companion-url");
      args.push_back(rig.cloud->Url("companion", true));
    }
    Daemon d(run);
    d.Start(kTestBuild, args);
    json ready = d.Ready();
    ASSERT_TRUE(ready.is_object()) << d.Stderr();
    auto c = Connect(d, ready, "face");
    ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
    json st = WaitDroplet(*c, tc.state);
    EXPECT_EQ(st["state"], tc.state) << st.dump() << d.Stderr();
    if (tc.state == "connected") {
      EXPECT_EQ(st["cloud"], true) << st.dump();
      EXPECT_EQ(rig.gw().Peers().size(), 1u);
    } else {
      EXPECT_TRUE(rig.gw().Peers().empty());
      EXPECT_THAT(d.Stderr(), ::testing::HasSubstr("the Companion address is not encrypted"));
    }
    c.reset();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
}

}  // namespace
}  // namespace quiv::rader

namespace quiv::rader {
namespace {

// The least relay of our own to measure the daemon's path against: one websocket message read, one
// line written to a Unix socket.
class MinimalRelay {
 public:
  MinimalRelay(const std::string& url) {
    auto ws = quiv::egress::WebSocket::Dial(quiv::base::Context::Background(), url, {});
    if (!ws || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) return;
    ws_ = std::move(*ws);
    pump_ = std::thread([this] {
      for (;;) {
        auto m = ws_->Read(quiv::base::Context::Background());
        if (!m) return;
        std::string line = m->data + "\n";
        if (::send(sv_[1], line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
      }
    });
  }
  ~MinimalRelay() {
    if (ws_) ws_->Drop();
    if (pump_.joinable()) pump_.join();
    for (int fd : sv_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ws_ != nullptr; }
  void Write(const std::string& text) { (void)ws_->Write(quiv::base::Context::Background(), text); }
  std::optional<std::string> Line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{sv_[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = ::read(sv_[0], b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  std::unique_ptr<quiv::egress::WebSocket> ws_;
  int sv_[2] = {-1, -1};
  std::thread pump_;
  std::string buf_;
};

double MedianOf(std::vector<double> v) { return figures::At(std::move(v), 0.5); }

// Figures, not a check: chat.send to the first stream.chunk at the face, and one stream chunk from
// the gateway's write to the face's read, each against the minimal relay in the same run. Run by hand:
//   build/tests/daemon_test --gtest_also_run_disabled_tests --gtest_filter='*CompanionFigures'
TEST_F(DaemonTest, DISABLED_CompanionFigures) {
  constexpr int kTurns = 50, kChunks = 500;
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  gw.DefaultScript({{R"({"type":"stream","id":"{id}","data":{"chunk":"first"}})"},
                    {R"({"type":"complete","id":"{id}","data":{"text":"first"}})"}});
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(1));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected");
  const std::uint64_t daemon_peer = gw.Latest()->Id();

  auto now = [] { return std::chrono::steady_clock::now(); };
  std::vector<double> first, relay_first, chunk, relay_chunk;
  for (int i = 0; i < kTurns; ++i) {
    json r;
    const auto t0 = now();
    for (int tries = 0; tries < 200; ++tries) {  // the completion guard of the turn before
      r = c->Call("chat.send", {{"text", "figure " + std::to_string(i)}, {"via", "typed"}});
      if (r.contains("result") && r["result"]["state"] == "sent") break;
      if (r.contains("result")) break;
    }
    ASSERT_TRUE(r.contains("result")) << r.dump();
    ASSERT_TRUE(c->Event("stream.chunk"));
    first.push_back(figures::Ms(now() - t0));
    ASSERT_TRUE(c->Event("stream.complete"));
    c->events.clear();
    // Past the completion guard, so that the next turn is not queued behind it.
    const auto rest = now() + 150ms;
    while (now() < rest) (void)c->Read(10ms);
  }
  // One long turn, held open, whose chunks the test writes one by one.
  gw.Play({{CompanionGateway::kHold}});
  json r = c->Call("chat.send", {{"text", "chunks"}, {"via", "typed"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const std::string turn = r["result"]["turn_id"].get<std::string>();
  auto peer = gw.Pick(daemon_peer);
  ASSERT_TRUE(peer);
  for (int i = 0; i < kChunks; ++i) {
    const std::string line =
        json{{"type", "stream"}, {"id", turn}, {"data", {{"chunk", "chunk " + std::to_string(i)}}}}.dump();
    const auto t0 = now();
    peer->Send(line);
    ASSERT_TRUE(c->Event("stream.chunk"));
    chunk.push_back(figures::Ms(now() - t0));
  }
  peer->Send(json{{"type", "complete"}, {"id", turn}, {"data", {{"text", "done"}}}}.dump());
  ASSERT_TRUE(c->Event("stream.complete"));

  // The minimal relay on the same gateway.
  MinimalRelay relay(rig.cloud->Url("companion") +
                     "/ws?device=relay&token=" + rig.cloud->state().IssueSession(rig.user));
  ASSERT_TRUE(relay.ok());
  ASSERT_TRUE(gw.WaitPeers(2));
  auto rpeer = gw.Latest();
  ASSERT_TRUE(relay.Line());  // the greeting
  for (int i = 0; i < kTurns; ++i) {
    const std::string id = "relay-" + std::to_string(i);
    const auto t0 = now();
    relay.Write(json{{"type", "message"},
                     {"id", id},
                     {"data", {{"text", "figure"}, {"voice_mode", false}, {"conversation_type", "ai_dm"}}}}
                    .dump());
    ASSERT_TRUE(relay.Line());
    relay_first.push_back(figures::Ms(now() - t0));
    ASSERT_TRUE(relay.Line());
  }
  for (int i = 0; i < kChunks; ++i) {
    const std::string line =
        json{{"type", "stream"}, {"id", "relay"}, {"data", {{"chunk", "chunk " + std::to_string(i)}}}}.dump();
    const auto t0 = now();
    rpeer->Send(line);
    ASSERT_TRUE(relay.Line());
    relay_chunk.push_back(figures::Ms(now() - t0));
  }
  std::printf("chat.send to the first stream.chunk (%d turns): median %.3f ms, p99 %.3f ms\n", kTurns,
              MedianOf(first), figures::At(first, 0.99));
  std::printf("minimal relay, message to the first chunk line: median %.3f ms, p99 %.3f ms\n",
              MedianOf(relay_first), figures::At(relay_first, 0.99));
  std::printf("one stream chunk, gateway write to the face's read (%d chunks): median %.3f ms, p99 %.3f ms\n",
              kChunks, MedianOf(chunk), figures::At(chunk, 0.99));
  std::printf("minimal relay, gateway write to the line's read: median %.3f ms, p99 %.3f ms\n",
              MedianOf(relay_chunk), figures::At(relay_chunk, 0.99));
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// Figures, not a check: drafts.bless to the wa_send_draft frame read at the gateway, against chat.send
// to its message frame on the same link in the same run (the same socket, binder, link write and TLS).
// Run by hand:
//   build/tests/daemon_test --gtest_also_run_disabled_tests --gtest_filter='*DraftsFigures'
TEST_F(DaemonTest, DISABLED_DraftsFigures) {
  constexpr int kRounds = 200;
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(1));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected");
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto settle = [&] {  // past the completion guard of the turn before
    const auto rest = now() + 150ms;
    while (now() < rest) (void)c->Read(10ms);
    c->events.clear();
  };
  std::vector<double> bless, send;
  // The hub holds 100 drafts at most: two turns of 100.
  for (int batch = 0; batch < kRounds / 100; ++batch) {
    CompanionGateway::Script drafts{
        {R"({"type":"tool","id":"{id}","data":{"name":"send_whatsapp","status":"executing"}})"}};
    for (int i = 0; i < 100; ++i)
      drafts.push_back({json{{"type", "wa_draft"},
                             {"data",
                              {{"draft_id", "f" + std::to_string(batch * 100 + i)},
                               {"contact_name", "Bo"},
                               {"contact_jid", "447700900123@s.whatsapp.net"},
                               {"message", "figure"}}}}
                            .dump()});
    drafts.push_back({R"({"type":"complete","id":"{id}","data":{"text":"ok"}})"});
    gw.Play(drafts);
    ASSERT_TRUE(c->Call("chat.send", {{"text", "drafts"}, {"via", "typed"}}).contains("result"));
    for (int i = 0; i < 500 && c->Call("drafts.list")["result"]["drafts"].size() < 100u; ++i) ::usleep(20000);
    ASSERT_EQ(c->Call("drafts.list")["result"]["drafts"].size(), 100u);
    settle();
    gw.DefaultScript({{R"({"type":"complete","id":"{id}","data":{"text":"ok"}})"}});
    for (int i = 0; i < 100; ++i) {
      std::size_t n = gw.Frames().size();
      auto t0 = now();
      json r = c->Call("drafts.bless", {{"draft_id", "f" + std::to_string(batch * 100 + i)},
                                        {"body", "figure"},
                                        {"gesture", {{"kind", "shortcut"}}}});
      ASSERT_TRUE(r.contains("result")) << r.dump();
      ASSERT_TRUE(gw.WaitFrames(n + 1));
      bless.push_back(figures::Ms(now() - t0));
      n = gw.Frames().size();
      t0 = now();
      r = c->Call("chat.send", {{"text", "figure"}, {"via", "typed"}});
      ASSERT_TRUE(r.contains("result")) << r.dump();
      ASSERT_TRUE(gw.WaitFrames(n + 1));
      send.push_back(figures::Ms(now() - t0));
      ASSERT_TRUE(c->Event("stream.complete"));
      settle();
    }
    gw.DefaultScript({});
  }
  double mb = MedianOf(bless), ms = MedianOf(send);
  double pb = figures::At(bless, 0.99), ps = figures::At(send, 0.99);
  std::printf("drafts.bless to wa_send_draft (%d): median %.3f ms, p99 %.3f ms\n", kRounds, mb, pb);
  std::printf("chat.send to message (%d): median %.3f ms, p99 %.3f ms\n", kRounds, ms, ps);
  std::printf("ratio: median %.2f (floor 1.2), p99 %.2f (floor 1.5)\n", mb / ms, pb / ps);
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// Figures, not a check: a friend's message to the notifier's notice at the face, against the same
// message's dm.received on the same connection. Run by hand:
//   build/tests/daemon_test --gtest_also_run_disabled_tests --gtest_filter='*NotifyFigures'
TEST_F(DaemonTest, DISABLED_NotifyFigures) {
  using namespace dm_e2e;
  constexpr int kMessages = 100;
  CloudAccount rig(root_);
  ASSERT_TRUE(rig.ok());
  CloudProgram& cloud = rig.cloud;
  ASSERT_TRUE(cloud.Post("/social/sync", {{"sync_timestamp", 1767225600000}}).value("ok", false));
  Daemon d(root_);
  d.Start(kTestBuild, rig.acct.args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  ASSERT_NO_FATAL_FAILURE(UnlockAndLink(*c, cloud, d));
  // The timing is the daemon's: the lines are read without the client's own contract check.
  c->validate = false;
  std::vector<double> extra;
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = std::to_string(7000 + i);
    ASSERT_TRUE(cloud
                    .Post("/dm/pulse", {{"from", "7"},
                                        {"to", rig.acct.atom},
                                        {"text", "figure"},
                                        {"message_id", id},
                                        {"timestamp", "2026-01-01T00:00:01Z"}})
                    .value("ok", false));
    std::optional<std::chrono::steady_clock::time_point> received, notified;
    auto until = std::chrono::steady_clock::now() + 10s;
    while ((!received || !notified) && std::chrono::steady_clock::now() < until) {
      auto line = c->Read(1s);
      if (!line) continue;
      const std::string m = line->value("method", "");
      if (m == "dm.received") received = std::chrono::steady_clock::now();
      if (m == "notify") notified = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(received && notified) << i;
    extra.push_back(figures::Ms(*notified - *received));
  }
  std::printf("notify after dm.received (%d messages): median %.3f ms (floor 1 ms), p99 %.3f ms\n", kMessages,
              MedianOf(extra), figures::At(extra, 0.99));
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
}  // namespace quiv::rader

namespace pictures_e2e {

using key_e2e::Rig;

std::string Fixture(const char* name) {
  return ReadAll(fs::path(QUIV_SOURCE_DIR) / "testing" / "pictures" / name);
}

// The standard base64 alphabet decoded (the tests' own, like Base64 above).
std::string Unbase64(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(tbl, ch);
    if (ch == '=' || at == nullptr || ch == '\0') break;
    acc = (acc << 6) | uint32_t(at - tbl);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The process's peak resident size in KiB.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace pictures_e2e

// People's photos through the daemon: friends' links from the account API, fetched over verified
// TLS from the test cloud's storage and profile-photo hosts under their own names, re-encoded before
// the client sees them; failing hosts are not asked again while their answer is remembered, and a
// hostile picture costs neither time nor memory.
TEST_F(DaemonTest, AvatarsThroughTheTestCloud) {
  using namespace key_e2e;
  using namespace pictures_e2e;
  using quiv::testcloud::PictureHosts;
  Rig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& cloud = *rig.cloud;
  std::ofstream(root_ / "hosts.txt") << quiv::testcloud::HostMapText(cloud);
  std::vector<std::string> args = rig.args;
  // Photos come with the message engines, which need the social address.
  args.insert(args.end(),
              {"--rig-hosts", (root_ / "hosts.txt").string(), "--socket-url", cloud.Url("social", true)});

  auto& store = quiv::testcloud::StorageOf(cloud);
  store.Put("gs://quivlets-test/avatars/7/p.jpg", {Fixture("orient6.jpg"), "image/jpeg"});
  store.Put("gs://quivlets-test/avatars/self/me.png", {Fixture("opaque_rgba.png"), "image/png"});
  auto& pics = quiv::testcloud::PicturesOf(cloud);
  // The profile host is asked for the 512 px size whatever size the link names.
  pics.Put("https://lh3.photos.test/a/semi=s512-c", {Fixture("one_semi.png"), "image/png"});
  // A JPEG header declaring 65,500 by 65,500 in front of a real picture's scans.
  std::string huge("\xff\xd8\xff\xc0\x00\x11\x08\xff\xdc\xff\xdc\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01",
                   21);
  huge += Fixture("progressive.jpg").substr(2);
  pics.Put("https://lh5.photos.test/a/bomb=s512", {huge, "image/jpeg"});
  pics.Script("https://lh4.photos.test/a/gone=s512", {.status = 404});
  pics.Script("https://lh4.photos.test/a/busy=s512", {.status = 503});
  pics.Script("https://lh4.photos.test/a/moved=s512", {.location = "https://lh3.photos.test/a/semi=s512-c"});
  pics.Script("https://lh4.photos.test/a/huge=s512", {.oversize = 10485761});
  const json friends = {
      {{"id", 7}, {"avatar_image", "https://storage.test/quivlets-test/avatars/7/p.jpg"}},
      {{"id", 8}, {"avatar_image", "https://lh3.photos.test/a/semi=s96-c"}},
      {{"id", 9}, {"avatar_image", "https://lh4.photos.test/a/gone=s96"}},
      {{"id", 10}, {"avatar_image", "https://lh4.photos.test/a/busy=s96"}},
      {{"id", 11}, {"avatar_image", "https://lh4.photos.test/a/moved=s96"}},
      {{"id", 12}, {"avatar_image", "https://lh4.photos.test/a/huge=s96"}},
      {{"id", 13}, {"avatar_image", "https://lh5.photos.test/a/bomb=s96"}},
      // Outside the policy: a port, an IP host, plain http. None is dialled.
      {{"id", 14}, {"avatar_image", "https://lh3.photos.test:443/a/semi=s96-c"}},
      {{"id", 15}, {"avatar_image", "https://127.0.0.1/a/semi"}},
      {{"id", 16}, {"avatar_image", "http://lh3.photos.test/a/semi"}},
  };
  cloud.Route("api", "GET", "/friends",
              [friends](const quiv::testcloud::HttpRequest&, quiv::testcloud::State&) {
                return quiv::testcloud::HttpResponse::Json(200, {{"friends", friends}});
              });
  cloud.state().With([&](quiv::testcloud::Data& d) {
    d.accounts[rig.user].avatar = "https://storage.test/quivlets-test/avatars/self/me.png";
  });

  Daemon d(root_);
  d.Start(kTestBuild, args);
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object());
  auto c = Connect(d, ready, "face");
  // Without the key nothing is fetched.
  EXPECT_EQ(c->Call("avatar.get", {{"who", "atom"}, {"id", "7"}})["error"]["data"]["reason"], "no_key");
  HandOff(*c, rig, d);
  if (HasFatalFailure()) return;
  ASSERT_EQ(WaitKey(*c, "unlocked"), "unlocked");

  auto photo = [&](const std::string& id, const std::string& mime, int w, int h) {
    json r = c->Call("avatar.get", {{"who", "atom"}, {"id", id}});
    ASSERT_TRUE(r.contains("result")) << id << " " << r.dump() << d.Stderr();
    EXPECT_EQ(r["result"]["mime"], mime) << id;
    EXPECT_EQ(r["result"]["width"], w) << id;
    EXPECT_EQ(r["result"]["height"], h) << id;
    const std::string bytes = Unbase64(r["result"]["data"].get<std::string>());
    EXPECT_LE(bytes.size(), 262144u) << id;
    EXPECT_EQ(bytes.find("Exif"), std::string::npos) << id;
    EXPECT_EQ(bytes.find("iCCP"), std::string::npos) << id;
    EXPECT_EQ(r.dump().find("photos.test"), std::string::npos) << "a link reached the client";
    EXPECT_EQ(r.dump().find("storage.test"), std::string::npos) << "a link reached the client";
  };
  // 600 by 400 turned a quarter: 341 by 512; the semi-transparent pixel keeps the PNG.
  photo("7", "image/jpeg", 341, 512);
  photo("8", "image/png", 64, 64);
  photo(rig.user, "image/jpeg", 64, 64);
  if (HasFailure()) return;

  struct Failing {
    const char* id;
    const char* url;  // what the daemon asks for
    const char* reason;
  };
  const Failing failing[] = {
      {"9", "https://lh4.photos.test/a/gone=s512", "offline"},   // the link has expired
      {"10", "https://lh4.photos.test/a/busy=s512", "offline"},  // storage did not answer
      {"11", "https://lh4.photos.test/a/moved=s512", "not_found"},
      {"12", "https://lh4.photos.test/a/huge=s512", "not_found"},
  };
  for (const auto& f : failing) {
    json r = c->Call("avatar.get", {{"who", "atom"}, {"id", f.id}});
    EXPECT_EQ(r["error"]["data"]["reason"], f.reason) << f.id << " " << r.dump();
    // Asked again at once: answered from memory of the failure, without a request.
    json again = c->Call("avatar.get", {{"who", "atom"}, {"id", f.id}});
    EXPECT_TRUE(again.contains("error")) << f.id;
    EXPECT_EQ(pics.Count(f.url), 1u) << f.url;
  }
  EXPECT_EQ(pics.Count("https://lh3.photos.test/a/semi=s512-c"), 1u) << "the redirect was followed";

  // A header declaring 65,500 by 65,500 is refused before any pixel is allocated: quickly, and the
  // daemon's peak memory hardly moves (the bound is generous for a sanitizer build on a loaded machine).
  const long before = PeakKiB(d.Pid());
  const auto t0 = std::chrono::steady_clock::now();
  json bomb = c->Call("avatar.get", {{"who", "atom"}, {"id", "13"}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(bomb["error"]["data"]["reason"], "not_found") << bomb.dump();
  EXPECT_EQ(pics.Count("https://lh5.photos.test/a/bomb=s512"), 1u);
  EXPECT_LT(PeakKiB(d.Pid()) - before, 32 * 1024);

  for (const char* id : {"14", "15", "16"}) {
    json r = c->Call("avatar.get", {{"who", "atom"}, {"id", id}});
    EXPECT_EQ(r["error"]["data"]["reason"], "not_found") << id;
  }
  EXPECT_EQ(pics.Count("https://lh3.photos.test/a/semi=s512-c"), 1u) << "a refused link was dialled";

  // The own photo came through the profile, which is not asked again in this epoch.
  const size_t profile_asks = cloud.Requests("api", "/user/profile", "GET").size();
  EXPECT_GE(profile_asks, 1u);
  photo(rig.user, "image/jpeg", 64, 64);
  EXPECT_EQ(cloud.Requests("api", "/user/profile", "GET").size(), profile_asks);

  // Every photo line and link stays out of the log.
  const std::string logs = c->Call("diag.logs.tail")["result"]["lines"].dump();
  for (const char* s : {"photos.test", "storage.test", "avatars/7"})
    EXPECT_EQ(logs.find(s), std::string::npos) << s;
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// The picture cache is off in this build: start-up removes the folder an earlier build left in the
// private XDG cache folder, following no link and zeroing no file the cache does not own alone, and
// a start without such a folder says nothing about it.
TEST_F(DaemonTest, LeftoverPictureCacheRemovedAtStartUp) {
  const fs::path pictures = root_ / "cache" / "quivlets-node" / "pictures";
  auto start_and_stop = [&] {
    Daemon d(root_);
    d.Start(kTestBuild);
    ASSERT_TRUE(d.Ready().is_object()) << d.Stderr();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(), 0);
    const std::string err = d.Stderr();
    fs::remove(root_ / "stderr.txt");
    for (const char* word : {"pixcache", "picture cache"})
      EXPECT_EQ(err.find(word), std::string::npos) << err;
  };
  start_and_stop();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(pictures));

  // Outside files the planted folder reaches: a folder its "e" links to, a file its "k" shares data
  // with, a file its "k.w" links to.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "photos");
  std::ofstream(outside / "photos" / "holiday.jpg") << "holiday";
  std::ofstream(outside / "secret.bin") << "secret bytes";
  std::ofstream(outside / "notes.txt") << "notes";
  fs::create_directories(pictures / "old" / "ab");
  std::ofstream(pictures / "old" / "ab" / "entry") << std::string(64, 'x');
  fs::create_directory_symlink(outside / "photos", pictures / "e");
  fs::create_hard_link(outside / "secret.bin", pictures / "k");
  fs::create_symlink(outside / "notes.txt", pictures / "k.w");

  Daemon d(root_);
  d.Start(kTestBuild);
  ASSERT_TRUE(d.Ready().is_object()) << d.Stderr();
  EXPECT_FALSE(fs::exists(fs::symlink_status(pictures))) << d.Stderr();
  EXPECT_EQ(ReadAll(outside / "photos" / "holiday.jpg"), "holiday");
  EXPECT_EQ(ReadAll(outside / "secret.bin"), "secret bytes");
  EXPECT_EQ(ReadAll(outside / "notes.txt"), "notes");
  EXPECT_TRUE(fs::exists(root_ / "cache" / "quivlets-node")) << "only the pictures folder goes";
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// Rooms end to end: the test build against the testcloud program over verified TLS, the account key
// handed over by the cloud's phone, a scripted room of three key epochs in which a member left this
// account a wrap of the second. channels.send seals once with the highest key held (the second, not
// the room's newest, which never reached the laptop), the members open it with that key, and no
// Companion copy goes; the Spaces room opens while the key is unlocked and answers key_locked while
// it is locked.
TEST_F(DaemonTest, RoomSendAndTheSpacesGateThroughTheTestCloud) {
  using namespace dm_e2e;
  CloudProgram cloud(root_);
  ASSERT_TRUE(cloud.ok()) << cloud.addr.dump();
  ASSERT_FALSE(SignedInAccount(cloud, root_).empty());
  const std::string atom = key_e2e::F("atom");
  json made = cloud.Post("/rooms/room",
                         {{"id", "77"},
                          {"name", "Makers"},
                          {"owner", "8"},
                          {"user", atom},
                          {"members", {{{"atom", "8"}, {"name", "Bea"}}, {{"atom", "9"}, {"name", "Cy"}}}},
                          {"epochs", 3}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  json wrapped = cloud.Post("/rooms/wrap", {{"room", "77"}, {"member", "8"}, {"user", atom}, {"epoch", 2}});
  ASSERT_TRUE(wrapped.value("ok", false)) << wrapped.dump();

  Daemon d(root_);
  d.Start(kTestBuild, CloudArgs(cloud, root_));
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  json features = c->Call("node.info")["result"]["features"];
  EXPECT_THAT(features.get<std::vector<std::string>>(), ::testing::IsSupersetOf({"dm", "channels"}));
  UnlockAndLink(*c, cloud, d);
  if (HasFatalFailure()) return;

  json spaces = c->Call("room.open", {{"room", "spaces"}});
  ASSERT_TRUE(spaces.contains("result")) << spaces.dump();
  EXPECT_EQ(spaces["result"]["room"], "spaces");

  json sent =
      c->Call("channels.send", {{"channel_id", "77"}, {"client_id", "c-room-1"}, {"text", "hello makers"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump() << d.Stderr();
  EXPECT_EQ(sent["result"]["state"], "sent");
  EXPECT_EQ(sent["result"]["client_id"], "c-room-1");
  json members = cloud.Post("/rooms/sent", {{"room", "77"}});
  ASSERT_TRUE(members["messages"].is_array()) << members.dump();
  ASSERT_EQ(members["messages"].size(), 1u) << members.dump();
  const json& m = members["messages"][0];
  EXPECT_EQ(m["temp_id"], "c-room-1");
  EXPECT_EQ(m["epoch"], 2);
  EXPECT_EQ(m["opened"], true);
  EXPECT_EQ(m["text"], "hello makers");
  EXPECT_EQ(m["companion_copy"], false);
  EXPECT_TRUE(SentPulses(cloud).empty()) << "a room message is not a direct one";

  // Locked: the Spaces room and the room's sends are refused; unlocked again, the room opens.
  ASSERT_EQ(c->Call("key.lock")["result"]["key"]["state"], "locked");
  json refused = c->Call("room.open", {{"room", "spaces"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["data"]["reason"], "key_locked") << refused.dump();
  json locked_send =
      c->Call("channels.send", {{"channel_id", "77"}, {"client_id", "c-room-2"}, {"text", "while locked"}});
  ASSERT_TRUE(locked_send.contains("error")) << locked_send.dump();
  EXPECT_EQ(locked_send["error"]["data"]["reason"], "key_locked") << locked_send.dump();
  EXPECT_EQ(c->Call("key.unlock", {{"method", "device"}})["result"]["key"]["state"], "unlocked");
  EXPECT_TRUE(c->Call("room.open", {{"room", "spaces"}}).contains("result"));
  EXPECT_EQ(cloud.Post("/rooms/sent", {{"room", "77"}})["messages"].size(), 1u)
      << "nothing sent while locked";

  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

namespace quiv::rader {
namespace {

// picture.get through the daemon: a ref the daemon never minted names no picture, whatever its class
// letter, and the account's own pictures need the key before anything is looked up; a text that is
// not a ref, or a size that is none of the three, is a parameter fault.
TEST_F(DaemonTest, PictureRefsNotMintedAreRefused) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  ASSERT_EQ(c->Call("status.get")["result"]["auth"]["state"], "signed_in");
  EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("pictures"));
  const std::string hex(20, 'a');
  struct Case {
    std::string ref, size;
    int code;  // 0: a problem named by `message`
    const char* message;
  };
  const Case cases[] = {
      {"pt_" + hex, "card", 0, "not_found"},
      {"py_" + hex, "thumb", 0, "not_found"},
      {"pa_" + hex, "wide", 0, "not_found"},
      {"pn_" + hex, "card", 0, "not_found"},
      {"pq_" + hex, "card", 0, "not_found"},  // no such class
      {"pc_" + hex, "card", 0, "no_key"},     // the own pictures wait for the key
      {"pt_" + std::string(20, 'A'), "card", -32602, nullptr},
      {"pt_" + hex + "0", "card", -32602, nullptr},
      {"https://image.tmdb.test/t/p/w500/abc123.jpg", "card", -32602, nullptr},
      {"pt_" + hex, "huge", -32602, nullptr},
  };
  for (const auto& k : cases) {
    json r = c->Call("picture.get", {{"ref", k.ref}, {"size", k.size}});
    ASSERT_TRUE(r.contains("error")) << k.ref << " " << r.dump();
    if (k.code != 0) {
      EXPECT_EQ(r["error"]["code"], k.code) << k.ref << " " << k.size << " " << r.dump();
    } else {
      EXPECT_EQ(r["error"]["message"], k.message) << k.ref << " " << r.dump();
    }
  }
  // No picture host was asked for any of them.
  EXPECT_TRUE(quiv::testcloud::PicturesOf(*rig.cloud).Counts().empty());
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// The result the daemon wrote on the link for a laptop tool call (an empty object until it comes,
// within `limit`).
json ToolResult(CompanionGateway& gw, const std::string& call_id, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    // WaitUntil holds the gateway's lock while it asks, so the frames are polled here.
    for (const auto& f : gw.FramesOf("config")) {
      const json data = f.value("data", json::object());
      if (data.value("config_type", "") == "client_tool_result" && data.value("call_id", "") == call_id)
        return data.value("result", json::object());
    }
    ::usleep(20000);
  } while (std::chrono::steady_clock::now() < until);
  return json::object();
}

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

// Watch live in the test build with the browser but before any phone link: the seven watch.* methods
// are bound, the hub follows the Companion's browser task from its card to its end, captions of its
// steps reach the local clients, viewing is refused while the relay to the phones is down, and local
// clients can neither take over nor type.
TEST_F(DaemonTest, WatchLive) {
  const std::string chrome = "/usr/bin/chromium";
  if (::access(chrome.c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  auto served = quiv::testing::Httpd::Start();
  ASSERT_TRUE(served) << served.error().Text();
  auto site = std::move(*served);
  site->Page("/", "text/html",
             "<!doctype html><meta charset=utf-8><title>Sign in</title><form>"
             "<input type=password id=pw><input autocomplete=one-time-code id=otp>"
             "<button id=del>Delete account</button></form>");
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

  // No phone link line yet, so the feature is not advertised, though the methods answer.
  EXPECT_THAT(c.Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Not(::testing::Contains("watch_live")));
  EXPECT_EQ(c.Call("watch.task.list")["result"], (json{{"tasks", json::array()}, {"cards", json::array()}}));
  // Local clients never drive, even while watch live is offered.
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"watch.takeover.start", {{"task_id", "b1"}, {"device_id", "phone"}}},
           {"watch.input", {{"task_id", "b1"}, {"kind", "text"}, {"mask_id", "m0"}, {"text", "314159"}}},
           {"watch.input", json::object()}}) {
    json e = c.Call(method, params)["error"];
    EXPECT_EQ(e["data"]["reason"], "not_available_yet") << method << e.dump();
    EXPECT_EQ(e["data"]["message"], method + " is not built in this version");
  }
  EXPECT_EQ(c.Call("watch.frame.ack", {{"task_id", "b1"}, {"seq", 0}})["error"]["code"], -32602);
  EXPECT_EQ(c.Call("watch.stop", {{"task_id", "nope"}})["error"]["data"]["reason"], "not_found");

  ASSERT_TRUE(c.Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(1)) << d.Stderr();
  ASSERT_EQ(WaitDroplet(c, "connected")["secure"], true);
  ASSERT_TRUE(
      c.Call("hands.resume", {{"witness", HandsWitness(token, "hands.resume", "resume", "hold", 900)}})
          .contains("result"));
  const std::string device = c.Call("session.get")["result"].value("device_id", "");
  ASSERT_FALSE(device.empty());
  const std::string turn = "turn-watch-1";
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
  // The next "watch.task" event in that state.
  auto task_in = [&](const std::string& state, std::chrono::seconds limit) -> json {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto e = c.Event("watch.task", 5s);
      if (e && (*e)["params"]["data"]["task"]["state"] == state) return (*e)["params"]["data"]["task"];
    }
    return json();
  };
  c.events.clear();
  call("b1", "laptop_browser_task", {{"goal", "sign in"}, {"hosts", {"shop.example.test"}}});
  json shown = task_in("card", 30s);
  ASSERT_TRUE(shown.is_object()) << d.Stderr();
  EXPECT_EQ(shown["task_id"], "b1");
  EXPECT_EQ(shown["goal"], "sign in");
  EXPECT_EQ(shown["allow"], (json{"shop.example.test"}));
  EXPECT_EQ(shown["origin"], "laptop");
  EXPECT_EQ(shown["viewers"], 0);
  auto asked = c.Event("hands.approval_request", 10s);
  ASSERT_TRUE(asked);
  json card = (*asked)["params"]["data"]["card"];
  EXPECT_EQ(shown["card_id"], card["card_id"]);
  EXPECT_EQ(shown["card_digest"], card["digest"]);
  json listed = c.Call("watch.task.list")["result"];
  ASSERT_EQ(listed["tasks"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["tasks"][0], shown);
  ASSERT_EQ(listed["cards"].size(), 1u);
  EXPECT_EQ(listed["cards"][0]["card_id"], "b1");

  const std::string card_id = card["card_id"], digest = card["digest"];
  ASSERT_TRUE(c.Call("hands.approve",
                     {{"card_id", card_id},
                      {"digest", digest},
                      {"witness", HandsWitness(token, "hands.approve", card_id, "hold", 900, digest)}})
                  .contains("result"));
  EXPECT_TRUE(task_in("running", 30s).is_object());
  json started = ToolResult(gw, "b1", 180s);
  ASSERT_EQ(started.value("status", ""), "ok") << started.dump() << d.Stderr();
  const std::string task = started["data"].value("task_id", "");
  EXPECT_EQ(task, "b1");

  // A step of the task is captioned for the local clients.
  call("b2", "laptop_browser_open",
       {{"task_id", task}, {"url", "http://shop.example.test:" + std::to_string(site->Port()) + "/"}});
  EXPECT_EQ(ToolResult(gw, "b2", 120s).value("status", ""), "ok");
  auto caption = c.Event("watch.captions", 10s);
  ASSERT_TRUE(caption) << d.Stderr();
  EXPECT_EQ((*caption)["params"]["data"]["task_id"], task);
  EXPECT_EQ((*caption)["params"]["data"]["seq"], 1);

  // The browser runs, but no phone can be reached: viewing is refused by the relay's state.
  json view = c.Call("watch.start", {{"task_id", task}, {"device_id", "phone-1"}})["error"];
  EXPECT_EQ(view["code"], -32000);
  EXPECT_EQ(view["message"], "relay_off");
  EXPECT_EQ(view["data"]["message"], "the link to your phone is down") << view.dump();
  json ack = c.Call("watch.frame.ack", {{"task_id", task}, {"seq", 1}})["error"];
  EXPECT_EQ(ack["data"]["reason"], "invalid_state");
  EXPECT_EQ(ack["data"]["message"], "nobody is watching");
  json handback = c.Call("watch.takeover.end", {{"task_id", task}})["error"];
  EXPECT_EQ(handback["data"]["message"], "the tab is not taken over");

  // Stopped from the laptop: the task ends and its browser closes.
  c.events.clear();
  json stopped = c.Call("watch.stop", {{"task_id", task}});
  ASSERT_TRUE(stopped.contains("result")) << stopped.dump();
  EXPECT_EQ(stopped["result"]["task"]["state"], "ended");
  EXPECT_EQ(stopped["result"]["task"]["ended_reason"], "stopped_laptop");
  json ended = task_in("ended", 10s);
  EXPECT_EQ(ended.value("ended_reason", ""), "stopped_laptop");
  call("b3", "laptop_browser_read", {{"task_id", task}});
  EXPECT_EQ(ToolResult(gw, "b3", 60s).value("reason", ""), "unknown_card");
  EXPECT_EQ(c.Call("watch.stop", {{"task_id", task}, {"reason", "phone"}})["result"]["task"]["ended_reason"],
            "stopped_laptop");
  EXPECT_TRUE(gw.Violations().empty()) << gw.Violations().front();

  face.conn.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0) << d.Stderr();
  // The masked field's text from the refused input is nowhere in the daemon's output.
  EXPECT_EQ(d.Stderr().find("314159"), std::string::npos);
}

namespace watch_e2e {

// The fields of the watched page, in fractions of the viewport: each is placed in viewport units, so
// its place in every frame is known whatever size the headless window has.
struct Rect {
  double x, y, w, h;
  json ToJson() const { return json::array({x, y, w, h}); }
  json Center() const { return {{"fx", x + w / 2}, {"fy", y + h / 2}}; }
};
constexpr Rect kPassword{0.05, 0.05, 0.40, 0.15}, kCode{0.55, 0.05, 0.40, 0.15},
    kQuery{0.05, 0.30, 0.40, 0.15}, kGo{0.55, 0.30, 0.40, 0.15}, kDelete{0.05, 0.55, 0.40, 0.15},
    kBackground{0.55, 0.55, 0.40, 0.15};

// White fields with large text on a light grey page, so that a field showing through a mask is bright;
// "Go" turns the page green and the delete button (which the phone may not press) red; what was
// typed is mirrored into the page's text, the secret fields by their length only.
std::string Page() {
  auto at = [](const Rect& r) {
    return "left:" + std::to_string(int(r.x * 100)) + "vw;top:" + std::to_string(int(r.y * 100)) +
           "vh;width:" + std::to_string(int(r.w * 100)) + "vw;height:" + std::to_string(int(r.h * 100)) +
           "vh";
  };
  return "<!doctype html><meta charset=utf-8><title>Sign in</title><style>"
         "body{margin:0;background:#ddd;height:100vh;overflow:hidden}"
         "input,button{position:absolute;box-sizing:border-box;border:0;font-size:40px;background:#fff}"
         "</style><body>"
         "<input type=password id=pw style='" +
         at(kPassword) + "'><input autocomplete=one-time-code id=otp style='" + at(kCode) +
         "'><input id=q style='" + at(kQuery) + "'><button id=go style='" + at(kGo) +
         "'>Go</button><button id=del style='" + at(kDelete) +
         "'>Delete account</button><p id=echo style='position:absolute;left:5vw;top:80vh;margin:0'>ready</p>"
         "<script>const $ = (id) => document.getElementById(id);"
         "const show = () => { $('echo').textContent = 'typed ' + $('q').value + ' pw ' + "
         "$('pw').value.length"
         " + ' otp ' + $('otp').value.length; };"
         "for (const id of ['q', 'pw', 'otp']) $(id).addEventListener('input', show);"
         "$('q').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('echo').textContent += "
         "' entered'; });"
         "$('go').onclick = () => { document.body.style.background = '#0a0'; };"
         "$('del').onclick = (e) => { e.preventDefault(); document.body.style.background = '#a00'; };"
         "</script>";
}

// The test build with the rig's headless Chromium, a Companion link and the phone relay of one test
// cloud, and the installed shell as the face; phones are paired and attached through the laptop's own
// methods, and the Companion's browser task is asked for over its link.
class WatchRig {
 public:
  explicit WatchRig(const fs::path& root) : root_(root), rig_(root) {}

  void Up() {
    ASSERT_TRUE(rig_.cloud);
    auto served = quiv::testing::Httpd::Start();
    ASSERT_TRUE(served) << served.error().Text();
    site_ = std::move(*served);
    site_->Page("/", "text/html", Page());
    fs::create_directories(root_ / "tmp");
    shell_ = InstallShell(root_);
    relay_ = rig_.cloud->Url("relay", true) + "/ws";
    std::vector<std::string> args = rig_.Args();
    args.insert(args.end(),
                {"--rig-chrome", "/usr/bin/chromium", "--rig-browser-resolve", "shop.example.test=127.0.0.1",
                 "--wb-tmux", "/usr/bin/tmux", "--wb-relay-url", relay_});
    d_ = std::make_unique<Daemon>(root_);
    d_->AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell_.string());
    d_->Start(kTestBuild, args);
    json ready = d_->Ready();
    ASSERT_TRUE(ready.is_object()) << d_->Stderr();
    const std::string socket = ready["socket"].get<std::string>();
    token_ = Token(fs::path(socket).parent_path());
    face_ = std::make_unique<Relay>(shell_, socket);
    ASSERT_TRUE(face_->conn && face_->conn->ok());
    ASSERT_TRUE(C().Hello(token_, "face").contains("result"));
  }

  // A new phone, paired (its yes first, then the laptop's hold, which switches phone use on) and
  // attached with the drive scope; its device id in `device`.
  void Pair(std::unique_ptr<quiv::phonekit::ScriptedPhone>& phone, std::string& device) {
    json open = C().Call("wb.pair.open", {{"witness", Hold("wb.pair.open", "pair")}});
    ASSERT_TRUE(open.contains("result")) << open.dump() << d_->Stderr();
    const std::string pair_id = open["result"]["pair_id"];
    phone = std::make_unique<quiv::phonekit::ScriptedPhone>(
        std::vector<std::string>{"--relay", relay_, "--ca", (root_ / "ca.pem").string(), "--token",
                                 rig_.cloud->state().IssueSession(rig_.user)});
    ASSERT_EQ(phone->Call({{"cmd", "connect"}})["ok"], true);
    json paired = phone->Call({{"cmd", "pair"},
                               {"qr", open["result"]["qr"]},
                               {"label", "Ann's phone"},
                               {"platform", "android"},
                               {"atom", rig_.user}});
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    ASSERT_TRUE(C().Event("wb.pair.sas"));
    ASSERT_EQ(phone->Call({{"cmd", "pair_sas"}, {"ok", true}, {"wait", false}})["ok"], true);
    json confirmed;
    for (int i = 0; i < 50 && !confirmed.contains("result"); ++i) {
      if (i > 0) ::usleep(100000);
      confirmed =
          C().Call("wb.pair.confirm", {{"pair_id", pair_id}, {"witness", Hold("wb.pair.confirm", pair_id)}});
    }
    ASSERT_TRUE(confirmed.contains("result")) << confirmed.dump();
    ASSERT_EQ(phone->Call({{"cmd", "recv"}, {"t", "pair.confirmed"}, {"timeout", 5}})["ok"], true);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (C().Call("wb.state")["result"]["enabled"] != true && std::chrono::steady_clock::now() < until)
      ::usleep(20000);
    ASSERT_EQ(C().Call("wb.state")["result"]["enabled"], true);
    ASSERT_EQ(phone->Call({{"cmd", "attach"}, {"scope", "drive"}})["ready"], "drive") << d_->Stderr();
    device = paired["device"];
  }

  // The Companion link up and encrypted, and the hands resumed.
  void Secure() {
    ASSERT_TRUE(C().Call("presence.set", {{"panel_visible", true}}).contains("result"));
    ASSERT_TRUE(rig_.gw().WaitPeers(1)) << d_->Stderr();
    ASSERT_EQ(WaitDroplet(C(), "connected")["secure"], true);
    ASSERT_TRUE(C().Call("hands.resume", {{"witness", Hold("hands.resume", "resume")}}).contains("result"));
    laptop_ = C().Call("session.get")["result"].value("device_id", "");
    ASSERT_FALSE(laptop_.empty());
  }

  // One Companion tool call over the link, and its answer.
  void Call(const std::string& id, const std::string& tool, const json& a) {
    const json frame = {{"type", "client_tool_call"},
                        {"id", "turn-watch-phone"},
                        {"data",
                         {{"call_id", id},
                          {"tool_name", tool},
                          {"turn_id", "turn-watch-phone"},
                          {"turn_origin", "app_ws"},
                          {"origin_device", laptop_},
                          {"target_device", laptop_},
                          {"args", a}}}};
    EXPECT_TRUE(rig_.gw().Send(frame.dump()));
  }
  json Result(const std::string& id, std::chrono::seconds limit = 120s) {
    return ToolResult(rig_.gw(), id, limit);
  }

  // The Companion asks for a browser task on the test site; its card, as the laptop is asked.
  void Ask(const std::string& id, json& card) {
    C().events.clear();
    Call(id, "laptop_browser_task", {{"goal", "sign in"}, {"hosts", {"shop.example.test"}}});
    auto asked = C().Event("hands.approval_request", 30s);
    ASSERT_TRUE(asked) << d_->Stderr();
    card = (*asked)["params"]["data"]["card"];
  }
  // The card approved with the laptop's hold; the task started and its tab on the test page.
  void Run(const std::string& id, const json& card, std::string& task) {
    const std::string card_id = card["card_id"], digest = card["digest"];
    json approved = C().Call(
        "hands.approve", {{"card_id", card_id},
                          {"digest", digest},
                          {"witness", HandsWitness(token_, "hands.approve", card_id, "hold", 900, digest)}});
    ASSERT_TRUE(approved.contains("result")) << approved.dump();
    json started = Result(id, 180s);
    ASSERT_EQ(started.value("status", ""), "ok") << started.dump() << d_->Stderr();
    task = started["data"].value("task_id", "");
    ASSERT_EQ(task, card_id);
    Call(id + "-open", "laptop_browser_open",
         {{"task_id", task}, {"url", "http://shop.example.test:" + std::to_string(site_->Port()) + "/"}});
    ASSERT_EQ(Result(id + "-open").value("status", ""), "ok") << d_->Stderr();
  }

  void Stop() {
    face_.reset();
    d_->Signal(SIGTERM);
    EXPECT_EQ(d_->Wait(60s), 0) << d_->Stderr();
  }

  json Hold(const std::string& method, const std::string& subject) {
    return HandsWitness(token_, method, subject, "hold", 900);
  }
  Conn& C() { return *face_->conn; }
  Daemon& D() { return *d_; }
  CompanionGateway& Gw() { return rig_.gw(); }

 private:
  fs::path root_;
  CompanionRig rig_;
  std::unique_ptr<quiv::testing::Httpd> site_;
  fs::path shell_;
  std::string relay_, token_, laptop_;
  std::unique_ptr<Daemon> d_;
  std::unique_ptr<Relay> face_;
};

// The "watch.frame"s of a task that a phone got, with the probes of the page's fields unless `probe`
// is false.
json Frames(quiv::phonekit::ScriptedPhone& phone, const std::string& task, int count, bool ack,
            double timeout, bool probe = true) {
  json cmd = {{"cmd", "watch_frames"}, {"task_id", task}, {"count", count},
              {"timeout", timeout},    {"ack", ack},      {"jpeg", false}};
  if (probe) cmd["probe"] = {kPassword.ToJson(), kCode.ToJson(), kQuery.ToJson(), kBackground.ToJson()};
  json r = phone.Call(cmd);
  EXPECT_EQ(r["ok"], true) << r.dump();
  return r.value("frames", json::array());
}

}  // namespace watch_e2e

// Watch live end to end over the phone link: the Companion's browser task on a local page in headless
// Chromium, watched by the scripted phone, paired and attached through the test relay. The feature is
// advertised; the phone's "watch.list" subscribes it, the task's card and its run are pushed to it,
// and frames stream to it over its channel as soon as the task starts: at most two unacknowledged,
// then paced at about four a second by its "watch.frame_ack"s, each opened with the phone's own
// channel keys and decoded there, with the password and one-time-code fields black in every one.
// The phone types both secrets as they are handed over, takes the tab over, taps, types and presses
// Enter (a tap on the delete button does nothing), hands the tab back, has its signed approvals
// checked with its own MAC and chip key, and stops the task, which closes the browser. No secret
// reaches the daemon's log, the page's text or an event.
TEST_F(DaemonTest, WatchLiveOverThePhone) {
  using namespace watch_e2e;
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  WatchRig w(root_);
  ASSERT_NO_FATAL_FAILURE(w.Up());
  Conn& c = w.C();
  std::unique_ptr<quiv::phonekit::ScriptedPhone> owned;
  std::string device;
  ASSERT_NO_FATAL_FAILURE(w.Pair(owned, device));
  quiv::phonekit::ScriptedPhone& phone = *owned;
  auto send = [&](const json& msg) { ASSERT_EQ(phone.Call({{"cmd", "send"}, {"msg", msg}})["ok"], true); };
  // The next message of type t that the phone got; null when none came in time.
  auto recv = [&](const std::string& t, double timeout = 10) {
    return phone.Call({{"cmd", "recv"}, {"t", t}, {"timeout", timeout}}).value("msg", json());
  };
  auto reply = [&](const std::string& id) {
    json m = recv("wb.reply");
    EXPECT_EQ(m.value("id", ""), id) << m.dump();
    return m;
  };

  // With the browser and a phone link, watch live is offered; the phone watches before any task.
  EXPECT_THAT(c.Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("watch_live"));
  send({{"t", "watch.list"}, {"id", "w1"}});
  EXPECT_EQ(reply("w1"), (json{{"t", "wb.reply"},
                               {"id", "w1"},
                               {"ok", true},
                               {"result", {{"tasks", json::array()}, {"checkpoints", json::array()}}}}));
  ASSERT_NO_FATAL_FAILURE(w.Secure());

  // The Companion's task: its card is pushed to the watching phone, which cannot approve it.
  json card;
  ASSERT_NO_FATAL_FAILURE(w.Ask("b1", card));
  const std::string card_id = card["card_id"], digest = card["digest"];
  json pushed = recv("watch.task");
  ASSERT_TRUE(pushed.is_object());
  EXPECT_EQ(pushed["task"]["task_id"], card_id);
  EXPECT_EQ(pushed["task"]["state"], "card");
  EXPECT_EQ(pushed["task"]["sites"], (json{"shop.example.test"}));
  EXPECT_EQ(pushed["task"]["digest"], digest);
  EXPECT_EQ(pushed["task"]["phone_approvable"], false);
  json approve = phone.Call({{"cmd", "approve"},
                             {"id", "a0"},
                             {"task_id", card_id},
                             {"ref_kind", "card"},
                             {"ref", card_id},
                             {"digest", digest},
                             {"decision", "allow"}});
  ASSERT_EQ(approve["ok"], true) << approve.dump();
  EXPECT_EQ(reply("a0")["error"]["code"], "needs_laptop");
  std::string task;
  ASSERT_NO_FATAL_FAILURE(w.Run("b1", card, task));

  int64_t last_seq = 0;
  // Every frame is numbered on from the last; once the page is open, its secret fields are black.
  auto check = [&](const json& fs, bool page = true) {
    for (const auto& f : fs) {
      EXPECT_EQ(f["seq"], last_seq + 1) << f.dump();
      last_seq = f["seq"];
      EXPECT_GT(f["w"], 0);
      EXPECT_EQ(f["decoded"], (json{f["w"], f["h"]})) << "the frame's size is not the picture's";
      if (!page) continue;
      EXPECT_LT(f["probe"][0]["max"], 40) << "the password shows through in frame " << f["seq"];
      EXPECT_LT(f["probe"][1]["max"], 40) << "the code shows through in frame " << f["seq"];
    }
  };
  auto frames = [&](int count, bool ack, double timeout = 20) {
    return Frames(phone, task, count, ack, timeout);
  };
  // The stream began with the task: two frames (maybe taken before the page opened), then nothing
  // until the phone acknowledges; then about four a second.
  json first = frames(2, false);
  ASSERT_EQ(first.size(), 2u) << w.D().Stderr();
  check(first, false);
  EXPECT_EQ(frames(1, false, 1.5).size(), 0u) << "a third frame before any acknowledgement";
  send({{"t", "watch.frame_ack"}, {"task_id", task}, {"seq", 2}});
  json paced = frames(8, true);
  ASSERT_EQ(paced.size(), 8u);
  check(paced);
  for (const auto& f : paced) {
    EXPECT_GT(f["probe"][2]["max"], 200) << "the plain field is seen in frame " << f["seq"];
    EXPECT_GT(f["probe"][3]["mean"], 180) << "the page is seen in frame " << f["seq"];
  }
  const double secs = paced.back()["at"].get<double>() - paced.front()["at"].get<double>();
  EXPECT_GE(secs / 7, 0.2) << "frames come faster than four a second";
  // Far below the pace: only a stream that stalls between frames fails this on a loaded machine.
  EXPECT_LE(secs / 7, 5.0) << "frames stall between acknowledgements";
  std::cerr << "watch live: 8 frames to the phone at " << 7 / secs << " a second\n";

  // The secret fields are handed to the phone one at a time; each typed one is gone from the phone's
  // list, and the next is offered with the next frames.
  std::map<std::string, std::string> typed;  // kind -> field id
  for (int i = 0; i < 20 && typed.size() < 2; ++i) {
    json ask =
        phone.Call({{"cmd", "recv"}, {"t", "watch.secret.request"}, {"timeout", 0}}).value("msg", json());
    if (!ask.is_object()) {
      check(frames(1, true, 5));
      continue;
    }
    EXPECT_EQ(ask["task_id"], task);
    EXPECT_EQ(ask["site"], "shop.example.test");
    EXPECT_EQ(ask["max"], 128);
    const std::string kind = ask["kind"], field = ask["field_id"];
    EXPECT_FALSE(typed.count(kind)) << kind << " offered twice";
    typed[kind] = field;
    send({{"t", "watch.secret"},
          {"id", "s-" + kind},
          {"task_id", task},
          {"field_id", field},
          {"value", kind == "otp" ? "914273" : "hunter2-pass"}});
    json m = reply("s-" + kind);
    EXPECT_EQ(m["ok"], true) << m.dump();
    json gone = recv("watch.secret.gone");
    EXPECT_EQ(gone["field_id"], field) << gone.dump();
  }
  EXPECT_TRUE(typed.count("otp") && typed.count("password")) << typed.size();

  // The phone takes the tab over: a second take-over is refused. It taps into the plain field, types
  // and presses Enter, presses a key it has no name for, taps "Go" and then the delete button (refused,
  // unanswered); a secret for a field never handed over is answered after them, in order.
  send({{"t", "watch.takeover"}, {"id", "t1"}, {"task_id", task}});
  EXPECT_EQ(reply("t1"), (json{{"t", "wb.reply"}, {"id", "t1"}, {"ok", true}, {"result", json::object()}}));
  auto granted = c.Event("watch.takeover");
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)["params"]["data"]["state"], "granted");
  EXPECT_THAT((*granted)["params"]["data"]["takeover_id"].get<std::string>(),
              ::testing::MatchesRegex("tk_[0-9a-f]{16}"));
  send({{"t", "watch.takeover"}, {"id", "t2"}, {"task_id", task}});
  EXPECT_EQ(reply("t2")["error"]["code"], "invalid_state");
  auto tap = [&](const Rect& r) {
    json m = r.Center();
    m["t"] = "watch.tap";
    m["task_id"] = task;
    send(m);
  };
  tap(kQuery);
  send({{"t", "watch.type"}, {"task_id", task}, {"text", "wool"}});
  send({{"t", "watch.key"}, {"task_id", task}, {"key", "enter"}});
  send({{"t", "watch.key"}, {"task_id", task}, {"key", "F5"}});
  tap(kGo);
  tap(kDelete);
  send({{"t", "watch.secret"}, {"id", "s9"}, {"task_id", task}, {"field_id", "m999"}, {"value", "x"}});
  EXPECT_EQ(reply("s9")["error"]["code"], "invalid_state");
  bool green = false;
  for (int i = 0; i < 8 && !green; ++i) {
    json fs = frames(1, true, 5);
    check(fs);
    for (const auto& f : fs) {
      const json rgb = f["probe"][3]["rgb"];
      green = rgb[1] > 120 && rgb[0] < 60;
      EXPECT_FALSE(rgb[0] > 120 && rgb[1] < 60) << "the delete button was pressed: " << f.dump();
    }
  }
  EXPECT_TRUE(green) << "the tap on Go did not reach the page";

  send({{"t", "watch.handback"}, {"id", "h1"}, {"task_id", task}});
  EXPECT_EQ(reply("h1")["ok"], true);
  auto ended = c.Event("watch.takeover");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["params"]["data"]["state"], "ended");
  w.Call("b3", "laptop_browser_read", {{"task_id", task}});
  json read = w.Result("b3");
  ASSERT_EQ(read.value("status", ""), "ok") << read.dump();
  const std::string text = read.value("data", json::object()).value("text", "");
  EXPECT_THAT(text, ::testing::HasSubstr("typed wool pw 12 otp 6 entered")) << text;

  // Signed approvals, checked with the phone's own MAC and chip key: a bad MAC, a short chip
  // signature, a good denial of a card that does not exist, and the same denial again.
  auto signed_answer = [&](json args) {
    args["cmd"] = "approve";
    args["task_id"] = task;
    args["ref_kind"] = "card";
    json r = phone.Call(args);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return reply(args["id"]).value("error", json::object()).value("code", "");
  };
  EXPECT_EQ(signed_answer({{"id", "a1"}, {"ref", "nope"}, {"decision", "deny"}, {"bad_mac", true}}),
            "bad_mac");
  EXPECT_EQ(signed_answer({{"id", "a2"}, {"ref", "nope"}, {"decision", "allow"}, {"sig_len", 63}}),
            "face_required");
  const std::string nonce = "watch-nonce-" + std::string(12, 'q');
  EXPECT_EQ(signed_answer({{"id", "a3"}, {"ref", "nope"}, {"decision", "deny"}, {"nonce", nonce}}),
            "not_found");
  EXPECT_EQ(signed_answer({{"id", "a4"}, {"ref", "nope"}, {"decision", "deny"}, {"nonce", nonce}}),
            "replayed");

  // Local clients still neither take over nor type.
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"watch.takeover.start", {{"task_id", task}, {"device_id", device}}},
           {"watch.input", {{"task_id", task}, {"kind", "text"}, {"text", "wool"}}}}) {
    EXPECT_EQ(c.Call(method, params)["error"]["data"]["reason"], "not_available_yet") << method;
  }
  for (const auto& e : c.events)
    for (const char* secret : {"914273", "hunter2-pass"})
      EXPECT_EQ(e.dump().find(secret), std::string::npos) << secret << " in " << e.dump();

  // Stopped from the phone: the task ends "stopped_phone" at the laptop and on the phone, and its
  // browser closes.
  c.events.clear();
  send({{"t", "watch.stop"}, {"id", "x1"}, {"task_id", task}});
  EXPECT_EQ(reply("x1")["ok"], true);
  json stopped;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       stopped.is_null() && std::chrono::steady_clock::now() < until;) {
    auto e = c.Event("watch.task", 5s);
    if (e && (*e)["params"]["data"]["task"]["state"] == "ended") stopped = (*e)["params"]["data"]["task"];
  }
  EXPECT_EQ(stopped.value("ended_reason", ""), "stopped_phone") << stopped.dump();
  json last;
  for (json m; (m = recv("watch.task", 5)).is_object();) {
    last = m;
    if (m["task"]["state"] != "running" && m["task"]["state"] != "taken_over") break;
  }
  EXPECT_EQ(last["task"]["state"], "stopped") << last.dump();
  EXPECT_EQ(last["task"]["reason"], "stopped_phone");
  w.Call("b4", "laptop_browser_read", {{"task_id", task}});
  EXPECT_EQ(w.Result("b4", 60s).value("reason", ""), "unknown_card");
  EXPECT_TRUE(w.Gw().Violations().empty()) << w.Gw().Violations().front();

  w.Stop();
  for (const char* secret : {"914273", "hunter2-pass"}) {
    EXPECT_EQ(w.D().Stderr().find(secret), std::string::npos) << secret << " in the log";
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the page's text";
  }
}

// Figures of watch live over the phone link, for a quiet machine and the dev build (run by hand with
// --gtest_also_run_disabled_tests): frames a second at each phone and the daemon's CPU while one and
// then two phones watch the same task through the test relay, three rounds interleaved, medians; the
// daemon's CPU with both phones paused at their unacknowledged limit is the floor (the streams then
// only tick). Each viewer captures on its own, so the second viewer's share is the difference.
TEST_F(DaemonTest, DISABLED_WatchLiveFigures) {
  using namespace watch_e2e;
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  WatchRig w(root_);
  ASSERT_NO_FATAL_FAILURE(w.Up());
  std::unique_ptr<quiv::phonekit::ScriptedPhone> phones[2];
  std::string devices[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(w.Pair(phones[i], devices[i]));
    ASSERT_EQ(phones[i]->Call({{"cmd", "send"}, {"msg", {{"t", "watch.list"}, {"id", "w"}}}})["ok"], true);
  }
  ASSERT_NO_FATAL_FAILURE(w.Secure());
  json card;
  ASSERT_NO_FATAL_FAILURE(w.Ask("f1", card));
  std::string task;
  ASSERT_NO_FATAL_FAILURE(w.Run("f1", card, task));
  auto cpu = [&] {
    std::ifstream f("/proc/" + std::to_string(w.D().Pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string tok;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> tok; ++i)
      if (i == 14 || i == 15) ticks += std::stol(tok);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  // `acking` phones take and acknowledge frames for `secs`; the others stay at their limit. The
  // daemon's CPU share and each acking phone's frames a second.
  struct Round {
    double cpu = 0;
    std::vector<double> fps;
  };
  auto round = [&](int acking, double secs) {
    Round r;
    std::vector<json> got(acking);
    const double c0 = cpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < acking; ++i)
      ts.emplace_back([&, i] { got[i] = Frames(*phones[i], task, 100000, true, secs, false); });
    if (acking == 0) std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    for (auto& t : ts) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = (cpu() - c0) / wall;
    for (const auto& fs : got) {
      double span = fs.size() > 1 ? fs.back()["at"].get<double>() - fs.front()["at"].get<double>() : 0;
      r.fps.push_back(span > 0 ? (fs.size() - 1) / span : 0);
    }
    return r;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  std::vector<double> idle, one, two, fps_one, fps_two;
  for (int k = 0; k < 3; ++k) {
    // Both phones' streams first settle at their limit.
    idle.push_back(round(0, 5).cpu);
    Round a = round(1, 10), b = round(2, 10);
    one.push_back(a.cpu);
    two.push_back(b.cpu);
    fps_one.push_back(a.fps[0]);
    fps_two.push_back(std::min(b.fps[0], b.fps[1]));
  }
  std::printf(
      "watch live figures (medians of 3 interleaved rounds): one viewer %.2f frames/s, daemon CPU %.1f %%; "
      "two viewers %.2f frames/s each (the slower), daemon CPU %.1f %% (%.1f %% per viewer; the second "
      "adds %.1f %%); floor, both at their limit: %.1f %%\n",
      median(fps_one), 100 * median(one), median(fps_two), 100 * median(two), 50 * median(two),
      100 * (median(two) - median(one)), 100 * median(idle));
  w.Stop();
}

// The browser hand's wall by address, in a network and mount namespace of the test's own: a hosts file
// there sends approved names to this machine (127.0.0.1), a private network (10.0.0.1) and the cloud
// metadata address (169.254.169.254), all served by a local page holding a secret on port 80. Each such
// task is refused at its start, a name that comes to answer locally after the start is refused at
// the navigation, the page is never reached, and the action log says why without naming the hosts;
// the rig's test site still opens and reads.
void BrowserWallScenario(const fs::path& root, const fs::path& hosts_file) {
  auto secret = quiv::testing::Httpd::Start("0.0.0.0", 80);
  ASSERT_TRUE(secret) << secret.error().Text();
  (*secret)->Page("/", "text/html", "<!doctype html><title>Admin</title><p>TOP-SECRET-42</p>");
  auto site = quiv::testing::Httpd::Start();
  ASSERT_TRUE(site) << site.error().Text();
  (*site)->Page("/", "text/html", "<!doctype html><title>Socks</title><h1>Wool socks</h1>");
  CompanionRig rig(root);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  const fs::path shell = InstallShell(root);
  std::vector<std::string> args = rig.Args();
  args.insert(args.end(),
              {"--rig-chrome", "/usr/bin/chromium", "--rig-browser-resolve", "shop.example.test=127.0.0.1"});
  Daemon d(root);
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
  ASSERT_TRUE(c.Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(1)) << d.Stderr();
  ASSERT_EQ(WaitDroplet(c, "connected")["secure"], true);
  ASSERT_TRUE(
      c.Call("hands.resume", {{"witness", HandsWitness(token, "hands.resume", "resume", "hold", 900)}})
          .contains("result"));
  const std::string device = c.Call("session.get")["result"].value("device_id", "");
  ASSERT_FALSE(device.empty());
  const std::string turn = "turn-wall";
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
    EXPECT_TRUE(gw.Send(frame.dump()));
    return ToolResult(gw, id, 180s);
  };
  // A task for these hosts, approved at the laptop; its answer.
  auto task = [&](const std::string& id, const std::vector<std::string>& hosts) {
    c.events.clear();
    const json frame = {{"type", "client_tool_call"},
                        {"id", turn},
                        {"data",
                         {{"call_id", id},
                          {"tool_name", "laptop_browser_task"},
                          {"turn_id", turn},
                          {"turn_origin", "app_ws"},
                          {"origin_device", device},
                          {"target_device", device},
                          {"args", {{"goal", "look around"}, {"hosts", hosts}}}}}};
    EXPECT_TRUE(gw.Send(frame.dump()));
    auto asked = c.Event("hands.approval_request", 30s);
    if (!asked) {
      ADD_FAILURE() << "no card for " << id << d.Stderr();
      return json::object();
    }
    const json card = (*asked)["params"]["data"]["card"];
    const std::string card_id = card["card_id"], digest = card["digest"];
    json approved = c.Call("hands.approve",
                           {{"card_id", card_id},
                            {"digest", digest},
                            {"witness", HandsWitness(token, "hands.approve", card_id, "hold", 900, digest)}});
    EXPECT_TRUE(approved.contains("result")) << approved.dump();
    return ToolResult(gw, id, 180s);
  };

  int n = 0;
  for (const char* name : {"evil.example.test", "ten.example.test", "metadata.example.test"}) {
    json r = task("w" + std::to_string(++n), {name});
    EXPECT_EQ(r.value("status", ""), "refused") << name << " " << r.dump();
    EXPECT_EQ(r.value("reason", ""), "host_blocked") << name << " " << r.dump();
  }
  json started = task("w-ok", {"shop.example.test", "late.example.test"});
  ASSERT_EQ(started.value("status", ""), "ok") << started.dump() << d.Stderr();
  const std::string task_id = started["data"].value("task_id", "");
  json opened = call(
      "w-open", "laptop_browser_open",
      {{"task_id", task_id}, {"url", "http://shop.example.test:" + std::to_string((*site)->Port()) + "/"}});
  EXPECT_EQ(opened.value("status", ""), "ok") << opened.dump();
  json read = call("w-read", "laptop_browser_read", {{"task_id", task_id}});
  EXPECT_THAT(read.value("data", json::object()).value("text", ""), ::testing::HasSubstr("Wool socks"));
  // The approved name's answer moves to this machine after the start.
  std::ofstream(hosts_file, std::ios::trunc) << "127.0.0.1 localhost\n127.0.0.1 late.example.test\n";
  json late =
      call("w-late", "laptop_browser_open", {{"task_id", task_id}, {"url", "http://late.example.test/"}});
  EXPECT_EQ(late.value("status", ""), "refused") << late.dump();
  EXPECT_EQ(late.value("reason", ""), "host_blocked") << late.dump();

  EXPECT_TRUE((*secret)->Hits().empty()) << (*secret)->Hits().front().host;
  int blocked = 0;
  std::istringstream lines(ReadAll(root / "c" / "hands-audit.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"host_blocked\"") == std::string::npos) continue;
    ++blocked;
    EXPECT_EQ(line.find("example.test"), std::string::npos) << line;
  }
  EXPECT_EQ(blocked, 4);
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

// A burst of 2,000 tool calls in one Companion message: the link keeps only the newest 1,024 call
// ids, and a call that waited past that is refused in the action log instead of run, as its answer
// could no longer be delivered. The next ordinary call is answered.
TEST_F(DaemonTest, ToolCallBurstRunsOnlyCallsItCanStillAnswer) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(gw.WaitPeers(1)) << d.Stderr();
  ASSERT_EQ(WaitDroplet(*c, "connected")["secure"], true);
  const std::string device = c->Call("session.get")["result"].value("device_id", "");
  ASSERT_FALSE(device.empty());
  auto frame = [&](const std::string& id) {
    return json{{"type", "client_tool_call"},
                {"id", "turn-burst"},
                {"data",
                 {{"call_id", id},
                  {"tool_name", "laptop_files_read"},
                  {"turn_id", "turn-burst"},
                  {"turn_origin", "app_ws"},
                  {"origin_device", device},
                  {"target_device", device},
                  {"args", {{"path", "/nonexistent/a.txt"}}}}}}
        .dump();
  };
  const int total = 2000;
  std::string burst;
  for (int i = 0; i < total; ++i) burst += frame("burst-" + std::to_string(i)) + "\n";
  ASSERT_TRUE(gw.Send(burst));

  // Each call the hands kept leaves one row in the action log: run (and refused, the hands being
  // paused), or refused as one the link no longer owns. (Past the queue's bound calls are dropped
  // with a warning and leave none.) The rows are read once they stop coming.
  const fs::path audit = root_ / "c" / "hands-audit.jsonl";
  std::map<std::string, json> rows;
  auto read_rows = [&] {
    rows.clear();
    std::istringstream lines(ReadAll(audit));
    for (std::string line; std::getline(lines, line);) {
      json r = json::parse(line, nullptr, false);
      if (r.is_object() && r.value("call", "").rfind("burst-", 0) == 0)
        rows[r["call"].get<std::string>()] = r;
    }
    return rows.size();
  };
  std::uintmax_t seen = 0;
  for (int quiet = 0, i = 0; quiet < 5 && i < 600; ++i) {
    ::usleep(200000);
    std::error_code ec;
    const std::uintmax_t now = fs::file_size(audit, ec);
    quiet = !ec && now > 0 && now == seen ? quiet + 1 : 0;
    seen = ec ? 0 : now;
  }
  ASSERT_GT(read_rows(), static_cast<size_t>(1024)) << d.Stderr();
  std::set<std::string> answered;
  size_t not_owned = 0;
  for (const auto& [id, r] : rows) not_owned += r.value("reason", "") == "not_owned";
  // The last answers may still be on their way when their rows are written: read until they stop.
  for (size_t before = 0, i = 0; i < 25; ++i) {
    answered.clear();
    for (const auto& f : gw.FramesOf("config")) {
      const json data = f.value("data", json::object());
      if (data.value("config_type", "") == "client_tool_result") answered.insert(data.value("call_id", ""));
    }
    if (answered.size() + not_owned >= rows.size() || (i > 0 && answered.size() == before)) break;
    before = answered.size();
    ::usleep(200000);
  }
  int refused = 0, ran_unanswered = 0;
  for (const auto& [id, r] : rows) {
    if (r.value("reason", "") == "not_owned") {
      ++refused;
      EXPECT_EQ(r.value("outcome", ""), "refused") << r.dump();
      EXPECT_EQ(answered.count(id), 0u) << id;
    } else if (!answered.count(id)) {
      ++ran_unanswered;  // owned when it started, it lost its place while the burst went on arriving
    }
  }
  EXPECT_GT(refused, 0);
  // Only calls around the running 64 can lose their place while they run (before, about 970 did).
  EXPECT_LE(ran_unanswered, 256) << refused << " refused";
  std::printf("burst: %zu kept, %d refused unowned, %d ran and lost their place\n", rows.size(), refused,
              ran_unanswered);
  EXPECT_EQ(static_cast<size_t>(refused + ran_unanswered) + answered.size(), rows.size());

  ASSERT_TRUE(gw.Send(frame("after-burst")));
  EXPECT_EQ(ToolResult(gw, "after-burst", 60s).value("status", ""), "refused");  // the hands are paused
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0) << d.Stderr();
}

}  // namespace
}  // namespace quiv::rader

namespace quiv::rader {
namespace {

using quiv::testcloud::Scripted;

// The cloud's request log of one service without websocket entries, paths under a prefix.
std::vector<quiv::testcloud::LogEntry> Http(quiv::testcloud::Cloud& cloud, const std::string& service,
                                            const std::string& under = "/") {
  std::vector<quiv::testcloud::LogEntry> out;
  for (auto& e : cloud.Log())
    if (e.service == service && !e.websocket && e.method != "FRAME" && e.path.rfind(under, 0) == 0)
      out.push_back(e);
  return out;
}

// api.call and api.routes through the real daemon, the test cloud's API over TLS and the Companion
// link over wss: the account pinned into the path, learned ids, refusals before anything is sent,
// hostile path values, repeated query keys, redirects, one refresh, the status map, the size cap,
// the older-server answer, secrets out of answers and the session token in no answer and no log.
TEST_F(DaemonTest, RestProxyThroughTheDaemon) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& cloud = *rig.cloud;
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  std::string answers;
  auto call = [&](const json& params) {
    json r = c->Call("api.call", params);
    answers += r.dump();
    return r;
  };
  auto problem = [](const json& r) {
    return r["error"]["data"].value("reason", "") + ": " + r["error"]["data"].value("message", "");
  };

  // The link is not up yet: a class A row is refused and neither service hears of it.
  json r = call({{"route_id", "comms.status"}});
  EXPECT_EQ(problem(r), "insecure_link: route comms.status needs the encrypted link") << r.dump();
  EXPECT_TRUE(Http(cloud, "companion").empty());

  // Unlearned task ids are refused with nothing sent; tasks.list pins the account and teaches them.
  const std::string task = "t-" + rig.user + "-1";
  r = call({{"route_id", "tasks.update"}, {"path", {{"task_id", task}}}, {"body", {{"status", "done"}}}});
  EXPECT_EQ(problem(r), "api_error: task_id is not one this session was given") << r.dump();
  EXPECT_TRUE(cloud.Requests("api", "/tasks/update/" + task).empty());
  r = call({{"route_id", "tasks.list"}});
  ASSERT_EQ(r["result"]["status"], 200) << r.dump();
  EXPECT_EQ(r["result"]["body"]["tasks"][1]["title"], "Water <the> plants & herbs");
  ASSERT_EQ(cloud.Requests("api", "/users/" + rig.user + "/tasks").size(), 1u);
  r = call({{"route_id", "tasks.update"}, {"path", {{"task_id", task}}}, {"body", {{"status", "done"}}}});
  EXPECT_EQ(r["result"]["body"]["task"], json({{"status", "done"}, {"task_id", task}})) << r.dump();

  // Refusals of the table and of the contract.
  r = call({{"route_id", std::string(60, 'z')}});
  EXPECT_EQ(problem(r), "route_not_allowed: route " + std::string(48, 'z') + "... not in the table");
  r = call({{"route_id", "whatsapp.send"}});
  EXPECT_THAT(problem(r),
              ::testing::StartsWith("route_not_allowed: route whatsapp.send refused: a typed WhatsApp"));
  r = call({{"route_id", "newsv2.searchIndex"}});
  EXPECT_EQ(r["error"]["code"], -32602);

  // Hostile path values: refused before sending, or escaped inside their own segment.
  struct PathCase {
    json params;
    std::string want;  // the raw path sent, or the -32602 message
  } paths[] = {
      {{{"route_id", "calls.get"}, {"path", {{"call_id", "../../auth"}}}},
       "invalid params: call_id is not an id"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", ".."}, {"tmdb_id", "5"}}}},
       "invalid params: media is not an id"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", "."}, {"tmdb_id", "5"}}}},
       "invalid params: media is not an id"},
      {{{"route_id", "entertainment.detail"},
        {"path", {{"media", std::string("a\0b", 3)}, {"tmdb_id", "5"}}}},
       "invalid params: media is not acceptable text"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", "tv"}, {"tmdb_id", "5/../6"}}}},
       "invalid params: tmdb_id must be a number"},
      {{{"route_id", "circle.unblock"}, {"path", {{"userId", "4x2"}}}},
       "invalid params: userId must be a number"},
      {{{"route_id", "standing.set"}, {"path", {{"order_id", "1?x"}}}, {"body", {{"enabled", true}}}},
       "invalid params: order_id must be a number"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", "a/b"}, {"tmdb_id", "5"}}}},
       "/api/entertainment/a%2Fb/5"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", "?x"}, {"tmdb_id", "5"}}}},
       "/api/entertainment/%3Fx/5"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", "%2e%2e"}, {"tmdb_id", "5"}}}},
       "/api/entertainment/%252e%252e/5"},
      {{{"route_id", "circle.unblock"}, {"path", {{"userId", "42"}}}}, "/api/me/blocks/42"},
  };
  for (const auto& pc : paths) {
    cloud.ClearLog();
    r = call(pc.params);
    const std::map<std::string, std::string> under = {{"calls.get", "/api/calls/"},
                                                      {"entertainment.detail", "/api/entertainment/"},
                                                      {"circle.unblock", "/api/me/"},
                                                      {"standing.set", "/api/standing-orders/"}};
    auto sent = Http(cloud, "api", under.at(pc.params["route_id"].get<std::string>()));
    if (pc.want.front() != '/') {
      EXPECT_EQ(r["error"]["message"], pc.want) << r.dump();
      EXPECT_TRUE(sent.empty()) << pc.params.dump();
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << pc.params.dump() << r.dump();
    EXPECT_EQ(sent[0].path, pc.want);
  }

  // A GET's strings repeat the query key and send no body.
  cloud.ClearLog();
  r = call({{"route_id", "news.search"}, {"body", {{"q", {"a", "b"}}}}});
  auto sent = Http(cloud, "api", "/api/news/");
  ASSERT_EQ(sent.size(), 1u) << r.dump();
  EXPECT_EQ(sent[0].raw_query, "q=a&q=b");
  EXPECT_EQ(sent[0].body, "");

  // Redirects stay on the first request's scheme, host and port: storage hears nothing.
  cloud.ClearLog();
  cloud.Script("api", "GET", "/conversations/list",
               Scripted{302, "", {{"Location", cloud.Url("storage", true) + "/conversations/list"}}});
  r = call({{"route_id", "dm.conversations.list"}});
  EXPECT_EQ(problem(r), "internal: unexpected redirect") << r.dump();
  EXPECT_TRUE(Http(cloud, "storage").empty());

  // One refresh on 401 against the cloud's own refresh route.
  cloud.Script("api", "GET", "/conversations/list", Scripted::Once(401));
  cloud.Script("api", "GET", "/conversations/list", Scripted::Once(200, {{"balance", 12.50}}));
  r = call({{"route_id", "dm.conversations.list"}});
  EXPECT_EQ(r["result"], json({{"status", 200}, {"body", {{"balance", 12.5}}}})) << r.dump();
  EXPECT_EQ(cloud.Requests("api", "/auth/refresh-token").size(), 1u);

  // The status map, the cap, and what comes back as a result.
  cloud.Script("api", "GET", "/conversations/list", Scripted{429, "", {{"Retry-After", "120"}}});
  r = call({{"route_id", "dm.conversations.list"}});
  EXPECT_EQ(problem(r), "quota_exhausted: rate limited") << r.dump();
  EXPECT_EQ(r["error"]["data"]["retry_after_ms"], 120000);
  cloud.Script("api", "GET", "/conversations/list", Scripted{200, "\"" + std::string(4 << 20, 'a') + "\""});
  r = call({{"route_id", "dm.conversations.list"}});
  EXPECT_EQ(problem(r), "api_error: answer over the cap") << r.dump().substr(0, 300);
  cloud.Script("api", "GET", "/conversations/list", Scripted::Once(409, {{"why", "busy"}}));
  EXPECT_EQ(call({{"route_id", "dm.conversations.list"}})["result"],
            json({{"status", 409}, {"body", {{"why", "busy"}}}}));

  // The droplet's own credentials never leave the daemon.
  r = call({{"route_id", "droplet.status"}});
  ASSERT_EQ(r["result"]["status"], 200) << r.dump();
  EXPECT_FALSE(r["result"]["body"].contains("Token")) << r.dump();
  EXPECT_EQ(r["result"]["body"]["services"], json::parse(R"([{"name":"gateway"}])")) << r.dump();
  EXPECT_EQ(r["result"]["body"]["status"], "running");

  // The routes list.
  json routes = c->Call("api.routes")["result"]["routes"];
  ASSERT_EQ(routes.size(), 157u);
  int class_a = 0;
  for (const auto& route : routes) class_a += route["class"] == "A";
  EXPECT_EQ(class_a, 67);

  // Up over wss: a droplet row goes to the gateway's address; an old server's 404 is an empty answer.
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  json up = WaitDroplet(*c, "connected");
  ASSERT_EQ(up["secure"], true) << up.dump() << d.Stderr();
  cloud.Script("companion", "GET", "/api/comms/status", Scripted::Once(404));
  r = call({{"route_id", "comms.status"}});
  EXPECT_EQ(r["result"], json({{"status", 200}, {"body", json::object()}})) << r.dump();
  auto drop = Http(cloud, "companion");
  ASSERT_FALSE(drop.empty());
  EXPECT_EQ(drop.back().path, "/api/comms/status");
  EXPECT_TRUE(drop.back().tls);

  // No token of the session, first or refreshed, in any answer or log line.
  json tail = c->Call("diag.logs.tail", {{"lines", 500}})["result"]["lines"];
  EXPECT_THAT(tail.dump(), ::testing::HasSubstr("restproxy"));
  std::vector<std::string> tokens = {rig.token};
  cloud.state().With([&](quiv::testcloud::Data& data) {
    for (const auto& [t, s] : data.sessions)
      if (s.user_id == rig.user && t != rig.token) tokens.push_back(t);
  });
  EXPECT_GE(tokens.size(), 2u);
  for (const auto& t : tokens) {
    EXPECT_EQ(answers.find(t), std::string::npos);
    EXPECT_EQ(tail.dump().find(t), std::string::npos);
  }
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  for (const auto& t : tokens) EXPECT_EQ(d.Stderr().find(t), std::string::npos);

  // Over a plain ws link a class A row is refused, and neither the gateway's address nor the API
  // hears of it.
  cloud.state().With([&](quiv::testcloud::Data& data) {
    data.accounts[rig.user].droplet.companion = cloud.Url("companion", false);
  });
  Daemon plain(root_);
  plain.Start(kTestBuild, rig.Args());
  ready = plain.Ready();
  ASSERT_TRUE(ready.is_object()) << plain.Stderr();
  c = Connect(plain, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  up = WaitDroplet(*c, "connected");
  ASSERT_EQ(up["secure"], false) << up.dump() << plain.Stderr();
  cloud.ClearLog();
  r = c->Call("api.call", {{"route_id", "wiki.page"}, {"query", {{"id", "entities/ann"}}}});
  EXPECT_EQ(problem(r), "insecure_link: route wiki.page needs the encrypted link") << r.dump();
  EXPECT_TRUE(Http(cloud, "companion", "/api/").empty());
  EXPECT_TRUE(Http(cloud, "api", "/api/wiki").empty());
  c.reset();
  plain.Signal(SIGTERM);
  EXPECT_EQ(plain.Wait(), 0);
}

// The hot path: api.call of tasks.list through the daemon against the same HTTPS request sent by the
// test itself on a warm connection to the same route, 2,000 calls each, in one run.
TEST_F(DaemonTest, DISABLED_RestProxyFigures) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  quiv::egress::Options o;
  o.extra_roots_pem = rig.cloud->CaPem();
  quiv::egress::HttpClient direct(o);
  quiv::egress::Request req;
  req.url = rig.cloud->Url("api", true) + "/users/" + rig.user + "/tasks";
  req.headers = {{"Authorization", "Bearer " + rig.token}, {"Accept", "application/json"}};
  constexpr int kCalls = 2000;
  std::vector<double> through, straight;
  for (int i = 0; i < kCalls + 50; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    json r = c->Call("api.call", {{"route_id", "tasks.list"}});
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(r["result"]["status"], 200) << r.dump();
    auto got = direct.Do({}, req);
    auto t2 = std::chrono::steady_clock::now();
    ASSERT_TRUE(got && got->status == 200);
    if (i < 50) continue;  // both warm
    through.push_back(figures::Ms(t1 - t0));
    straight.push_back(figures::Ms(t2 - t1));
  }
  const double m1 = figures::At(through, 0.5), m0 = figures::At(straight, 0.5);
  const double p1 = figures::At(through, 0.99), p0 = figures::At(straight, 0.99);
  std::printf("api.call tasks.list: median %.3f ms, p99 %.3f ms\n", m1, p1);
  std::printf("direct HTTPS, warm:  median %.3f ms, p99 %.3f ms\n", m0, p0);
  std::printf("ratio: median %.2f, p99 %.2f; overhead %.0f us at the median\n", m1 / m0, p1 / p0,
              (m1 - m0) * 1000);
}

namespace phone_e2e {

using dm_e2e::CloudProgram;

// The relay's connections of one role.
std::vector<json> RelayConns(CloudProgram& cloud, const std::string& role) {
  std::vector<json> out;
  json all = cloud.Get("/relay/conns");
  for (const auto& c : all.value("conns", json::array()))
    if (c.value("role", "") == role) out.push_back(c);
  return out;
}

// A scripted phone with a session of its own, not yet connected.
std::unique_ptr<quiv::phonekit::ScriptedPhone> NewPhone(CloudProgram& cloud, const fs::path& root,
                                                        const std::string& relay) {
  const std::string token = cloud.Post("/state/session", {{"user_id", "77"}})["token"];
  return std::make_unique<quiv::phonekit::ScriptedPhone>(
      std::vector<std::string>{"--relay", relay, "--ca", (root / "ca.pem").string(), "--token", token});
}

// Ann's account (77) at the test cloud and a session of hers it knows: the session's token.
void AnnAtTheCloud(CloudProgram& cloud, std::string& token) {
  ASSERT_TRUE(cloud.ok()) << cloud.addr.dump();
  json acct = cloud.Post("/state/account", {{"id", "77"}, {"first_name", "Ann"}, {"session", true}});
  ASSERT_TRUE(acct.contains("token")) << acct.dump();
  token = acct["token"];
}

// The daemon's flags that point the phone link at the test relay and the account's calls at the test
// cloud, then `more`.
std::vector<std::string> RelayFlags(CloudProgram& cloud, const fs::path& root, const std::string& relay,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> flags{"--wb-relay-url",           relay,       "--rig-ca",
                                 (root / "ca.pem").string(), "--api-url", cloud.Url("api_tls")};
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

// The session the daemon restores at its start: Ann's, with her token.
void SeedAnnsSession(const fs::path& root, const std::string& token) {
  const std::string item =
      json{{"token", token}, {"user_id", "77"}, {"atom", {{"id", "77"}, {"name", "Ann"}}}}.dump();
  std::ofstream(root / "secrets.json", std::ios::trunc) << json{{"session", Base64(item)}}.dump();
}

// A daemon signed in as Ann, her session one the test cloud knows, its phone link pointed at the
// test relay; with the workbench sessions asked for and the flags given after the relay's.
struct AnnsNode {
  explicit AnnsNode(const fs::path& root) : root(root), cloud(root) {}
  void Start(const std::vector<workbench::Spec>& specs = {}, std::vector<std::string> more = {}) {
    ASSERT_NO_FATAL_FAILURE(AnnAtTheCloud(cloud, token));
    relay = cloud.Url("relay_tls") + "/ws";
    wb = std::make_unique<WbOnDaemon>(root);
    if (!specs.empty()) {
      made = wb->Make(specs);
      ASSERT_EQ(made.size(), specs.size());
    }
    c = std::make_unique<ConsentOnDaemon>(root, *wb, std::vector<std::string>{},
                                          RelayFlags(cloud, root, relay, std::move(more)));
    SeedAnnsSession(root, token);
    ASSERT_NO_FATAL_FAILURE(c->Start());
  }

  fs::path root;
  CloudProgram cloud;
  std::string token, relay;
  std::unique_ptr<WbOnDaemon> wb;
  std::vector<workbench::Record> made;
  std::unique_ptr<ConsentOnDaemon> c;
};

}  // namespace phone_e2e

// The phone link end to end: a pairing opened at the laptop with a hold, the scripted phone pairing
// through the test relay and the daemon's methods alone, the SAS on both screens, the confirmation at
// the laptop, the phone attaching, and a revoke that ends its channel and, once nothing needs the
// relay, the relay run itself.
TEST_F(DaemonTest, PhonePairing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  using namespace phone_e2e;
  AnnsNode node(root_);
  ASSERT_NO_FATAL_FAILURE(node.Start());
  CloudProgram& cloud = node.cloud;
  ConsentOnDaemon& c = *node.c;
  const std::string token = node.token, relay = node.relay;

  // Refusals before anything is open.
  EXPECT_EQ(c.Call("wb.pair.status", {{"pair_id", "pr-000000000000"}})["error"]["data"]["message"],
            "that pairing is not open");
  EXPECT_EQ(c.Call("wb.devices.revoke", {{"device_id", "nope"}})["error"]["data"]["message"],
            "that phone is not paired");
  EXPECT_EQ(c.Call("wb.seat.close", {{"seat_id", "nope"}})["result"], json::object());
  EXPECT_EQ(c.Call("wb.devices.list")["result"], json({{"devices", json::array()}}));
  json not_held = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair", 300)}});
  EXPECT_EQ(not_held["error"]["message"], "gesture_required") << not_held.dump();
  EXPECT_EQ(not_held["error"]["data"]["message"], kGestureText);
  EXPECT_EQ(c.Call("wb.seat.open", {{"sid", "s"}, {"ttl_s", 59}})["error"]["code"], -32602);
  {
    // A plain face client, not the installed shell, never reaches the handler.
    Conn plain(c.D().SocketDir().string() + "/node.sock");
    if (plain.ok() && plain.Hello(c.Tok(), "face").contains("result")) {
      EXPECT_EQ(plain.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}})["error"]["message"],
                "peer_not_trusted");
    }
  }

  // Open: the pair id, the QR and its life; the relay sees the laptop's first frame.
  json open = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}});
  ASSERT_TRUE(open.contains("result")) << open.dump() << c.D().Stderr();
  const std::string pair_id = open["result"]["pair_id"];
  const std::string qr = open["result"]["qr"];
  EXPECT_THAT(pair_id, ::testing::MatchesRegex("pr-[0-9a-f]{12}"));
  EXPECT_THAT(qr, ::testing::MatchesRegex("ZVK-WB\\.1\\.[A-Za-z0-9_-]{43}\\.[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(open["result"]["expires_in_s"], 120);
  const std::string laptop_key = qr.substr(9, 43);
  auto laptops = RelayConns(cloud, "laptop");
  ASSERT_EQ(laptops.size(), 1u);
  EXPECT_EQ(laptops[0]["dev"], laptop_key);
  json frames = cloud.Get("/relay/frames");
  std::optional<json> first;
  for (const auto& f : frames.value("frames", json::array())) {
    if (f["conn"] == laptops[0]["conn"] && f["dir"] == "in") {
      first = json::parse(f["text"].get<std::string>(), nullptr, false);
      break;
    }
  }
  ASSERT_TRUE(first && first->is_object()) << frames.dump();
  EXPECT_EQ((*first)["t"], "auth");
  EXPECT_EQ((*first)["role"], "laptop");
  EXPECT_EQ((*first)["dev"], laptop_key);
  EXPECT_NE((*first).value("jwt", ""), token) << "the token is masked in the relay's log";
  // A second open while this one runs is busy, and retryable.
  json again = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}});
  EXPECT_EQ(again["error"]["message"], "busy") << again.dump();
  EXPECT_EQ(again["error"]["data"]["message"], "a pairing is already open");
  EXPECT_EQ(again["error"]["data"]["retryable"], true);

  // The phone pairs through the relay.
  auto phone_of_ann = NewPhone(cloud, root_, relay);
  quiv::phonekit::ScriptedPhone& phone = *phone_of_ann;
  ASSERT_EQ(phone.Call({{"cmd", "connect"}})["ok"], true);
  json paired = phone.Call(
      {{"cmd", "pair"}, {"qr", qr}, {"label", "Ann's phone"}, {"platform", "android"}, {"atom", "77"}});
  ASSERT_EQ(paired["ok"], true) << paired.dump();
  auto request = c.Face().Event("wb.pair.request");
  ASSERT_TRUE(request) << c.D().Stderr();
  EXPECT_EQ((*request)["params"]["data"],
            json({{"pair_id", pair_id}, {"device_label", "Ann's phone"}, {"platform", "android"}}));
  auto sas = c.Face().Event("wb.pair.sas");
  ASSERT_TRUE(sas);
  EXPECT_EQ((*sas)["params"]["data"]["sas"], paired["emoji"]);
  json status = c.Call("wb.pair.status", {{"pair_id", pair_id}})["result"];
  EXPECT_EQ(status["state"], "sas");
  EXPECT_EQ(status["sas"], paired["emoji"]);
  EXPECT_EQ(status["device_label"], "Ann's phone");

  // Both confirm: the laptop's hold first, answered after 3 s as recorded and retryable; the phone's
  // yes then completes the pairing, and phone use is switched on for the hold that confirmed it.
  json confirmed =
      c.Call("wb.pair.confirm", {{"pair_id", pair_id}, {"witness", c.Hold("wb.pair.confirm", pair_id)}});
  EXPECT_EQ(confirmed["error"]["message"], "invalid_state") << confirmed.dump();
  EXPECT_EQ(confirmed["error"]["data"]["retryable"], true);
  EXPECT_EQ(confirmed["error"]["data"]["message"],
            "your yes is recorded, but the phone has not said the code matches; check the phone");
  json got = phone.Call({{"cmd", "pair_sas"}, {"ok", true}, {"timeout", 5}});
  ASSERT_EQ(got["ok"], true) << got.dump();
  const std::string device = paired["device"];
  EXPECT_EQ(got["got"]["t"], "pair.confirmed");
  EXPECT_EQ(got["got"]["epoch"], 1);
  std::vector<std::string> keys;
  for (auto it = got["got"].begin(); it != got["got"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"confirmed_at", "epoch", "label", "scope", "t"}));
  EXPECT_EQ(c.Call("wb.pair.status", {{"pair_id", pair_id}})["result"]["state"], "confirmed");
  json list = c.Call("wb.devices.list")["result"]["devices"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["device_id"], device);
  EXPECT_EQ(list[0]["platform"], "android");
  EXPECT_EQ(list[0]["label"], "Ann's phone");
  auto enabled_until = std::chrono::steady_clock::now() + 5s;
  while (c.State()["enabled"] != true && std::chrono::steady_clock::now() < enabled_until) ::usleep(20000);
  EXPECT_EQ(c.State()["enabled"], true);
  EXPECT_EQ(c.State()["paired"], 1);
  const fs::path store = c.D().ConfigDir() / "workbench-link.json";
  ASSERT_TRUE(fs::exists(store));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(json::parse(ReadAll(store), nullptr, false).is_discarded());
  EXPECT_TRUE(json::parse(ReadAll(root_ / "secrets.json")).contains("wb-link-key"));

  // The phone attaches and is admitted.
  json ready = phone.Call({{"cmd", "attach"}, {"scope", "drive"}});
  ASSERT_EQ(ready["ok"], true) << ready.dump() << c.D().Stderr();
  EXPECT_EQ(ready["ready"], "drive") << ready.dump();
  auto attached = c.Face().Event("wb.remote.attached");
  ASSERT_TRUE(attached);
  EXPECT_EQ((*attached)["params"]["data"]["device"]["device_id"], device);
  EXPECT_EQ((*attached)["params"]["data"]["device"]["drive"], true);

  // Revoked at the laptop: the phone hears a bye, the face the detach, and the relay run stops.
  EXPECT_EQ(c.Call("wb.devices.revoke", {{"device_id", device}})["result"], json::object());
  json bye = phone.Call({{"cmd", "recv"}, {"t", "bye"}, {"timeout", 5}});
  ASSERT_EQ(bye["ok"], true) << bye.dump();
  EXPECT_EQ(bye["msg"]["reason"], "revoked");
  auto detached = c.Face().Event("wb.remote.detached");
  ASSERT_TRUE(detached);
  EXPECT_EQ((*detached)["params"]["data"], json({{"device_id", device}, {"reason", "revoked"}}));
  EXPECT_EQ(c.Call("wb.devices.list")["result"]["devices"], json::array());
  auto until = std::chrono::steady_clock::now() + 3500ms;
  json laptop;
  while (std::chrono::steady_clock::now() < until) {
    laptop = RelayConns(cloud, "laptop").front();
    if (!laptop.value("open", true)) break;
    ::usleep(20000);
  }
  EXPECT_EQ(laptop["open"], false) << laptop.dump();
  EXPECT_EQ(laptop["close_reason"], "no phone paired and no read grant");
  // A new pairing takes the relay up again on a connection of its own.
  json reopen = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}});
  ASSERT_TRUE(reopen.contains("result")) << reopen.dump() << c.D().Stderr();
  EXPECT_EQ(RelayConns(cloud, "laptop").size(), 2u);
  EXPECT_EQ(c.Call("wb.pair.cancel", {{"pair_id", reopen["result"]["pair_id"]}})["result"], json::object());

  // Nothing secret reached the log.
  const std::string err = c.D().Stderr();
  EXPECT_EQ(err.find(qr), std::string::npos);
  EXPECT_EQ(err.find(qr.substr(53)), std::string::npos);
  EXPECT_EQ(err.find(token), std::string::npos);
  c.Stop();
}

namespace phone_e2e {

// One more phone (made here when none is given) paired through the test relay and the daemon's
// methods: the phone's yes first, then the laptop's hold. The phone stays connected to the relay.
void PairOne(ConsentOnDaemon& c, CloudProgram& cloud, const fs::path& root, const std::string& relay,
             const std::string& label, std::unique_ptr<quiv::phonekit::ScriptedPhone>& phone,
             std::string& device) {
  json open = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}});
  ASSERT_TRUE(open.contains("result")) << label << ": " << open.dump() << c.D().Stderr();
  const std::string pair_id = open["result"]["pair_id"];
  if (!phone) phone = NewPhone(cloud, root, relay);
  ASSERT_EQ(phone->Call({{"cmd", "connect"}})["ok"], true) << label;
  json paired = phone->Call({{"cmd", "pair"},
                             {"qr", open["result"]["qr"]},
                             {"label", label},
                             {"platform", "android"},
                             {"atom", "77"}});
  ASSERT_EQ(paired["ok"], true) << label << ": " << paired.dump();
  device = paired["device"];
  ASSERT_TRUE(c.Face().Event("wb.pair.sas")) << label;
  ASSERT_EQ(phone->Call({{"cmd", "pair_sas"}, {"ok", true}, {"wait", false}})["ok"], true) << label;
  json confirmed;
  for (int i = 0; i < 50; ++i) {
    confirmed =
        c.Call("wb.pair.confirm", {{"pair_id", pair_id}, {"witness", c.Hold("wb.pair.confirm", pair_id)}});
    if (confirmed.contains("result")) break;
    ::usleep(100000);
  }
  ASSERT_TRUE(confirmed.contains("result")) << label << ": " << confirmed.dump();
  EXPECT_EQ(confirmed["result"]["device"]["device_id"], device) << label;
  ASSERT_EQ(phone->Call({{"cmd", "recv"}, {"t", "pair.confirmed"}, {"timeout", 5}})["ok"], true) << label;
}

// A daemon with workbench sessions and the scripted phone paired as the pairing test pairs it (the
// phone's yes first, then the laptop's hold), phone use switched on, attached with the drive scope.
struct PhoneRig : AnnsNode {
  using AnnsNode::AnnsNode;
  void Up(const std::vector<workbench::Spec>& specs) {
    ASSERT_NO_FATAL_FAILURE(Start(specs));
    ASSERT_NO_FATAL_FAILURE(PairOne(*c, cloud, root, relay, "Ann's phone", phone, device));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (c->State()["enabled"] != true && std::chrono::steady_clock::now() < until) ::usleep(20000);
    ASSERT_EQ(c->State()["enabled"], true);
    json ready = phone->Call({{"cmd", "attach"}, {"scope", "drive"}});
    ASSERT_EQ(ready["ready"], "drive") << ready.dump() << c->D().Stderr();
  }
  void Send(const json& msg) { ASSERT_EQ(phone->Call({{"cmd", "send"}, {"msg", msg}})["ok"], true); }
  // The next message of type t (or, for "x.", of a type that starts with it); null when none came.
  json Recv(const std::string& t, double timeout = 5) {
    json r = phone->Call({{"cmd", "recv"}, {"t", t}, {"timeout", timeout}});
    return r.value("msg", json());
  }

  std::unique_ptr<quiv::phonekit::ScriptedPhone> phone;
  std::string device;
};

}  // namespace phone_e2e

// The phone link's limits over the real socket, on one daemon. A pairing opened while the relay
// refuses the laptop waits its five seconds for the relay, the faces see the relay "connecting"
// meanwhile and "off" after, and the answer is relay_off. Once the relay takes the laptop again the
// next pairing brings it up at once, with the node's clock where it was; eight phones pair and the
// ninth pairing is refused. Re-confirmation at the laptop, only with a fresh hold of the user's own
// made for that phone: a day on, one phone's thirty days start again from the node's now and no other
// phone's do; at the others' end a watching phone is sent away "expired" and refused on its next
// attach; re-confirmed it attaches again, and its next expiry sends it away once more. A sign-out
// ends the relay connection.
TEST_F(DaemonTest, PhoneLinkLimits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  using namespace phone_e2e;
  AnnsNode node(root_);
  ASSERT_NO_FATAL_FAILURE(node.Start());
  CloudProgram& cloud = node.cloud;
  ConsentOnDaemon& c = *node.c;
  const std::string relay = node.relay;
  Conn watcher(c.D().SocketDir().string() + "/node.sock");
  ASSERT_TRUE(watcher.ok() && watcher.Hello(c.Tok(), "face").contains("result"));
  auto relay_word = [&] { return watcher.Call("wb.state")["result"].value("relay", ""); };
  EXPECT_EQ(relay_word(), "off");

  // The relay refuses the laptop: the open holds the relay up for its wait, then lets go.
  cloud.Post("/relay/refuse", {{"status", 503}, {"times", 1000}});
  std::atomic<bool> answered{false};
  json off;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread opener([&] {
    off = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}});
    answered = true;
  });
  std::set<std::string> seen;
  while (!answered) {
    seen.insert(relay_word());
    ::usleep(50000);
  }
  opener.join();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(off["error"]["message"], "relay_off") << off.dump();
  EXPECT_EQ(off["error"]["data"]["message"], "the link to your phone is not on, so a phone cannot be paired");
  EXPECT_FALSE(off["error"]["data"].value("retryable", false));
  EXPECT_GE(waited, 4900ms);
  // The wait is 5 s; this bound only catches an open that waited on the relay for good.
  EXPECT_LT(waited, 30s);
  EXPECT_TRUE(seen.count("connecting")) << json(seen).dump();
  EXPECT_FALSE(seen.count("open")) << json(seen).dump();
  auto off_until = std::chrono::steady_clock::now() + 3s;
  while (relay_word() != "off" && std::chrono::steady_clock::now() < off_until) ::usleep(20000);
  EXPECT_EQ(relay_word(), "off");
  for (const auto& l : RelayConns(cloud, "laptop")) EXPECT_FALSE(l.value("open", false)) << l.dump();
  // The relay takes the laptop again; the node's clock stays where it is.
  cloud.Post("/relay/reset", json::object());

  // Eight phones pair; the ninth pairing is refused and the eight stay.
  // The phones' programs start side by side; each pairs in turn.
  std::vector<std::unique_ptr<quiv::phonekit::ScriptedPhone>> phones(8);
  for (auto& p : phones) p = NewPhone(cloud, root_, relay);
  std::vector<std::string> devices(8);
  for (std::size_t i = 0; i < phones.size(); ++i)
    ASSERT_NO_FATAL_FAILURE(
        PairOne(c, cloud, root_, relay, "Phone " + std::to_string(i + 1), phones[i], devices[i]));
  json ninth = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}});
  EXPECT_EQ(ninth["error"]["message"], "invalid_state") << ninth.dump();
  EXPECT_EQ(ninth["error"]["data"]["message"], "eight phones are paired already: remove one first");
  EXPECT_FALSE(ninth["error"]["data"].value("retryable", false));
  json list = c.Call("wb.devices.list")["result"]["devices"];
  std::set<std::string> listed;
  for (const auto& d : list) listed.insert(d["device_id"].get<std::string>());
  EXPECT_EQ(listed, std::set<std::string>(devices.begin(), devices.end()));
  EXPECT_EQ(c.State()["paired"], 8);
  EXPECT_EQ(relay_word(), "open") << "live pairings keep the relay once the refused open let go";

  // Re-confirmation: refused for an unknown phone, without a measured hold, with a hold made for
  // another phone and with one used already; a day later on the node's clock, the first phone's
  // expiry moves by that day and no other phone's does.
  auto expiry = [&](const json& rows) {
    std::map<std::string, std::int64_t> out;
    for (const auto& d : rows) {
      auto t = quiv::base::ParseRFC3339(d["expires_at"].get<std::string>());
      EXPECT_TRUE(t) << d.dump();
      if (t)
        out[d["device_id"].get<std::string>()] =
            std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    }
    return out;
  };
  auto advance = [&](std::int64_t s) {
    ASSERT_TRUE(c.Call("diag.sim", {{"action", "advance_clock"}, {"seconds", s}}).contains("result"));
  };
  auto reconfirm = [&](const std::string& device) {
    json re = c.Call("wb.devices.reconfirm",
                     {{"device_id", device}, {"witness", c.Hold("wb.devices.reconfirm", device)}});
    EXPECT_TRUE(re.contains("result")) << re.dump() << c.D().Stderr();
    EXPECT_EQ(re["result"]["device"]["device_id"], device);
    return re["result"]["device"];
  };
  const auto before = expiry(list);
  json unknown = c.Call("wb.devices.reconfirm",
                        {{"device_id", "nope"}, {"witness", c.Hold("wb.devices.reconfirm", "nope")}});
  EXPECT_EQ(unknown["error"]["message"], "not_found") << unknown.dump();
  EXPECT_EQ(unknown["error"]["data"]["message"], "that phone is not paired");
  json quick = c.Call("wb.devices.reconfirm", {{"device_id", devices[0]},
                                               {"witness", c.Hold("wb.devices.reconfirm", devices[0], 300)}});
  EXPECT_EQ(quick["error"]["message"], "gesture_required") << quick.dump();
  EXPECT_EQ(quick["error"]["data"]["message"], kGestureText);
  json other = c.Call("wb.devices.reconfirm",
                      {{"device_id", devices[0]}, {"witness", c.Hold("wb.devices.reconfirm", devices[1])}});
  EXPECT_EQ(other["error"]["message"], "gesture_required") << other.dump() << "a hold made for another phone";
  // The node's clock moves the relay client's keep-alive too (a ping at each move, its pong awaited
  // on the same clock), so a phone's round trip through the relay comes between two moves.
  ASSERT_NO_FATAL_FAILURE(advance(86400));
  const json hold = c.Hold("wb.devices.reconfirm", devices[0]);
  json re = c.Call("wb.devices.reconfirm", {{"device_id", devices[0]}, {"witness", hold}});
  ASSERT_TRUE(re.contains("result")) << re.dump() << c.D().Stderr();
  const json row = re["result"]["device"];
  EXPECT_EQ(row["device_id"], devices[0]);
  json reused = c.Call("wb.devices.reconfirm", {{"device_id", devices[0]}, {"witness", hold}});
  EXPECT_EQ(reused["error"]["message"], "gesture_required") << reused.dump() << "a hold used once already";
  const auto after = expiry(c.Call("wb.devices.list")["result"]["devices"]);
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(expiry(json::array({row}))[devices[0]], after.at(devices[0]));
  // The node's clock moved a day; the seconds the calls themselves took come on top of it.
  EXPECT_GE(after.at(devices[0]) - before.at(devices[0]), 86400);
  EXPECT_LT(after.at(devices[0]) - before.at(devices[0]), 86400 + 60);
  for (std::size_t i = 1; i < devices.size(); ++i)
    EXPECT_EQ(after.at(devices[i]), before.at(devices[i])) << i;

  // The second phone watches. A minute past the others' thirty days the link's sweep sends it away
  // "expired" and the faces hear it; its next attach is refused "expired"; the first phone, still
  // live, keeps the relay up and expired phones stay listed.
  auto& second = *phones[1];
  ASSERT_EQ(second.Call({{"cmd", "attach"}, {"scope", "watch"}})["ready"], "watch") << c.D().Stderr();
  auto sent_away = [&] {
    json bye = second.Call({{"cmd", "recv"}, {"t", "bye"}, {"timeout", 10}});
    EXPECT_EQ(bye["msg"]["reason"], "expired") << bye.dump() << c.D().Stderr();
    auto detached = c.Face().Event("wb.remote.detached");
    ASSERT_TRUE(detached);
    EXPECT_EQ((*detached)["params"]["data"], json({{"device_id", devices[1]}, {"reason", "expired"}}));
  };
  ASSERT_NO_FATAL_FAILURE(advance(2592000 - 86400 + 61));
  ASSERT_NO_FATAL_FAILURE(sent_away());
  EXPECT_EQ(c.State()["paired"], 1);
  EXPECT_EQ(c.Call("wb.devices.list")["result"]["devices"].size(), 8u);
  EXPECT_EQ(second.Call({{"cmd", "attach"}, {"scope", "watch"}})["bye"], "expired");
  EXPECT_EQ(relay_word(), "open");

  // Re-confirmed, it has thirty days from the node's now and attaches again. A hundred seconds on,
  // the first phone is re-confirmed too and outlives it: at the second phone's next expiry the sweep
  // sends it away once more.
  json second_row = reconfirm(devices[1]);
  const auto second_gain = expiry(json::array({second_row}))[devices[1]] - before.at(devices[1]);
  EXPECT_GE(second_gain, 2592061);
  EXPECT_LT(second_gain, 2592061 + 60);
  EXPECT_EQ(c.State()["paired"], 2);
  ASSERT_NO_FATAL_FAILURE(advance(100));
  reconfirm(devices[0]);
  ASSERT_EQ(second.Call({{"cmd", "attach"}, {"scope", "watch"}})["ready"], "watch") << c.D().Stderr();
  ASSERT_NO_FATAL_FAILURE(advance(2592000 - 100 + 61));
  ASSERT_NO_FATAL_FAILURE(sent_away());
  EXPECT_EQ(c.State()["paired"], 1);

  // Signed out: the relay connection closes with that reason, and the node's gate refuses a pairing
  // at once, before the line is asked.
  ASSERT_TRUE(c.Call("auth.sign_out").contains("result"));
  json laptop;
  const auto closed_by = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < closed_by) {
    laptop = RelayConns(cloud, "laptop").back();
    if (!laptop.value("open", true)) break;
    ::usleep(20000);
  }
  EXPECT_EQ(laptop["open"], false) << laptop.dump();
  EXPECT_EQ(laptop["close_reason"], "signed_out");
  const auto t1 = std::chrono::steady_clock::now();
  json out = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}});
  EXPECT_EQ(out["error"]["message"], "not_signed_in") << out.dump();
  EXPECT_EQ(out["error"]["data"]["message"], "wb.pair.open needs a signed-in sanctuary");
  // Refused without a dial: an open that waited on the relay would take its whole 5 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 4s);
  c.Stop();
}

// Phone control end to end, on the pairing's own set-up: the scripted phone paired and attached with
// the drive scope through the test relay, a bash session and a stand-in agent in the room. Reads
// and their answers, the dispatcher's refusals, typing into the shell, the biometric freshness on
// the manual clock, an answer to a held prompt signed with the action key and the chip, and the
// kill switch from the phone.
TEST_F(DaemonTest, PhoneControl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  using namespace phone_e2e;
  PhoneRig rig(root_);
  ASSERT_NO_FATAL_FAILURE(
      rig.Up({workbench::Spec{"shell", "shell", "g"}, workbench::Spec{"claude", "agent", "g"}}));
  WbOnDaemon& wb = *rig.wb;
  ConsentOnDaemon& c = *rig.c;
  quiv::phonekit::ScriptedPhone& phone = *rig.phone;
  const std::string shell = rig.made[0].sid, agent = rig.made[1].sid;
  auto send = [&](const json& msg) { rig.Send(msg); };
  auto recv = [&](const std::string& t, double timeout = 5) { return rig.Recv(t, timeout); };

  // Reads: presence answers, an unknown type is refused without its id, ping answers only with one.
  send({{"t", "presence"}, {"id", "p1"}});
  json m = recv("wb.reply");
  EXPECT_EQ(m["id"], "p1") << m.dump();
  EXPECT_EQ(m["ok"], true);
  EXPECT_EQ(m["result"]["awake"], true);
  EXPECT_TRUE(m["result"]["version"].is_string()) << m.dump();
  send({{"t", "no.such"}, {"id", "x1"}});
  EXPECT_EQ(recv("refused"),
            json({{"t", "refused"}, {"id", ""}, {"ref", "no.such"}, {"reason", "unknown_message"}}));
  send({{"t", "ping"}});
  send({{"t", "ping"}, {"id", "g1"}});
  m = recv("wb.reply");
  EXPECT_EQ(
      m, json({{"t", "wb.reply"}, {"id", "g1"}, {"ok", false}, {"error", {{"code", "not_available_yet"}}}}))
      << "the id-less ping is answered by nothing";
  // The repository reads go through the safe git runner: the session's folder is no repository.
  send({{"t", "wb.changes.get"}, {"id", "c1"}, {"sid", shell}});
  m = recv("wb.reply");
  EXPECT_EQ(m["id"], "c1");
  EXPECT_EQ(m["error"]["code"], "invalid_state") << m.dump();
  send({{"t", "wb.transcript.get"}, {"id", "c2"}, {"sid", "nosuch"}});
  EXPECT_EQ(recv("wb.reply")["error"]["code"], "not_found");

  // Typing into the shell through the manager's byte path, and its refusals.
  send({{"t", "wb.input"}, {"id", "i1"}, {"sid", shell}, {"text", "echo hi$((1+1))"}, {"submit", true}});
  m = recv("wb.reply");
  EXPECT_EQ(m["id"], "i1");
  EXPECT_EQ(m["result"], json({{"sent", true}})) << m.dump();
  EXPECT_TRUE(wb.ScreenHas(shell, "hi2", "echo"));
  json snap = c.Call("wb.snapshot", {{"sid", shell}});
  EXPECT_NE(snap.dump().find("hi2"), std::string::npos) << snap.dump();
  send({{"t", "wb.input"}, {"id", "i2"}, {"sid", shell}, {"text", std::string(16001, 'a')}});
  EXPECT_EQ(recv("refused"),
            json({{"t", "refused"}, {"id", "i2"}, {"ref", "wb.input"}, {"reason", "too_long"}}));
  send({{"t", "wb.input"}, {"id", "i3"}, {"sid", shell}, {"text", "a\nb"}});
  EXPECT_EQ(recv("refused")["reason"], "control_text");

  // Missions: both sessions listed; a live view of the shell carries what it prints, numbered from 1
  // and acknowledged as it comes; close answers {} with or without a view; a shell started from the
  // phone in a shared code folder is named "Shell" and made by "phone", and the phone stops it.
  send({{"t", "wb.sessions.list"}, {"id", "l1"}});
  m = recv("wb.reply");
  ASSERT_EQ(m["ok"], true) << m.dump();
  std::set<std::string> listed;
  for (const auto& s : m["result"]["sessions"]) listed.insert(s["sid"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{shell, agent}));
  send({{"t", "wb.live.open"}, {"id", "v1"}, {"sid", shell}});
  m = recv("wb.reply");
  ASSERT_EQ(m["ok"], true) << m.dump();
  EXPECT_EQ(m["result"]["seq"], 0);
  EXPECT_GT(m["result"]["cols"], 0);
  EXPECT_TRUE(m["result"]["ansi"].is_string());
  send({{"t", "wb.input"},
        {"id", "i6"},
        {"sid", shell},
        {"text", "seq 1 400; echo LIVE-$((6*7))"},
        {"submit", true}});
  EXPECT_EQ(recv("wb.reply")["result"], json({{"sent", true}}));
  std::string streamed;
  int64_t last_seq = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       streamed.find("LIVE-42") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    json out = recv("wb.live.out", 2);
    if (!out.is_object()) continue;
    EXPECT_EQ(out["sid"], shell);
    EXPECT_EQ(out["seq"], last_seq + 1) << out.dump();
    last_seq = out["seq"];
    auto raw = quiv::base::Base64StdDecode(out["b64"].get<std::string>());
    ASSERT_TRUE(raw);
    streamed += *raw;
    send({{"t", "wb.live.ack"}, {"sid", shell}, {"upto", last_seq}});
  }
  EXPECT_NE(streamed.find("LIVE-42"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("399"), std::string::npos);
  send({{"t", "wb.live.close"}, {"id", "v2"}, {"sid", shell}});
  EXPECT_EQ(recv("wb.reply"),
            json({{"t", "wb.reply"}, {"id", "v2"}, {"ok", true}, {"result", json::object()}}));
  send({{"t", "wb.live.close"}, {"id", "v3"}, {"sid", agent}});
  EXPECT_EQ(recv("wb.reply"),
            json({{"t", "wb.reply"}, {"id", "v3"}, {"ok", true}, {"result", json::object()}}));
  send({{"t", "wb.live.resize"}, {"id", "v4"}, {"sid", shell}, {"cols", 100}, {"rows", 30}});
  EXPECT_EQ(recv("wb.reply")["error"]["code"], "not_found");
  const fs::path code = root_ / "code";
  fs::create_directories(code);
  json grant =
      c.Call("hands.grant",
             {{"path", code.string()},
              {"mode", "read"},
              {"repo", true},
              {"via", "system_dialog"},
              {"witness", HandsWitness(c.Tok(), "hands.grant",
                                       quiv::nodewitness::GrantSubject(code.string(), "read", false, true),
                                       "dialog", 0)}});
  ASSERT_TRUE(grant.contains("result")) << grant.dump();
  const std::string gid = grant["result"]["grant"]["grant_id"];
  send({{"t", "wb.session.new"}, {"id", "n1"}, {"kind", "bash"}});
  EXPECT_EQ(recv("wb.reply")["error"]["code"], "bad_input");
  send({{"t", "wb.session.new"}, {"id", "n2"}, {"kind", "shell"}, {"repo_grant_id", gid}, {"name", "  "}});
  m = recv("wb.reply", 15);
  ASSERT_EQ(m["ok"], true) << m.dump() << c.D().Stderr();
  EXPECT_EQ(m["id"], "n2");
  EXPECT_EQ(m["result"]["session"]["name"], "Shell");
  EXPECT_EQ(m["result"]["session"]["created_by"], "phone");
  EXPECT_EQ(m["result"]["session"]["repo_grant_id"], gid);
  const std::string started = m["result"]["session"]["sid"];
  EXPECT_EQ(c.Call("wb.sessions.list")["result"]["sessions"].size(), 3u);
  send({{"t", "wb.session.stop"}, {"id", "n3"}, {"sid", started}});
  EXPECT_EQ(recv("wb.reply", 15),
            json({{"t", "wb.reply"}, {"id", "n3"}, {"ok", true}, {"result", json::object()}}));
  send({{"t", "wb.session.stop"}, {"id", "n4"}, {"sid", ""}});
  EXPECT_EQ(recv("wb.reply")["error"]["code"], "not_found");

  // A file for the session: stored in its inbox folder, its path typed; a PNG named .txt is refused.
  send({{"t", "file.put"},
        {"id", "f1"},
        {"sid", shell},
        {"name", "../../my notes.txt"},
        {"data", "aGVsbG8K"}});
  m = recv("wb.reply");
  EXPECT_EQ(m["ok"], true) << m.dump();
  EXPECT_EQ(m["result"]["typed"], true);
  EXPECT_THAT(m["result"]["rel"].get<std::string>(),
              ::testing::MatchesRegex(R"(\.quivlets-inbox/[0-9]{8}-[0-9]{6}-[0-9a-f]{6}-my_notes\.txt)"));
  EXPECT_EQ(ReadAll(m["result"]["path"].get<std::string>()), "hello\n");
  send({{"t", "file.put"}, {"id", "f2"}, {"sid", shell}, {"name", "x.txt"}, {"data", "iVBORw0KGgo="}});
  EXPECT_EQ(recv("wb.reply")["error"]["code"], "file_refused");
  send({{"t", "input"}, {"id", "f3"}, {"sid", shell}, {"keys", {"ctrl_c"}}});
  EXPECT_EQ(recv("input.result")["sent"], true);

  // The hands' pause from the phone leaves typing on.
  send({{"t", "node.pause"}, {"scope", "hands"}});
  auto hp = c.Face().Event("hands.paused");
  ASSERT_TRUE(hp);
  EXPECT_EQ((*hp)["params"]["data"]["reason"], "phone") << hp->dump();
  send({{"t", "input"}, {"id", "i4"}, {"sid", shell}, {"keys", {"ctrl_c"}}});
  EXPECT_EQ(recv("input.result"), json({{"t", "input.result"}, {"id", "i4"}, {"sent", true}}));

  // Sixteen minutes later a read wants a proof: one challenge for two refusals, then bio.ok.
  ASSERT_TRUE(c.Call("diag.sim", {{"action", "advance_clock"}, {"seconds", 960}}).contains("result"));
  send({{"t", "presence"}, {"id", "p2"}});
  EXPECT_EQ(recv("refused"),
            json({{"t", "refused"}, {"id", ""}, {"ref", "presence"}, {"reason", "need_bio"}}));
  json need = recv("bio.need");
  ASSERT_TRUE(need.is_object());
  const std::string nonce = need["nonce"];
  EXPECT_EQ(nonce.size(), 24u);
  send({{"t", "hands.view"}, {"id", "h1"}});
  EXPECT_EQ(recv("refused")["reason"], "need_bio");
  EXPECT_TRUE(recv("bio.need", 0.3).is_null()) << "a second challenge within 30 s";
  ASSERT_EQ(phone.Call({{"cmd", "bio"},
                        {"nonce", std::string(1, nonce[0] == 'x' ? 'y' : 'x') + nonce.substr(1)}})["ok"],
            true);
  EXPECT_EQ(recv("bio.")["t"], "bio.fail");
  ASSERT_EQ(phone.Call({{"cmd", "bio"}, {"nonce", nonce}})["ok"], true);
  EXPECT_EQ(recv("bio.")["t"], "bio.ok");
  send({{"t", "hands.view"}, {"id", "h2"}});
  m = recv("wb.reply");
  EXPECT_EQ(m["id"], "h2");
  EXPECT_EQ(m["ok"], true) << m.dump();

  // A prompt held for the phone while the screen is locked: an allow needs the chip, a signed one
  // lets the agent go on.
  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  wb.Type(agent, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(agent, "agent: started"));
  ASSERT_TRUE(c.Call("diag.sim", {{"action", "screen_lock"}}).contains("result"));
  wb.Type(agent, R"(tool Bash {"command":"ls"})");
  auto held = c.Face().Event("wb.needs_you", 20s);
  ASSERT_TRUE(held) << c.D().Stderr();
  const json card = (*held)["params"]["data"]["approval"];
  const std::string pid = card["pending_id"], digest = card["digest"];
  send({{"t", "wb.input"}, {"id", "i5"}, {"sid", shell}, {"text", "x"}});
  EXPECT_EQ(recv("refused")["reason"], "locked");
  const std::string answer_nonce = "n0nce-" + std::string(16, 'a');
  json answer = {{"t", "approval.answer"}, {"id", "a1"},          {"pending_id", pid},
                 {"digest", digest},       {"decision", "allow"}, {"nonce", answer_nonce}};
  const json fields = {pid, digest, "allow", answer_nonce, ""};
  ASSERT_EQ(phone.Call({{"cmd", "signed"}, {"msg", answer}, {"label", "approval"}, {"fields", fields}})["ok"],
            true);
  EXPECT_EQ(recv("wb.reply")["error"]["code"], "bad_sig");
  answer["id"] = "a2";
  ASSERT_EQ(phone.Call({{"cmd", "signed"},
                        {"msg", answer},
                        {"label", "approval"},
                        {"fields", fields},
                        {"chip", true}})["ok"],
            true);
  m = recv("wb.reply");
  EXPECT_EQ(m, json({{"t", "wb.reply"}, {"id", "a2"}, {"ok", true}, {"result", json::object()}})) << m.dump();
  EXPECT_TRUE(wb.ScreenHas(agent, "agent: allow Bash")) << "the hook lets the agent go on";
  ASSERT_TRUE(c.Call("diag.sim", {{"action", "screen_unlock"}}).contains("result"));

  // The watch types reach watch live behind their gates.
  send({{"t", "watch.list"}, {"id", "w1"}});
  m = recv("wb.reply");
  EXPECT_EQ(m["id"], "w1");
  EXPECT_TRUE(m["result"]["tasks"].is_array()) << m.dump();

  // The workbench's pause from the phone ends the channel and keeps the phone out until the laptop
  // resumes with a hold.
  send({{"t", "node.pause"}, {"scope", "workbench"}});
  EXPECT_EQ(recv("bye")["reason"], "paused");
  EXPECT_EQ(phone.Call({{"cmd", "attach"}, {"scope", "drive"}})["bye"], "paused");
  EXPECT_TRUE(c.Call("wb.resume", {{"witness", c.Hold("wb.resume", "resume")}}).contains("result"));
  EXPECT_EQ(phone.Call({{"cmd", "attach"}, {"scope", "drive"}})["ready"], "drive");

  // Nothing typed reached the log.
  EXPECT_EQ(c.D().Stderr().find("hi$((1+1))"), std::string::npos);
  c.Stop();
}

namespace phone_e2e {

// Pairs the scripted phone through the laptop's own methods and attaches it in the drive scope; the
// confirming hold switches phone use on.
void PairAndAttach(CloudProgram& cloud, ConsentOnDaemon& c, quiv::phonekit::ScriptedPhone& phone) {
  json open = c.Call("wb.pair.open", {{"witness", c.Hold("wb.pair.open", "pair")}});
  ASSERT_TRUE(open.contains("result")) << open.dump() << c.D().Stderr();
  const std::string pair_id = open["result"]["pair_id"];
  ASSERT_EQ(phone.Call({{"cmd", "connect"}})["ok"], true);
  json paired = phone.Call({{"cmd", "pair"},
                            {"qr", open["result"]["qr"]},
                            {"label", "Ann's phone"},
                            {"platform", "android"},
                            {"atom", "77"}});
  ASSERT_EQ(paired["ok"], true) << paired.dump();
  ASSERT_TRUE(c.Face().Event("wb.pair.sas"));
  c.Call("wb.pair.confirm", {{"pair_id", pair_id}, {"witness", c.Hold("wb.pair.confirm", pair_id)}});
  ASSERT_EQ(phone.Call({{"cmd", "pair_sas"}, {"ok", true}, {"timeout", 5}})["ok"], true);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (c.State()["enabled"] != true && std::chrono::steady_clock::now() < until) ::usleep(20000);
  ASSERT_EQ(c.State()["enabled"], true);
  json ready = phone.Call({{"cmd", "attach"}, {"scope", "drive"}});
  ASSERT_EQ(ready["ready"], "drive") << ready.dump() << c.D().Stderr();
  (void)cloud;
}

// Every frame the laptop sent to the relay, parsed, oldest first.
std::vector<json> LaptopFrames(CloudProgram& cloud) {
  std::set<json> laptops;
  for (const auto& l : RelayConns(cloud, "laptop")) laptops.insert(l["conn"]);
  std::vector<json> out;
  for (const auto& f : cloud.Get("/relay/frames").value("frames", json::array())) {
    if (f.value("dir", "") != "in" || !laptops.count(f["conn"])) continue;
    json j = json::parse(f.value("text", ""), nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// The answer to one tool call, waited for up to 10 s.
std::optional<json> AnswerTo(CloudProgram& cloud, const std::string& call_id) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& f : LaptopFrames(cloud))
      if (f.value("t", "") == "client_tool_result" && f.value("call_id", "") == call_id) return f;
    ::usleep(50000);
  }
  return std::nullopt;
}

// The 16-hex pseudonym the Companion knows a session by: SHA-256 of "wb-sid", a zero byte and the id.
std::string SidHash(const std::string& sid) {
  return quiv::base::Sha256Hex(std::string("wb-sid", 6) + '\0' + sid).substr(0, 16);
}

json ToolCall(const std::string& id, const std::string& tool, const json& args) {
  json f = {{"t", "client_tool_call"},
            {"call_id", id},
            {"tool_name", tool},
            {"args", args},
            {"args_sha256", "sha-" + id}};
  // Drafts are taken only from a turn the person started in the app.
  if (tool.find("draft") != std::string::npos) f["turn_origin"] = "app_ws";
  return f;
}

}  // namespace phone_e2e

// The Companion's view over the relay: a watch granted at the laptop with a hold, the Companion's
// peek of a real bash session answered through the test relay with a secret redacted, the watch
// lowered and the read refused, bad call ids left unanswered, an ask listed for the session's folder,
// action tools offering nothing while the screen stays untouched, and status rows named by hash.
TEST_F(DaemonTest, CompanionTap) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  using namespace phone_e2e;
  AnnsNode node(root_);
  ASSERT_NO_FATAL_FAILURE(node.Start({}, {"--wb-claude-bin", std::string(QUIV_BIN_DIR) + "/wb-agent"}));
  CloudProgram& cloud = node.cloud;
  WbOnDaemon& wb = *node.wb;
  ConsentOnDaemon& c = *node.c;
  const std::string relay = node.relay;
  auto phone_of_ann = NewPhone(cloud, root_, relay);
  quiv::phonekit::ScriptedPhone& phone = *phone_of_ann;
  ASSERT_NO_FATAL_FAILURE(PairAndAttach(cloud, c, phone));
  auto send = [&](const json& frame) {
    ASSERT_EQ(cloud.Post("/relay/send", {{"to", "laptop"}, {"frame", frame}}).value("ok", false), true);
  };

  // A code folder shared with a hold, a bash session and the stand-in agent in it. The folder is a
  // git checkout with one file changed since its commit.
  const fs::path repo = root_ / "repo";
  auto git = [&](const std::string& args) {
    const std::string cmd =
        "cd '" + repo.string() + "' && HOME='" + root_.string() +
        "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t -c init.defaultBranch=main " + args +
        " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
  };
  git("init -q");
  std::ofstream(repo / "notes.txt") << "one\ntwo\n";
  git("add -A");
  git("commit -qm base");
  std::ofstream(repo / "notes.txt") << "one\nTWO\nthree\n";
  json g =
      c.Call("hands.grant",
             {{"path", repo.string()},
              {"mode", "read"},
              {"repo", true},
              {"via", "system_dialog"},
              {"witness", HandsWitness(c.Tok(), "hands.grant",
                                       quiv::nodewitness::GrantSubject(repo.string(), "read", false, true),
                                       "dialog", 0)}});
  ASSERT_TRUE(g.contains("result")) << g.dump();
  const std::string gid = g["result"]["grant"]["grant_id"];
  json made = c.Call("wb.session.new", {{"kind", "shell"}, {"cwd", repo.string()}});
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const std::string sid = made["result"]["session"]["sid"];
  wb.Adopt(sid, c.Call("wb.session.terminal", {{"sid", sid}})["result"]["argv"][0]);
  json ag = c.Call("wb.session.new", {{"kind", "claude"}, {"cwd", repo.string()}});
  ASSERT_TRUE(ag.contains("result")) << ag.dump();
  const std::string agent = ag["result"]["session"]["sid"];
  wb.Adopt(agent, c.Call("wb.session.terminal", {{"sid", agent}})["result"]["argv"][0]);
  ASSERT_TRUE(wb.ScreenHas(agent, "agent ready"));
  const std::string hash = SidHash(sid), agent_hash = SidHash(agent);

  // At "off" a read is not granted; a raise needs the hold, refused before the consent is asked.
  send(ToolCall("wbtool_off1", "workbench_peek", {{"sid", hash}}));
  auto off = AnswerTo(cloud, "wbtool_off1");
  ASSERT_TRUE(off) << c.D().Stderr();
  EXPECT_EQ(*off, json({{"t", "client_tool_result"},
                        {"call_id", "wbtool_off1"},
                        {"success", false},
                        {"error", "not_granted"}}));
  json bare = c.Call("wb.watch.set", {{"sid", sid}, {"level", "L1"}, {"ttl_s", 600}});
  EXPECT_EQ(bare["error"]["message"], "gesture_required") << bare.dump();
  EXPECT_EQ(c.Call("wb.watch.set", {{"sid", sid}, {"level", "L2"}, {"ttl_s", 59}})["error"]["code"], -32602);
  json set =
      c.Call("wb.watch.set",
             {{"sid", sid}, {"level", "L2"}, {"ttl_s", 600}, {"witness", c.Hold("wb.watch.set", sid)}});
  ASSERT_TRUE(set.contains("result")) << set.dump();
  EXPECT_EQ(set["result"]["sid"], sid);
  EXPECT_EQ(set["result"]["level"], "L2");
  EXPECT_TRUE(set["result"].contains("expires_at"));

  // The Companion peeks: the screen's last lines, the secret redacted, the digest echoed.
  wb.Type(sid, "echo tap-$((6*7)) AKIAIOSFODNN7EXAMPLE");
  ASSERT_TRUE(wb.ScreenHas(sid, "tap-42", "$(("));
  send(ToolCall("wbtool_peek1", "workbench_peek", {{"sid", hash}, {"lines", 20}}));
  auto peek = AnswerTo(cloud, "wbtool_peek1");
  ASSERT_TRUE(peek) << c.D().Stderr();
  EXPECT_EQ((*peek)["success"], true) << peek->dump();
  EXPECT_EQ((*peek)["args_sha256"], "sha-wbtool_peek1");
  const std::string text = (*peek)["result"].value("text", "");
  EXPECT_NE(text.find("tap-42"), std::string::npos) << text;
  EXPECT_EQ(text.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << text;
  EXPECT_EQ((*peek)["result"]["untrusted"], true);

  // The other reads of the same session: a search of what it printed (redacted like the peek; a
  // pattern that does not compile refused), the folder's changes, a summary.
  send(ToolCall("wbtool_find1", "workbench_search", {{"sid", hash}, {"pattern", "tap-[0-9]+|AKIA"}}));
  send(ToolCall("wbtool_find2", "workbench_search", {{"sid", hash}, {"pattern", "(tap"}}));
  send(ToolCall("wbtool_diff1", "workbench_diffstat", {{"sid", hash}}));
  send(ToolCall("wbtool_sum1", "workbench_summarize", {{"sid", hash}, {"since", "15m"}}));
  auto found = AnswerTo(cloud, "wbtool_find1");
  ASSERT_TRUE(found);
  ASSERT_EQ((*found)["success"], true) << found->dump();
  bool hit = false;
  for (const auto& m : (*found)["result"]["matches"]) {
    hit = hit || m.get<std::string>().find("tap-42") != std::string::npos;
    EXPECT_EQ(m.get<std::string>().find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << m;
  }
  EXPECT_TRUE(hit) << found->dump();
  auto unclosed = AnswerTo(cloud, "wbtool_find2");
  ASSERT_TRUE(unclosed);
  EXPECT_EQ((*unclosed)["error"], "refused");
  auto diff = AnswerTo(cloud, "wbtool_diff1");
  ASSERT_TRUE(diff);
  EXPECT_EQ((*diff)["result"]["files"], 1) << diff->dump();
  EXPECT_EQ((*diff)["result"]["insertions"], 2);
  EXPECT_EQ((*diff)["result"]["deletions"], 1);
  auto sum = AnswerTo(cloud, "wbtool_sum1");
  ASSERT_TRUE(sum);
  ASSERT_EQ((*sum)["success"], true) << sum->dump();
  EXPECT_FALSE((*sum)["result"].value("text", "").empty()) << sum->dump();
  EXPECT_EQ((*sum)["result"].value("text", "").find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);

  // Bad input: ids outside the rule get no answer at all; the rest are refused at once.
  send(ToolCall("wbtool_", "workbench_peek", {{"sid", hash}}));
  send(ToolCall("wbtool_a.b", "workbench_peek", {{"sid", hash}}));
  json foreign = ToolCall("wbtool_o1", "workbench_peek", {{"sid", hash}});
  foreign["turn_origin"] = "email";
  send(foreign);
  send(ToolCall("wbtool_list", "workbench_peek", json::array({1, 2})));
  send(ToolCall("wbtool_pat", "workbench_search", {{"sid", hash}, {"pattern", std::string(257, 'a')}}));
  send(ToolCall("wbtool_x", "workbench_launch", {{"sid", hash}}));
  for (const char* id : {"wbtool_o1", "wbtool_list", "wbtool_pat", "wbtool_x"}) {
    auto a = AnswerTo(cloud, id);
    ASSERT_TRUE(a) << id;
    EXPECT_EQ((*a)["error"], "refused") << id;
  }
  for (const auto& f : LaptopFrames(cloud)) {
    EXPECT_NE(f.value("call_id", ""), "wbtool_");
    EXPECT_NE(f.value("call_id", ""), "wbtool_a.b");
  }

  // The Companion asks to read the agent: the laptop lists the ask for the session's folder, and a
  // folder watch granted with a hold answers it and lets the read through.
  send(ToolCall("wbtool_ask", "workbench_watch_request",
                {{"sid", agent_hash}, {"level", "L2"}, {"ttl_minutes", 30}}));
  auto ask = AnswerTo(cloud, "wbtool_ask");
  ASSERT_TRUE(ask);
  EXPECT_EQ((*ask)["result"]["requested"], true) << ask->dump();
  EXPECT_EQ((*ask)["result"]["granted"], false);
  EXPECT_EQ(c.Call("wb.repo.watch.list")["result"],
            json({{"grants", json::array()}, {"asks", {{{"repo_grant_id", gid}, {"level", "L2"}}}}}));
  auto asked = c.Face().Event("wb.repo.watch");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["params"]["data"],
            json({{"repo_grant_id", gid}, {"level", "off"}, {"reason", "asked"}}));
  EXPECT_EQ(c.Call("wb.repo.watch.set",
                   {{"repo_grant_id", gid}, {"level", "L2"}, {"ttl_s", 600}})["error"]["message"],
            "gesture_required");
  EXPECT_EQ(
      c.Call("wb.repo.watch.set", {{"repo_grant_id", "nope"},
                                   {"level", "L2"},
                                   {"ttl_s", 600},
                                   {"witness", c.Hold("wb.repo.watch.set", "nope")}})["error"]["message"],
      "not_found");
  json rset = c.Call("wb.repo.watch.set", {{"repo_grant_id", gid},
                                           {"level", "L2"},
                                           {"ttl_s", 86400},
                                           {"witness", c.Hold("wb.repo.watch.set", gid)}});
  ASSERT_TRUE(rset.contains("result")) << rset.dump();
  EXPECT_EQ(rset["result"]["level"], "L2");
  json listed = c.Call("wb.repo.watch.list")["result"];
  EXPECT_EQ(listed["asks"], json::array());
  ASSERT_EQ(listed["grants"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["grants"][0]["repo_grant_id"], gid);
  send(ToolCall("wbtool_apeek", "workbench_peek", {{"sid", agent_hash}}));
  auto apeek = AnswerTo(cloud, "wbtool_apeek");
  ASSERT_TRUE(apeek);
  EXPECT_NE((*apeek)["result"].value("text", "").find("agent ready"), std::string::npos) << apeek->dump();
  EXPECT_EQ(c.Call("wb.repo.watch.set", {{"repo_grant_id", gid}, {"level", "off"}, {"ttl_s", 60}})["result"],
            json({{"repo_grant_id", gid}, {"level", "off"}}));
  send(ToolCall("wbtool_apeek2", "workbench_peek", {{"sid", agent_hash}}));
  auto apeek2 = AnswerTo(cloud, "wbtool_apeek2");
  ASSERT_TRUE(apeek2);
  EXPECT_EQ((*apeek2)["error"], "not_granted");
  // The same ask reached the drive phone; its signed grant makes the watch in the phone's name.
  json read_ask = phone.Call({{"cmd", "recv"}, {"t", "wb.read.ask"}, {"timeout", 5}});
  ASSERT_EQ(read_ask["ok"], true) << read_ask.dump();
  EXPECT_EQ(read_ask["msg"]["ask"]["sid"], agent);
  EXPECT_EQ(read_ask["msg"]["ask"]["level"], "L2");
  EXPECT_EQ(read_ask["msg"]["ask"]["ask_id"], (*ask)["result"]["ask_id"]);
  phone.Call({{"cmd", "grant"}, {"ask", read_ask["msg"]["ask"]}, {"id", "gr-1"}, {"level", "L1"}});
  EXPECT_EQ(phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}})["msg"]["error"]["code"],
            "changed");
  phone.Call({{"cmd", "grant"}, {"ask", read_ask["msg"]["ask"]}, {"id", "gr-2"}, {"ttl_s", 600}});
  json granted = phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}});
  EXPECT_EQ(granted["msg"]["ok"], true) << granted.dump() << c.D().Stderr();
  send(ToolCall("wbtool_apeek3", "workbench_peek", {{"sid", agent_hash}}));
  auto apeek3 = AnswerTo(cloud, "wbtool_apeek3");
  ASSERT_TRUE(apeek3);
  EXPECT_EQ((*apeek3)["success"], true) << apeek3->dump();
  phone.Call({{"cmd", "send"}, {"msg", {{"t", "read.stop"}, {"id", "st-1"}, {"sid", agent}}}});
  EXPECT_EQ(phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}})["msg"]["result"],
            json({{"status", "ok"}}));

  // An action tool offers no draft here, and nothing reaches the screen.
  send(ToolCall("wbtool_draft", "workbench_draft_prompt",
                {{"sid", hash}, {"text", "echo typed-by-companion"}}));
  auto draft = AnswerTo(cloud, "wbtool_draft");
  ASSERT_TRUE(draft);
  EXPECT_EQ((*draft)["success"], false);
  EXPECT_EQ(wb.Tmux(sid, {"capture-pane", "-p", "-t", "wb"}).find("typed-by-companion"), std::string::npos);

  // A draft into a seat agent at its turn end: a card on the phone, nothing on the screen until the
  // phone's signed release types the text with Enter; the same release again is a replay.
  json seat = c.Call("wb.session.new", {{"kind", "claude"}, {"cwd", repo.string()}, {"seat", true}});
  ASSERT_TRUE(seat.contains("result")) << seat.dump();
  const std::string seat_sid = seat["result"]["session"]["sid"];
  wb.Adopt(seat_sid, c.Call("wb.session.terminal", {{"sid", seat_sid}})["result"]["argv"][0]);
  ASSERT_TRUE(wb.ScreenHas(seat_sid, "agent ready"));
  wb.Type(seat_sid, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(seat_sid, "agent: started"));
  wb.Type(seat_sid, "prompt go");
  ASSERT_TRUE(wb.ScreenHas(seat_sid, "agent: prompt taken"));
  wb.Type(seat_sid, "stop");
  ASSERT_TRUE(wb.ScreenHas(seat_sid, "agent: stopped"));
  const std::string seat_hash = SidHash(seat_sid);
  send(ToolCall("wbtool_seatdraft", "workbench_draft_prompt",
                {{"sid", seat_hash}, {"text", "typed-by-the-release please"}}));
  auto drafted = AnswerTo(cloud, "wbtool_seatdraft");
  ASSERT_TRUE(drafted);
  ASSERT_EQ((*drafted)["success"], true) << drafted->dump() << c.D().Stderr();
  json card = phone.Call({{"cmd", "recv"}, {"t", "wb.draft"}, {"timeout", 5}});
  ASSERT_EQ(card["ok"], true) << card.dump();
  EXPECT_EQ(card["msg"]["draft"]["draft_id"], (*drafted)["result"]["draft_id"]);
  EXPECT_EQ(card["msg"]["draft"]["seat_id"].get<std::string>().rfind("seat1-", 0), 0u) << card.dump();
  EXPECT_EQ(wb.Tmux(seat_sid, {"capture-pane", "-p", "-t", "wb"}).find("typed-by-the-release"),
            std::string::npos);
  ::usleep(2200000);  // the line's quiet window
  json rel = phone.Call({{"cmd", "release"}, {"draft", card["msg"]["draft"]}, {"id", "rel-1"}});
  ASSERT_EQ(rel["ok"], true) << rel.dump();
  json reply = phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["msg"]["id"], "rel-1");
  EXPECT_EQ(reply["msg"]["ok"], true) << reply.dump() << c.D().Stderr();
  EXPECT_TRUE(wb.ScreenHas(seat_sid, "typed-by-the-release please"));
  json again = phone.Call({{"cmd", "send"}, {"msg", rel["msg"]}});
  ASSERT_EQ(again["ok"], true);
  json replay = phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}});
  EXPECT_EQ(replay["msg"]["error"]["code"], "replayed") << replay.dump();
  // A second card: a short chip signature is a bad message, a digest off by one digit is "changed"
  // and consumes the draft.
  send(ToolCall("wbtool_seatdraft2", "workbench_draft_prompt",
                {{"sid", seat_hash}, {"text", "a second text"}}));
  ASSERT_TRUE(AnswerTo(cloud, "wbtool_seatdraft2"));
  json card2 = phone.Call({{"cmd", "recv"}, {"t", "wb.draft"}, {"timeout", 5}});
  ASSERT_EQ(card2["ok"], true) << card2.dump();
  json unsent =
      phone.Call({{"cmd", "release"}, {"draft", card2["msg"]["draft"]}, {"id", "rel-2"}, {"send", false}});
  json short_sig = unsent["msg"];
  short_sig["chip_sig"] = short_sig["chip_sig"].get<std::string>().substr(2);
  phone.Call({{"cmd", "send"}, {"msg", short_sig}});
  EXPECT_EQ(phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}})["msg"]["error"]["code"],
            "bad_message");
  std::string off_sha = card2["msg"]["draft"]["sha256"];
  off_sha[10] = off_sha[10] == '0' ? '1' : '0';
  phone.Call({{"cmd", "release"}, {"draft", card2["msg"]["draft"]}, {"id", "rel-3"}, {"sha256", off_sha}});
  EXPECT_EQ(phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}})["msg"]["error"]["code"],
            "changed");
  phone.Call({{"cmd", "release"}, {"draft", card2["msg"]["draft"]}, {"id", "rel-4"}});
  EXPECT_EQ(phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}})["msg"]["error"]["code"],
            "unknown_draft");
  EXPECT_EQ(wb.Tmux(seat_sid, {"capture-pane", "-p", "-t", "wb"}).find("a second text"), std::string::npos);

  // While the agent works a release that may wait is queued: the laptop lists it and can cancel it
  // (the phone hears "discarded"); the next one is typed with Enter at the agent's turn end once its
  // line has been quiet, and the phone hears "typed".
  auto state_of = [&](const std::string& want) {
    auto until = std::chrono::steady_clock::now() + 10s;
    json s;
    while (std::chrono::steady_clock::now() < until) {
      const json list = c.Call("wb.sessions.list");
      for (const auto& row : list["result"]["sessions"])
        if (row["sid"] == seat_sid) s = row;
      if (s.value("state", "") == want) return s;
      ::usleep(20000);
    }
    return s;
  };
  auto taken = [&] {
    const std::string screen = wb.Tmux(seat_sid, {"capture-pane", "-p", "-t", "wb", "-S", "-200"});
    size_t n = 0;
    for (size_t at = screen.find("agent: prompt taken"); at != std::string::npos;
         at = screen.find("agent: prompt taken", at + 1))
      ++n;
    return n;
  };
  wb.Type(seat_sid, "prompt more work");
  ASSERT_EQ(state_of("working").value("state", ""), "working");
  auto queue_one = [&](const std::string& call, const std::string& text, const std::string& rid) {
    send(ToolCall(call, "workbench_draft_prompt", {{"sid", seat_hash}, {"text", text}}));
    auto a = AnswerTo(cloud, call);
    EXPECT_TRUE(a && (*a)["success"] == true) << (a ? a->dump() : "no answer");
    json cd = phone.Call({{"cmd", "recv"}, {"t", "wb.draft"}, {"timeout", 5}});
    EXPECT_EQ(cd["ok"], true) << cd.dump();
    phone.Call({{"cmd", "release"}, {"draft", cd["msg"]["draft"]}, {"id", rid}});
    EXPECT_EQ(phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}})["msg"]["error"]["code"],
              "not_review");
    phone.Call({{"cmd", "release"}, {"draft", cd["msg"]["draft"]}, {"id", rid + "w"}, {"can_wait", true}});
    json q = phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}});
    EXPECT_EQ(q["msg"]["result"]["status"], "queued") << q.dump();
    EXPECT_EQ(q["msg"]["result"]["expires_at"], cd["msg"]["draft"]["expires_at"]);
    return cd["msg"]["draft"].value("draft_id", "");
  };
  const std::string cancelled = queue_one("wbtool_q1", "prompt cancelled-at-the-laptop", "rel-q1");
  EXPECT_EQ(state_of("working").value("releases_waiting", 0), 1);
  EXPECT_EQ(c.Call("wb.release.cancel", {{"sid", seat_sid}})["result"], json({{"dropped", 1}}));
  json dropped = phone.Call({{"cmd", "recv"}, {"t", "wb.draft.gone"}, {"timeout", 5}});
  EXPECT_EQ(dropped["msg"], json({{"t", "wb.draft.gone"}, {"draft_id", cancelled}, {"reason", "discarded"}}));
  const std::string waited = queue_one("wbtool_q2", "prompt queued-by-the-phone", "rel-q2");
  const size_t before = taken();
  EXPECT_EQ(wb.Tmux(seat_sid, {"capture-pane", "-p", "-t", "wb"}).find("queued-by-the-phone"),
            std::string::npos);
  wb.Type(seat_sid, "stop");
  json typed_gone = phone.Call({{"cmd", "recv"}, {"t", "wb.draft.gone"}, {"timeout", 15}});
  EXPECT_EQ(typed_gone["msg"], json({{"t", "wb.draft.gone"}, {"draft_id", waited}, {"reason", "typed"}}))
      << typed_gone.dump() << c.D().Stderr();
  EXPECT_TRUE(wb.ScreenHas(seat_sid, "queued-by-the-phone"));
  // The Enter went with it: the agent took the text as its next prompt.
  EXPECT_EQ(state_of("working").value("state", ""), "working");
  for (auto until = std::chrono::steady_clock::now() + 5s;
       taken() < before + 1 && std::chrono::steady_clock::now() < until;)
    ::usleep(20000);
  EXPECT_EQ(taken(), before + 1);

  // Lowered at the laptop without any gesture: the next read is refused.
  json lowered = c.Call("wb.watch.set", {{"sid", sid}, {"level", "off"}, {"ttl_s", 60}});
  EXPECT_EQ(lowered["result"]["level"], "off") << lowered.dump();
  send(ToolCall("wbtool_peek2", "workbench_peek", {{"sid", hash}}));
  auto peek2 = AnswerTo(cloud, "wbtool_peek2");
  ASSERT_TRUE(peek2);
  EXPECT_EQ((*peek2)["error"], "not_granted");

  // The status rows went out by hash: the session id never leaves in a Companion frame.
  bool row = false;
  for (const auto& f : LaptopFrames(cloud)) {
    const std::string t = f.value("t", "");
    if (t != "wb.event" && t != "client_tool_result") continue;
    EXPECT_EQ(f.dump().find(sid), std::string::npos) << f.dump();
    EXPECT_EQ(f.dump().find(agent), std::string::npos) << f.dump();
    if (t == "wb.event" && f.value("sid_hash", "") == hash) {
      row = true;
      EXPECT_EQ(f["level"], "L0");
      EXPECT_TRUE(f.contains("state") && f.contains("since")) << f.dump();
    }
  }
  EXPECT_TRUE(row);
  EXPECT_EQ(c.D().Stderr().find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
  c.Stop();
}

// A Companion draft to the text on the tmux screen: the tool call through the test relay, the card on
// the scripted phone, its signed release, the text typed with Enter into a seat agent at its turn end;
// median of 20, against two round trips of the same channel (a presence request from the phone) plus
// the same text put in by a second tmux client with its Enter. The line's quiet window is waited out
// before each run and not counted. Run by hand:
//   daemon_test --gtest_also_run_disabled_tests --gtest_filter='DaemonTest.DISABLED_ReleaseFigure'
TEST_F(DaemonTest, DISABLED_ReleaseFigure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  using namespace phone_e2e;
  AnnsNode node(root_);
  ASSERT_NO_FATAL_FAILURE(node.Start({}, {"--wb-claude-bin", std::string(QUIV_BIN_DIR) + "/wb-agent"}));
  CloudProgram& cloud = node.cloud;
  WbOnDaemon& wb = *node.wb;
  ConsentOnDaemon& c = *node.c;
  const std::string relay = node.relay;
  auto phone_of_ann = NewPhone(cloud, root_, relay);
  quiv::phonekit::ScriptedPhone& phone = *phone_of_ann;
  ASSERT_NO_FATAL_FAILURE(PairAndAttach(cloud, c, phone));
  const fs::path repo = root_ / "repo";
  json g =
      c.Call("hands.grant",
             {{"path", repo.string()},
              {"mode", "read"},
              {"repo", true},
              {"via", "system_dialog"},
              {"witness", HandsWitness(c.Tok(), "hands.grant",
                                       quiv::nodewitness::GrantSubject(repo.string(), "read", false, true),
                                       "dialog", 0)}});
  ASSERT_TRUE(g.contains("result")) << g.dump();
  json seat = c.Call("wb.session.new", {{"kind", "claude"}, {"cwd", repo.string()}, {"seat", true}});
  ASSERT_TRUE(seat.contains("result")) << seat.dump();
  const std::string sid = seat["result"]["session"]["sid"];
  wb.Adopt(sid, c.Call("wb.session.terminal", {{"sid", sid}})["result"]["argv"][0]);
  ASSERT_TRUE(wb.ScreenHas(sid, "agent ready"));
  wb.Type(sid, "hook-start");
  ASSERT_TRUE(wb.ScreenHas(sid, "agent: started"));
  wb.Type(sid, "prompt go");
  ASSERT_TRUE(wb.ScreenHas(sid, "agent: prompt taken"));
  wb.Type(sid, "stop");
  ASSERT_TRUE(wb.ScreenHas(sid, "agent: stopped"));
  const std::string hash = SidHash(sid);
  auto on_screen = [&](const std::string& mark) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (wb.Tmux(sid, {"capture-pane", "-p", "-J", "-t", "wb"}).find(mark) != std::string::npos) return true;
    }
    return false;
  };
  auto send = [&](const json& frame) {
    ASSERT_EQ(cloud.Post("/relay/send", {{"to", "laptop"}, {"frame", frame}}).value("ok", false), true);
  };
  std::vector<double> ours_ms, floor_ms;
  for (int i = 0; i < 22; ++i) {
    ::usleep(2200000);  // the line's quiet window
    const std::string mark = "rel" + std::to_string(100000 + i) + "z";
    auto t0 = std::chrono::steady_clock::now();
    send(ToolCall("wbtool_fig" + std::to_string(i), "workbench_draft_prompt",
                  {{"sid", hash}, {"text", "release figure " + mark}}));
    json card = phone.Call({{"cmd", "recv"}, {"t", "wb.draft"}, {"timeout", 10}});
    ASSERT_EQ(card["ok"], true) << card.dump();
    phone.Call({{"cmd", "release"}, {"draft", card["msg"]["draft"]}, {"id", "f" + std::to_string(i)}});
    ASSERT_TRUE(on_screen(mark)) << c.D().Stderr();
    auto t1 = std::chrono::steady_clock::now();
    json reply = phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}});
    ASSERT_EQ(reply["msg"]["ok"], true) << reply.dump();
    const std::string mark2 = "tmx" + std::to_string(100000 + i) + "z";
    auto t2 = std::chrono::steady_clock::now();
    for (int k = 0; k < 2; ++k) {
      phone.Call({{"cmd", "send"}, {"msg", {{"t", "presence"}, {"id", "p" + std::to_string(k)}}}});
      phone.Call({{"cmd", "recv"}, {"t", "wb.reply"}, {"timeout", 10}});
    }
    wb.Tmux(sid, {"send-keys", "-t", "wb", "-l", "release figure " + mark2});
    wb.Tmux(sid, {"send-keys", "-t", "wb", "Enter"});
    ASSERT_TRUE(on_screen(mark2));
    auto t3 = std::chrono::steady_clock::now();
    if (i < 2) continue;
    ours_ms.push_back(figures::Ms(t1 - t0));
    floor_ms.push_back(figures::Ms(t3 - t2));
  }
  const double ours = figures::At(ours_ms, 0.5), floor = figures::At(floor_ms, 0.5);
  std::printf(
      "draft -> card -> release -> screen: median %.2f ms; two relay round trips + the text by tmux: %.2f "
      "ms; "
      "ratio %.2f (goal 1.5)\n",
      ours, floor, ours / floor);
  c.Stop();
}

// Phone typing of 600 bytes without submit, from the scripted phone to the text on the tmux screen
// through the relay, median of 50, against the same bytes put in by a second tmux client plus one
// round trip of a 1 KiB request over the same channel; both read the screen the same way. Run by hand:
//   daemon_test --gtest_also_run_disabled_tests --gtest_filter='DaemonTest.DISABLED_PhoneTypingFigure'
TEST_F(DaemonTest, DISABLED_PhoneTypingFigure) {
  using namespace phone_e2e;
  PhoneRig rig(root_);
  ASSERT_NO_FATAL_FAILURE(rig.Up({workbench::Spec{"shell", "shell", "g"}}));
  const std::string sid = rig.made[0].sid;
  ASSERT_TRUE(rig.wb->ScreenHas(sid, "repo"));  // the prompt
  auto on_screen = [&](const std::string& mark) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (rig.wb->Tmux(sid, {"capture-pane", "-p", "-J", "-t", "wb"}).find(mark) != std::string::npos)
        return true;
    }
    return false;
  };
  std::vector<double> phone_ms, floor_ms;
  for (int i = 0; i < 52; ++i) {
    const std::string mark = "m" + std::to_string(100000 + i) + "z";
    const std::string text = std::string(600 - mark.size(), 'a') + mark;
    auto t0 = std::chrono::steady_clock::now();
    rig.Send({{"t", "wb.input"}, {"id", "t" + std::to_string(i)}, {"sid", sid}, {"text", text}});
    ASSERT_TRUE(on_screen(mark));
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.Recv("wb.reply")["result"]["sent"], true);
    rig.Send({{"t", "wb.input"}, {"id", "c"}, {"sid", sid}, {"keys", {"ctrl_c"}}});
    rig.Recv("wb.reply");
    const std::string mark2 = "f" + std::to_string(100000 + i) + "z";
    auto t2 = std::chrono::steady_clock::now();
    rig.wb->Tmux(sid, {"send-keys", "-t", "wb", "-l", std::string(600 - mark2.size(), 'b') + mark2});
    ASSERT_TRUE(on_screen(mark2));
    auto t3 = std::chrono::steady_clock::now();
    rig.Send({{"t", "presence"}, {"id", std::string(1000, 'r')}});
    rig.Recv("wb.reply");
    auto t4 = std::chrono::steady_clock::now();
    rig.wb->Tmux(sid, {"send-keys", "-t", "wb", "C-c"});
    if (i < 2) continue;
    phone_ms.push_back(figures::Ms(t1 - t0));
    floor_ms.push_back(figures::Ms(t3 - t2) + figures::Ms(t4 - t3));
  }
  const double ours = figures::At(phone_ms, 0.5), floor = figures::At(floor_ms, 0.5);
  std::printf(
      "phone typing 600 B to the screen: median %.2f ms; tmux client + 1 KiB round trip: %.2f ms; ratio %.2f "
      "(goal 1.3)\n",
      ours, floor, ours / floor);
}

namespace wiki_e2e {

json Append(const std::string& id, const std::string& text, const std::string& page = "people/ann") {
  return {{"op_id", id}, {"kind", "append"}, {"page_id", page}, {"base_version", 3}, {"text", text}};
}
json OnLine(const std::string& id, const std::string& kind, const std::string& line_text) {
  // A line's id as the page reader names it: "L" and the first four bytes of its words' SHA-256.
  return {{"op_id", id},
          {"kind", kind},
          {"page_id", "entities/ann"},
          {"line_id", "L" + quiv::base::Sha256Hex(line_text).substr(0, 8)},
          {"base_version", 0}};
}
// The next wiki.op_result events until `want` holds op id -> state for each op named.
bool AwaitOps(Conn& c, std::map<std::string, std::string> want) {
  auto until = std::chrono::steady_clock::now() + 15s;
  while (!want.empty() && std::chrono::steady_clock::now() < until) {
    auto e = c.Event("wiki.op_result", 2s);
    if (!e) continue;
    const json& data = (*e)["params"]["data"];
    auto it = want.find(data.value("op_id", ""));
    if (it != want.end() && it->second == data.value("state", "")) want.erase(it);
  }
  return want.empty();
}

}  // namespace wiki_e2e

// Memory edits through the real daemon, the verified shell and the droplet over TLS: an append goes
// up and lands once the phone applied it; a forget needs a held witness; the faults keep their texts;
// an op the droplet would not take stays queued across a restart and goes up when the link is back.
// The immersive idle watch rides on the same daemon: the canvas shown, an idle time of 700 s gives
// one power.idle true once the presence clock moves 16 s, and 5 s gives one false.
TEST_F(DaemonTest, MemoryEditsThroughTheDaemon) {
  using namespace wiki_e2e;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the shell's install folder must be owned by root";
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  rig.cloud->state().With([](quiv::testcloud::Data& d) {
    d.wiki_pages["entities/ann"] = {"# Ann\n- likes tea\n- plays chess\n", "active", 3};
  });
  const fs::path shell = InstallShell(root_);
  const fs::path idle = root_ / "idle-seconds";
  std::ofstream(idle) << "700\n";
  auto args = rig.Args();
  args.insert(args.end(), {"--rig-idle", idle.string()});
  auto d = std::make_unique<Daemon>(root_);
  d->AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d->Start(kTestBuild, args);
  json ready = d->Ready();
  ASSERT_TRUE(ready.is_object()) << d->Stderr();
  const std::string socket = ready["socket"].get<std::string>();
  const std::string token = Token(fs::path(socket).parent_path());
  auto c = Connect(*d, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_EQ(WaitDroplet(*c, "connected")["state"], "connected") << d->Stderr();
  EXPECT_THAT(c->Call("node.info")["result"]["features"].get<std::vector<std::string>>(),
              ::testing::Contains("memory_edit"));
  auto relay = std::make_unique<Relay>(shell, socket);
  ASSERT_TRUE(relay->conn && relay->conn->ok());
  Conn& sh = *relay->conn;
  ASSERT_TRUE(sh.Hello(token, "face").contains("result"));

  const json shortcut = {{"kind", "shortcut"}}, hold = {{"kind", "hold"}, {"held_ms", 900}};
  const std::string a1 = "00000000-0000-0001", a2 = "00000000-0000-0002", a3 = "00000000-0000-0003",
                    a4 = "00000000-0000-0004";
  auto send = [&](std::vector<json> ops, json gesture, json witness = nullptr) {
    json p = {{"ops", json(std::move(ops))}, {"gesture", std::move(gesture)}};
    if (!witness.is_null()) p["witness"] = std::move(witness);
    return sh.Call("wiki.ops.send", p);
  };
  EXPECT_EQ(c->Call("wiki.ops.send", {{"ops", json::array({Append(a1, "walks dogs")})},
                                      {"gesture", shortcut}})["error"]["message"],
            "peer_not_trusted");

  // An append with a shortcut: queued, posted under the page's entities id, waiting, then landed.
  json r = send({Append(a1, "walks dogs")}, shortcut);
  ASSERT_EQ(r["result"]["ops"], json::array({{{"op_id", a1}, {"state", "queued"}}})) << r.dump();
  ASSERT_TRUE(AwaitOps(*c, {{a1, "waiting"}})) << d->Stderr();
  auto posts = rig.cloud->Requests("companion", "/api/wiki/ops", "POST");
  ASSERT_EQ(posts.size(), 1u);
  json body = json::parse(posts[0].body);
  EXPECT_EQ(body["op_id"], a1);
  EXPECT_EQ(body["page_id"], "entities/ann");
  EXPECT_EQ(body["base_version"], 3);
  EXPECT_EQ(body["ops"], json::parse(R"([{"kind":"append","line":"walks dogs"}])"));
  rig.cloud->state().With([&](quiv::testcloud::Data& data) { data.wiki_ops.at(0).state = "applied"; });
  // The next pass (a second send starts one) posts the amend on the version the append produced and
  // finds the append landed.
  json amend = OnLine(a2, "amend", "likes tea");
  amend["text"] = "likes green tea";
  r = send({amend}, hold);
  ASSERT_EQ(r["result"]["ops"][0]["state"], "queued") << r.dump();
  ASSERT_TRUE(AwaitOps(*c, {{a1, "landed"}, {a2, "waiting"}})) << d->Stderr();
  posts = rig.cloud->Requests("companion", "/api/wiki/ops", "POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[1].body)["ops"],
            json::parse(R"([{"kind":"amend","line":"likes green tea","target":"- likes tea"}])"));
  EXPECT_EQ(json::parse(posts[1].body)["base_version"], 4);
  json st = c->Call("wiki.ops.status", {{"op_ids", json::array({a1})}});
  ASSERT_TRUE(st.contains("result")) << st.dump();
  EXPECT_EQ(st["result"]["ops"][0]["state"], "landed");
  EXPECT_EQ(st["result"]["phone_can_apply"], "yes");
  EXPECT_EQ(st["result"]["secure"], true);
  const std::string file = ReadAll(root_ / "c" / "wiki-ops.json");
  EXPECT_EQ(file.find("walks dogs"), std::string::npos) << file;
  EXPECT_EQ(file.find("green tea"), std::string::npos) << file;

  // A forget: alone, with a held witness for this op.
  const json forget = OnLine(a3, "forget", "plays chess");
  struct Refused {
    std::vector<json> ops;
    json gesture, witness;
    std::string message;
  } refusals[] = {
      {{}, shortcut, nullptr, "invalid params: send at least one op"},
      {{Append(a4, "x")}, {{"kind", "hold"}, {"held_ms", 799}}, nullptr, "gesture_required"},
      {{forget, Append(a4, "x")},
       shortcut,
       nullptr,
       "invalid params: a forget goes alone, with its own held Bless"},
      {{forget}, shortcut, nullptr, "held_required"},
      {{forget}, shortcut, HandsWitness(token, "wiki.ops.send", a2, "hold", 900), "gesture_required"},
      {{forget}, shortcut, HandsWitness(token, "hands.grant", a3, "hold", 900), "gesture_required"},
      {{Append(a4, std::string(2000, 'w') + " ")}, shortcut, nullptr, "invalid params: text is too long"},
      {{Append(a4, "x", "notes/x")},
       shortcut,
       nullptr,
       "invalid params: that page is not one the laptop edits (people and the threads index)"},
  };
  for (const auto& f : refusals)
    EXPECT_EQ(send(f.ops, f.gesture, f.witness)["error"]["message"], f.message) << json(f.ops).dump();
  std::vector<json> many;
  for (int i = 0; i < 51; ++i) many.push_back(Append("00000000-0001-" + std::to_string(1000 + i), "x"));
  EXPECT_EQ(send(many, shortcut)["error"]["message"], "invalid params: send 1 to 50 ops");
  r = send({forget}, shortcut, HandsWitness(token, "wiki.ops.send", a3, "hold", 900));
  ASSERT_EQ(r["result"]["ops"][0]["state"], "queued") << r.dump();
  ASSERT_TRUE(AwaitOps(*c, {{a3, "waiting"}}));

  // The droplet fails a post: the op stays queued, and a restart keeps it; it goes up once the link
  // is back.
  rig.cloud->Script("companion", "POST", "/api/wiki/ops", quiv::testcloud::Scripted::Once(503));
  ASSERT_EQ(send({Append(a4, "reads novels")}, shortcut)["result"]["ops"][0]["state"], "queued");
  // The refused post must have happened before the restart, however slow the machine is.
  for (int i = 0; i < 3000 && rig.cloud->Requests("companion", "/api/wiki/ops", "POST").size() < 4; ++i)
    ::usleep(10000);
  ASSERT_GE(rig.cloud->Requests("companion", "/api/wiki/ops", "POST").size(), 4u) << d->Stderr();
  EXPECT_EQ(c->Call("wiki.ops.status", {{"op_ids", json::array({a4})}})["result"]["ops"][0]["state"],
            "queued");
  relay.reset();
  c.reset();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0);
  d = std::make_unique<Daemon>(root_);
  d->AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d->Start(kTestBuild, args);
  ready = d->Ready();
  ASSERT_TRUE(ready.is_object()) << d->Stderr();
  c = Connect(*d, ready, "face");
  EXPECT_EQ(c->Call("wiki.ops.status", {{"op_ids", json::array({a4})}})["result"]["ops"][0]["state"],
            "queued");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(AwaitOps(*c, {{a4, "waiting"}})) << d->Stderr();
  EXPECT_EQ(rig.cloud->state().With(
                [](quiv::testcloud::Data& data) { return data.wiki_pages["entities/ann"].body; }),
            "# Ann\n- likes green tea\n- walks dogs\n- reads novels\n");

  // The canvas shows: 700 s of idle time is one power.idle true after 16 s, input back one false.
  ASSERT_TRUE(c->Call("room.presence",
                      {{"window_id", "immersive"}, {"room", "canvas"}, {"visible", true}, {"focused", true}})
                  .contains("result"));
  ASSERT_TRUE(c->Call("diag.sim", {{"action", "advance_clock"}, {"seconds", 16}}).contains("result"));
  auto away = c->Event("power.idle");
  ASSERT_TRUE(away);
  EXPECT_EQ((*away)["params"]["data"], json({{"idle", true}}));
  std::ofstream(idle, std::ios::trunc) << "5\n";
  ASSERT_TRUE(c->Call("diag.sim", {{"action", "advance_clock"}, {"seconds", 16}}).contains("result"));
  auto back = c->Event("power.idle");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["params"]["data"], json({{"idle", false}}));
  EXPECT_FALSE(c->Event("power.idle", 200ms));

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}
}  // namespace
}  // namespace quiv::rader
