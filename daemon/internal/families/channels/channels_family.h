// The rooms family: the channels.* methods over the room engine that the direct-message family
// builds beside its own, the "channels" feature the Spaces room is gated on, and the engine's resets
// at sign-in, sign-out and key changes. The direct-message family starts and stops the engine with
// the social link, so that the link never delivers to a stopped engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/module.h"

namespace quiv::channels {
class Engine;
}
namespace quiv::clock {
class Clock;
}
namespace quiv::dm {
struct Config;
}
namespace quiv::acthand {
class FileOpener;
}

namespace quiv::families {
class LinkPace;
struct DMOptions;

// The room engine over the same clock, holder, self, events, windows, media and photo versions as
// the direct-message engine's config `dm` (read before that config is handed over); none when no
// room REST client can be had: the options' own, else one over the direct-message client when that
// is the account API's.
std::shared_ptr<channels::Engine> RoomEngine(const DMOptions& o, const dm::Config& dm);

class ChannelsFamily final : public Module, public std::enable_shared_from_this<ChannelsFamily> {
 public:
  // pace: the direct-message family's, so both link-opening methods share one rate; opener: what a
  // link opened from a message opens with (none: channels.link.open refuses).
  ChannelsFamily(std::weak_ptr<Node> node, std::shared_ptr<channels::Engine> engine,
                 std::shared_ptr<LinkPace> pace, std::shared_ptr<clock::Clock> clock,
                 std::shared_ptr<acthand::FileOpener> opener = nullptr);

  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void SignedIn(const SignInChange&) override;
  void SignedOut(SignOutKind) override;
  void KeyLocked(std::string_view reason) override;
  void KeyUnlocked() override;

  const std::shared_ptr<channels::Engine>& Engine() const { return engine_; }

 private:
  Out<nodeapi::method::ChannelsList> ChannelsList(rpc::Call& c, nodeapi::ChannelsListParams& p);
  Out<nodeapi::method::ChannelsMembers> ChannelsMembers(rpc::Call& c, nodeapi::ChannelsMembersParams& p);
  Out<nodeapi::method::ChannelsThreadSet> ChannelsThreadSet(rpc::Call& c,
                                                            nodeapi::ChannelsThreadSetParams& p);
  Out<nodeapi::method::ChannelsHistory> ChannelsHistory(rpc::Call& c, nodeapi::ChannelsHistoryParams& p);
  Out<nodeapi::method::ChannelsSend> ChannelsSend(rpc::Call& c, nodeapi::ChannelsSendParams& p);
  Out<nodeapi::method::ChannelsEdit> ChannelsEdit(rpc::Call& c, nodeapi::ChannelsEditParams& p);
  Out<nodeapi::method::ChannelsDelete> ChannelsDelete(rpc::Call& c, nodeapi::ChannelsDeleteParams& p);
  Out<nodeapi::method::ChannelsReact> ChannelsReact(rpc::Call& c, nodeapi::ChannelsReactParams& p);
  Out<nodeapi::method::ChannelsRead> ChannelsRead(rpc::Call& c, nodeapi::ChannelsReadParams& p);
  Out<nodeapi::method::ChannelsTyping> ChannelsTyping(rpc::Call& c, nodeapi::ChannelsTypingParams& p);
  Out<nodeapi::method::ChannelsSearch> ChannelsSearch(rpc::Call& c, nodeapi::ChannelsSearchParams& p);
  Out<nodeapi::method::ChannelsPollVote> ChannelsPollVote(rpc::Call& c, nodeapi::ChannelsPollVoteParams& p);
  Out<nodeapi::method::ChannelsLinkOpen> ChannelsLinkOpen(rpc::Call& c, nodeapi::ChannelsLinkOpenParams& p);

  std::weak_ptr<Node> node_;
  std::shared_ptr<channels::Engine> engine_;
  std::shared_ptr<LinkPace> pace_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<acthand::FileOpener> opener_;
};

}  // namespace quiv::families
