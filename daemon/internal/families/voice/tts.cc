/*
 * Turns text into audio through the cloud client, deciding for each call which voice to ask for.
 * Speech tries the chosen voice and, when it is refused, asks again without one; the flag and end
 * time guarded by mu_ then steer later calls past the chosen voice.
 */
#include "internal/families/voice/tts.h"

#include "internal/apivell/apivell.h"
#include "internal/talk/talk.h"

namespace quiv::families {

namespace {

std::optional<apivell::SpeechVoice> Cloud(const std::optional<nodeapi::SpeechVoice>& v) {
  if (!v) return std::nullopt;
  return apivell::SpeechVoice{v->provider.str(), v->voice.value_or("")};
}

}  // namespace

base::Result<std::string> CloudTTS::Speech(const base::Context& ctx, const std::string& text,
                                           const std::optional<nodeapi::SpeechVoice>& preview) {
  std::string tok = c_.token ? c_.token() : std::string();
  if (tok.empty()) return base::Fail(apivell::kErrUnauthorized);
  if (preview) return c_.api->SpeechAs(ctx, tok, text, Cloud(preview));
  std::optional<nodeapi::SpeechVoice> chosen = c_.voice ? c_.voice() : std::nullopt;
  if (!chosen) return c_.api->SpeechAs(ctx, tok, text, std::nullopt);
  bool open = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // After a refusal at second 0, calls before second 120 skip the chosen voice; from 120 on it
    // is tried again.
    open = fell_ && c_.clock->Now() < until_;
  }
  if (open) return c_.api->SpeechAs(ctx, tok, text, std::nullopt);
  auto got = c_.api->SpeechAs(ctx, tok, text, Cloud(chosen));
  // Unplayable audio is recast as a refusal so that it takes the fall-back path below.
  if (got && !talk::ParseWAV(*got)) {
    apivell::VoiceError v;
    v.reason = "voice_unavailable";
    v.message = "the chosen voice answered audio that cannot be played";
    v.refused = true;
    got = base::Fail(apivell::MakeVoiceError(std::move(v)));
  }
  if (got) {
    SetFallback(false, clock::Time{});
    return got;
  }
  if (!apivell::VoiceRefused(got.error())) return got;
  auto fallback = c_.api->SpeechAs(ctx, tok, text, std::nullopt);
  // The window opens only once the default voice has answered.
  if (!fallback) return fallback;
  SetFallback(true, c_.clock->Now() + kVoiceFallback);
  return fallback;
}

void CloudTTS::SetFallback(bool on, clock::Time until) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    changed = fell_ != on;
    fell_ = on;
    until_ = until;
  }
  // Called after the lock is released, because a status update can reach Fell, which takes mu_
  // too.
  if (changed && c_.changed) c_.changed();
}

void CloudTTS::SetFallbackQuiet(bool on, clock::Time until) {
  std::lock_guard<std::mutex> l(mu_);
  fell_ = on;
  until_ = until;
}

bool CloudTTS::Fell() {
  std::lock_guard<std::mutex> l(mu_);
  return fell_;
}

}  // namespace quiv::families
