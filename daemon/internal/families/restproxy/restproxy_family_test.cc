// The family through the typed binder: what the contract's decoder refuses before the proxy sees a
// call, the result records, the after-reply action of the reachability rows, the rows this build
// cannot send, the routes list and the learned ids forgotten at sign-in.
#include "internal/families/restproxy/restproxy_family.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/egress/egress.h"
#include "internal/restproxy/learn.h"
#include "internal/restproxy/table.h"
#include "internal/rpc/error.h"
#include "testing/cloud/testcloud.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using nlohmann::json;

// A session whose token never changes; its refresh fails every time, so no test here gets a second
// token.
class Session final : public restproxy::Session {
 public:
  explicit Session(std::string token) : token_(std::move(token)) {}
  std::string Token() override { return token_; }
  base::Status Refresh(const base::Context&) override { return base::Fail(restproxy::kErrRefreshExpired); }

 private:
  std::string token_;
};

// Runs the family over a real proxy against a test cloud started afresh for each test. Bind
// registers the handlers on wire_, Call drives them from there, and reach_ counts how often the
// after_reach callback ran.
class RestProxyFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cloud_ = std::move(*c);
    uid_ = cloud_->state().AddAccount({});
    restproxy::Config cfg;
    cfg.session = std::make_shared<Session>(cloud_->state().IssueSession(uid_));
    // Read through the fixture at each call, so uid_ has to be set before the first request, not
    // copied here.
    cfg.self = [this] { return uid_; };
    cfg.api_base = cloud_->Url("api", true);
    egress::Options o;
    // The client is given the test cloud's CA as an extra root, since the cloud's certificates
    // come from that CA and not from a public one.
    o.extra_roots_pem = cloud_->CaPem();
    cfg.http = std::make_shared<egress::HttpClient>(o);
    family_ = std::make_shared<RestProxyFamily>(restproxy::Proxy::New(std::move(cfg)), [this] { ++reach_; });
    core::Binder b(
        [this](std::string method, rpc::Handler h) { wire_->Register(std::move(method), std::move(h)); },
        keep_);
    family_->Bind(b);
  }

  // The reply's JSON, or "<code> <text>" of the error; after-reply actions run as the server runs them.
  std::string Call(const std::string& method, const json& params) {
    auto a = familykit::FamilyHarness(nullptr, wire_).Call(method, params);
    // Both outcomes become one string, so a test can compare an answer or an error such as "-32000
    // not_available_yet: ..." in the same way.
    return a.ok ? a.text : std::to_string(a.error.code) + " " + a.error.Text();
  }

  std::unique_ptr<testcloud::Cloud> cloud_;
  std::string uid_;
  std::shared_ptr<int> keep_ = std::make_shared<int>(0);
  std::shared_ptr<core::RecordingWire> wire_ = std::make_shared<core::RecordingWire>();
  std::shared_ptr<RestProxyFamily> family_;
  int reach_ = 0;
};

TEST_F(RestProxyFamilyTest, ContractFirstThenTheProxy) {
  // Filled with nine entries, p0 to p8; the third case below expects the contract to refuse a path
  // of that size.
  json eight;
  for (int i = 0; i < 9; ++i) eight["p" + std::to_string(i)] = "x";
  struct Case {
    json params;
    const char* prefix;  // of the answer
  } cases[] = {
      {{{"route_id", "newsv2.searchIndex"}}, "-32602 invalid params: "},
      {{{"route_id", "tasks.list"}, {"extra", 1}}, "-32602 invalid params: "},
      {{{"route_id", "tasks.list"}, {"path", eight}}, "-32602 invalid params: "},
      {{{"route_id", "tasks.list"}, {"body", {{"user_id", uid_}}}},
       "-32602 invalid params: param user_id is not a body"},
      {{{"route_id", "tasks.list"}}, R"({"status":200,"body":{"count":2,)"},
      {{{"route_id", "whatsapp.send"}}, "-32000 route_not_allowed: route whatsapp.send refused: "},
  };
  // rfind with position 0 can match only at the start, so this is a starts-with check that leaves
  // the rest of the answer free.
  for (const auto& c : cases) {
    std::string got = Call("api.call", c.params);
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << c.params.dump() << " -> " << got;
  }
  // Four of the six cases name tasks.list, and just the one without extra fields may reach the
  // cloud; a count above 1 means a refused call was sent.
  EXPECT_EQ(cloud_->Requests("api", "/users/" + uid_ + "/tasks").size(), 1u) << "only the good call went out";
}

