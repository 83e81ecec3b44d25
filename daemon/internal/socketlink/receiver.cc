/*
 * Sorts incoming frames and carries pulses to the sink. HandleFrames settles replies at once and
 * pushes the rest onto the session's lanes, where HandleOrdered takes the types whose order
 * matters. Route then sends a live pulse to Process, or parks it while RunKeyWaits fetches the key
 * on a spawned task and pushes Unpark back onto the message lane. Live, unparked and catch-up
 * pulses all meet in Process, whose lock covers the seen check, the opening, the delivery and the
 * marking.
 */
#include "internal/socketlink/receiver.h"

#include <set>

namespace quiv::socketlink::detail {

namespace {

const std::set<std::string>& OrderedTypes() {
  static const std::set<std::string> s = {
      "receive_pulse", "receive_channel_pulse", "message_status_update", "channel_message_status_update",
      "user_typing",   "user_stopped_typing",   "pulse_edited",          "pulse_deleted",
      "reactionAdded", "reactionRemoved",       "pollUpdated",           "pulse_media_abandoned"};
  return s;
}

}  // namespace

void Receiver::Push(const LinePtr& s, bool msg, Item it) {
  // A refused item on a session that has already ended is expected and passes quietly; only a
  // refusal on a live session cuts the line. Without lanes the item is dropped.
  if (!s->lanes || s->lanes->Push(msg, std::move(it)) || s->ctx.Done()) return;
  Log("warn", "socket-vell sent faster than this laptop reads; taking the line down");
  if (s->cut) s->cut();
}

void Receiver::HandleFrames(const LinePtr& s, const std::vector<Frame>& frames) {
  for (const auto& f : frames) {
    if (HandleNow(f)) continue;
    auto self = shared_from_this();
    if (OrderedTypes().count(f.type)) {
      Push(s, true, [self, s, f] { self->HandleOrdered(s, f); });
    } else {
      Push(s, false, [self, f] {
        if (self->cfg_.sink) self->cfg_.sink->OnFrame(f);
      });
    }
  }
}

// Runs on the caller, ahead of the lanes, so a reply need not queue behind pulses. True means the
// frame is finished with, also for the empty branches, and keeps it from the sink.
bool Receiver::HandleNow(const Frame& f) {
  const std::string& t = f.type;
  if (t == "ack") {
    cfg_.requests->Resolve(f.id, f);
  } else if (t == "authenticated") {
  } else if (t == "send_pulse_error") {
    // The prefix keeps temp ids apart from frame ids among the pending requests: temp id "9"
    // settles "t:9", while an ack with id "9" settles "9".
    cfg_.requests->Resolve("t:" + FlexOf(f.data, "temp_id"), f);
  } else if (t == "message_confirmed") {
    std::string mid = FlexOf(f.data, "message_id"), tid = FlexOf(f.data, "temp_id");
    // Remembered before the request is resolved, so that whoever wakes on the reply finds the
    // message id already tied to its temp id.
    if (!mid.empty() && !tid.empty()) cfg_.requests->RememberSent(mid, tid);
    cfg_.requests->Resolve("t:" + tid, f);
  } else if (t == "edit_pulse_error" || t == "edit_pulse_confirmed" || t == "delete_pulse_error" ||
             t == "delete_pulse_confirmed" || t == "encryption_key_response") {
  } else if (t == "encryption_key_request") {
    Log("warn", "dropped an encryption_key_request (the node never answers one)");
  } else if (t == "channel_key_update" || t == "channel_key_redistribution" ||
             t == "channel_key_redistribution_request") {
    Log("warn", "dropped a channel key request (the node never answers one)");
  } else {
    return false;
  }
  return true;
}

void Receiver::HandleOrdered(const LinePtr& s, const Frame& f) {
  const std::string& t = f.type;
  if (t == "receive_pulse" || t == "receive_channel_pulse") {
    auto p = ParsePulse(f.data, t == "receive_pulse" ? "dm" : "channel", cfg_.self_id());
    if (!p) {
      Log("debug", "skipped a pulse with no message id");
      return;
    }
    Route(s, std::move(*p));
  } else if (t == "message_status_update" || t == "channel_message_status_update") {
    auto st = ParseStatus(f.data);
    if (!st) return;
    if (cfg_.policy && !st->reader_id.empty() && cfg_.policy->Blocked(st->reader_id)) return;
    if (cfg_.sink) cfg_.sink->OnStatus(*st);
  } else if (t == "user_typing" || t == "user_stopped_typing") {
    auto ty = ParseTyping(t, f.data);
    if (!ty) return;
    if (cfg_.policy && !ty->peer_id.empty() && cfg_.policy->Blocked(ty->peer_id)) return;
    if (cfg_.sink) cfg_.sink->OnTyping(*ty);
  } else if (cfg_.sink) {
    cfg_.sink->Changed(Change{t, f.data});
  }
}

// Names a direct conversation by the other side, so both directions share one queue: a message
// from u2 and the user's own echo to u2 both give "dm:u2". An empty result means the pulse cannot
// be parked.
std::string Receiver::ConversationOf(const Pulse& p) {
  if (p.scope == "dm") return "dm:" + (p.echo ? p.recipient_id : p.sender_id);
  if (p.scope == "channel" && !p.channel_id.empty()) return "channel:" + p.channel_id;
  return "";
}

// What a pulse must wait for before it opens without waiting on the lane; "" for nothing. A
// direct message asks for its peer's key when the service sent none and none is cached; a room
// message waits for the key of its epoch when its opener says it has to fetch one.
std::string Receiver::KeyWaitOf(const Pulse& p) {
  if (p.scope == "dm") {
    if (!cfg_.own_keys || !p.sender_public_key.empty() || p.sealed.empty()) return "";
    std::string atom = p.echo ? p.recipient_id : p.sender_id;
    if (atom.empty() || cfg_.key_asks->Cached(atom)) return "";
    return "dm:" + atom;
  }
  if (cfg_.opener->KeyAtHand(p)) return "";
  // The epoch is part of the token but not of the conversation: "channel:c1#4" and "channel:c1#5"
  // are separate waits in the one queue "channel:c1".
  return "channel:" + p.channel_id + "#" + std::to_string(p.enc_version);
}

// Process makes the same checks itself; here they keep a pulse it would discard from starting a
// key wait.
bool Receiver::Dropped(const Pulse& p) {
  if (!p.echo && cfg_.policy && cfg_.policy->Blocked(p.sender_id)) return true;
  if (p.echo && p.scope == "dm" && cfg_.policy && cfg_.policy->Blocked(p.recipient_id)) return true;
  return cfg_.ledger->Seen(p.message_id);
}

// A live pulse from the message lane: processed now, or parked behind its conversation's wait.
void Receiver::Route(const LinePtr& s, Pulse p) {
  auto lanes = s->lanes;
  std::string conv = ConversationOf(p);
  if (!lanes || conv.empty() || p.message_id.empty()) return Process(s->ctx, std::move(p));
  std::string token;
  // Once the conversation waits, a pulse is parked even if its own key is at hand, or it would
  // overtake the earlier ones. Its token stays empty, as only the first parked pulse starts a
  // wait.
  if (!lanes->Parked().Waiting(conv)) {
    token = KeyWaitOf(p);
    if (token.empty() || Dropped(p)) return Process(s->ctx, std::move(p));
  }
  Park(s, conv, token, std::move(p));
}

void Receiver::Park(const LinePtr& s, const std::string& conv, const std::string& token, Pulse p) {
  auto lanes = s->lanes;
  // The wait keeps its own copy to ask with, since the parked one may be dropped for the bounds
  // before the key arrives.
  Pulse asks = p;
  auto parked = lanes->Parked().Park(conv, std::move(p));
  for (const auto& d : parked.dropped)
    Log("warn", "too many messages wait for a key; the oldest waiting is dropped", "message", d.message_id);
  if (!parked.first) return;
  if (!lanes->QueueWait(KeyWait{conv, token, std::move(asks)})) return;
  auto self = shared_from_this();
  cfg_.spawn([self, s] { self->RunKeyWaits(s); });
}

// One of the session's key waiters: waits for the queued conversations' keys one after the other,
// and hands each conversation back to the lane when its wait ends.
void Receiver::RunKeyWaits(const LinePtr& s) {
  auto lanes = s->lanes;
  for (;;) {
    auto next = lanes->NextWait();
    if (!next) return;
    KeyWait w = std::move(*next);
    std::optional<base::Result<PublicKeyAnswer>> key;
    if (w.pulse.scope == "dm") {
      key = cfg_.key_asks->PublicKey(s->ctx, w.pulse.echo ? w.pulse.recipient_id : w.pulse.sender_id);
    } else {
      // The result stays with the opener, and Unpark learns of it through KeyAtHand; key remains
      // unset for rooms.
      cfg_.opener->FetchKey(s->ctx, w.pulse);
    }
    if (s->ctx.Done()) continue;
    auto self = shared_from_this();
    Push(s, true, [self, s, w = std::move(w), key = std::move(key)] { self->Unpark(s, w, key); });
  }
}

// On the lane: the conversation's pulses in their order, opened with what the wait found. A room
// pulse of another epoch than the one awaited starts the next wait, and the rest wait behind it.
void Receiver::Unpark(const LinePtr& s, const KeyWait& w,
                      const std::optional<base::Result<PublicKeyAnswer>>& key) {
  // Taking first ends the wait, so a Park further down counts as the first again and queues a new
  // one. Say epoch 4 was awaited and 4, 5, 4 are parked: the first is processed, and if 5 still
  // needs its key, it and the last 4 are parked again under the token for 5.
  auto pulses = s->lanes->Parked().Take(w.conversation);
  for (std::size_t i = 0; i < pulses.size(); ++i) {
    Pulse& p = pulses[i];
    if (!Dropped(p)) {
      std::string token = KeyWaitOf(p);
      if (!token.empty() && token != w.token) {
        for (std::size_t j = i; j < pulses.size(); ++j)
          Park(s, w.conversation, j == i ? token : "", std::move(pulses[j]));
        return;
      }
      if (!token.empty() && p.scope == "dm" && key && *key) p.sender_public_key = (*key)->key;
      // The awaited key is still not at hand by the usual check, so the pulse is opened with what
      // there is instead of waiting a second time.
      if (!token.empty()) {
        Process(s->ctx, std::move(p), true);
        continue;
      }
    }
    Process(s->ctx, std::move(p));
  }
}

// `waited`: the pulse's key wait has run; it is opened with what that found, without waiting again.
void Receiver::Process(const base::Context& ctx, Pulse p, bool waited) {
  if (p.message_id.empty()) return;
  // Held to the end, so that when a message comes both live and from a catch-up, the second copy
  // finds the first one's mark.
  std::lock_guard pl(mu_);
  if (!p.echo && cfg_.policy && cfg_.policy->Blocked(p.sender_id)) {
    Log("debug", "dropped a message from a blocked atom", "message", p.message_id);
    return;
  }
  if (p.echo && p.scope == "dm" && cfg_.policy && cfg_.policy->Blocked(p.recipient_id)) return;
  if (cfg_.ledger->Seen(p.message_id)) return;
  if (auto temp = cfg_.requests->TempOf(p.message_id)) p.client_id = *temp;
  if (!waited) ResolveKeyWith(ctx, p, cfg_.keys.get());
  Opened o;
  auto r = waited ? cfg_.opener->OpenFetched(ctx, p) : cfg_.opener->Open(ctx, p);
  if (!r) {
    Log("warn", "could not open a message", "message", p.message_id, "err", cfg_.scrub(r.error()));
    // A pulse that would not open still goes on to the sink, and the ledger is given its state to
    // judge by.
    o.state = "failed";
  } else {
    o = *r;
  }
  bool muted = false;
  if (cfg_.policy) {
    std::string conv;
    if (p.scope == "channel") {
      conv = p.channel_id;
    } else if (p.scope == "dm") {
      conv = p.echo ? p.recipient_id : p.sender_id;
    }
    muted = cfg_.policy->Muted(p.scope, conv);
  }
  if (cfg_.ledger->Repeat(p, o.state)) return;
  if (cfg_.sink) cfg_.sink->OnReceived(ctx, Received{p, o, muted});
  // When this is false the pulse stays unmarked and without an ack, so a later copy can pass the
  // Seen check and be tried again.
  if (!cfg_.ledger->Announced(p, o.state)) return;
  cfg_.ledger->MarkSeen(p.message_id);
  if (!p.echo) cfg_.ledger->QueueAck(p.message_id);
}

void Receiver::ResolveKeyWith(const base::Context& ctx, Pulse& p, Keys* keys) {
  if (!p.sender_public_key.empty() || p.sealed.empty() || p.scope != "dm" || !keys) return;
  // For an echo the peer is the recipient, so sender_public_key then holds the recipient's key. On
  // failure it stays empty and the pulse goes on without it.
  std::string atom = p.echo ? p.recipient_id : p.sender_id;
  auto r = keys->PublicKey(ctx, atom);
  if (!r) {
    Log("debug", "no key for a sync row yet", "message", p.message_id, "err", cfg_.scrub(r.error()));
    return;
  }
  p.sender_public_key = r->key;
}

}  // namespace quiv::socketlink::detail
