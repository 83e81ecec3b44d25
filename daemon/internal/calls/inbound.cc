// What the engine does with the social link's call frames: rings become ringing calls (or stay
// silent or held when the laptop has no key, a locked key or do-not-disturb), server events move and
// end live calls, and sealed media frames become call.signal events for the call window.
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/calls/call.h"
#include "internal/calls/engine.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"

namespace quiv::calls {

namespace {
using json = nlohmann::json;

// A missing member and one that is not a string both read as empty, so callers compare the result
// without checking the type first.
std::string Str(const json& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// FlexMember's failure is folded into an empty string, so callers test for empty and cannot tell a
// missing id from a malformed one.
std::string Id(const json& d, const char* key) {
  auto r = FlexMember(d, key);
  return r ? *r : std::string();
}

// The reason a server event ends a call with; none when it is not terminal.
std::optional<std::string> TerminalReason(const std::string& event, const json& d) {
  if (event == "busy") return "busy";
  if (event == "ended") {
    // Only these spellings get a reason of their own; any other, or no reason at all, counts as a
    // hangup. For example, "Canceled" is lowered, matches and becomes "cancelled", while an
    // "ended" with no reason becomes "hangup".
    std::string r = Lower(Str(d, "reason"));
    if (r == "reaped" || r == "connection_lost") return "failed";
    if (r == "timeout") return "timeout";
    if (r == "canceled" || r == "cancelled") return "cancelled";
    return "hangup";
  }
  if (event == "missed") return "missed";
  if (event == "canceled" || event == "cancelled") return "cancelled";
  if (event == "declined") return "declined";
  if (event == "call_error") return "failed";
  if (event == "already_answered" || event == "accepted_elsewhere") return "accepted_elsewhere";
  return std::nullopt;
}
}  // namespace

// Gives code outside this file the same event-to-reason table, so group calls and one-to-one calls
// end with the same words.
std::optional<std::string> GroupTerminal(const std::string& event, const json& d) {
  return TerminalReason(event, d);
}

void Engine::Frame(const socketlink::Frame& f) {
  if (f.type == "call_signal") return OnSignal(f);
  if (f.type == "webrtc_message") return OnMedia(f);
  if (f.type == "group_call_message")
    Log("warn", "dropped a group_call_message (an unsealed relay no client may read)");
  // With group calls off a newcomer's key ask is ignored, like every other type.
  if (f.type == "group_key_needed" && GroupOn()) return StartKeyNeeded(f);
}

// Routes one server event by call id. A live call goes to Apply or ApplyGroup; an id with no live
// call is kept for a Place in progress, ends a group ring still being resolved, or falls to
// OnUnknown.
void Engine::OnSignal(const socketlink::Frame& f) {
  json d = json::parse(f.data, nullptr, false);
  if (!d.is_object()) {
    Log("debug", "dropped a call_signal that does not parse");
    return;
  }
  auto cid = FlexMember(d, "callId");
  std::string id = cid ? NormID(*cid) : "";
  if (id.empty()) {
    Log("debug", "dropped a call_signal without a call id");
    return;
  }
  std::string event = Str(d, "event");
  // This comes before the lookup because a ring is what creates the call, and OnIncoming does its
  // own check for repeats.
  if (event == "incoming") return OnIncoming(d, id);
  std::shared_ptr<Call> c;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(id);
    if (it != calls_.end()) {
      // The shared pointer is copied under the lock, so the call object stays alive after mu_ is
      // released even if another thread removes it from calls_.
      c = it->second;
    } else if (placing_ > 0 && !TombedLocked(id)) {
      // While an invite is out, its call id is not known here yet, so an event can arrive before
      // the call is in calls_. The raw frame waits in early_ until Place learns the id and passes
      // it back to OnSignal. Past kEarlyCap further frames are dropped, which bounds the memory.
      if (early_.size() < kEarlyCap) early_.push_back(f);
      return;
    }
  }
  if (c && !c->group) return Apply(c, d, event);
  if (c) return ApplyGroup(c, d, event);
  if (event == "ring_dismissed") {
    // A ring still being resolved ends as declined; it never rings after this.
    std::lock_guard l(mu_);
    if (gpending_.count(id)) {
      TombstoneLocked(id, "declined");
      return;
    }
  }
  OnUnknown(id, event, d);
}

// Moves or ends a live one-to-one call. An event that is neither handled here nor terminal leaves
// the call untouched.
void Engine::Apply(const std::shared_ptr<Call>& c, const json& d, const std::string& event) {
  if (event == "ringing") return;
  if (event == "answered") {
    std::string dev = Id(d, "deviceId");
    bool move = false;
    {
      std::lock_guard l(mu_);
      // Only a caller's call that is still ringing takes an answer, and the answer must name a
      // device. A second "answered" finds the state already moved and so cannot replace peer_dev.
      if (c->role == "caller" && c->state == "ringing" && !dev.empty()) {
        // From here on OnMedia drops frames that name any other sending device.
        c->peer_dev = dev;
        c->answer_at = cfg_.clock->Now();
        move = true;
      }
    }
    if (move) SetState(c, "connecting", std::nullopt);
    return;
  }
  if (event == "accepted_elsewhere" || event == "already_answered") {
    std::string dev = Id(d, "deviceId");
    if (c->role == "caller") return;
    // The device that accepted can receive this event too, and its own id in it must not end its
    // call. The exemption covers "accepted_elsewhere" only; "already_answered" ends a callee's
    // call whichever device it names.
    if (event == "accepted_elsewhere" && dev == DeviceID()) return;
    Finish(c, "accepted_elsewhere", "other_device", true);
    return;
  }
  if (auto reason = TerminalReason(event, d)) Finish(c, *reason, std::nullopt, true);
}

// Handles an event for an id with no live call. Only a terminal one matters: it clears a held or
// silent ring, leaving a missed record if the ring was one-to-one, and tombstones the id so that a
// late "incoming" for it is ignored.
void Engine::OnUnknown(const std::string& id, const std::string& event, const json& d) {
  auto reason = TerminalReason(event, d);
  if (!reason) return;
  std::lock_guard l(mu_);
  if (auto h = held_.find(id); h != held_.end()) {
    // The record is made before the erase because its arguments refer into the entry being
    // removed.
    if (h->second.channel_id.empty()) MissedRecLocked(id, h->second.from, h->second.media, h->second.at);
    held_.erase(h);
    std::erase(held_q_, id);
  } else if (auto s = silent_.find(id); s != silent_.end()) {
    if (!s->second.group) MissedRecLocked(id, s->second.peer, s->second.media, s->second.at);
    silent_.erase(s);
    std::erase(silent_q_, id);
  }
  TombstoneLocked(id, *reason);
}

// Needs mu_ held. The record starts at the time the ring was noted, not at the time it was found
// to be missed.
void Engine::MissedRecLocked(const std::string& id, const std::string& from, const std::string& media,
                             Time at) {
  nodeapi::CallRecord r;
  r.call_id = id;
  r.peer = PeerOf(from);
  r.direction = "in";
  r.media = media;
  r.started_at = base::FormatRFC3339(at);
  r.outcome = "missed";
  PushRecordLocked(std::move(r));
}

// Needs mu_ held. A repeat keeps the first entry and its time. When the store is full the oldest
// entries go first, and silent_ and silent_q_ must change together for that order to hold.
void Engine::NoteSilentLocked(const std::string& id, const std::string& from, const std::string& media) {
  if (silent_.count(id)) return;
  while (silent_.size() >= kSilentCap && !silent_q_.empty()) {
    silent_.erase(silent_q_.front());
    silent_q_.pop_front();
  }
  silent_[id] = SilentRec{false, from, media, cfg_.clock->Now()};
  silent_q_.push_back(id);
}

// Decides what a ring becomes. The order of the tests matters: unusable, own, finished and
// repeated rings leave first, then an empty key or do-not-disturb makes the ring silent, and only
// then does an unlocked key ring now or a locked one hold the ring.
void Engine::OnIncoming(const json& d, const std::string& id) {
  std::string kind = Str(d, "kind");
  std::string space = kind == "group" ? Id(d, "channelId") : "";
  if (!kind.empty() && kind != "direct" && (!GroupOn() || space.empty())) {
    // Group rings are taken only when group calls are on and the ring names its Space; a ring of
    // any other kind is dropped the same way.
    Log("info", "ignored a group ring");
    return;
  }
  std::string dev = Id(d, "callerDeviceId");
  if (dev.empty()) dev = Id(d, "fromDeviceId");
  // Any call type other than video, including a missing one, rings as audio.
  std::string media = Lower(Str(d, "callType")) == "video" ? "video" : "audio";
  std::string from = Id(d, "from");
  auto self = Self();
  // A ring from this same account is ignored, as is one that arrives while signed out or names no
  // caller.
  if (!self || from.empty() || from == self->id) return;
  std::shared_ptr<Call> repeat;
  {
    std::lock_guard l(mu_);
    if (TombedLocked(id)) return;
    if (auto it = calls_.find(id); it != calls_.end()) repeat = it->second;
  }
  // A copy of a group ring gives no second card: one ring, one call.incoming.
  if (repeat && !space.empty()) return;
  if (repeat) {
    bool again;
    {
      std::lock_guard l(mu_);
      // A repeated one-to-one ring is announced again only while no card has been shown for it. If
      // a card was shown but its ring_ack failed, the FlushAcks below sends it again.
      again = repeat->state == "ringing" && !repeat->shown;
    }
    if (again) EmitIncoming(repeat);
    FlushAcks();
    return;
  }
  auto* h = Holder();
  // No holder counts as an empty key and returns below, so h is not null wherever it is used
  // later.
  auto st = h ? h->State() : keys::State::kEmpty;
  bool silenced = false;
  if (auto it = d.find("silenced"); it != d.end() && it->is_boolean()) silenced = it->get<bool>();
  if (st == keys::State::kEmpty) {
    Log("info", "silent on a ring: this laptop holds no key");
    std::lock_guard l(mu_);
    NoteSilentLocked(id, from, media);
    // NoteSilentLocked writes group as false, so the flag is set afterwards under the same lock.
    // It stops OnUnknown from writing a one-to-one missed record for a group ring.
    if (!space.empty()) silent_[id].group = true;
    return;
  }
  // Tested before the lock state, so a ring silenced by do-not-disturb is never held and does not
  // start ringing at a later unlock.
  if (silenced || (cfg_.quiet && cfg_.quiet())) {
    Log("info", "silent on a ring: do-not-disturb");
    std::lock_guard l(mu_);
    NoteSilentLocked(id, from, media);
    if (!space.empty()) silent_[id].group = true;
    return;
  }
  if (st == keys::State::kUnlocked) {
    if (space.empty()) return Deliver(id, from, media, dev);
    // The Space lookup is a REST call: never on the link's reading task.
    std::weak_ptr<Engine> weak = weak_from_this();
    cfg_.executor->Post([weak, id, from, space, media, dev] {
      if (auto eng = weak.lock()) eng->ResolveGroupRing(id, from, space, media, dev);
    });
    return;
  }
  Log("info", "silent on a ring: the key is locked");
  {
    std::lock_guard l(mu_);
    // A repeat of a held ring keeps its first arrival time and starts no second timer, so repeats
    // cannot stretch the hold.
    if (held_.count(id)) return;
    while (held_.size() >= kHeldCap && !held_q_.empty()) {
      held_.erase(held_q_.front());
      held_q_.pop_front();
    }
    held_[id] = Held{space, from, media, dev, cfg_.clock->Now()};
    held_q_.push_back(id);
  }
  // Unlocks and locks reach KeyChanged through the key's own news; only the ring's 45 s needs a timer,
  // so a ring the key never unlocks for is recorded missed when it runs out.
  std::weak_ptr<Engine> weak = weak_from_this();
  // KeyChanged drops a ring only when its age is greater than kHeldFor. A timer at exactly 45 s
  // could find an age equal to the limit and leave the ring with no later timer; one nanosecond
  // more makes the test true.
  cfg_.clock->AfterFunc(kHeldFor + std::chrono::nanoseconds(1), [weak] {
    if (auto eng = weak.lock()) eng->KeyTurned();
  });
  // An unlock between the key's reading above and the hold has already been told: ring now.
  if (h->State() == keys::State::kUnlocked) KeyChanged();
}

// Puts a one-to-one ring into calls_ and announces it. The ring time is the moment of delivery, so
// a ring held for 10 s counts its ringing time from the unlock.
void Engine::Deliver(const std::string& id, const std::string& from, const std::string& media,
                     const std::string& dev) {
  auto c = std::make_shared<Call>();
  c->id = id;
  c->peer = from;
  c->role = "callee";
  c->media = media;
  c->state = "ringing";
  c->since = c->rung_at = cfg_.clock->Now();
  c->peer_dev = dev;
  {
    std::lock_guard l(mu_);
    // The id is checked again because the lock was released after OnIncoming or KeyChanged looked,
    // and the call may have been added or ended since.
    if (calls_.count(id) || TombedLocked(id)) return;
    AddRingingLocked(id, c);
  }
  EmitIncoming(c);
  NotifyLive();
}

// Needs mu_ held. The timer holds weak pointers, so it keeps neither the engine nor the call
// alive, and it only posts to the executor, where Janitor does the work.
void Engine::AddRingingLocked(const std::string& id, const std::shared_ptr<Call>& c) {
  calls_[id] = c;
  std::weak_ptr<Engine> weak = weak_from_this();
  std::weak_ptr<Call> wc = c;
  auto ex = cfg_.executor;
  c->janitor = cfg_.clock->AfterFunc(kRingFor, [weak, wc, id, ex] {
    ex->Post([weak, wc, id] {
      if (auto self = weak.lock()) self->Janitor(id, wc);
    });
  });
}

// Ends a ring nobody answered in time. The entry under the id must still be the very call the
// timer was set for, so a timer left over from one call cannot end another; an accepted call is
// left alone.
void Engine::Janitor(const std::string& id, const std::weak_ptr<Call>& which) {
  auto c = which.lock();
  if (!c) return;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end() || it->second != c || c->role != "callee" || c->accepted) return;
  }
  Finish(c, "missed", std::nullopt, true);
}

