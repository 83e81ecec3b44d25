/*
 * Drives the devices family through a real Node, with the REST proxy and the key wipe replaced by
 * callbacks that record what they are asked and answer from a script. A test sets the script,
 * calls a local API method by name, then compares the answer with the contract's JSON and checks
 * the recorded calls, wipes, log lines and wire events. Most checks come in tables whose cases run
 * in turn on one node, so settings, scripted answers and recordings carry over from case to case
 * unless the loop resets them.
 */
#include "internal/families/devices/devices_family.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/unicode_space.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/families/restproxy/restproxy_family.h"
#include "internal/restproxy/proxy.h"
#include "pkg/nodeapi/contract.h"
#include "pkg/nodeapi/validate.h"
#include "testing/familykit/family_harness.h"

namespace quiv::families {
namespace {

using core::Atom;
using core::Node;
using core::NodeFixture;
using core::RecordingWire;
using json = nlohmann::json;

// The device id the node is given in SetUp. A server row with this id is taken as this laptop's
// own, and a remove of it goes to the key wipe.
constexpr const char* kSelf = "node-00000000000000aa";

// A refusal of the server as the proxy reports it.
base::Error Refused(const std::string& reason, int status, bool retryable = false) {
  // The message is the same for every refusal, so an expected text with "server said no" shows
  // that the proxy's words were passed on, while any other text is the family's own. A status of 0
  // stands for a failure that was not an HTTP answer, such as being offline.
  return restproxy::ToBase(restproxy::Error{reason, "server said no", retryable, std::nullopt, status, ""});
}

// This laptop's row as the family builds it from what this laptop knows.
json Me(const std::string& label, const std::string& holds = "yes") {
  // The optional created_at, last_seen_at and can_remove are absent here, because they come only
  // from a server row. The tests compare whole objects, so an extra key in the answer fails as
  // surely as a missing one.
  return {{"device_id", kSelf},  {"label", label},
          {"kind", "laptop"},    {"platform", nodeapi::PlatformWord().str()},
          {"this_device", true}, {"holds_key", holds},
          {"state", "online"}};
}

// Holds the node, the recording wire and the state the family's callbacks read and write. The
// callbacks capture the fixture itself, so a test can change an answer between two calls without
// building the family again.
class DevicesFamilyTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    node_ = Node::New(BaseOptions());
    node_->SetDeviceID(kSelf);
    wire_ = std::make_shared<RecordingWire>();
    node_->SetServer(wire_);
    DevicesConfig cfg;
    // The config keeps only a weak pointer to the node. The node holds the module, so a strong
    // pointer here would make a cycle, and the reset in TearDown would not free the node.
    cfg.node = node_;
    cfg.log = log_;
    cfg.holds_key = [this] { return holds_key_; };
    // Records the call before it looks up the answer, so refused calls are counted too. A row
    // without a scripted answer gives an empty object, which the list reads as no devices and
    // which remove and rename take as success.
    cfg.call = [this](const base::Context&, std::string_view row,
                      const restproxy::Params& params) -> base::Result<std::string> {
      calls_.push_back({std::string(row), params});
      auto it = answers_.find(std::string(row));
      if (it == answers_.end()) return std::string("{}");
      return it->second;
    };
    // The reason is recorded even when the wipe is scripted to report that there was no key.
    cfg.wipe = [this](const std::string& reason) {
      wipes_.push_back(reason);
      return wiped_;
    };
    node_->AddModule(std::make_shared<DevicesFamily>(std::move(cfg)));
    node_->Register({"devices.list", "devices.remove", "devices.rename", "node.info", "status.get"});
    node_->SignInRestored(Atom{"42", "Ada", std::nullopt});
  }
  void TearDown() override {
    // Members are destroyed in reverse order of declaration, so node_ would outlive the maps and
    // vectors its module's callbacks refer to. Dropping it here ends that use while they still
    // exist, and before the base fixture takes down its own state.
    node_.reset();
    NodeFixture::TearDown();
  }

