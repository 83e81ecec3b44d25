// Black-box cases of the real daemon: the restored session, its end by the server, and the sign-in end to
// end.

#include "blackbox_rig.h"

namespace {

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

}  // namespace
