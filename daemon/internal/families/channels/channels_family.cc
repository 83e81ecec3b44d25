/*
 * Serves the channels.* calls by handing decoded params to one shared room engine and turning its
 * answer or error into the method's result. The engine is made first, from the direct-message
 * engine's parts, and passed to the family, which calls it without a null check. Bind then ties
 * the methods to the family, while sign-in, sign-out and key changes reach the same engine as
 * resets or key notices. Opening a link takes a longer path: the engine supplies the message's
 * words and the shared link rules decide.
 */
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
  // The cast above gives null for a missing client as well as for one of another kind, so both
  // cases end here without an engine.
  if (!rest) return nullptr;
  // The parts are copied, not moved: `dm` is const here and its owner still has to build the
  // direct-message engine from it.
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
  // Without timing in the options, the config keeps its own defaults.
  if (o.channels_timing) c.timing = *o.channels_timing;
  return channels::Engine::New(std::move(c));
}

// The node is held weakly, so the family does not keep it alive. A null pace or clock is replaced
// here, which lets ChannelsLinkOpen dereference both unchecked; a family given no pace gets one of
// its own and shares its rate with nobody.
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

// The engine reads the key only when told: every lock and unlock, whatever its reason, reaches it here.
void ChannelsFamily::KeyLocked(std::string_view) { engine_->KeyChanged(); }

// Same call as for a lock: it carries no direction, so the engine must find out for itself which
// state the key is in.
void ChannelsFamily::KeyUnlocked() { engine_->KeyChanged(); }

void ChannelsFamily::Bind(Binder& b) {
  // The family must already be owned by a shared_ptr when this runs, otherwise the weak pointer is
  // empty. Binding through it keeps the bindings from owning the family.
  std::weak_ptr<ChannelsFamily> weak = weak_from_this();
  b.Bind<m::ChannelsList>(weak, &ChannelsFamily::ChannelsList);
  b.Bind<m::ChannelsMembers>(weak, &ChannelsFamily::ChannelsMembers);
  b.Bind<m::ChannelsThreadSet>(weak, &ChannelsFamily::ChannelsThreadSet);
  b.Bind<m::ChannelsHistory>(weak, &ChannelsFamily::ChannelsHistory);
  b.Bind<m::ChannelsSend>(weak, &ChannelsFamily::ChannelsSend);
  b.Bind<m::ChannelsEdit>(weak, &ChannelsFamily::ChannelsEdit);
  b.Bind<m::ChannelsDelete>(weak, &ChannelsFamily::ChannelsDelete);
  b.Bind<m::ChannelsReact>(weak, &ChannelsFamily::ChannelsReact);
  b.Bind<m::ChannelsRead>(weak, &ChannelsFamily::ChannelsRead);
  b.Bind<m::ChannelsTyping>(weak, &ChannelsFamily::ChannelsTyping);
  b.Bind<m::ChannelsSearch>(weak, &ChannelsFamily::ChannelsSearch);
  b.Bind<m::ChannelsPollVote>(weak, &ChannelsFamily::ChannelsPollVote);
  b.Bind<m::ChannelsLinkOpen>(weak, &ChannelsFamily::ChannelsLinkOpen);
}

Out<m::ChannelsList> ChannelsFamily::ChannelsList(rpc::Call& c, nodeapi::ChannelsListParams&) {
  return engine_->List(c.Ctx());
}

Out<m::ChannelsMembers> ChannelsFamily::ChannelsMembers(rpc::Call& c, nodeapi::ChannelsMembersParams& p) {
  return engine_->Members(c.Ctx(), p);
}

Out<m::ChannelsThreadSet> ChannelsFamily::ChannelsThreadSet(rpc::Call& c,
                                                            nodeapi::ChannelsThreadSetParams& p) {
  return engine_->ThreadSet(c.Ctx(), p);
}

Out<m::ChannelsHistory> ChannelsFamily::ChannelsHistory(rpc::Call& c, nodeapi::ChannelsHistoryParams& p) {
  return engine_->History(c.Ctx(), p);
}

// Params are copied field by field, so a field added to the send params reaches the engine only if
// it is also copied here.
Out<m::ChannelsSend> ChannelsFamily::ChannelsSend(rpc::Call& c, nodeapi::ChannelsSendParams& p) {
  channels::SendIn in;
  in.channel_id = p.channel_id;
  in.client_id = p.client_id;
  in.text = p.text;
  in.reply_to = p.reply_to;
  in.media_ids = p.media_ids;
  in.poll = p.poll;
  auto r = engine_->Send(c.Ctx(), in);
  if (!r) return base::Fail(r.error());
  nodeapi::ChannelsSendResult out;
  out.client_id = r->client_id;
  // An empty id from the engine means there is none to report, so the optional field stays unset
  // instead of carrying an empty string.
  if (!r->message_id.empty()) out.message_id = r->message_id;
  out.state = r->state;
  return out;
}

