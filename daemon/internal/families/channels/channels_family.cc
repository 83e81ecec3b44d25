#include "internal/families/channels/channels_family.h"

#include "internal/channels/engine.h"
#include "internal/core/node.h"
#include "internal/families/dm/dm_family.h"
#include "internal/families/links/linkrules.h"
#include "internal/rpc/error.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::families {

namespace m = nodeapi::method;

std::shared_ptr<channels::Engine> RoomEngine(const DMOptions& o, const dm::Config& dm) {
  std::shared_ptr<channels::REST> rest = o.channels_rest;
  // Rooms ride on the account API's own client (its token, refresh and reply bound); a stand-in
  // direct-message client of another kind says nothing about where rooms live.
  if (!rest)
    if (auto http = std::dynamic_pointer_cast<dm::HTTP>(dm.rest))
      rest = std::make_shared<channels::HTTP>(http);
  if (!rest) return nullptr;
  channels::Config c;
  c.clock = dm.clock;
  c.log = dm.log;
  c.holder = dm.holder;
  c.rest = rest;
  c.self = dm.self;
  c.emit = dm.emit;
  c.windows = dm.windows;
  c.device_id = dm.device_id;
  c.media = dm.media;
  c.avatar_v = dm.avatar_v;
  c.executor = dm.executor;
  if (o.channels_timing) c.timing = *o.channels_timing;
  return channels::Engine::New(std::move(c));
}

ChannelsFamily::ChannelsFamily(std::weak_ptr<Node> node, std::shared_ptr<channels::Engine> engine,
                               std::shared_ptr<LinkPace> pace, std::shared_ptr<clock::Clock> clock,
                               std::shared_ptr<acthand::FileOpener> opener)
    : node_(std::move(node)),
      engine_(std::move(engine)),
      pace_(pace ? std::move(pace) : std::make_shared<LinkPace>()),
      clock_(clock ? std::move(clock) : clock::Real()),
      opener_(std::move(opener)) {}

void ChannelsFamily::AddFeatures(std::vector<std::string>& f) { f.push_back("channels"); }

// Every sign-in starts the rooms afresh, as the direct-message engine does: what was opened under
// another session is not shown under this one.
void ChannelsFamily::SignedIn(const SignInChange&) { engine_->Reset(); }

void ChannelsFamily::SignedOut(SignOutKind) { engine_->Reset(); }

// The engine's own ticker notices a key change within a quarter second; told at once, the wipe of a
// lock does not wait for it.
void ChannelsFamily::KeyLocked(std::string_view) { engine_->KeyChanged(); }

void ChannelsFamily::KeyUnlocked() { engine_->KeyChanged(); }

