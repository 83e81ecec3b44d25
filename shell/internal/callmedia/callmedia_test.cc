/*
 * Drives the gate with call events, link changes and a manual clock, and checks what it hands back
 * to the app. The fixture records setter calls, group reports and log lines as strings, so a test
 * can compare their order as well as their content. Time moves only through Advance, which lets
 * the 75 s and 30 s limits be tested from both sides without waiting.
 */
#include "internal/callmedia/callmedia.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"

namespace quiv::callmedia {
namespace {

using namespace std::chrono_literals;

constexpr const char* kA = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kB = "0a1b2c3d-0000-4000-8000-00000000000b";

// Each hold is logged with its display flag, while held counts the holds not yet released; a
// missed release leaves it above 0 and a double one takes it below.
class FakeSleep final : public Sleep {
 public:
  std::function<void()> Hold(std::string_view reason, bool display) override {
    holds.push_back(std::string(reason) + (display ? " +display" : ""));
    ++held;
    return [this] { --held; };
  }
  std::vector<std::string> holds;
  int held = 0;
};

class FailingMarker final : public Marker {
 public:
  bool Asked() override { return false; }
  base::Status MarkAsked() override { return base::Fail("notifier: disk full"); }
};

// Empty arguments are left out of the JSON instead of being sent as empty strings, so optional
// fields are truly absent.
std::string Data(const std::string& id, const std::string& state = "", const std::string& role = "",
                 const std::string& kind = "", const std::string& reason = "") {
  nlohmann::json j = {{"call_id", id}};
  if (!state.empty()) j["state"] = state;
  if (!role.empty()) j["role"] = role;
  if (!kind.empty()) j["kind"] = kind;
  if (!reason.empty()) j["reason"] = reason;
  return j.dump();
}

class CallMediaTest : public ::testing::Test {
 protected:
  CallMediaTest() { Make(std::make_shared<MemMarker>()); }
  // Calling it again replaces the fixture's gate, which lets a test swap in another marker before
  // arming.
  void Make(std::shared_ptr<Marker> marker) {
    Options o;
    o.allow = [this](bool v) { applied_.push_back(std::string("allow:") + (v ? "on" : "off")); };
    o.camera = [this](bool v) { applied_.push_back(std::string("camera:") + (v ? "on" : "off")); };
    o.sleep = sleep_;
    o.marker = std::move(marker);
    o.after = AfterOn(clock_);
    o.logf = [this](const std::string& s) { logs_.push_back(s); };
    o.on_group_ended = [this](const std::string& id, const std::string& r) {
      reports_.push_back("ended " + id + " " + r);
    };
    o.on_group_disarmed = [this](const std::string& id, const std::string& r) {
      reports_.push_back("disarmed " + id + " " + r);
    };
    gate_ = std::make_unique<Gate>(std::move(o));
  }
  // Emptying the record means each expectation covers only the setter calls made since the last
  // one.
  std::vector<std::string> TakeApplied() { return std::exchange(applied_, {}); }

  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<FakeSleep> sleep_ = std::make_shared<FakeSleep>();
  std::vector<std::string> applied_, logs_, reports_;
  std::unique_ptr<Gate> gate_;  // last: its Close on destruction still reaches the recorders
};

TEST_F(CallMediaTest, ArmRefusals) {
  struct Case {
    std::string kind, id, media, error;
  };
  // Each case passes the checks before the one it names: the third id has 35 characters, the
  // fourth has an underscore at index 8, and the last is well formed but was never announced.
  std::vector<Case> cases = {
      {"join", kA, "audio", "callmedia: kind must be place or accept"},
      {"accept", kA, "screen", "callmedia: media must be audio or video"},
      {"accept", std::string(kA).substr(1), "audio", "callmedia: not a call id"},
      {"accept", "0a1b2c3d_0000-4000-8000-00000000000a", "audio", "callmedia: not a call id"},
      {"accept", kA, "audio", "callmedia: no call is ringing here with that id"},
  };
  for (auto& c : cases) {
    auto r = gate_->Arm(c.kind, c.id, c.media);
    ASSERT_FALSE(r) << c.kind << " " << c.id;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_TRUE(TakeApplied().empty());
  EXPECT_FALSE(gate_->Asked());
}

TEST_F(CallMediaTest, AcceptARingingCallUntilItEnds) {
  gate_->OnEvent("call.incoming", Data(kA));
  // The spaces and capitals are removed before the lookup, so this matches the id that rang as kA.
  ASSERT_TRUE(gate_->Arm("accept", "  0A1B2C3D-0000-4000-8000-00000000000A ", "video"));
  EXPECT_EQ(TakeApplied(), (std::vector<std::string>{"allow:on", "camera:on"}));
  EXPECT_EQ(sleep_->holds, std::vector<std::string>{"A call is up +display"});
  EXPECT_TRUE(gate_->Holds(kA));
  EXPECT_TRUE(gate_->Asked());
  EXPECT_EQ(gate_->Arm("place", "", "audio").error().Text(),
            "callmedia: a call already holds the camera and microphone");
  gate_->DisarmCamera();  // a video call keeps its camera
  EXPECT_TRUE(TakeApplied().empty());
  gate_->OnEvent("call.state", Data(kA, "ended"));
  // Ending the call only has to withdraw the grant; the camera follows because it is wanted only
  // while the microphone is allowed.
  EXPECT_EQ(TakeApplied(), (std::vector<std::string>{"allow:off", "camera:off"}));
  EXPECT_EQ(sleep_->held, 0);
  EXPECT_FALSE(gate_->Allowed());
  // A callee state rings too.
  gate_->OnEvent("call.state", Data(kB, "connecting", "callee"));
  ASSERT_TRUE(gate_->Arm("accept", kB, "audio"));
  EXPECT_EQ(sleep_->holds.back(), "A call is up");
  // The open grant is for kB, so the ended call's id cannot switch the camera on.
  EXPECT_EQ(gate_->ArmCamera(kA).error().Text(), "callmedia: no grant is open for that call");
  ASSERT_TRUE(gate_->ArmCamera(kB));
  gate_->DisarmCamera();
  EXPECT_EQ(TakeApplied(), (std::vector<std::string>{"allow:on", "camera:on", "camera:off"}));
}

TEST_F(CallMediaTest, PlacedGrantIsNamedOnceOrLapses) {
  ASSERT_TRUE(gate_->Arm("place", kB, "audio"));
  EXPECT_FALSE(gate_->Holds(kB));  // a placed grant takes no id from its caller
  // One second short of the 75 s lapse, the grant is still open and unbound.
  clock_->Advance(74s);
  // The first caller state binds kA, and the kB state after it finds the grant already named.
  gate_->OnEvent("call.state", Data(kA, "ringing", "caller"));
  gate_->OnEvent("call.state", Data(kB, "ringing", "caller"));
  EXPECT_TRUE(gate_->Holds(kA));
  // This makes 84 s since arming, past the lapse time, but binding the call stopped that timer.
  clock_->Advance(10s);
  EXPECT_TRUE(gate_->Allowed());
  gate_->DisarmWith("hangup");
  EXPECT_FALSE(gate_->Allowed());

  ASSERT_TRUE(gate_->Arm("place", "", "audio"));
  clock_->Advance(75s);
  EXPECT_FALSE(gate_->Allowed());
  EXPECT_EQ(logs_.back(), "callmedia: place grant lapsed with no call bound");
  EXPECT_EQ(sleep_->held, 0);
}

TEST_F(CallMediaTest, LinkLapse) {
  gate_->OnEvent("call.incoming", Data(kA, "", "", "group"));
  ASSERT_TRUE(gate_->Arm("accept", kA, "audio"));
  EXPECT_EQ(sleep_->holds.back(), "A call is up +display");  // a group call keeps the display awake
  gate_->LinkDown();
  // The link returns one second before the 30 s limit. The further 10 s would have crossed it had
  // LinkUp not cancelled the wait.
  clock_->Advance(29s);
  gate_->LinkUp();
  clock_->Advance(10s);
  EXPECT_TRUE(gate_->Allowed());
  gate_->LinkDown();
  clock_->Advance(30s);
  EXPECT_FALSE(gate_->Allowed());
  EXPECT_FALSE(gate_->IsGroup(kA));
  EXPECT_EQ(reports_, std::vector<std::string>{"ended " + std::string(kA) + " failed"});
  // The lapse also emptied the ringing set, so the call must be announced again before it can be
  // accepted.
  EXPECT_EQ(gate_->Arm("accept", kA, "audio").error().Text(),
            "callmedia: no call is ringing here with that id");
}

TEST_F(CallMediaTest, GroupReportsAndTheSixtyFourIds) {
  gate_->OnEvent("call.incoming", Data(kA, "", "", "group"));
  ASSERT_TRUE(gate_->Arm("accept", kA, "audio"));
  gate_->DisarmWith("left");
  // DisarmWith took kA out of the group set, so it is announced as a group again; otherwise the
  // second disarm would report nothing.
  gate_->OnEvent("call.incoming", Data(kA, "", "", "group"));
  ASSERT_TRUE(gate_->Arm("accept", kA, "audio"));
  // An empty reason is reported as an ended call, not as a disarmed one.
  gate_->DisarmWith("");
  EXPECT_EQ(reports_, (std::vector<std::string>{"disarmed " + std::string(kA) + " left",
                                                "ended " + std::string(kA) + " "}));

  gate_->OnEvent("call.incoming", Data(kA, "", "", "group"));
  ASSERT_TRUE(gate_->Arm("accept", kA, "audio"));
  // Twelve padded hex digits after the 24-character prefix give the 36 characters a valid id
  // needs; 64 ends in 040.
  auto id = [](int i) { return fmt::format("00000000-0000-4000-8000-{:012x}", i); };
  // With kA already noted, these 63 ids fill the set to exactly 64, and nothing has been dropped
  // yet.
  for (int i = 1; i < 64; ++i) gate_->OnEvent("call.state", Data(id(i), "ringing", "", "group"));
  EXPECT_TRUE(gate_->IsGroup(id(1)) && gate_->IsGroup(id(63)));
  // The set is full, so it shrinks to kA, which the open grant uses, and then gains this id.
  gate_->OnEvent("call.state", Data(id(64), "ringing", "", "group"));  // the 65th
  EXPECT_FALSE(gate_->IsGroup(id(1)));
  EXPECT_TRUE(gate_->IsGroup(kA));
  EXPECT_TRUE(gate_->IsGroup(id(64)));
}

TEST_F(CallMediaTest, CloseAndBadEvents) {
  // Malformed JSON, wrong types and ids out of form must all pass without an exception and without
  // making a call acceptable.
  for (std::string bad :
       {"not json", R"({"call_id":7})", R"({"call_id":"abc"})", R"({"call_id":""})", "[]"}) {
    gate_->OnEvent("call.incoming", bad);
  }
  EXPECT_EQ(gate_->Arm("accept", kA, "audio").error().Text(),
            "callmedia: no call is ringing here with that id");
  gate_->OnEvent("call.incoming", Data(kA));
  ASSERT_TRUE(gate_->Arm("accept", kA, "audio"));
  ASSERT_TRUE(gate_->ArmCamera(kA));
  // Discards the records of switching on, so the next check sees only what Close does.
  TakeApplied();
  gate_->Close();
  EXPECT_EQ(TakeApplied(), (std::vector<std::string>{"allow:off", "camera:off"}));
  EXPECT_EQ(sleep_->held, 0);
  EXPECT_EQ(gate_->Arm("place", "", "audio").error().Text(), "callmedia: closed");
}

TEST_F(CallMediaTest, AFailingMarkerDoesNotFailTheArming) {
  Make(std::make_shared<FailingMarker>());
  // Arming succeeds although the marker cannot be written; the failure only reaches the log.
  ASSERT_TRUE(gate_->Arm("place", "", "audio"));
  EXPECT_EQ(logs_.back(), "callmedia: could not remember the explainer: notifier: disk full");
}

// Allow and Camera run without the gate's lock: a setter that calls back into the gate sees the
// state already changed and does not deadlock.
TEST_F(CallMediaTest, SettersMayCallBack) {
  Options o;
  std::vector<bool> seen;
  Gate* g = nullptr;
  // The setter asks the gate for its state, which would deadlock if the mutex were still held. g
  // is filled in after construction, in time for the first Arm.
  o.allow = [&](bool v) { seen.push_back(g->Allowed() == v); };
  o.after = AfterOn(clock_);
  Gate gate(std::move(o));
  g = &gate;
  ASSERT_TRUE(gate.Arm("place", "", "audio"));
  gate.DisarmWith("");
  // One entry is for switching on and one for switching off; both saw the new value.
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace quiv::callmedia
