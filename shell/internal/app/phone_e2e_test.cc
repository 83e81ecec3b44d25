// The phone room in the real app, black-box: phone use switched on by a real hold (a short press
// before it does nothing), and typing while locked switched on and off; a phone paired as a person pairs one:
// the scripted phone reads the QR code off a picture of the screen with libzbar, both screens show the same
// four emoji, and a real hold confirms them; the connected banner while the phone is attached; the phone
// removed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/face_rig.h"
#include "testing/phone/phone.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kPaintedInk;
using quiv::apptest::kPanelWindow;
using quiv::apptest::kRoomsWindow;
using quiv::testing::Query;

// The texts a person reads, as the face writes them.
// Each switch's hold is named with its row.
constexpr const char* kUseOn = "Hold to turn on: Let your phones use this computer";
constexpr const char* kLockOn = "Hold to turn on: Phones may type while this computer is locked";
constexpr const char* kPairHold = "Pair a phone";
constexpr const char* kCode = "Pairing code";
constexpr const char* kConfirm = "Hold to confirm";
// The phone sends this label when it pairs, and the room's sentences below spell it out again as
// "Pixel 8", so a change here has to be made in those texts too.
constexpr const char* kLabel = "Pixel 8";

class PhoneEndToEnd : public quiv::apptest::FaceRig {
 protected:
  // Returns the daemon's state object, or a null json when the reply is not an object or has no
  // result.
  json State() {
    json s = FaceCall("wb.state");
    return s.is_object() && s.contains("result") ? s["result"] : json();
  }
  // A result without a devices list gives an empty array, so a count of 0 needs no special case.
  json Devices() {
    json d = FaceCall("wb.devices.list");
    return d.is_object() && d.contains("result") ? d["result"].value("devices", json::array()) : json();
  }
  Query Rooms(std::string role, std::string name) {
    return {.window = kRoomsWindow, .role = std::move(role), .name = std::move(name)};
  }
  Query RoomsText(std::string text) { return {.window = kRoomsWindow, .contains = std::move(text)}; }

  // Set while Launch sets up the cloud and read again when the scripted phone is built, so that
  // the daemon and the phone meet on the same relay.
  std::string relay_;
};

