// One voice turn at a time: the person speaks, the engine takes the microphone's samples, turns them
// into text (in the cloud, segment by segment while the person still speaks, or on the laptop at the
// end) and hands the text to the Companion as a voice turn. Every step goes out to the local clients
// as "talk.state", "talk.level" and "talk.transcript".
//
// The engine owns no socket and no device: the capture, the transcribers and the send are callbacks
// and interfaces of its Config. Its background work (the cloud worker, the end of a talk) runs as
// tasks of the injected executor, its length cap on the injected clock; it has no thread of its own.
// All audio is 16 kHz mono signed 16-bit samples, held in memory only, never logged, and zeroed when
// the talk ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/logring/logger.h"
#include "pkg/nodeapi/family/chat.h"

namespace quiv::talk {

inline constexpr int kSampleRate = 16000;
inline constexpr std::size_t kShortFinal = 4000;    // 0.25 s: a shorter rest is not transcribed
inline constexpr std::size_t kSilenceFloor = 8000;  // 0.5 s: a shorter recording is never judged silent
inline constexpr int kMaxSegments = 15;             // segments one talk may make at most

inline const base::Error kErrMicDenied = base::Error::Sentinel("talk: microphone permission denied");
inline const base::Error kErrNoMic = base::Error::Sentinel("talk: no usable microphone");

using Samples = std::vector<std::int16_t>;
// Takes one batch of samples, on the capture's own task.
using Sink = std::function<void(std::span<const std::int16_t>)>;

// An open capture. Close may be called twice; the second does nothing.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void Close() = 0;
};

// Opens the microphone for the talk of that id; blocks until the capture runs or failed
// (kErrMicDenied, kErrNoMic or another error).
class Capture {
 public:
  virtual ~Capture() = default;
  virtual base::Result<std::shared_ptr<Stream>> OpenFor(const std::string& id, Sink sink) = 0;
};

// Cloud speech-to-text of one segment, given as a WAV file.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav,
                                               int segment) = 0;
};

// On-device speech-to-text of a whole recording.
class LocalEngine {
 public:
  virtual ~LocalEngine() = default;
  virtual base::Result<std::string> Transcribe(const base::Context& ctx,
                                               std::span<const std::int16_t> pcm) = 0;
  // Whether it can still be used; one that cannot tell counts as alive.
  virtual bool Alive() { return true; }
  virtual void Close() {}
};

// What Send answers: the Companion's turn, and what releases the turn's own events (called once the
// "sent" state went out).
struct Sent {
  std::string turn_id;
  std::function<void()> release;
};

struct Config {
  std::shared_ptr<clock::Clock> clock;        // required
  std::shared_ptr<clock::Executor> executor;  // required
  std::shared_ptr<Capture> capture;           // required
  std::shared_ptr<Transcriber> cloud;         // none: cloud talks are refused
  // The on-device engine, or the refusal that tells why there is none; absent: local talks refused.
  std::function<base::Result<std::shared_ptr<LocalEngine>>()> local;
  std::function<std::string()> mode;  // the configured voice mode; absent: "sarvam"
  std::function<base::Result<Sent>(const std::string& text, const std::string& talk_id)> send;  // required
  std::function<void(std::string_view event, std::string json)> emit;
  std::function<void()> changed;
  std::shared_ptr<logring::Logger> log;
  bool silence_hint = false;
  // The last change of a final text; an error leaves the text as it was.
  std::function<base::Result<std::string>(const std::string& talk_id, const std::string& text)> rewrite;
  clock::Duration max_dur{0};    // 120 s when below 1 ns
  clock::Duration seg_dur{0};    // 25 s when below 1 ns
  clock::Duration level_gap{0};  // 50 ms when below 1 ns
};

struct Started {
  std::string talk_id;
  std::string mode;
  std::int64_t max_ms = 0;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> New(Config c);
  explicit Engine(Config c);

  // The running talk's stored state ("listening" or "transcribing"), or "idle".
  std::string State();
  // Starts a talk in that mode (absent: the configured one). Blocks while the capture opens.
  base::Result<Started> Start(std::optional<std::string> mode);
  // Ends listening; send false keeps the result from being sent.
  base::Status Stop(const std::string& talk_id, bool send);
  base::Status Cancel(const std::string& talk_id);
  void CancelCurrent();
  // The capture was lost: the running talk fails mic_unavailable.
  void MicLost();
  // Refuses later starts and cancels the running talk; Reopen allows starts again.
  void Close();
  void Reopen();

  // The samples a segment holds and the cap, as the config made them.
  std::size_t SegmentSamples() const { return seg_samples_; }
  std::size_t CapSamples() const { return cap_samples_; }

 private:
  struct Run;
  void Feed(const std::shared_ptr<Run>& r, std::span<const std::int16_t> batch);
  void PumpWorker(const std::shared_ptr<Run>& r);
  void WorkerLoop(const std::shared_ptr<Run>& r);
  void Finish(const std::shared_ptr<Run>& r, Samples pcm, bool send);
  void FailRun(const std::shared_ptr<Run>& r, const base::Error& err);
  void Abort(const std::shared_ptr<Run>& r, const std::string& state,
             std::optional<nodeapi::Problem> problem);
  void End(const std::shared_ptr<Run>& r, const std::string& state, const std::string& turn_id,
           std::optional<nodeapi::Problem> problem);
  void EmitState(const Run& r, const std::string& state, const std::string& turn_id,
                 const std::optional<nodeapi::Problem>& problem);
  void Emit(std::string_view event, std::string json);
  void Changed();
  template <class... KV>
  void Log(std::string_view msg, const KV&... kv) {
    if (c_.log) c_.log->Info("voice", msg, kv...);
  }

  Config c_;
  std::size_t cap_samples_ = 0;
  std::size_t seg_samples_ = 0;
  std::mutex mu_;
  std::shared_ptr<Run> run_;
  bool closed_ = false;
};

// The Problem a failed talk carries for an error: its own Problem when it has one, else
// voice_unavailable (the speech proxy's refusal of the session told apart).
nodeapi::Problem ProblemOf(const base::Error& err);

// A 16 kHz mono 16-bit PCM WAV file of the samples (44 + 2n bytes).
std::string WAV(std::span<const std::int16_t> pcm);
struct ParsedWAV {
  Samples pcm;
  int rate = 0;
};
base::Result<ParsedWAV> ParseWAV(std::string_view bytes);

// Little-endian 16-bit pairs as samples (an odd last byte is ignored).
Samples SamplesOf(std::string_view bytes);

}  // namespace quiv::talk
