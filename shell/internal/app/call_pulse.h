// The sound of the app's call tests: a private PulseAudio whose null sink "feed" is the microphone
// (its monitor is the default source, a tone of kMicHz played into it) and whose "speaker" is the
// default sink, both monitors recorded by parecord, timed by their data's arrival, and searched for a
// tone.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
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

// One sink's monitor recorded by parecord, its raw stream read as it comes and each read stamped on
// the Unix clock. A recording's first sample is not its recorder's start: the null sink has already
// rendered ahead of the moment parecord connects, and the monitor hands on nothing it could still
// take back, so the first data came 0.7 s to 2 s after the start, and with parecord's own buffer
// 682 ms of it at once. Each read is stamped as it arrives, and a sample's time is the earliest its
// data could have been sent: an arrival less the samples that followed it in its read. Asked for
// 20 ms, the recorder gets a read every 20 ms and the earliest arrivals lie within a fraction of a
// millisecond of one line; the least of each half second's is kept and a sample takes the least of
// its own half second's and its neighbours', so that the Unix clock's slewing or a late read moves
// no sample's time far. Two recorders of one monitor, started 1.3 s apart, put a burst's onset at
// the same millisecond so.
class Recorder {
 public:
  ~Recorder() { Stop(); }
  bool Start(const std::string& source, const std::vector<std::string>& env,
             const std::filesystem::path& log) {
    if (!proc_.Start(
            "/usr/bin/parecord",
            {"-d", source, "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20"},
            env, log))
      return false;
    reader_ = std::thread([this] { Read(); });
    return true;
  }
  void Stop() {
    if (proc_.pid > 0) ::kill(proc_.pid, SIGTERM);
    if (reader_.joinable()) reader_.join();
    proc_.Stop(0);
  }

  // What was recorded from a time (Unix ms) on, and when each of its samples passed.
  struct Take {
    std::vector<int16_t> s;    // the samples from `first` on
    size_t first = 0;          // the index of s[0] in the whole recording
    std::vector<double> zero;  // each half second's earliest Unix ms of sample 0 (+inf: no read ended in it)

    // The Unix ms at which the recording's sample `i` (an index in the whole recording) passed.
    double MsAt(size_t i) const { return Zero(i) + static_cast<double>(i) * 1000.0 / kRate; }
    // The index of the first sample of the recording at or after a time (Unix ms).
    size_t IndexAt(double ms, size_t n) const {
      size_t i = n;
      for (int k = 0; k < 2; ++k) {  // the second step takes the time line where the first landed
        const double at = (ms - Zero(i)) * kRate / 1000.0;
        i = at <= 0 ? 0 : std::min(n, static_cast<size_t>(std::ceil(at)));
      }
      return i;
    }
    double Zero(size_t i) const {
      if (zero.empty()) return 0;
      const size_t j = std::min(i / kSegment, zero.size() - 1);
      double best = INFINITY;
      for (size_t k = j > 0 ? j - 1 : 0; k <= j + 1 && k < zero.size(); ++k) best = std::min(best, zero[k]);
      // A half second without a read of its own (a stall): the nearest that has one.
      for (size_t d = 2; std::isinf(best) && d < zero.size(); ++d) {
        if (j >= d) best = std::min(best, zero[j - d]);
        if (j + d < zero.size()) best = std::min(best, zero[j + d]);
      }
      return std::isinf(best) ? 0 : best;
    }
  };
  Take From(int64_t since_ms) const {
    Take t;
    std::lock_guard<std::mutex> l(mu_);
    t.zero = zero_;
    const size_t n = raw_.size() / 2;
    t.first = t.IndexAt(static_cast<double>(since_ms), n);
    const auto* s = reinterpret_cast<const int16_t*>(raw_.data());
    t.s.assign(s + t.first, s + n);
    return t;
  }

 private:
  static constexpr size_t kSegment = kRate / 2;

  void Read() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t got = ::read(proc_.out, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      const double at = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()) /
                        1000.0;
      std::lock_guard<std::mutex> l(mu_);
      raw_.append(buf.data(), static_cast<size_t>(got));
      const size_t n = raw_.size() / 2;
      if (n == 0) continue;
      const size_t j = (n - 1) / kSegment;
      if (zero_.size() <= j) zero_.resize(j + 1, INFINITY);
      zero_[j] = std::min(zero_[j], at - static_cast<double>(n) * 1000.0 / kRate);
    }
  }

  quiv::testkit::Proc proc_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string raw_;           // s16le as it came
  std::vector<double> zero_;  // see Take::zero
};

// A private PulseAudio with the two null sinks, a tone played into "feed" and "speaker" recorded.
class Pulse {
 public:
  ~Pulse() {
    bursts_.Stop(SIGTERM);
    mic_.Stop();
    feed_.Stop(SIGTERM);
    speaker_.Stop();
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
    // The microphone's sink recorded too, from its monitor: where a sound left the mouth.
    return mic_.Start("feed.monitor", env_, dir_ / "parecord-mic.log") &&
           speaker_.Start("speaker.monitor", env_, dir_ / "parecord.log");
  }
  std::string Server() const { return "unix:" + (dir_ / "native").string(); }

  // Milliseconds of hz at the speaker since a time (Unix milliseconds).
  int64_t SpeakerHeard(int hz, int64_t since_ms) const {
    const Recorder::Take t = speaker_.From(since_ms);
    int64_t blocks = 0;
    for (size_t at = 0; at + kBlock <= t.s.size(); at += kBlock)
      blocks += Hears(&t.s[at], kBlock, hz) ? 1 : 0;
    return blocks * 20;
  }
  // Milliseconds from a time (Unix milliseconds) to the first 20 ms of hz at the speaker; -1 if none.
  int64_t SpeakerFirst(int hz, int64_t since_ms) const {
    const Recorder::Take t = speaker_.From(since_ms);
    for (size_t at = 0; at + kBlock <= t.s.size(); at += kBlock)
      if (Hears(&t.s[at], kBlock, hz))
        return std::max<int64_t>(0, std::llround(t.MsAt(t.first + at)) - since_ms);
    return -1;
  }

  // Gaps in a steady sound at the speaker between two times (Unix ms): runs of min_ms or more of
  // near silence, which a sine never holds, as an underrun of the app's playout leaves them.
  int SpeakerGaps(int64_t since_ms, int64_t until_ms, int min_ms) const {
    const Recorder::Take t = speaker_.From(since_ms);
    const size_t until = t.IndexAt(static_cast<double>(until_ms), t.first + t.s.size());
    const size_t end = until > t.first ? until - t.first : 0;
    const size_t need = static_cast<size_t>(kRate) * static_cast<size_t>(min_ms) / 1000;
    int gaps = 0;
    size_t quiet = 0;
    for (size_t i = 0; i < end; ++i) {
      quiet = std::abs(t.s[i]) < 64 ? quiet + 1 : 0;
      if (quiet == need) gaps++;
    }
    return gaps;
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
  std::vector<int64_t> Onsets(bool mic, int hz, int64_t since_ms) const {
    const Recorder::Take t = (mic ? mic_ : speaker_).From(since_ms);
    std::vector<int64_t> out;
    int64_t last = -1'000'000;
    for (size_t at = 0; at + kBlock <= t.s.size(); at += kBlock) {
      if (!Hears(&t.s[at], kBlock, hz)) continue;
      const int64_t ms = std::llround(t.MsAt(t.first + at));
      if (ms - last >= 300) out.push_back(ms);
      last = ms;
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
  quiv::testkit::Proc pa_, feed_, bursts_;
  Recorder mic_, speaker_;
};

}  // namespace quiv::apptest
