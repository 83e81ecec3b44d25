// The Companion family: the gateway link Manager carrying chat turns, cards and tool calls between
// this laptop and the user's Companion, the chat and answer-card methods over it, its part of the
// status, its side of the Node's link proxy, and the hands' road to it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/core/doors.h"
#include "internal/core/module.h"
#include "internal/drafts/hub.h"
#include "internal/gateway/manager.h"
#include "internal/notify/notifier.h"

namespace quiv::apivell {
struct DropletStatus;
}

namespace quiv::acthand {
class FileOpener;
}
namespace quiv::core {
class LinkProxy;
}

namespace quiv::families {

// The link's errors as local API errors: invalid parameters as -32602, the link's refusals with their
// reason, message, retryable flag and retry delay, and anything else as internal "internal error".
base::Error ToRPC(const base::Error& e);

// Where the link dials. With an override: that address. Otherwise the account service's droplet
// status: the droplet's own address when "ready", the cloud Companion (when one is configured) for an
// account with none.
using DropletStatusFn = std::function<base::Result<apivell::DropletStatus>(
    const base::Context&, const std::string& token, const std::string& user_id)>;
gateway::Resolver MakeResolver(std::string override_url, DropletStatusFn status, std::string cloud_endpoint);

// The parameter rules of card.open and chat.card.answer, with their own texts.
// The droplet's status as status.get shows it, member for member.
nodeapi::StatusDroplet StatusDropletOf(const gateway::DropletStatus& ds);

base::Status CheckCardOpen(const nodeapi::CardOpenParams& p);
base::Status CheckCardAnswer(const nodeapi::ChatCardAnswerParams& p);

// The link's draft sink, made with the link: the Companion's drafts, their results and the turn ends
// go to the drafts hub once it is set (read under the lock, called after it), and are dropped before.
// The direct-message engine's settlements of thought drafts reach the hub through it too.
class DraftProxy : public gateway::DraftSink, public gateway::TurnObserver {
 public:
  void Set(std::shared_ptr<drafts::Hub> hub);
  std::shared_ptr<drafts::Hub> Hub() const;
  void NewDraft(const gateway::RawDraft& d) override;
  void Result(const std::string& type, const std::string& id, const std::string& data) override;
  void TurnEnded(const std::string& turn_id) override;
  void Settled(const std::string& client_id, const std::string& message_id, bool ok);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<drafts::Hub> hub_;
};

// The link's comms sink, made with the link: the WhatsApp and mail frames, their replies and the
// link-ups go to the comms hub once it is set (read under the lock, called after it); before, frames
// are dropped and no reply is claimed.
class CommsProxy : public gateway::CommsSink {
 public:
  void Set(std::shared_ptr<gateway::CommsSink> hub);
  void OnCommsFrame(const gateway::CommsFrame& f) override;
  void CommsLinkUp() override;
  bool CommsReply(const std::string& frame_id, bool ok) override;

 private:
  std::shared_ptr<gateway::CommsSink> Hub() const;
  mutable std::mutex mu_;
  std::shared_ptr<gateway::CommsSink> hub_;
};

// Where the families built before the notifier reach it: the link's emitter (replies and failed
// turns), chat.send (turns this node started), the direct messages and the hands. Read under the
// lock, called after it; nothing happens before the notifier is set.
class NotifyProxy {
 public:
  void Set(std::shared_ptr<notify::Notifier> n);
  std::shared_ptr<notify::Notifier> Get() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<notify::Notifier> n_;
};

struct DropletOptions {
  std::shared_ptr<gateway::Auth> auth;
  gateway::Resolver resolver;
  std::shared_ptr<gateway::DraftSink> drafts;  // a draft proxy when null
  gateway::Timing timing;                      // all zero: the link's defaults
  gateway::DialFn dial;
  std::function<double()> rand;
  std::function<base::Result<std::string>(const base::Context&, const gateway::Creds&)> context_blob;
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<clock::Executor> executor;
  // The key wipe, when the key family exists.
  std::function<void(const std::string& reason)> on_wipe;
  // The hands' capability words.
  std::function<std::string()> caps;
  // Mints the picture refs that answer cards carry in place of links; none: cards carry no pictures.
  std::function<std::string(const std::string&)> mint;
  // The video service's thumbnail host that the cards name: the one the pictures engine fetches from.
  std::string video_thumbs = "i.ytimg.com";
  // The answer-card builder; none: the answer package's, over video_thumbs.
  std::shared_ptr<gateway::CardBuilder> cards;
  // What a card's link opens with; none: a card's link does not open.
  std::shared_ptr<acthand::FileOpener> opener;
  // The presence controller's view of the cloud links: the Companion link is set as its side.
  std::shared_ptr<LinkProxy> links;
};

// Turns media ids into the bytes a chat turn carries (the media family's finished uploads).
using AttachmentSource =
    std::function<base::Result<std::vector<gateway::Attachment>>(const std::vector<std::string>& media_ids)>;

class DropletFamily : public Module, public ToolRoad, public std::enable_shared_from_this<DropletFamily> {
 public:
  // Bind, AddFeatures, AddStatus and the lifecycle hooks of a Module.
  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void AddStatus(nodeapi::Status& s, const StatusFacts& facts) override;
  void SignedIn(const SignInChange&) override;
  void SignedOut(SignOutKind) override;
  void Sleep(std::function<void()> done) override;
  void Wake() override;
  void DeviceIDChanged(const std::string& id) override;
  void Stop() override;
  std::optional<LinkFacts> Link() override;

