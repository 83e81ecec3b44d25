#include "internal/families/voice/setup.h"

#include "internal/apivell/apivell.h"
#include "internal/core/node.h"
#include "internal/families/companion/companion_family.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/voice/voice_family.h"
#include "internal/gateway/manager.h"
#include "internal/session/memory.h"

namespace quiv::families {

namespace {

// The cloud speech-to-text: the session's token, or the client's own refusal of no session.
class CloudSTT final : public talk::Transcriber {
 public:
  CloudSTT(std::shared_ptr<apivell::Client> api, std::shared_ptr<session::Memory> memory)
      : api_(std::move(api)), memory_(std::move(memory)) {}
  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view wav, int segment) override {
    std::string token = memory_->Token();
    if (token.empty()) return base::Fail(apivell::kErrUnauthorized);
    return api_->Transcribe(ctx, token, wav, segment);
  }

 private:
  std::shared_ptr<apivell::Client> api_;
  std::shared_ptr<session::Memory> memory_;
};

}  // namespace

base::Status SetUpVoice(Kit& kit) {
  VoiceOptions o;
  o.node = kit.node;
  o.clock = kit.clock;
  o.executor = kit.executor;
  o.log = kit.log;
  if (kit.api && kit.memory) o.cloud = std::make_shared<CloudSTT>(kit.api, kit.memory);
  if (kit.companion) {
    std::shared_ptr<gateway::Manager> mgr = kit.companion->Manager();
    std::weak_ptr<gateway::Manager> weak = mgr;
    std::weak_ptr<DropletFamily> family = kit.companion;
    o.send = [weak, family](const std::string& text) -> base::Result<talk::Sent> {
      auto m = weak.lock();
      if (!m) return rpc::Fail("no_companion", "no Companion link in this build");
      auto sent = m->SendWith(text, "voice", {}, "");
      if (!sent) return base::Fail(ToRPC(sent.error()));
      std::string id = sent->turn_id;
      // A voice turn is this node's turn too: the notifier tells its reply.
      if (auto f = family.lock()) f->NoteNodeTurn(id);
      return talk::Sent{id, [weak, id] {
                          if (auto mm = weak.lock()) mm->Release(id);
                        }};
    };
    o.droplet_state = [weak]() -> std::string {
      auto m = weak.lock();
      return m ? m->GetSnapshot().droplet.state : std::string();
    };
  }
  o.capture = kit.voice_capture;
  o.models.dir = kit.config_dir + "/models";
  o.models.base_url = kit.models_url;
  o.models.bundled_dir = kit.models_bundled_dir;
  o.models.specs = kit.model_specs;
  o.models.http = kit.models_http;
  o.open_local = kit.open_local;
  o.local_available = kit.local_available;
  o.settings = kit.settings;
  if (kit.api && kit.memory) {
    o.api = kit.api;
    std::shared_ptr<session::Memory> memory = kit.memory;
    o.token = [memory] { return memory->Token(); };
  }
  o.player = kit.speaker_out;
  // The test rig's clock, so that diag.sim can move the reading limit and the voice fall-back.
  o.speak_clock = kit.rig_clock;
  if (kit.key_holder) {
    std::shared_ptr<keys::MemoryHolder> holder = kit.key_holder;
    o.key_locked = [holder] { return holder->State() == keys::State::kLocked; };
  }
  o.wake_dir = kit.wake_dir;
  if (o.models.specs.empty()) return base::Fail("families: the voice family needs the model table");
  auto family = VoiceFamily::Make(std::move(o));
  kit.node->AddModule(family);
  if (kit.companion) {
    std::weak_ptr<VoiceFamily> weak = family;
    kit.companion->SetEventHook([weak](const std::string& event, const gateway::Json& data) {
      if (auto f = weak.lock()) f->MaybeSpeak(event, data);
    });
  }
  kit.voice = family;
  // The hands' kill switch also silences the laptop: the talk is cancelled, then the reading stops.
  if (kit.hands) {
    std::weak_ptr<VoiceFamily> weak = family;
    kit.hands->SetVoiceStop([weak] {
      if (auto v = weak.lock()) v->HandsPaused();
    });
  }
  // A typed turn is the node's own as much as a spoken one.
  if (kit.companion) {
    std::weak_ptr<VoiceFamily> weak = family;
    kit.companion->SetTurnStarted([weak](const std::string& turn_id) {
      if (auto v = weak.lock()) v->NoteNodeTurn(turn_id);
    });
  }
  return {};
}

}  // namespace quiv::families
