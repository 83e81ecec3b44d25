/*
 * Joins the call engine to the daemon on three sides: local calls become engine methods, frames
 * from the social link reach the engine through a wrapped sink, and account, key and link events
 * reset or wake it. The link's side goes through a slot that may be empty and is loaded anew at
 * each use, so the link can run without an engine. The family itself holds its engine directly.
 * The engine's own switches decide which group methods are bound and which features are
 * advertised.
 */
#include "internal/families/calls/calls_family.h"

#include "pkg/nodeapi/methods.h"

namespace quiv::families {

namespace {

namespace api = nodeapi;
namespace m = nodeapi::method;

// Passes each event to the inner sink, if there is one, and lets the engine see two of them as
// well: incoming frames and the link coming up.
class CallSink final : public socketlink::Sink {
 public:
  CallSink(std::shared_ptr<socketlink::Sink> inner, CallsSlot* slot)
      : inner_(std::move(inner)), slot_(slot) {}
  void Changed(const socketlink::Change& c) override {
    if (inner_) inner_->Changed(c);
  }
  void OnFrame(const socketlink::Frame& f) override {
    if (inner_) inner_->OnFrame(f);
    // The engine comes after the inner sink. The loaded pointer keeps the engine alive for the
    // length of the call, even if the slot is emptied meanwhile.
    if (auto e = slot_->Load()) e->Frame(f);
  }
  void OnReceived(const base::Context& ctx, const socketlink::Received& r) override {
    if (inner_) inner_->OnReceived(ctx, r);
  }
  void State(const socketlink::LinkState& s) override {
    if (inner_) inner_->State(s);
    // Only a link that is up flushes the acks; a link going down changes nothing for the engine
    // here.
    if (s.up)
      if (auto e = slot_->Load()) e->FlushAcks();
  }
  void OnStatus(const socketlink::Status& s) override {
    if (inner_) inner_->OnStatus(s);
  }
  void OnTyping(const socketlink::Typing& t) override {
    if (inner_) inner_->OnTyping(t);
  }

 private:
  std::shared_ptr<socketlink::Sink> inner_;
  CallsSlot* slot_;  // the slot outlives the link: the daemon keeps it for its whole run
};

// A peer-verified connection's params, decoded and checked by the contract.
template <class P>
base::Result<P> VerifiedParams(rpc::Call& c) {
  // An unverified client gets this refusal even when its params are malformed.
  if (!c.Client().peer_verified)
    return rpc::Fail("peer_not_trusted", "this call is accepted only from the code-signed shell");
  P p;
  // Two passes: Decode turns the text into the typed params, then Check applies the contract to
  // the values. The caller sees either failure as invalid params.
  if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st)
    return rpc::InvalidParams(st.error().Text());
  if (auto st = nodeapi::Check(p); !st) return rpc::InvalidParams(st.error().Text());
  return p;
}

}  // namespace

// With no engine in the slot the frame is refused, so a call frame cannot go out unguarded.
base::Status CallsSlot::Guard(const socketlink::Frame& f) const {
  if (auto e = Load()) return e->Guard(f);
  return base::Fail(socketlink::kErrNoGuard);
}

// True only while an engine is present and has a live call; an empty slot gives no reason to hold
// the link.
bool CallsSlot::HoldOpen() const {
  auto e = Load();
  return e && e->Live();
}

// A null inner sink is allowed: the wrapper then feeds the engine alone.
std::shared_ptr<socketlink::Sink> CallsSlot::Wrap(std::shared_ptr<socketlink::Sink> inner) {
  return std::make_shared<CallSink>(std::move(inner), this);
}

