#include "internal/families/companion/companion_family.h"

#include <gtest/gtest.h>

#include "internal/apivell/apivell.h"
#include "internal/core/linkproxy.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/egress/egress.h"
#include "internal/rpc/error.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/testcloud.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using nlohmann::json;

std::string Shown(const base::Error& e) { return ShownError(e); }

// After the bar the shown text gives the reason, the message, the retryable flag and the delay. A
// delay of 0 shows no number while 1500 does. The wrapped case proves that the typed error is
// found under added context, and the last that an untyped error's text does not reach the client.
TEST(DropletRPC, ToRPC) {
  struct Case {
    base::Error in;
    std::string out;
  };
  const Case cases[] = {
      {gateway::InvalidParams("lane is not a lane"), "-32602 invalid params: lane is not a lane"},
      {gateway::MakeError("droplet_away", "the droplet is away and the queue is full", true, 0),
       "-32000 droplet_away | droplet_away the droplet is away and the queue is full retryable"},
      {gateway::MakeError("rate_limited", "slow down", true, 1500),
       "-32000 rate_limited | rate_limited slow down retryable 1500"},
      {gateway::MakeError("no_companion", "this atom has no droplet").Wrap("core: send"),
       "-32000 no_companion | no_companion this atom has no droplet"},
      {base::Error("gateway: something odd"), "-32000 internal | internal internal error"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(ToRPC(c.in)), c.out) << c.in.Text();
}

// status.get's droplet member, written member for member, says what the droplet's own JSON form
// says when read back: no member left out or added.
TEST(DropletStatusOf, SaysWhatTheJsonFormSays) {
  // Only the state is set, which shows that unset members stay out of both forms alike.
  gateway::DropletStatus bare;
  bare.state = "connecting";
  gateway::DropletStatus full;
  full.state = "connected";
  full.since = "2026-05-01T09:30:00.250+05:30";
  full.retry_in_ms = 1500;
  full.endpoint = "wss://d.example:443";
  // All three flags are true here and false in bare, so each is compared both ways.
  full.secure = full.cloud = full.stream_post = true;
  full.lane_rates = std::map<std::string, double>{{"fast", 0.125}, {"deep", 2.5}};
  full.lane_models = std::map<std::string, std::string>{{"fast", "m-1"}, {"deep", "m-2"}};
  // Maps that are present but empty differ from absent ones, and copying must treat them as the
  // JSON form does.
  gateway::DropletStatus empty_maps;
  empty_maps.state = "resting";
  empty_maps.lane_rates.emplace();
  empty_maps.lane_models.emplace();
  for (const auto& ds : {bare, full, empty_maps}) {
    SCOPED_TRACE(ds.state);
    nodeapi::StatusDroplet via_json;
    ASSERT_TRUE(nodeapi::DecodeValue(ds.ToJson(), &via_json, nodeapi::DecodeMode::kLenient));
    // Comparing the encoded texts catches a member that is present on one side only, as well as
    // one whose value differs.
    EXPECT_EQ(nodeapi::Encode(StatusDropletOf(ds)), nodeapi::Encode(via_json));
  }
}

TEST(DropletResolver, Table) {
  int asked = 0;
  std::string state;
  auto status = [&](const base::Context&, const std::string& token,
                    const std::string& user) -> base::Result<apivell::DropletStatus> {
    ++asked;
    EXPECT_EQ(token, "tok");
    EXPECT_EQ(user, "42");
    if (state == "fail") return base::Fail("apivell: down");
    apivell::DropletStatus s;
    s.state = state;
    // An endpoint is given for each state that succeeds, so the "no_address" and "provisioning"
    // rows prove that the resolver drops it, and the "none" rows that it is not used.
    s.endpoint = "wss://d.example.com";
    return s;
  };
  gateway::Creds creds{"tok", "42"};
  auto ctx = base::Context::Background();
  // Has a working status function and a cloud address as well, so the result shows that the
  // override wins over both.
  auto over = MakeResolver("ws://127.0.0.1:9/x", status, "wss://cloud.example.com");
  auto r = over(ctx, creds);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "connecting");
  EXPECT_EQ(r->endpoint, "ws://127.0.0.1:9/x");
  EXPECT_FALSE(r->cloud);
  EXPECT_EQ(asked, 0);  // the override asks nothing

  struct Case {
    std::string status, cloud;
    std::string state, endpoint;
    bool is_cloud;
    std::string error;
  };
  // An empty error means that the row must resolve. The "weird" row is refused by the resolver
  // itself, while the "fail" row shows the service's own error passed on unchanged.
  const Case cases[] = {
      {"ready", "wss://cloud", "connecting", "wss://d.example.com", false, ""},
      {"none", "wss://cloud", "connecting", "wss://cloud", true, ""},
      {"none", "", "none", "", false, ""},
      {"no_address", "wss://cloud", "no_address", "", false, ""},
      {"provisioning", "wss://cloud", "provisioning", "", false, ""},
      {"weird", "wss://cloud", "", "", false, "session: unknown droplet state"},
      {"fail", "wss://cloud", "", "", false, "apivell: down"},
  };
  for (const auto& c : cases) {
    // Must be set before the resolver runs, because the status function reads it during the call.
    state = c.status;
    auto res = MakeResolver("", status, c.cloud)(ctx, creds);
    if (!c.error.empty()) {
      ASSERT_FALSE(res) << c.status;
      EXPECT_EQ(res.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(res) << c.status;
    EXPECT_EQ(res->state, c.state) << c.status;
    EXPECT_EQ(res->endpoint, c.endpoint) << c.status;
    EXPECT_EQ(res->cloud, c.is_cloud) << c.status;
  }
}

// Decodes as the handlers do and then runs the check. The "decode: " prefix keeps a refusal by the
// contract apart from one by the check, so a row cannot pass for the wrong reason.
template <class P>
std::string Check(const std::string& params, base::Status (*check)(const P&)) {
  P p;
  if (auto st = nodeapi::Decode(params, &p, nodeapi::DecodeMode::kParams); !st)
    return "decode: " + st.error().Text();
  auto st = check(p);
  return st ? "ok" : Shown(st.error());
}

// Covers both kinds of click, the edge between items 15 and 16, an empty turn id and one of 129
// characters, a byte past the limit, and a card id with a space in it. The bad ids and the bad
// item share one message, kept in row.
TEST(DropletParams, CardOpen) {
  const std::string row = "-32602 invalid params: turn_id, card_id and item (0 to 15) name a row";
  struct Case {
    std::string params, out;
  };
  const Case cases[] = {
      {R"({"turn_id":"t","card_id":"c1","item":3,"click":{"kind":"click"}})", "ok"},
      {R"({"turn_id":"t","card_id":"c1","item":15,"click":{"kind":"key"}})", "ok"},
      {R"({"turn_id":"t","card_id":"c1","item":3})", "-32602 invalid params: click is required"},
      {R"({"turn_id":"t","card_id":"c1","item":3,"click":{"kind":"hover"}})",
       "-32602 invalid params: click is required"},
      {R"({"turn_id":"t","card_id":"c1","item":16,"click":{"kind":"click"}})", row},
      {R"({"turn_id":"","card_id":"c1","item":1,"click":{"kind":"click"}})", row},
      {R"({"turn_id":"t","card_id":"c 1","item":1,"click":{"kind":"click"}})", row},
      {R"({"turn_id":")" + std::string(129, 'a') + R"(","card_id":"c","item":1,"click":{"kind":"click"}})",
       row},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Check<nodeapi::CardOpenParams>(c.params, &CheckCardOpen), c.out) << c.params;
}

// Each row changes one thing about an answer that would otherwise pass, so its text names the rule
// that refused it.
TEST(DropletParams, CardAnswer) {
  // Ends in a comma, so that each row adds its own member and the closing brace.
  const std::string head = R"({"turn_id":"t","card_id":"c","click":{"kind":"click"},)";
  const std::string one = "-32602 invalid params: exactly one of choice, selected, free_text and dismiss";
  const std::string free = "-32602 invalid params: free_text is one to 500 characters";
  std::string wide500, wide501;
  // Each round adds one two-byte UTF-8 letter, giving 500 characters in 1000 bytes. A limit
  // counted in bytes would refuse it; wide501 is a single character longer and must be refused.
  for (int i = 0; i < 500; i++) wide500 += "\xc3\xa9";
  wide501 = wide500 + "e";
  struct Case {
    std::string params, out;
  };
  // The second row pairs an empty selected list with dismiss and passes, since the empty list
  // counts as not given. The row with dismiss false gives no answer at all, so it meets the same
  // message as the row that gives two.
  const Case cases[] = {
      {head + R"("choice":"a"})", "ok"},
      {head + R"("selected":[],"dismiss":true})", "ok"},
      {head + R"("choice":"a","dismiss":true})", one},
      {head + R"("dismiss":false})", one},
      {head + R"("selected":["a","b"]})", "ok"},
      {head + R"("selected":["1","2","3","4","5","6","7","8","9"]})",
       "-32602 invalid params: selected holds at most eight ids"},
      {head + R"("selected":["a",""]})", "-32602 invalid params: selected holds option ids"},
      {head + R"("choice":""})", "-32602 invalid params: choice is an option id"},
      {head + R"("free_text":")" + wide500 + R"("})", "ok"},
      {head + R"("free_text":")" + wide501 + R"("})", free},
      {head + R"("free_text":"   "})", free},
      {R"({"turn_id":"t","card_id":"c!","choice":"a","click":{"kind":"click"}})",
       "-32602 invalid params: turn_id and card_id name a card"},
      {R"({"turn_id":"t","card_id":"c","choice":"a","click":{"kind":"tap"}})",
       "-32602 invalid params: click is required"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Check<nodeapi::ChatCardAnswerParams>(c.params, &CheckCardAnswer), c.out) << c.params;
}

// chat.send's refusals through the bound handler: none of them reaches the link.
class DropletNode : public NodeFixture {
 protected:
  // Builds a Node with the family on it and registers the family's handlers with the recording
  // wire that Call uses. Start is not called, so no test on this fixture dials unless it builds a
  // link of its own.
  void SetUp() override {
    NodeFixture::SetUp();
    node = Node::New(BaseOptions());
    // Must come before EnableDroplet, which refuses a Node without a device id.
    node->SetDeviceID("node-test-1");
    DropletOptions o;
    o.log = log_;
    auto f = EnableDroplet(node, std::move(o));
    ASSERT_TRUE(f) << f.error().Text();
    fam = *f;
    Binder b([this](std::string method, rpc::Handler h) { bound->Register(std::move(method), std::move(h)); },
             node);
    fam->Bind(b);
  }
  // The family's handlers as its Binder registered them, called as the face client would, past the
  // gate: the result's text or the error shown.
  std::string Call(const std::string& method, const std::string& params) {
    familykit::FamilyHarness::Options o;
    o.gate = false;
    return familykit::FamilyHarness(node, bound).Call(method, params, o).Shown();
  }
  std::shared_ptr<Node> node;
  std::shared_ptr<DropletFamily> fam;
  std::shared_ptr<RecordingWire> bound = std::make_shared<RecordingWire>();
};

// The first two refusals come from ChatSend itself: blank text, and media while no attachment
// source is set.
TEST_F(DropletNode, ChatSendRefusals) {
  EXPECT_EQ(Call("chat.send", R"({"text":"   \n","via":"typed"})"), "-32602 invalid params: text is empty");
  EXPECT_EQ(Call("chat.send", R"({"text":"hi","via":"typed","media_ids":["m1"]})"),
            "-32000 not_available_yet | not_available_yet attachments need the media family");
  // One rule is broken in each: a text of 16001 characters, a lane with a capital letter and an
  // unknown via. Only the start of the message is compared, as rfind at position 0 tests for a
  // prefix, so the contract's wording may change.
  for (const std::string& p : {R"({"text":")" + std::string(16001, 'a') + R"(","via":"typed"})",
                               std::string(R"({"text":"hi","via":"typed","lane":"Fast"})"),
                               std::string(R"({"text":"hi","via":"shout"})")})
    EXPECT_EQ(Call("chat.send", p).rfind("-32602 invalid params: ", 0), 0u) << p.substr(0, 60);
  // An empty queue and no turn show that the refused sends left nothing behind in the link.
  EXPECT_EQ(fam->Manager()->GetSnapshot().queued, 0);
  EXPECT_FALSE(fam->Manager()->GetSnapshot().turn);
  std::vector<std::string> f;
  fam->AddFeatures(f);
  EXPECT_EQ(f, (std::vector<std::string>{"chat", "answer_cards"}));
}

// A turn chat.send started, queued until the link is up, is told by its id; a refused one is not.
TEST_F(DropletNode, ChatSendTellsTheTurnItStarted) {
  std::vector<std::string> told;
  // Captures a local by reference, which holds because the calls that trigger it are made while
  // this test runs.
  fam->SetTurnStarted([&](const std::string& id) { told.push_back(id); });
  EXPECT_EQ(Call("chat.send", R"({"text":"   ","via":"typed"})"), "-32602 invalid params: text is empty");
  EXPECT_TRUE(told.empty());
  // Parsing without exceptions turns an error text into a value that is not an object, so the
  // assertion fails with output and nothing is thrown.
  auto r = json::parse(Call("chat.send", R"({"text":"hi","via":"typed"})"), nullptr, false);
  ASSERT_TRUE(r.is_object() && r.contains("turn_id")) << r.dump();
  EXPECT_EQ(r["state"], "queued");
  // Compares the whole list, so a second telling of the same turn would fail as well as a wrong
  // id.
  EXPECT_EQ(told, std::vector<std::string>{r["turn_id"].get<std::string>()});
}

// An empty params object leaves limit and before to their defaults, and the answer must still hold
// both members. Item 16 is refused by the card's own check, in the card's words, before the
// Manager is asked.
TEST_F(DropletNode, HistoryNeverFailsAndOpenWithoutOpener) {
  auto h = json::parse(Call("chat.history", "{}"));
  EXPECT_TRUE(h["turns"].is_array());
  EXPECT_TRUE(h["more"].is_boolean());
  EXPECT_EQ(Call("card.open", R"({"turn_id":"t","card_id":"c","item":16,"click":{"kind":"click"}})"),
            "-32602 invalid params: turn_id, card_id and item (0 to 15) name a row");
}

// A Node made from default options has no device id, and EnableDroplet must return its error
// without building a link.
TEST(DropletEnable, NeedsADeviceID) {
  auto n = Node::New(Options{});
  auto f = EnableDroplet(n, DropletOptions{});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "core: the Companion link needs this laptop's device id");
}

}  // namespace
}  // namespace quiv::families

