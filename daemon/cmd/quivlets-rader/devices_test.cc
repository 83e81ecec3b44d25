// Black-box: the account's devices through the real test build and the test cloud's account API
// over verified TLS. A laptop lists the account's devices with its own row, renames itself on the
// server and in its settings, removes another laptop of the account with a hold (that laptop hears
// device_removed at its next call and wipes its key) and removes itself by wiping its own key.
#include "blackbox_rig.h"

namespace quiv::radertest::devices_e2e {

using quiv::testcloud::Scripted;

// One laptop of the account: a session of its own in its own folders, the test build against the
// shared test cloud.
class Laptop {
 public:
  Laptop(quiv::testcloud::Cloud& cloud, const fs::path& root, const std::string& user)
      : cloud_(cloud), root_(root), user_(user) {
    fs::create_directories(root);
    token_ = cloud.state().IssueSession(user);
    WriteSession(root / "secrets.json", token_, user, "Ada");
    std::ofstream(root / "ca.pem") << cloud.CaPem();
    daemon_ = std::make_unique<Daemon>(root);
  }

  void Start() {
    std::vector<std::string> args = SignedInArgs(root_, cloud_.Url("api", true));
    args.insert(args.end(), {"--key-file", (root_ / "key.json").string()});
    json ready = StartDaemon(*daemon_, args);
    ASSERT_TRUE(ready.is_object());
    conn_ = AttachFace(ready, "test");
    ASSERT_TRUE(conn_);
  }

  // The key-only hand-off through the cloud's phone, to "done", and the registration of this laptop
  // with the account that follows it; this laptop's device id.
  std::string HandOff() {
    key_e2e::HandOff(*conn_, cloud_, *daemon_);
    if (::testing::Test::HasFatalFailure()) return "";
    for (int i = 0; i < 2000; ++i) {
      const std::string id = DeviceID();
      if (Known(id)) return id;
      ::usleep(10000);
    }
    ADD_FAILURE() << "the laptop was never registered\n" << daemon_->Stderr();
    return "";
  }

  // Whether the cloud holds that device as one of the account's, not removed.
  bool Known(const std::string& id) {
    return cloud_.state().With([&](quiv::testcloud::Data& d) {
      auto it = d.devices.find(id);
      return !id.empty() && it != d.devices.end() && it->second.user_id == user_ && !it->second.removed;
    });
  }

  json Settings() const { return json::parse(ReadAll(root_ / "c" / "settings.json"), nullptr, false); }
  std::string DeviceID() const {
    json s = Settings();
    return s.is_object() ? s.value("device_id", "") : "";
  }
  Conn& c() { return *conn_; }
  Daemon& d() { return *daemon_; }

  void Stop() {
    conn_.reset();
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0);
  }

 private:
  quiv::testcloud::Cloud& cloud_;
  fs::path root_;
  std::string user_, token_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Conn> conn_;
};

// The test cloud with the key fixture's account.
struct Account {
  Account() {
    cloud = StartCloud();
    if (cloud) user = cloud->state().AddAccount(key_e2e::FixtureAccount());
  }
  size_t Sent(const std::string& method, const std::string& path) {
    return cloud->Requests("api", path, method).size();
  }
  std::unique_ptr<quiv::testcloud::Cloud> cloud;
  std::string user;
};

const json kHold = {{"kind", "hold"}, {"held_ms", 900}};

// The ids of a device list, in order.
std::vector<std::string> Ids(const json& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d["device_id"].get<std::string>());
  return out;
}

}  // namespace quiv::radertest::devices_e2e

