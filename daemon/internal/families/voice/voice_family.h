// The voice family: talking to the Companion. It builds the voice turn engine over the shell's
// microphone (or another capture), the cloud speech-to-text over the session, the local speech
// model store and the local engine, and serves the eleven talk.* methods. A finished transcript goes
// to the Companion link as a "voice" turn whose events wait until the clients saw "sent".
//
// Reading aloud: with a cloud client the family builds the speaker over the cloud's speech (with its
// fall-back to the default voice) and the player; the Companion link's events reach it through
// MaybeSpeak: a completed reply is remembered for speak.read and, for a turn this laptop started,
// read aloud when read-aloud is on. The four speak.* methods are served here.
//
// The wake phrase rides on the same engine: the wake manager keeps the switch, the phrase and what the
// shell's listener reports, and starts a talk through the family's trigger when the shell heard the
// phrase; the trigger takes the phrase off the transcript (or opens the full-screen canvas for a bare
// "show me"). The six wake.* methods are served here; the connection that last reported is the wake
// shell, and its leaving pauses the wake word.
//
// Life cycle: another account signing in, a sign-out, a key wipe and the daemon's stop end the talk
// and close the engine (voiceStop); every sign-in reopens it. Stop also cancels a model download.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/audio/player.h"
#include "internal/core/module.h"
#include "internal/families/voice/tts.h"
#include "internal/speak/speak.h"
#include "internal/talk/local.h"
#include "internal/talk/models.h"
#include "internal/talk/shellmic.h"
#include "internal/talk/talk.h"
#include "internal/wake/wake.h"

namespace quiv::core {
class Node;
}
namespace quiv::store {
class Store;
}
namespace quiv::apivell {
class Client;
}

namespace quiv::families {

struct VoiceOptions {
  std::shared_ptr<core::Node> node;  // required: settings, events, status
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  // Cloud speech-to-text; none: cloud talks are refused.
  std::shared_ptr<talk::Transcriber> cloud;
  // Hands a transcript to the Companion; absent: no Companion link in this build.
  std::function<base::Result<talk::Sent>(const std::string& text)> send;
  // The Companion link's droplet state word; absent: no link manager ("none": no Companion).
  std::function<std::string()> droplet_state;
  // The capture instead of the shell's microphone (the test build's ALSA device); none: the shell's.
  std::shared_ptr<talk::Capture> capture;
  // The model store; its emit, deleted, clock and executor are the family's.
  talk::ModelsConfig models;
  // Opens the on-device engine over a verified model file; absent: no on-device engine.
  std::function<base::Result<std::shared_ptr<talk::LocalEngine>>(const std::string& model_path)> open_local;
  // Whether the on-device engine can run here (its program found, the sandbox present).
  std::function<bool()> local_available;
  // The cloud's speech for reading aloud; none: nothing is ever read aloud.
  std::shared_ptr<apivell::Client> api;
  std::function<std::string()> token;  // the session's token, "" without one
  std::shared_ptr<audio::Player> player;
  // The readings' executor (a reading's task waits for its clips and its playback); none: executor.
  std::shared_ptr<clock::Executor> speak_executor;
  // A speech service instead of the cloud's (no fall-back then); none: the cloud's when api is set.
  std::shared_ptr<speak::Synth> synth;
  // The clock of the reading limit, the levels and the voice fall-back; none: `clock`.
  std::shared_ptr<clock::Clock> speak_clock;
  // Whether the account key is locked now (replies are then not remembered); absent: never.
  std::function<bool()> key_locked;
  // The settings store, where the wake switch and phrase live; none: no wake manager.
  std::shared_ptr<store::Store> settings;
  // The wake model folder (FindBundle's answer, or the test build's --wake-dir); "" or incomplete:
  // the wake word is not available.
  std::string wake_dir;
};

class WakeTrigger;

class VoiceFamily final : public core::Module, public std::enable_shared_from_this<VoiceFamily> {
 public:
  // Builds the engines and sets the Node's check for the local voice mode.
  static std::shared_ptr<VoiceFamily> Make(VoiceOptions o);
  explicit VoiceFamily(VoiceOptions o);

