/*
 * Joins the node's local API to the gateway link Manager. EnableDroplet fills the link's Config,
 * makes the Manager and adds the family to the Node as a module; Start must be called apart from
 * it. Requests go from the handlers that Bind registers to the Manager, whose errors ToRPC turns
 * into local API errors. Events come back through Emitter, and tool calls through Private to the
 * hands' sink. Collaborators that are set later sit behind a mutex: they are copied out under the
 * lock and called after it, and callers handle their absence.
 */
#include "internal/families/companion/companion_family.h"

#include <cctype>

#include "internal/answer/build.h"
#include "internal/apivell/apivell.h"
#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/core/linkproxy.h"
#include "internal/core/node.h"
#include "internal/hands/acthand/run.h"
#include "internal/keys/secure.h"
#include "internal/rpc/error.h"
#include "pkg/nodeapi/contract.h"

namespace quiv::families {

namespace m = nodeapi::method;

namespace {

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Takes 1 to 64 bytes of letters, digits, '_', '.' and '-', so "c1" passes and "c 1" does not. The
// loop reads unsigned char because std::isalnum is undefined for negative values, which a plain
// char can give for bytes above 127.
bool CardID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// Only the length in bytes is judged, 1 to 128; the characters are not looked at, unlike a card
// id's.
bool TurnIDOk(const std::string& id) { return !id.empty() && id.size() <= 128; }

// An absent click counts as none, and so does a kind other than these two, such as "hover".
bool Clicked(const std::optional<nodeapi::Click>& c) { return c && (c->kind == "click" || c->kind == "key"); }

// The hooks of later families: set after the link exists, read on the link's tasks.
struct Hooks {
  // Guards event alone. It is apart from Private's mutex, so setting a hook never waits for a
  // reader of the sink or the capability words.
  std::mutex mu;
  DropletFamily::EventHook event;
};

// Holds the Node weakly, so that the link's output does not keep the Node alive. Both ways of
// emitting end in Heard, which gives the hook and the notifier the same treatment with or without
// raw members.
class Emitter : public gateway::Emitter {
 public:
  Emitter(std::weak_ptr<Node> n, std::shared_ptr<NotifyProxy> notices, std::shared_ptr<Hooks> hooks)
      : n_(std::move(n)), notices_(std::move(notices)), hooks_(std::move(hooks)) {}
  // The event goes to the clients first, then to the speaker's hook; then the notifier hears of a
  // reply or a failed turn.
  void Emit(const std::string& event, const gateway::Json& data) override {
    // When the Node is gone only the clients' share is skipped; the hook and the notifier are
    // still told below.
    if (auto n = n_.lock()) n->EmitRaw(event, gateway::EventText(data, {}));
    Heard(event, data, {});
  }
  // The raw members (the answer cards) go to the clients as the text they were built as.
  void EmitWithRaw(const std::string& event, const gateway::Json& data,
                   const gateway::RawMembers& raw) override {
    if (auto n = n_.lock()) n->EmitRaw(event, gateway::EventText(data, raw));
    Heard(event, data, raw);
  }

