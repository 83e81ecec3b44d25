// The Companion desk's families as the local server calls them, set up as the daemon sets them up
// (SetUpDesk, SetUpComms) over the Companion family: a draft the test gateway sends over a real link,
// listed, edited, blessed (its frame reaches the gateway) and discarded, the events that follow a
// reply held until it is read; the notice of a draft and its discard; the comms pairing's door and
// link rules; the features and status members; and what a sign-in or sign-out clears.
#include "internal/families/desk/desk_family.h"

#include <gtest/gtest.h>

#include "internal/core/linkproxy.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/egress/egress.h"
#include "internal/families/companion/companion_family.h"
#include "internal/families/desk/setup.h"
#include "internal/families/restproxy/restproxy_family.h"
#include "internal/restproxy/proxy.h"
#include "internal/rpc/error.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/testcloud.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using nlohmann::json;

const std::vector<std::string> kDeskMethods = {
    "drafts.list",   "drafts.edit", "drafts.rephrase", "drafts.bless",         "drafts.discard",
    "notify.action", "comms.get",   "comms.wa.pair",   "comms.wa.pair.status", "comms.wa.pair.cancel",
    "presence.set",  "status.get",  "node.info"};

class DeskLinkAuth final : public gateway::Auth {
 public:
  explicit DeskLinkAuth(std::string token) : token_(std::move(token)) {}
  std::optional<gateway::Creds> GetCreds() override { return gateway::Creds{token_, "u1"}; }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override { return {}; }

 private:
  std::string token_;
};

class DeskRestSession final : public restproxy::Session {
 public:
  std::string Token() override { return "t"; }
  base::Status Refresh(const base::Context&) override { return base::Fail(restproxy::kErrRefreshExpired); }
};

// A WhatsApp draft as the Companion sends it.
std::string WaDraftFrame(const std::string& id, const std::string& message) {
  return json{{"type", "wa_draft"},
              {"data",
               {{"draft_id", id},
                {"contact_name", "Bo"},
                {"display_identity", "+44 7700 900123"},
                {"contact_jid", "447700900123@s.whatsapp.net"},
                {"message", message},
                {"status", "pending_approval"}}}}
      .dump();
}

class DeskFamiliesTest : public NodeFixture {
 protected:
  void TearDown() override {
    if (companion_) companion_->Stop();
    companion_.reset();
    node_.reset();
    if (pool_) pool_->Drain();
    if (cloud_) (void)egress::SetReplacementRoots(std::nullopt);
    NodeFixture::TearDown();
  }

  // The families over a Companion family whose link never opens, on the fixture's manual clock.
  void MakeOffline() {
    node_ = Node::New(BaseOptions());
    node_->SetDeviceID("node-desk-1");
    DropletOptions o;
    o.log = log_;
    auto f = EnableDroplet(node_, std::move(o));
    ASSERT_TRUE(f) << f.error().Text();
    companion_ = *f;
    SetUpFamilies(manual_);
  }

  // The families over a Companion link to the test gateway, signed in, with a face showing the panel
  // (what keeps the link up). The link's loop waits on its clock, so this Node runs on the real one.
  void MakeLinked() {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    ASSERT_TRUE(egress::SetReplacementRoots(cloud_->CaPem()));
    Options no = BaseOptions();
    no.clock = clock::Real();
    no.links = std::make_shared<LinkProxy>(nullptr);
    node_ = Node::New(no);
    node_->SetDeviceID("node-desk-1");
    pool_ = std::make_shared<clock::PoolExecutor>();
    DropletOptions o;
    o.links = no.links;
    o.log = log_;
    o.executor = pool_;
    o.auth = std::make_shared<DeskLinkAuth>(cloud_->state().IssueSession("u1", ""));
    o.resolver = [url = cloud_->Url("companion", true)](
                     const base::Context&, const gateway::Creds&) -> base::Result<gateway::Resolution> {
      return gateway::Resolution{"connecting", url, false};
    };
    o.rand = [] { return 0.0; };
    auto f = EnableDroplet(node_, std::move(o));
    ASSERT_TRUE(f) << f.error().Text();
    companion_ = *f;
    SetUpFamilies(pool_);
    companion_->Start();
    node_->SignInWith(Atom{"u1", "Ann", std::nullopt}, "", std::nullopt);
    node_->Attach(face_);
    ASSERT_TRUE(Call("presence.set", {{"panel_visible", true}}).ok);
    companion_->Manager()->Open();
    auto& gw = cloud_->Companion();
    ASSERT_TRUE(gw.WaitPeers(1));
    for (int i = 0; i < 50 && gw.FramesOf("client_state").empty(); ++i)
      if (!gw.WaitFrames(gw.Frames().size() + 1)) break;
    ASSERT_FALSE(gw.FramesOf("client_state").empty());
  }

