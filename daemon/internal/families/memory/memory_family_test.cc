// The memory family as the local server calls it: wiki.ops.send's gesture and witness rules in front
// of the queue, wiki.ops.status, the feature, and what the Node's sign-outs, the key wipe and its
// status publications do to the queue, over the REST proxy's own Memory rows to the test droplet.
#include "internal/families/memory/memory_family.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/digest.h"
#include "internal/clock/executor.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/egress/egress.h"
#include "internal/restproxy/proxy.h"
#include "internal/restproxy/table.h"
#include "internal/rpc/error.h"
#include "pkg/nodewitness/nodewitness.h"
#include "testing/cloud/testcloud.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using nlohmann::json;

constexpr const char* kSocketToken = "memory-test-socket-token";

class WikiCloudSession final : public restproxy::Session {
 public:
  explicit WikiCloudSession(std::string token) : token_(std::move(token)) {}
  std::string Token() override { return token_; }
  base::Status Refresh(const base::Context&) override { return base::Fail(restproxy::kErrRefreshExpired); }

 private:
  std::string token_;
};

json AppendOp(const std::string& id, const std::string& text) {
  return {{"op_id", id}, {"kind", "append"}, {"page_id", "people/ann"}, {"base_version", 3}, {"text", text}};
}
json ForgetOp(const std::string& id, const std::string& line_text) {
  return {{"op_id", id},
          {"kind", "forget"},
          {"page_id", "entities/ann"},
          {"line_id", "L" + base::Sha256Hex(line_text).substr(0, 8)},
          {"base_version", 0}};
}

class MemoryFamilyTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    const std::string uid = cloud_->state().AddAccount({});
    cloud_->state().With([](testcloud::Data& d) {
      d.wiki_pages["entities/ann"] = {"# Ann\n- likes tea\n- plays chess\n", "active", 3};
    });
    restproxy::Config cfg;
    cfg.session = std::make_shared<WikiCloudSession>(cloud_->state().IssueSession(uid));
    cfg.self = [uid] { return uid; };
    cfg.api_base = cloud_->Url("api", true);
    cfg.droplet_base = [u = cloud_->Url("companion", true)] { return u; };
    cfg.secure = [this] { return secure_.load(); };
    egress::Options eo;
    eo.extra_roots_pem = cloud_->CaPem();
    cfg.http = std::make_shared<egress::HttpClient>(eo);
    proxy_ = restproxy::Proxy::New(std::move(cfg));
  }

  // The family as the daemon's setup builds it: the queue in the config folder, the REST proxy's
  // own rows as its transport, the link's secure answer, events through the Node.
  void Make(std::string token = kSocketToken) {
    node_ = Node::New(BaseOptions());
    MemoryOptions o;
    o.dir = (dir_ / "config").string();
    std::filesystem::create_directories(o.dir);
    o.token = std::move(token);
    o.secure = [this] { return secure_.load(); };
    o.call = [p = proxy_](const base::Context& ctx, std::string_view row_id,
                          const restproxy::Params& params) -> base::Result<std::string> {
      const restproxy::Route* row = restproxy::OwnRow(row_id);
      if (row == nullptr) return base::Fail("test: no row " + std::string(row_id));
      return p->CallRow(ctx, params, *row);
    };
    o.clock = clk_;
    o.executor = ex_;
    o.log = log_;
    std::weak_ptr<Node> weak = node_;
    o.emit = [weak](std::string_view event, std::string data) {
      if (auto n = weak.lock()) n->EmitRaw(event, std::move(data));
    };
    auto f = EnableMemory(std::move(o));
    ASSERT_TRUE(f) << f.error().Text();
    family_ = *f;
    node_->AddModule(family_);
    wire_ = std::make_shared<RecordingWire>();
    node_->SetServer(wire_);
    node_->Register({"wiki.ops.send", "wiki.ops.status", "node.info"});
  }
  void TearDown() override {
    if (family_) family_->Stop();
    family_.reset();
    node_.reset();
    NodeFixture::TearDown();
  }

  familykit::Answer Call(const std::string& method, const json& params) {
    return familykit::FamilyHarness(node_, wire_).Call(method, params);
  }
  json Send(const std::vector<json>& ops, const json& gesture, const json& witness = nullptr) {
    json p = {{"ops", ops}, {"gesture", gesture}};
    if (!witness.is_null()) p["witness"] = witness;
    return p;
  }
  // A witness as the menu-bar app mints it from the socket token, at the family's clock.
  json Witness(const std::string& method, const std::string& subject, const std::string& kind,
               int64_t held_ms) {
    auto key = nodewitness::Key(kSocketToken);
    EXPECT_TRUE(key);
    return nodewitness::ToJson(nodewitness::Mint(*key, method, subject, kind, held_ms, "", clk_->Now()));
  }
  std::string StateOf(const std::string& op_id) {
    auto st = Call("wiki.ops.status", json{{"op_ids", json::array({op_id})}});
    if (!st.ok || st.result["ops"].empty()) return "none";
    return st.result["ops"][0]["state"];
  }
  size_t Posts() { return cloud_->Requests("companion", "/api/wiki/ops", "POST").size(); }

  std::unique_ptr<testcloud::Cloud> cloud_;
  std::shared_ptr<restproxy::Proxy> proxy_;
  std::shared_ptr<clock::ManualExecutor> ex_ = std::make_shared<clock::ManualExecutor>();
  std::atomic<bool> secure_{true};
  std::shared_ptr<Node> node_;
  std::shared_ptr<MemoryFamily> family_;
  std::shared_ptr<RecordingWire> wire_;
};

