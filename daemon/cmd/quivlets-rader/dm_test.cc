// Black-box cases of the real daemon: the social link and direct messages through the test cloud.

#include "blackbox_rig.h"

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
