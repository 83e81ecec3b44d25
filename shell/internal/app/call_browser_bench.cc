// A call through the real app with a friend on a browser's WebRTC stack (call_browser_rig.h), each
// figure against its floor in the same run, in one app start:
//   mouth to ear, laptop to phone: bursts of 1 kHz played into the microphone's sink, their onsets
//     in its monitor's recording against their onsets at the friend's ear;
//   mouth to ear, phone to laptop: bursts of the friend's tone against their onsets in the
//     speaker's recording;
//   the floor: a call between two peer connections of the friend's own page over loopback, bursts
//     each way, the same detector at each end.
// Medians of 10 bursts; goal at most 1.3 times the floor each way. Beside them, each burst's delay
// beside the floor's, the gaps in the friend's steady tone at the speakers (an underrun of the
// speakers' ring), the share of this computer's samples the friend's receiver concealed over the
// bursts and how long its jitter buffer held them, each beside the floor's.
// The recordings are timed by their data's arrival on the Unix clock, as the page's ear is (see
// call_pulse.h's Recorder); the two ways' sum is printed too.
//
// Run as root on a machine with Xvfb and Chromium, as `make bench` does; it prints the figures, a
// missed goal as MISSED, and fails only when a figure cannot be taken at all.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/call_browser_rig.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using quiv::apptest::kCallWindow;
using quiv::apptest::kFriend;
using quiv::apptest::NowMs;

constexpr int kBursts = 10;
constexpr int kOnMs = 200;
constexpr int kPeriodMs = 800;
constexpr int kBurstHz = 1000;
constexpr double kGoal = 1.3;

// Each mouth onset against the first ear onset after it (within a period), median in ms (d holds
// them all, in order); -1 when fewer than half the bursts were heard.
double MedianDelay(const std::vector<int64_t>& mouth, const std::vector<int64_t>& ear,
                   std::vector<double>& d) {
  for (int64_t m : mouth) {
    auto it = std::lower_bound(ear.begin(), ear.end(), m);
    if (it != ear.end() && *it - m < kPeriodMs) d.push_back(static_cast<double>(*it - m));
  }
  if (d.size() * 2 < mouth.size() || d.empty()) return -1;
  std::sort(d.begin(), d.end());
  return d[d.size() / 2];
}

std::vector<int64_t> Times(const json& a) {
  std::vector<int64_t> out;
  if (a.is_array())
    for (const auto& v : a) out.push_back(static_cast<int64_t>(v.get<double>()));
  return out;
}

void Say(const char* what, double app, double floor) {
  const double ratio = floor > 0 ? app / floor : 0;
  std::printf(
      "call, %s: %.0f ms through the app, %.0f ms browser to browser: ratio %.2f (goal <= %.1f): %s\n", what,
      app, floor, ratio, kGoal, ratio > kGoal ? "MISSED" : "met");
}

class CallBench : public quiv::apptest::BrowserCallRig {};