// The blocks are one story and share one app: each starts from the switches, pairing and window
// the one before it left, so they can't be reordered or run alone. ASSERT guards what later steps
// need; EXPECT lets the run go on and report more.
TEST_F(PhoneEndToEnd, APersonTurnsPhoneUseOnPairsAPhoneByItsCodeAndEmojiAndRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(Launch({.cloud = [this](quiv::testcloud::Cloud& c) {
    // The phone link goes to the test cloud's relay; the workbench runs with the real tmux.
    relay_ = c.Url("relay", true) + "/ws";
    // The relay's address comes from the cloud object, so these arguments can only be filled in
    // inside this callback.
    opts_.daemon_args = {"--wb-relay-url", relay_, "--wb-tmux", "/usr/bin/tmux"};
  }}));
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Open your rooms"})) << Why();
  ASSERT_TRUE(Wait(Rooms("landmark", "Rooms"))) << Why(kRoomsWindow);
  ASSERT_TRUE(ClickOn(Rooms("push button", "Phone"))) << Why(kRoomsWindow);
  ASSERT_TRUE(Wait(RoomsText("Let your phones use this computer"))) << Why(kRoomsWindow);
  // The default given to value() is the opposite of what is expected, here and in the checks
  // below, so a reply without the key fails instead of passing by luck.
  ASSERT_EQ(State().value("enabled", true), false) << State().dump();
  // A window can be in the accessibility tree and still be blank on the screen; the ink measured
  // in the picture shows that it was painted.
  EXPECT_GE(Shoot("phone-01-room", WindowOf(kRoomsWindow)), kPaintedInk);
  {
    SCOPED_TRACE("nothing paired: pairing leads, and nothing speaks of a phone that isn't there");
    auto pair = Wait(Rooms("push button", kPairHold));
    auto use = Wait(Rooms("push button", kUseOn));
    ASSERT_TRUE(pair && use) << Why(kRoomsWindow);
    // Screen y grows downwards, so the smaller y is the button higher up.
    EXPECT_LT(pair->box.y, use->box.y) << Why(kRoomsWindow);
    EXPECT_FALSE(look_->Find(RoomsText("Your phone sees this computer"))) << Why(kRoomsWindow);
  }

  {
    SCOPED_TRACE("phone use on by a real hold; a short press does nothing");
    const Query on = Rooms("push button", kUseOn);
    ASSERT_TRUE(HoldOn(on, 200ms)) << Why(kRoomsWindow);
    // Nothing is meant to happen, so there is no event to wait for; the pause gives a wrongly
    // accepted press time to reach the daemon before the state is read.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(State().value("enabled", true), false) << "a 200 ms press switched phone use on";
    ASSERT_TRUE(HoldOn(on, 900ms)) << Why(kRoomsWindow);
    EXPECT_TRUE(Until([&] { return State().value("enabled", false); }, 20s))
        << State().dump() << Why(kRoomsWindow);
    EXPECT_TRUE(Wait(Rooms("push button", "Turn off"))) << Why(kRoomsWindow);
    EXPECT_GE(Shoot("phone-02-phone-use-on", WindowOf(kRoomsWindow)), kPaintedInk);
  }
  {
    SCOPED_TRACE("typing while locked: on by a hold with its own subject, off again by a click");
    ASSERT_TRUE(HoldOn(Rooms("push button", kLockOn), 900ms)) << Why(kRoomsWindow);
    EXPECT_TRUE(Until([&] { return State().value("drive_while_locked", false); }, 20s)) << State().dump();
    std::vector<quiv::testing::Element> offs;
    // Phone use already shows one "Turn off", so the second appears only once the lock switch is
    // on. The assignment inside the condition leaves the last list found in offs for the click
    // below.
    ASSERT_TRUE(
        Until([&] { return (offs = look_->FindAll(Rooms("push button", "Turn off"))).size() == 2; }, 10s))
        << Why(kRoomsWindow);
    // Both buttons have the same name, so a query can't tell them apart; the lock switch is taken
    // as the second in the list. The check that phone use is still on catches a click on the wrong
    // one.
    input_->Click(offs[1].box.CentreX(), offs[1].box.CentreY());
    EXPECT_TRUE(Until([&] { return !State().value("drive_while_locked", true); }, 20s)) << State().dump();
    EXPECT_EQ(State().value("enabled", false), true) << "turning the lock switch off touched phone use";
  }

  quiv::phonekit::ScriptedPhone phone({"--relay", relay_, "--ca", (root_ / "ca.pem").string(), "--token",
                                       cloud_->state().IssueSession(user_)});
  ASSERT_EQ(phone.Call({{"cmd", "connect"}})["ok"], true);
  // Kept outside the block because later blocks compare them with what the computer shows and
  // stores.
  std::vector<std::string> emoji;
  std::string device;
  {
    SCOPED_TRACE("the scripted phone pairs from the code on the screen");
    ASSERT_TRUE(HoldOn(Rooms("push button", kPairHold), 900ms)) << Why(kRoomsWindow);
    auto code = Wait(Rooms("image", kCode), 30s);
    ASSERT_TRUE(code) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait(RoomsText("Scan this with the Quivlets app on your phone"))) << Why(kRoomsWindow);
    EXPECT_GE(Shoot("phone-03-pairing-code", code->box), kPaintedInk);
    const std::string shot = ShotPath("phone-03-pairing-code").string();
    json seen = phone.Call({{"cmd", "scan"}, {"png", shot}});
    ASSERT_EQ(seen["ok"], true) << seen.dump();
    ASSERT_EQ(seen["pairing"], true) << "no pairing code read off the screen: " << seen.dump();
    // The code zbar found is the one the room drew, where it drew it.
    const auto& at = seen["at"];
    // The four numbers are left, top, width and height, compared directly with the box on the
    // screen, with 2 pixels of slack on each side. For a box at x 100 and 200 wide, the code must
    // lie between 98 and 302.
    EXPECT_GE(at[0].get<int>(), code->box.x - 2);
    EXPECT_GE(at[1].get<int>(), code->box.y - 2);
    EXPECT_LE(at[0].get<int>() + at[2].get<int>(), code->box.x + code->box.w + 2);
    EXPECT_LE(at[1].get<int>() + at[3].get<int>(), code->box.y + code->box.h + 2);

    json paired = phone.Call(
        {{"cmd", "pair"}, {"png", shot}, {"label", kLabel}, {"platform", "android"}, {"atom", user_}});
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    device = paired["device"];
    for (const auto& e : paired["emoji"]) emoji.push_back(e);
    // An empty list would make the comparison with the room's emoji pass with nothing shown.
    ASSERT_EQ(emoji.size(), 4u);
  }
  {
    SCOPED_TRACE("both screens show the same four emoji; a short press does not confirm, a hold does");
    EXPECT_TRUE(Wait(RoomsText("Pixel 8 (Android) scanned the code"), 20s)) << Why(kRoomsWindow);
    ASSERT_TRUE(Wait(Rooms("list", "The four emoji"), 20s)) << Why(kRoomsWindow);
    auto items = look_->FindAll({.window = kRoomsWindow, .role = "list item"});
    std::vector<std::string> shown;
    // Goes through the phone's emoji and keeps those found in some list item, by name or by text.
    // With one missing, shown has three entries and differs from emoji; the break keeps a second
    // matching item from adding the same one twice.
    for (const auto& e : emoji) {
      for (const auto& it : items)
        if (it.name == e || it.text == e) {
          shown.push_back(e);
          break;
        }
    }
    EXPECT_EQ(shown, emoji) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait(RoomsText("Do these four match your phone?"))) << Why(kRoomsWindow);
    EXPECT_GE(Shoot("phone-04-four-emoji", WindowOf(kRoomsWindow)), kPaintedInk);

    // The phone agrees first and doesn't wait for the outcome, since the computer's own
    // confirmation comes only with the hold below; the recv after it collects the answer. With the
    // phone's yes already given, only the computer's side holds the pairing back during the short
    // press.
    ASSERT_EQ(phone.Call({{"cmd", "pair_sas"}, {"ok", true}, {"wait", false}})["ok"], true);
    const Query confirm = Rooms("push button", kConfirm);
    ASSERT_TRUE(HoldOn(confirm, 200ms)) << Why(kRoomsWindow);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Devices().size(), 0u) << "a 200 ms press confirmed the pairing";
    ASSERT_TRUE(HoldOn(confirm, 900ms)) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait(RoomsText("Paired with Pixel 8. Phone use is on."), 30s)) << Why(kRoomsWindow);
    json got = phone.Call({{"cmd", "recv"}, {"t", "pair.confirmed"}, {"timeout", 10}});
    EXPECT_EQ(got["ok"], true) << got.dump();
    EXPECT_TRUE(Until([&] { return Devices().size() == 1; }, 10s)) << Devices().dump();
    // The computer must list the same device id that the phone was given when it paired.
    EXPECT_EQ(Devices()[0].value("device_id", ""), device);
    EXPECT_GE(Shoot("phone-05-paired", WindowOf(kRoomsWindow)), kPaintedInk);
    ASSERT_TRUE(ClickOn(Rooms("push button", "Done"))) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait(RoomsText("Can type and answer"))) << Why(kRoomsWindow);
  }
  {
    SCOPED_TRACE("while the phone is attached both windows say so, and nothing closes it");
    json ready = phone.Call({{"cmd", "attach"}, {"scope", "drive"}});
    ASSERT_EQ(ready["ready"], "drive") << ready.dump();
    const std::string banner = "Pixel 8 is connected and can type in your sessions";
    EXPECT_TRUE(Wait({.window = kRoomsWindow, .contains = banner}, 20s)) << Why(kRoomsWindow);
    // The panel says it in its chip for the phone.
    EXPECT_TRUE(Wait({.window = kPanelWindow, .contains = "Pixel 8 can type"}, 20s)) << Why(kPanelWindow);
    EXPECT_GE(Shoot("phone-06-connected", WindowOf(kRoomsWindow)), kPaintedInk);
  }
  {
    SCOPED_TRACE("the phone removed after the room asked once");
    ASSERT_TRUE(ClickOn(Rooms("push button", "Remove"))) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait(RoomsText("Remove Pixel 8? It can't reach this computer until you pair it again.")))
        << Why(kRoomsWindow);
    ASSERT_TRUE(ClickOn(Rooms("push button", "Remove phone"))) << Why(kRoomsWindow);
    EXPECT_TRUE(Wait(RoomsText("No phone is paired with this computer."), 20s)) << Why(kRoomsWindow);
    EXPECT_TRUE(Until([&] { return Devices().empty(); }, 10s)) << Devices().dump();
    // The scripted phone never detaches by itself here, so the banner can only go because of the
    // removal.
    EXPECT_TRUE(look_->WaitGone({.window = kRoomsWindow, .contains = "is connected and can"}, 20s))
        << Why(kRoomsWindow);
    EXPECT_GE(Shoot("phone-07-removed", WindowOf(kRoomsWindow)), kPaintedInk);
  }
  {
    SCOPED_TRACE("the rest of the room: what the Companion may reach and the activity");
    auto title = Wait(Rooms("heading", "Phone"));
    ASSERT_TRUE(title) << Why(kRoomsWindow);
    // The heading is no control, so clicking it changes nothing in the room but puts the pointer
    // and keyboard there, ready for End to bring the bottom of the page into view.
    input_->Click(title->box.CentreX(), title->box.CentreY());
    ASSERT_TRUE(input_->Key("End"));
    EXPECT_TRUE(Wait(Rooms("list", "Activity"))) << Why(kRoomsWindow);
    EXPECT_GE(Shoot("phone-08-reach-and-activity", WindowOf(kRoomsWindow)), kPaintedInk);
  }
}

}  // namespace
