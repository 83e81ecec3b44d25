// The direct-message family's reading methods through the typed binder: decoding, the one engine
// call and its answer or its error unchanged; the circle over the friend list; dm.link.open over
// the engine's message text.
#include <gtest/gtest.h>

#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/families/dm/dm_family.h"
#include "internal/families/links/linkrules.h"
#include "internal/rpc/error.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using nlohmann::json;

// Gives fixed answers and no public keys. It is also a FriendLister, which is what lets CircleOf's
// cast succeed.
class ListREST : public dm::REST, public dm::FriendLister {
 public:
  std::vector<dm::Conv> convs;
  std::vector<dm::FriendRow> friends;
  // When set, this takes the place of the friend list, whatever friends holds.
  std::optional<base::Error> friends_error;
  // Lets a test show that a refused call never got as far as asking the server for history.
  int history_calls = 0;
  base::Result<std::vector<std::string>> Blocks(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<dm::ConvPage> Conversations(const base::Context&, int, const std::string&) override {
    return dm::ConvPage{convs, false, ""};
  }
  base::Result<dm::HistPage> History(const base::Context&, const std::string&, const std::string&,
                                     const std::string&, int) override {
    ++history_calls;
    return dm::HistPage{};
  }
  base::Result<std::vector<std::string>> Mutes(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<dm::Tally> Poll(const base::Context&, const std::string&) override { return dm::Tally{}; }
  base::Result<dm::Tally> PollVote(const base::Context&, const std::string&,
                                   const std::vector<int64_t>&) override {
    return dm::Tally{};
  }
  base::Result<dm::KeyAnswer> PublicKey(const base::Context&, const std::string&) override {
    return base::Fail(dm::kErrNotFound);
  }
  base::Status PutMute(const base::Context&, const std::string&, bool) override { return {}; }
  base::Status React(const base::Context&, const std::string&, const std::string&, bool) override {
    return {};
  }
  base::Result<std::string> SaveThought(const base::Context&, const dm::Thought&) override {
    return std::string();
  }
  base::Result<std::vector<dm::FriendRow>> Friends(const base::Context&) override {
    if (friends_error) return base::Fail(*friends_error);
    return friends;
  }
};

class NoAuth : public socketlink::Auth {
 public:
  std::optional<socketlink::Creds> GetCreds() override { return socketlink::Creds{"t", "42"}; }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override { return {}; }
};

// Sets up the family without a key holder and without a sign-in, which is why many cases below end
// in no_key. Handlers are bound a second way, into a wire that belongs to the test.
class DMViews : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    node = Node::New(BaseOptions());
    node->SetDeviceID("node-test-1");
    DMOptions o;
    o.rest = rest;
    o.auth = std::make_shared<NoAuth>();
    o.socket_url = "wss://127.0.0.1:9/ws";
    o.clock = clk_;
    o.log = log_;
    auto f = EnableDM(node, std::move(o));
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(*f);
    fam = *f;
    // This binder passes each handler to bound instead of the node, so that wire holds exactly
    // what Bind registered and Call can reach it directly.
    Binder b([this](std::string method, rpc::Handler h) { bound->Register(std::move(method), std::move(h)); },
             node);
    fam->Bind(b);
  }
  void TearDown() override {
    fam->Stop();
    NodeFixture::TearDown();
  }
  // The family's handlers as its Binder registered them, called as the face client would, past the
  // gate: the result's text or the error shown.
  std::string Call(const std::string& method, const std::string& params) {
    familykit::FamilyHarness::Options o;
    o.gate = false;
    return familykit::FamilyHarness(node, bound).Call(method, params, o).Shown();
  }
  std::shared_ptr<ListREST> rest = std::make_shared<ListREST>();
  std::shared_ptr<Node> node;
  std::shared_ptr<DMFamily> fam;
  std::shared_ptr<RecordingWire> bound = std::make_shared<RecordingWire>();
};

// Covers the thirteen methods of BindViews and the four that send, reply or report viewing. A
// newly bound method has to be added here by hand, as nothing compares the counts.
TEST_F(DMViews, EveryMethodIsBound) {
  for (const auto* m :
       {"dm.threads.list", "dm.thread.start", "dm.thread.set", "dm.history", "dm.edit", "dm.delete",
        "dm.react", "dm.read", "dm.typing", "dm.poll.vote", "dm.search", "dm.presence", "dm.link.open",
        "dm.send", "dm.share", "notify.reply", "notify.viewing"})
    EXPECT_TRUE(bound->handlers.count(m)) << m;
}

