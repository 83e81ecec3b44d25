#include "internal/families/stream/stream_family.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "internal/clock/executor.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/dm/engine.h"
#include "internal/dm/rest.h"
#include "internal/egress/egress.h"
#include "internal/restproxy/proxy.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/testcloud.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using nlohmann::json;

// The friends list as the social REST service answers it; the other calls are never made here.
class FriendsREST : public dm::REST, public dm::FriendLister {
 public:
  bool fail = false;
  std::vector<dm::FriendRow> rows;
  base::Result<std::vector<dm::FriendRow>> Friends(const base::Context&) override {
    if (fail) return base::Fail("dm: the friends list is down");
    return rows;
  }
  base::Result<std::vector<std::string>> Blocks(const base::Context&) override { return Unused(); }
  base::Result<dm::ConvPage> Conversations(const base::Context&, int, const std::string&) override {
    return Unused();
  }
  base::Result<dm::HistPage> History(const base::Context&, const std::string&, const std::string&,
                                     const std::string&, int) override {
    return Unused();
  }
  base::Result<std::vector<std::string>> Mutes(const base::Context&) override { return Unused(); }
  base::Result<dm::Tally> Poll(const base::Context&, const std::string&) override { return Unused(); }
  base::Result<dm::Tally> PollVote(const base::Context&, const std::string&,
                                   const std::vector<int64_t>&) override {
    return Unused();
  }
  base::Result<dm::KeyAnswer> PublicKey(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Status PutMute(const base::Context&, const std::string&, bool) override { return Unused(); }
  base::Status React(const base::Context&, const std::string&, const std::string&, bool) override {
    return Unused();
  }
  base::Result<std::string> SaveThought(const base::Context&, const dm::Thought&) override {
    return Unused();
  }

 private:
  static tl::unexpected<base::Error> Unused() { return base::Fail("dm: not used here"); }
};

// The session of a test cloud account, never renewed.
class CloudSession final : public restproxy::Session {
 public:
  explicit CloudSession(std::string token) : token_(std::move(token)) {}
  std::string Token() override { return token_; }
  base::Status Refresh(const base::Context&) override { return base::Fail(restproxy::kErrRefreshExpired); }

 private:
  std::string token_;
};

// The REST proxy over the test cloud, its droplet reached over TLS as over an encrypted link.
struct DropletProxy {
  std::unique_ptr<testcloud::Cloud> cloud;
  std::string uid;
  std::shared_ptr<restproxy::Proxy> proxy;

  DropletProxy() {
    auto c = testcloud::Cloud::Start();
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return;
    }
    cloud = std::move(*c);
    uid = cloud->state().AddAccount({});
    restproxy::Config cfg;
    cfg.session = std::make_shared<CloudSession>(cloud->state().IssueSession(uid));
    cfg.self = [u = uid] { return u; };
    cfg.api_base = cloud->Url("api", true);
    cfg.droplet_base = [u = cloud->Url("companion", true)] { return u; };
    cfg.secure = [] { return true; };
    cfg.timeout = std::chrono::seconds(60);  // the key check's own bound ends a slow answer first
    egress::Options o;
    o.extra_roots_pem = cloud->CaPem();
    cfg.http = std::make_shared<egress::HttpClient>(o);
    proxy = restproxy::Proxy::New(std::move(cfg));
  }
  std::vector<testcloud::LogEntry> Exports() { return cloud->Requests("companion", "/api/stream/export"); }
  void KeyReady(bool ready) {
    cloud->state().With([&](testcloud::Data& d) { d.stream_key_ready = ready; });
  }
};

class StreamFamilyTest : public NodeFixture {
 protected:
  void Make(bool ask_key = false) {
    node_ = Node::New(BaseOptions());
    node_->SetDeviceID("node-abc");
    StreamOptions o;
    o.dir = dir_.string() + "/data";
    o.clock = clk_;
    o.executor = ex_;
    o.log = log_;
    o.secure = [this] { return secure_; };
    o.send = [this](const std::string& id, const stream::Json& data) {
      sent_.push_back({id, json::parse(data.dump())});
      return base::Status{};
    };
    o.ask_key = ask_key;
    auto f = EnableStream(node_, std::move(o));
    ASSERT_TRUE(f) << f.error().Text();
    family_ = *f;
    wire_ = std::make_shared<RecordingWire>();
    node_->SetServer(wire_);
    node_->Register({"stream.post", "node.info", "status.get"});
  }
  familykit::Answer Post(const json& params) {
    return familykit::FamilyHarness(node_, wire_).Call("stream.post", params);
  }
  void TearDown() override {
    if (family_) family_->Stop();
    family_.reset();
    node_.reset();
    NodeFixture::TearDown();
  }

