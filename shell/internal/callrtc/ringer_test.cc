// The ring: the WAVE reader's refusals, and the real loop written to a file the test reads back with
// a Goertzel detector: it rings on a ring, stops on the call's next state, stays silent when the ring
// asks for silence, ends by itself once the ring hold has no ring left, and falls silent at once when
// it ends while its graph's stop waits on the reaper.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/callrtc/holding_executor.h"
#include "internal/callrtc/ringer.h"

namespace quiv::callrtc {
namespace {

using namespace std::chrono_literals;

std::string Le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// A WAVE of `secs` seconds of 440 Hz at 48 kHz mono.
std::string ToneWav(double secs, uint16_t format = 1, uint16_t bits = 16) {
  std::string pcm;
  const int n = static_cast<int>(48000 * secs);
  for (int i = 0; i < n; ++i)
    pcm += Le(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0))), 2);
  std::string fmt = Le(format, 2) + Le(1, 2) + Le(48000, 4) + Le(96000, 4) + Le(2, 2) + Le(bits, 2);
  return "RIFF" + Le(36 + pcm.size(), 4) + "WAVE" + "fmt " + Le(16, 4) + fmt + "LIST" + Le(3, 4) + "abc" +
         std::string(1, '\0') + "data" + Le(pcm.size(), 4) + pcm;
}

TEST(Ring, ReadWavTakesPlainPcmOnly) {
  auto w = ReadWav(ToneWav(0.1));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->rate, 48000);
  EXPECT_EQ(w->channels, 1);
  EXPECT_EQ(w->pcm.size(), 4800u * 2);
  struct Row {
    std::string bytes, error;
  };
  const std::vector<Row> rows = {
      {"", "callrtc: the ring sound is not a WAVE file"},
      {"RIFF\x04\0\0\0WAVX", "callrtc: the ring sound is not a WAVE file"},
      {ToneWav(0.1, 3), "callrtc: the ring sound is not 16-bit PCM"},
      {ToneWav(0.1, 1, 8), "callrtc: the ring sound is not 16-bit PCM"},
      {ToneWav(0.1).substr(0, 200), "callrtc: the ring sound is cut short"},
      {ToneWav(0).substr(0, 36 + 12), "callrtc: the ring sound has no samples"},
  };
  for (const auto& r : rows) {
    auto got = ReadWav(r.bytes);
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().Text(), r.error);
  }
}

// Milliseconds of 440 Hz in a raw 48 kHz mono S16 file.
int HeardMs(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), {});
  int ms = 0;
  const double c = 2 * std::cos(2 * M_PI * 440 / 48000.0);
  for (size_t at = 0; at + 960 <= raw.size(); at += 960) {
    double s1 = 0, s2 = 0, e = 0;
    for (size_t i = 0; i < 480; ++i) {
      int16_t v;
      std::memcpy(&v, raw.data() + at + 2 * i, 2);
      const double x = v / 32768.0, s = x + c * s1 - s2;
      s2 = s1;
      s1 = s;
      e += x * x;
    }
    if (e > 1e-3 && s1 * s1 + s2 * s2 - c * s1 * s2 > 0.25 * e * 240) ms += 10;
  }
  return ms;
}

struct RingRig {
  std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("quiv-ring-" + std::to_string(::getpid()) + ".raw");
  std::atomic<bool> pending{true};
  std::shared_ptr<HoldingExecutor> reaper = std::make_shared<HoldingExecutor>();
  std::vector<std::string> logs;
  std::unique_ptr<Ringer> r;
  explicit RingRig(std::string wav) {
    Ringer::Config c;
    c.wav = std::move(wav);
    // Unbuffered, so the file holds what was played as it is played.
    c.sink =
        "audioconvert ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! filesink sync=true "
        "buffer-mode=unbuffered "
        "location=" +
        out.string();
    c.pending = [this] { return pending.load(); };
    c.log = [this](const std::string& l) { logs.push_back(l); };
    c.reaper = reaper;
    r = std::make_unique<Ringer>(std::move(c));
  }
  ~RingRig() {
    reaper->Release();
    r.reset();
    std::filesystem::remove(out);
  }
};