// Announces a ring without marking it shown. Only CardShown does that, so ReplayRinging can
// announce the same call again until a window reports its card.
void Engine::EmitIncoming(const std::shared_ptr<Call>& c) {
  if (cfg_.know) cfg_.know(c->peer);
  nodeapi::EventDataCallIncoming d;
  {
    std::lock_guard l(mu_);
    d.call_id = c->id;
    d.from = PeerOf(c->peer);
    d.media = c->media;
    d.rung_at = base::FormatRFC3339(c->rung_at);
    if (c->gs) {
      d.kind = "group";
      d.channel = c->gs->channel;
    }
  }
  // The pinned key fills in a fingerprint that PeerOf did not give. The pin store is read after
  // mu_ is released, because PinStore::List runs a callback that takes mu_ while holding the
  // store's own lock.
  if (!d.from.fingerprint)
    if (auto k = cfg_.pins->Get(c->peer)) d.from.fingerprint = keys::Fingerprint(*k);
  Emit("call.incoming", nodeapi::Encode(d));
}

// Settles the held rings after the key or the time has moved. With the key still locked only
// expired rings leave; once it is unlocked the whole store is emptied, and each ring is delivered
// or, if one-to-one, recorded as missed.
void Engine::KeyChanged() {
  // A group call's key lives only while the key it was opened with does; one-to-one calls are not
  // touched here.
  if (GroupOn()) GroupKeyWatch();
  {
    std::lock_guard l(mu_);
    if (held_.empty()) return;
  }
  auto* h = Holder();
  bool unlocked = h && h->State() == keys::State::kUnlocked;
  Time now = cfg_.clock->Now();
  struct Ring {
    std::string id, from, media, dev, space;
  };
  std::vector<Ring> deliver;
  {
    std::lock_guard l(mu_);
    if (!unlocked) {
      for (auto it = held_q_.begin(); it != held_q_.end();) {
        auto& r = held_[*it];
        if (now - r.at > kHeldFor) {
          if (r.channel_id.empty()) MissedRecLocked(*it, r.from, r.media, r.at);
          // The map entry goes first because its id is read through the queue iterator, which the
          // next line invalidates.
          held_.erase(*it);
          it = held_q_.erase(it);
        } else {
          ++it;
        }
      }
      return;
    }
    for (auto& id : held_q_) {
      auto& r = held_[id];
      // The age limit matches the locked branch: a ring aged exactly kHeldFor still rings, and one
      // any older does not.
      if (now - r.at <= kHeldFor && !TombedLocked(id))
        deliver.push_back(Ring{id, r.from, r.media, r.caller_dev, r.channel_id});
      else if (r.channel_id.empty())
        MissedRecLocked(id, r.from, r.media, r.at);
    }
    // The rings to deliver were copied out first, since r refers into held_. Delivery waits until
    // the lock is released because Deliver takes mu_ itself.
    held_.clear();
    held_q_.clear();
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  for (auto& r : deliver) {
    if (r.space.empty()) {
      Deliver(r.id, r.from, r.media, r.dev);
      continue;
    }
    cfg_.executor->Post([weak, r] {
      if (auto eng = weak.lock()) eng->ResolveGroupRing(r.id, r.from, r.space, r.media, r.dev);
    });
  }
}

// Runs KeyChanged on the executor, so a timer callback does none of the work itself.
void Engine::KeyTurned() {
  std::weak_ptr<Engine> weak = weak_from_this();
  cfg_.executor->Post([weak] {
    if (auto eng = weak.lock()) eng->KeyChanged();
  });
}

// Announces again each incoming ring that has no card yet. The calls are gathered under the lock
// and announced after it, since EmitIncoming locks mu_.
void Engine::ReplayRinging() {
  std::vector<std::shared_ptr<Call>> ringing;
  {
    std::lock_guard l(mu_);
    for (auto& [id, c] : calls_)
      if (c->role == "callee" && c->state == "ringing" && !c->shown) ringing.push_back(c);
  }
  for (auto& c : ringing) EmitIncoming(c);
}

// Sends the ring_acks still owed: rings whose card was shown while the link was down or whose
// earlier send failed.
void Engine::FlushAcks() {
  if (!cfg_.wire || !cfg_.wire->LinkUp()) return;
  std::vector<std::shared_ptr<Call>> due;
  {
    std::lock_guard l(mu_);
    for (auto& [id, c] : calls_)
      if (c->role == "callee" && c->state == "ringing" && !c->accepted && c->shown && !c->ack_sent)
        due.push_back(c);
  }
  for (auto& c : due) Ack(c);
}

void Engine::Ack(const std::shared_ptr<Call>& c) {
  if (auto st = SendVerb("ring_ack", c->id, json::object()); !st) {
    Log("info", "ring_ack waits for the link", "call", Short(c->id));
    return;
  }
  std::lock_guard l(mu_);
  // Set only after a successful send, so a failed ring_ack stays due for the next FlushAcks.
  c->ack_sent = true;
}

// Passes a sealed media frame to the call window. The frame must carry a complete box, belong to a
// live call and come from that call's peer; anything else is dropped before an event is made.
void Engine::OnMedia(const socketlink::Frame& f) {
  json d = json::parse(f.data, nullptr, false);
  if (!d.is_object()) return;
  std::string id = NormID(Id(d, "callId"));
  std::string type = Str(d, "type");
  std::optional<Box> box;
  if (auto it = d.find("signal"); it != d.end()) box = BoxOf(*it);
  if (!box || box->enc != "box-v1" || box->nonce.empty() || box->ct.empty()) {
    Log("warn", "dropped an unsealed call frame", "call", Short(id), "type", base::CutRunes(type, 24));
    return;
  }
  std::shared_ptr<Call> c;
  std::string peer;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) {
      Log("info", "dropped a call frame for a call this laptop does not hold", "call", Short(id));
      return;
    }
    c = it->second;
    peer = c->peer;
  }
  auto self = Self();
  std::string from = Id(d, "from"), to = Id(d, "to"), to_dev = Id(d, "toDeviceId"),
              from_dev = Id(d, "fromDeviceId");
  // The addressing fields are checked only when the frame has them, but the sender must always
  // match the peer. A frame with a "to" is refused while signed out, because there is no own id to
  // compare it with.
  bool right = from == peer && (!d.contains("to") || (self && to == self->id)) &&
               (!d.contains("toDeviceId") || to_dev == DeviceID());
  {
    std::lock_guard l(mu_);
    // The sending device is compared only once the call knows its peer's device and the frame
    // names one.
    if (right && !c->peer_dev.empty() && d.contains("fromDeviceId")) right = from_dev == c->peer_dev;
    if (right) {
      // Remembers which device sent each nonce, dropping the oldest past kNonceCap. A nonce seen
      // before gets no second place in dev_order, so the queue and the map keep the same entries;
      // only its device is overwritten.
      if (!c->dev_by_non.count(box->nonce)) {
        while (c->dev_by_non.size() >= kNonceCap && !c->dev_order.empty()) {
          c->dev_by_non.erase(c->dev_order.front());
          c->dev_order.pop_front();
        }
        c->dev_order.push_back(box->nonce);
      }
      c->dev_by_non[box->nonce] = from_dev;
    }
  }
  if (!right) {
    Log("warn", "dropped a call frame from the wrong party or device", "call", Short(id));
    return;
  }
  nodeapi::EventDataCallSignal ev;
  ev.call_id = id;
  ev.from_id = peer;
  // The outer kind is cut to 24 characters, never inside a UTF-8 sequence.
  ev.envelope = EncodeEnvelope(Lower(base::CutRunes(type, 24)), *box);
  Emit("call.signal", nodeapi::Encode(ev));
}

}  // namespace quiv::calls
