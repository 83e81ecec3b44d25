// Reading aloud on the laptop: the Companion's replies to turns this node sent (when read-aloud is
// on), a text or a remembered reply a client asks for, and a fixed preview line in a voice being tried.
// The Speaker cleans the text of Markdown, cuts it into chunks of at most 2,000 code points at
// sentence ends, has each chunk synthesised one chunk ahead of playback, plays the samples, and
// reports "speak.state" and "speak.level" (every 50 ms of the injected clock) as local API events. It
// remembers the last 64 completed replies for a later reading and allows 10 readings a minute.
//
// Locks: mu_ guards the current reading and its playback; kept_mu_ the remembered replies, the
// reading times, the generation and the closed flag; start_mu_ serialises starts. None is held while
// a callback, the synthesiser or the player runs. Every reading runs as a task of the executor; the
// reading's text is never logged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audio/player.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/logring/logger.h"
#include "pkg/nodeapi/family/chat.h"

namespace quiv::speak {

inline const base::Error kErrNothing = base::Error::Sentinel("speak: no turn and no text");
inline const base::Error kErrNotHeld = base::Error::Sentinel("speak: the daemon does not hold that turn");
inline const base::Error kErrTooLong = base::Error::Sentinel("speak: text too long");
inline const base::Error kErrTooMany = base::Error::Sentinel("speak: too many readings in a minute");

inline constexpr std::string_view kPreviewLine =
    "I'm here. Whenever you want to think out loud, I'll be listening.";
inline constexpr std::size_t kChunkPoints = 2000;
inline constexpr std::size_t kMaxPoints = 20000;
inline constexpr std::size_t kKept = 64;
inline constexpr int kReadsPerMinute = 10;

// The speech service: the WAV bytes of one chunk. A preview asks for exactly that voice.
class Synth {
 public:
  virtual ~Synth() = default;
  virtual base::Result<std::string> Speech(const base::Context& ctx, const std::string& text,
                                           const std::optional<nodeapi::SpeechVoice>& preview) = 0;
};

struct Config {
  std::shared_ptr<clock::Clock> clock;        // the real clock when null
  std::shared_ptr<clock::Executor> executor;  // the default executor when null
  std::shared_ptr<Synth> synth;               // none: nothing is ever read
  std::shared_ptr<audio::Player> player;      // none: nothing is ever read
  std::function<bool()> read_aloud;           // absent: off
  std::function<void(std::string_view event, std::string json)> emit;
  std::function<void()> changed;
  std::shared_ptr<logring::Logger> log;
  clock::Duration level_gap{0};  // 50 ms when not positive
};

class Speaker : public std::enable_shared_from_this<Speaker> {
 public:
  static std::shared_ptr<Speaker> New(Config c);
  explicit Speaker(Config c);

  // "speaking" while a reading is current, else "idle".
  std::string State();
  // Reads a Companion reply when read-aloud is on; returns once the previous reading has ended.
  void Speak(const std::string& turn_id, const std::string& text);
  // A reading a client asked for (the remembered reply of turn_id, or text); the errors above.
  base::Status Read(const std::string& turn_id, const std::string& text, const std::string& source);
  // The preview line in that voice; neither read-aloud nor the limit applies.
  void Preview(const nodeapi::SpeechVoice& voice);
  // Ends the current reading and returns once its task has ended.
  void Stop();
  void RememberIn(const std::string& turn_id, const std::string& text, std::uint64_t generation);
  std::uint64_t Generation();
  // Drops the remembered replies, closes the memory until Open, raises the generation, stops.
  void Forget();
  void Open();
  // Drops the remembered replies alone (the key was locked).
  void DropKept();

 private:
  struct Job;
  bool AllowRead();
  std::optional<std::string> Recall(const std::string& turn_id);
  void Begin(const std::string& label, const std::string& text, std::optional<nodeapi::SpeechVoice> preview);
  void Run(const std::shared_ptr<Job>& job, const std::string& text);
  bool Play(const std::shared_ptr<Job>& job, std::vector<std::int16_t> pcm, int rate);
  void Synthesize(const std::shared_ptr<Job>& job, std::size_t index, std::string chunk);
  void EmitState(const std::string& state, const std::string& label,
                 const std::optional<nodeapi::Problem>& p);

  Config c_;
  std::mutex start_mu_;
  std::mutex mu_;
  std::shared_ptr<Job> cur_;
  std::mutex kept_mu_;
  std::map<std::string, std::string> kept_;
  std::deque<std::string> order_;
  std::deque<clock::Time> reads_;
  std::uint64_t gen_ = 0;
  bool closed_ = false;
};

// The text without the Markdown that should not be spoken.
std::string Plain(std::string_view text);
// The text in chunks of at most 2,000 code points, cut at sentence ends where it can.
std::vector<std::string> Chunks(std::string_view text);
bool IsSentenceEnd(char32_t cp);
// The last index below limit (index 0 never) where test holds and the next code point is space (or
// it is the last, or a line feed); -1 when none.
long LastBoundary(const std::vector<char32_t>& cps, std::size_t limit, bool (*test)(char32_t));
// The level of a 50 ms window of samples ending at the playback position.
double Level(const std::vector<std::int16_t>& pcm, int rate, double elapsed_s);

}  // namespace quiv::speak
