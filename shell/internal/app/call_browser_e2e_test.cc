// Calls in the real app with a friend whose phone runs the WebRTC stack browsers share: the phone is
// testing/callpeer/chromephone.py, Debian's Chromium headless driven over its DevTools protocol (a
// peer connection, a WebAudio tone as its mouth, a tone detector and getStats as its ear), its
// signals sealed by the phone itself. The sound runs through a private PulseAudio as in call_e2e.
// One app start: a ring answered and a call placed. In each, the friend's receiver conceals at most
// 2 % of three seconds of this computer's tone; the RTP timestamps read on the loopback device step
// 960 in every packet; the packets lost that this computer's receiver reports are never negative.
// In the first, the first call with this friend shows the key line, and the friend's restartIce()
// offer is answered with new credentials and the sound goes on after it.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/call_pulse.h"
#include "internal/app/face_rig.h"
#include "testing/callpeer/callphone.h"
#include "testing/cloud/social.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::At;
using quiv::apptest::kMicHz;
using quiv::apptest::KnownKey;
using quiv::apptest::NowMs;
using quiv::apptest::Unhex;

constexpr const char* kCallWindow = "Quivlets";
constexpr const char* kFriend = "Bea";
constexpr const char* kFriendId = "7";
constexpr int kPhoneHz = 660;

