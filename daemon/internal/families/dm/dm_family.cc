#include "internal/families/dm/dm_family.h"

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/base/unicode_space.h"
#include "internal/channels/engine.h"
#include "internal/channels/router.h"
#include "internal/core/linkproxy.h"
#include "internal/core/node.h"
#include "internal/dm/past.h"
#include "internal/egress/egress.h"
#include "internal/families/avatars/avatars_family.h"
#include "internal/families/channels/channels_family.h"
#include "internal/families/dm/dmlink.h"
#include "internal/families/links/linkrules.h"
#include "internal/families/media/media_family.h"
#include "internal/rpc/error.h"
#include "internal/socketlink/catchup.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::families {

namespace m = nodeapi::method;

namespace {

// "prefix-" and 24 lower-case hex digits of 12 random bytes.
base::Result<std::string> ClientID(std::string_view prefix) {
  std::string bytes(12, '\0');
  base::RandomFill(bytes.data(), bytes.size());
  return std::string(prefix) + base::HexEncode(bytes);
}

dm::SendIn SendOf(const nodeapi::DmSendParams& p) {
  dm::SendIn in;
  in.thread_id = p.thread_id.value_or("");
  in.peer_id = p.peer_id.value_or("");
  in.client_id = p.client_id;
  in.text = p.text.value_or("");
  in.reply_to = p.reply_to.value_or("");
  in.media_ids = p.media_ids;
  in.poll = p.poll;
  return in;
}

// The social link's key source for what it fetched itself (catch-up rows, polls): friends' public
// keys over the account API. Without one such rows arrive with no sender key and never open.
class RESTKeys : public socketlink::Keys {
 public:
  explicit RESTKeys(std::shared_ptr<dm::REST> rest) : rest_(std::move(rest)) {}
  base::Result<socketlink::PublicKeyAnswer> PublicKey(const base::Context& ctx,
                                                      const std::string& atom) override {
    auto k = rest_->PublicKey(ctx, atom);
    if (!k) return base::Fail(k.error());
    return socketlink::PublicKeyAnswer{k->key, k->version};
  }

 private:
  std::shared_ptr<dm::REST> rest_;
};

nodeapi::DmSendResult ResultOf(const dm::SendOut& o) {
  nodeapi::DmSendResult r;
  r.client_id = o.client_id;
  if (!o.message_id.empty()) r.message_id = o.message_id;
  r.state = o.state;
  return r;
}

}  // namespace

