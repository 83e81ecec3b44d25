// The consent's methods as the workbench room binds them and the local server calls them, built by
// the consent's own setup over a real workbench manager (real tmux) and hook machine, with the hands
// family issuing the gesture tokens from the menu-bar app's witnesses: the laptop-witnessed switches
// and what each takes, the refusals and their texts, the audit and the unlock sheet, the presence,
// and what a sign-out, another account's sign-in, the screen lock and sleep do.
#include "internal/families/consent/consent_family.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/clock/executor.h"
#include "internal/consent/consent.h"
#include "internal/core/doors.h"
#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/families/consent/setup.h"
#include "internal/families/hands/hands_family.h"
#include "internal/secrets/secrets.h"
#include "pkg/nodewitness/nodewitness.h"
#include "testing/familykit/family_harness.h"
#include "testing/workbench/fixture.h"

namespace quiv::families {
namespace {

using nlohmann::json;

constexpr const char* kConsentToken = "consent-test-socket-token";

class ConsentFamilyTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    node_ = Node::New(BaseOptions());
    node_->SetDeviceID("laptop");
    node_->SetServer(wire_);
    HandsOptions ho;
    ho.dir = (dir_ / "hands").string();
    ho.home = wb_.Home();
    ho.token = kConsentToken;
    ho.road = std::make_shared<NeverConnectedRoad>();
    ho.clock = clk_;
    ho.log = log_;
    ho.executor = pool_;
    auto h = EnableHands(node_, std::move(ho));
    ASSERT_TRUE(h) << h.error().Text();
    hands_ = *h;

    // The order the workbench room keeps: the consent's slot first, then the manager and the machine
    // reading it, then the consent built over both.
    slot_ = ConsentSetup::New();
    ConsentHooks hooks = slot_->Hooks();
    workbench::Config cfg = wb_.MakeConfig();
    cfg.clock = clk_;
    cfg.executor = pool_;
    cfg.on_event = hooks.on_event;
    cfg.auto_seat = hooks.auto_mode;
    cfg.auto_sealed = hooks.auto_seat;
    wb_.Open(std::move(cfg));
    workbench::MachineConfig mc;
    mc.away = hooks.away;
    mc.auto_seat = hooks.auto_seat;
    mc.on_audit = hooks.on_audit;
    machine_ = workbench::NewMachine(*wb_.M(), std::move(mc));
    ConsentInputs in;
    in.node = node_;
    in.hands = hands_;
    in.manager = wb_.M();
    in.machine = machine_;
    in.dir = (dir_ / "consent").string();
    std::filesystem::create_directories(in.dir);
    in.secrets = std::make_shared<secrets::MemoryStore>();
    in.clock = clk_;
    in.executor = pool_;
    in.log = log_;
    in.on_stop = [this](const std::string& reason) { stops_.push_back(reason); };
    in.grants = std::make_shared<workbench::GrantMap>(
        std::map<std::string, workbench::Grant>{{"g1", workbench::Grant{"g1", wb_.Repo(), "", false}}});
    auto f = slot_->Finish(in);
    ASSERT_TRUE(f) << f.error().Text();
    family_ = *f;
    Binder b(
        [w = wire_](std::string m, rpc::Handler handler) { w->Register(std::move(m), std::move(handler)); },
        node_);
    family_->BindOptOut(b);
    family_->BindPresence(b);
    family_->BindControls(b);
    family_->BindAudit(b);
    node_->SignInRestored(Atom{"42", "Ann", std::nullopt});
  }
  void TearDown() override {
    if (slot_) slot_->Close();
    if (machine_) machine_->Close();
    wb_.CloseManager();
    if (hands_) hands_->Shutdown();
    pool_->Drain();
    family_.reset();
    hands_.reset();
    node_.reset();
    NodeFixture::TearDown();
  }