 private:
  void Heard(const std::string& event, const gateway::Json& data, const gateway::RawMembers& raw) {
    DropletFamily::EventHook hook;
    {
      // The hook is copied out and run unlocked: std::mutex is not recursive, so a hook that
      // called SetEventHook while the lock was held would hang.
      std::lock_guard<std::mutex> l(hooks_->mu);
      hook = hooks_->event;
    }
    // The hook takes a single JSON value, so raw members are merged in for it first. The notifier
    // gets the plain data, since it reads only turn_id, text and aborted.
    if (hook) hook(event, raw.empty() ? data : gateway::WithRaw(data, raw));
    MaybeNotify(event, data);
  }
  void MaybeNotify(const std::string& event, const gateway::Json& data) {
    if (event != "stream.complete" && event != "stream.error") return;
    auto n = notices_->Get();
    if (!n || !data.is_object()) return;
    // A member that is absent or not a string reads as empty. Asking the JSON library for a string
    // of another type would throw in the middle of an emit.
    auto text = [&](const char* key) {
      auto it = data.find(key);
      return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (event == "stream.error") return n->TurnFailed(text("turn_id"));
    auto ab = data.find("aborted");
    // Only a JSON true marks the turn as aborted; an absent member or one of another type means it
    // ran to its end.
    n->Complete(text("turn_id"), text("text"), ab != data.end() && ab->is_boolean() && ab->get<bool>());
  }
  std::weak_ptr<Node> n_;
  std::shared_ptr<NotifyProxy> notices_;
  std::shared_ptr<Hooks> hooks_;
};

// The answer cards of a completed turn: the answer package's builder, in the link's terms.
class AnswerCards : public gateway::CardBuilder {
 public:
  explicit AnswerCards(std::string video_thumbs) { hosts_.thumbs = std::move(video_thumbs); }
  gateway::Built Build(const std::string& metadata,
                       const std::function<std::string(const std::string&)>& mint, bool saved) override {
    answer::Cards c = answer::Build(metadata, mint, saved, hosts_);
    gateway::Built b;
    b.cards = std::move(c.cards);
    // The builder gives a name and a status for each tool, so the last two members of the line are
    // filled in as empty.
    for (const auto& t : c.tools) b.tools.push_back(gateway::ToolLine{t.name, t.status, std::nullopt, ""});
    b.held = c.held;
    return b;
  }

 private:
  answer::Hosts hosts_;
};

// Adapts the hands' file opener to the link. EnableDroplet installs one even when no opener was
// given, so a card's link then fails with "no opener" instead of reaching a null pointer.
class CardOpener : public gateway::LinkOpener {
 public:
  explicit CardOpener(std::shared_ptr<acthand::FileOpener> opener) : opener_(std::move(opener)) {}
  base::Status OpenURI(const base::Context& ctx, const std::string& label,
                       const std::string& address) override {
    if (!opener_) return base::Fail("no opener");
    return opener_->OpenURI(ctx, label, address);
  }

 private:
  std::shared_ptr<acthand::FileOpener> opener_;
};

// A card call's own reading: params that decode are judged by the card's own check first, so that a
// row it cannot name is told in the card's words before the contract's.
template <class M>
Binder::OwnReading OwnRowReading(base::Status (*check)(const typename M::Params&)) {
  // Only the function pointer is captured, so the reading can outlive the family.
  return [check](const rpc::Call& c) -> base::Result<std::string> {
    typename M::Params p;
    // Params that do not decode fall through and are returned as they came; the bound handler
    // decodes them again and answers with the decoder's own text.
    if (nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams))
      if (auto st = check(p); !st) return tl::unexpected(st.error());
    return c.Params();
  };
}

}  // namespace

// The hands' tool sink behind the link's: set when the hands family takes the road.
struct DropletFamily::Private : gateway::ToolSink {
  // Shared with the Emitter, which the link holds, so the Emitter needs no pointer to this struct.
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  // Guards sink, caps, atts and turn_started. The event hook has its own mutex inside hooks.
  std::mutex mu;
  std::shared_ptr<core::ToolSink> sink;
  std::function<std::string()> caps;
  AttachmentSource atts;
  std::function<void(const std::string&)> turn_started;

