// Black-box cases of the real daemon: the key store, the key hand-off, lock, wipe, and adding this laptop.

#include "blackbox_rig.h"

namespace {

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

}  // namespace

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