namespace quiv::radertest {

// A laptop without the account key: the server's rows with this laptop's own in its place, renamed
// on the server and in the settings; a rename of another device is refused; a server without device
// rows gives this laptop alone; removing this laptop with no key to wipe is refused and ends the
// session here.
TEST_F(DaemonTest, DevicesListAndRenameThisLaptop) {
  using namespace devices_e2e;
  Account acct;
  ASSERT_TRUE(acct.cloud);
  acct.cloud->state().With([&](quiv::testcloud::Data& d) {
    quiv::testcloud::Device phone;
    phone.user_id = acct.user;
    phone.kind = "phone";
    phone.label = "Ada's phone";
    phone.platform = "ios";
    phone.created_at = "2026-01-02T03:04:05.678+01:00";
    phone.can_remove = true;
    phone.seq = d.next_device++;
    d.devices["ph-1"] = phone;
    quiv::testcloud::Device push;
    push.user_id = acct.user;
    push.kind = "phone";
    push.push_only = true;
    push.can_remove = false;
    push.seq = d.next_device++;
    d.devices["push:1"] = push;
  });
  Laptop me(*acct.cloud, root_ / "a", acct.user);
  me.Start();
  if (HasFatalFailure()) return;
  Conn& c = me.c();
  const std::string self = me.DeviceID();
  ASSERT_FALSE(self.empty());
  json features = c.Call("node.info")["result"]["features"];
  EXPECT_NE(std::find(features.begin(), features.end(), "devices"), features.end()) << features.dump();

  // The test build registers itself with the account as it starts, without a name of its own; on a
  // loaded machine the registration may still be on its way when the face is up.
  for (int i = 0; i < 2000 && !me.Known(self); ++i) ::usleep(10000);
  ASSERT_TRUE(me.Known(self)) << me.d().Stderr();
  json list = c.Call("devices.list");
  ASSERT_TRUE(list.contains("result")) << list.dump();
  EXPECT_EQ(list["result"]["server_has_devices"], true);
  json rows = list["result"]["devices"];
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{"ph-1", "phone-push-1", self})) << rows.dump();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], json({{"device_id", "ph-1"},
                           {"label", "Ada's phone"},
                           {"kind", "phone"},
                           {"platform", "ios"},
                           {"this_device", false},
                           {"created_at", "2026-01-02T02:04:05Z"},
                           {"holds_key", "unknown"},
                           {"state", "unknown"},
                           {"can_remove", true}}));
  EXPECT_EQ(rows[1]["label"], "Device");
  EXPECT_EQ(rows[1]["can_remove"], false);
  // This laptop's row in the server's place for it, with the server's time in whole seconds.
  ASSERT_TRUE(rows[2].contains("created_at")) << rows[2].dump();
  EXPECT_EQ(rows[2]["created_at"].get<std::string>().size(), 20u) << rows[2].dump();
  rows[2].erase("created_at");
  EXPECT_EQ(rows[2], json({{"device_id", self},
                           {"label", "This laptop"},
                           {"kind", "laptop"},
                           {"platform", "linux"},
                           {"this_device", true},
                           {"holds_key", "no"},
                           {"state", "online"}}));

  // Renamed: registered with the server under the new name, kept in the settings, announced.
  const size_t posts = acct.Sent("POST", "/api/keys/devices");
  json renamed = c.Call("devices.rename", {{"label", "  Studio  "}});
  ASSERT_TRUE(renamed.contains("result")) << renamed.dump();
  EXPECT_EQ(renamed["result"]["device"]["label"], "Studio");
  EXPECT_EQ(renamed["result"]["device"]["device_id"], self);
  auto registered = acct.cloud->Requests("api", "/api/keys/devices", "POST");
  ASSERT_EQ(registered.size(), posts + 1);
  EXPECT_EQ(json::parse(registered.back().body),
            json({{"device_id", self}, {"kind", "laptop"}, {"label", "Studio"}, {"platform", "linux"}}));
  EXPECT_TRUE(me.Known(self));
  EXPECT_EQ(me.Settings()["settings"]["device_label"], "Studio") << me.Settings().dump();
  auto changed = c.Event("settings.changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["params"]["data"]["device_label"], "Studio");

  // Only this laptop is renamed from here; the server is not asked.
  json other = c.Call("devices.rename", {{"device_id", "ph-1"}, {"label", "Mine now"}});
  EXPECT_EQ(other["error"]["data"]["reason"], "invalid_state") << other.dump();
  EXPECT_EQ(acct.Sent("POST", "/api/keys/devices"), posts + 1);

  // The server's name for this laptop is now the new one.
  list = c.Call("devices.list");
  ASSERT_TRUE(list.contains("result")) << list.dump();
  const json& now = list["result"]["devices"];
  EXPECT_EQ(Ids(now), (std::vector<std::string>{"ph-1", "phone-push-1", self})) << now.dump();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2]["label"], "Studio");
  EXPECT_EQ(now[2]["this_device"], true);

  // A server that keeps no device rows.
  acct.cloud->Script("api", "GET", "/api/keys/devices", Scripted::Once(404, {{"error", "not_found"}}));
  list = c.Call("devices.list");
  ASSERT_TRUE(list.contains("result")) << list.dump();
  EXPECT_EQ(list["result"]["server_has_devices"], false);
  EXPECT_EQ(Ids(list["result"]["devices"]), std::vector<std::string>{self});
  EXPECT_EQ(list["result"]["devices"][0]["label"], "Studio");

  // Removing this laptop without a key: refused, the server never asked, and the session ends here.
  json removed = c.Call("devices.remove", {{"device_id", self}, {"gesture", kHold}});
  EXPECT_EQ(removed["error"]["data"]["reason"], "invalid_state") << removed.dump();
  EXPECT_EQ(acct.Sent("DELETE", "/api/keys/devices/" + self), 0u);
  std::optional<json> ended;
  while (!ended) {
    auto e = c.Event("auth.changed");
    if (!e) break;
    if ((*e)["params"]["data"]["state"] == "expired") ended = e;
  }
  EXPECT_TRUE(ended) << me.d().Stderr();
  me.Stop();
}

