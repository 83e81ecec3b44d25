// Black-box cases of the real daemon: drafts and thought drafts.

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {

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

// Figures, not a check: drafts.bless to the wa_send_draft frame read at the gateway, against chat.send
// to its message frame on the same link in the same run (the same socket, binder, link write and TLS).
// Run by hand:
//   build/tests/daemon_test --gtest_also_run_disabled_tests --gtest_filter='*DraftsFigures'
TEST_F(DaemonTest, DISABLED_DraftsFigures) {
  constexpr int kRounds = 200;
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  ASSERT_NO_FATAL_FAILURE(node.Start());
  Daemon& d = node.d;
  Conn* c = node.face.get();
  ASSERT_NO_FATAL_FAILURE(node.LinkUp());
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
  node.face.reset();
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
