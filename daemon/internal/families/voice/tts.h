// The speaker's speech service over the cloud: the session's token, the read-aloud voice from the
// settings, and a 120 s fall-back to the default voice after the chosen one was refused (or answered
// audio that cannot be played). A preview asks for exactly its voice and never falls back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/clock/clock.h"
#include "internal/speak/speak.h"

namespace quiv::apivell {
class Client;
}

namespace quiv::families {

inline constexpr clock::Duration kVoiceFallback = std::chrono::seconds(120);

class CloudTTS final : public speak::Synth {
 public:
  struct Config {
    std::shared_ptr<apivell::Client> api;                        // required
    std::function<std::string()> token;                          // "" without a session
    std::function<std::optional<nodeapi::SpeechVoice>()> voice;  // the chosen voice, or none
    std::shared_ptr<clock::Clock> clock;                         // required
    std::function<void()> changed;
  };
  explicit CloudTTS(Config c) : c_(std::move(c)) {}

  base::Result<std::string> Speech(const base::Context& ctx, const std::string& text,
                                   const std::optional<nodeapi::SpeechVoice>& preview) override;
  // Sets the fall-back; a change of the flag publishes the status (the quiet form does not).
  void SetFallback(bool on, clock::Time until);
  void SetFallbackQuiet(bool on, clock::Time until);
  // Whether replies fall back now: the flag, not the window (it stays set until the chosen voice
  // next succeeds or the voice setting changes).
  bool Fell();

 private:
  Config c_;
  std::mutex mu_;
  bool fell_ = false;
  clock::Time until_{};
};

}  // namespace quiv::families