  std::shared_ptr<clock::ManualExecutor> ex_ = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<Node> node_;
  std::shared_ptr<StreamFamily> family_;
  std::shared_ptr<RecordingWire> wire_;
  std::vector<std::pair<std::string, json>> sent_;
  bool secure_ = true;
};

TEST_F(StreamFamilyTest, WithoutTheDropletLinkThereIsNoStream) {
  auto n = Node::New(BaseOptions());
  auto f = EnableStream(n, StreamOptions{dir_.string(), nullptr, clk_, ex_, log_, {}, {}, {}});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "core: the Stream needs the droplet link");
}

TEST_F(StreamFamilyTest, PostOverTheBinderAndTheOutcomeAsAnEvent) {
  Make();
  EXPECT_NE(std::find(node_->Features().begin(), node_->Features().end(), "stream_post"),
            node_->Features().end());
  node_->SignInRestored(Atom{"42", "Ada", std::nullopt});
  EXPECT_EQ(family_->Service()->AtomID(), "42");
  struct Case {
    json params;
    std::string why;
  } bad[] = {
      {{{"text", "x"}, {"via", "shouted"}}, "invalid params"},
      {{{"text", ""}, {"via", "typed"}}, "invalid params"},
      {{{"text", std::string(4001, 'x')}, {"via", "typed"}}, "invalid params"},
  };
  for (const auto& c : bad) {
    auto a = Post(c.params);
    EXPECT_FALSE(a.ok) << c.params.dump();
    EXPECT_EQ(a.error.code, rpc::kInvalidParams) << a.Why();
  }
  EXPECT_TRUE(sent_.empty());
  auto a = Post({{"text", "a thought"}, {"via", "voice"}, {"talk_id", "t-1"}});
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result["state"], "sent");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second["type"], "voice_journal");
  EXPECT_TRUE(family_->Service()->Reply(sent_[0].first, true, ""));
  auto kept = wire_->Of("stream.kept");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], (json{{"post_id", a.result["post_id"]}, {"state", "kept"}, {"kind", "reflect"}}));
  // A sign-out with no problem empties the outbox.
  node_->SignOut();
  EXPECT_EQ(family_->Service()->AtomID(), "");
}

TEST_F(StreamFamilyTest, SentMessagesAreMirroredWithTheFriendsNames) {
  Make();
  auto friends = std::make_shared<FriendsREST>();
  friends->rows = {{"x7", "bad", "Bad", "", false}, {"7", "sam", "Sam", "", false}};
  dm::MirrorIn in{"900", "7", "ignored", "hello there", {}};
  family_->Mirror(in, friends);  // signed out: nothing
  ex_->RunUntilIdle();
  EXPECT_TRUE(sent_.empty());
  node_->SignInRestored(Atom{"42", "Ada", std::nullopt});
  family_->Mirror(in, friends);
  ex_->RunUntilIdle();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second["summary"], "you sent to Sam \xE2\x80\x94 hello there");
  EXPECT_EQ(sent_[0].second["link_ref"], "msg:900");
  friends->fail = true;
  family_->Mirror(dm::MirrorIn{"901", "7", "", "again", {}}, friends);
  ex_->RunUntilIdle();
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(Logged("a sent thought was not mirrored: the friends list could not be read"));
  EXPECT_FALSE(Logged("again"));
}

// The key check: one GET of the droplet's export carrying exactly limit=1, its key_ready read as the
// answer (false when absent or null), and the answers that are not what an export is as errors.
TEST_F(StreamFamilyTest, TheKeyCheckReadsTheExportOfOneRow) {
  DropletProxy droplet;
  ASSERT_TRUE(droplet.proxy);
  auto ask = [&] { return StreamKeyReady(*droplet.proxy, *clk_, base::Context()); };
  auto shown = [](const base::Result<bool>& r) { return r ? (*r ? "true" : "false") : r.error().Text(); };
  EXPECT_EQ(shown(ask()), "true");
  auto sent = droplet.Exports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].raw_query, "limit=1");
  EXPECT_TRUE(sent[0].tls);
  droplet.KeyReady(false);
  EXPECT_EQ(shown(ask()), "false");
  droplet.KeyReady(true);

  struct Case {
    testcloud::Scripted answer;
    std::string want;  // "true", "false" or the error's text
  } cases[] = {
      {testcloud::Scripted::Once(200, {{"events", json::array()}}), "false"},
      {testcloud::Scripted::Once(200, {{"key_ready", nullptr}}), "false"},
      {testcloud::Scripted::Once(200, {{"key_ready", true}, {"events", {{{"type", "x"}}}}}), "true"},
      {testcloud::Scripted::Once(200, json::array({1})),
       "families: the Stream's export is not a JSON object"},
      {testcloud::Scripted::Once(200, {{"key_ready", "yes"}}),
       "families: the Stream's export holds a key_ready that is not true or false"},
      {testcloud::Scripted::Once(503, {{"error", "down"}}), "restproxy: server_unavailable: server error"},
  };
  for (const auto& c : cases) {
    droplet.cloud->Script("companion", "GET", "/api/stream/export", c.answer);
    EXPECT_EQ(shown(ask()), c.want) << c.answer.body;
  }
  EXPECT_EQ(droplet.Exports().size(), 2u + std::size(cases));
}

