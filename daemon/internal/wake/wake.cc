/*
 * Merges the stored switch and phrase with the app's last report into one wake state, and allows
 * one wake turn at a time. Set, PhraseRejected and Report compare the state before and after a
 * change under the same lock, then call the trigger and emit once it is released. Each turn is
 * known by a generation number that EndLocked raises, so Heard, which calls the trigger unlocked,
 * and a late watchdog can both tell that their turn is already over.
 */
#include "internal/wake/wake.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <re2/re2.h>

#include "internal/base/timefmt.h"
#include "internal/wake/model_files.h"

namespace quiv::wake {

namespace {

constexpr std::size_t kMaxPhrase = 40;
constexpr clock::Duration kWakeDuration = std::chrono::milliseconds(500);

// CheckPhrase compares these with the lowered phrase, so entries must be lower case. Only the
// whole phrase counts: "Thanks" is refused, "thanks computer" is not.
constexpr std::array<std::string_view, 12> kCommonPhrases = {
    "okay", "yeah", "yes", "this", "that", "what", "with", "have", "just", "well", "right", "thanks",
};

const RE2& PhrasePattern() {
  static const RE2 re("^[A-Za-z' ]+$");
  return re;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::shared_ptr<Manager> Manager::New(Options o) { return std::make_shared<Manager>(std::move(o)); }

Manager::Manager(Options o) : o_(std::move(o)) {
  if (!o_.clock) o_.clock = clock::Real();
}

Manager::~Manager() {
  if (dog_) dog_->Stop();
}

// The caller holds mu_. The store and the available callback run under that lock, so neither may
// call back into the Manager. Off wins over a missing model, which wins over whatever the app
// reported.
nodeapi::WakeState Manager::GetLocked() {
  Choice c = o_.store->Wake();
  nodeapi::WakeState s;
  s.enabled = c.enabled;
  s.phrase = c.phrase;
  s.available = o_.available && o_.available();
  if (!s.enabled) {
    s.state = "off";
  } else if (s.available) {
    s.state = state_;
    if (state_ == "paused" && reason_) s.reason = *reason_;
  } else {
    s.state = "paused";
    s.reason = "model_missing";
  }
  return s;
}

nodeapi::WakeState Manager::Get() {
  std::lock_guard<std::mutex> l(mu_);
  return GetLocked();
}

void Manager::EmitState(const nodeapi::WakeState& s) {
  if (o_.emit) o_.emit("wake.state", nodeapi::Encode(s));
}

// The caller holds mu_. The generation rises even when no turn runs, and the result says whether
// one did, so that callers signal the trigger only for a real turn.
bool Manager::EndLocked() {
  bool was = active_;
  active_ = false;
  ++gen_;
  if (dog_) {
    dog_->Stop();
    dog_.reset();
  }
  return was;
}

base::Status Manager::CheckPhrase(const std::string& phrase) const {
  std::string p = Collapse(phrase);
  if (p.empty() || p.size() > kMaxPhrase || !RE2::FullMatch(p, PhrasePattern()))
    return base::Fail(kErrPhrase);
  // The pattern let through only letters, spaces and apostrophes, so this counts letters: "O'Neil"
  // has five and passes, "'' ''a" has one and fails.
  auto letters = std::count_if(p.begin(), p.end(), [](char c) { return c != ' ' && c != '\''; });
  if (letters < 4) return base::Fail(kErrPhrase);
  std::string lower = Lower(p);
  if (std::find(kCommonPhrases.begin(), kCommonPhrases.end(), lower) != kCommonPhrases.end())
    return base::Fail(kErrPhrase);
  if (o_.validate_phrase)
    if (auto st = o_.validate_phrase(p); !st) return base::Fail(kErrPhrase);
  return {};
}

base::Result<nodeapi::WakeState> Manager::Set(std::optional<bool> enabled,
                                              std::optional<std::string> phrase) {
  if (phrase) {
    if (auto st = CheckPhrase(*phrase); !st) return base::Fail(st.error());
    phrase = Collapse(*phrase);
  }
  if (enabled && *enabled && !(o_.available && o_.available())) return base::Fail(kErrNotAvailable);
  bool ended = false;
  nodeapi::WakeState before, after;
  {
    std::lock_guard<std::mutex> l(mu_);
    before = GetLocked();
    // The store is written before anything in memory changes, so a failed write leaves the
    // reported state, the previous phrase and a running turn as they were.
    if (auto st = o_.store->SetWake(enabled, phrase); !st) {
      if (o_.store->Invalid(st.error())) return base::Fail(kErrPhrase);
      return base::Fail(st.error());
    }
    // Setting the same phrase again must not overwrite prev_, or a later rejection would have
    // nothing older to go back to.
    if (phrase && *phrase != before.phrase) prev_ = before.phrase;
    if (enabled && !*enabled) ended = EndLocked();
    // Only a change from off to on drops the earlier report; the app must then report "listening"
    // again before Heard accepts anything.
    if (enabled && *enabled && !before.enabled) {
      state_ = "paused";
      reason_ = "engine";
    }
    after = GetLocked();
  }
  if (ended && o_.trigger) o_.trigger->SpeechEnd("off");
  if (after != before) EmitState(after);
  return after;
}

void Manager::PhraseRejected(const std::string& phrase) {
  nodeapi::WakeState before, after;
  {
    std::lock_guard<std::mutex> l(mu_);
    before = GetLocked();
    if (Collapse(phrase) != before.phrase) return;  // a rejection of an older phrase
    std::string restore = prev_;
    // With Jarvis and then Computer set, rejecting Computer restores Jarvis and clears prev_;
    // rejecting Jarvis next finds prev_ empty and falls back to the default.
    if (restore.empty() || restore == before.phrase) restore = std::string(kDefaultPhrase);
    if (auto st = o_.store->SetWake(std::nullopt, restore); !st) return;
    prev_.clear();
    after = GetLocked();
  }
  if (after != before) EmitState(after);
}

void Manager::Report(const std::string& state, std::optional<std::string> reason) {
  if (state == "off") return;  // the switch is the person's, not the app's
  bool ended = false;
  std::string why;
  nodeapi::WakeState before, after;
  {
    std::lock_guard<std::mutex> l(mu_);
    before = GetLocked();
    state_ = state;
    reason_ = std::move(reason);
    if (state != "listening") {
      ended = EndLocked();
      why = (reason_ && (*reason_ == "user" || *reason_ == "esc")) ? "stopped" : "paused";
    }
    after = GetLocked();
  }
  if (ended && o_.trigger) o_.trigger->SpeechEnd(why);
  if (after.enabled && after != before) EmitState(after);
}

base::Status Manager::Heard(const std::string& phrase) {
  std::uint64_t mine = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    nodeapi::WakeState s = GetLocked();
    // The turn is claimed under the lock before the trigger is called, so a second detection in
    // the meantime gets kErrBusy.
    if (!s.enabled || s.state != "listening") return base::Fail(kErrNotListening);
    if (active_) return base::Fail(kErrBusy);
    active_ = true;
    mine = ++gen_;
  }
  if (o_.trigger) {
    if (auto st = o_.trigger->Wake(phrase, kWakeDuration); !st) {
      std::lock_guard<std::mutex> l(mu_);
      // While the trigger ran unlocked, this turn may have ended and another begun; only an
      // unchanged generation may be closed here.
      if (gen_ == mine) EndLocked();
      return st;
    }
  }
  bool call_off = false;
  {
    std::unique_lock<std::mutex> l(mu_);
    nodeapi::WakeState s = GetLocked();
    if (gen_ == mine && s.enabled && s.state == "listening") {
      // The timer holds a weak pointer, so a pending watchdog does not keep the Manager alive.
      std::weak_ptr<Manager> weak = weak_from_this();
      dog_ = o_.clock->AfterFunc(kWatchdog, [weak, mine] {
        if (auto self = weak.lock()) self->Watchdog(mine);
      });
      l.unlock();
      nodeapi::EventDataWakeHeard ev;
      ev.phrase = phrase.substr(0, std::min(phrase.size(), kMaxPhrase));
      ev.at = base::FormatRFC3339(o_.clock->Now());
      if (o_.emit) o_.emit("wake.heard", nodeapi::Encode(ev));
      return {};
    }
    // Listening stopped but nobody ended the turn, for example because the model became
    // unavailable, so it is ended here.
    if (gen_ == mine) {
      EndLocked();
      call_off = true;
    } else {
      // Someone else ended this turn. The trigger is called off only if no newer turn is active,
      // since SpeechEnd would cut that one short.
      call_off = !active_;
    }
  }
  if (call_off && o_.trigger) o_.trigger->SpeechEnd("off");
  return base::Fail(kErrNotListening);
}

void Manager::Watchdog(std::uint64_t gen) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (gen_ != gen || !active_) return;
    EndLocked();
  }
  if (o_.trigger) o_.trigger->SpeechEnd("watchdog");
}

void Manager::SpeechEnd(const std::string& reason) {
  bool ended = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended = EndLocked();
  }
  if (ended && o_.trigger) o_.trigger->SpeechEnd(reason);
}

void Manager::TurnEnded() {
  std::lock_guard<std::mutex> l(mu_);
  EndLocked();
}

bool BundleOK(const std::string& folder) {
  if (folder.empty()) return false;
  for (std::string_view rel : kModelFiles) {
    struct stat st {};
    std::string path = folder + "/" + std::string(rel);
    // stat follows symbolic links, so a link to a regular file counts as one.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

std::string FindBundle(const std::string& exe) {
  if (exe.empty()) return "";
  std::filesystem::path dir = std::filesystem::path(exe).parent_path();
  for (const auto& cand :
       {dir / ".." / "share" / "quivlets-node" / "wake", dir / ".." / "Resources" / "wake"}) {
    // Normalising works on the text alone: "/opt/q/bin/../share/quivlets-node/wake" becomes
    // "/opt/q/share/quivlets-node/wake".
    std::string clean = cand.lexically_normal().string();
    if (BundleOK(clean)) return clean;
  }
  return "";
}

}  // namespace quiv::wake