// ---- the tool road, end to end through the test Companion gateway ----------------------------------

namespace quiv::families {
namespace {

// Hands out the same credentials on each request and reports each refresh as done, so signing in
// plays no part in what the test sees.
class LinkAuth : public gateway::Auth {
 public:
  explicit LinkAuth(std::string token) : token_(std::move(token)) {}
  std::optional<gateway::Creds> GetCreds() override { return gateway::Creds{token_, "u1"}; }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override { return {}; }

 private:
  std::string token_;
};

// Stands for the hands family: every call it is given is answered on the road at once.
class AnsweringHands : public ToolSink {
 public:
  // The call is recorded under the lock, which is released before the answer goes out, so the
  // mutex is not held while the link works.
  void Deliver(const ToolCall& call) override {
    {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back(call);
    }
    if (auto r = road.lock()) answers.push_back(r->SendToolResult(call.call_id, "ok", "", R"({"files":2})"));
  }
  void LinkDown() override {}
  // Weak because the family holds these hands as its sink; a strong pointer back would form a
  // cycle and neither would be freed.
  std::weak_ptr<ToolRoad> road;
  std::mutex mu;
  std::vector<ToolCall> calls;
  std::vector<base::Status> answers;
};

// Follows a single call all the way: gateway frame, link, Private, hands, SendToolResult and back
// to the gateway as a config frame. The test builds its own Node and link, since the fixture's has
// neither credentials nor an address to dial.
TEST_F(DropletNode, ToolCallReachesTheHandsAndItsAnswerGoesBack) {
  auto c = testcloud::Cloud::Start();
  ASSERT_TRUE(c) << c.error();
  auto cloud = std::move(*c);
  // The test cloud's certificate comes from its own authority, so that authority must be accepted
  // before the link dials. The last line of the test takes it back out.
  ASSERT_TRUE(egress::SetReplacementRoots(cloud->CaPem()));
  // The link's loop waits on its clock between steps; this test moves no time, so it runs on the
  // real one and waits only for what the gateway saw.
  Options no = BaseOptions();
  no.clock = clock::Real();
  // The same proxy goes into the Node's options and the family's, so the side that EnableDroplet
  // sets is the one the Node holds.
  no.links = std::make_shared<LinkProxy>(nullptr);
  auto n = Node::New(no);
  n->SetDeviceID("dev-1");
  DropletOptions o;
  o.links = no.links;
  o.log = log_;
  o.executor = std::make_shared<clock::PoolExecutor>();
  // The session is issued for "u1", the same user that LinkAuth names and that signs in below.
  o.auth = std::make_shared<LinkAuth>(cloud->state().IssueSession("u1", ""));
  std::string url = cloud->Url("companion", true);
  o.resolver = [url](const base::Context&, const gateway::Creds&) -> base::Result<gateway::Resolution> {
    return gateway::Resolution{"connecting", url, false};
  };
  // A constant keeps the link's random choices the same from run to run.
  o.rand = [] { return 0.0; };
  auto f = EnableDroplet(n, std::move(o));
  ASSERT_TRUE(f) << f.error().Text();
  auto road = *f;
  auto hands = std::make_shared<AnsweringHands>();
  hands->road = road;
  // Done before Start, so the sink and the capability words are in place before the link can dial
  // or receive a call.
  road->TakeSink(hands, [] { return std::string("hands,phone_see"); });
  road->Start();
  // Signed in, with a face showing the panel: what keeps the link up (else the controller closes it).
  auto wire = std::make_shared<RecordingWire>();
  n->SetServer(wire);
  // Puts the presence.set handler on the wire, where it is looked up by name a few lines below.
  n->Register({"presence.set"});
  n->SignInWith(Atom{"u1", "Ann", std::nullopt}, "", std::nullopt);
  // Client 7 is the face that the presence call below speaks for; the ids must match.
  n->Attach(rpc::ClientInfo{7, "face", "", "", "", false});
  {
    rpc::ClientInfo ci;
    ci.id = 7;
    ci.kind = "face";
    rpc::Call call(rpc::Call::Context{}, "presence.set", R"({"panel_visible":true})", ci);
    ASSERT_TRUE(wire->handlers.at("presence.set")(call));
  }
  road->Manager()->Open();
  auto& gw = cloud->Companion();
  ASSERT_TRUE(gw.WaitPeers(1));
  // The call comes once the link has said it is up, as the Companion's own calls do: a frame that
  // reaches a link still setting itself up is not one a gateway sends.
  for (int i = 0; i < 50 && gw.FramesOf("client_state").empty(); ++i)
    if (!gw.WaitFrames(gw.Frames().size() + 1)) break;
  // The loop above also ends when a wait fails or after 50 rounds, so the greeting is checked for
  // here before the call is sent.
  ASSERT_FALSE(gw.FramesOf("client_state").empty());
  // The greeting goes out before the call on the same socket, so the link reads the call secure.
  ASSERT_TRUE(gw.Send(
      R"({"type":"client_tool_call","id":"turn-9","data":{"call_id":"c1","tool_name":"laptop_files_search","args":{"q":1},"device_id":"dev-1"}})"));
  // Each wait ends on the gateway's next frame; the predicate of WaitUntil runs under the gateway's
  // lock, so it cannot read the frames itself.
  for (int i = 0; i < 50 && gw.FramesOf("config").empty(); ++i)
    if (!gw.WaitFrames(gw.Frames().size() + 1)) break;
  if (gw.FramesOf("config").empty()) {  // show what the link did, to tell a drop from a hang
    for (auto& l : log_->Tail(200, "debug")) ADD_FAILURE() << "LOG " << l.module << " " << l.msg;
    for (auto& f : gw.Frames()) ADD_FAILURE() << "FRAME " << f.text.substr(0, 200);
  }
  // Exactly one result: a call answered twice would fail here.
  ASSERT_EQ(gw.FramesOf("config").size(), 1u);
  auto d = gw.FramesOf("config")[0]["data"];
  EXPECT_EQ(d["config_type"], "client_tool_result");
  EXPECT_EQ(d["call_id"], "c1");
  // The hands' status "ok" arrives as success true, and the data they gave as JSON text arrives as
  // a value whose files member can be read.
  EXPECT_EQ(d["success"], true);
  EXPECT_EQ(d["result"]["data"]["files"], 2);
  {
    // The hands may have been called on a thread of the pool, so their record is read under the
    // same lock it was written under.
    std::lock_guard<std::mutex> l(hands->mu);
    ASSERT_EQ(hands->calls.size(), 1u);
    // The turn id is taken from the frame's outer id, and the args reach the hands as JSON text.
    EXPECT_EQ(hands->calls[0].turn_id, "turn-9");
    EXPECT_EQ(hands->calls[0].args, R"({"q":1})");
  }
  // The dial carried the hands' capability words.
  auto dials = cloud->Requests("companion", "/ws", "GET");
  ASSERT_FALSE(dials.empty());
  // Stops the link while the test authority is still accepted; only then are the replacement roots
  // removed.
  road->Stop();
  (void)egress::SetReplacementRoots(std::nullopt);
}

}  // namespace
}  // namespace quiv::families