base::Result<std::shared_ptr<DMFamily>> EnableDM(const std::shared_ptr<Node>& node, DMOptions o) {
  // No social socket (a build with no service has none): no thought exchanges, and nothing to ask.
  if (o.socket_url.empty() || !o.auth) return std::shared_ptr<DMFamily>();
  if (!o.rest && o.api_base.empty())
    return base::Fail("core: thought exchanges need a session and api-vell's address");
  std::shared_ptr<dm::REST> rest = o.rest;
  if (!rest) {
    auto http = o.http ? o.http : egress::Client(std::chrono::seconds(15));
    rest = std::make_shared<dm::HTTP>(o.api_base, o.auth, http);
  }
  auto windows = std::make_shared<dm::WindowSet>();
  std::weak_ptr<Node> weak_node = node;
  auto family_slot = std::make_shared<std::weak_ptr<DMFamily>>();

  dm::Config c;
  c.clock = o.clock;
  c.log = o.log;
  c.holder = o.holder;
  c.rest = rest;
  if (o.mirror) c.mirror = [mirror = o.mirror, rest](const dm::MirrorIn& in) { mirror(in, rest); };
  c.windows = windows;
  c.executor = o.executor;
  c.settled = o.settled;
  c.notify = o.notify;
  c.self = [weak_node]() -> std::optional<dm::SelfInfo> {
    auto n = weak_node.lock();
    if (!n) return std::nullopt;
    auto a = n->SignedInAtom();
    if (!a || a->id.empty()) return std::nullopt;
    return dm::SelfInfo{a->id, a->name};
  };
  c.emit = [weak_node](std::string_view event, const std::string& data) {
    if (auto n = weak_node.lock()) n->EmitRaw(event, data);
  };
  c.device_id = [weak_node] {
    auto n = weak_node.lock();
    return n ? n->DeviceID() : std::string();
  };
  if (o.reply_failed)
    c.send_failed = [family_slot](const std::string& client_id, const std::string& thread,
                                  const std::string& name, const std::string& reason) {
      if (auto f = family_slot->lock()) f->ReplyFailedLater(client_id, thread, name, reason);
    };
  // Who of the circle is online: accepted friends who are people.
  c.circle = CircleOf(rest);
  auto past = EnablePast(o.companion, rest, o, c.self);
  // The media engine: references for received media and the attachments of a send. Without one
  // media messages get placeholder references and sends with media answer not_available_yet.
  if (o.media) {
    MediaOptions mo = *o.media;
    if (mo.api_base.empty()) mo.api_base = o.api_base;
    if (!mo.holder) mo.holder = o.holder;
    if (!mo.clock) mo.clock = o.clock;
    if (!mo.executor) mo.executor = o.executor;
    if (!mo.log) mo.log = o.log;
    if (auto media = EnableMedia(node, std::move(mo))) c.media = DMMedia(media->engine());
  }
  AvatarsIntoDM(o.avatars, c);
  // The room engine shares the direct-message engine's parts, so it is made from the same config.
  auto rooms = RoomEngine(o, c);
  auto engine = dm::Engine::New(std::move(c));
  AvatarsFromDM(o.avatars, engine, rooms);
  // With rooms, the router splits the link's one stream between the two engines; without them the
  // direct-message engine takes every role itself.
  std::shared_ptr<channels::Router> router = rooms ? channels::Router::New(engine, rooms) : nullptr;

  socketlink::Config lc;
  lc.clock = o.clock;
  lc.log = o.log;
  lc.endpoint = o.socket_url;
  lc.device_id = node->DeviceID();
  lc.auth = o.auth;
  if (router) {
    lc.opener = router;
    lc.sink = router;
    lc.policy = router;
  } else {
    lc.opener = engine;
    lc.sink = engine;
    lc.policy = engine;
  }
  if (o.call_sink) lc.sink = o.call_sink(lc.sink);
  lc.outbound_guard = o.outbound_guard;
  lc.hold_open = o.hold_open;
  lc.rest_keys = std::make_shared<RESTKeys>(rest);
  lc.executor = o.executor;
  lc.extra_roots_pem = o.extra_roots_pem;
  lc.plain_loopback_wipes = o.plain_loopback_wipes;
  lc.on_wipe = o.on_wipe;
  if (router) {
    std::weak_ptr<channels::Router> weak_router = router;
    lc.read_gate = [weak_router](const std::string& scope, const std::string& id) {
      auto r = weak_router.lock();
      return r && r->ReadGate(scope, id);
    };
  } else {
    std::weak_ptr<dm::Engine> weak_engine = engine;
    lc.read_gate = [weak_engine](const std::string& scope, const std::string& id) {
      auto e = weak_engine.lock();
      return e && e->ReadGate(scope, id);
    };
  }
  lc.changed = [weak_node] {
    if (auto n = weak_node.lock()) n->Publish();
  };
  lc.linked = [weak_node] {
    if (auto n = weak_node.lock()) n->Linked();
  };
  if (o.store) {
    auto cursor = std::make_shared<StoreCursor>(o.store, [weak_node] {
      auto n = weak_node.lock();
      auto a = n ? n->SignedInAtom() : std::nullopt;
      return a ? a->id : std::string();
    });
    lc.seen = cursor;
    // What came while the daemon was away arrives through the catch-up over the account API.
    if (!o.api_base.empty()) {
      socketlink::CatchUpOptions co;
      co.base_url = o.api_base;
      co.auth = o.auth;
      co.cursor = cursor;
      co.client = o.http;
      co.on_wipe = o.on_wipe;
      co.clock = o.clock;
      co.executor = o.executor;
      co.plain_loopback_wipes = o.plain_loopback_wipes;
      co.log = o.log;
      lc.catch_up = std::make_shared<socketlink::RESTCatchUp>(std::move(co));
    }
  }
  auto link = socketlink::Link::New(std::move(lc));
  if (!link) return base::Fail(link.error());
  engine->SetLink(dm::SocketLink(*link));
  // The presence controller opens, holds and closes the social link beside the Companion link.
  if (o.links) o.links->SetSocial(std::make_shared<LinkSide<socketlink::Link, true>>(*link));
  if (rooms) rooms->SetLink(dm::SocketLink(*link));
  auto family = std::make_shared<DMFamily>(node, engine, windows, *link, o.clock, o.reply_failed);
  family->SetPast(past);
  family->SetRooms(rooms);
  family->SetOpener(o.opener);
  *family_slot = family;
  node->AddModule(family);
  if (rooms)
    node->AddModule(std::make_shared<ChannelsFamily>(node, rooms, family->Pace(), o.clock, o.opener));
  return family;
}

