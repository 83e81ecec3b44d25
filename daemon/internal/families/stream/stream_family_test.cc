#include "internal/families/stream/stream_family.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/clock/executor.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/dm/engine.h"
#include "internal/dm/rest.h"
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

class StreamFamilyTest : public NodeFixture {
 protected:
  void Make() {
    node_ = Node::New(BaseOptions());
    node_->SetDeviceID("node-abc");
    StreamOptions o;
    o.dir = dir_.string() + "/data";
    o.clock = clk_;
    o.executor = ex_;
    o.log = log_;
    o.secure = [] { return true; };
    o.send = [this](const std::string& id, const stream::Json& data) {
      sent_.push_back({id, json::parse(data.dump())});
      return base::Status{};
    };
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

}  // namespace
}  // namespace quiv::families
