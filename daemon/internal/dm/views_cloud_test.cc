// The reading side with the real REST client against the in-process test cloud over loopback TLS:
// a long history walked page by page under the reply line, poll tallies and votes, reactions and
// who reacted, read witnesses, and the Companion chat saved and paged back.
#include <gtest/gtest.h>

#include <set>

#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_test_util.h"
#include "internal/dm/engine.h"
#include "internal/dm/past.h"
#include "internal/dm/poll.h"
#include "internal/egress/egress.h"
#include "internal/keys/primitives.h"
#include "pkg/nodeapi/wire.h"
#include "testing/cloud/dm_routes_more.h"

namespace quiv::dm {
namespace {

using Json = nlohmann::json;

// Every test gets its own cloud, tables and engine. Tests write rows straight into the tables
// under their mutex, then read them back through the engine and the real client, so sealing,
// transport, decoding and opening are all exercised. User 42 is the reader, 7 the friend and 1 the
// Companion.
class CloudViews : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start({});
    // A failed assertion returns from SetUp at once and leaves the later members null.
    ASSERT_TRUE(c) << c.error();
    cloud = std::move(*c);
    tables = testcloud::InstallDMRoutes(*cloud);
    // Builds on the tables made just above, so the order of the two installs matters.
    extras = testcloud::InstallDMRoutesMore(*cloud, tables);
    std::string priv(32, 'u');
    my_pub = base::Base64StdEncode(*keys::BoxPublicKey(priv));
    // The account publishes the public half of the pair the holder is unlocked with below; with
    // another key here, rows sealed to the user would not open.
    cloud->state().With([&](testcloud::Data& d) {
      d.accounts["42"].id = "42";
      d.accounts["42"].encryption_key_b64 = my_pub;
    });
    peer.Publish(*cloud);
    companion.Publish(*cloud);
    holder = testutil::UnlockedHolder(priv, 42);
    auth = std::make_shared<testutil::CloudAuth>(cloud.get(), "42");
    egress::Options eo;
    eo.timeout = std::chrono::seconds(15);
    // The loopback server's certificate comes from the test cloud's own authority, which the
    // client would otherwise reject.
    eo.extra_roots_pem = cloud->CaPem();
    rest = std::make_shared<HTTP>(cloud->Url("api", true), auth, std::make_shared<egress::HttpClient>(eo));
    Config cfg;
    cfg.clock = clk;
    cfg.holder = holder;
    cfg.rest = rest;
    cfg.executor = exec;
    cfg.windows = windows;
    cfg.self = []() -> std::optional<SelfInfo> { return SelfInfo{"42", "Me"}; };
    engine = Engine::New(std::move(cfg));
    engine->KeyChanged();
  }
  void TearDown() override {
    // The engine is null if SetUp stopped early. Stopping comes before the drain, so tasks still
    // queued run against a stopped engine while its collaborators exist.
    if (engine) engine->Stop();
    exec->RunUntilIdle();
  }

  // Declared first and so destroyed last: auth keeps a raw pointer to the cloud, and must go
  // before it.
  std::unique_ptr<testcloud::Cloud> cloud;
  std::shared_ptr<testcloud::DMTables> tables;
  std::shared_ptr<testcloud::DMExtras> extras;
  testcloud::ScriptedPeer peer{"7"}, companion{"1"};
  std::string my_pub;
  std::shared_ptr<keys::MemoryHolder> holder;
  std::shared_ptr<testutil::CloudAuth> auth;
  std::shared_ptr<HTTP> rest;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<clock::ManualExecutor> exec = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<WindowSet> windows = std::make_shared<WindowSet>();
  std::shared_ptr<Engine> engine;

  // A row of the peer's, as the service keeps it.
  Json PeerRow(const std::string& text, const std::string& id, const std::string& at) {
    return peer.Row("42", my_pub, text, id, at);
  }
};

