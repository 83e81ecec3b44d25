// Black-box cases of the real daemon: calls through the test cloud, one to one and in a group.

#include "blackbox_rig.h"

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