  // The hands' road.
  bool Secure() override;
  std::string ActiveTurn() override;
  base::Status Abort(const std::string& turn_id) override;
  base::Status SendToolResult(const std::string& call_id, const std::string& status,
                              const std::string& reason, const std::optional<std::string>& data) override;
  void TakeSink(std::shared_ptr<ToolSink> sink, std::function<std::string()> caps) override;
  bool Owns(const std::string& call_id) override;

  // A turn this node started (a chat send, a voice send): the notifier tells its reply.
  void NoteNodeTurn(const std::string& turn_id);
  // Starts the link's dial loop.
  void Start();
  // Where chat.send takes its attachments from; without one a turn with media is refused.
  void SetAttachments(AttachmentSource source);
  // Told the id of every turn chat.send started (the voice family keeps the node's own turns).
  void SetTurnStarted(std::function<void(const std::string& turn_id)> fn);
  // Hears every event of the link after it went to the local clients (the speaker's replies).
  using EventHook = std::function<void(const std::string& event, const gateway::Json& data)>;
  void SetEventHook(EventHook hook);
  std::shared_ptr<gateway::Manager> Manager() const { return mgr_; }
  // The link's draft sink; the desk sets its hub in it.
  std::shared_ptr<DraftProxy> Drafts() const { return drafts_; }
  std::shared_ptr<NotifyProxy> Notices() const { return notices_; }
  std::shared_ptr<CommsProxy> Comms() const { return comms_; }

  struct Private;
  explicit DropletFamily(std::weak_ptr<Node> node);
  ~DropletFamily() override;

 private:
  Out<nodeapi::method::ChatSend> ChatSend(rpc::Call& c, nodeapi::method::ChatSend::Params& p);
  Out<nodeapi::method::ChatAbort> ChatAbort(rpc::Call& c, nodeapi::method::ChatAbort::Params& p);
  Out<nodeapi::method::ChatNew> ChatNew(rpc::Call& c, nodeapi::method::ChatNew::Params& p);
  Out<nodeapi::method::ChatHistory> ChatHistory(rpc::Call& c, nodeapi::method::ChatHistory::Params& p);

  friend base::Result<std::shared_ptr<DropletFamily>> EnableDroplet(const std::shared_ptr<Node>& node,
                                                                    DropletOptions o);
  std::weak_ptr<Node> node_;
  std::shared_ptr<gateway::Manager> mgr_;
  std::shared_ptr<DraftProxy> drafts_;
  std::shared_ptr<NotifyProxy> notices_ = std::make_shared<NotifyProxy>();
  std::shared_ptr<CommsProxy> comms_ = std::make_shared<CommsProxy>();
  std::shared_ptr<Private> p_;
};

// Builds the Companion family: the device id from the store into the Node, the link with the Node's
// hooks, its side of the Node's link proxy; adds it to the Node. Fails only when no device id can be had.
base::Result<std::shared_ptr<DropletFamily>> EnableDroplet(const std::shared_ptr<Node>& node,
                                                           DropletOptions o);

}  // namespace quiv::families
