// The voice family: talking to the Companion. It builds the voice turn engine over the shell's
// microphone (or another capture), the cloud speech-to-text over the session, the local speech
// model store and the local engine, and serves the eleven talk.* methods. A finished transcript goes
// to the Companion link as a "voice" turn whose events wait until the clients saw "sent".
//
// Life cycle: another account signing in, a sign-out, a key wipe and the daemon's stop end the talk
// and close the engine (voiceStop); every sign-in reopens it. Stop also cancels a model download.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/core/module.h"
#include "internal/talk/local.h"
#include "internal/talk/models.h"
#include "internal/talk/shellmic.h"
#include "internal/talk/talk.h"

namespace quiv::core {
class Node;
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
};

class VoiceFamily final : public core::Module, public std::enable_shared_from_this<VoiceFamily> {
 public:
  // Builds the engines and sets the Node's check for the local voice mode.
  static std::shared_ptr<VoiceFamily> Make(VoiceOptions o);
  explicit VoiceFamily(VoiceOptions o);

  void Bind(core::Binder& b) override;
  void AddStatus(nodeapi::Status& s, const core::StatusFacts&) override;
  void SignedIn(const core::SignInChange& change) override;
  void SignedOut(core::SignOutKind) override;
  void LinksDown() override;
  void ClientGone(const rpc::ClientInfo& client, bool) override;
  void Stop() override;

  // The local mode can be chosen: the engine can run here and the model is ready.
  base::Status LocalReady();
  // The Companion turns this node started (a voice turn or a typed chat.send), at most 65 kept.
  void NoteNodeTurn(const std::string& turn_id);
  bool NodeTurn(const std::string& turn_id);

  const std::shared_ptr<talk::Engine>& Engine() const { return engine_; }
  const std::shared_ptr<talk::Models>& Models() const { return models_; }
  const std::shared_ptr<talk::ShellMic>& Mic() const { return mic_; }

 private:
  void Build();
  void VoiceStop();
  void ModelDeleted();
  nodeapi::TalkMode TalkMode();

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

  VoiceOptions o_;
  std::weak_ptr<core::Node> node_;
  std::shared_ptr<talk::ShellMic> mic_;  // none when another capture is given
  std::shared_ptr<talk::Models> models_;
  std::shared_ptr<talk::Local> local_;
  std::shared_ptr<talk::Engine> engine_;
  std::mutex mu_;
  std::set<std::string> turns_;
};

}  // namespace quiv::families
