// The sound of the app's call tests: a private PulseAudio whose null sink "feed" is the microphone
// (its monitor is the default source, a tone of kMicHz played into it) and whose "speaker" is the
// default sink, recorded by parecord and searched for a tone.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/proc.h"

namespace quiv::apptest {

using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kBlock = 960;  // 20 ms
constexpr int kMicHz = 440;  // what this computer's microphone hears ("feed")

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text at a JSON pointer of an answer; "" where there is none (a refusal, a missing member).
inline std::string At(const nlohmann::json& j, const char* pointer) {
  const nlohmann::json::json_pointer p(pointer);
  if (!j.is_object() || !j.contains(p) || !j.at(p).is_string()) return "";
  return j.at(p).get<std::string>();
}

// How much of a 20 ms block is one tone: near 1 for a pure tone at hz, near 0 elsewhere.
inline bool Hears(const int16_t* s, int n, int hz) {
  const double k = 2.0 * std::cos(2.0 * M_PI * hz / kRate);
  double s1 = 0, s2 = 0, energy = 0;
  for (int i = 0; i < n; ++i) {
    const double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += static_cast<double>(s[i]) * s[i];
  }
  if (energy <= 0) return false;
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return power / (n * energy / 2.0) > 0.4 && std::sqrt(energy / n) > 300;
}

// A private PulseAudio with the two null sinks, a tone played into "feed" and "speaker" recorded.
class Pulse {
 public:
  ~Pulse() {
    bursts_.Stop(SIGTERM);
    mic_.Stop(SIGTERM);
    feed_.Stop(SIGTERM);
    rec_.Stop(SIGTERM);
    pa_.Stop(SIGTERM);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Start() {
    char tmpl[] = "/tmp/quiv-call-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "cfg");
    env_ = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "cfg").string(), "PATH=/usr/bin:/bin", "PULSE_SERVER=" + Server()};
    // Shared memory stays on (alsasrc stalls without it); memfd is what a root daemon cannot hand over.
    if (!pa_.Start(
            "/usr/bin/pulseaudio",
            {"-n", "--daemonize=no", "--exit-idle-time=-1", "--enable-memfd=no", "--use-pid-file=no",
             "--load=module-native-protocol-unix socket=" + (dir_ / "native").string() + " auth-anonymous=1",
             "--load=module-null-sink sink_name=feed rate=48000 channels=1",
             "--load=module-null-sink sink_name=speaker rate=48000 channels=1"},
            env_, dir_ / "pulse.log"))
      return false;
    for (int i = 0; i < 100; ++i) {
      if (Run("/usr/bin/pactl", {"set-default-sink", "speaker"}) == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    if (Run("/usr/bin/pactl", {"set-default-sink", "speaker"}) != 0) return false;
    if (Run("/usr/bin/pactl", {"set-default-source", "feed.monitor"}) != 0) return false;
    // Two minutes of the microphone's tone, played into "feed" from the start.
    std::vector<int16_t> tone(static_cast<size_t>(kRate) * 120);
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kMicHz * static_cast<double>(i) / kRate));
    std::ofstream(dir_ / "tone.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
    if (!feed_.Start("/usr/bin/pacat",
                     {"--playback", "-d", "feed", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                      (dir_ / "tone.raw").string()},
                     env_, dir_ / "pacat.log"))
      return false;
    // The microphone's sink recorded too, from its monitor: where a sound left the mouth. Both
    // recorders start now, before anything else runs, so that each starts about as soon.
    mic_at_ = NowMs();
    if (!mic_.Start("/usr/bin/parecord",
                    {"-d", "feed.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                     (dir_ / "mic.raw").string()},
                    env_, dir_ / "parecord-mic.log"))
      return false;
    rec_at_ = NowMs();
    return rec_.Start("/usr/bin/parecord",
                      {"-d", "speaker.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                       (dir_ / "speaker.raw").string()},
                      env_, dir_ / "parecord.log");
  }
  std::string Server() const { return "unix:" + (dir_ / "native").string(); }

  // Milliseconds of hz at the speaker since a time (Unix milliseconds).
  int64_t SpeakerHeard(int hz, int64_t since_ms) {
    std::ifstream f(dir_ / "speaker.raw", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(f)), {});
    const auto* s = reinterpret_cast<const int16_t*>(raw.data());
    const size_t n = raw.size() / 2;
    size_t from = since_ms > rec_at_ ? static_cast<size_t>((since_ms - rec_at_) * kRate / 1000) : 0;
    int64_t blocks = 0;
    for (size_t at = from; at + kBlock <= n; at += kBlock) blocks += Hears(s + at, kBlock, hz) ? 1 : 0;
    return blocks * 20;
  }
  // Milliseconds from a time (Unix milliseconds) to the first 20 ms of hz at the speaker; -1 if none.
  int64_t SpeakerFirst(int hz, int64_t since_ms) {
    std::ifstream f(dir_ / "speaker.raw", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(f)), {});
    const auto* s = reinterpret_cast<const int16_t*>(raw.data());
    const size_t n = raw.size() / 2;
    const size_t from = since_ms > rec_at_ ? static_cast<size_t>((since_ms - rec_at_) * kRate / 1000) : 0;
    for (size_t at = from; at + kBlock <= n; at += kBlock)
      if (Hears(s + at, kBlock, hz)) return static_cast<int64_t>((at - from) * 1000 / kRate);
    return -1;
  }

