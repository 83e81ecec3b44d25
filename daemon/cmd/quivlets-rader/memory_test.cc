// Black-box cases of the real daemon: memory edits.

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {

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

  // The droplet fails every post: the op stays queued, and a restart keeps it; it goes up once the
  // link is back. (A single failure would let the daemon's retry post it before the check, on a
  // slow machine.)
  rig.cloud->Script("companion", "POST", "/api/wiki/ops", quiv::testcloud::Scripted::Always(503));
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
  // The droplet takes posts again for the restarted daemon.
  rig.cloud->ClearScripts();
  d = std::make_unique<Daemon>(root_);
  d->AddEnv("QUIVLETS_RIG_SHELL_PATH=" + shell.string());
  d->Start(kTestBuild, args);
  ready = d->Ready();
  ASSERT_TRUE(ready.is_object()) << d->Stderr();
  c = Connect(*d, ready, "face");
  // The restarted daemon knows the op. It may reach the droplet before this read and post it at
  // once, so it is still queued or already waiting, and nothing else; either way it goes up.
  const json survived =
      c->Call("wiki.ops.status", {{"op_ids", json::array({a4})}})["result"]["ops"][0]["state"];
  EXPECT_THAT(survived, ::testing::AnyOf(json("queued"), json("waiting")));
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  if (survived != "waiting") {
    ASSERT_TRUE(AwaitOps(*c, {{a4, "waiting"}})) << d->Stderr();
  }
  EXPECT_EQ(c->Call("wiki.ops.status", {{"op_ids", json::array({a4})}})["result"]["ops"][0]["state"],
            "waiting");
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
