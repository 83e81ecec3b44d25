/*
 * Sets up the drafts, the notices and the WhatsApp pairing as three modules of the Node and binds
 * their local methods. Each Enable function returns null when something it needs is missing;
 * otherwise it builds a hub or notifier from callbacks, puts it in the Companion family's slot and
 * adds the module. The drafts come before the notices, whose notifier asks the drafts hub about
 * draft ids and discards through it. Callbacks reach the Node and the Companion link weakly, so a
 * late call is dropped or refused. Sign-in and sign-out decide when each module forgets its state.
 */
#include "internal/families/desk/desk_family.h"

#include "internal/core/node.h"
#include "internal/dm/engine.h"
#include "internal/dm/windows.h"
#include "internal/families/companion/companion_family.h"
#include "internal/gateway/frames.h"
#include "internal/restproxy/proxy.h"
#include "internal/restproxy/table.h"
#include "internal/rpc/error.h"
#include "internal/store/store.h"
#include "pkg/nodeapi/contract.h"

namespace quiv::families {

namespace m = nodeapi::method;

// Called with a null engine both when direct messages are off and when the engine has since been
// destroyed; the release is then refused with an error the caller can show. Otherwise the engine's
// state and message id become the result, and its error is passed on as it is.
base::Result<drafts::ReleaseResult> ReleaseThought(const std::shared_ptr<dm::Engine>& dm,
                                                   const base::Context& ctx, const drafts::Release& r) {
  if (!dm) return rpc::Fail("not_available_yet", "thought exchanges are not switched on");
  dm::SendIn in;
  in.peer_id = r.peer_id;
  in.client_id = r.client_id;
  in.text = r.text;
  auto out = dm->Send(ctx, in);
  if (!out) return tl::unexpected(out.error());
  return drafts::ReleaseResult{out->state, out->message_id};
}

std::shared_ptr<DraftsFamily> EnableDrafts(const std::shared_ptr<Node>& node, DraftsOptions o) {
  if (!node || !o.companion || !o.companion->Drafts()) return nullptr;
  std::weak_ptr<Node> weak = node;
  auto mgr = o.companion->Manager();
  drafts::Config c;
  c.clock = o.clock;
  c.log = o.log;
  c.executor = o.executor;
  c.emit = [weak](std::string_view event, std::string data) {
    if (auto n = weak.lock()) n->EmitRaw(event, std::move(data));
  };
  // Returns an error when the link's manager is gone, so the hub learns that the frame was not
  // sent.
  c.send = [w = std::weak_ptr<gateway::Manager>(mgr)](const std::string& frame) -> base::Status {
    auto m = w.lock();
    if (!m) return base::Fail("drafts: no Companion link");
    return m->SendConfig(frame);
  };
  // The status reads the hub's count without its lock; the publication reads the other families, so
  // it runs as a task of its own and never inside a hub step's caller.
  auto ex = o.executor ? o.executor : clock::DefaultExecutor();
  c.changed = [weak, ex] {
    ex->Post([weak] {
      if (auto n = weak.lock()) n->Publish();
    });
  };
  // A new draft goes to the notifier once it exists.
  c.on_new = [notices = o.companion->Notices(), extra = o.on_new](const nodeapi::Draft& d, bool mine) {
    // The notices slot is read for each draft because EnableNotify can fill it only after this hub
    // exists. A draft that arrives earlier raises no notice, but the extra callback still hears of
    // it.
    if (auto n = notices->Get()) n->Draft(mine, d.draft_id, d.recipient.name);
    if (extra) extra(d, mine);
  };
  // The engine is the direct-message family's, and it holds this hub through its settled hook: held
  // here, the two would keep each other past the stop.
  const bool quivlets_on = o.dm != nullptr;
  // Fixed at set-up: it says whether an engine was given then, and does not follow the weak
  // reference below. If the engine has ended since, ReleaseThought refuses the release.
  c.quivlets_on = [quivlets_on] { return quivlets_on; };
  c.release = [dm = std::weak_ptr<dm::Engine>(o.dm)](const base::Context& ctx, const drafts::Release& r) {
    return ReleaseThought(dm.lock(), ctx, r);
  };
  auto hub = drafts::Hub::New(std::move(c));
  o.companion->Drafts()->Set(hub);
  auto f = std::make_shared<DraftsFamily>(node, hub);
  node->AddModule(f);
  return f;
}

DraftsFamily::DraftsFamily(std::weak_ptr<Node> node, std::shared_ptr<drafts::Hub> hub)
    : node_(std::move(node)), hub_(std::move(hub)) {}

void DraftsFamily::Bind(Binder& b) {
  // The handlers are bound through a weak reference, while the module list is given the owning
  // pointer.
  auto self = weak_from_this();
  b.Bind<m::DraftsList>(self, &DraftsFamily::List);
  b.Bind<m::DraftsEdit>(self, &DraftsFamily::Edit);
  b.Bind<m::DraftsRephrase>(self, &DraftsFamily::Rephrase);
  b.Bind<m::DraftsBless>(self, &DraftsFamily::Bless);
  b.Bind<m::DraftsDiscard>(self, &DraftsFamily::Discard);
}

void DraftsFamily::AddFeatures(std::vector<std::string>& f) {
  f.push_back("drafts.email");
  f.push_back("drafts.whatsapp");
}

void DraftsFamily::AddStatus(nodeapi::Status& s, const StatusFacts&) { s.drafts_pending = hub_->Count(); }

// A sign-in that replaces a session clears what the earlier one left; a first sign-in has nothing.
void DraftsFamily::SignedIn(const SignInChange& c) {
  // Looks at was_signed_out alone and not at other_account, so a sign-in over a running session
  // clears the drafts even for the same account.
  if (!c.was_signed_out) hub_->Clear();
}

// An expiry leaves the drafts in place; the other kinds of sign-out clear them.
void DraftsFamily::SignedOut(SignOutKind kind) {
  if (kind != SignOutKind::kExpired) hub_->Clear();
}

// Runs the operation under the hub's hold, which has to be taken first so that whatever the
// operation sets off already falls under it. A failed operation gives the hold back at once,
// before the error is returned; after a success the release is handed to the call's After. An
// early return added here must release the hold as well.
base::Status DraftsFamily::Held(rpc::Call& c, const std::function<base::Status()>& op) {
  auto release = hub_->Hold();
  if (auto st = op(); !st) {
    release();
    return st;
  }
  c.After(std::move(release));
  return {};
}

Out<m::DraftsList> DraftsFamily::List(rpc::Call&, m::DraftsList::Params&) {
  nodeapi::DraftsListResult r;
  r.drafts = hub_->List();
  return r;
}

// Answers with the changed draft itself and takes no hold, while the three methods below go
// through Held and answer with an empty result.
Out<m::DraftsEdit> DraftsFamily::Edit(rpc::Call&, m::DraftsEdit::Params& p) {
  auto d = hub_->Edit(p.draft_id, p.body);
  if (!d) return tl::unexpected(d.error());
  nodeapi::DraftsEditResult r;
  r.draft = std::move(*d);
  return r;
}

Out<m::DraftsRephrase> DraftsFamily::Rephrase(rpc::Call& c, m::DraftsRephrase::Params& p) {
  if (auto st = Held(c, [&] { return hub_->Rephrase(p.draft_id, p.instruction); }); !st)
    return tl::unexpected(st.error());
  return nodeapi::DraftsRephraseResult{};
}

Out<m::DraftsBless> DraftsFamily::Bless(rpc::Call& c, m::DraftsBless::Params& p) {
  // A missing gesture is not refused here: it reaches the hub as an empty kind with no held time,
  // and a missing account or address as an empty string. A gesture of kind "hold" with held_ms 900
  // is passed on as "hold" and 900.
  std::string kind = p.gesture ? p.gesture->kind.str() : std::string();
  std::optional<std::int64_t> held = p.gesture ? p.gesture->held_ms : std::nullopt;
  if (auto st = Held(c,
                     [&] {
                       return hub_->BlessWith(p.draft_id, p.body, kind, held, p.from_account_id.value_or(""),
                                              p.to_address.value_or(""));
                     });
      !st)
    return tl::unexpected(st.error());
  return nodeapi::DraftsBlessResult{};
}

Out<m::DraftsDiscard> DraftsFamily::Discard(rpc::Call& c, m::DraftsDiscard::Params& p) {
  if (auto st = Held(c, [&] { return hub_->Discard(p.draft_id); }); !st) return tl::unexpected(st.error());
  return nodeapi::DraftsDiscardResult{};
}

// Needs the family EnableDrafts returned, so the drafts have to be set up first; when that call
// gave null, there are no notices either.
std::shared_ptr<NotifyFamily> EnableNotify(const std::shared_ptr<Node>& node, NotifyOptions o) {
  if (!node || !o.companion || !o.drafts) return nullptr;
  std::weak_ptr<Node> weak = node;
  auto hub = o.drafts->Hub();
  std::weak_ptr<drafts::Hub> weak_hub = hub;
  notify::Config c;
  c.clock = o.clock;
  c.log = o.log;
  // Read from the store's memory at every decision: a notice is raised on a message's own path.
  c.prefs = [settings = o.settings]() -> nodeapi::NotifyPrefs {
    nodeapi::NotifyPrefs p;
    // Without settings, ready drafts and finished tasks are on and the other fields keep the
    // defaults of the struct. With settings, both values are overwritten below.
    p.draft_ready = p.task_finished = true;
    if (!settings) return p;
    store::NotifyPrefs s = settings->NotifyPrefs();
    p.draft_ready = s.draft_ready;
    p.task_finished = s.task_finished;
    p.quiet_today = s.quiet_today;
    p.quiet_until = s.quiet_until;
    p.dm = s.dm;
    p.calls = s.calls;
    p.whispers = s.whispers;
    p.hands = s.hands;
    p.workbench = s.workbench;
    return p;
  };
  // Once the Node is gone the panel counts as hidden, and in the next callback no face counts as
  // attached.
  c.hidden = [weak] {
    auto n = weak.lock();
    return !n || !n->PresenceNow().panel_showing;
  };
  c.faces = [weak] {
    auto n = weak.lock();
    return n && n->PresenceNow().face_attached;
  };
  c.emit = [weak](const nodeapi::EventDataNotify& ev) {
    if (auto n = weak.lock()) n->EmitRaw("notify", nodeapi::Encode(ev));
  };
  if (o.windows) c.viewing = [w = o.windows](const std::string& thread) { return w->FocusedOn(thread); };
  // The drafts hub reaches this notifier through the notices slot, so the way back is weak to keep
  // the two from holding each other alive. A draft whose hub is gone is not live.
  c.live = [weak_hub](const std::string& id) {
    auto h = weak_hub.lock();
    return h && h->Live(id);
  };
  c.discard = [weak_hub](const std::string& id) -> base::Status {
    auto h = weak_hub.lock();
    if (!h) return rpc::Fail("internal", "discard is not wired");
    return h->Discard(id);
  };
  auto ex = o.executor ? o.executor : clock::DefaultExecutor();
  // Posted as a separate task, as for the drafts: publishing reads the families' status, and this
  // family's part of it asks the notifier for its pending count, which should not happen inside
  // the notifier's own step.
  c.changed = [weak, ex] {
    ex->Post([weak] {
      if (auto n = weak.lock()) n->Publish();
    });
  };
  auto notifier = notify::Notifier::New(std::move(c));
  o.companion->Notices()->Set(notifier);
  auto f = std::make_shared<NotifyFamily>(notifier, hub);
  node->AddModule(f);
  return f;
}

NotifyFamily::NotifyFamily(std::shared_ptr<notify::Notifier> n, std::shared_ptr<drafts::Hub> hub)
    : n_(std::move(n)), hub_(std::move(hub)) {}

// Its own reading: the contract decodes the types, the notifier answers an action it does not take.
void NotifyFamily::Bind(Binder& b) {
  // The handler captures the notifier and the hub themselves, so it does not depend on the family
  // object.
  auto n = n_;
  auto hub = hub_;
  b.BindOwn<m::NotifyAction>(
      [n, hub](rpc::Call& c) -> Out<m::NotifyAction> {
        m::NotifyAction::Params p;
        if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st)
          return rpc::InvalidParams(st.error().Text());
        // The hold is the drafts hub's although the action goes to the notifier, because
        // discarding from a notice calls back into that hub. It therefore gets the same treatment
        // as a direct discard: released at once on failure, handed to After on success.
        auto release = hub->Hold();
        if (auto st = n->Action(p.notify_id, p.action.str()); !st) {
          release();
          return tl::unexpected(st.error());
        }
        c.After(std::move(release));
        return nodeapi::NotifyActionResult{};
      },
      [](const rpc::Call& c) -> base::Result<std::string> {
        // An action the notices do not know, in their own words.
        m::NotifyAction::Params p;
        // Only params that decode but name an unknown action are refused here. Params that do not
        // decode are returned unchanged, so this step does not word their refusal.
        if (nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams) &&
            !nodeapi::NotifyAction::IsKnown(p.action.str()))
          return rpc::InvalidParams("unknown action");
        return c.Params();
      });
}