  void SetUpFamilies(std::shared_ptr<clock::Executor> ex) {
    Kit kit;
    kit.node = node_;
    kit.log = log_;
    kit.executor = std::move(ex);
    kit.settings = store_;
    kit.companion = companion_;
    restproxy::Config rc;
    rc.session = std::make_shared<DeskRestSession>();
    rc.api_base = "https://127.0.0.1:9";
    rc.http = std::make_shared<egress::HttpClient>(egress::Options{});
    kit.rest = std::make_shared<RestProxyFamily>(restproxy::Proxy::New(std::move(rc)), nullptr);
    ASSERT_TRUE(SetUpDesk(kit));
    ASSERT_TRUE(SetUpComms(kit));
    wire_ = std::make_shared<RecordingWire>();
    node_->SetServer(wire_);
    node_->Register(kDeskMethods);
  }

  familykit::Answer Call(const std::string& method, const json& params) {
    return familykit::FamilyHarness(node_, wire_).Call(method, params);
  }
  // A call whose reply is read before what follows it runs: `events_before` counts the events of
  // that name that were out when the reply was read.
  familykit::Answer CallCounting(const std::string& method, const json& params, const std::string& event,
                                 size_t* events_before) {
    return familykit::FamilyHarness(node_, wire_).Call(method, params.dump(), {}, [&](rpc::Call& call) {
      *events_before = wire_->Of(event).size();
      for (auto& f : call.TakeAfter()) f();
    });
  }
  std::shared_ptr<drafts::Hub> Hub() { return companion_->Drafts()->Hub(); }
  // A draft as the link hands it to the desk.
  void TakeDraft(const std::string& id, bool mine) {
    auto d = gateway::ParseDraft("wa_draft", json::parse(WaDraftFrame(id, "See you at six"))["data"].dump(),
                                 clk_->Now());
    ASSERT_TRUE(d);
    d->mine = mine;
    d->turn_id = "turn-1";
    companion_->Drafts()->NewDraft(*d);
  }

  std::unique_ptr<testcloud::Cloud> cloud_;
  std::shared_ptr<clock::ManualExecutor> manual_ = std::make_shared<clock::ManualExecutor>();
  std::shared_ptr<clock::PoolExecutor> pool_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<DropletFamily> companion_;
  std::shared_ptr<RecordingWire> wire_;
  rpc::ClientInfo face_{7, "face", "", "", "", false};
};

TEST_F(DeskFamiliesTest, NothingWithoutTheCompanionLink) {
  node_ = Node::New(BaseOptions());
  Kit kit;
  kit.node = node_;
  kit.log = log_;
  ASSERT_TRUE(SetUpDesk(kit));
  ASSERT_TRUE(SetUpComms(kit));
  EXPECT_FALSE(EnableDrafts(node_, DraftsOptions{}));
  EXPECT_FALSE(EnableNotify(node_, NotifyOptions{}));
  EXPECT_FALSE(EnableComms(node_, CommsOptions{}));
  wire_ = std::make_shared<RecordingWire>();
  node_->SetServer(wire_);
  node_->Register(kDeskMethods);
  node_->SignInRestored(Atom{"42", "Ann", std::nullopt});
  for (const char* m : {"drafts.list", "notify.action", "comms.get"})
    EXPECT_EQ(Call(m, json::object()).Reason(), "not_available_yet") << m;
  for (const char* f : {"drafts.email", "drafts.whatsapp", "notify", "comms"}) {
    auto features = node_->Features();
    EXPECT_EQ(std::count(features.begin(), features.end(), f), 0) << f;
  }
}