  familykit::Answer Call(const std::string& method, const json& params) {
    return familykit::FamilyHarness(node_, wire_).Call(method, params);
  }
  // Writes the label straight into the settings, past devices.rename, so no server call is
  // recorded. A failed assertion in here leaves only this helper, not the test that called it.
  void Label(const std::string& label) {
    nodeapi::SettingsPatch p;
    p.device_label = label;
    ASSERT_TRUE(node_->PatchSettings(p));
  }
  std::optional<std::string> StoredLabel() { return node_->SettingsRecord()->device_label; }

  std::shared_ptr<Node> node_;
  std::shared_ptr<RecordingWire> wire_;
  // Read anew each time this laptop's row is built: true shows as "yes", false as "no".
  bool holds_key_ = true;
  // What the scripted wipe returns. False makes a remove of this laptop fail with invalid_state.
  bool wiped_ = true;
  // Scripted answers by proxy row id. An entry stays until it is overwritten or erased, also
  // across the cases of one table.
  std::map<std::string, base::Result<std::string>> answers_;
  // The calls made to the proxy, in order, each with its row id and its parameters as JSON text.
  std::vector<std::pair<std::string, restproxy::Params>> calls_;
  std::vector<std::string> wipes_;
};

// The feature name is pushed by the module's AddFeatures, and node.info is where a client sees it,
// so this also shows that the module was added and asked.
TEST_F(DevicesFamilyTest, TheFeatureComesWithTheFamily) {
  auto info = Call("node.info", json::object());
  ASSERT_TRUE(info.ok) << info.Shown();
  const auto features = info.result["features"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(features.begin(), features.end(), "devices"), features.end());
}