  // Returns an owning copy, so a sink that TakeSink replaces during a call stays alive until that
  // call returns.
  std::shared_ptr<core::ToolSink> Sink() {
    std::lock_guard<std::mutex> l(mu);
    return sink;
  }
  // The function runs after the lock is released, so it may call back into the family. Without one
  // the capability words are empty.
  std::string Caps() {
    std::function<std::string()> fn;
    {
      std::lock_guard<std::mutex> l(mu);
      fn = caps;
    }
    return fn ? fn() : std::string();
  }
  void LinkDown() override {
    if (auto s = Sink()) s->LinkDown();
  }
  // Not an override: the link reaches it through the turn_end callback that EnableDroplet sets.
  void TurnEnded(const std::string& turn_id) {
    if (auto s = Sink()) s->TurnEnded(turn_id);
  }
  // Translates the link's call into the core's type by position, so the order here must follow the
  // member order of core::ToolCall. A call that comes before TakeSink is dropped.
  void OnToolCall(const gateway::ToolCall& c) override {
    if (auto s = Sink())
      s->Deliver(core::ToolCall{c.call_id, c.tool, c.args, c.turn_id, c.turn_origin, c.origin_device,
                                c.target_device, c.tainted, c.requested});
  }
};

// A null hub detaches the present one, since each forwarding method tests Hub() before it calls.
void CommsProxy::Set(std::shared_ptr<gateway::CommsSink> hub) {
  std::lock_guard l(mu_);
  hub_ = std::move(hub);
}

std::shared_ptr<gateway::CommsSink> CommsProxy::Hub() const {
  std::lock_guard l(mu_);
  return hub_;
}

void CommsProxy::OnCommsFrame(const gateway::CommsFrame& f) {
  if (auto h = Hub()) h->OnCommsFrame(f);
}

void CommsProxy::CommsLinkUp() {
  if (auto h = Hub()) h->CommsLinkUp();
}

// False when there is no hub as well as when the hub does not claim the reply, so the caller
// cannot tell the two apart.
bool CommsProxy::CommsReply(const std::string& frame_id, bool ok) {
  auto h = Hub();
  return h && h->CommsReply(frame_id, ok);
}

void NotifyProxy::Set(std::shared_ptr<notify::Notifier> n) {
  std::unique_lock l(mu_);
  n_ = std::move(n);
}

// The shared lock lets several threads read at once; only Set takes it exclusively. The caller
// gets an owning copy and must test it for null.
std::shared_ptr<notify::Notifier> NotifyProxy::Get() const {
  std::shared_lock l(mu_);
  return n_;
}

void DraftProxy::Set(std::shared_ptr<drafts::Hub> hub) {
  std::unique_lock l(mu_);
  hub_ = std::move(hub);
}

std::shared_ptr<drafts::Hub> DraftProxy::Hub() const {
  std::shared_lock l(mu_);
  return hub_;
}

// Like the forwarders after it, works on an owning copy of the hub, so a Set on another thread
// cannot destroy the hub during the call.
void DraftProxy::NewDraft(const gateway::RawDraft& d) {
  if (auto h = Hub()) h->NewDraft(d);
}

void DraftProxy::Result(const std::string& type, const std::string& id, const std::string& data) {
  if (auto h = Hub()) h->Result(type, id, data);
}

void DraftProxy::TurnEnded(const std::string& turn_id) {
  if (auto h = Hub()) h->TurnEnded(turn_id);
}

void DraftProxy::Settled(const std::string& client_id, const std::string& message_id, bool ok) {
  if (auto h = Hub()) h->Settled(client_id, message_id, ok);
}

// Looks for the typed error through any wrapping: a "no_companion" error wrapped with "core: send"
// still gives its own reason and message. The text of an error of neither gateway type is dropped,
// and the client sees only "internal error".
base::Error ToRPC(const base::Error& e) {
  if (const auto* inv = e.As<gateway::InvalidError>()) return rpc::InvalidParams(inv->msg).value();
  if (const auto* ge = e.As<gateway::Error>()) {
    rpc::Problem p{ge->reason, ge->message, ge->retryable};
    // A delay below 1 ms leaves the member unset, so 0 tells the client of no delay while 1500 is
    // passed on.
    if (ge->retry_after_ms >= 1) p.retry_after_ms = ge->retry_after_ms;
    return rpc::FailProblem(std::move(p)).value();
  }
  return rpc::Fail("internal", "internal error").value();
}

gateway::Resolver MakeResolver(std::string override_url, DropletStatusFn status, std::string cloud_endpoint) {
  return
      [override_url = std::move(override_url), status = std::move(status), cloud = std::move(cloud_endpoint)](
          const base::Context& ctx, const gateway::Creds& creds) -> base::Result<gateway::Resolution> {
        // Comes before the status call, so with an override the account service is not asked and
        // the credentials are not used.
        if (!override_url.empty()) return gateway::Resolution{"connecting", override_url, false};
        // Calling an empty std::function would throw, so this case becomes an ordinary error.
        if (!status) return base::Fail("session: unknown droplet state");
        auto st = status(ctx, creds.token, creds.user_id);
        if (!st) return tl::unexpected(st.error());
        if (st->state == "ready") return gateway::Resolution{"connecting", st->endpoint, false};
        if (st->state == "none") {
          if (cloud.empty()) return gateway::Resolution{"none", "", false};
          return gateway::Resolution{"connecting", cloud, true};
        }
        // These states are passed on with an empty endpoint, even if the service named one, and do
        // not fall back to the cloud address.
        if (st->state == "no_address" || st->state == "provisioning")
          return gateway::Resolution{st->state, "", false};
        return base::Fail("session: unknown droplet state");
      };
}

// Leaves mgr_ null. EnableDroplet sets it before handing the family on, and nearly every other
// method uses it unchecked, so a family must be made there.
DropletFamily::DropletFamily(std::weak_ptr<Node> node)
    : node_(std::move(node)), p_(std::make_shared<Private>()) {}

DropletFamily::~DropletFamily() = default;

// Everything the link calls back into is put in place before Manager::New, and the Manager is in
// place before the family becomes visible to others. The callbacks hold the Node weakly and do
// nothing once it is gone.
base::Result<std::shared_ptr<DropletFamily>> EnableDroplet(const std::shared_ptr<Node>& node,
                                                           DropletOptions o) {
  if (!node) return base::Fail("core: the Companion link needs the node");
  std::string device = node->DeviceID();
  if (device.empty()) return base::Fail("core: the Companion link needs this laptop's device id");
  auto f = std::make_shared<DropletFamily>(node);
  std::weak_ptr<Node> weak = node;
  {
    // These words serve until TakeSink replaces them.
    std::lock_guard<std::mutex> l(f->p_->mu);
    f->p_->caps = o.caps;
  }
  gateway::Config cfg;
  cfg.clock = node->SimClock();
  cfg.log = o.log;
  cfg.out = std::make_shared<Emitter>(weak, f->notices_, f->p_->hooks);
  // The proxy is made even when o.drafts is given, so Drafts() is not null; the link's drafts then
  // go to o.drafts and not through the proxy.
  f->drafts_ = std::make_shared<DraftProxy>();
  cfg.drafts = o.drafts ? o.drafts : f->drafts_;
  cfg.comms = f->comms_;
  cfg.tools = f->p_;
  cfg.turn_end = [p = std::weak_ptr<DropletFamily::Private>(f->p_)](const std::string& id) {
    if (auto s = p.lock()) s->TurnEnded(id);
  };
  cfg.caps = [p = std::weak_ptr<DropletFamily::Private>(f->p_)] {
    auto s = p.lock();
    return s ? s->Caps() : std::string();
  };
  cfg.auth = o.auth;
  cfg.resolver = o.resolver;
  cfg.device_id = device;
  // Taken whole or not at all: one nonzero field is enough for o.timing to be used as it stands,
  // with no defaults filled in here.
  cfg.timing = o.timing.AllZero() ? gateway::DefaultTiming() : o.timing;
  cfg.rand = o.rand;
  cfg.dial = o.dial;
  // The link reports a change from inside its own emit scope, and the status reads the link: the
  // publication runs as a task of its own so that it never re-enters the link.
  auto ex = o.executor ? o.executor : clock::DefaultExecutor();
  // The Node is locked inside the posted task, not when posting, so a Node that goes away in
  // between is simply skipped.
  cfg.changed = [weak, ex] {
    ex->Post([weak] {
      if (auto n = weak.lock()) n->Publish();
    });
  };
  cfg.activity = [weak] {
    if (auto n = weak.lock()) n->PokePresence();
  };
  cfg.linked = [weak] {
    if (auto n = weak.lock()) n->Linked();
  };
  cfg.context_blob = o.context_blob;
  cfg.on_wipe = o.on_wipe;
  cfg.mint = o.mint;
  cfg.card_opener = std::make_shared<CardOpener>(o.opener);
  cfg.card_builder = o.cards ? o.cards : std::make_shared<AnswerCards>(o.video_thumbs);
  cfg.executor = o.executor;
  // Must come before SetCompanion and AddModule: the first is given mgr_, and the second lets the
  // Node call hooks that use it unchecked.
  f->mgr_ = gateway::Manager::New(std::move(cfg));
  if (o.links) o.links->SetCompanion(std::make_shared<LinkSide<gateway::Manager, false>>(f->mgr_));
  node->AddModule(f);
  return f;
}

void DropletFamily::Start() { mgr_->Start(); }

void DropletFamily::Stop() { mgr_->Stop(); }

void DropletFamily::AddFeatures(std::vector<std::string>& f) {
  f.push_back("chat");
  f.push_back("answer_cards");
}

// Member for member: status.get is read often, and a JSON text built and decoded again per call was
// most of this member's cost.
nodeapi::StatusDroplet StatusDropletOf(const gateway::DropletStatus& ds) {
  nodeapi::StatusDroplet d;
  d.state = ds.state;
  d.since = ds.since;
  d.retry_in_ms = ds.retry_in_ms;
  d.endpoint = ds.endpoint;
  d.secure = ds.secure;
  // The two flags are set only when true, so a false one stays as the default leaves it. The maps
  // are copied whenever they are present, even when empty.
  if (ds.cloud) d.cloud = true;
  if (ds.stream_post) d.stream_post = true;
  if (ds.lane_rates) d.lane_rates = *ds.lane_rates;
  if (ds.lane_models) d.lane_models = *ds.lane_models;
  return d;
}

// Droplet, turn and queue length come from one snapshot, not three calls between which the link
// could move on. The turn and a queue of zero are left unset.
void DropletFamily::AddStatus(nodeapi::Status& s, const StatusFacts&) {
  gateway::Snapshot snap = mgr_->GetSnapshot();
  s.droplet = StatusDropletOf(snap.droplet);
  if (snap.turn) {
    nodeapi::StatusTurn t;
    t.turn_id = snap.turn->turn_id;
    t.state = snap.turn->state;
    s.turn = std::move(t);
  }
  if (snap.queued > 0) s.queued = snap.queued;
}

std::optional<LinkFacts> DropletFamily::Link() {
  gateway::Snapshot snap = mgr_->GetSnapshot();
  return LinkFacts{snap.droplet.state, snap.droplet.secure, snap.droplet.cloud};
}

void DropletFamily::SignedIn(const SignInChange&) { mgr_->Resume(); }

void DropletFamily::SignedOut(SignOutKind) { mgr_->SignedOut(); }

// done runs on the caller's thread, after SetAsleep has returned.
void DropletFamily::Sleep(std::function<void()> done) {
  mgr_->SetAsleep(true);
  done();
}

void DropletFamily::Wake() { mgr_->SetAsleep(false); }

void DropletFamily::DeviceIDChanged(const std::string& id) { mgr_->SetDeviceID(id); }

bool DropletFamily::Secure() { return mgr_->Secure(); }

std::string DropletFamily::ActiveTurn() { return mgr_->ActiveTurn(); }

base::Status DropletFamily::Abort(const std::string& turn_id) { return mgr_->Abort(turn_id); }

// The hands give their data as JSON text such as {"files":2}, which is parsed here so that it
// travels as a value. No data stays no data, apart from a JSON null.
base::Status DropletFamily::SendToolResult(const std::string& call_id, const std::string& status,
                                           const std::string& reason,
                                           const std::optional<std::string>& data) {
  std::optional<gateway::Json> j;
  if (data) {
    // The last argument turns exceptions off: bad text comes back as a discarded value and becomes
    // an error before the link is touched.
    auto parsed = gateway::Json::parse(*data, nullptr, false);
    if (parsed.is_discarded()) return base::Fail("core: a tool result that is not JSON");
    j = std::move(parsed);
  }
  return mgr_->SendToolResult(call_id, status, reason, j);
}

bool DropletFamily::Owns(const std::string& call_id) { return mgr_->Owns(call_id); }

// Replaces the sink and the words under one lock. Calls already running keep the former sink they
// copied.
void DropletFamily::TakeSink(std::shared_ptr<ToolSink> sink, std::function<std::string()> caps) {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->sink = std::move(sink);
  p_->caps = std::move(caps);
}

void DropletFamily::SetAttachments(AttachmentSource source) {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->atts = std::move(source);
}

void DropletFamily::SetTurnStarted(std::function<void(const std::string& turn_id)> fn) {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->turn_started = std::move(fn);
}

// Needs the family to be owned by a shared_ptr, as EnableDroplet makes it, or the weak pointer
// would be empty. The card handlers need nothing but the Manager and hold that strongly.
void DropletFamily::Bind(Binder& b) {
  auto self = weak_from_this();
  auto mgr = mgr_;
  b.Bind<m::ChatSend>(self, &DropletFamily::ChatSend);
  b.Bind<m::ChatAbort>(self, &DropletFamily::ChatAbort);
  b.Bind<m::ChatNew>(self, &DropletFamily::ChatNew);
  b.Bind<m::ChatHistory>(self, &DropletFamily::ChatHistory);
  b.BindOwn<m::CardOpen>(
      [mgr](rpc::Call& c) -> Out<m::CardOpen> {
        m::CardOpen::Params p;
        if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st)
          return rpc::InvalidParams(st.error().Text());
        // The handler checks again for itself and does not count on the own reading having run
        // before it. Only after this is item known to be 0 to 15, which the cast to int relies on.
        if (auto st = CheckCardOpen(p); !st) return tl::unexpected(st.error());
        if (auto st = mgr->OpenCard(c.Ctx(), p.turn_id, p.card_id, static_cast<int>(p.item)); !st)
          return tl::unexpected(ToRPC(st.error()));
        return nodeapi::CardOpenResult{};
      },
      OwnRowReading<m::CardOpen>(CheckCardOpen));
  b.BindOwn<m::ChatCardAnswer>(
      [mgr](rpc::Call& c) -> Out<m::ChatCardAnswer> {
        m::ChatCardAnswer::Params p;
        if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st)
          return rpc::InvalidParams(st.error().Text());
        if (auto st = CheckCardAnswer(p); !st) return tl::unexpected(st.error());
        bool dismiss = p.dismiss.value_or(false);
        // Absent members become empty strings. That loses nothing, because CheckCardAnswer has
        // refused an empty choice and a blank free_text, so empty here means not given.
        if (auto st = mgr->AnswerCard(p.turn_id, p.card_id, p.choice.value_or(""), p.selected,
                                      p.free_text.value_or(""), dismiss);
            !st)
          return tl::unexpected(ToRPC(st.error()));
        return nodeapi::ChatCardAnswerResult{};
      },
      OwnRowReading<m::ChatCardAnswer>(CheckCardAnswer));
}