// The check ends 15 s after it began on the injected clock, while the droplet is still silent.
TEST_F(StreamFamilyTest, TheKeyCheckEndsAfter15sOnTheClock) {
  DropletProxy droplet;
  ASSERT_TRUE(droplet.proxy);
  testcloud::Scripted silent{200, R"({"key_ready":true})"};
  silent.delay = std::chrono::seconds(30);
  droplet.cloud->Script("companion", "GET", "/api/stream/export", silent);
  auto answer =
      std::async(std::launch::async, [&] { return StreamKeyReady(*droplet.proxy, *clk_, base::Context()); });
  for (int i = 0; i < 1000 && droplet.Exports().empty(); ++i) ::usleep(10000);
  ASSERT_EQ(droplet.Exports().size(), 1u);
  clk_->Advance(std::chrono::seconds(14));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clk_->Advance(std::chrono::seconds(1));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "families: the droplet did not say within 15 s whether it holds the key");
}

// Asked through the REST proxy, a thought waits while the proxy is not there yet and while the
// droplet does not hold the key, and goes out at the loop's next pass once it does; the key is asked
// again at every pass while rows wait, never while none waits or the link is down.
TEST_F(StreamFamilyTest, RowsWaitForTheDropletsKey) {
  DropletProxy droplet;
  ASSERT_TRUE(droplet.proxy);
  Make(/*ask_key=*/true);
  node_->SignInRestored(Atom{"42", "Ada", std::nullopt});
  auto pass = [&] {
    clk_->Advance(std::chrono::seconds(15));
    ex_->RunUntilIdle();
  };

  // No proxy handed over yet: the key counts as not checked.
  auto first = Post({{"text", "before the proxy"}, {"via", "typed"}});
  ASSERT_TRUE(first.ok) << first.Why();
  EXPECT_EQ(first.result["state"], "queued");
  EXPECT_TRUE(Logged("quivlets are waiting: the droplet's key could not be checked"));
  family_->StartStream();
  ex_->RunUntilIdle();
  EXPECT_TRUE(sent_.empty());

  // The droplet does not hold the key: each pass asks once and sends nothing.
  family_->UseRest(droplet.proxy);
  droplet.KeyReady(false);
  pass();
  EXPECT_EQ(droplet.Exports().size(), 1u);
  pass();
  EXPECT_EQ(droplet.Exports().size(), 2u);
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(Logged("quivlets are waiting: the droplet does not hold the key to seal them yet"))
      << "one waiting line a minute";
  pass();
  pass();
  pass();
  EXPECT_TRUE(Logged("quivlets are waiting: the droplet does not hold the key to seal them yet"));
  EXPECT_EQ(family_->Service()->Waiting(), 1u);

  // It does now: the next pass sends the waiting thought.
  droplet.KeyReady(true);
  const size_t asked = droplet.Exports().size();
  pass();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second["dedupe_key"], first.result["post_id"]);
  EXPECT_EQ(droplet.Exports().size(), asked + 1);
  ASSERT_TRUE(family_->Service()->Reply(sent_[0].first, true, ""));

  // Nothing waits: the passes ask nothing. With the link down a new thought asks nothing either; once
  // the link is up the next pass asks again and sends it.
  pass();
  EXPECT_EQ(droplet.Exports().size(), asked + 1);
  secure_ = false;
  auto second = Post({{"text", "with the link down"}, {"via", "voice"}});
  ASSERT_TRUE(second.ok) << second.Why();
  EXPECT_EQ(second.result["state"], "queued");
  pass();
  EXPECT_EQ(droplet.Exports().size(), asked + 1);
  secure_ = true;
  pass();
  EXPECT_EQ(droplet.Exports().size(), asked + 2);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].second["dedupe_key"], second.result["post_id"]);
}

}  // namespace
}  // namespace quiv::families
