// Black-box cases of the real daemon: the Stream's posts and mirrored messages.

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {

// The Stream through the real daemon and the test Companion gateway: a thought waits in the outbox
// while the link is down and survives a SIGKILL, goes out as one stream_event frame once the panel
// brings the link up, and the gateway's answers decide its fate; the outbox file is 0600 and empties
// as rows are kept.
TEST_F(DaemonTest, StreamPostsThroughTheDaemon) {
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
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
  ASSERT_NO_FATAL_FAILURE(node.Start());
  Daemon& d = node.d;
  Conn* c = node.face.get();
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
  node.face.reset();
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

}  // namespace
}  // namespace quiv::rader