// Two laptops of the account, each with the key. One removes the other with a hold (a shorter one
// reaches nothing): the server drops it, and the removed laptop wipes its key at its next call. Then
// it removes itself: its own key is wiped and the server is not asked.
TEST_F(DaemonTest, DevicesRemoveAnotherLaptopAndThenThisOne) {
  using namespace devices_e2e;
  Account acct;
  ASSERT_TRUE(acct.cloud);
  Laptop a(*acct.cloud, root_ / "a", acct.user), b(*acct.cloud, root_ / "b", acct.user);
  a.Start();
  if (HasFatalFailure()) return;
  b.Start();
  if (HasFatalFailure()) return;
  const std::string a_id = a.HandOff();
  const std::string b_id = b.HandOff();
  ASSERT_FALSE(a_id.empty());
  ASSERT_FALSE(b_id.empty());
  ASSERT_NE(a_id, b_id);

  json list = a.c().Call("devices.list");
  ASSERT_TRUE(list.contains("result")) << list.dump();
  const json& rows = list["result"]["devices"];
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{a_id, b_id})) << rows.dump();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["holds_key"], "yes");
  EXPECT_EQ(rows[0]["this_device"], true);
  EXPECT_EQ(rows[1]["this_device"], false);
  EXPECT_EQ(rows[1]["kind"], "laptop");
  EXPECT_EQ(rows[1]["holds_key"], "unknown");

  const std::string b_path = "/api/keys/devices/" + b_id;
  for (const json& gesture : {json{{"kind", "hold"}, {"held_ms", 799}}, json{{"kind", "shortcut"}}}) {
    json short_hold = a.c().Call("devices.remove", {{"device_id", b_id}, {"gesture", gesture}});
    EXPECT_EQ(short_hold["error"]["data"]["reason"], "gesture_required") << short_hold.dump();
  }
  EXPECT_EQ(acct.Sent("DELETE", b_path), 0u);
  EXPECT_TRUE(a.Known(b_id));

  json removed = a.c().Call("devices.remove", {{"device_id", b_id}, {"gesture", kHold}});
  ASSERT_TRUE(removed.contains("result")) << removed.dump();
  EXPECT_EQ(removed["result"], json::object());
  EXPECT_EQ(acct.Sent("DELETE", b_path), 1u);
  EXPECT_FALSE(a.Known(b_id));
  json again = a.c().Call("devices.remove", {{"device_id", b_id}, {"gesture", kHold}});
  EXPECT_EQ(again["error"]["data"]["reason"], "not_found") << again.dump();

  // The removed laptop hears it at its next call to the account (a wake makes one) and wipes its key.
  ASSERT_TRUE(b.c().Call("diag.sim", {{"action", "wake"}}).contains("result"));
  auto wiped = b.c().Event("key.wiped", 20s);
  ASSERT_TRUE(wiped) << b.d().Stderr();
  EXPECT_EQ((*wiped)["params"]["data"]["reason"], "device_removed");
  EXPECT_EQ(b.c().Call("status.get")["result"]["key"]["state"], "wiped");
  EXPECT_NE(b.DeviceID(), b_id);
  EXPECT_EQ(b.Settings()["key_wipe"]["reason"], "device_removed");

  // The laptop that removed it keeps its key and no longer lists it.
  EXPECT_EQ(a.c().Call("key.state")["result"]["key"]["state"], "unlocked");
  list = a.c().Call("devices.list");
  EXPECT_EQ(Ids(list["result"]["devices"]), std::vector<std::string>{a_id}) << list.dump();

  // This laptop leaves by its own wipe: nothing is sent to remove it.
  removed = a.c().Call("devices.remove", {{"device_id", a_id}, {"gesture", kHold}});
  ASSERT_TRUE(removed.contains("result")) << removed.dump();
  auto own = a.c().Event("key.wiped", 20s);
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["params"]["data"]["reason"], "device_removed");
  EXPECT_EQ(a.c().Call("status.get")["result"]["key"]["state"], "wiped");
  EXPECT_EQ(acct.Sent("DELETE", "/api/keys/devices/" + a_id), 0u);
  EXPECT_NE(a.DeviceID(), a_id);
  EXPECT_FALSE(a.DeviceID().empty());
  a.Stop();
  b.Stop();
}

}  // namespace quiv::radertest