  familykit::Answer Call(const std::string& method, const json& params) {
    return familykit::FamilyHarness(node_, wire_).Call(method, params);
  }
  // A witness as the menu-bar app mints it for the call: the method's own subject from its params.
  json WitnessFor(const std::string& method, const json& params, const std::string& kind, int64_t held_ms) {
    const nodewitness::CallRule* rule = nodewitness::RuleFor(method);
    EXPECT_NE(rule, nullptr) << method;
    if (!rule) return nullptr;
    auto key = nodewitness::Key(kConsentToken);
    EXPECT_TRUE(key);
    return nodewitness::ToJson(nodewitness::Mint(*key, method, nodewitness::SubjectFromParams(*rule, params),
                                                 kind, held_ms, nodewitness::DigestFromParams(*rule, params),
                                                 clk_->Now()));
  }
  json Held(const std::string& method, json params) {
    params["witness"] = WitnessFor(method, params, "hold", 900);
    return params;
  }
  consent::Consent& Consent() { return *family_->Consent(); }

  testing_wb::Fixture wb_;
  std::shared_ptr<clock::PoolExecutor> pool_ = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<RecordingWire> wire_ = std::make_shared<RecordingWire>();
  std::shared_ptr<Node> node_;
  std::shared_ptr<HandsFamily> hands_;
  std::shared_ptr<ConsentSetup> slot_;
  std::shared_ptr<workbench::Machine> machine_;
  std::shared_ptr<ConsentFamily> family_;
  std::vector<std::string> stops_;
};

TEST_F(ConsentFamilyTest, FinishNeedsTheManagerAndTheMachine) {
  auto slot = ConsentSetup::New();
  EXPECT_EQ(slot->Get(), nullptr);
  ConsentHooks hooks = slot->Hooks();
  EXPECT_FALSE(hooks.away("s1"));  // nothing is away before the consent exists
  EXPECT_FALSE(hooks.auto_mode());
  ConsentInputs in;
  in.node = node_;
  auto f = slot->Finish(in);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "core: consent needs the manager and the machine");
  // The slot of the setup step is what the workbench room builds over.
  Kit kit;
  ASSERT_TRUE(SetUpConsent(kit));
  EXPECT_TRUE(kit.consent_slot);
  EXPECT_TRUE(kit.pause_workbench);
}

// Each switch that widens what a phone may do takes the app's measured hold for that switch: none, a
// shortcut or a witness of another switch is refused by the witness check, a hold that was not held
// long enough by the gesture rule; the hold turns it on; turning it off takes nothing.
TEST_F(ConsentFamilyTest, TheSwitchesTakeTheHeldWitness) {
  struct Switch {
    std::string method, member;
    std::function<bool()> now;
  } switches[] = {
      {"wb.lockpolicy.set", "drive_while_locked", [this] { return Consent().DriveWhileLocked(); }},
      {"wb.awayhint.set", "away_hint", [this] { return Consent().AwayHint(); }},
      {"wb.automode.set", "auto_mode", [this] { return Consent().AutoMode(); }},
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.method);
    const json on = {{s.member, true}};
    json other = on;
    other["witness"] = WitnessFor("wb.enable", json::object(), "hold", 900);
    json short_hold = on;
    short_hold["witness"] = WitnessFor(s.method, on, "hold", 300);
    json shortcut = on;
    shortcut["witness"] = WitnessFor(s.method, on, "shortcut", 0);
    const std::string hands = "gesture_required: hands: gesture_required: ";
    const std::pair<json, std::string> refusals[] = {
        {on, hands + "no witness"},
        {shortcut, hands + "not the gesture this call takes"},
        {other, hands + "a witness is for one call"},
        {short_hold, std::string("gesture_required: ") + consent::kGestureMsg},
    };
    for (const auto& [refused, why] : refusals) {
      EXPECT_EQ(Call(s.method, refused).Why(), why) << refused.dump();
      EXPECT_FALSE(s.now());
    }
    auto a = Call(s.method, Held(s.method, on));
    ASSERT_TRUE(a.ok) << a.Why();
    EXPECT_EQ(a.result, (json{{s.member, true}}));
    EXPECT_TRUE(s.now());
    a = Call(s.method, {{s.member, false}});
    ASSERT_TRUE(a.ok) << a.Why();
    EXPECT_EQ(a.result, (json{{s.member, false}}));
    EXPECT_FALSE(s.now());
  }
  EXPECT_EQ(Call("wb.automode.set", json::object()).error.code, rpc::kInvalidParams);
}