DMFamily::DMFamily(std::weak_ptr<Node> node, std::shared_ptr<dm::Engine> engine,
                   std::shared_ptr<dm::WindowSet> windows, std::shared_ptr<socketlink::Link> link,
                   std::shared_ptr<clock::Clock> clock, decltype(DMOptions::reply_failed) reply_failed)
    : node_(std::move(node)),
      engine_(std::move(engine)),
      windows_(std::move(windows)),
      link_(std::move(link)),
      pace_(std::make_shared<LinkPace>()),
      clock_(clock ? std::move(clock) : clock::Real()),
      reply_failed_(std::move(reply_failed)) {}

DMFamily::~DMFamily() = default;

void DMFamily::StartDM() {
  engine_->Start();
  if (rooms_) rooms_->Start();
  link_->Start();
  link_->Open();
}

void DMFamily::StopDM() {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  link_->Stop();
  if (rooms_) rooms_->Stop();
  engine_->Stop();
}

void DMFamily::Stop() { StopDM(); }

std::string ReplyFailKind(std::string_view reason) {
  if (reason == "no_key" || reason == "key_locked" || reason == "key_mismatch") return "locked";
  if (reason == "blocked" || reason == "offline") return std::string(reason);
  if (reason == "not_signed_in") return "signed_out";
  return "rejected";
}

void DMFamily::DropOldToldLocked(clock::Time now) {
  // A reply that failed after notify.reply answered is never asked about again: without this the
  // record would grow for the daemon's whole life.
  std::erase_if(reply_told_, [&](const auto& kv) { return now - kv.second >= kReplyToldFor; });
}

void DMFamily::ReplyFailedLater(const std::string& client_id, const std::string& thread,
                                const std::string& name, const std::string& reason) {
  if (!reply_failed_ || client_id.size() <= 5 || client_id.rfind("reply-", 0) != 0) return;
  {
    std::lock_guard l(mu_);
    auto now = clock_->Now();
    DropOldToldLocked(now);
    reply_told_[client_id] = now;
  }
  reply_failed_(thread, name, reason);
}

bool DMFamily::TakeReplyTold(const std::string& client_id) {
  std::lock_guard l(mu_);
  DropOldToldLocked(clock_->Now());
  return reply_told_.erase(client_id) > 0;
}

size_t DMFamily::ReplyToldCount() {
  std::lock_guard l(mu_);
  DropOldToldLocked(clock_->Now());
  return reply_told_.size();
}

void DMFamily::TellRefusedReply(const std::string& thread, const base::Error& e) {
  if (!reply_failed_) return;
  auto err = rpc::AsError(e);
  if (!err.problem) return;
  reply_failed_(thread, engine_->PersonName(thread, ""), ReplyFailKind(err.problem->reason));
}

void DMFamily::AddFeatures(std::vector<std::string>& f) { f.push_back("dm"); }

void DMFamily::AddStatus(nodeapi::Status& s, const StatusFacts&) {
  s.dm_link = DMLinkStatus(link_->GetSnapshot());
}