// The server's rows around this laptop's own: its place, its label, the rows the server keeps for
// phones known only by their push registration, the kinds this build shows and the times as whole
// seconds.
TEST_F(DevicesFamilyTest, ListsTheServersRowsAroundThisLaptop) {
  // One character over kLabelChars, so the expected label is the same text cut to 60.
  const std::string long_label(61, 'L');
  // In the first case the row without an id at index 1 becomes "phone-push-1": the number is the
  // row's place in the server's list, not in the answer, where it stands third. The row at index 2
  // also has no id but is marked current, so it is dropped as this laptop's own. "web" and
  // "tablet" both become "other", and the empty platform leaves the key out.
  struct Case {
    std::string name;
    std::string settings_label;  // "" leaves the settings as they are (none at first)
    bool holds_key;
    json server;
    json want;
  } cases[] = {
      {"this laptop not listed: first, with its own name", "", true,
       json::array({{{"device_id", "w1"}, {"kind", "web"}, {"label", long_label}, {"platform", ""}},
                    {{"device_id", ""}, {"kind", "phone"}, {"current", false}},
                    {{"device_id", ""}, {"kind", "phone"}, {"current", true}, {"label", "skipped"}},
                    {{"device_id", "t4"}, {"kind", "tablet"}}}),
       json::array({Me("This laptop"),
                    {{"device_id", "w1"},
                     {"label", std::string(60, 'L')},
                     {"kind", "other"},
                     {"this_device", false},
                     {"holds_key", "unknown"},
                     {"state", "unknown"}},
                    {{"device_id", "phone-push-1"},
                     {"label", "Device"},
                     {"kind", "phone"},
                     {"this_device", false},
                     {"holds_key", "unknown"},
                     {"state", "unknown"}},
                    {{"device_id", "t4"},
                     {"label", "Device"},
                     {"kind", "other"},
                     {"this_device", false},
                     {"holds_key", "unknown"},
                     {"state", "unknown"}}})},
      {"this laptop listed with a label of the server's", "Studio", true,
       json::array({{{"device_id", "p1"},
                     {"kind", "phone"},
                     {"label", "Ada's phone"},
                     {"platform", "ios"},
                     {"current", false},
                     {"created_at", "2026-01-02T03:04:05.678+01:00"},
                     {"last_seen_at", "yesterday"},
                     {"can_remove", true}},
                    {{"device_id", kSelf},
                     {"kind", "laptop"},
                     {"label", "Desk"},
                     {"current", true},
                     {"created_at", "2026-01-01T00:00:00Z"},
                     {"can_remove", false}}}),
       json::array({{{"device_id", "p1"},
                     {"label", "Ada's phone"},
                     {"kind", "phone"},
                     {"platform", "ios"},
                     {"this_device", false},
                     {"created_at", "2026-01-02T02:04:05Z"},
                     {"holds_key", "unknown"},
                     {"state", "unknown"},
                     {"can_remove", true}},
                    [] {
                      // The server's "Desk" wins over the settings' "Studio", and the row stays
                      // second, where the server put it. The platform is still this laptop's own,
                      // as the server row names none. In the phone's row above, 03:04:05.678+01:00
                      // becomes 02:04:05Z, and "yesterday" cannot be parsed, so last_seen_at is
                      // left out.
                      json me = Me("Desk");
                      me["created_at"] = "2026-01-01T00:00:00Z";
                      me["can_remove"] = false;
                      return me;
                    }()})},
      {"this laptop listed without a label: the settings' label", "Studio", false,
       json::array({{{"device_id", "l2"}, {"kind", "laptop"}, {"label", "Attic"}, {"can_remove", nullptr}},
                    {{"device_id", kSelf}, {"label", ""}}}),
       json::array({{{"device_id", "l2"},
                     {"label", "Attic"},
                     {"kind", "laptop"},
                     {"this_device", false},
                     {"holds_key", "unknown"},
                     {"state", "unknown"}},
                    Me("Studio", "no")})},
  };
  // The first case must stay first: it expects the default name "This laptop", and a label stored
  // by a later case would remain in the settings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.settings_label.empty()) Label(c.settings_label);
    holds_key_ = c.holds_key;
    answers_["devices.list"] = json{{"devices", c.server}}.dump();
    calls_.clear();
    auto a = Call("devices.list", json::object());
    ASSERT_TRUE(a.ok) << a.Shown();
    EXPECT_EQ(a.result["devices"], c.want) << a.result["devices"].dump(1);
    EXPECT_EQ(a.result["server_has_devices"], true);
    // One list costs exactly one server call, without parameters.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].first, "devices.list");
    EXPECT_TRUE(calls_[0].second.empty());
  }
}

