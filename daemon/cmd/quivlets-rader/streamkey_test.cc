// Black-box: the Stream's thoughts wait for the droplet's key. The real test build against the
// in-process test cloud, whose Companion gateway is the account's droplet over wss and whose
// droplet REST side answers the Stream's export: a thought posted while the droplet does not hold
// the key, or while its export is refused, stays on this laptop, and goes out as one stream_event
// frame at the first pass after the export says the key is ready.
#include "blackbox_rig.h"

namespace quiv::rader {
namespace {
namespace streamkey_e2e {

// What the test cloud's droplet says of the Stream's key, and the status its export answers with
// (0: it answers).
void Droplet(quiv::testcloud::Cloud& cloud, bool key_ready, int refuse) {
  cloud.state().With([&](quiv::testcloud::Data& d) {
    d.stream_key_ready = key_ready;
    d.stream_export_status = refuse;
  });
}
// The export's requests and the Stream's frames, in the order the cloud saw them.
std::vector<quiv::testcloud::LogEntry> Seen(quiv::testcloud::Cloud& cloud) {
  std::vector<quiv::testcloud::LogEntry> out;
  for (auto& e : cloud.Log()) {
    const bool frame = e.method == "FRAME" && e.body.find("\"stream_event\"") != std::string::npos;
    if (frame || (e.service == "companion" && e.path == "/api/stream/export")) out.push_back(e);
  }
  return out;
}
size_t Exports(quiv::testcloud::Cloud& cloud) {
  return cloud.Requests("companion", "/api/stream/export").size();
}

class StreamKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = TestRoot(); }
  void TearDown() override { RemoveTree(root_); }
  fs::path root_;
};

// Polls until cond holds; a real process is waited for, so the bound is far above what it takes.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    ::usleep(10000);
  }
  return cond();
}

TEST_F(StreamKeyTest, AThoughtWaitsUntilTheDropletHoldsTheKey) {
  SignedInNode node(root_);
  CompanionRig& rig = node.rig;
  ASSERT_TRUE(rig.cloud);
  quiv::testcloud::Cloud& cloud = *rig.cloud;
  rig.gw().On("config:stream_event", [](const json&) -> CompanionGateway::Script {
    return {{R"({"type":"config_ack","id":"{{id}}"})"}};
  });
  Droplet(cloud, /*key_ready=*/false, 0);
  ASSERT_NO_FATAL_FAILURE(node.Start());
  Daemon& d = node.d;
  Conn& c = *node.face;
  c.validate = false;
  c.call_limit = 30s;
  ASSERT_TRUE(c.Call("presence.set", {{"panel_visible", true}}).contains("result"));
  ASSERT_TRUE(rig.gw().WaitPeers(1)) << d.Stderr();
  json droplet;
  ASSERT_TRUE(Eventually([&] {
    droplet = c.Call("status.get")["result"]["droplet"];
    return droplet.value("state", "") == "connected";
  })) << droplet.dump();
  ASSERT_EQ(droplet["secure"], true) << droplet.dump();

  // The droplet does not hold the key: the post asks the export for one row and the thought waits.
  json posted = c.Call("stream.post", {{"text", "a thought before the key"}, {"via", "typed"}});
  ASSERT_TRUE(posted.contains("result")) << posted.dump();
  EXPECT_EQ(posted["result"]["state"], "queued");
  const std::string post_id = posted["result"]["post_id"].get<std::string>();
  // A pass woken earlier (the droplet's connection is a status publication too) may ask once more
  // on a loaded machine; every ask is the one-row export and no frame leaves.
  auto seen = Seen(cloud);
  ASSERT_GE(seen.size(), 1u) << "an export";
  for (const auto& e : seen) {
    EXPECT_EQ(e.method, "GET") << "no frame while the droplet lacks the key";
    EXPECT_EQ(e.raw_query, "limit=1");
    EXPECT_TRUE(e.tls);
  }
  json logs = c.Call("diag.logs.tail", {{"lines", 500}})["result"]["lines"];
  EXPECT_NE(logs.dump().find("quivlets are waiting: the droplet does not hold the key to seal them yet"),
            std::string::npos);

  // The export is refused: a status publication wakes the outbox, which asks again and still waits.
  Droplet(cloud, /*key_ready=*/true, 503);
  const size_t before = Exports(cloud);
  ASSERT_TRUE(c.Call("settings.set", {{"patch", {{"read_aloud", true}}}}).contains("result"));
  ASSERT_TRUE(Eventually([&] { return Exports(cloud) > before; })) << d.Stderr();

  // It succeeds: the next publication's pass sends the waiting thought, once, and the droplet keeps it.
  Droplet(cloud, /*key_ready=*/true, 0);
  ASSERT_TRUE(c.Call("settings.set", {{"patch", {{"read_aloud", false}}}}).contains("result"));
  auto kept = c.Event("stream.kept", 60s);
  ASSERT_TRUE(kept) << d.Stderr();
  EXPECT_EQ((*kept)["params"]["data"], (json{{"post_id", post_id}, {"state", "kept"}, {"kind", "reflect"}}));
  seen = Seen(cloud);
  std::vector<quiv::testcloud::LogEntry> frames, refused;
  std::optional<uint64_t> first_refused, answered_after;
  for (const auto& e : seen) {
    if (e.method == "FRAME") {
      frames.push_back(e);
      continue;
    }
    if (e.status == 503 && !first_refused) first_refused = e.seq;
    if (e.status == 200 && first_refused && !answered_after) answered_after = e.seq;
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].body.find(post_id), std::string::npos);
  ASSERT_TRUE(first_refused) << "the refused export was asked";
  ASSERT_TRUE(answered_after) << "an export was answered after the refusal";
  EXPECT_GT(frames[0].seq, *answered_after) << "the frame left only after the export said the key is ready";

  // With the key held a new thought asks the export again and goes out at once.
  const size_t asked = Exports(cloud);
  json again = c.Call("stream.post", {{"text", "a thought with the key"}, {"via", "voice"}});
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(again["result"]["state"], "sent");
  EXPECT_GT(Exports(cloud), asked) << "the key is asked again, not remembered";
  ASSERT_TRUE(c.Event("stream.kept", 60s)) << d.Stderr();
  EXPECT_EQ(d.Stop(60s), 0) << d.Stderr();
}

}  // namespace streamkey_e2e
}  // namespace
}  // namespace quiv::rader
