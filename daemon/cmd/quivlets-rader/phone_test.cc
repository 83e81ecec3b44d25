// Black-box cases of the real daemon: phone pairing, the phone link's limits, phone control and the Companion
// tap.

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {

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
  json grant = GrantRepo(c, c.Tok(), code);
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
  json g = GrantRepo(c, c.Tok(), repo);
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
  json g = GrantRepo(c, c.Tok(), repo);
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

}  // namespace
}  // namespace quiv::rader