// A server without device rows gives this laptop alone; an unreadable list and the proxy's refusals
// come back in the local API's words.
TEST_F(DevicesFamilyTest, ListFallsBackOrRefusesAsTheServerDoes) {
  // Only a 404 falls back to the one-row list; the 403 and the failures with status 0 are passed
  // on as errors. A single bad row, such as a numeric device_id, makes the whole list unreadable
  // instead of being skipped, and that error is marked retryable.
  struct Case {
    std::string name;
    base::Result<std::string> answer;
    std::string want;  // "ok" for the one-row list
    bool retryable = false;
  } cases[] = {
      {"a server without device rows", base::Fail(Refused("not_found", 404)), "ok"},
      {"not JSON", std::string("<html>"), "api_error: the device list was not readable", true},
      {"devices not a list", std::string(R"({"devices":{}})"), "api_error: the device list was not readable",
       true},
      {"a row of the wrong shape", std::string(R"({"devices":[{"device_id":5}]})"),
       "api_error: the device list was not readable", true},
      {"offline", base::Fail(Refused("offline", 0, true)), "offline: server said no", true},
      {"a server error", base::Fail(Refused("server_unavailable", 503, true)), "api_error: server said no",
       true},
      {"a refusal the proxy made", base::Fail(Refused("forbidden", 403)), "api_error: server said no"},
      {"the plain link", base::Fail(Refused("needs_secure_link", 0)), "insecure_link: server said no"},
      {"signed out", base::Fail(Refused("not_signed_in", 0)), "not_signed_in: server said no"},
      {"a parameter fault", base::Fail(restproxy::ToBase(restproxy::ParamError{"x is bad"})),
       "invalid params: x is bad"},
      {"anything else", base::Fail(base::Error("somewhere: broke")), "internal: the request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_["devices.list"] = c.answer;
    auto a = Call("devices.list", json::object());
    EXPECT_EQ(a.Why(), c.want) << a.Shown();
    if (c.want == "ok") {
      // The false server_has_devices is what tells this fallback apart from a server that keeps
      // rows but listed none, where the devices would look the same.
      EXPECT_EQ(a.result,
                json({{"devices", json::array({Me("This laptop")})}, {"server_has_devices", false}}));
    } else if (a.error.problem) {
      // Compared only when the error carries a problem record, so a case whose error has none is
      // judged by its text alone.
      EXPECT_EQ(a.error.problem->retryable, c.retryable);
    }
  }
}

// The server's rows past what a device row holds: the answer holds the contract's rows only, with a
// long platform cut at a character boundary and a row whose id no call could name back left out
// (said once a list), so that every device listed can be removed.
TEST_F(DevicesFamilyTest, ServerRowsPastTheRowsBoundsBecomeContractRows) {
  const std::string e_acute = "\xc3\xa9";  // two bytes, one character
  // 250 characters in 500 bytes. A cut to 32 characters must therefore keep 64 bytes; a cut
  // counted in bytes would keep only 16 of these characters.
  std::string long_platform;
  for (int i = 0; i < 250; ++i) long_platform += e_acute;
  // The id limit is also counted in characters: 128 two-byte characters, 256 bytes, are kept,
  // while 129 ASCII characters are left out. Ids are left out rather than cut, because a shortened
  // id would no longer name the device to devices.remove. Only the length is judged, so control
  // characters come through unchanged.
  struct Case {
    std::string name;
    json server_row;
    std::optional<std::string> want_id;  // nullopt: left out
    std::optional<std::string> want_platform = std::nullopt;
  } cases[] = {
      {"a platform of 500 bytes, 250 characters",
       {{"device_id", "p1"}, {"platform", long_platform}},
       "p1",
       long_platform.substr(0, 32 * e_acute.size())},
      {"a platform of 500 ASCII characters",
       {{"device_id", "p2"}, {"platform", std::string(500, 'x')}},
       "p2",
       std::string(32, 'x')},
      {"a platform of 32 characters",
       {{"device_id", "p3"}, {"platform", std::string(32, 'y')}},
       "p3",
       std::string(32, 'y')},
      {"an id of 5,000 characters", {{"device_id", std::string(5000, 'a')}}, std::nullopt},
      {"an id of 129 characters", {{"device_id", std::string(129, 'a')}}, std::nullopt},
      {"an id of 128 characters", {{"device_id", std::string(128, 'a')}}, std::string(128, 'a')},
      {"an id of 128 two-byte characters",
       {{"device_id", long_platform.substr(0, 256)}},
       long_platform.substr(0, 256)},
      {"an empty id: the phone known by its push registration", {{"device_id", ""}}, "phone-push-0"},
      {"an id with control characters",
       {{"device_id", std::string("a\x01\n\tb")}},
       std::string("a\x01\n\tb")},
  };
  // The log runs on through all the cases, so the checks below compare the count before and after
  // a call, not the count itself.
  auto left_out_lines = [&] {
    std::size_t n = 0;
    for (const auto& l : log_->Tail(500, ""))
      if (l.msg.find("device rows left out: their id is longer than a device id may be") != std::string::npos)
        ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json row = c.server_row;
    // A kind the family knows, so that only the id and the platform are on trial.
    row["kind"] = "phone";
    answers_["devices.list"] = json{{"devices", json::array({row})}}.dump();
    const std::size_t lines_before = left_out_lines();
    auto a = Call("devices.list", json::object());
    ASSERT_TRUE(a.ok) << a.Shown();
    // Checks the answer against the contract itself, which catches an overlong field even where
    // the case names no expected value for it.
    EXPECT_TRUE(nodeapi::ValidateResult("devices.list", a.result.dump())) << a.result.dump();
    const json& devices = a.result["devices"];
    // This laptop is not in the server's list, so it is always put first. A kept row makes two
    // devices, a left-out row leaves one.
    ASSERT_EQ(devices.size(), c.want_id ? 2u : 1u) << devices.dump(1);
    EXPECT_EQ(devices[0]["device_id"], kSelf);
    if (c.want_id) {
      EXPECT_EQ(devices[1]["device_id"], *c.want_id);
      if (c.want_platform) EXPECT_EQ(devices[1]["platform"], *c.want_platform);
    }
    EXPECT_EQ(left_out_lines(), lines_before + (c.want_id ? 0 : 1));
  }
  // Many such rows in one list are one line.
  json many = json::array();
  // Ids of 200 to 204 characters, all over the limit of 128. The family counts such rows in its
  // loop and warns once after it, and the short id added next shows that they do not cost the good
  // rows their place.
  for (int i = 0; i < 5; ++i) many.push_back({{"device_id", std::string(200 + i, 'z')}, {"kind", "phone"}});
  many.push_back({{"device_id", "kept"}, {"kind", "phone"}});
  answers_["devices.list"] = json{{"devices", many}}.dump();
  const std::size_t lines_before = left_out_lines();
  auto a = Call("devices.list", json::object());
  ASSERT_TRUE(a.ok) << a.Shown();
  ASSERT_EQ(a.result["devices"].size(), 2u);
  EXPECT_EQ(a.result["devices"][1]["device_id"], "kept");
  EXPECT_EQ(left_out_lines(), lines_before + 1);
}

// Removing a device takes a hold of 800 ms at least; anything less reaches neither the server nor
// the key.
TEST_F(DevicesFamilyTest, RemoveWantsAHoldOfItsOwn) {
  // Each case breaks one condition of the hold. The shortcut's 900 ms would be long enough, but
  // its kind is wrong, and 799 ms is one short of kRemoveHoldMs. The last case shows that the hold
  // is checked before the id is compared, so this laptop's key gets the same protection as another
  // device.
  struct Case {
    std::string name;
    json params;
  } refused[] = {
      {"no gesture", {{"device_id", "p1"}}},
      {"a shortcut", {{"device_id", "p1"}, {"gesture", {{"kind", "shortcut"}, {"held_ms", 900}}}}},
      {"a hold without its length", {{"device_id", "p1"}, {"gesture", {{"kind", "hold"}}}}},
      {"a hold of 799 ms", {{"device_id", "p1"}, {"gesture", {{"kind", "hold"}, {"held_ms", 799}}}}},
      {"this laptop, 799 ms", {{"device_id", kSelf}, {"gesture", {{"kind", "hold"}, {"held_ms", 799}}}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = Call("devices.remove", c.params);
    EXPECT_EQ(a.Reason(), "gesture_required") << a.Shown();
  }
  // Checked once after all the refusals, as nothing in the loop clears the recordings.
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(wipes_.empty());

  // Exactly the minimum: the family refuses only what is below 800, so 800 itself passes.
  auto a = Call("devices.remove", {{"device_id", "p1"}, {"gesture", {{"kind", "hold"}, {"held_ms", 800}}}});
  ASSERT_TRUE(a.ok) << a.Shown();
  EXPECT_EQ(a.result, json::object());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].first, "devices.remove");
  // Parameters travel as the text of a JSON value, so the id keeps its quotation marks.
  EXPECT_EQ(calls_[0].second, (restproxy::Params{{"device_id", R"("p1")"}}));
  EXPECT_TRUE(wipes_.empty());
}

// Only 404 and 409 get words of the family's own. The other refusals go through the same
// translation as the list's, so a 400 and a 502 both come out as api_error with the server's
// message. The hold of 1200 ms is long enough for each case to reach the server.
TEST_F(DevicesFamilyTest, RemoveTellsTheServersRefusals) {
  struct Case {
    std::string name;
    base::Error refusal;
    std::string want;
  } cases[] = {
      {"no such device", Refused("not_found", 404), "not_found: no such device"},
      {"the device the session is on", Refused("bad_request", 409),
       "invalid_state: this is the device you are on; sign out instead"},
      {"another refusal", Refused("bad_request", 400), "api_error: server said no"},
      {"a server error", Refused("server_unavailable", 502, true), "api_error: server said no"},
      {"offline", Refused("offline", 0, true), "offline: server said no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_["devices.remove"] = base::Fail(c.refusal);
    auto a =
        Call("devices.remove", {{"device_id", "p1"}, {"gesture", {{"kind", "hold"}, {"held_ms", 1200}}}});
    EXPECT_EQ(a.Why(), c.want) << a.Shown();
  }
  // A refusal for another device must not touch this laptop's key.
  EXPECT_TRUE(wipes_.empty());
}

// This laptop leaves by its own key wipe, never by the server; with no key to wipe it says so.
TEST_F(DevicesFamilyTest, RemovingThisLaptopWipesItsKeyHere) {
  // The id is this laptop's own, which sends the remove to the wipe instead of the proxy.
  const json params = {{"device_id", kSelf}, {"gesture", {{"kind", "hold"}, {"held_ms", 800}}}};
  auto a = Call("devices.remove", params);
  ASSERT_TRUE(a.ok) << a.Shown();
  EXPECT_EQ(wipes_, std::vector<std::string>{"device_removed"});

  wiped_ = false;
  a = Call("devices.remove", params);
  EXPECT_EQ(a.Why(), "invalid_state: this laptop holds no key to remove; sign out to leave");
  // The second entry shows that the wipe was asked again. The error comes from its false result,
  // not from a check made beforehand.
  EXPECT_EQ(wipes_, (std::vector<std::string>{"device_removed", "device_removed"}));
  EXPECT_TRUE(calls_.empty());
}

// A rename is sent to the server as this laptop's registration and kept in the settings; the
// settings' news follows the reply.
TEST_F(DevicesFamilyTest, RenameKeepsTheNameOnTheServerAndHere) {
  // A server that accepts and a server without device rows (404) must end the same way: with the
  // name kept in the settings. The first name also has white space at both ends, so "x" is what
  // must be sent, stored and shown.
  for (const auto& [server, name] :
       {std::pair<base::Result<std::string>, std::string>{std::string(R"({"ok":true})"), "  x \t"},
        {base::Fail(Refused("not_found", 404)), "Studio"}}) {
    SCOPED_TRACE(name);
    answers_["devices.register"] = server;
    calls_.clear();
    wire_->Clear();
    // Starts as true so that the check below fails if the hook never runs.
    bool changed_before_reply = true;
    auto a = familykit::FamilyHarness(node_, wire_)
                 .Call("devices.rename", json{{"label", name}}.dump(), {}, [&](rpc::Call& call) {
                   // The hook looks for the event before it runs the call's deferred work, so a
                   // settings.changed sent from within the handler itself is caught as too early.
                   changed_before_reply = !wire_->Of("settings.changed").empty();
                   for (auto& f : call.TakeAfter()) f();
                 });
    ASSERT_TRUE(a.ok) << a.Shown();
    const std::string kept(base::TrimSpace(name));
    EXPECT_EQ(a.result["device"], Me(kept));
    EXPECT_EQ(StoredLabel(), kept);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].first, "devices.register");
    // All four parameters are compared, each as JSON text, with the label already trimmed.
    EXPECT_EQ(calls_[0].second,
              (restproxy::Params{{"device_id", json(kSelf).dump()},
                                 {"kind", R"("laptop")"},
                                 {"label", json(kept).dump()},
                                 {"platform", json(nodeapi::PlatformWord().str()).dump()}}));
    EXPECT_FALSE(changed_before_reply);
    auto changed = wire_->Of("settings.changed");
    // Exactly one event per rename; the wire was cleared at the start of the round.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["device_label"], kept);
  }
  // With the device id named: this laptop's is taken.
  auto a = Call("devices.rename", {{"device_id", kSelf}, {"label", "Den"}});
  // The 404 from the last round is still scripted, so this rename is kept in the settings alone
  // and still succeeds.
  ASSERT_TRUE(a.ok) << a.Shown();
  EXPECT_EQ(a.result["device"]["label"], "Den");
}