void DMFamily::SignedIn(const SignInChange&) {
  engine_->Reset();
  // A link that found no session when it started waits for a wake; so does one whose session
  // expired. The new session's credentials are read at once.
  link_->Resume();
}

void DMFamily::SignedOut(SignOutKind) { engine_->Reset(); }

void DMFamily::KeyLocked(std::string_view) { engine_->KeyChanged(); }

void DMFamily::KeyUnlocked() { engine_->KeyChanged(); }

void DMFamily::WindowSeen(const WindowFact& w) {
  dm::WindowPresence p;
  p.window_id = w.window_id;
  p.room = w.room;
  p.visible = w.visible;
  p.focused = w.focused;
  if (w.minimized) p.minimized = true;
  windows_->Set(p);
}

void DMFamily::WindowClosed(const std::string& window_id) { windows_->Close(window_id); }

void DMFamily::Bind(Binder& b) {
  BindViews(b);
  std::weak_ptr<DMFamily> weak = weak_from_this();
  b.Bind<m::DmSend>(weak, &DMFamily::DmSend);
  b.Bind<m::DmShare>(weak, &DMFamily::DmShare);
  b.Bind<m::NotifyReply>(weak, &DMFamily::NotifyReply);
  b.Bind<m::NotifyViewing>(weak, &DMFamily::NotifyViewing);
}

Out<m::DmSend> DMFamily::DmSend(rpc::Call& c, nodeapi::DmSendParams& p) {
  auto r = engine_->Send(c.Ctx(), SendOf(p));
  if (!r) return base::Fail(r.error());
  return ResultOf(*r);
}

Out<m::DmShare> DMFamily::DmShare(rpc::Call& c, nodeapi::DmShareParams& p) {
  // The gate asked for a hold or a shortcut already (the method's G mark); a share asks more of a
  // hold, 800 ms of it, as a second check of its own.
  bool ok = p.gesture && (p.gesture->kind == "shortcut" ||
                          (p.gesture->kind == "hold" && p.gesture->held_ms && *p.gesture->held_ms >= 800));
  if (!ok) return rpc::Fail("gesture_required", "a share needs the atom's own hold or shortcut");
  if (base::TrimSpace(p.text).empty()) return rpc::InvalidParams("there is nothing to share");
  // A failed random read is refused rather than ignored: two shares must never share a client id.
  auto id = ClientID("share-");
  if (!id) return rpc::Fail("internal", "could not make an id", true);
  dm::SendIn in;
  in.peer_id = p.peer_id;
  in.client_id = *id;
  in.text = p.text;
  auto r = engine_->Send(c.Ctx(), in);
  if (!r) return base::Fail(r.error());
  nodeapi::DmShareResult out;
  out.thread_id = p.peer_id;
  out.client_id = *id;
  out.state = r->state;
  return out;
}

Out<m::NotifyReply> DMFamily::NotifyReply(rpc::Call& c, nodeapi::NotifyReplyParams& p) {
  if (base::TrimSpace(p.text).empty()) return rpc::InvalidParams("there is nothing to send");
  // A banner names a conversation by its friend's atom id; anything else is the caller's mistake,
  // not a refusal of the service (which is what the engine would make of it).
  if (!dm::IsPathID(p.thread_id)) return rpc::InvalidParams("that thread_id names no conversation");
  auto id = ClientID("reply-");
  if (!id) return rpc::Fail("internal", "could not make an id", true);
  dm::SendIn in;
  in.thread_id = p.thread_id;
  in.client_id = *id;
  in.text = p.text;
  auto r = engine_->Send(c.Ctx(), in);
  const bool told = TakeReplyTold(*id);
  if (!r) {
    if (!told) TellRefusedReply(p.thread_id, r.error());
    return base::Fail(r.error());
  }
  return ResultOf(*r);
}

Out<m::NotifyViewing> DMFamily::NotifyViewing(rpc::Call&, nodeapi::NotifyViewingParams& p) {
  windows_->SetThread(p.window_id, p.thread_id.value_or(""));
  return nodeapi::NotifyViewingResult{};
}

}  // namespace quiv::families