// Through the typed binder every row named by id alone, the reachability rows among them, answers
// not_available_yet with nothing sent and no after-reply action; the routes list still names each.
TEST_F(RestProxyFamilyTest, RowsNotKnownAnswerNotAvailableYet) {
  // The list is keyed by route_id so that each table row can be looked up whatever order the reply
  // has.
  auto routes = json::parse(Call("api.routes", json::object()))["routes"];
  std::map<std::string, json> listed;
  for (const auto& r : routes) listed[r["route_id"].get<std::string>()] = r;
  std::size_t untold = 0;
  for (const auto& r : restproxy::PublicTable()) {
    // This has to stop the test on a missing row, because operator[] below would insert a null
    // entry and hide the cause.
    ASSERT_TRUE(listed.count(r.id)) << r.id;
    // A known row is listed with its own method and is not called here, which keeps the request
    // log empty for the last check.
    if (r.known) {
      EXPECT_EQ(listed[r.id]["method"], r.method) << r.id;
      continue;
    }
    ++untold;
    // The list gives GET for a row that is not known, whatever the table holds as its method.
    EXPECT_EQ(listed[r.id]["method"], "GET") << r.id;
    EXPECT_EQ(listed[r.id]["class"], r.cls == restproxy::Class::kA ? "A" : "B") << r.id;
    if (r.id == "newsv2.searchIndex") continue;  // a name the contract's route_id pattern refuses
    // Each row is called bare and then with a query and a body, to show that the answer is the
    // same whatever parameters come along.
    for (const json& extra :
         {json::object(), json{{"query", {{"limit", "1"}}}, {"body", {{"userId", uid_}}}}}) {
      json params = extra;
      params["route_id"] = r.id;
      EXPECT_EQ(Call("api.call", params), "-32000 not_available_yet: this route is not known to this build")
          << params.dump();
    }
  }
  // Counted before the skip above, so a row that api.call cannot name is still part of the 114.
  EXPECT_EQ(untold, 114u);
  EXPECT_EQ(reach_, 0) << "circle.mute and circle.block were never answered";
  // The loop body fails for each logged request, so the test passes only with an empty log.
  for (const auto& e : cloud_->Log()) ADD_FAILURE() << "sent: " << e.method << " " << e.path;
}

TEST_F(RestProxyFamilyTest, ReachabilityAfterTheAnswer) {
  // The userId 42 from the call's path parameters becomes the last segment of the scripted path.
  cloud_->Script("api", "DELETE", "/api/me/blocks/42", testcloud::Scripted::Once(200, {{"ok", true}}));
  EXPECT_EQ(Call("api.call", {{"route_id", "circle.unblock"}, {"path", {{"userId", "42"}}}}),
            R"({"status":200,"body":{"ok":true}})");
  // Call has already run the after-reply actions when it returns, so the count can be read at
  // once.
  EXPECT_EQ(reach_, 1);
  // The same row with a 404: api.call still answers with a result that carries the status and
  // body, but the count stays at 1.
  cloud_->Script("api", "DELETE", "/api/me/blocks/42", testcloud::Scripted::Once(404, {{"e", 1}}));
  EXPECT_EQ(Call("api.call", {{"route_id", "circle.unblock"}, {"path", {{"userId", "42"}}}}),
            R"({"status":404,"body":{"e":1}})");
  EXPECT_EQ(reach_, 1) << "only a success changes who may reach the atom";
}

TEST_F(RestProxyFamilyTest, RoutesAndResets) {
  auto routes = json::parse(Call("api.routes", json::object()))["routes"];
  ASSERT_EQ(routes.size(), 157u);
  int a = 0;
  // The comparison adds 1 or 0, so 67 of the 157 routes are class A and the other 90 are not.
  for (const auto& r : routes) a += r["class"] == "A";
  EXPECT_EQ(a, 67);
  // Indexes 0 and 38 pin the order of the list as well as its content.
  EXPECT_EQ(routes[0], json({{"route_id", "auth.encryption_key"}, {"method", "GET"}, {"class", "B"}}));
  EXPECT_EQ(routes[38]["route_id"], "newsv2.searchIndex") << "listed, though api.call cannot name it";

  // This call has to succeed first, because its answer is where the proxy learns the task id
  // looked up next.
  ASSERT_EQ(Call("api.call", {{"route_id", "tasks.list"}}).rfind(R"({"status":200)", 0), 0u);
  EXPECT_TRUE(family_->Proxy()->Seen().Has(uid_, "task", "t-" + uid_ + "-1"));
  // The sign-in names the same uid_, so the lookup after it fails because the ids were forgotten,
  // not because the account differs.
  family_->SignedIn({uid_, false, true});
  EXPECT_FALSE(family_->Proxy()->Seen().Has(uid_, "task", "t-" + uid_ + "-1"));
  std::vector<std::string> features;
  family_->AddFeatures(features);
  // "devices" is the devices family's, made over the proxy's own rows.
  EXPECT_EQ(features, std::vector<std::string>{"rooms"});
}

}  // namespace
}  // namespace quiv::families