// Phone use on, paused and resumed, off; the sandbox opt-out of a granted repository; the prompts and
// queued releases that name nothing; and the audit that keeps what was done, newest first.
TEST_F(ConsentFamilyTest, EnableResumeDisableAndTheAudit) {
  EXPECT_EQ(Call("wb.enable", json::object()).Why(), "gesture_required: hands: gesture_required: no witness");
  json short_hold = {{"witness", WitnessFor("wb.enable", json::object(), "hold", 300)}};
  EXPECT_EQ(Call("wb.enable", short_hold).Why(), std::string("gesture_required: ") + consent::kGestureMsg);
  EXPECT_FALSE(Consent().Enabled());
  auto a = Call("wb.enable", Held("wb.enable", json::object()));
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result, (json{{"enabled", true}}));
  EXPECT_TRUE(Consent().Enabled());

  Consent().Pause("workbench", "tray");
  EXPECT_TRUE(Consent().Paused());
  EXPECT_EQ(Call("wb.resume", json::object()).Reason(), "gesture_required");
  a = Call("wb.resume", Held("wb.resume", json::object()));
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result, (json{{"paused", false}}));
  EXPECT_FALSE(Consent().Paused());

  struct Case {
    const char* method;
    json params;
    std::string why;
  } cases[] = {
      {"wb.sandbox.optout",
       {{"repo_grant_id", "g9"}, {"optout", false}},
       "not_found: no repo was granted under that id"},
      {"wb.sandbox.optout", {{"repo_grant_id", "g1"}, {"optout", true}}, "gesture_required"},
      {"wb.deny", {{"pending_id", "p-none"}}, "not_found: that prompt is no longer waiting"},
      {"wb.approve",
       {{"pending_id", "p-none"}, {"digest", std::string(64, 'a')}},
       "not_found: that prompt is no longer waiting"},
      {"wb.approve", {{"pending_id", "p-none"}}, "invalid params"},
      {"wb.deny", {{"pending_id", "p-none"}, {"note", std::string(201, 'n')}}, "invalid params"},
  };
  for (const auto& c : cases) {
    auto got = Call(c.method, c.params);
    EXPECT_EQ(got.Why().substr(0, c.why.size()), c.why)
        << c.method << " " << c.params.dump() << ": " << got.Why();
  }
  a = Call("wb.sandbox.optout", Held("wb.sandbox.optout", {{"repo_grant_id", "g1"}, {"optout", true}}));
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result, (json{{"repo_grant_id", "g1"}, {"sandbox", "off"}}));
  EXPECT_TRUE(Consent().SandboxOff("g1"));
  a = Call("wb.sandbox.optout", {{"repo_grant_id", "g1"}, {"optout", false}});
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result["sandbox"], "on");
  a = Call("wb.release.cancel", {{"sid", "s-none"}});
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result, (json{{"dropped", 0}}));

  a = Call("wb.disable", json::object());
  ASSERT_TRUE(a.ok) << a.Why();
  EXPECT_EQ(a.result, (json{{"enabled", false}}));
  EXPECT_FALSE(Consent().Enabled());

  // The refused enable left no row; the rest read back newest first, by the laptop.
  auto tail = Call("wb.audit.tail", json::object());
  ASSERT_TRUE(tail.ok) << tail.Why();
  std::vector<std::string> events;
  for (const auto& r : tail.result["rows"]) {
    events.push_back(r["event"]);
    EXPECT_EQ(r["actor"], "laptop") << r.dump();
  }
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "enable");
  EXPECT_EQ(tail.result["more"], false);
  auto one = Call("wb.audit.tail", {{"limit", 1}});
  ASSERT_TRUE(one.ok) << one.Why();
  EXPECT_EQ(one.result["rows"].size(), 1u);
  EXPECT_EQ(one.result["more"], true);
  EXPECT_EQ(one.result["rows"][0], tail.result["rows"][0]);
  EXPECT_EQ(Call("wb.audit.tail", {{"limit", 0}}).error.code, rpc::kInvalidParams);
}

