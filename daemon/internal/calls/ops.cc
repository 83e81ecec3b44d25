// Placing, answering, refusing, ending and watching one-to-one calls, and trusting a changed key.
#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/calls/call.h"
#include "internal/calls/engine.h"

namespace quiv::calls {

namespace {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
}  // namespace

// Places a one-to-one call: checks, the peer's key through Gate, the invite, then the server's
// answer. Failures before the answer are errors; a refusal by the server is a normal result with
// outcome "ended" and a reason.
base::Result<nodeapi::CallPlaceResult> Engine::Place(const base::Context& ctx, const std::string& peer,
                                                     const std::string& media) {
  if (peer.empty() || (media != "audio" && media != "video"))
    return rpc::InvalidParams("peer_id and media (audio or video) are required");
  auto self = Self();
  if (!self) return Refuse("not_signed_in", "not signed in");
  if (peer == self->id) return rpc::InvalidParams("a call is with someone else");
  if (auto e = KeyErr()) return base::Fail(*e);
  auto wire = cfg_.wire;
  if (!wire || !wire->LinkUp()) return Refuse("offline", "the exchange link is not up", true);
  {
    std::lock_guard l(mu_);
    // Raised before the invite goes out, so OnSignal is already keeping early frames when the
    // server starts to send events for the new call.
    ++placing_;
  }
  // Lowers the count on every return path. Several Place calls can overlap and share early_, so it
  // is cleared only when the last one leaves.
  struct Done {
    Engine* e;
    ~Done() {
      std::lock_guard l(e->mu_);
      if (--e->placing_ == 0) e->early_.clear();
    }
  } done{this};
  // The call has no id yet, so Gate gets an empty one; Accept passes the real id.
  if (auto e = Gate(ctx, peer, "")) return base::Fail(*e);

  ojson inv;
  inv["callType"] = media;
  inv["event"] = "invite";
  inv["fromDeviceId"] = DeviceID();
  inv["kind"] = "direct";
  inv["to"] = peer;
  // The permit names this peer and stands only while the request runs. It is revoked before the
  // reply is looked at, so a failed request leaves none behind.
  std::string permit = "invite|" + peer;
  Grant(permit);
  auto sub = base::Context::WithTimeout(
      ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(kInviteWait));
  auto reply = wire->RequestCall(sub, inv.dump());
  Revoke(permit);
  if (!reply) return base::Fail(LinkFail(reply.error()));

  nodeapi::CallPlaceResult out;
  out.outcome = "ended";
  out.state = "ended";
  json d = json::parse(reply->data, nullptr, false);
  std::string event;
  // An answer that does not parse, or has no event string, leaves event empty and ends as "failed"
  // at the bottom.
  if (d.is_object())
    if (auto it = d.find("event"); it != d.end() && it->is_string()) event = it->get<std::string>();
  if (event == "invite_ack") {
    auto cid = FlexMember(d, "callId");
    std::string id = cid ? NormID(*cid) : "";
    if (id.empty()) return Refuse("internal", "the server's answer named no call", true);
    auto c = std::make_shared<Call>();
    c->id = id;
    c->peer = peer;
    c->role = "caller";
    c->media = media;
    c->state = "ringing";
    c->since = c->rung_at = cfg_.clock->Now();
    std::vector<socketlink::Frame> taken;
    {
      // The call is added and its early frames are taken out under one lock. OnSignal looks up the
      // call and fills early_ under the same lock, so each event either finds the call or is
      // already in early_ and none slips between the two.
      std::lock_guard l(mu_);
      calls_[id] = c;
      std::vector<socketlink::Frame> keep;
      for (auto& f : early_) {
        json fd = json::parse(f.data, nullptr, false);
        auto fid = fd.is_object() ? FlexMember(fd, "callId") : base::Result<std::string>(std::string());
        if (fid && NormID(*fid) == id)
          taken.push_back(std::move(f));
        else
          keep.push_back(std::move(f));
      }
      early_ = std::move(keep);
    }
    NotifyLive();
    // The frames go back through OnSignal in the order they came and now find the call. An
    // "answered" that overtook the invite_ack moves it to connecting here.
    for (auto& f : taken) OnSignal(f);
    out.outcome = "ringing";
    out.call_id = id;
    out.state = "ringing";
    return out;
  }
  if (event == "call_error") {
    std::string code;
    if (auto it = d.find("code"); it != d.end() && it->is_string()) code = it->get<std::string>();
    // Only these three codes reach the caller unchanged; any other, or none, becomes "failed".
    out.reason = (code == "busy" || code == "forbidden" || code == "calls_disabled") ? code : "failed";
    return out;
  }
  if (event == "glare_lost") {
    auto ex = FlexMember(d, "existingCallId");
    std::string id = ex ? NormID(*ex) : "";
    // The result needs the id of the existing call to be of use. Without one the answer falls
    // through to "failed".
    if (!id.empty()) {
      out.outcome = "glare_lost";
      out.existing_call_id = id;
      return out;
    }
  }
  out.reason = "failed";
  return out;
}

// Answers a ring: check the state, check the keys, claim the call, then tell the server. The state
// moves to connecting only after the answer was sent.
base::Result<nodeapi::CallAcceptResult> Engine::Accept(const base::Context& ctx, const std::string& call_id) {
  std::string id = NormID(call_id);
  auto c = Get(id);
  if (!c) return Refuse("call_ended", "that call is over");
  if (c->gs) return AcceptGroup(ctx, c);
  std::string peer;
  {
    std::lock_guard l(mu_);
    if (c->role != "callee" || c->state != "ringing" || c->accepted)
      return Refuse("invalid_state", "that call is not ringing here");
    peer = c->peer;
  }
  if (auto e = KeyErr()) return base::Fail(*e);
  if (auto e = Gate(ctx, peer, id)) return base::Fail(*e);
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(id);
    // Gate ran without the lock, so the call may have ended or been replaced meanwhile; the same
    // object must still be in calls_.
    if (it == calls_.end() || it->second != c) return Refuse("call_ended", "that call is over");
    // Set before the send so that Janitor does not end the call as missed while the answer is on
    // its way. A failed send takes it back, and the ring can be answered again.
    c->accepted = true;
  }
  if (auto st = SendVerb("answer", id, json::object()); !st) {
    std::lock_guard l(mu_);
    c->accepted = false;
    return base::Fail(LinkFail(st.error()));
  }
  {
    std::lock_guard l(mu_);
    c->answer_at = cfg_.clock->Now();
  }
  SetState(c, "connecting", "this_device");
  NotifyLive();
  return nodeapi::CallAcceptResult{id, "connecting"};
}

