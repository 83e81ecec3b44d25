// The direct-message family: the Node's glue around the direct-message engine and the social link
// that carries its traffic. It builds both in one enable step, and the room engine beside them when
// the account API's client allows it (the rooms family serves that one), starts and stops them,
// serves the dm.* methods, notify.reply and notify.viewing, feeds the engine's window set from the
// room windows, and reports the link as dm_link.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/module.h"
#include "internal/dm/engine.h"
#include "internal/socketlink/link.h"

namespace quiv::egress {
class HttpClient;
}
namespace quiv::gateway {
class Manager;
}
namespace quiv::dm {
struct MirrorIn;
class CompanionThread;
}  // namespace quiv::dm
namespace quiv::store {
class Store;
}
namespace quiv::acthand {
class FileOpener;
}
namespace quiv::channels {
class Engine;
class REST;
struct Timing;
}  // namespace quiv::channels

namespace quiv::core {
class LinkProxy;
}

namespace quiv::families {

struct MediaOptions;
class AvatarsFamily;

struct DMOptions {
  std::shared_ptr<socketlink::Auth> auth;  // the session's credentials
  std::shared_ptr<dm::REST> rest;          // none: the HTTP client over api_base
  std::string api_base;
  std::shared_ptr<egress::HttpClient> http;
  std::string socket_url;  // none: no engine, no link
  std::shared_ptr<keys::Holder> holder;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  std::function<void(const std::string& reason)> on_wipe;
  std::string extra_roots_pem;        // a test cloud's CA (test build)
  bool plain_loopback_wipes = false;  // the test build
  // The notifier's reply-failed notice (thread id, person name, kind). None: there is no notifier,
  // and a banner reply's failure is neither told nor remembered.
  std::function<void(const std::string& thread, const std::string& name, const std::string& kind)>
      reply_failed;
  // A received message the notifier may tell of (thread, sender, preview, kind).
  std::function<void(const dm::NotifyIn&)> notify;
  // A message sent with a client id settled: (client id, message id, true) when sent, (client id,
  // empty, false) when it failed or was dropped. The drafts hub follows its thought drafts by it.
  std::function<void(const std::string& client_id, const std::string& message_id, bool ok)> settled;
  // The Companion link: its chat history is kept in the conversation with atom "1".
  std::shared_ptr<gateway::Manager> companion;
  // Mints the pictures engine's refs for picture links in the Companion's history; none: empty refs.
  std::function<std::string(const std::string& link)> mint;
  // The video service's thumbnail host that saved turns' cards name (the pictures engine's).
  std::string video_thumbs = "i.ytimg.com";
  // The media engine's own settings; none: no media engine. What it leaves empty comes from above.
  std::shared_ptr<MediaOptions> media;
  // People's photos (EnableAvatars); none: no avatar_v.
  std::shared_ptr<AvatarsFamily> avatars;
  // The room engine's REST client; none: one over the direct-message client when that is the
  // account API's own, else no rooms.
  std::shared_ptr<channels::REST> channels_rest;
  // The room engine's timing, handed over as it is; none: the engine's defaults.
  std::shared_ptr<const channels::Timing> channels_timing;
  // What links opened from messages open with; none: dm.link.open and channels.link.open refuse.
  std::shared_ptr<acthand::FileOpener> opener;
  // The presence controller's view of the cloud links: the social link is set as its side.
  std::shared_ptr<LinkProxy> links;
  // The calls family's hooks on the social link: the outbound guard of call frames, the hold-open
  // while a call is live, and a wrapper of the link's sink that hands call frames on. None: call
  // frames are refused and nothing wraps the sink.
  std::function<base::Status(const socketlink::Frame&)> outbound_guard;
  std::function<bool()> hold_open;
  std::function<std::shared_ptr<socketlink::Sink>(std::shared_ptr<socketlink::Sink>)> call_sink;
  // Each message this laptop sent, with the REST client the friends list is read through (the
  // Stream's mirror); none: nothing is mirrored.
  std::function<void(const dm::MirrorIn&, const std::shared_ptr<dm::REST>&)> mirror;
};

// The kind a refused banner reply is told with, from the refusal's reason word.
std::string ReplyFailKind(std::string_view reason);

class DMFamily;
class LinkPace;

// The circle the engine shows online: accepted friends who are people; none when the REST client
// lists no friends.
std::function<base::Result<std::vector<std::string>>(const base::Context&)> CircleOf(
    const std::shared_ptr<dm::REST>& rest);
// Builds the Companion chat history and installs it in the Companion link; none without either.
std::shared_ptr<dm::CompanionThread> EnablePast(const std::shared_ptr<gateway::Manager>& companion,
                                                const std::shared_ptr<dm::REST>& rest, const DMOptions& o,
                                                std::function<std::optional<dm::SelfInfo>()> self);

// Builds the family and adds it to the Node; null without a social address or credentials.
base::Result<std::shared_ptr<DMFamily>> EnableDM(const std::shared_ptr<Node>& node, DMOptions o);

class DMFamily : public Module, public std::enable_shared_from_this<DMFamily> {
 public:
  DMFamily(std::weak_ptr<Node> node, std::shared_ptr<dm::Engine> engine,
           std::shared_ptr<dm::WindowSet> windows, std::shared_ptr<socketlink::Link> link,
           std::shared_ptr<clock::Clock> clock = nullptr,
           decltype(DMOptions::reply_failed) reply_failed = {});
  ~DMFamily() override;

  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void AddStatus(nodeapi::Status& s, const StatusFacts&) override;
  void SignedIn(const SignInChange&) override;
  void SignedOut(SignOutKind) override;
  void KeyLocked(std::string_view reason) override;
  void KeyUnlocked() override;
  void WindowSeen(const WindowFact& w) override;
  void WindowClosed(const std::string& window_id) override;
  void Stop() override;