// Refuses blank text and unusable media first, then hands the turn to the link. Only an accepted
// turn is told to the turn-started function and the notifier, and both hear of it before the
// handler returns its id.
Out<m::ChatSend> DropletFamily::ChatSend(rpc::Call& c, m::ChatSend::Params& p) {
  if (IsBlank(p.text)) return rpc::InvalidParams("text is empty");
  std::vector<gateway::Attachment> atts;
  if (!p.media_ids.empty()) {
    AttachmentSource source;
    {
      // Copied out so that fetching the attachments does not hold the mutex that tool calls also
      // need.
      std::lock_guard<std::mutex> l(p_->mu);
      source = p_->atts;
    }
    if (!source) return rpc::Fail("not_available_yet", "attachments need the media family");
    // The media family's refusals are local API errors already.
    auto taken = source(p.media_ids);
    // Passed on as it is: ToRPC would flatten an error that is not the gateway's into "internal
    // error".
    if (!taken) return base::Fail(taken.error());
    atts = std::move(*taken);
  }
  auto sent = mgr_->SendWith(p.text, p.via.str(), atts, p.lane.value_or(""));
  // Done before the result is looked at, so the attachment bytes held here are wiped after a
  // refused send too.
  for (auto& a : atts) keys::Wipe(a.data);
  if (!sent) return tl::unexpected(ToRPC(sent.error()));
  std::function<void(const std::string&)> started;
  {
    std::lock_guard<std::mutex> l(p_->mu);
    started = p_->turn_started;
  }
  if (started) started(sent->turn_id);
  // The turn's events wait until the reply with its id is on its way.
  c.After([mgr = mgr_, id = sent->turn_id] { mgr->Release(id); });
  // Marks the turn as this node's own while its events are still held, so that the notifier knows
  // it when the reply completes.
  NoteNodeTurn(sent->turn_id);
  nodeapi::ChatSendResult r;
  r.turn_id = sent->turn_id;
  r.state = sent->queued ? "queued" : "sent";
  return r;
}