// Tells the server first and returns the local ending as a function for the caller to run. A
// failed send returns an error and leaves the ring as it was.
base::Result<std::function<void()>> Engine::Decline(const base::Context&, const std::string& call_id) {
  std::string id = NormID(call_id);
  auto c = Get(id);
  if (!c) return Refuse("call_ended", "that call is over");
  if (c->gs) return DeclineGroup(c);
  {
    std::lock_guard l(mu_);
    if (c->role != "callee" || c->accepted)
      return Refuse("invalid_state", "only a ring that has not been answered is declined");
  }
  if (auto st = SendVerb("decline", id, json::object()); !st) return base::Fail(LinkFail(st.error()));
  std::weak_ptr<Engine> weak = weak_from_this();
  return std::function<void()>([weak, c] {
    if (auto self = weak.lock()) self->Finish(c, "declined", std::nullopt, true);
  });
}

// Like Decline, sends the verb first and hands back the local ending. A caller whose call still
// rings sends "cancel"; a callee who has not accepted is sent to Decline; every other call sends
// "end" with the reason "hangup".
base::Result<std::function<void()>> Engine::End(const base::Context&, const std::string& call_id) {
  std::string id = NormID(call_id);
  auto c = Get(id);
  if (!c) return Refuse("call_ended", "that call is over");
  if (c->gs) return EndGroup(c);
  std::string verb, reason;
  json extra = json::object();
  {
    std::lock_guard l(mu_);
    if (c->role == "caller" && c->state == "ringing") {
      verb = "cancel";
      reason = "cancelled";
    } else if (c->role == "callee" && !c->accepted) {
      return Refuse("invalid_state", "decline a ring; end a call");
    } else {
      verb = "end";
      reason = "hangup";
      extra["reason"] = "hangup";
    }
  }
  if (auto st = SendVerb(verb, id, extra); !st) return base::Fail(LinkFail(st.error()));
  std::weak_ptr<Engine> weak = weak_from_this();
  return std::function<void()>([weak, c, reason] {
    if (auto self = weak.lock()) self->Finish(c, reason, std::nullopt, true);
  });
}

// Records that a window shows the ring, which stops further announcements and allows the ring_ack.
// A call that is no longer ringing returns success with nothing changed. With the link down the
// ack stays due for FlushAcks.
base::Status Engine::CardShown(const base::Context&, const std::string& call_id) {
  std::string id = NormID(call_id);
  auto c = Get(id);
  if (!c) return Refuse("call_ended", "that call is over");
  bool marked = false, needs_ack = false;
  {
    std::lock_guard l(mu_);
    if (c->role == "callee" && c->state == "ringing" && !c->accepted) {
      marked = true;
      c->shown = true;
      needs_ack = !c->ack_sent;
    }
  }
  if (!marked) return {};
  NotifyLive();
  if (needs_ack && cfg_.wire && cfg_.wire->LinkUp()) Ack(c);
  return {};
}

base::Result<nodeapi::CallPin> Engine::PinsAccept(const std::string& peer, const std::string& fingerprint,
                                                  const std::string& gesture_kind,
                                                  std::optional<std::int64_t> held_ms) {
  // A hold must report its length and reach 800 ms: 799 is refused and 800 passes. A shortcut
  // needs no length.
  bool ok = gesture_kind == "shortcut" || (gesture_kind == "hold" && held_ms && *held_ms >= 800);
  if (!ok) return Refuse("gesture_required", "trusting a new key needs the atom's own hold");
  auto pin = cfg_.pins->Accept(peer, fingerprint);
  if (!pin) return Refuse("not_found", "no key change is waiting for that fingerprint");
  std::string name;
  {
    std::lock_guard l(mu_);
    name = PeerOf(peer).name;
  }
  if (!name.empty()) pin->name = name;
  return *pin;
}

// The callback runs while the pin store holds its own lock and then takes mu_. Code that holds mu_
// must therefore not call a locking pin store method, or two threads could wait on each other for
// good.
std::vector<nodeapi::CallPin> Engine::PinsList() {
  return cfg_.pins->List([this](const std::string& atom) {
    std::lock_guard l(mu_);
    return PeerOf(atom).name;
  });
}

}  // namespace quiv::calls