// The draft's whole road over the real link: the gateway's frame becomes a listed draft (its count in
// the status), an edit changes its text, a bless sends the edited text to the gateway and the
// gateway's answer ends it; a second draft's discard answers first and tells the draft gone after.
TEST_F(DeskFamiliesTest, ADraftFromTheGatewayListedEditedBlessedAndDiscarded) {
  MakeLinked();
  for (const char* f : {"drafts.email", "drafts.whatsapp", "notify", "comms"}) {
    auto features = node_->Features();
    EXPECT_EQ(std::count(features.begin(), features.end(), f), 1) << f;
  }
  auto& gw = cloud_->Companion();
  ASSERT_TRUE(gw.Send(WaDraftFrame("w1", "See you at six")));
  wire_->WaitFor("draft.new");
  EXPECT_EQ(node_->StatusRecord().drafts_pending, 1);
  auto list = Call("drafts.list", json::object());
  ASSERT_TRUE(list.ok) << list.Why();
  ASSERT_EQ(list.result["drafts"].size(), 1u);
  EXPECT_EQ(list.result["drafts"][0]["draft_id"], "w1");
  EXPECT_EQ(list.result["drafts"][0]["body"], "See you at six");

  struct Refusal {
    const char* method;
    json params;
    std::string why;
  } refusals[] = {
      {"drafts.edit", {{"draft_id", "nope"}, {"body", "x"}}, "draft_not_found: no such draft"},
      {"drafts.edit", {{"draft_id", "w1"}}, "invalid params"},
      {"drafts.bless",
       {{"draft_id", "w1"}, {"body", "See you at six"}},
       "gesture_required: a send needs the atom's own hold or shortcut"},
      {"drafts.bless",
       {{"draft_id", "w1"}, {"body", "another text"}, {"gesture", {{"kind", "shortcut"}}}},
       "draft_changed: the text blessed is not the text held"},
      {"drafts.discard", {{"draft_id", "nope"}}, "draft_not_found: no such draft"},
  };
  for (const auto& r : refusals) {
    auto a = Call(r.method, r.params);
    EXPECT_EQ(a.Why().substr(0, r.why.size()), r.why)
        << r.method << " " << r.params.dump() << ": " << a.Why();
  }

  auto edited = Call("drafts.edit", {{"draft_id", "w1"}, {"body", "See you at seven"}});
  ASSERT_TRUE(edited.ok) << edited.Why();
  EXPECT_EQ(edited.result["draft"]["body"], "See you at seven");
  const size_t configs = gw.FramesOf("config").size();
  auto blessed =
      Call("drafts.bless",
           {{"draft_id", "w1"}, {"body", "See you at seven"}, {"gesture", {{"kind", "shortcut"}}}});
  ASSERT_TRUE(blessed.ok) << blessed.Why();
  for (int i = 0; i < 50 && gw.FramesOf("config").size() == configs; ++i)
    if (!gw.WaitFrames(gw.Frames().size() + 1)) break;
  ASSERT_EQ(gw.FramesOf("config").size(), configs + 1);
  const json send = gw.FramesOf("config").back()["data"];
  EXPECT_EQ(send["draft_id"], "w1");
  EXPECT_EQ(send.dump().find("See you at seven") != std::string::npos, true) << send.dump();
  ASSERT_TRUE(gw.Send(json{{"type", "wa_draft_sent"}, {"data", {{"draft_id", "w1"}}}}.dump()));
  wire_->WaitFor("draft.sent");

  ASSERT_TRUE(gw.Send(WaDraftFrame("w2", "Lunch?")));
  wire_->WaitFor("draft.new", 2);
  size_t gone_before = 99;
  auto discarded = CallCounting("drafts.discard", {{"draft_id", "w2"}}, "draft.gone", &gone_before);
  ASSERT_TRUE(discarded.ok) << discarded.Why();
  EXPECT_EQ(gone_before, 0u);  // held until the reply was read
  EXPECT_EQ(wire_->Of("draft.gone").size(), 1u);
  EXPECT_EQ(wire_->Of("draft.gone")[0]["draft_id"], "w2");
  EXPECT_EQ(Call("drafts.list", json::object()).result["drafts"].size(), 0u);
}