void NotifyFamily::AddFeatures(std::vector<std::string>& f) { f.push_back("notify"); }

void NotifyFamily::AddStatus(nodeapi::Status& s, const StatusFacts&) { s.notify_pending = n_->Pending(); }

void NotifyFamily::FaceAttached(const rpc::ClientInfo& c) {
  // Clients of another kind do not count as an attached face.
  if (c.kind == "face") n_->FaceAttached();
}

void NotifyFamily::PanelShown() { n_->PanelShown(); }

// Follows the same rule as the drafts, here and at sign-out, so that no notice outlives the draft
// it points to when the hub is cleared.
void NotifyFamily::SignedIn(const SignInChange& c) {
  if (!c.was_signed_out) n_->Clear();
}

void NotifyFamily::SignedOut(SignOutKind kind) {
  if (kind != SignOutKind::kExpired) n_->Clear();
}

namespace {

// Gives the comms hub the Companion link without keeping its manager alive. Once the manager is
// gone, the link reads as down, not secure and without features, and sending a frame is an error.
class CommsLink : public comms::Link {
 public:
  explicit CommsLink(std::weak_ptr<gateway::Manager> m) : m_(std::move(m)) {}
  bool LinkSecure() override {
    auto m = m_.lock();
    return m && m->LinkSecure();
  }
  bool LinkUp() override {
    auto m = m_.lock();
    return m && m->LinkUp();
  }
  bool NodeFeature(const std::string& name) override {
    auto m = m_.lock();
    return m && m->NodeFeature(name);
  }
  base::Status SendConfig(const std::string& frame) override {
    auto m = m_.lock();
    if (!m) return base::Fail("comms: no Companion link");
    return m->SendConfig(frame);
  }