// An empty function removes the hook, since Heard tests it before calling.
void DropletFamily::SetEventHook(EventHook hook) {
  std::lock_guard<std::mutex> l(p_->hooks->mu);
  p_->hooks->event = std::move(hook);
}

void DropletFamily::NoteNodeTurn(const std::string& turn_id) {
  if (auto n = notices_->Get()) n->NodeTurn(turn_id);
}

Out<m::ChatAbort> DropletFamily::ChatAbort(rpc::Call&, m::ChatAbort::Params& p) {
  if (auto st = mgr_->Abort(p.turn_id); !st) return tl::unexpected(ToRPC(st.error()));
  return nodeapi::ChatAbortResult{};
}

Out<m::ChatNew> DropletFamily::ChatNew(rpc::Call& c, m::ChatNew::Params&) {
  if (auto st = mgr_->NewChat(c.Ctx()); !st) return tl::unexpected(ToRPC(st.error()));
  return nodeapi::ChatNewResult{};
}

// An absent limit goes to the Manager as 0 and an absent before as an empty string. The method has
// no error path of its own.
Out<m::ChatHistory> DropletFamily::ChatHistory(rpc::Call& c, m::ChatHistory::Params& p) {
  auto [turns, more] =
      mgr_->HistoryCtx(c.Ctx(), static_cast<int>(p.limit.value_or(0)), p.before.value_or(""));
  nodeapi::ChatHistoryResult r;
  r.more = more;
  for (const auto& t : turns) {
    nodeapi::Turn rec;
    // A turn that cannot be read is left out, so one bad record does not cost the caller the rest
    // of the history.
    if (!nodeapi::DecodeValue(t.ToJson(), &rec, nodeapi::DecodeMode::kLenient)) continue;
    // The cards go out as the text they were built as, each with its keys in its kind's order.
    rec.cards.clear();
    for (const auto& card : t.cards) rec.cards.push_back(nodeapi::AnswerCard{card});
    r.turns.push_back(std::move(rec));
  }
  return r;
}

