// Black-box cases of the real daemon: the REST proxy.

#include "blackbox_rig.h"

namespace quiv::rader {
namespace {

// api.call and api.routes through the real daemon, the test cloud's API over TLS and the Companion
// link over wss: the account pinned into the path, learned ids, refusals before anything is sent,
// hostile path values, repeated query keys, redirects, one refresh, the status map, the size cap,
// the older-server answer, secrets out of answers and the session token in no answer and no log.
TEST_F(DaemonTest, RestProxyThroughTheDaemon) {
  CompanionRig rig(root_);
  ASSERT_TRUE(rig.cloud);
  auto& cloud = *rig.cloud;
  Daemon d(root_);
  d.Start(kTestBuild, rig.Args());
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  std::string answers;
  auto call = [&](const json& params) {
    json r = c->Call("api.call", params);
    answers += r.dump();
    return r;
  };
  auto problem = [](const json& r) {
    return r["error"]["data"].value("reason", "") + ": " + r["error"]["data"].value("message", "");
  };

  // The link is not up yet: a class A row is refused and neither service hears of it.
  json r = call({{"route_id", "comms.status"}});
  EXPECT_EQ(problem(r), "insecure_link: route comms.status needs the encrypted link") << r.dump();
  EXPECT_TRUE(Http(cloud, "companion").empty());

  // Unlearned task ids are refused with nothing sent; tasks.list pins the account and teaches them.
  const std::string task = "t-" + rig.user + "-1";
  r = call({{"route_id", "tasks.update"}, {"path", {{"task_id", task}}}, {"body", {{"status", "done"}}}});
  EXPECT_EQ(problem(r), "api_error: task_id is not one this session was given") << r.dump();
  EXPECT_TRUE(cloud.Requests("api", "/tasks/update/" + task).empty());
  r = call({{"route_id", "tasks.list"}});
  ASSERT_EQ(r["result"]["status"], 200) << r.dump();
  EXPECT_EQ(r["result"]["body"]["tasks"][1]["title"], "Water <the> plants & herbs");
  ASSERT_EQ(cloud.Requests("api", "/users/" + rig.user + "/tasks").size(), 1u);
  r = call({{"route_id", "tasks.update"}, {"path", {{"task_id", task}}}, {"body", {{"status", "done"}}}});
  EXPECT_EQ(r["result"]["body"]["task"], json({{"status", "done"}, {"task_id", task}})) << r.dump();

  // Refusals of the table and of the contract.
  r = call({{"route_id", std::string(60, 'z')}});
  EXPECT_EQ(problem(r), "route_not_allowed: route " + std::string(48, 'z') + "... not in the table");
  r = call({{"route_id", "whatsapp.send"}});
  EXPECT_THAT(problem(r),
              ::testing::StartsWith("route_not_allowed: route whatsapp.send refused: a typed WhatsApp"));
  r = call({{"route_id", "newsv2.searchIndex"}});
  EXPECT_EQ(r["error"]["code"], -32602);

  // Hostile path values: refused before sending, or escaped inside their own segment.
  struct PathCase {
    json params;
    std::string want;  // the raw path sent, or the -32602 message
  } paths[] = {
      {{{"route_id", "calls.get"}, {"path", {{"call_id", "../../auth"}}}},
       "invalid params: call_id is not an id"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", ".."}, {"tmdb_id", "5"}}}},
       "invalid params: media is not an id"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", "."}, {"tmdb_id", "5"}}}},
       "invalid params: media is not an id"},
      {{{"route_id", "entertainment.detail"},
        {"path", {{"media", std::string("a\0b", 3)}, {"tmdb_id", "5"}}}},
       "invalid params: media is not acceptable text"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", "tv"}, {"tmdb_id", "5/../6"}}}},
       "invalid params: tmdb_id must be a number"},
      {{{"route_id", "circle.unblock"}, {"path", {{"userId", "4x2"}}}},
       "invalid params: userId must be a number"},
      {{{"route_id", "standing.set"}, {"path", {{"order_id", "1?x"}}}, {"body", {{"enabled", true}}}},
       "invalid params: order_id must be a number"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", "a/b"}, {"tmdb_id", "5"}}}},
       "/api/entertainment/a%2Fb/5"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", "?x"}, {"tmdb_id", "5"}}}},
       "/api/entertainment/%3Fx/5"},
      {{{"route_id", "entertainment.detail"}, {"path", {{"media", "%2e%2e"}, {"tmdb_id", "5"}}}},
       "/api/entertainment/%252e%252e/5"},
      {{{"route_id", "circle.unblock"}, {"path", {{"userId", "42"}}}}, "/api/me/blocks/42"},
  };
  for (const auto& pc : paths) {
    cloud.ClearLog();
    r = call(pc.params);
    const std::map<std::string, std::string> under = {{"calls.get", "/api/calls/"},
                                                      {"entertainment.detail", "/api/entertainment/"},
                                                      {"circle.unblock", "/api/me/"},
                                                      {"standing.set", "/api/standing-orders/"}};
    auto sent = Http(cloud, "api", under.at(pc.params["route_id"].get<std::string>()));
    if (pc.want.front() != '/') {
      EXPECT_EQ(r["error"]["message"], pc.want) << r.dump();
      EXPECT_TRUE(sent.empty()) << pc.params.dump();
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << pc.params.dump() << r.dump();
    EXPECT_EQ(sent[0].path, pc.want);
  }

  // A GET's strings repeat the query key and send no body.
  cloud.ClearLog();
  r = call({{"route_id", "news.search"}, {"body", {{"q", {"a", "b"}}}}});
  auto sent = Http(cloud, "api", "/api/news/");
  ASSERT_EQ(sent.size(), 1u) << r.dump();
  EXPECT_EQ(sent[0].raw_query, "q=a&q=b");
  EXPECT_EQ(sent[0].body, "");

  // Redirects stay on the first request's scheme, host and port: storage hears nothing.
  cloud.ClearLog();
  cloud.Script("api", "GET", "/conversations/list",
               Scripted{302, "", {{"Location", cloud.Url("storage", true) + "/conversations/list"}}});
  r = call({{"route_id", "dm.conversations.list"}});
  EXPECT_EQ(problem(r), "internal: unexpected redirect") << r.dump();
  EXPECT_TRUE(Http(cloud, "storage").empty());

  // One refresh on 401 against the cloud's own refresh route.
  cloud.Script("api", "GET", "/conversations/list", Scripted::Once(401));
  cloud.Script("api", "GET", "/conversations/list", Scripted::Once(200, {{"balance", 12.50}}));
  r = call({{"route_id", "dm.conversations.list"}});
  EXPECT_EQ(r["result"], json({{"status", 200}, {"body", {{"balance", 12.5}}}})) << r.dump();
  EXPECT_EQ(cloud.Requests("api", "/auth/refresh-token").size(), 1u);

  // The status map, the cap, and what comes back as a result.
  cloud.Script("api", "GET", "/conversations/list", Scripted{429, "", {{"Retry-After", "120"}}});
  r = call({{"route_id", "dm.conversations.list"}});
  EXPECT_EQ(problem(r), "quota_exhausted: rate limited") << r.dump();
  EXPECT_EQ(r["error"]["data"]["retry_after_ms"], 120000);
  cloud.Script("api", "GET", "/conversations/list", Scripted{200, "\"" + std::string(4 << 20, 'a') + "\""});
  r = call({{"route_id", "dm.conversations.list"}});
  EXPECT_EQ(problem(r), "api_error: answer over the cap") << r.dump().substr(0, 300);
  cloud.Script("api", "GET", "/conversations/list", Scripted::Once(409, {{"why", "busy"}}));
  EXPECT_EQ(call({{"route_id", "dm.conversations.list"}})["result"],
            json({{"status", 409}, {"body", {{"why", "busy"}}}}));

  // The droplet's own credentials never leave the daemon.
  r = call({{"route_id", "droplet.status"}});
  ASSERT_EQ(r["result"]["status"], 200) << r.dump();
  EXPECT_FALSE(r["result"]["body"].contains("Token")) << r.dump();
  EXPECT_EQ(r["result"]["body"]["services"], json::parse(R"([{"name":"gateway"}])")) << r.dump();
  EXPECT_EQ(r["result"]["body"]["status"], "running");

  // The routes list.
  json routes = c->Call("api.routes")["result"]["routes"];
  ASSERT_EQ(routes.size(), 157u);
  int class_a = 0;
  for (const auto& route : routes) class_a += route["class"] == "A";
  EXPECT_EQ(class_a, 67);

  // Up over wss: a droplet row goes to the gateway's address; an old server's 404 is an empty answer.
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  json up = WaitDroplet(*c, "connected");
  ASSERT_EQ(up["secure"], true) << up.dump() << d.Stderr();
  cloud.Script("companion", "GET", "/api/comms/status", Scripted::Once(404));
  r = call({{"route_id", "comms.status"}});
  EXPECT_EQ(r["result"], json({{"status", 200}, {"body", json::object()}})) << r.dump();
  auto drop = Http(cloud, "companion");
  ASSERT_FALSE(drop.empty());
  EXPECT_EQ(drop.back().path, "/api/comms/status");
  EXPECT_TRUE(drop.back().tls);

  // No token of the session, first or refreshed, in any answer or log line.
  json tail = c->Call("diag.logs.tail", {{"lines", 500}})["result"]["lines"];
  EXPECT_THAT(tail.dump(), ::testing::HasSubstr("restproxy"));
  std::vector<std::string> tokens = {rig.token};
  cloud.state().With([&](quiv::testcloud::Data& data) {
    for (const auto& [t, s] : data.sessions)
      if (s.user_id == rig.user && t != rig.token) tokens.push_back(t);
  });
  EXPECT_GE(tokens.size(), 2u);
  for (const auto& t : tokens) {
    EXPECT_EQ(answers.find(t), std::string::npos);
    EXPECT_EQ(tail.dump().find(t), std::string::npos);
  }
  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  for (const auto& t : tokens) EXPECT_EQ(d.Stderr().find(t), std::string::npos);

  // Over a plain ws link a class A row is refused, and neither the gateway's address nor the API
  // hears of it.
  cloud.state().With([&](quiv::testcloud::Data& data) {
    data.accounts[rig.user].droplet.companion = cloud.Url("companion", false);
  });
  Daemon plain(root_);
  plain.Start(kTestBuild, rig.Args());
  ready = plain.Ready();
  ASSERT_TRUE(ready.is_object()) << plain.Stderr();
  c = Connect(plain, ready, "face");
  ASSERT_TRUE(c->Call("presence.set", {{"panel_visible", true}}).contains("result"));
  up = WaitDroplet(*c, "connected");
  ASSERT_EQ(up["secure"], false) << up.dump() << plain.Stderr();
  cloud.ClearLog();
  r = c->Call("api.call", {{"route_id", "wiki.page"}, {"query", {{"id", "entities/ann"}}}});
  EXPECT_EQ(problem(r), "insecure_link: route wiki.page needs the encrypted link") << r.dump();
  EXPECT_TRUE(Http(cloud, "companion", "/api/").empty());
  EXPECT_TRUE(Http(cloud, "api", "/api/wiki").empty());
  c.reset();
  plain.Signal(SIGTERM);
  EXPECT_EQ(plain.Wait(), 0);
}

// The hot path: api.call of tasks.list through the daemon against the same HTTPS request sent by the
// test itself on a warm connection to the same route, 2,000 calls each, in one run.
TEST_F(DaemonTest, DISABLED_RestProxyFigures) {
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  ASSERT_NO_FATAL_FAILURE(node.Start());
  Conn* c = node.face.get();
  quiv::egress::Options o;
  o.extra_roots_pem = rig.cloud->CaPem();
  quiv::egress::HttpClient direct(o);
  quiv::egress::Request req;
  req.url = rig.cloud->Url("api", true) + "/users/" + rig.user + "/tasks";
  req.headers = {{"Authorization", "Bearer " + rig.token}, {"Accept", "application/json"}};
  constexpr int kCalls = 2000;
  std::vector<double> through, straight;
  for (int i = 0; i < kCalls + 50; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    json r = c->Call("api.call", {{"route_id", "tasks.list"}});
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(r["result"]["status"], 200) << r.dump();
    auto got = direct.Do({}, req);
    auto t2 = std::chrono::steady_clock::now();
    ASSERT_TRUE(got && got->status == 200);
    if (i < 50) continue;  // both warm
    through.push_back(figures::Ms(t1 - t0));
    straight.push_back(figures::Ms(t2 - t1));
  }
  const double m1 = figures::At(through, 0.5), m0 = figures::At(straight, 0.5);
  const double p1 = figures::At(through, 0.99), p0 = figures::At(straight, 0.99);
  std::printf("api.call tasks.list: median %.3f ms, p99 %.3f ms\n", m1, p1);
  std::printf("direct HTTPS, warm:  median %.3f ms, p99 %.3f ms\n", m0, p0);
  std::printf("ratio: median %.2f, p99 %.2f; overhead %.0f us at the median\n", m1 / m0, p1 / p0,
              (m1 - m0) * 1000);
}

}  // namespace
}  // namespace quiv::rader
