// The service away and back, through the real app (face_rig.h) in one app start, each round against
// its floor in the same run: the daemon stopped for 9 s, then started again. The floor is the moment
// a raw client (dialling the socket's folder in a loop from before the start) first says hello
// successfully on the new socket; the figure is the moment the panel's banner has left the
// accessibility tree. Five rounds, medians; goal: the banner gone at most 1000 ms after the floor.
//
// Run as root on a machine with Xvfb, as `make bench` does; it prints the figures, a missed goal as
// MISSED, and fails only when a figure cannot be taken at all.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/face_rig.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kPanel = "Companion";
constexpr const char* kDown = "Quivlets on this computer is not answering. Trying again…";
constexpr int kRounds = 5;
constexpr auto kAway = 9s;
constexpr double kGoalMs = 1000;

double MsSince(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

class ReconnectBench : public quiv::apptest::FaceRig {};

TEST_F(ReconnectBench, BannerGoneAfterTheFirstHello) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(WaitReady());
  const std::string dir = std::filesystem::path(socket_).parent_path().string();
  const quiv::testing::Query banner{.window = kPanel, .contains = kDown};
  ASSERT_TRUE(look_->WaitGone(banner, 30s)) << Why(kPanel);
  std::vector<double> extra, hello;
  for (int round = 0; round < kRounds; ++round) {
    cli_.reset();
    ASSERT_EQ(daemon_.Stop(SIGTERM), 0);
    ASSERT_TRUE(Wait(banner, 30s)) << Why(kPanel);
    std::this_thread::sleep_for(kAway);
    // The raw client: dials until its first hello is answered.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> hello_at{0};
    const auto t0 = Steady::now();
    std::thread dial([&] {
      while (!stop.load()) {
        auto c =
            quiv::nodeclient::Connect(quiv::base::Context::WithTimeout(quiv::base::Context::Background(), 2s),
                                      quiv::nodeclient::OptionsForDir(dir, "cli", "bench"));
        if (c) {
          hello_at = (Steady::now() - t0).count();
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::optional<Steady::time_point> gone;
    const auto limit = Steady::now() + 30s;
    while (!gone && Steady::now() < limit) {
      if (!look_->Find(banner))
        gone = Steady::now();
      else
        std::this_thread::sleep_for(5ms);
    }
    stop = true;
    dial.join();
    ASSERT_TRUE(gone) << "the banner stayed\n" << Why(kPanel) << Log();
    ASSERT_NE(hello_at.load(), 0) << "the raw client never said hello";
    const auto first = t0 + Steady::duration(hello_at.load());
    extra.push_back(MsSince(first, *gone));
    hello.push_back(MsSince(t0, first));
    std::printf("round %d: first hello %.0f ms after the start, the banner gone %.0f ms after it\n",
                round + 1, hello.back(), extra.back());
  }
  const double e = Median(extra);
  std::printf(
      "reconnect: the floor (a raw client's first hello on the new socket) %.0f ms after the start, median "
      "of %d\n",
      Median(hello), kRounds);
  std::printf(
      "the panel's banner gone after the service's first hello: extra %.0f ms (goal at most %.0f ms): %s\n",
      e, kGoalMs, e <= kGoalMs ? "met" : "MISSED");
}

}  // namespace
