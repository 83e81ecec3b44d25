/*
 * Assembles talking and reading aloud into one Node module and answers its talk calls. Make
 * constructs the family, then Build wires the model store, the talk engine and the speaker
 * together with callbacks that reach the family and the Node through weak pointers. Bind exposes
 * the handlers, which mostly pass the request to engine_, models_ or mic_ and turn a failure into
 * the call's error. Ids of this node's turns gather in turns_ under mu_ until the reply completes.
 * Sign-out, lost links and Stop close the engine and make the speaker forget; SignedIn opens both
 * again.
 */
#include "internal/families/voice/voice_family.h"

#include "internal/core/node.h"
#include "internal/rpc/error.h"

namespace quiv::families {

namespace m = nodeapi::method;

namespace {
// NoteNodeTurn tests the size before it inserts, so turns_ holds at most 65 ids. The next one
// empties the set and leaves only itself; replies to the dropped turns are still remembered but
// not read at once.
constexpr std::size_t kKeptTurns = 64;
}  // namespace

// Two steps, because weak_from_this yields nothing inside the constructor: Build can hand out weak
// pointers only once a shared_ptr owns the family. The options must carry a Node, which Build
// dereferences, so the strong pointer is let go only afterwards.
std::shared_ptr<VoiceFamily> VoiceFamily::Make(VoiceOptions o) {
  auto f = std::make_shared<VoiceFamily>(std::move(o));
  f->Build();
  // The Node keeps the family: the family keeps the Node only weakly.
  f->o_.node.reset();
  return f;
}

// node_ is taken from o_, as the parameter has been moved from by then; o_ must therefore be
// declared before node_ in the class.
VoiceFamily::VoiceFamily(VoiceOptions o) : o_(std::move(o)), node_(o_.node) {}

void VoiceFamily::Build() {
  std::weak_ptr<VoiceFamily> weak = weak_from_this();
  std::weak_ptr<core::Node> node = node_;
  // Every voice event goes to the clients; a talk's state also reaches the wake turn's bookkeeping.
  auto emit = [node, weak](std::string_view event, std::string json) {
    // Copied before json is moved into EmitRaw; other events leave it empty and skip the wake
    // step.
    std::string state_json = event == "talk.state" ? json : std::string();
    if (auto n = node.lock()) n->EmitRaw(event, std::move(json));
    if (!state_json.empty())
      if (auto self = weak.lock()) self->WakeTalkState(state_json);
  };
  auto changed = [node] {
    if (auto n = node.lock()) n->Publish();
  };

  talk::ModelsConfig mc = o_.models;
  mc.clock = o_.clock;
  mc.executor = o_.executor;
  mc.emit = emit;
  mc.log = o_.log;
  mc.deleted = [weak] {
    if (auto self = weak.lock()) self->ModelDeleted();
  };
  models_ = talk::Models::New(std::move(mc));
  local_ = std::make_shared<talk::Local>(models_, o_.open_local, o_.local_available);

  std::shared_ptr<talk::Capture> capture = o_.capture;
  // mic_ exists only when no capture was given, and Bind offers the two capture methods on the
  // same condition.
  if (!capture) {
    talk::ShellMicConfig sc;
    sc.clock = o_.clock;
    sc.emit = emit;
    sc.log = o_.log;
    mic_ = std::make_shared<talk::ShellMic>(sc);
    capture = mic_;
  }

  talk::Config tc;
  tc.clock = o_.clock;
  tc.executor = o_.executor;
  tc.capture = capture;
  tc.cloud = o_.cloud;
  std::shared_ptr<talk::Local> local = local_;
  tc.local = [local]() { return local->Engine(); };
  // Asked through the settings on each call, so a changed mode needs no rebuild; a stopping Node
  // or an unreadable record gives "sarvam".
  tc.mode = [node]() -> std::string {
    auto n = node.lock();
    if (!n) return "sarvam";
    auto s = n->SettingsRecord();
    return s ? s->voice_mode.str() : std::string("sarvam");
  };
  tc.send = [weak](const std::string& text, const std::string&) -> base::Result<talk::Sent> {
    auto self = weak.lock();
    if (!self || !self->o_.send) return rpc::Fail("no_companion", "no Companion link in this build");
    auto sent = self->o_.send(text);
    if (!sent) return base::Fail(sent.error());
    // Noted only after a successful send, so that MaybeSpeak finds the id and reads the reply
    // aloud.
    self->NoteNodeTurn(sent->turn_id);
    return sent;
  };
  tc.emit = emit;
  tc.changed = changed;
  tc.log = o_.log;
  tc.silence_hint = true;
  tc.rewrite = [weak](const std::string& talk_id, const std::string& text) -> base::Result<std::string> {
    auto self = weak.lock();
    // With the family gone the spoken text passes through unchanged rather than failing the talk.
    if (!self) return text;
    return self->Rewrite(talk_id, text);
  };
  engine_ = talk::Engine::New(std::move(tc));
  if (mic_) {
    // The engine was given this microphone, so a strong pointer back from the microphone could
    // keep both alive for good.
    std::weak_ptr<talk::Engine> eng = engine_;
    mic_->SetOnLost([eng] {
      if (auto e = eng.lock()) e->MicLost();
    });
  }
  // Reading aloud needs the cloud's speech; without a client nothing is ever read.
  std::shared_ptr<clock::Clock> sclock = o_.speak_clock ? o_.speak_clock : o_.clock;
  // A given synth wins and leaves tts_ null, so there is no fall-back to report. With neither a
  // synth nor a cloud client speaker_ stays null too, which is why its users test it first.
  std::shared_ptr<speak::Synth> synth = o_.synth;
  if (!synth && o_.api) {
    CloudTTS::Config tc2;
    tc2.api = o_.api;
    tc2.token = o_.token;
    tc2.voice = [node]() -> std::optional<nodeapi::SpeechVoice> {
      auto n = node.lock();
      if (!n) return std::nullopt;
      auto s = n->SettingsRecord();
      if (!s) return std::nullopt;
      return s->read_aloud_voice;
    };
    tc2.clock = sclock;
    tc2.changed = changed;
    tts_ = std::make_shared<CloudTTS>(std::move(tc2));
    synth = tts_;
  }
  if (synth) {
    speak::Config sc;
    sc.clock = sclock;
    sc.executor = o_.speak_executor ? o_.speak_executor : o_.executor;
    sc.synth = synth;
    sc.player = o_.player;
    sc.read_aloud = [node] {
      auto n = node.lock();
      if (!n) return false;
      auto s = n->SettingsRecord();
      return s && s->read_aloud;
    };
    sc.emit = emit;
    sc.changed = changed;
    sc.log = o_.log;
    speaker_ = speak::Speaker::New(std::move(sc));
  }
  // Uses the strong pointer in o_, which Make resets as soon as Build returns.
  o_.node->SetLocalReady([weak]() -> base::Status {
    auto self = weak.lock();
    if (!self) return rpc::Fail("model_missing", "the local model is not on this machine");
    return self->LocalReady();
  });
  EnableWake();
}

// Must run after Build, since mic_ and wake_ decide which methods are offered.
void VoiceFamily::Bind(core::Binder& b) {
  std::weak_ptr<VoiceFamily> self = weak_from_this();
  if (mic_) {
    b.Bind<m::TalkCaptureStatus>(self, &VoiceFamily::CaptureStatus);
    b.Bind<m::TalkCaptureChunk>(self, &VoiceFamily::CaptureChunk);
  }
  b.Bind<m::TalkStart>(self, &VoiceFamily::Start);
  b.Bind<m::TalkStop>(self, &VoiceFamily::StopTalk);
  b.Bind<m::TalkCancel>(self, &VoiceFamily::Cancel);
  b.Bind<m::TalkModeGet>(self, &VoiceFamily::ModeGet);
  b.Bind<m::TalkModeSet>(self, &VoiceFamily::ModeSet);
  b.Bind<m::TalkModelStatus>(self, &VoiceFamily::ModelStatus);
  b.Bind<m::TalkModelCancel>(self, &VoiceFamily::ModelCancel);
  b.Bind<m::TalkModelDelete>(self, &VoiceFamily::ModelDelete);
  b.Bind<m::TalkModelDownload>(self, &VoiceFamily::ModelDownload);
  b.Bind<m::SpeakSet>(self, &VoiceFamily::SpeakSet);
  b.Bind<m::SpeakPreview>(self, &VoiceFamily::SpeakPreview);
  b.Bind<m::SpeakRead>(self, &VoiceFamily::SpeakRead);
  b.Bind<m::SpeakStop>(self, &VoiceFamily::SpeakStop);
  if (wake_) {
    b.Bind<m::WakeGet>(self, &VoiceFamily::WakeGet);
    b.Bind<m::WakeReport>(self, &VoiceFamily::WakeReport);
    b.Bind<m::WakeDetected>(self, &VoiceFamily::WakeDetected);
    b.Bind<m::WakeSpeechEnd>(self, &VoiceFamily::WakeSpeechEnd);
    b.Bind<m::WakePhraseRejected>(self, &VoiceFamily::WakePhraseRejected);
    b.Bind<m::WakeSet>(self, &VoiceFamily::WakeSet);
  }
}

core::Out<m::TalkCaptureStatus> VoiceFamily::CaptureStatus(rpc::Call& c,
                                                           nodeapi::TalkCaptureStatusParams& p) {
  // Used without a null check, as this method is bound only when mic_ exists. ClientGone later
  // passes the same kind of client id to Detached.
  mic_->Seen(c.Client().id);
  if (auto st = mic_->Status(p.talk_id, p.state.str(), p.authorization.str()); !st)
    return tl::unexpected(st.error());
  return nodeapi::TalkCaptureStatusResult{};
}

core::Out<m::TalkCaptureChunk> VoiceFamily::CaptureChunk(rpc::Call& c, nodeapi::TalkCaptureChunkParams& p) {
  mic_->Seen(c.Client().id);
  auto st = mic_->Chunk(p.talk_id, p.seq, p.pcm);
  // The samples were copied out; the call's own copy goes too.
  std::fill(p.pcm.begin(), p.pcm.end(), '\0');
  // The wipe above comes before this check so that a refused chunk is cleared as well.
  if (!st) return tl::unexpected(st.error());
  return nodeapi::TalkCaptureChunkResult{};
}

core::Out<m::TalkStart> VoiceFamily::Start(rpc::Call&, nodeapi::TalkStartParams& p) {
  // Only the exact state "none" refuses the talk. An empty state, which the start-up wiring gives
  // when the link manager is gone, passes here, and the send then fails with no_companion.
  if (o_.droplet_state && o_.droplet_state() == "none")
    return rpc::Fail("no_companion", "no Companion is connected on this laptop to hear a talk");
  if (auto n = node_.lock()) n->IdleVoice();
  std::optional<std::string> mode;
  if (p.mode) mode = p.mode->str();
  auto started = engine_->Start(mode);
  if (!started) return tl::unexpected(started.error());
  nodeapi::TalkStartResult r;
  r.talk_id = started->talk_id;
  r.mode = started->mode;
  r.max_ms = started->max_ms;
  return r;
}

core::Out<m::TalkStop> VoiceFamily::StopTalk(rpc::Call&, nodeapi::TalkStopParams& p) {
  // Leaving out send means the talk is sent; only an explicit false ends it without sending.
  if (auto st = engine_->Stop(p.talk_id, p.send.value_or(true)); !st) return tl::unexpected(st.error());
  return nodeapi::TalkStopResult{};
}

core::Out<m::TalkCancel> VoiceFamily::Cancel(rpc::Call&, nodeapi::TalkCancelParams& p) {
  if (auto st = engine_->Cancel(p.talk_id); !st) return tl::unexpected(st.error());
  return nodeapi::TalkCancelResult{};
}

nodeapi::TalkMode VoiceFamily::TalkMode() {
  nodeapi::TalkMode t;
  t.mode = "sarvam";
  if (auto n = node_.lock())
    if (auto s = n->SettingsRecord()) t.mode = s->voice_mode;
  t.local_model = models_->Status();
  return t;
}

core::Out<m::TalkModeGet> VoiceFamily::ModeGet(rpc::Call&, nodeapi::TalkModeGetParams&) { return TalkMode(); }

core::Out<m::TalkModeSet> VoiceFamily::ModeSet(rpc::Call& c, nodeapi::TalkModeSetParams& p) {
  auto n = node_.lock();
  if (!n) return rpc::Fail("internal", "the node is stopping");
  // Checked before anything is stored, so a refused switch to local leaves the old mode in place.
  // Other modes need no model.
  if (p.mode == "local")
    if (auto st = LocalReady(); !st) return tl::unexpected(st.error());
  nodeapi::SettingsPatch patch;
  patch.voice_mode = p.mode;
  auto s = n->PatchSettings(patch);
  if (!s) return tl::unexpected(core::Node::StoreErr(s.error()));
  n->AnnounceSettings(c, *s, true);
  return TalkMode();
}

core::Out<m::TalkModelStatus> VoiceFamily::ModelStatus(rpc::Call&, nodeapi::TalkModelStatusParams&) {
  return models_->Status();
}

// The contract holds consent.granted to true (a false one is refused as params); the store still
// judges the size shown.
core::Out<m::TalkModelDownload> VoiceFamily::ModelDownload(rpc::Call&, nodeapi::TalkModelDownloadParams& p) {
  return models_->Download(p.model_id, true, p.consent.size_bytes);
}

core::Out<m::TalkModelCancel> VoiceFamily::ModelCancel(rpc::Call&, nodeapi::TalkModelCancelParams&) {
  return models_->Cancel();
}

core::Out<m::TalkModelDelete> VoiceFamily::ModelDelete(rpc::Call&, nodeapi::TalkModelDeleteParams&) {
  return models_->Delete();
}

// Both causes share the code model_missing and differ in the text: first no engine in this build,
// then no model on disk.
base::Status VoiceFamily::LocalReady() {
  if (!local_->Available()) return rpc::Fail("model_missing", "this build has no on-device speech engine");
  if (!models_->Ready()) return rpc::Fail("model_missing", "the local model is not on this machine");
  return {};
}

void VoiceFamily::ModelDeleted() {
  // Dropped before the Node is looked at, so the engine lets go of the deleted model even while
  // the Node is stopping.
  local_->Drop();
  auto n = node_.lock();
  if (!n) return;
  auto s = n->SettingsRecord();
  // Only a setting of "local" has lost its model; another mode is left as the person chose it.
  if (!s || s->voice_mode != "local") return;
  nodeapi::SettingsPatch patch;
  patch.voice_mode = "sarvam";
  auto patched = n->PatchSettings(patch);
  if (!patched) return;  // a failed patch changes nothing and is not reported
  // No call stands behind this change, so the event and the status go out from here instead of
  // through AnnounceSettings.
  n->Emit<nodeapi::event::SettingsChanged>(*patched);
  n->Publish();
}

void VoiceFamily::NoteNodeTurn(const std::string& turn_id) {
  std::lock_guard<std::mutex> l(mu_);
  if (turns_.size() > kKeptTurns) turns_.clear();
  turns_.insert(turn_id);
}

// Looks without removing, unlike TakeNodeTurn, so asking does not use up the reading.
bool VoiceFamily::NodeTurn(const std::string& turn_id) {
  std::lock_guard<std::mutex> l(mu_);
  return turns_.count(turn_id) > 0;
}

void VoiceFamily::AddStatus(nodeapi::Status& s, const core::StatusFacts&) {
  s.talk.state = engine_->State();
  if (speaker_) s.speak.state = speaker_->State();
  // Set only while the flag is on; otherwise the field keeps its initial value.
  if (tts_ && tts_->Fell()) s.speak.voice_fallback = true;
}

void VoiceFamily::SignedIn(const core::SignInChange& change) {
  // Closing must come before Reopen and Open: the other way round, a change of account would leave
  // both shut. The same account signing in again does not cut off a running talk here.
  if (change.other_account) VoiceStop();
  engine_->Reopen();
  if (speaker_) speaker_->Open();
}

void VoiceFamily::SignedOut(core::SignOutKind) { VoiceStop(); }

void VoiceFamily::LinksDown() { VoiceStop(); }

void VoiceFamily::ClientGone(const rpc::ClientInfo& client, bool) {
  if (mic_) mic_->Detached(client.id);
  WakeShellGone(client.id);
}

// The talk and the reading end first, then a running download is cancelled and the local engine
// released.
void VoiceFamily::Stop() {
  VoiceStop();
  models_->Cancel();
  local_->Drop();
}

// Milder than VoiceStop: the engine is not closed and kept replies are not forgotten, so the next
// talk needs no new sign-in.
void VoiceFamily::HandsPaused() {
  engine_->CancelCurrent();
  if (speaker_) speaker_->Stop();
}

// Shared by sign-out, lost links, a change of account and Stop. Its counterparts are Reopen and
// Open in SignedIn.
void VoiceFamily::VoiceStop() {
  engine_->Close();
  if (speaker_) speaker_->Forget();
}

}  // namespace quiv::families