void ChannelsFamily::Bind(Binder& b) {
  std::weak_ptr<ChannelsFamily> weak = weak_from_this();
  auto gone = [] { return rpc::Fail("internal", "the node is stopping"); };
  // The engine a handler runs on, or none once the family is gone.
  auto engine = [weak]() -> std::shared_ptr<channels::Engine> {
    auto self = weak.lock();
    return self ? self->engine_ : nullptr;
  };
  b.Bind<m::ChannelsList>([engine, gone](rpc::Call& c, nodeapi::ChannelsListParams&) -> Out<m::ChannelsList> {
    auto e = engine();
    if (!e) return gone();
    return e->List(c.Ctx());
  });
  b.Bind<m::ChannelsMembers>(
      [engine, gone](rpc::Call& c, nodeapi::ChannelsMembersParams& p) -> Out<m::ChannelsMembers> {
        auto e = engine();
        if (!e) return gone();
        return e->Members(c.Ctx(), p);
      });
  b.Bind<m::ChannelsThreadSet>(
      [engine, gone](rpc::Call& c, nodeapi::ChannelsThreadSetParams& p) -> Out<m::ChannelsThreadSet> {
        auto e = engine();
        if (!e) return gone();
        return e->ThreadSet(c.Ctx(), p);
      });
  b.Bind<m::ChannelsHistory>(
      [engine, gone](rpc::Call& c, nodeapi::ChannelsHistoryParams& p) -> Out<m::ChannelsHistory> {
        auto e = engine();
        if (!e) return gone();
        return e->History(c.Ctx(), p);
      });
  b.Bind<m::ChannelsSend>(
      [engine, gone](rpc::Call& c, nodeapi::ChannelsSendParams& p) -> Out<m::ChannelsSend> {
        auto e = engine();
        if (!e) return gone();
        channels::SendIn in;
        in.channel_id = p.channel_id;
        in.client_id = p.client_id;
        in.text = p.text;
        in.reply_to = p.reply_to;
        in.media_ids = p.media_ids;
        in.poll = p.poll;
        auto r = e->Send(c.Ctx(), in);
        if (!r) return base::Fail(r.error());
        nodeapi::ChannelsSendResult out;
        out.client_id = r->client_id;
        if (!r->message_id.empty()) out.message_id = r->message_id;
        out.state = r->state;
        return out;
      });
  b.Bind<m::ChannelsEdit>(
      [engine, gone](rpc::Call& c, nodeapi::ChannelsEditParams& p) -> Out<m::ChannelsEdit> {
        auto e = engine();
        if (!e) return gone();
        auto r = e->Edit(c.Ctx(), p.message_id, p.text);
        if (!r) return base::Fail(r.error());
        return nodeapi::ChannelsEditResult{std::move(*r)};
      });
  b.Bind<m::ChannelsDelete>(
      [engine, gone](rpc::Call& c, nodeapi::ChannelsDeleteParams& p) -> Out<m::ChannelsDelete> {
        auto e = engine();
        if (!e) return gone();
        if (auto s = e->Delete(c.Ctx(), p.message_id, p.scope.str()); !s) return base::Fail(s.error());
        return nodeapi::ChannelsDeleteResult{};
      });
  b.Bind<m::ChannelsReact>(
      [engine, gone](rpc::Call& c, nodeapi::ChannelsReactParams& p) -> Out<m::ChannelsReact> {
        auto e = engine();
        if (!e) return gone();
        if (auto s = e->React(c.Ctx(), p.message_id, p.emoji, p.on); !s) return base::Fail(s.error());
        return nodeapi::ChannelsReactResult{};
      });
  b.Bind<m::ChannelsRead>(
      [engine, gone](rpc::Call& c, nodeapi::ChannelsReadParams& p) -> Out<m::ChannelsRead> {
        auto e = engine();
        if (!e) return gone();
        if (auto s = e->Read(c.Ctx(), p.channel_id, p.message_ids, p.window_id); !s)
          return base::Fail(s.error());
        return nodeapi::ChannelsReadResult{};
      });
  b.Bind<m::ChannelsTyping>(
      [engine, gone](rpc::Call&, nodeapi::ChannelsTypingParams& p) -> Out<m::ChannelsTyping> {
        auto e = engine();
        if (!e) return gone();
        if (auto s = e->SetTyping(p.channel_id, p.on); !s) return base::Fail(s.error());
        return nodeapi::ChannelsTypingResult{};
      });
  b.Bind<m::ChannelsSearch>(
      [engine, gone](rpc::Call& c, nodeapi::ChannelsSearchParams& p) -> Out<m::ChannelsSearch> {
        auto e = engine();
        if (!e) return gone();
        return e->Search(c.Ctx(), p);
      });
  b.Bind<m::ChannelsPollVote>(
      [engine, gone](rpc::Call& c, nodeapi::ChannelsPollVoteParams& p) -> Out<m::ChannelsPollVote> {
        auto e = engine();
        if (!e) return gone();
        auto r = e->PollVote(c.Ctx(), p.message_id, p.option_ids);
        if (!r) return base::Fail(r.error());
        return nodeapi::ChannelsPollVoteResult{std::move(*r)};
      });
  b.Bind<m::ChannelsLinkOpen>(
      [weak, gone](rpc::Call& c, nodeapi::ChannelsLinkOpenParams& p) -> Out<m::ChannelsLinkOpen> {
        auto self = weak.lock();
        if (!self) return gone();
        auto node = self->node_.lock();
        if (!node) return gone();
        std::weak_ptr<channels::Engine> weak_engine = self->engine_;
        TextSource source = [weak_engine](
                                const base::Context&, const std::string& room,
                                const std::string& message) -> base::Result<std::optional<std::string>> {
          auto e = weak_engine.lock();
          if (!e) return std::optional<std::string>();
          auto t = e->MessageText(room, message);
          if (!t) return base::Fail(t.error());
          if (!t->second) return std::optional<std::string>();
          return std::optional<std::string>(t->first);
        };
        LinkOpenRequest req{p.channel_id, p.message_id, p.url, p.click ? p.click->kind.str() : ""};
        auto opener = self->opener_;
        if (auto s = LinkOpen(c.Ctx(), source, req, *self->pace_, *self->clock_, opener.get()); !s)
          return base::Fail(s.error());
        return nodeapi::ChannelsLinkOpenResult{};
      });
}

}  // namespace quiv::families
