// The daemon's side of the spoken wake phrase. The menu-bar app listens (its on-device spotter); the
// audio never reaches the daemon. The Manager keeps the person's switch and phrase (in the settings
// store), what the app reports (listening, or paused and why) and whether a wake turn runs; it starts
// the turn through a Trigger when the app heard the phrase and ends it when the app says the utterance
// is over, when listening stops, or when a 35 s watchdog fires. Every visible change goes out as
// "wake.state"; a detection as "wake.heard".
//
// One mutex guards the Manager; the Trigger and Emit are always called with it released, so the
// trigger may call TurnEnded from inside Wake. Time and the watchdog come from the injected clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "pkg/nodeapi/family/chat.h"

namespace quiv::wake {

inline const base::Error kErrPhrase = base::Error::Sentinel("wake: that phrase cannot be listened for");
inline const base::Error kErrNotAvailable = base::Error::Sentinel("wake: not available here");
inline const base::Error kErrNotListening = base::Error::Sentinel("wake: not listening");
inline const base::Error kErrBusy = base::Error::Sentinel("wake: a turn is already running");

inline constexpr std::string_view kDefaultPhrase = "Alpha";
inline constexpr clock::Duration kWatchdog = std::chrono::seconds(35);

struct Choice {
  bool enabled = false;
  std::string phrase;
};

// Where the switch and the phrase live. Wake answers (false, "Alpha") when nothing is stored; SetWake
// leaves an absent value alone and refuses an invalid phrase with an error for which `invalid` holds.
class Store {
 public:
  virtual ~Store() = default;
  virtual Choice Wake() = 0;
  virtual base::Status SetWake(std::optional<bool> enabled, std::optional<std::string> phrase) = 0;
  virtual bool Invalid(const base::Error&) { return false; }
};

// Starts and ends the voice turn of a wake.
class Trigger {
 public:
  virtual ~Trigger() = default;
  virtual base::Status Wake(const std::string& phrase, clock::Duration d) = 0;
  virtual void SpeechEnd(const std::string& reason) = 0;
};

struct Options {
  std::shared_ptr<Store> store;  // required
  std::shared_ptr<Trigger> trigger;
  std::function<void(std::string_view event, std::string json)> emit;
  std::function<bool()> available;                                  // absent: false
  std::function<base::Status(const std::string&)> validate_phrase;  // an extra check; may be absent
  std::shared_ptr<clock::Clock> clock;                              // the real clock when null
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> New(Options o);
  explicit Manager(Options o);
  ~Manager();

  nodeapi::WakeState Get();
  base::Status CheckPhrase(const std::string& phrase) const;
  base::Result<nodeapi::WakeState> Set(std::optional<bool> enabled, std::optional<std::string> phrase);
  void PhraseRejected(const std::string& phrase);
  void Report(const std::string& state, std::optional<std::string> reason);
  base::Status Heard(const std::string& phrase);
  void SpeechEnd(const std::string& reason);
  void TurnEnded();

 private:
  nodeapi::WakeState GetLocked();
  bool EndLocked();
  void Watchdog(std::uint64_t gen);
  void EmitState(const nodeapi::WakeState& s);

  Options o_;
  std::mutex mu_;
  std::string state_ = "paused";
  std::optional<std::string> reason_ = std::string("engine");
  bool active_ = false;
  std::uint64_t gen_ = 0;
  std::shared_ptr<clock::Timer> dog_;
  std::string prev_;
};

// Words split at white space and joined with one space.
std::string Collapse(std::string_view phrase);
// The transcript without the wake phrase at its front: a word-by-word match, tolerant of case,
// punctuation and the usual mishearings, after an optional greeting; a match of the phrase's tail.
std::string StripPhrase(std::string_view transcript, std::string_view phrase);
// Whether a transcript, once the phrase is off, is just the words that open the canvas: "show me",
// whatever the case, the spacing and the punctuation around it.
bool IsShowMe(std::string_view text);
// The word steps StripPhrase uses, exposed for the tests.
bool SameWord(std::string_view heard, std::string_view wanted);
std::string Skeleton(std::string_view lower_word);
std::size_t Lev(std::string_view a, std::string_view b);

// Whether the folder holds every file of a wake model as a regular file.
bool BundleOK(const std::string& folder);
// The wake model folder beside the executable (share/quivlets-node/wake, then Resources/wake, both
// under the executable's parent), or "".
std::string FindBundle(const std::string& exe);

}  // namespace quiv::wake
