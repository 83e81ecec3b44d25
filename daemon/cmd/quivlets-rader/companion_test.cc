// Black-box cases of the real daemon: the Companion chat, its endpoints and its tool calls.

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {

// The Companion through the real daemon: the link waits for the panel, chats in script order with the
// reply first, answers a question card, opens nothing without cards, says "inactive" and closes when
// the panel hides, and comes back after a cut.
TEST_F(DaemonTest, CompanionChatThroughTheDaemon) {
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  ASSERT_NO_FATAL_FAILURE(node.Start());
  Daemon& d = node.d;
  Conn* c = node.face.get();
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
  node.face.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Stderr().find(rig.token), std::string::npos);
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

// Figures, not a check: chat.send to the first stream.chunk at the face, and one stream chunk from
// the gateway's write to the face's read, each against the minimal relay in the same run. Run by hand:
//   build/tests/daemon_test --gtest_also_run_disabled_tests --gtest_filter='*CompanionFigures'
TEST_F(DaemonTest, DISABLED_CompanionFigures) {
  constexpr int kTurns = 50, kChunks = 500;
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  gw.DefaultScript({{R"({"type":"stream","id":"{id}","data":{"chunk":"first"}})"},
                    {R"({"type":"complete","id":"{id}","data":{"text":"first"}})"}});
  ASSERT_NO_FATAL_FAILURE(node.Start());
  Daemon& d = node.d;
  Conn* c = node.face.get();
  ASSERT_NO_FATAL_FAILURE(node.LinkUp());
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
  node.face.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// A burst of 2,000 tool calls in one Companion message: the link keeps only the newest 1,024 call
// ids, and a call that waited past that is refused in the action log instead of run, as its answer
// could no longer be delivered. The next ordinary call is answered.
TEST_F(DaemonTest, ToolCallBurstRunsOnlyCallsItCanStillAnswer) {
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  auto& gw = rig.gw();
  ASSERT_NO_FATAL_FAILURE(node.Start());
  Daemon& d = node.d;
  Conn* c = node.face.get();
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
  node.face.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(60s), 0) << d.Stderr();
}

}  // namespace
}  // namespace quiv::rader
