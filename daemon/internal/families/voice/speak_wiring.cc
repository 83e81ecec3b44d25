// Reading aloud's wiring: which Companion replies the speaker remembers and which it reads at once,
// and the four speak.* methods.
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/core/node.h"
#include "internal/families/voice/voice_family.h"
#include "internal/rpc/error.h"
#include "internal/store/store.h"

namespace quiv::families {

namespace m = nodeapi::method;

namespace {
// The size is tested before the insert, so asked_ can reach 65 entries; the next streamed event
// then empties it and leaves one. Aborted and empty replies return before their entry is erased,
// so this cap is what bounds them.
constexpr std::size_t kAskedTurns = 64;

// A missing key and a value of another type both read as empty; data must already be known to be
// an object.
std::string StringOf(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

// Later chunks carry the same turn id and emplace leaves the stored generation alone: a reply
// begun in generation 3 is still remembered under 3 if the speaker has moved to 4 by its end.
void VoiceFamily::NoteAsked(const std::string& turn_id) {
  if (turn_id.empty() || !speaker_) return;
  std::uint64_t gen = speaker_->Generation();
  std::lock_guard<std::mutex> l(mu_);
  if (asked_.size() > kAskedTurns) asked_.clear();
  asked_.emplace(turn_id, gen);  // the first streamed event of a turn decides
}

bool VoiceFamily::TakeNodeTurn(const std::string& turn_id) {
  std::lock_guard<std::mutex> l(mu_);
  return turns_.erase(turn_id) > 0;
}

void VoiceFamily::MaybeSpeak(const std::string& event, const nlohmann::json& data) {
  if (!speaker_ || !data.is_object()) return;
  if (event == "stream.progress" || event == "stream.chunk" || event == "stream.tool") {
    NoteAsked(StringOf(data, "turn_id"));
    return;
  }
  if (event != "stream.complete") return;
  auto aborted = data.find("aborted");
  if (aborted != data.end() && aborted->is_boolean() && aborted->get<bool>()) return;
  std::string turn = StringOf(data, "turn_id"), text = StringOf(data, "text");
  if (text.empty()) return;
  std::uint64_t gen = 0;
  bool noted = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = asked_.find(turn); it != asked_.end()) {
      gen = it->second;
      noted = true;
      asked_.erase(it);
    }
  }
  if (!noted) gen = speaker_->Generation();
  // A locked key keeps no reply: a generation that never matches.
  if (o_.key_locked && o_.key_locked()) gen = std::numeric_limits<std::uint64_t>::max();
  // Replies to turns asked elsewhere are handed over too; only this node's own turns go on to be
  // read at once.
  speaker_->RememberIn(turn, text, gen);
  if (!TakeNodeTurn(turn)) return;
  // The emitter never waits for speech: the reading starts on a task of its own.
  std::shared_ptr<speak::Speaker> sp = speaker_;
  std::shared_ptr<clock::Executor> ex = o_.speak_executor ? o_.speak_executor : o_.executor;
  ex->Post([sp, turn, text] { sp->Speak(turn, text); });
}

core::Out<m::SpeakSet> VoiceFamily::SpeakSet(rpc::Call& c, nodeapi::SpeakSetParams& p) {
  auto n = node_.lock();
  if (!n) return rpc::Fail("internal", "the node is stopping");
  nodeapi::SettingsPatch patch;
  patch.read_aloud = p.enabled;
  auto s = n->PatchSettings(patch);
  if (!s) return tl::unexpected(core::Node::StoreErr(s.error()));
  // The reading stops only after the setting is stored, so a failed patch leaves it running.
  if (!p.enabled && speaker_) speaker_->Stop();
  n->AnnounceSettings(c, *s, true);
  nodeapi::SpeakSetResult r;
  r.enabled = s->read_aloud;
  return r;
}

core::Out<m::SpeakPreview> VoiceFamily::SpeakPreview(rpc::Call&, nodeapi::SpeakPreviewParams& p) {
  // The voice is checked even without a speaker, so a bad one is refused either way.
  auto ok = store::NormalizeVoice(p.voice.provider.str(), p.voice.voice);
  if (!ok) return tl::unexpected(core::Node::StoreErr(ok.error()));
  if (speaker_) {
    nodeapi::SpeechVoice v;
    v.provider = p.voice.provider;
    if (*ok) v.voice = (*ok)->voice;
    speaker_->Preview(v);
  }
  return nodeapi::SpeakPreviewResult{};
}

core::Out<m::SpeakRead> VoiceFamily::SpeakRead(rpc::Call&, nodeapi::SpeakReadParams& p) {
  if (!speaker_) return nodeapi::SpeakReadResult{};
  auto st = speaker_->Read(p.turn_id.value_or(""), p.text.value_or(""), p.source.value_or(""));
  // Wiped before the result is looked at, so a refused reading loses its text too.
  if (p.text) std::fill(p.text->begin(), p.text->end(), '\0');
  if (!st) {
    if (st.error().Is(speak::kErrTooMany))
      return rpc::Fail("rate_limited", "too many readings in a minute", true);
    return rpc::InvalidParams(st.error().Text());
  }
  return nodeapi::SpeakReadResult{};
}

core::Out<m::SpeakStop> VoiceFamily::SpeakStop(rpc::Call&, nodeapi::SpeakStopParams&) {
  if (speaker_) speaker_->Stop();
  return nodeapi::SpeakStopResult{};
}

// Drops what was kept before the lock; MaybeSpeak's unmatched generation covers replies that
// complete while it lasts.
void VoiceFamily::KeyLocked(std::string_view) {
  if (speaker_) speaker_->DropKept();
}

void VoiceFamily::SettingsChanged(const nodeapi::SettingsPatch& patch) {
  // An absent field means the patch did not touch it, so only an explicit false stops the reading.
  if (patch.read_aloud && !*patch.read_aloud && speaker_) speaker_->Stop();
  // A newly chosen voice is tried at once.
  if (patch.read_aloud_voice && tts_) tts_->SetFallbackQuiet(false, clock::Time{});
}

}  // namespace quiv::families
