// Calls in the real app, black-box, as a person holds them: the friend's phone is the call phone
// (testing/callpeer/callphone.py, its own webrtcbin graph and sealing) driven through the test
// cloud; the sound runs through a private PulseAudio whose null sink "feed" is the microphone (its
// monitor is the default source) and whose "speaker" is the default sink, read back by parecord.
// One app start: a ring shows its card (and rings at the speaker) and is acknowledged only after the
// card; Accept gives sound both ways; Mute silences this computer at the phone; End shows the ended
// view; "Call back" rings the phone and its answer gives sound both ways; "Call" in the friend's
// conversation in the rooms window hands the call to the call window, which places it, and the
// phone's answer gives sound both ways; a friend whose sealed description names another
// certificate never plays or sends a sound and the call ends with its sentence; a friend's new key
// shows the sheet, a 300 ms press trusts nothing and a 900 ms hold trusts it. A picture of each
// step is kept in face-shots/.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/call_pulse.h"
#include "internal/app/face_rig.h"
#include "testing/callpeer/callphone.h"
#include "testing/cloud/social.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::KnownKey;
using quiv::apptest::kPaintedInk;
using quiv::apptest::kPanelWindow;
using quiv::apptest::kRoomsWindow;
using quiv::apptest::Unhex;
using quiv::testing::Box;
using quiv::testing::Query;

// The call window's title, which the rooms window shares: the rooms window is open only while the
// call window is put away or above it.
constexpr const char* kCallWindow = "Quivlets";
constexpr const char* kFriend = "Bea";
constexpr const char* kFriendId = "7";
constexpr int kMicHz = quiv::apptest::kMicHz;  // what this computer's microphone hears ("feed")
constexpr int kPhoneHz = 660;                  // what the phone plays
using quiv::apptest::At;
using quiv::apptest::NowMs;
using quiv::apptest::Pulse;