const std::string kRing = R"({"call_id":"AB-1","from":{"atom_id":"42","name":"Ada"},"media":"audio"})";

TEST(Ring, RingsUntilTheCallMovesOn) {
  RingRig g(ToneWav(0.3));
  g.r->OnEvent("call.incoming", kRing);
  EXPECT_TRUE(g.r->Ringing());
  // The live loop plays in real time: half a second of it (generous bound) holds the tone.
  for (int i = 0; i < 100 && HeardMs(g.out) < 300; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(HeardMs(g.out), 300);
  g.r->OnEvent("call.state", R"({"call_id":"ab-1","state":"ringing","role":"callee"})");
  EXPECT_TRUE(g.r->Ringing());
  g.r->OnEvent("call.state", R"({"call_id":"ab-1","state":"connecting","role":"callee"})");
  EXPECT_FALSE(g.r->Ringing());
  EXPECT_EQ(g.logs, (std::vector<std::string>{"callrtc: ringing", "callrtc: the ring stops"}));
}

TEST(Ring, SilencedRingsAndABuildWithoutTheSound) {
  RingRig g(ToneWav(0.3));
  g.r->OnEvent("call.incoming", R"({"call_id":"c1","silenced":true})");
  EXPECT_FALSE(g.r->Ringing());
  RingRig none("");
  none.r->OnEvent("call.incoming", kRing);
  none.r->OnEvent("call.incoming", R"({"call_id":"c2"})");
  EXPECT_FALSE(none.r->Ringing());
  EXPECT_EQ(none.logs,
            (std::vector<std::string>{"callrtc: this build has no ring sound (no face); rings are silent"}));
  // The link going down forgets the rings.
  g.r->OnEvent("call.incoming", kRing);
  EXPECT_TRUE(g.r->Ringing());
  g.r->Reset();
  EXPECT_FALSE(g.r->Ringing());
}

TEST(Ring, TheLoopEndsOnceTheRingHoldLetsGo) {
  RingRig g(ToneWav(0.1));
  g.r->OnEvent("call.incoming", kRing);
  g.pending = false;
  for (int i = 0; i < 100 && g.r->Ringing(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(g.r->Ringing());
  // A new ring starts a new loop.
  g.pending = true;
  g.r->OnEvent("call.incoming", R"({"call_id":"c3"})");
  EXPECT_TRUE(g.r->Ringing());
}

TEST(Ring, AnEndedRingFallsSilentAtOnceAndItsGraphStopsOnTheReaper) {
  RingRig g(ToneWav(0.3));
  g.r->OnEvent("call.incoming", kRing);
  for (int i = 0; i < 100 && HeardMs(g.out) < 300; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(HeardMs(g.out), 300);
  // Closing the speakers takes its time (the sound server may stall it): the event's thread, the
  // daemon link's reader, does not wait for it.
  g.reaper->Hold();
  g.r->OnEvent("call.state", R"({"call_id":"ab-1","state":"ended","role":"callee","reason":"declined"})");
  EXPECT_FALSE(g.r->Ringing());
  EXPECT_EQ(g.reaper->Waiting(), 1u) << "the graph's stop waits on the reaper";
  const int heard = HeardMs(g.out);
  // The graph still plays while its stop waits, and nothing more of the ring is heard: at most the
  // buffer already past the volume (a tenth of a second). A ring left playing would add 600 ms here.
  std::this_thread::sleep_for(600ms);
  EXPECT_LE(HeardMs(g.out), heard + 200);
  g.reaper->Release();
  EXPECT_EQ(g.reaper->Waiting(), 0u);
  // A new ring starts a new loop, and the ringer's close waits for nothing still stopping.
  g.r->OnEvent("call.incoming", R"({"call_id":"c4"})");
  EXPECT_TRUE(g.r->Ringing());
  g.r->Close();
  EXPECT_FALSE(g.r->Ringing());
  EXPECT_EQ(g.logs, (std::vector<std::string>{"callrtc: ringing", "callrtc: the ring stops",
                                              "callrtc: ringing", "callrtc: the ring stops"}));
}

}  // namespace
}  // namespace quiv::callrtc