  // Starts the engine, the room engine, then the link.
  void StartDM();
  std::shared_ptr<dm::Engine> Engine() const { return engine_; }
  std::shared_ptr<socketlink::Link> SocialLink() const { return link_; }
  // The windows of direct messages as the menu-bar app reported them.
  std::shared_ptr<dm::WindowSet> Windows() const { return windows_; }
  // The room engine; none when rooms are off.
  std::shared_ptr<channels::Engine> Rooms() const { return rooms_; }
  void SetRooms(std::shared_ptr<channels::Engine> rooms) { rooms_ = std::move(rooms); }
  // The SendFailed hook: a banner reply failed after notify.reply had answered; tells it once.
  void ReplyFailedLater(const std::string& client_id, const std::string& thread, const std::string& name,
                        const std::string& reason);
  // How long a told reply is remembered: notify.reply has long answered by then.
  static constexpr clock::Duration kReplyToldFor = std::chrono::minutes(10);
  size_t ReplyToldCount();
  std::shared_ptr<LinkPace> Pace() const { return pace_; }
  void SetPast(std::shared_ptr<dm::CompanionThread> past) { past_ = std::move(past); }
  void SetOpener(std::shared_ptr<acthand::FileOpener> opener) { opener_ = std::move(opener); }

 private:
  void StopDM();
  void BindViews(Binder& b);
  Out<nodeapi::method::DmThreadsList> DmThreadsList(rpc::Call& c, nodeapi::DmThreadsListParams& p);
  Out<nodeapi::method::DmThreadStart> DmThreadStart(rpc::Call& c, nodeapi::DmThreadStartParams& p);
  Out<nodeapi::method::DmThreadSet> DmThreadSet(rpc::Call& c, nodeapi::DmThreadSetParams& p);
  Out<nodeapi::method::DmHistory> DmHistory(rpc::Call& c, nodeapi::DmHistoryParams& p);
  Out<nodeapi::method::DmEdit> DmEdit(rpc::Call& c, nodeapi::DmEditParams& p);
  Out<nodeapi::method::DmDelete> DmDelete(rpc::Call& c, nodeapi::DmDeleteParams& p);
  Out<nodeapi::method::DmReact> DmReact(rpc::Call& c, nodeapi::DmReactParams& p);
  Out<nodeapi::method::DmRead> DmRead(rpc::Call& c, nodeapi::DmReadParams& p);
  Out<nodeapi::method::DmTyping> DmTyping(rpc::Call& c, nodeapi::DmTypingParams& p);
  Out<nodeapi::method::DmSearch> DmSearch(rpc::Call& c, nodeapi::DmSearchParams& p);
  Out<nodeapi::method::DmPollVote> DmPollVote(rpc::Call& c, nodeapi::DmPollVoteParams& p);
  Out<nodeapi::method::DmPresence> DmPresence(rpc::Call& c, nodeapi::DmPresenceParams& p);
  Out<nodeapi::method::DmLinkOpen> DmLinkOpen(rpc::Call& c, nodeapi::DmLinkOpenParams& p);
  Out<nodeapi::method::DmSend> DmSend(rpc::Call& c, nodeapi::DmSendParams& p);
  Out<nodeapi::method::DmShare> DmShare(rpc::Call& c, nodeapi::DmShareParams& p);
  Out<nodeapi::method::NotifyReply> NotifyReply(rpc::Call& c, nodeapi::NotifyReplyParams& p);
  Out<nodeapi::method::NotifyViewing> NotifyViewing(rpc::Call&, nodeapi::NotifyViewingParams& p);
  bool TakeReplyTold(const std::string& client_id);
  void TellRefusedReply(const std::string& thread, const base::Error& e);
  void DropOldToldLocked(clock::Time now);

  std::weak_ptr<Node> node_;
  std::shared_ptr<dm::Engine> engine_;
  std::shared_ptr<channels::Engine> rooms_;
  std::shared_ptr<dm::WindowSet> windows_;
  std::shared_ptr<socketlink::Link> link_;
  // One pace for every family that opens links from words; the rooms family takes this one.
  std::shared_ptr<LinkPace> pace_;
  std::shared_ptr<dm::CompanionThread> past_;
  std::shared_ptr<acthand::FileOpener> opener_;
  std::mutex mu_;
  std::shared_ptr<clock::Clock> clock_;
  decltype(DMOptions::reply_failed) reply_failed_;
  std::map<std::string, clock::Time> reply_told_;  // client id -> when its failure was told
  bool stopped_ = false;
};

}  // namespace quiv::families