// The label first, then the device, then the server: a refusal at any step keeps the old name.
TEST_F(DevicesFamilyTest, RenameRefusals) {
  Label("Old");
  // The order of the checks shows in "a long label of another device": it breaks both rules and is
  // told of the label. The blank label holds an ideographic space, which counts as white space
  // too, so nothing is left after the trim. A 403 gets the family's own words whatever reason
  // comes with it.
  struct Case {
    std::string name;
    json params;
    std::optional<base::Error> server;
    std::string want;
    bool called;
  } cases[] = {
      {"61 characters",
       {{"label", std::string(61, 'a')}},
       std::nullopt,
       "invalid params: label must be 1 to 60 characters",
       false},
      {"blank",
       {{"label", " \u3000 "}},
       std::nullopt,
       "invalid params: label must be 1 to 60 characters",
       false},
      {"another device",
       {{"device_id", "p1"}, {"label", "Den"}},
       std::nullopt,
       "invalid_state: only this laptop can be renamed from here",
       false},
      {"a long label of another device",
       {{"device_id", "p1"}, {"label", std::string(61, 'a')}},
       std::nullopt,
       "invalid params: label must be 1 to 60 characters",
       false},
      {"this laptop was removed",
       {{"label", "Den"}},
       Refused("session_expired", 403),
       "invalid_state: this laptop was removed; add it again",
       true},
      {"a server error",
       {{"label", "Den"}},
       Refused("server_unavailable", 500, true),
       "api_error: server said no",
       true},
      {"offline", {{"label", "Den"}}, Refused("offline", 0, true), "offline: server said no", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.server) {
      answers_["devices.register"] = base::Fail(*c.server);
    } else {
      // Drops the refusal an earlier case may have left. The default answer is success, so a
      // rename that wrongly got as far as the server would go through and fail the checks below.
      answers_.erase("devices.register");
    }
    calls_.clear();
    wire_->Clear();
    auto a = Call("devices.rename", c.params);
    EXPECT_EQ(a.Why(), c.want) << a.Shown();
    // Label and device faults must be found before any call; the server's refusals need exactly
    // one.
    EXPECT_EQ(calls_.size(), c.called ? 1u : 0u);
    // The settings are patched only after the server has accepted or answered 404, so a refusal
    // leaves neither a new name nor an event.
    EXPECT_EQ(StoredLabel(), "Old");
    EXPECT_TRUE(wire_->Of("settings.changed").empty());
  }
  // A label of 60 characters within white space is one of 60.
  answers_.erase("devices.register");
  // 62 characters as sent, 60 once trimmed. It passes because the family trims before the length
  // is judged.
  auto a = Call("devices.rename", {{"label", " " + std::string(60, 'b') + " "}});
  EXPECT_TRUE(a.ok) << a.Shown();
}

}  // namespace
}  // namespace quiv::families