class CallEndToEnd : public quiv::apptest::FaceRig {
 protected:
  // A control call of the test cloud: the body in a file, so that no text of it meets the shell.
  json Control(const std::string& path, const json& body) {
    const fs::path f = root_ / "control-body.json";
    std::ofstream(f, std::ios::trunc) << body.dump();
    FILE* p = ::popen(
        ("curl -s -X POST --data-binary @" + f.string() + " " + cloud_->Url("control") + path).c_str(), "r");
    std::string out;
    if (p) {
      char b[4096];
      while (size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
      ::pclose(p);
    }
    return json::parse(out, nullptr, false);
  }
  std::string CallState() { return At(Call("status.get"), "/result/call/state"); }
  // The account key handed over by the cloud's phone, until the daemon's key reads "unlocked".
  void Unlock() {
    json open = FaceCall("key.handoff.open", {{"label", "Desk"}});
    ASSERT_TRUE(open.contains("result")) << open.dump();
    json ok = Control("/phone/approve", {{"qr", open["result"]["qr"]},
                                         {"amk", quiv::base::Base64StdEncode(Unhex(KnownKey("amk")))}});
    ASSERT_TRUE(ok.value("ok", false)) << ok.dump();
    ASSERT_TRUE(Until([&] { return At(FaceCall("key.state"), "/result/key/state") == "unlocked"; }))
        << FaceCall("key.state").dump();
  }
  bool Shows(const std::string& name, std::chrono::milliseconds wait = 20s) {
    return Wait({.window = kCallWindow, .name = name}, wait).has_value();
  }
  bool Press(const std::string& button) {
    input_->RaiseWindow(kCallWindow);
    return ClickOn({.window = kCallWindow, .role = "push button", .name = button});
  }
  void Snap(const std::string& name) { EXPECT_GE(Shoot(name, WindowOf(kCallWindow)), kPaintedInk) << name; }
  // The phone's own word for a state it reached, waited for.
  json PhoneWait(quiv::callpeer::CallPhone& phone, const std::string& what, int ms = 20000) {
    return phone.Call({{"cmd", "wait"}, {"for", what}, {"timeout_ms", ms}},
                      std::chrono::milliseconds(ms + 10000));
  }
  // The app's and daemon's lines about calls, for a failure's message.
  std::string CallLines() {
    std::istringstream in(Log() + "\n" + quiv::apptest::Slurp(root_ / "daemon.err"));
    std::string line, out;
    while (std::getline(in, line))
      if (line.find("call") != std::string::npos || line.find("media") != std::string::npos ||
          line.find("rtc") != std::string::npos)
        out += line + "\n";
    return out;
  }
  // The sound both ways for two seconds from now: the phone hears this computer's microphone, the
  // speaker carries the phone's tone.
  void SoundBothWays(quiv::callpeer::CallPhone& phone) {
    ASSERT_TRUE(PhoneWait(phone, "connected", 30000).value("ok", false))
        << phone.Call({{"cmd", "state"}}).dump() << "\n"
        << CallLines();
    const int64_t from = NowMs();
    EXPECT_TRUE(Until([&] { return phone.Heard(kMicHz, from) >= 1000; }, 20s))
        << "the phone heard " << phone.Heard(kMicHz, from) << " ms of this computer's microphone";
    EXPECT_TRUE(Until([&] { return pulse_.SpeakerHeard(kPhoneHz, from) >= 1000; }, 20s))
        << "the speaker carried " << pulse_.SpeakerHeard(kPhoneHz, from) << " ms of the phone\n"
        << phone.Call({{"cmd", "state"}}).dump() << "\n"
        << CallLines();
  }

  Pulse pulse_;
  // The daemon's key file: its folder is made before the rig's own, which the daemon's flags must name.
  struct KeyDir {
    KeyDir() {
      char tmpl[] = "/tmp/quiv-call-key-XXXXXX";
      if (::mkdtemp(tmpl)) path = tmpl;
    }
    ~KeyDir() {
      if (!path.empty()) fs::remove_all(path);
    }
    fs::path path;
  } keys_;
};

TEST_F(CallEndToEnd, APersonAnswersHearsMutesHangsUpCallsBackAndTrustsANewKey) {
  ASSERT_TRUE(pulse_.Start()) << "no private PulseAudio";
  quiv::apptest::RigOptions o;
  // This computer's account key in these calls.
  o.account = quiv::apptest::UseKnownAccount;
  o.cloud = [this](quiv::testcloud::Cloud& c) {
    quiv::testcloud::SocialSocket::Sync s;
    s.sync_timestamp = 1767225600000;
    c.Social().SetSync(std::move(s));
    // The social link on the test cloud, and group calls on (their media server is never reached:
    // this computer only shows a group ring).
    opts_.daemon_args.insert(opts_.daemon_args.end(),
                             {"--socket-url", c.Url("social", true), "--rig-livekit", "wss://media.test:7880",
                              "--key-file", (keys_.path / "key.json").string()});
  };
  o.cloud_config.control_api = true;
  o.daemon_env = {"PULSE_SERVER=" + pulse_.Server()};
  o.app_env = {"PULSE_SERVER=" + pulse_.Server(), "QUIVLETS_RIG_CALL_IP=127.0.0.1"};
  ASSERT_NO_FATAL_FAILURE(Launch(std::move(o)));
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  ASSERT_NO_FATAL_FAILURE(Unlock());
  ASSERT_TRUE(Until([&] { return At(Call("status.get"), "/result/dm_link/state") == "open"; }, 30s))
      << Call("status.get").dump();

  // Bea is someone this account has talked with, so the daemon knows her name; her phone's own key
  // then replaces the one her thread was written with.
  ASSERT_TRUE(Control("/dm/peer", {{"atom", kFriendId}}).value("ok", false));
  ASSERT_TRUE(Control("/dm/thread",
                      {{"from", kFriendId},
                       {"to", user_},
                       {"name", kFriend},
                       {"last_ms", 1767225600000},
                       {"messages",
                        {{{"text", "call me?"}, {"message_id", "5001"}, {"timestamp", "1767225600000"}}}}})
                  .value("ok", false));
  quiv::callpeer::CallPhone phone(quiv::callpeer::CallPhoneOptions{
      .control = cloud_->Url("control"),
      .atom = kFriendId,
      .laptop = user_,
      .laptop_pub = quiv::base::Base64StdEncode(Unhex(KnownKey("pub"))),
      .hz = kPhoneHz,
  });
  {
    auto ready = phone.Ready();
    ASSERT_TRUE(ready.value("ok", false)) << ready.dump();
  }
  const std::string ring_text = std::string(kFriend) + " is calling you";

  {
    SCOPED_TRACE("a ring shows its card, rings at the speaker and is acknowledged after the card");
    const int64_t rung = NowMs();
    ASSERT_TRUE(phone.Call({{"cmd", "ring"}}).value("ok", false));
    ASSERT_TRUE(Shows(ring_text)) << Why(kCallWindow);
    EXPECT_TRUE(Wait({.window = kCallWindow, .role = "push button", .name = "Accept"})) << Why(kCallWindow);
    EXPECT_TRUE(Wait({.window = kCallWindow, .role = "push button", .name = "Decline"})) << Why(kCallWindow);
    EXPECT_TRUE(PhoneWait(phone, "verb:ring_ack").value("ok", false))
        << "the card was shown, so the ring is acknowledged";
    EXPECT_TRUE(Until(
        [&] { return pulse_.SpeakerHeard(440, rung) >= 400 && pulse_.SpeakerHeard(480, rung) >= 400; }, 20s))
        << "the ring tone at the speaker: " << pulse_.SpeakerHeard(440, rung) << " ms";
    Snap("call-01-ring");
  }
  {
    SCOPED_TRACE("Accept: the call is up with sound both ways");
    const int64_t accepted = NowMs();
    ASSERT_TRUE(Press("Accept")) << Why(kCallWindow);
    ASSERT_TRUE(Shows("End call")) << Why(kCallWindow);
    ASSERT_NO_FATAL_FAILURE(SoundBothWays(phone));
    // A figure to report, not a check: from the press on Accept to the friend's first tone at the
    // speaker, through the whole app (the recorder's clock is the test's within a few milliseconds).
    const int64_t first = pulse_.SpeakerFirst(kPhoneHz, accepted);
    std::printf("call_e2e: the friend's first tone at the speaker %lld ms after the press on Accept\n",
                static_cast<long long>(first));
    RecordProperty("first_tone_after_accept_ms", std::to_string(first));
    EXPECT_TRUE(Until([&] { return CallState() == "active"; })) << CallState();
    EXPECT_TRUE(Wait({.window = kCallWindow, .role = "timer", .contains = "0:"})) << Why(kCallWindow);
    EXPECT_TRUE(Wait({.window = kPanelWindow, .contains = std::string("On a call with ") + kFriend}))
        << Why(kPanelWindow);
    EXPECT_TRUE(Wait({.window = kPanelWindow, .role = "push button", .name = "Show"})) << Why(kPanelWindow);
    Snap("call-02-active");
  }
  {
    SCOPED_TRACE("Mute: the phone is told and hears nothing more");
    // Mute is a toggle: it says whether the microphone is off.
    input_->RaiseWindow(kCallWindow);
    ASSERT_TRUE(ClickOn({.window = kCallWindow, .role = "toggle button", .name = "Mute"}))
        << Why(kCallWindow);
    EXPECT_TRUE(Shows("Your microphone is off")) << Why(kCallWindow);
    EXPECT_TRUE(Until([&] {
      return phone.Call({{"cmd", "state"}})["peer_muted"] == true;
    })) << phone.Call({{"cmd", "state"}}).dump();
    std::this_thread::sleep_for(500ms);
    const int64_t quiet = NowMs();
    std::this_thread::sleep_for(2s);
    EXPECT_LE(phone.Heard(kMicHz, quiet), 100) << "a muted microphone reaches nobody";
    EXPECT_TRUE(Wait({.window = kCallWindow, .role = "toggle button", .name = "Unmute"})) << Why(kCallWindow);
    Snap("call-03-muted");
  }
  {
    SCOPED_TRACE("End call: the ended view");
    ASSERT_TRUE(Press("End call")) << Why(kCallWindow);
    ASSERT_TRUE(Shows("Call ended")) << Why(kCallWindow);
    EXPECT_TRUE(Shows("The call was hung up.")) << Why(kCallWindow);
    EXPECT_TRUE(Wait({.window = kCallWindow, .contains = "Lasted "})) << Why(kCallWindow);
    EXPECT_TRUE(PhoneWait(phone, "ended").value("ok", false));
    Snap("call-04-ended");
  }
  {
    SCOPED_TRACE("Call back rings the phone; its answer gives sound both ways");
    ASSERT_TRUE(phone.Call({{"cmd", "expect"}}).value("ok", false));
    ASSERT_TRUE(Press("Call back")) << Why(kCallWindow);
    EXPECT_TRUE(Shows(std::string("Calling ") + kFriend + "…")) << Why(kCallWindow);
    Snap("call-05-calling");
    ASSERT_TRUE(phone.Call({{"cmd", "answer"}}).value("ok", false)) << Why(kCallWindow);
    ASSERT_TRUE(Shows("End call")) << Why(kCallWindow);
    ASSERT_NO_FATAL_FAILURE(SoundBothWays(phone));
    Snap("call-06-called-back");
    ASSERT_TRUE(phone.Call({{"cmd", "end"}}).value("ok", false));
    ASSERT_TRUE(Shows("Call ended")) << Why(kCallWindow);
  }
  {
    SCOPED_TRACE(
        "Call in the friend's conversation: the call window places it; the answer gives sound both ways");
    // The call window is put away first, so that the rooms window is the only one of the title and
    // the call window the press brings up is drawn above it.
    ASSERT_TRUE(Press("Close")) << Why(kCallWindow);
    ASSERT_TRUE(Until([&] { return !input_->WindowBox(kCallWindow); }, 10s)) << Why();
    ASSERT_TRUE(ClickOn({.window = kPanelWindow, .role = "push button", .name = "Open your rooms"}))
        << Why(kPanelWindow);
    ASSERT_TRUE(ClickOn({.window = kRoomsWindow, .role = "push button", .contains = "People"}, 30s))
        << Why(kRoomsWindow);
    ASSERT_TRUE(ClickOn(
        {.window = kRoomsWindow, .role = "push button", .contains = std::string(kFriend) + ", "}, 30s))
        << Why(kRoomsWindow);
    ASSERT_TRUE(Wait({.window = kRoomsWindow, .contains = "call me?"}, 30s)) << Why(kRoomsWindow);
    const Query call{.window = kRoomsWindow, .role = "push button", .name = std::string("Call ") + kFriend};
    ASSERT_TRUE(Wait(call)) << Why(kRoomsWindow);
    const Box rooms = WindowOf(kRoomsWindow);
    EXPECT_GE(Shoot("call-07-conversation", rooms), kPaintedInk);
    ASSERT_TRUE(phone.Call({{"cmd", "expect"}}).value("ok", false));
    ASSERT_TRUE(ClickOn(call)) << Why(kRoomsWindow);
    // The window of the title on top is the call window now, not the rooms window.
    ASSERT_TRUE(Until([&] {
      auto top = input_->WindowBox(kCallWindow);
      return top && !(*top == rooms);
    })) << Why();
    EXPECT_TRUE(Shows(std::string("Calling ") + kFriend + "…")) << Why(kCallWindow);
    Snap("call-08-calling-from-conversation");
    // The phone answers only an invite that reached it.
    ASSERT_TRUE(phone.Call({{"cmd", "answer"}}).value("ok", false)) << Why(kCallWindow);
    ASSERT_TRUE(Shows("End call")) << Why(kCallWindow);
    ASSERT_NO_FATAL_FAILURE(SoundBothWays(phone));
    EXPECT_EQ(phone.Call({{"cmd", "state"}}).value("role", ""), "callee") << "this computer placed the call";
    Snap("call-09-called-from-conversation");
    ASSERT_TRUE(Press("End call")) << Why(kCallWindow);
    ASSERT_TRUE(Shows("Call ended")) << Why(kCallWindow);
    EXPECT_TRUE(PhoneWait(phone, "ended").value("ok", false));
    // Both windows put away again: the steps after this one know a single window of the title.
    ASSERT_TRUE(Press("Close")) << Why(kCallWindow);
    ASSERT_TRUE(Until([&] {
      auto top = input_->WindowBox(kCallWindow);
      return top && *top == rooms;
    })) << Why();
    ASSERT_TRUE(input_->CloseWindow(kRoomsWindow));
    ASSERT_TRUE(Until([&] { return !input_->WindowBox(kRoomsWindow); }, 10s)) << Why();
  }
  {
    SCOPED_TRACE(
        "a description naming another certificate: no sound either way, and the call ends saying why");
    ASSERT_TRUE(phone.Call({{"cmd", "tamper"}, {"what", "fingerprint"}}).value("ok", false));
    ASSERT_TRUE(phone.Call({{"cmd", "ring"}}).value("ok", false));
    ASSERT_TRUE(Shows(ring_text)) << Why(kCallWindow);
    const int64_t from = NowMs();
    ASSERT_TRUE(Press("Accept")) << Why(kCallWindow);
    const std::string why = std::string("The sound came from a device that isn't ") + kFriend +
                            "'s, so nothing was played or sent.";
    ASSERT_TRUE(Shows(why, 40s)) << Why(kCallWindow);
    EXPECT_LE(phone.Heard(kMicHz, from), 100) << "nothing of the microphone was sent";
    EXPECT_LE(pulse_.SpeakerHeard(kPhoneHz, from), 100) << "nothing of the phone was played";
    Snap("call-10-tampered");
    phone.Call({{"cmd", "end"}});
  }
  {
    SCOPED_TRACE("a new key: the sheet; a 300 ms press trusts nothing, a 900 ms hold trusts it");
    ASSERT_TRUE(Press("Close")) << Why(kCallWindow);
    ASSERT_TRUE(phone.Call({{"cmd", "rekey"}}).value("ok", false));
    ASSERT_TRUE(phone.Call({{"cmd", "ring"}}).value("ok", false));
    ASSERT_TRUE(Shows(ring_text)) << Why(kCallWindow);
    ASSERT_TRUE(Press("Accept")) << Why(kCallWindow);
    const std::string title = std::string(kFriend) + "'s key has changed";
    ASSERT_TRUE(Wait({.window = kCallWindow, .role = "dialog", .name = title})) << Why(kCallWindow);
    EXPECT_TRUE(Shows("Before")) << Why(kCallWindow);
    EXPECT_TRUE(Shows("Now")) << Why(kCallWindow);
    Snap("call-11-new-key");
    const Query hold{.window = kCallWindow, .role = "push button", .name = "Hold to trust the new key"};
    auto changed = [&] {
      const json pins = FaceCall("call.pins.list");
      if (!pins.is_object() || !pins.contains("result")) return false;
      for (const auto& p : pins["result"].value("pins", json::array()))
        if (p.value("peer_id", "") == kFriendId) return p.value("state", "") == "changed";
      return false;
    };
    ASSERT_TRUE(HoldOn(hold, 300ms)) << Why(kCallWindow);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(changed()) << "a 300 ms press trusts nothing";
    ASSERT_TRUE(HoldOn(hold, 900ms)) << Why(kCallWindow);
    EXPECT_TRUE(Shows(std::string("You trust ") + kFriend + "'s new key.")) << Why(kCallWindow);
    EXPECT_TRUE(Until([&] { return !changed(); })) << FaceCall("call.pins.list").dump();
    Snap("call-12-trusted");
    ASSERT_TRUE(Press("Close")) << Why(kCallWindow);
    ASSERT_TRUE(Press("Accept")) << Why(kCallWindow);
    EXPECT_TRUE(Shows("End call")) << Why(kCallWindow);
    EXPECT_TRUE(Until([&] { return CallState() == "connecting" || CallState() == "active"; })) << CallState();
    ASSERT_TRUE(Press("End call")) << Why(kCallWindow);
    EXPECT_TRUE(Shows("Call ended")) << Why(kCallWindow);
  }
  {
    SCOPED_TRACE("a group ring says to join on the phone and offers Dismiss alone");
    ASSERT_TRUE(Control("/rooms/room", {{"id", "900"},
                                        {"name", "Climbers"},
                                        {"user", user_},
                                        {"members", {{{"atom", user_}}, {{"atom", kFriendId}}}}})
                    .value("ok", false));
    ASSERT_TRUE(phone.Call({{"cmd", "ring"}, {"kind", "group"}, {"channel_id", "900"}}).value("ok", false));
    ASSERT_TRUE(Shows(std::string(kFriend) + " is calling Climbers")) << Why(kCallWindow);
    EXPECT_TRUE(Shows("Join on your phone: this computer can't join group calls yet.")) << Why(kCallWindow);
    EXPECT_TRUE(Wait({.window = kCallWindow, .role = "push button", .name = "Dismiss"})) << Why(kCallWindow);
    EXPECT_FALSE(look_->Find({.window = kCallWindow, .role = "push button", .name = "Accept"}))
        << Why(kCallWindow);
    Snap("call-13-group-ring");
    ASSERT_TRUE(Press("Dismiss")) << Why(kCallWindow);
    EXPECT_TRUE(Shows("No call right now")) << Why(kCallWindow);
    phone.Call({{"cmd", "end"}});
  }
  {
    SCOPED_TRACE("the panel says nothing of a call once it is over");
    EXPECT_FALSE(look_->Find({.window = kPanelWindow, .contains = "On a call with"})) << Why(kPanelWindow);
  }
  const std::string log = Log();
  for (const char* secret : {"a=fingerprint", "candidate:", "box-v1"})
    EXPECT_EQ(log.find(secret), std::string::npos) << "the app's log carries " << secret;
  EXPECT_EQ(phone.Call({{"cmd", "state"}})["faults"], json::array())
      << "what the phone found wrong in the app's payloads";
}

}  // namespace