TEST_F(CloudViews, A250MessageHistoryWalksUnderTheLine) {
  {
    // Held just for the filling and released before the first request, since the cloud answers
    // from these same tables.
    std::lock_guard l(tables->mu);
    for (int i = 0; i < 250; ++i) {
      std::string text(32 << 10, static_cast<char>('a' + i % 26));
      // Every fourth text has a control character at each third byte. JSON writes one as six
      // bytes, so 10923 of them turn 32768 bytes into 87383, and a page measured by raw text
      // length would overrun the line.
      if (i % 4 == 0)
        for (size_t k = 0; k < text.size(); k += 3) text[k] = '\x1f';
      // Seconds are zero-padded and roll into minutes: i = 125 gives 00:12:05. All 250 times
      // differ, so a time alone can serve as the cursor.
      tables->history["7"].push_back(PeerRow(text, std::to_string(5000 + i),
                                             "2026-01-01T00:" + std::to_string(10 + i / 60) + ":" +
                                                 (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z"));
    }
  }
  std::set<std::string> seen;
  std::string before;
  bool ended = false;
  // The cap stops a walk that makes no progress. The texts alone are 8,192,000 bytes, so at least
  // eight pages under 1 MiB are needed.
  for (int page = 0; page < 60 && !ended; ++page) {
    auto r = engine->History(base::Context(), "7", 100, before);
    ASSERT_TRUE(r) << r.error().Text();
    nodeapi::DmHistoryResult out{r->messages, r->more};
    EXPECT_LT(nodeapi::EncodedSize(out), size_t{1} << 20);
    EXPECT_TRUE(nodeapi::Check(out));
    // An empty page would leave no message to take the next cursor from, and front() below needs
    // one.
    ASSERT_FALSE(r->messages.empty());
    for (const auto& m : r->messages) {
      EXPECT_EQ(m.decrypt, "ok") << m.message_id;
      EXPECT_TRUE(seen.insert(m.message_id).second) << "repeated " << m.message_id;
    }
    ended = !r->more;
    // Pages run oldest first, so the front message's time asks for what lies before it; that
    // message itself must not come again.
    before = r->messages.front().at;
  }
  EXPECT_TRUE(ended);
  // Together with the repeat check this proves that cutting pages to size neither skips nor
  // doubles a message.
  EXPECT_EQ(seen.size(), 250u);
}

// Rows name the key they were sealed with: after the friend moved to a new pair, the older rows
// still open with the old key and the newer ones with the new, and each carries its key's version.
TEST_F(CloudViews, RowsOpenWithTheKeyTheyNameAcrossARotation) {
  // Must be sealed before Rotate, while the peer still holds its first pair.
  Json before = PeerRow("with the first pair", "6001", "2026-01-01T00:00:01Z");
  peer.Rotate();
  // Published again so that the cloud answers with the second pair; the first row can then open
  // just by the key it names.
  peer.Publish(*cloud);
  Json after = PeerRow("with the second pair", "6002", "2026-01-01T00:00:02Z");
  EXPECT_EQ(before["encryption_version"], 1);
  EXPECT_EQ(after["encryption_version"], 2);
  EXPECT_NE(before["peerPublicKey"], after["peerPublicKey"]);
  {
    std::lock_guard l(tables->mu);
    tables->history["7"] = {before, after};
  }
  auto page = engine->History(base::Context(), "7", 30, "");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_EQ(page->messages[0].decrypt, "ok");
  EXPECT_EQ(page->messages[0].text.value_or(""), "with the first pair");
  EXPECT_EQ(page->messages[1].decrypt, "ok");
  EXPECT_EQ(page->messages[1].text.value_or(""), "with the second pair");
  auto key = rest->PublicKey(base::Context(), "7");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->version, 2) << "the published key answers its version";
}

TEST_F(CloudViews, PollsReactionsAndWitnesses) {
  {
    std::lock_guard l(tables->mu);
    Json poll = PeerRow(*EncodePollBody("Lunch?", {"soup", "salad"}, false), "7001", "2026-01-01T00:00:01Z");
    // PeerRow makes a text row, so the type is set afterwards; the sealed body is already a poll.
    poll["message_type"] = "poll";
    Json liked = PeerRow("liked", "7002", "2026-01-01T00:00:02Z");
    // The summary gives a count without names. Whether the user is among the two comes from the
    // reactors stored below.
    liked["reaction_summary"] = {{"👍", 2}};
    tables->history["7"] = {poll, liked};
  }
  {
    std::lock_guard l(extras->mu);
    // The peer picked index 1, "salad", which is why options[1] shows one vote after the page is
    // read.
    extras->polls["7001"].votes["7"] = {1};
    extras->reactions["7002"]["👍"] = {"42", "7"};
  }
  auto page = engine->History(base::Context(), "7", 30, "");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->messages.size(), 2u);
  ASSERT_TRUE(page->messages[0].poll);
  EXPECT_EQ(page->messages[0].poll->options[1].votes, 1) << "the tally was fetched";
  ASSERT_EQ(page->messages[1].reactions.size(), 1u);
  EXPECT_TRUE(page->messages[1].reactions[0].mine) << "the user is among the reactors";
  // Option ids are the indexes written as text, so "0" is "soup".
  auto voted = engine->PollVote(base::Context(), "7001", {"0"});
  ASSERT_TRUE(voted) << voted.error().Text();
  EXPECT_EQ(voted->poll->options[0].votes, 1);
  EXPECT_TRUE(voted->poll->options[0].mine);
  // With the window on screen and focused, the refusal below cannot come from the window check.
  windows->Set({"w", "", true, true, std::nullopt});
  // No link installed: the receipt is refused before the witness is told.
  EXPECT_FALSE(engine->Read(base::Context(), "7", {"7002"}, "w"));
  std::lock_guard l(extras->mu);
  EXPECT_TRUE(extras->witnessed.empty());
}

TEST_F(CloudViews, CompanionChatSavedAndPagedBack) {
  PastConfig pc;
  pc.rest = rest;
  pc.holder = [h = holder]() -> std::shared_ptr<keys::Holder> { return h; };
  pc.self = []() -> std::optional<SelfInfo> { return SelfInfo{"42", "Me"}; };
  pc.clock = clk;
  CompanionThread past(std::move(pc));
  auto id = past.Save(base::Context(), "client-1", "what is the weather");
  ASSERT_TRUE(id) << id.error().Text();
  // The reply row below takes the next id, 900001, and so sorts after the question.
  EXPECT_EQ(*id, "900000");
  {
    std::lock_guard l(tables->mu);
    Json answer = companion.Row("42", my_pub, "sunny", "900001", "2026-01-01T00:00:05Z");
    tables->history["1"].push_back(answer);
  }
  auto p = past.Page(base::Context(), 10, "");
  ASSERT_TRUE(p) << p.error().Text();
  // Question and answer are two stored rows but fold into one turn, which is complete once the
  // reply is there.
  ASSERT_EQ(p->turns.size(), 1u);
  EXPECT_EQ(p->turns[0].user_text, "what is the weather");
  EXPECT_EQ(p->turns[0].reply_text, "sunny");
  EXPECT_EQ(p->turns[0].state, "complete");
}

}  // namespace
}  // namespace quiv::dm
