// Calls in the real app with a friend whose phone runs the WebRTC stack browsers share
// (call_browser_rig.h: Debian's Chromium headless as the friend's media, a WebAudio tone as its
// mouth, a tone detector and getStats as its ear, its signals sealed by the phone itself). One app
// start: a ring answered and a call placed. In each, the friend's receiver conceals at most 2 % of
// three seconds of this computer's tone; the RTP timestamps read on the loopback device step 960 in
// every packet; the packets lost that this computer's receiver reports are never negative. In the
// first, the first call with this friend shows the key line, and the friend's restartIce() offer is
// answered with new credentials and the sound goes on after it.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/call_browser_rig.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kCallWindow;
using quiv::apptest::kFriend;
using quiv::apptest::kMicHz;
using quiv::apptest::NowMs;

class CallWithABrowser : public quiv::apptest::BrowserCallRig {
 protected:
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
};

TEST_F(CallWithABrowser, AFriendOnABrowserHearsTheCallWholeThroughARestart) {
  if (!HaveChromium()) GTEST_SKIP() << "no Chromium";
  ASSERT_NO_FATAL_FAILURE(LaunchWithPhone());
  quiv::callpeer::CallPhone& phone = *phone_;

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