 private:
  std::weak_ptr<gateway::Manager> m_;
};

bool SecureScheme(const std::string& endpoint) {
  auto starts = [&](std::string_view p) {
    if (endpoint.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(endpoint[i])) != p[i]) return false;
    return true;
  };
  return starts("https://") || starts("wss://");
}

}  // namespace

base::Status CommsLinkErr(gateway::Manager& link) {
  gateway::Snapshot snap = link.GetSnapshot();
  if (snap.droplet.state == "none")
    return rpc::Fail("needs_companion",
                     "WhatsApp is linked to the Companion, and none is connected on this laptop");
  const std::string endpoint = snap.droplet.endpoint.value_or("");
  if (!endpoint.empty() && !SecureScheme(endpoint))
    return rpc::Fail("insecure_link", "pairing needs the encrypted link to the Companion");
  // The snapshot was taken earlier, so the link is asked again whether it is up. A link that is up
  // must also report itself secure, which covers the case of the empty endpoint let through above.
  if (snap.droplet.state == "connected" && link.LinkUp()) {
    if (link.LinkSecure()) return {};
    return rpc::Fail("insecure_link", "pairing needs the encrypted link to the Companion");
  }
  return rpc::Fail("droplet_away", "the Companion link is not up", true);
}

std::shared_ptr<CommsFamily> EnableComms(const std::shared_ptr<Node>& node, CommsOptions o) {
  if (!node || !o.companion || !o.rest || !o.companion->Comms()) return nullptr;
  // Without this row in the proxy's table the state could not be read, so the family is not set up
  // at all.
  const restproxy::Route* row = restproxy::OwnRow("comms.state.read");
  if (!row) return nullptr;
  std::weak_ptr<Node> weak = node;
  comms::Options co;
  co.clock = o.clock;
  co.log = o.log;
  co.executor = o.executor;
  co.link = std::make_shared<CommsLink>(o.companion->Manager());
  co.out = [weak](std::string_view event, std::string json) {
    if (auto n = weak.lock()) n->EmitRaw(event, std::move(json));
  };
  // Keeps its own copy of the row. A failed call passes on the proxy's error, and only a body that
  // arrived is turned into a state.
  co.status_row = [rest = o.rest, row = *row](const base::Context& ctx) -> base::Result<nodeapi::CommsState> {
    auto body = rest->CallRow(ctx, {}, row);
    if (!body) return tl::unexpected(body.error());
    return comms::FromStatus(*body);
  };
  auto hub = comms::Hub::New(std::move(co));
  o.companion->Comms()->Set(hub);
  auto f = std::make_shared<CommsFamily>(hub, o.companion->Manager());
  node->AddModule(f);
  return f;
}