// The expected texts also show which check comes first. A blank edit is invalid params although
// there is no key either, and a history call without thread_id fails in decoding, before the
// engine can say no_key.
TEST_F(DMViews, DecodingAndTheEnginesErrorsPassThrough) {
  struct Case {
    // out is compared as the whole text of the answer. An empty out marks the one case judged by
    // its content instead: a success whose thread must come back pinned.
    std::string method, params, out;
  } cases[] = {
      // No key holder: the engine's refusal comes back unchanged.
      {"dm.threads.list", R"({"limit":5})", "-32000 no_key | no_key this laptop holds no key"},
      {"dm.history", R"({"thread_id":"7"})", "-32000 no_key | no_key this laptop holds no key"},
      {"dm.history", "{}", "-32602 invalid params: thread_id is required"},
      {"dm.thread.start", R"({"peer_id":"7"})", "-32000 no_key | no_key this laptop holds no key"},
      {"dm.edit", R"({"message_id":"1","text":"  "})", "-32602 invalid params: there is nothing to say"},
      {"dm.delete", R"({"message_id":"1","scope":"me"})",
       "-32000 not_found | not_found that thought is not open here"},
      {"dm.react", R"({"message_id":"1","emoji":"👍","on":true})",
       "-32000 not_found | not_found that thought is not open here"},
      {"dm.read", R"({"thread_id":"7","message_ids":["1"],"window_id":"w"})",
       "-32000 invalid_state | invalid_state that window is not on screen and focused"},
      {"dm.typing", R"({"thread_id":"7","on":true})", "{}"},
      {"dm.poll.vote", R"({"message_id":"1","option_ids":[]})",
       "-32000 not_found | not_found that poll is not open here"},
      {"dm.search", R"({"query":"x"})", "-32000 no_key | no_key this laptop holds no key"},
      {"dm.presence", "{}", R"({"online":[]})"},
      {"dm.thread.set", R"({"thread_id":"7","pinned":true})", ""},
      {"dm.link.open",
       R"({"thread_id":"7","message_id":"1","url":"https://example.com","click":{"kind":"click"}})",
       "-32000 no_key | no_key this laptop holds no key"},
  };
  for (const auto& c : cases) {
    std::string out = Call(c.method, c.params);
    if (c.out.empty()) {
      // With exceptions off, text that is not JSON parses to a discarded value. is_object() is
      // false for it, so an error answer fails the assert with its text shown instead of throwing.
      auto j = json::parse(out, nullptr, false);
      ASSERT_TRUE(j.is_object()) << c.method << " " << out;
      EXPECT_EQ(j["thread"]["pinned"], true) << out;
    } else {
      EXPECT_EQ(out, c.out) << c.method << " " << c.params;
    }
  }
  // Both dm.history cases, and the search and link cases that end in no_key, were refused before
  // any history was fetched.
  EXPECT_EQ(rest->history_calls, 0);
}

TEST(DMCircle, AcceptedPeopleOnly) {
  auto rest = std::make_shared<ListREST>();
  // The first field is the id, the fourth the status and the last the ai flag. Row 8 fails on its
  // status and row 9 only on its flag, while 7 and 10 pass whatever the case of their status, in
  // list order.
  rest->friends = {{"7", "", "", "ACCEPTED", false},
                   {"8", "", "", "pending", false},
                   {"9", "", "", "accepted", true},
                   {"10", "", "", "Accepted", false}};
  auto circle = CircleOf(rest);
  ASSERT_TRUE(circle);
  auto ids = circle(base::Context());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"7", "10"}));
  // Set after the circle was made and still seen by it, because the function asks for the list
  // afresh on each call and keeps no copy.
  rest->friends_error = dm::kErrUnreachable;
  auto failed = circle(base::Context());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(dm::kErrUnreachable)) << "the list's error unchanged";
  // A null client gives an empty function, which tests as false, and not one that would fail when
  // called.
  EXPECT_FALSE(CircleOf(nullptr));
}

}  // namespace
}  // namespace quiv::families