// The handlers capture a copy of the engine's pointer and not the family, so they stay valid for
// as long as they are bound.
void CallsFamily::Bind(core::Binder& b) {
  auto eng = engine_;
  b.Bind<m::CallPlace>([eng](rpc::Call& c, api::CallPlaceParams& p) -> core::Out<m::CallPlace> {
    return eng->Place(c.Ctx(), p.peer_id, p.media.str());
  });
  b.Bind<m::CallAccept>([eng](rpc::Call& c, api::CallAcceptParams& p) -> core::Out<m::CallAccept> {
    return eng->Accept(c.Ctx(), p.call_id);
  });
  // The end step runs after the reply is written: the caller sees its answer, then "ended".
  b.Bind<m::CallDecline>([eng](rpc::Call& c, api::CallDeclineParams& p) -> core::Out<m::CallDecline> {
    auto after = eng->Decline(c.Ctx(), p.call_id);
    // On a failure no end step is queued, and the caller gets just the error.
    if (!after) return base::Fail(after.error());
    c.After(std::move(*after));
    return api::CallDeclineResult{};
  });
  b.Bind<m::CallEnd>([eng](rpc::Call& c, api::CallEndParams& p) -> core::Out<m::CallEnd> {
    auto after = eng->End(c.Ctx(), p.call_id);
    if (!after) return base::Fail(after.error());
    c.After(std::move(*after));
    return api::CallEndResult{};
  });
  b.Bind<m::CallCardShown>([eng](rpc::Call& c, api::CallCardShownParams& p) -> core::Out<m::CallCardShown> {
    if (auto st = eng->CardShown(c.Ctx(), p.call_id); !st) return base::Fail(st.error());
    return api::CallCardShownResult{};
  });
  b.Bind<m::CallSeal>([eng](rpc::Call& c, api::CallSealParams& p) -> core::Out<m::CallSeal> {
    return eng->Seal(c.Ctx(), p);
  });
  b.Bind<m::CallOpen>([eng](rpc::Call& c, api::CallOpenParams& p) -> core::Out<m::CallOpen> {
    return eng->Open(c.Ctx(), p);
  });
  b.Bind<m::CallSend>([eng](rpc::Call& c, api::CallSendParams& p) -> core::Out<m::CallSend> {
    if (auto st = eng->Send(c.Ctx(), p); !st) return base::Fail(st.error());
    return api::CallSendResult{};
  });
  b.Bind<m::CallNote>([eng](rpc::Call&, api::CallNoteParams& p) -> core::Out<m::CallNote> {
    eng->Note(p);
    return api::CallNoteResult{};
  });
  b.Bind<m::CallHistory>([eng](rpc::Call& c, api::CallHistoryParams& p) -> core::Out<m::CallHistory> {
    return eng->History(c.Ctx(), p.limit, p.before);
  });
  b.Bind<m::CallPinsList>([eng](rpc::Call&, api::CallPinsListParams&) -> core::Out<m::CallPinsList> {
    return api::CallPinsListResult{eng->PinsList()};
  });
  b.Bind<m::CallPinsAccept>([eng](rpc::Call&, api::CallPinsAcceptParams& p) -> core::Out<m::CallPinsAccept> {
    // The gesture is optional: without one the engine receives an empty kind and no hold time, and
    // it is the engine that accepts or refuses the pin.
    std::string kind = p.gesture ? p.gesture->kind.str() : "";
    auto held = p.gesture ? p.gesture->held_ms : std::nullopt;
    auto pin = eng->PinsAccept(p.peer_id, p.fingerprint, kind, held);
    if (!pin) return base::Fail(pin.error());
    return api::CallPinsAcceptResult{*pin};
  });
  // The switch is read once, at binding. Everything below this return exists only with group calls
  // on, so a method for direct calls must be bound above it.
  if (!eng->GroupOn()) return;
  // The two group methods answer only the code-signed shell: the check comes before any param is
  // read, then the contract's decoder reads them.
  b.BindOwn<m::CallGroupKeys>([eng](rpc::Call& c) -> core::Out<m::CallGroupKeys> {
    auto p = VerifiedParams<api::CallGroupKeysParams>(c);
    if (!p) return base::Fail(p.error());
    return eng->GroupKeys(c.Ctx(), p->call_id, p->join);
  });
  b.BindOwn<m::CallGroupRoster>([eng](rpc::Call& c) -> core::Out<m::CallGroupRoster> {
    auto p = VerifiedParams<api::CallGroupRosterParams>(c);
    if (!p) return base::Fail(p.error());
    // A roster without a left value reaches the engine as an empty string.
    std::string left = p->left ? std::string(p->left->str()) : "";
    if (auto st = eng->GroupRoster(c.Ctx(), p->call_id, p->connected, p->count, left); !st)
      return base::Fail(st.error());
    return api::CallGroupRosterResult{};
  });
}

void CallsFamily::AddFeatures(std::vector<std::string>& f) {
  f.push_back("calls");
  // The same switch that binds the group methods, so the feature and the methods appear together.
  if (engine_->GroupOn()) f.push_back("group_calls");
  if (engine_->UpgradeOn()) f.push_back("call_upgrade");
  if (engine_->ScreenSendOn()) f.push_back("call_screen_send");
}

void CallsFamily::AddStatus(nodeapi::Status& s, const core::StatusFacts&) { s.call = engine_->Active(); }

// The reset comes before the pins turn to the new atom, so the former account's calls are gone by
// then. A repeated sign-in to the same account keeps its calls.
void CallsFamily::SignedIn(const core::SignInChange& change) {
  if (change.other_account) engine_->Reset();
  engine_->Pins()->ForAtom(change.atom_id);
}

// An expired session ends the group calls only and leaves direct calls alone; the other kinds of
// sign-out reset everything.
void CallsFamily::SignedOut(core::SignOutKind kind) {
  if (kind == core::SignOutKind::kExpired) {
    engine_->EndGroupCalls();
    return;
  }
  engine_->Reset();
}

// Every lock and unlock, whatever its reason: held rings ring on an unlock, and a lock lets the ones
// past their 45 s go. Delivery asks for the caller's name, so it runs on the engine's executor.
void CallsFamily::KeyLocked(std::string_view) { engine_->KeyTurned(); }

// The engine is not told which way the key turned, so lock and unlock share one entry.
void CallsFamily::KeyUnlocked() { engine_->KeyTurned(); }

// A face that attaches while a call is ringing gets the ring replayed.
void CallsFamily::FaceAttached(const rpc::ClientInfo&) { engine_->ReplayRinging(); }

void CallsFamily::DeviceIDChanged(const std::string& device_id) { engine_->SetDeviceID(device_id); }

// Harsher than a link reporting itself down through the sink, which leaves the calls as they are:
// this drops them, as a sign-out does.
void CallsFamily::LinksDown() { engine_->Reset(); }

void CallsFamily::Stop() { engine_->Stop(); }

}  // namespace quiv::families