CommsFamily::CommsFamily(std::shared_ptr<comms::Hub> hub, std::shared_ptr<gateway::Manager> link)
    : hub_(std::move(hub)), link_(std::move(link)) {}

void CommsFamily::Bind(Binder& b) {
  auto hub = hub_;
  auto link = link_;
  b.Bind<m::CommsGet>(
      [hub](rpc::Call& c, m::CommsGet::Params&) -> Out<m::CommsGet> { return hub->State(c.Ctx()); });
  // The door rules and their order are the pairing's own: the contract decodes the types only.
  b.BindOwn<m::CommsWaPair>(
      [hub, link](rpc::Call& c) -> Out<m::CommsWaPair> {
        m::CommsWaPair::Params p;
        if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st)
          return rpc::InvalidParams(st.error().Text());
        std::string phone;
        // The shape of the call is settled before the link is looked at: door "qr" must come
        // without a phone and door "code" must bring one, whatever state the Companion is in.
        if (p.door == "qr") {
          if (p.phone) return rpc::InvalidParams("door qr takes no phone");
        } else if (p.door == "code") {
          if (!p.phone) return rpc::InvalidParams("door code needs phone");
          phone = *p.phone;
        } else {
          return rpc::InvalidParams("door is qr or code");
        }
        // Within this handler the link is judged before the number, and PairStart is reached only
        // when both have passed.
        if (auto st = CommsLinkErr(*link); !st) return tl::unexpected(st.error());
        if (p.door == "code" && !gateway::PairPhoneOK(phone))
          return rpc::Fail("phone_invalid", "the number needs its country code: 8 to 15 digits");
        auto started = hub->PairStart(p.door.str(), phone);
        // Overwrites this local string as soon as PairStart returns. It stands before the error
        // check so that a failed start clears it too.
        std::fill(phone.begin(), phone.end(), '\0');
        if (!started) return tl::unexpected(started.error());
        // A start may come without a release, and then there is nothing to hand to After.
        if (started->release) c.After(std::move(started->release));
        return std::move(started->progress);
      },
      [](const rpc::Call& c) -> base::Result<std::string> {
        // The doors' own rules, in their own words, before the contract's.
        m::CommsWaPair::Params p;
        // Params that do not decode are returned unchanged. The order of the tests matters: the
        // last one reads the phone's value, which is there only because door "code" without a
        // phone was refused before it.
        if (nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams)) {
          if (p.door == "qr" && p.phone) return rpc::InvalidParams("door qr takes no phone");
          if (p.door == "code" && !p.phone) return rpc::InvalidParams("door code needs phone");
          if (p.door != "qr" && p.door != "code") return rpc::InvalidParams("door is qr or code");
          // A number the pairing cannot dial is the pairing's own refusal.
          if (p.door == "code" && !gateway::PairPhoneOK(*p.phone))
            return rpc::Fail("phone_invalid", "the number needs its country code: 8 to 15 digits");
        }
        return c.Params();
      });
  b.Bind<m::CommsWaPairStatus>(
      [hub](rpc::Call&, m::CommsWaPairStatus::Params& p) -> Out<m::CommsWaPairStatus> {
        return hub->PairStatus(p.flow_id);
      });
  b.Bind<m::CommsWaPairCancel>(
      [hub](rpc::Call&, m::CommsWaPairCancel::Params& p) -> Out<m::CommsWaPairCancel> {
        if (auto st = hub->PairCancel(p.flow_id); !st) return tl::unexpected(st.error());
        return nodeapi::CommsWaPairCancelResult{};
      });
}

void CommsFamily::AddFeatures(std::vector<std::string>& f) { f.push_back("comms"); }

// Unlike the drafts and notices, the pairing state is kept when the same account signs in again,
// even over a running session.
void CommsFamily::SignedIn(const SignInChange& c) {
  if (c.other_account) hub_->Reset();
}

// Resets on every kind of sign-out, an expiry included, where the drafts and notices are kept.
void CommsFamily::SignedOut(SignOutKind) { hub_->Reset(); }

}  // namespace quiv::families