TEST_F(MemoryFamilyTest, EnableNeedsTheDropletLinkAndAWayToIt) {
  struct Case {
    bool secure, call;
    std::string error;
  } cases[] = {
      {false, true, "core: Memory edits need the droplet link"},
      {true, false, "core: Memory edits need the rooms' REST door"},
  };
  for (const auto& c : cases) {
    MemoryOptions o;
    o.dir = dir_.string();
    if (c.secure) o.secure = [] { return true; };
    if (c.call)
      o.call = [](const base::Context&, std::string_view,
                  const restproxy::Params&) -> base::Result<std::string> {
        return base::Fail("test: unused");
      };
    auto f = EnableMemory(std::move(o));
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(f.error().Text(), c.error);
  }
}

// Every refusal in front of the queue, with the texts the face shows; none of them queues an op or
// reaches the droplet. Then the sends that pass: an append with a shortcut and a forget alone with
// the app's held witness for that op.
TEST_F(MemoryFamilyTest, SendRefusalsThenTheSendsThatPass) {
  Make();
  auto features = node_->Features();
  EXPECT_EQ(std::count(features.begin(), features.end(), "memory_edit"), 1);
  const json shortcut = {{"kind", "shortcut"}};
  const std::string a1 = "00000000-0000-0001", f1 = "00000000-0000-0002", x = "00000000-0000-0009";
  const json forget = ForgetOp(f1, "- plays chess");
  EXPECT_EQ(Call("wiki.ops.send", Send({AppendOp(a1, "walks dogs")}, shortcut)).Reason(), "not_signed_in");
  node_->SignInRestored(Atom{"42", "Ada", std::nullopt});

  struct Case {
    const char* what;
    json params;
    std::string why;  // Answer::Why: the invalid-params text or "reason: message"
  } cases[] = {
      {"no ops", Send({}, shortcut), "invalid params: send at least one op"},
      {"ops missing", {{"gesture", shortcut}}, "invalid params: send at least one op"},
      {"no gesture at all (the gate's own check)",
       {{"ops", {AppendOp(x, "x")}}},
       "gesture_required: a send needs the atom's own hold or shortcut"},
      {"a short hold", Send({AppendOp(x, "x")}, {{"kind", "hold"}, {"held_ms", 799}}),
       "gesture_required: a Memory edit needs your own hold or shortcut"},
      {"a hold without its length", Send({AppendOp(x, "x")}, {{"kind", "hold"}}),
       "gesture_required: a Memory edit needs your own hold or shortcut"},
      {"a forget with company", Send({forget, AppendOp(x, "x")}, shortcut),
       "invalid params: a forget goes alone, with its own held Bless"},
      {"a forget without a witness", Send({forget}, shortcut),
       "held_required: forgetting a line needs your hold at the laptop"},
      {"a witness that was not held", Send({forget}, shortcut, Witness("wiki.ops.send", f1, "hold", 500)),
       "held_required: forgetting a line needs your hold at the laptop"},
      {"a witness of another op", Send({forget}, shortcut, Witness("wiki.ops.send", a1, "hold", 900)),
       "gesture_required"},
      {"a witness of another method", Send({forget}, shortcut, Witness("hands.grant", f1, "hold", 900)),
       "gesture_required"},
      {"a shortcut witness", Send({forget}, shortcut, Witness("wiki.ops.send", f1, "shortcut", 0)),
       "gesture_required"},
      {"not a witness", Send({forget}, shortcut, json{{"kind", "hold"}}), "invalid params"},
      {"a long text", Send({AppendOp(x, std::string(2001, 'w'))}, shortcut),
       "invalid params: text is too long"},
      {"a page the laptop does not edit",
       Send({{{"op_id", x}, {"kind", "append"}, {"page_id", "notes/x"}, {"base_version", 0}, {"text", "x"}}},
            shortcut),
       "invalid params: that page is not one the laptop edits (people and the threads index)"},
  };
  for (const auto& c : cases) {
    auto a = Call("wiki.ops.send", c.params);
    ASSERT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.Why().substr(0, c.why.size()), c.why) << c.what << ": " << a.Why();
  }
  EXPECT_EQ(family_->Queue()->String(), "wikiops(open=0 total=0)");

  auto sent = Call("wiki.ops.send", Send({AppendOp(a1, "walks dogs")}, shortcut));
  ASSERT_TRUE(sent.ok) << sent.Why();
  EXPECT_EQ(sent.result["ops"], json::array({{{"op_id", a1}, {"state", "queued"}}}));
  auto held = Call("wiki.ops.send", Send({forget}, shortcut, Witness("wiki.ops.send", f1, "hold", 900)));
  ASSERT_TRUE(held.ok) << held.Why();
  EXPECT_EQ(held.result["ops"][0]["state"], "queued");
  // The same witness twice is one gesture, not two.
  const json once = Witness("wiki.ops.send", f1, "hold", 900);
  ASSERT_TRUE(Call("wiki.ops.send", Send({forget}, shortcut, once)).ok);
  EXPECT_EQ(Call("wiki.ops.send", Send({forget}, shortcut, once)).Reason(), "gesture_required");

  auto st = Call("wiki.ops.status", json::object());
  ASSERT_TRUE(st.ok) << st.Why();
  EXPECT_EQ(st.result["phone_can_apply"], "yes");
  EXPECT_EQ(st.result["secure"], true);
  ASSERT_EQ(st.result["ops"].size(), 2u);
  EXPECT_EQ(Posts(), 0u);  // queued: the delivery loop has not run
}