// The click is judged first, so its refusal is the one shown when the ids are wrong as well. Item
// 15 is the last row accepted; 16 and negative numbers are refused.
base::Status CheckCardOpen(const nodeapi::CardOpenParams& p) {
  if (!Clicked(p.click)) return rpc::InvalidParams("click is required");
  if (!TurnIDOk(p.turn_id) || !CardID(p.card_id) || p.item < 0 || p.item > 15)
    return rpc::InvalidParams("turn_id, card_id and item (0 to 15) name a row");
  return {};
}

// Each part is checked for its own shape before the parts are counted, so an empty choice is told
// as a bad option id and not as a wrong number of answers.
base::Status CheckCardAnswer(const nodeapi::ChatCardAnswerParams& p) {
  if (!Clicked(p.click)) return rpc::InvalidParams("click is required");
  if (!TurnIDOk(p.turn_id) || !CardID(p.card_id))
    return rpc::InvalidParams("turn_id and card_id name a card");
  if (p.choice && (p.choice->empty() || p.choice->size() > 64))
    return rpc::InvalidParams("choice is an option id");
  if (!p.selected.empty()) {
    if (p.selected.size() > 8) return rpc::InvalidParams("selected holds at most eight ids");
    for (const auto& s : p.selected)
      if (s.empty() || s.size() > 64) return rpc::InvalidParams("selected holds option ids");
  }
  // The limit counts characters and not bytes: 500 two-byte letters are 1000 bytes and pass, and
  // one more character is refused.
  if (p.free_text && (IsBlank(*p.free_text) || base::RuneCount(*p.free_text) > 500))
    return rpc::InvalidParams("free_text is one to 500 characters");
  // An empty selected list and dismiss set to false count as not given. So selected [] with
  // dismiss true gives 1 and passes, choice "a" with dismiss true gives 2, and dismiss false alone
  // gives 0.
  int given = (p.choice ? 1 : 0) + (p.selected.empty() ? 0 : 1) + (p.free_text ? 1 : 0) +
              (p.dismiss.value_or(false) ? 1 : 0);
  if (given != 1) return rpc::InvalidParams("exactly one of choice, selected, free_text and dismiss");
  return {};
}

}  // namespace quiv::families