// The presence the phone's header shows follows the screen lock and sleep; the unlock sheet opens at
// the lock and is offered at the unlock when something was done meanwhile.
TEST_F(ConsentFamilyTest, PresenceTheLockAndSleep) {
  auto pr = Call("wb.presence.get", json::object());
  ASSERT_TRUE(pr.ok) << pr.Why();
  EXPECT_EQ(pr.result["awake"], true);
  EXPECT_EQ(pr.result["locked"], false);
  EXPECT_EQ(pr.result["link"], "off");
  EXPECT_EQ(pr.result["version"], "0.1.0");

  family_->ScreenLocked();
  EXPECT_EQ(Call("wb.presence.get", json::object()).result["locked"], true);
  auto sheet = Call("wb.unlocksheet.get", json::object());
  ASSERT_TRUE(sheet.ok) << sheet.Why();
  EXPECT_TRUE(sheet.result.contains("since"));
  ASSERT_TRUE(Call("wb.enable", Held("wb.enable", json::object())).ok);
  family_->ScreenUnlocked();
  EXPECT_EQ(Call("wb.presence.get", json::object()).result["locked"], false);
  auto offered = wire_->Of("wb.unlocksheet");
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0]["count"], 1);
  ASSERT_EQ(Call("wb.unlocksheet.get", json::object()).result["items"].size(), 1u);
  ASSERT_TRUE(Call("wb.unlocksheet.dismiss", json::object()).ok);
  EXPECT_EQ(Call("wb.unlocksheet.get", json::object()).result["items"].size(), 0u);

  bool slept = false;
  family_->Sleep([&] { slept = true; });
  EXPECT_TRUE(slept);
  EXPECT_EQ(Call("wb.presence.get", json::object()).result["awake"], false);
  family_->Wake();
  EXPECT_EQ(Call("wb.presence.get", json::object()).result["awake"], true);
}

// A sign-out (the user's or one elsewhere), and a sign-in of another account over this one, end what
// a phone was given for the account (auto mode, the away hint) and stop the room's phone side; an
// expiry, which keeps the account shown until it signs in again, and the same account signing in
// again keep them.
TEST_F(ConsentFamilyTest, WhatASignOutEnds) {
  struct Case {
    const char* what;
    std::function<void()> step;
    bool kept;
  } cases[] = {
      {"the same account again",
       [&] {
         family_->SignedIn(core::SignInChange{"42", false, false});
       },
       true},
      {"another account",
       [&] {
         family_->SignedIn(core::SignInChange{"77", false, true});
       },
       false},
      {"signed out", [&] { family_->SignedOut(core::SignOutKind::kSignedOut); }, false},
      {"ended elsewhere", [&] { family_->SignedOut(core::SignOutKind::kEnded); }, false},
      {"expired", [&] { family_->SignedOut(core::SignOutKind::kExpired); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stops_.clear();
    ASSERT_TRUE(Call("wb.automode.set", Held("wb.automode.set", {{"auto_mode", true}})).ok);
    ASSERT_TRUE(Call("wb.awayhint.set", Held("wb.awayhint.set", {{"away_hint", true}})).ok);
    c.step();
    EXPECT_EQ(Consent().AutoMode(), c.kept);
    EXPECT_EQ(Consent().AwayHint(), c.kept);
    EXPECT_EQ(stops_, c.kept ? std::vector<std::string>{} : std::vector<std::string>{"signed_out"});
  }
}

}  // namespace
}  // namespace quiv::families