class CallWithABrowser : public quiv::apptest::FaceRig {
 protected:
  json Control(const std::string& path, const json& body) {
    const std::filesystem::path f = root_ / "control-body.json";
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
  json PhoneWait(quiv::callpeer::CallPhone& phone, const std::string& what, int ms = 20000) {
    return phone.Call({{"cmd", "wait"}, {"for", what}, {"timeout_ms", ms}},
                      std::chrono::milliseconds(ms + 10000));
  }
  std::string CallLines() {
    std::istringstream in(Log() + "\n" + quiv::apptest::Slurp(root_ / "daemon.err"));
    std::string line, out;
    while (std::getline(in, line))
      if (line.find("call") != std::string::npos || line.find("rtc") != std::string::npos) out += line + "\n";
    return out;
  }
  void SoundBothWays(quiv::callpeer::CallPhone& phone, int64_t from) {
    EXPECT_TRUE(Until([&] { return phone.Heard(kMicHz, from) >= 1000; }, 20s))
        << "the phone heard " << phone.Heard(kMicHz, from) << " ms of this computer's microphone\n"
        << phone.Call({{"cmd", "state"}}).dump() << "\n"
        << CallLines();
    EXPECT_TRUE(Until([&] { return pulse_.SpeakerHeard(kPhoneHz, from) >= 1000; }, 20s))
        << "the speaker carried " << pulse_.SpeakerHeard(kPhoneHz, from) << " ms of the phone\n"
        << CallLines();
  }
  // Three seconds of the call as the friend's browser has it: the share of this computer's samples
  // its receiver concealed, the RTP timestamps of this computer's stream on the wire, and the losses
  // in both directions.
  void HeardWhole(quiv::callpeer::CallPhone& phone, const std::string& which) {
    const json s0 = phone.Call({{"cmd", "stats"}});
    ASSERT_TRUE(s0.value("ok", false)) << s0.dump();
    const uint64_t ssrc = s0["in"].value("ssrc", uint64_t{0});
    ASSERT_NE(ssrc, 0u) << s0.dump();
    const json wire = phone.Call({{"cmd", "sniff"}, {"ssrc", ssrc}, {"ms", 3000}}, 20s);
    const json s1 = phone.Call({{"cmd", "stats"}});
    ASSERT_TRUE(wire.value("ok", false)) << wire.dump();
    const double total =
        s1["in"].value("totalSamplesReceived", 0.0) - s0["in"].value("totalSamplesReceived", 0.0);
    const double concealed =
        s1["in"].value("concealedSamples", 0.0) - s0["in"].value("concealedSamples", 0.0);
    ASSERT_GT(total, 48000 * 2) << s1.dump();
    const double share = concealed / total;
    std::printf(
        "call_browser_e2e: %s: the friend's receiver concealed %.2f %% of 3 s; %d packets on the wire\n",
        which.c_str(), 100 * share, wire.value("packets", 0));
    RecordProperty(which + "_concealed_percent", std::to_string(100 * share));
    EXPECT_LE(share, 0.02) << s1["in"].dump();
    EXPECT_GE(wire.value("packets", 0), 100) << wire.dump();
    EXPECT_EQ(wire["steps"], json({{"960", wire["steps"].value("960", 0)}}))
        << "every packet 960 samples on in RTP time: " << wire.dump();
    // This computer's receiver reports on the friend's stream (the browser's remote-inbound-rtp)
    // and the browser's own count of this computer's.
    ASSERT_TRUE(s1["remote_in"].contains("packetsLost")) << s1.dump();
    EXPECT_GE(s1["remote_in"]["packetsLost"].get<int64_t>(), 0) << s1["remote_in"].dump();
    EXPECT_GE(s1["in"].value("packetsLost", int64_t{-1}), 0) << s1["in"].dump();
  }

  quiv::apptest::Pulse pulse_;
  struct KeyDir {
    KeyDir() {
      char tmpl[] = "/tmp/quiv-call-key-XXXXXX";
      if (::mkdtemp(tmpl)) path = tmpl;
    }
    ~KeyDir() {
      if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::filesystem::path path;
  } keys_;
};

TEST_F(CallWithABrowser, AFriendOnABrowserHearsTheCallWholeThroughARestart) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium";
  ASSERT_TRUE(pulse_.Start()) << "no private PulseAudio";
  quiv::apptest::RigOptions o;
  o.account = quiv::apptest::UseKnownAccount;
  o.cloud = [this](quiv::testcloud::Cloud& c) {
    quiv::testcloud::SocialSocket::Sync s;
    s.sync_timestamp = 1767225600000;
    c.Social().SetSync(std::move(s));
    opts_.daemon_args.insert(opts_.daemon_args.end(), {"--socket-url", c.Url("social", true), "--key-file",
                                                       (keys_.path / "key.json").string()});
  };
  o.cloud_config.control_api = true;
  o.daemon_env = {"PULSE_SERVER=" + pulse_.Server()};
  o.app_env = {"PULSE_SERVER=" + pulse_.Server(), "QUIVLETS_RIG_CALL_IP=127.0.0.1"};
  ASSERT_NO_FATAL_FAILURE(Launch(std::move(o)));
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  ASSERT_NO_FATAL_FAILURE(Unlock());
  ASSERT_TRUE(Until([&] { return At(Call("status.get"), "/result/dm_link/state") == "open"; }, 30s))
      << Call("status.get").dump();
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
      .script = QUIV_CHROMEPHONE,
  });
  {
    auto ready = phone.Ready(60s);
    ASSERT_TRUE(ready.value("ok", false)) << ready.dump();
  }

  {
    SCOPED_TRACE("a ring answered");
    ASSERT_TRUE(phone.Call({{"cmd", "ring"}}).value("ok", false));
    ASSERT_TRUE(Shows(std::string(kFriend) + " is calling you")) << Why(kCallWindow);
    ASSERT_TRUE(Press("Accept")) << Why(kCallWindow);
    ASSERT_TRUE(PhoneWait(phone, "connected", 30000).value("ok", false))
        << phone.Call({{"cmd", "state"}}).dump() << "\n"
        << CallLines();
    ASSERT_NO_FATAL_FAILURE(SoundBothWays(phone, NowMs()));
    // The first call with this friend shows the key it was made with.
    EXPECT_TRUE(Wait({.window = kCallWindow, .contains = std::string(kFriend) + "'s key is checked"}, 10s))
        << Why(kCallWindow);
    ASSERT_NO_FATAL_FAILURE(HeardWhole(phone, "ring_answered"));
    EXPECT_GE(Shoot("call-browser-01-active", WindowOf(kCallWindow)), quiv::apptest::kPaintedInk);

    // The friend's phone changes networks: restartIce(). The answer carries new credentials, and
    // the sound goes on both ways after it.
    const json before = phone.Call({{"cmd", "stats"}});
    ASSERT_EQ(before["laptop_ice"].size(), 1u) << before.dump();
    ASSERT_TRUE(phone.Call({{"cmd", "restart"}}).value("ok", false));
    json after;
    ASSERT_TRUE(Until([&] {
      after = phone.Call({{"cmd", "stats"}});
      return after["laptop_ice"].size() >= 2;
    })) << after.dump()
        << CallLines();
    EXPECT_NE(after["laptop_ice"][1][0], before["laptop_ice"][0][0]) << "a new ice-ufrag";
    EXPECT_NE(after["laptop_ice"][1][1], before["laptop_ice"][0][1]) << "a new ice-pwd";
    std::this_thread::sleep_for(1s);  // the new checks run
    const int64_t restarted = NowMs();
    ASSERT_NO_FATAL_FAILURE(SoundBothWays(phone, restarted));
    EXPECT_EQ(phone.Call({{"cmd", "state"}}).value("media", ""), "connected");
    ASSERT_TRUE(Press("End call")) << Why(kCallWindow);
    ASSERT_TRUE(Shows("Call ended")) << Why(kCallWindow);
    EXPECT_TRUE(PhoneWait(phone, "ended").value("ok", false));
  }
  {
    SCOPED_TRACE("a call placed");
    ASSERT_TRUE(phone.Call({{"cmd", "expect"}}).value("ok", false));
    ASSERT_TRUE(Press("Call back")) << Why(kCallWindow);
    ASSERT_TRUE(phone.Call({{"cmd", "answer"}}).value("ok", false)) << Why(kCallWindow);
    ASSERT_TRUE(PhoneWait(phone, "connected", 30000).value("ok", false))
        << phone.Call({{"cmd", "state"}}).dump() << "\n"
        << CallLines();
    ASSERT_NO_FATAL_FAILURE(SoundBothWays(phone, NowMs()));
    ASSERT_NO_FATAL_FAILURE(HeardWhole(phone, "call_placed"));
    ASSERT_TRUE(Press("End call")) << Why(kCallWindow);
    ASSERT_TRUE(Shows("Call ended")) << Why(kCallWindow);
  }
  EXPECT_EQ(phone.Call({{"cmd", "state"}})["faults"], json::array())
      << "what the phone found wrong in the app's payloads";
}

}  // namespace