  // Bursts of hz played into the microphone's sink beside its tone: n of on_ms, one every period_ms.
  bool PlayBursts(int hz, int n, int on_ms, int period_ms) {
    std::vector<int16_t> pcm(static_cast<size_t>(kRate) * period_ms * n / 1000);
    for (int b = 0; b < n; ++b)
      for (int i = 0; i < kRate * on_ms / 1000; ++i)
        pcm[static_cast<size_t>(b * kRate * period_ms / 1000 + i)] =
            static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
    std::ofstream(dir_ / "bursts.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    bursts_.Stop(SIGTERM);
    return bursts_.Start("/usr/bin/pacat",
                         {"--playback", "-d", "feed", "--raw", "--format=s16le", "--rate=48000",
                          "--channels=1", (dir_ / "bursts.raw").string()},
                         env_, dir_ / "pacat-bursts.log");
  }
  // The onsets (Unix ms) of hz in the speaker's recording or the microphone's since a time: the first
  // 20 ms of it after 300 ms without it.
  std::vector<int64_t> Onsets(bool mic, int hz, int64_t since_ms) {
    std::ifstream f(dir_ / (mic ? "mic.raw" : "speaker.raw"), std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(f)), {});
    const auto* s = reinterpret_cast<const int16_t*>(raw.data());
    const size_t n = raw.size() / 2;
    // Timed by when the recorder started: its own start's delay moves every onset alike.
    const int64_t zero = mic ? mic_at_ : rec_at_;
    const size_t from = since_ms > zero ? static_cast<size_t>((since_ms - zero) * kRate / 1000) : 0;
    std::vector<int64_t> out;
    int64_t last = -1'000'000;
    for (size_t at = from; at + kBlock <= n; at += kBlock) {
      if (!Hears(s + at, kBlock, hz)) continue;
      const int64_t t = zero + static_cast<int64_t>(at * 1000 / kRate);
      if (t - last >= 300) out.push_back(t);
      last = t;
    }
    return out;
  }

 private:
  int Run(const std::string& bin, const std::vector<std::string>& args) {
    quiv::testkit::Proc p;
    if (!p.Start(bin, args, env_, dir_ / "pactl.log")) return -1;
    return p.Wait(10s);
  }

  std::filesystem::path dir_;
  std::vector<std::string> env_;
  quiv::testkit::Proc pa_, feed_, rec_, mic_, bursts_;
  int64_t rec_at_ = 0, mic_at_ = 0;
};

}  // namespace quiv::apptest