// A family without the socket token has no key to check a witness with: no forget passes.
TEST_F(MemoryFamilyTest, WithoutTheSocketTokenNoForgetPasses) {
  Make("");
  node_->SignInRestored(Atom{"42", "Ada", std::nullopt});
  const std::string f1 = "00000000-0000-0002";
  auto a = Call("wiki.ops.send", Send({ForgetOp(f1, "- plays chess")}, {{"kind", "shortcut"}},
                                      Witness("wiki.ops.send", f1, "hold", 900)));
  EXPECT_EQ(a.Why(), "gesture_required: no witness key");
}

// The delivery loop runs on the executor from StartMemory; a pass sends only over the encrypted link,
// a status publication that finds the link turned secure starts one, and the outcome goes to the
// local clients as wiki.op_result.
TEST_F(MemoryFamilyTest, ThePublicationThatFindsTheLinkSecureSendsTheQueue) {
  Make();
  node_->SignInRestored(Atom{"42", "Ada", std::nullopt});
  const std::string a1 = "00000000-0000-0001";
  ASSERT_TRUE(Call("wiki.ops.send", Send({AppendOp(a1, "walks dogs")}, {{"kind", "shortcut"}})).ok);
  secure_ = false;
  node_->Publish();
  family_->StartMemory();
  family_->StartMemory();  // once
  ex_->RunUntilIdle();
  EXPECT_EQ(Posts(), 0u);
  EXPECT_EQ(StateOf(a1), "queued");

  secure_ = true;
  node_->Publish();
  ex_->RunUntilIdle();
  ASSERT_EQ(Posts(), 1u);
  json body = json::parse(cloud_->Requests("companion", "/api/wiki/ops", "POST")[0].body);
  EXPECT_EQ(body["op_id"], a1);
  EXPECT_EQ(body["page_id"], "entities/ann");
  EXPECT_EQ(StateOf(a1), "waiting");
  auto results = wire_->Of("wiki.op_result");
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back(), (json{{"op_id", a1}, {"state", "waiting"}}));
  // A publication while the link stays secure starts no pass of its own.
  node_->Publish();
  EXPECT_EQ(ex_->Pending(), 0u);
}

// What empties the queue: a sign-out by the user and the key wipe. A session that ended elsewhere or
// expired keeps the edits for the same account; another account's sign-in drops them.
TEST_F(MemoryFamilyTest, WhatEmptiesTheQueue) {
  struct Case {
    const char* what;
    std::function<void(Node&, MemoryFamily&)> step;
    bool kept;
  } cases[] = {
      {"signed out", [](Node& n, MemoryFamily&) { n.SignOut(); }, false},
      {"the key wipe", [](Node& n, MemoryFamily&) { n.SessionLinksDown(); }, false},
      {"ended elsewhere", [](Node& n, MemoryFamily&) { n.SessionEnded(); }, true},
      {"expired", [](Node& n, MemoryFamily&) { n.SessionExpired(); }, true},
      {"another account",
       [](Node& n, MemoryFamily&) {
         n.SignInRestored(Atom{"77", "Bo", std::nullopt});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    node_->SignInRestored(Atom{"42", "Ada", std::nullopt});
    const std::string a1 = "00000000-0000-0001";
    ASSERT_TRUE(Call("wiki.ops.send", Send({AppendOp(a1, "walks dogs")}, {{"kind", "shortcut"}})).ok);
    const auto file = dir_ / "config" / "wiki-ops.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    c.step(*node_, *family_);
    EXPECT_EQ(family_->Queue()->String(), c.kept ? "wikiops(open=1 total=1)" : "wikiops(open=0 total=0)");
    if (c.kept) EXPECT_TRUE(std::filesystem::exists(file));
    family_->Stop();
    family_.reset();
    node_.reset();
    std::filesystem::remove_all(dir_ / "config");
  }
}

}  // namespace
}  // namespace quiv::families