// A draft of a turn this laptop started, ready while the panel is hidden, is kept as a notice until a
// face attaches; notify.action's discard then ends that draft, its event after the reply.
TEST_F(DeskFamiliesTest, TheNoticeOfADraftAndItsDiscard) {
  MakeOffline();
  node_->SignInRestored(Atom{"42", "Ann", std::nullopt});
  TakeDraft("w1", true);
  clk_->Advance(std::chrono::seconds(2));  // past the notifier's debounce
  manual_->RunUntilIdle();
  EXPECT_EQ(node_->StatusRecord().notify_pending, 1);
  EXPECT_TRUE(wire_->Of("notify").empty());
  node_->Attach(face_);
  manual_->RunUntilIdle();
  auto notices = wire_->Of("notify");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["kind"], "draft_ready");
  EXPECT_EQ(notices[0]["target"], (json{{"draft_id", "w1"}}));
  EXPECT_EQ(node_->StatusRecord().notify_pending, 0);
  const std::string id = notices[0]["notify_id"];

  struct Refusal {
    json params;
    std::string why;
  } refusals[] = {
      {{{"notify_id", id}, {"action", "explode"}}, "invalid params"},
      {{{"notify_id", "n-none"}, {"action", "discard"}}, "not_found: no such notification"},
      {{{"action", "discard"}}, "invalid params"},
  };
  for (const auto& r : refusals) {
    auto a = Call("notify.action", r.params);
    EXPECT_EQ(a.Why().substr(0, r.why.size()), r.why) << r.params.dump() << ": " << a.Why();
  }
  size_t gone_before = 99;
  auto a =
      CallCounting("notify.action", {{"notify_id", id}, {"action", "discard"}}, "draft.gone", &gone_before);
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(gone_before, 0u);
  EXPECT_EQ(wire_->Of("draft.gone").size(), 1u);
  EXPECT_FALSE(Hub()->Live("w1"));
  EXPECT_EQ(Call("notify.action", {{"notify_id", id}, {"action", "discard"}}).Reason(), "not_found");
}

// The pairing's door rules come before the link's: the link is never up here, and the pairing says
// why; the reads answer without it.
TEST_F(DeskFamiliesTest, ThePairingsDoorsThenTheLink) {
  MakeOffline();
  EXPECT_EQ(Call("comms.get", json::object()).Reason(), "not_signed_in");
  node_->SignInRestored(Atom{"42", "Ann", std::nullopt});
  struct Case {
    json params;
    std::string why;
  } cases[] = {
      {{{"door", "qr"}, {"phone", "447700900123"}}, "invalid params: door qr takes no phone"},
      {{{"door", "code"}}, "invalid params: door code needs phone"},
      {{{"door", "sms"}}, "invalid params"},
      {{{"door", "qr"}}, "droplet_away: the Companion link is not up"},
      {{{"door", "code"}, {"phone", "447700900123"}}, "droplet_away: the Companion link is not up"},
  };
  for (const auto& c : cases) {
    auto a = Call("comms.wa.pair", c.params);
    EXPECT_EQ(a.Why().substr(0, c.why.size()), c.why) << c.params.dump() << ": " << a.Why();
  }
  auto state = Call("comms.get", json::object());
  ASSERT_TRUE(state.ok) << state.Why();
  EXPECT_EQ(state.result["whatsapp"]["state"], "unknown");
  EXPECT_EQ(Call("comms.wa.pair.status", {{"flow_id", "f-1"}}).Reason(), "flow_not_found");
  EXPECT_EQ(Call("comms.wa.pair.cancel", {{"flow_id", "f-1"}}).Reason(), "flow_not_found");
}

// What a sign-in or a sign-out does to the drafts and the notices held: a first sign-in keeps
// nothing away, an expiry keeps them for the same account, any other end and a sign-in over a
// session clear them.
TEST_F(DeskFamiliesTest, WhatClearsTheDesk) {
  struct Case {
    const char* what;
    std::function<void(Node&)> step;
    bool kept;
  } cases[] = {
      {"expired", [](Node& n) { n.SessionExpired(); }, true},
      {"signed out", [](Node& n) { n.SignOut(); }, false},
      {"ended elsewhere", [](Node& n) { n.SessionEnded(); }, false},
      {"a sign-in over the session",
       [](Node& n) {
         n.SignInRestored(Atom{"43", "Cy", std::nullopt});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeOffline();
    TakeDraft("w0", true);  // before any sign-in
    node_->SignInRestored(Atom{"42", "Ann", std::nullopt});
    TakeDraft("w1", true);
    clk_->Advance(std::chrono::seconds(2));
    manual_->RunUntilIdle();
    ASSERT_EQ(Hub()->Count(), 2) << "a first sign-in clears nothing";
    ASSERT_EQ(node_->StatusRecord().notify_pending, 1);
    c.step(*node_);
    manual_->RunUntilIdle();
    EXPECT_EQ(Hub()->Count(), c.kept ? 2 : 0);
    EXPECT_EQ(companion_->Notices()->Get()->Pending(), c.kept ? 1 : 0);
    companion_->Stop();
    companion_.reset();
    node_.reset();
  }
}

}  // namespace
}  // namespace quiv::families