TEST_F(CallBench, MouthToEarEachWayAgainstTwoBrowsers) {
  if (!HaveChromium()) GTEST_SKIP() << "no Chromium";
  ASSERT_NO_FATAL_FAILURE(LaunchWithPhone());
  quiv::callpeer::CallPhone& phone = *phone_;

  const json floor = phone.Call({{"cmd", "floor"}, {"n", kBursts}}, 60s);
  ASSERT_TRUE(floor.value("ok", false)) << floor.dump();

  ASSERT_TRUE(phone.Call({{"cmd", "ring"}}).value("ok", false));
  ASSERT_TRUE(Shows(std::string(kFriend) + " is calling you")) << Why(kCallWindow);
  ASSERT_TRUE(Press("Accept")) << Why(kCallWindow);
  ASSERT_TRUE(PhoneWait(phone, "connected", 30000).value("ok", false)) << CallLines();
  ASSERT_NO_FATAL_FAILURE(SoundBothWays(phone, NowMs()));
  std::this_thread::sleep_for(2s);  // past the first seconds' adaptation at both ends

  // Laptop to phone.
  const json s0 = phone.Call({{"cmd", "stats"}});
  const int64_t from = NowMs();
  ASSERT_TRUE(pulse_.PlayBursts(kBurstHz, kBursts, kOnMs, kPeriodMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(kBursts * kPeriodMs + 1000));
  const json s1 = phone.Call({{"cmd", "stats"}});
  // The friend's tone played on throughout: an underrun of the speakers' short ring shows as a gap.
  const int gaps = pulse_.SpeakerGaps(from, from + kBursts * kPeriodMs, 2);
  const auto mouth = pulse_.Onsets(true, kBurstHz, from);
  const json heard = phone.Call({{"cmd", "onsets"}, {"hz", kBurstHz}, {"since_ms", from}});
  std::vector<double> d_phone, d_laptop;
  const double to_phone = MedianDelay(mouth, Times(heard["at"]), d_phone);

  // Phone to laptop: the friend's tone in bursts.
  phone.Call({{"cmd", "tone"}, {"hz", 0}});
  std::this_thread::sleep_for(500ms);
  const json sent = phone.Call(
      {{"cmd", "bursts"}, {"hz", kBurstHz}, {"n", kBursts}, {"on_ms", kOnMs}, {"period_ms", kPeriodMs}}, 60s);
  std::this_thread::sleep_for(1s);
  const auto at_speaker =
      pulse_.Onsets(false, kBurstHz, Times(sent["at"]).empty() ? from : Times(sent["at"])[0] - 10);
  const double to_laptop = MedianDelay(Times(sent["at"]), at_speaker, d_laptop);

  ASSERT_GT(to_phone, 0) << "mouth " << mouth.size() << " onsets, ear " << heard.dump();
  ASSERT_GT(to_laptop, 0) << "sent " << sent.dump() << ", speaker " << at_speaker.size() << " onsets";
  const double floor_to_phone = floor.value("a_to_b_ms", -1.0),
               floor_to_laptop = floor.value("b_to_a_ms", -1.0);
  Say("mouth to ear, laptop to phone", to_phone, floor_to_phone);
  Say("mouth to ear, phone to laptop", to_laptop, floor_to_laptop);
  Say("mouth to ear, both ways together", to_phone + to_laptop, floor_to_phone + floor_to_laptop);
  auto list = [](const std::vector<double>& d) {
    std::string out;
    for (double v : d) out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(v));
    return out;
  };
  auto floor_list = [&](int k) {
    std::vector<double> d;
    if (floor["delays"].is_array() && floor["delays"].size() > static_cast<size_t>(k))
      for (const auto& v : floor["delays"][k]) d.push_back(v.get<double>());
    std::sort(d.begin(), d.end());
    return list(d);
  };
  std::printf("call: each burst's delay (ms), laptop to phone: %s; browser to browser %s\n",
              list(d_phone).c_str(), floor_list(0).c_str());
  std::printf("call: each burst's delay (ms), phone to laptop: %s; browser to browser %s\n",
              list(d_laptop).c_str(), floor_list(1).c_str());
  std::printf("call: the friend's steady tone at the speakers over %d s: %d gaps of 2 ms or more\n",
              kBursts * kPeriodMs / 1000, gaps);
  const double total =
      s1["in"].value("totalSamplesReceived", 0.0) - s0["in"].value("totalSamplesReceived", 0.0);
  const double concealed = s1["in"].value("concealedSamples", 0.0) - s0["in"].value("concealedSamples", 0.0);
  std::printf(
      "call: the friend's receiver concealed %.2f %% of this computer's samples; browser to browser %.2f "
      "%%\n",
      total > 0 ? 100 * concealed / total : -1.0,
      floor["concealed"].is_array() && !floor["concealed"].empty() ? 100 * floor["concealed"][0].get<double>()
                                                                   : -1.0);
  // Where the friend's receiver holds this computer's sound: its jitter buffer, as it stands.
  const double jb = s1["in"].value("jitterBufferDelay", 0.0) - s0["in"].value("jitterBufferDelay", 0.0);
  const double jbn =
      s1["in"].value("jitterBufferEmittedCount", 0.0) - s0["in"].value("jitterBufferEmittedCount", 0.0);
  std::printf(
      "call: the friend's jitter buffer held this computer's sound %.0f ms on average over the bursts; "
      "browser to browser %.0f ms\n",
      jbn > 0 ? 1000 * jb / jbn : -1.0,
      floor["held"].is_array() && !floor["held"].empty() ? floor["held"][0].get<double>() : -1.0);
  // How evenly this computer's packets came: the friend's receiver's interarrival jitter (RFC 3550)
  // after the bursts, which its jitter buffer grows on.
  std::printf(
      "call: the friend's receiver read this computer's packets' interarrival jitter as %.1f ms; "
      "browser to browser %.1f ms\n",
      s1["in"].contains("jitter") ? 1000 * s1["in"]["jitter"].get<double>() : -1.0,
      floor["jitter"].is_array() && !floor["jitter"].empty() ? floor["jitter"][0].get<double>() : -1.0);
  // The app's playout delay as it moved over the call (its log's lines).
  {
    std::istringstream in(Log());
    std::string line;
    while (std::getline(in, line))
      if (line.find("the friend's sound is held") != std::string::npos ||
          line.find("did not pass its latency on") != std::string::npos)
        std::printf("call: %s\n", line.substr(std::min(line.find("callrtc:"), line.size())).c_str());
  }
  ASSERT_TRUE(Press("End call")) << Why(kCallWindow);
}

}  // namespace