  void Bind(core::Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void AddStatus(nodeapi::Status& s, const core::StatusFacts&) override;
  void SignedIn(const core::SignInChange& change) override;
  void SignedOut(core::SignOutKind) override;
  void LinksDown() override;
  void ClientGone(const rpc::ClientInfo& client, bool) override;
  void KeyLocked(std::string_view reason) override;
  void SettingsChanged(const nodeapi::SettingsPatch& patch) override;
  void Stop() override;

  // Every event of the Companion link, after it went to the clients.
  void MaybeSpeak(const std::string& event, const nlohmann::json& data);

  // The hands' kill switch: the running talk is cancelled, then the reading stops (returning once its
  // task has ended). The engine stays open, so the next talk starts as usual.
  void HandsPaused();

  // The local mode can be chosen: the engine can run here and the model is ready.
  base::Status LocalReady();
  // The Companion turns this node started (a voice turn or a typed chat.send), at most 65 kept.
  void NoteNodeTurn(const std::string& turn_id);
  bool NodeTurn(const std::string& turn_id);

  const std::shared_ptr<talk::Engine>& Engine() const { return engine_; }
  const std::shared_ptr<talk::Models>& Models() const { return models_; }
  const std::shared_ptr<talk::ShellMic>& Mic() const { return mic_; }
  const std::shared_ptr<wake::Manager>& WakeManager() const { return wake_; }
  const std::shared_ptr<speak::Speaker>& Speaker() const { return speaker_; }

 private:
  friend class WakeTrigger;
  void Build();
  void VoiceStop();
  void ModelDeleted();
  nodeapi::TalkMode TalkMode();
  void EnableWake();
  bool WakeListens() const;
  void NoteAsked(const std::string& turn_id);
  bool TakeNodeTurn(const std::string& turn_id);
  void WakeTalkState(const std::string& event_json);
  std::string Rewrite(const std::string& talk_id, const std::string& text);
  void NoteWakeShell(std::uint64_t client);
  void WakeShellGone(std::uint64_t client);

  core::Out<nodeapi::method::TalkCaptureStatus> CaptureStatus(rpc::Call& c,
                                                              nodeapi::TalkCaptureStatusParams& p);
  core::Out<nodeapi::method::TalkCaptureChunk> CaptureChunk(rpc::Call& c, nodeapi::TalkCaptureChunkParams& p);
  core::Out<nodeapi::method::TalkStart> Start(rpc::Call& c, nodeapi::TalkStartParams& p);
  core::Out<nodeapi::method::TalkStop> StopTalk(rpc::Call& c, nodeapi::TalkStopParams& p);
  core::Out<nodeapi::method::TalkCancel> Cancel(rpc::Call& c, nodeapi::TalkCancelParams& p);
  core::Out<nodeapi::method::TalkModeGet> ModeGet(rpc::Call& c, nodeapi::TalkModeGetParams& p);
  core::Out<nodeapi::method::TalkModeSet> ModeSet(rpc::Call& c, nodeapi::TalkModeSetParams& p);
  core::Out<nodeapi::method::TalkModelStatus> ModelStatus(rpc::Call& c, nodeapi::TalkModelStatusParams& p);
  core::Out<nodeapi::method::TalkModelDownload> ModelDownload(rpc::Call& c,
                                                              nodeapi::TalkModelDownloadParams& p);
  core::Out<nodeapi::method::TalkModelCancel> ModelCancel(rpc::Call& c, nodeapi::TalkModelCancelParams& p);
  core::Out<nodeapi::method::TalkModelDelete> ModelDelete(rpc::Call& c, nodeapi::TalkModelDeleteParams& p);
  core::Out<nodeapi::method::SpeakSet> SpeakSet(rpc::Call& c, nodeapi::SpeakSetParams& p);
  core::Out<nodeapi::method::SpeakPreview> SpeakPreview(rpc::Call& c, nodeapi::SpeakPreviewParams& p);
  core::Out<nodeapi::method::SpeakRead> SpeakRead(rpc::Call& c, nodeapi::SpeakReadParams& p);
  core::Out<nodeapi::method::SpeakStop> SpeakStop(rpc::Call& c, nodeapi::SpeakStopParams& p);
  core::Out<nodeapi::method::WakeGet> WakeGet(rpc::Call& c, nodeapi::WakeGetParams& p);
  core::Out<nodeapi::method::WakeReport> WakeReport(rpc::Call& c, nodeapi::WakeReportParams& p);
  core::Out<nodeapi::method::WakeDetected> WakeDetected(rpc::Call& c, nodeapi::WakeDetectedParams& p);
  core::Out<nodeapi::method::WakeSpeechEnd> WakeSpeechEnd(rpc::Call& c, nodeapi::WakeSpeechEndParams& p);
  core::Out<nodeapi::method::WakePhraseRejected> WakePhraseRejected(rpc::Call& c,
                                                                    nodeapi::WakePhraseRejectedParams& p);
  core::Out<nodeapi::method::WakeSet> WakeSet(rpc::Call& c, nodeapi::WakeSetParams& p);

  VoiceOptions o_;
  std::weak_ptr<core::Node> node_;
  std::shared_ptr<talk::ShellMic> mic_;  // none when another capture is given
  std::shared_ptr<talk::Models> models_;
  std::shared_ptr<talk::Local> local_;
  std::shared_ptr<talk::Engine> engine_;
  std::mutex mu_;
  std::set<std::string> turns_;
  std::map<std::string, std::uint64_t> asked_;  // the speaker's generation at a turn's first event
  std::shared_ptr<CloudTTS> tts_;               // none without a cloud client
  std::shared_ptr<speak::Speaker> speaker_;     // none without a cloud client
  // The wake phrase: none without a settings store.
  std::shared_ptr<wake::Manager> wake_;
  std::shared_ptr<WakeTrigger> trig_;
  bool bundle_ok_ = false;
  std::mutex shell_mu_;
  std::uint64_t wake_shell_ = 0;  // the client that last reported; 0: none
};

// The wake turn's trigger: starts and ends the talk of a wake and knows which talk that is.
class WakeTrigger final : public wake::Trigger {
 public:
  explicit WakeTrigger(std::weak_ptr<VoiceFamily> family) : family_(std::move(family)) {}
  base::Status Wake(const std::string& phrase, clock::Duration) override;
  void SpeechEnd(const std::string& reason) override;
  // The wake turn's talk id and phrase ("" when none).
  std::pair<std::string, std::string> Current();
  // Forgets the wake turn when it is that talk.
  bool Clear(const std::string& talk_id);

 private:
  std::weak_ptr<VoiceFamily> family_;
  std::mutex mu_;
  std::string id_, phrase_;
};

}  // namespace quiv::families