// Only the message id is given, no room: the engine has to know the message already, and refuses
// with not_found when it is not open here.
Out<m::ChannelsEdit> ChannelsFamily::ChannelsEdit(rpc::Call& c, nodeapi::ChannelsEditParams& p) {
  auto r = engine_->Edit(c.Ctx(), p.message_id, p.text);
  if (!r) return base::Fail(r.error());
  return nodeapi::ChannelsEditResult{std::move(*r)};
}

Out<m::ChannelsDelete> ChannelsFamily::ChannelsDelete(rpc::Call& c, nodeapi::ChannelsDeleteParams& p) {
  if (auto s = engine_->Delete(c.Ctx(), p.message_id, p.scope.str()); !s) return base::Fail(s.error());
  return nodeapi::ChannelsDeleteResult{};
}

Out<m::ChannelsReact> ChannelsFamily::ChannelsReact(rpc::Call& c, nodeapi::ChannelsReactParams& p) {
  if (auto s = engine_->React(c.Ctx(), p.message_id, p.emoji, p.on); !s) return base::Fail(s.error());
  return nodeapi::ChannelsReactResult{};
}

Out<m::ChannelsRead> ChannelsFamily::ChannelsRead(rpc::Call& c, nodeapi::ChannelsReadParams& p) {
  // The window id goes along because the engine refuses a read with invalid_state unless that
  // window is on screen and focused.
  if (auto s = engine_->Read(c.Ctx(), p.channel_id, p.message_ids, p.window_id); !s)
    return base::Fail(s.error());
  return nodeapi::ChannelsReadResult{};
}

Out<m::ChannelsTyping> ChannelsFamily::ChannelsTyping(rpc::Call&, nodeapi::ChannelsTypingParams& p) {
  // SetTyping takes no context, so the call's own context cannot cut it short.
  if (auto s = engine_->SetTyping(p.channel_id, p.on); !s) return base::Fail(s.error());
  return nodeapi::ChannelsTypingResult{};
}

Out<m::ChannelsSearch> ChannelsFamily::ChannelsSearch(rpc::Call& c, nodeapi::ChannelsSearchParams& p) {
  return engine_->Search(c.Ctx(), p);
}

Out<m::ChannelsPollVote> ChannelsFamily::ChannelsPollVote(rpc::Call& c, nodeapi::ChannelsPollVoteParams& p) {
  auto r = engine_->PollVote(c.Ctx(), p.message_id, p.option_ids);
  if (!r) return base::Fail(r.error());
  return nodeapi::ChannelsPollVoteResult{std::move(*r)};
}

Out<m::ChannelsLinkOpen> ChannelsFamily::ChannelsLinkOpen(rpc::Call& c, nodeapi::ChannelsLinkOpenParams& p) {
  // Holding the node for the length of the call keeps it alive until the link is handled; once it
  // is gone the call is refused.
  auto node = node_.lock();
  if (!node) return rpc::Fail("internal", "the node is stopping");
  std::weak_ptr<channels::Engine> weak_engine = engine_;
  TextSource source = [weak_engine](const base::Context&, const std::string& room,
                                    const std::string& message) -> base::Result<std::optional<std::string>> {
    auto e = weak_engine.lock();
    // An engine that is gone is reported as no text, the same as a message that is not held.
    if (!e) return std::optional<std::string>();
    auto t = e->MessageText(room, message);
    if (!t) return base::Fail(t.error());
    // The pair is the text and whether it was found. With 501 held in room 77, asking for 502, or
    // for 501 in room 78, gives no text and ends as link_not_in_thought, while a locked key comes
    // back above as an error.
    if (!t->second) return std::optional<std::string>();
    return std::optional<std::string>(t->first);
  };
  // A request without a click passes an empty kind on to the link rules.
  LinkOpenRequest req{p.channel_id, p.message_id, p.url, p.click ? p.click->kind.str() : ""};
  // This copy keeps the opener alive while LinkOpen works with the raw pointer, which is null when
  // the family was given none.
  auto opener = opener_;
  if (auto s = LinkOpen(c.Ctx(), source, req, *pace_, *clock_, opener.get()); !s)
    return base::Fail(s.error());
  return nodeapi::ChannelsLinkOpenResult{};
}

}  // namespace quiv::families
