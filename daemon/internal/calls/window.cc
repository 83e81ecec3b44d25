// The call window's side of a call: sealing its signals to the friend, sending what this daemon
// sealed, opening the friend's envelopes, and the window's own log lines. A signal that cannot be
// trusted ends the call: the engine prefers ending a call to carrying media it cannot trust.
#include <nlohmann/json.hpp>

#include "internal/calls/call.h"
#include "internal/calls/engine.h"
#include "internal/keys/errors.h"
#include "internal/keys/primitives.h"

namespace quiv::calls {

namespace {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Accepts 1 to 40 bytes that start with a lowercase letter and go on with lowercase letters,
// digits, underscore or dash. So "ice-restart" passes, while "Offer", "9x" and the empty string
// fail. The empty test comes first because s[0] is read in the same condition.
bool Plain(std::string_view s) {
  if (s.empty() || s.size() > 40 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}
// A word that fails Plain is replaced whole by the fallback, not trimmed or escaped, so odd text
// from a peer or the window cannot shape a log line or the ignored_kind in a reply.
std::string Label(std::string_view s, std::string_view other) {
  return Plain(s) ? std::string(s) : std::string(other);
}

// Like Plain but shorter, 24 bytes, and without the dash. Note puts "f_" in front of a name that
// passes and uses the result as a log key.
bool FieldName(std::string_view s) {
  if (s.empty() || s.size() > 24 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// An empty value passes. Spaces, quotes, equals signs and line breaks do not, so a value stays one
// word in the log. The cast to unsigned char is needed because std::isalnum is undefined for a
// negative char.
bool FieldValue(std::string_view s) {
  if (s.size() > 64) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '/' ||
          c == '-'))
      return false;
  return true;
}

// Checks the 8-4-4-4-12 layout only: 36 characters, hex digits in either case, dashes at 8, 13, 18
// and 23. The version and variant digits are not looked at.
bool UUIDShaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The position picks the test: a dash is required at the four dash places and a hex digit at
    // the other 32.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}
}  // namespace

// Seals one signal for the window and hands back the envelope with its sequence number; nothing
// leaves the laptop here. The nonce is remembered in sealed_out, and Send later accepts an
// envelope on the strength of that record, so the two methods must keep the same key and kind.
base::Result<nodeapi::CallSealResult> Engine::Seal(const base::Context& ctx,
                                                   const nodeapi::CallSealParams& p) {
  const std::string& kind = p.kind.str();
  // Features that are switched off are refused before the call is even looked up, so the answer is
  // the same whether or not the call exists.
  if ((ScreenNotice(kind) && !cfg_.screen_send) || (UpgradeNotice(kind) && !cfg_.upgrade))
    return Refuse("not_available_yet", "that is not switched on on this laptop");
  std::string id = NormID(p.call_id);
  auto c = Get(id);
  if (!c) return Refuse("call_ended", "that call is over");
  auto self = Self();
  if (!self) return Refuse("not_signed_in", "not signed in");
  // A blocked pin is reported ahead of a wrong call state. A peer_id that is not this call's
  // friend skips this test and is left to the "mine" check below.
  if (p.peer_id == c->peer && cfg_.pins->Blocked(c->peer)) return base::Fail(PinChanged(c->peer, id));
  // Presence counts, not content: a verb with an sdp that is present but empty is refused too.
  if (Notice(kind) && (p.sdp || p.candidate || p.sdp_mid || p.sdp_mline_index || p.sdp_fingerprint))
    return rpc::InvalidParams("a verb carries nothing but its name");
  std::string peer, role;
  {
    std::lock_guard l(mu_);
    peer = c->peer;
    role = c->role;
    bool mine = p.peer_id == c->peer && p.role.str() == c->role;
    // The caller is live once the friend's device is known, the callee once the call has been
    // accepted.
    bool live = (c->role == "caller" && !c->peer_dev.empty()) || (c->role == "callee" && c->accepted);
    // Starts as false, so a kind that matches none of the branches below is refused.
    bool may = false;
    if (kind == "offer")
      may = c->role == "caller" && !c->peer_dev.empty();
    else if (kind == "answer")
      may = c->role == "callee" && c->accepted;
    else if (kind == "renegotiate")
      may = c->role == "caller" && !c->group && !c->peer_dev.empty() && c->got_answer;
    else if (kind == "ice")
      may = live;
    else if (Notice(kind))
      may = live && !c->group;
    if (!mine || !may) return Refuse("invalid_state", "that cannot be sealed for this call now");
  }
  if (auto e = KeyErr()) return base::Fail(*e);
  // The pin is asked again right before its key is used, since the earlier answer was taken before
  // the call state and the laptop's own key were checked.
  if (cfg_.pins->Blocked(peer)) return base::Fail(PinChanged(peer, id));
  auto key = PinKey(ctx, peer);
  if (!key) return base::Fail(key.error());
  Signal s{kind, p.sdp, p.candidate, p.sdp_mid, p.sdp_mline_index, p.sdp_fingerprint.value_or("")};
  // Runs on the copies of peer and role taken above, so mu_ is not held while sealing.
  auto sealed = sealer_.Seal(Holder(), *key, id, self->id, peer, role, s);
  if (!sealed) {
    // A locked key is not a broken call: the signal is refused and the call is left running.
    if (sealed.error().Is(keys::kErrLocked)) return Refuse("key_locked", "the key is locked");
    // Losing a verb costs the call nothing it depends on, so it goes on. A failed offer, answer or
    // candidate takes the path below and ends the call through FailCall.
    if (Notice(kind)) {
      Log("info", "a call verb could not be sealed; nothing was sent and the call goes on", "call", Short(id),
          "kind", kind);
      return Refuse("internal", "the verb could not be sealed; the call goes on");
    }
    Log("warn", "a seal failed; nothing was sent and the call ends", "call", Short(id));
    FailCall(c, "seal_failed");
    return Refuse("internal", "the signal could not be sealed");
  }
  {
    std::lock_guard l(mu_);
    // At kNonceCap entries the oldest nonce makes room for the new one, which bounds the memory of
    // a long call. An envelope whose nonce was dropped this way is refused by Send.
    if (c->sealed_out.size() >= kNonceCap && !c->seal_order.empty()) {
      c->sealed_out.erase(c->seal_order.front());
      c->seal_order.pop_front();
    }
    // The nonce joins the order queue only when the map really took it. A repeated nonce queued
    // twice would make a later eviction pop an entry that is already gone and let the map outgrow
    // the cap.
    if (c->sealed_out.emplace(sealed->box.nonce, kind).second) c->seal_order.push_back(sealed->box.nonce);
  }
  return nodeapi::CallSealResult{EncodeEnvelope(kind, sealed->box), sealed->seq};
}

// Opens one envelope from the friend. There are four outcomes: a refusal that leaves the call
// running, a refusal after FailCall has ended it, a reply of kind "ignored", and the opened signal
// itself. Refusals set "where" and leave through the answer lambda, so each gives one log line
// naming the step that stopped it.
base::Result<nodeapi::CallOpenResult> Engine::Open(const base::Context& ctx,
                                                   const nodeapi::CallOpenParams& p) {
  std::string id = NormID(p.call_id);
  std::string where, outer;
  int check = 0;
  // Captures by reference, so where, check and outer are logged as they stand when the refusal
  // happens. Replays and signals for a finished call can occur in ordinary use and are logged as
  // info; the rest are warnings.
  auto answer = [&](tl::unexpected<base::Error> e) -> tl::unexpected<base::Error> {
    auto re = rpc::AsError(e.value());
    std::string reason = re.problem ? re.problem->reason : "?";
    bool quiet = where == "replay" || where == "call_gone";
    Log(quiet ? "info" : "warn", "a call signal was refused", "call", Short(id), "reason", reason, "where",
        where, "check", check, "outer", outer);
    return e;
  };
  auto c = Get(id);
  if (!c) {
    where = "call_gone";
    {
      std::lock_guard l(mu_);
      // For an ended call the log tells how it ended: a stored reason of "verify_failed" gives
      // "ended_as_verify_failed".
      if (auto t = tombs_.find(id); t != tombs_.end()) outer = "ended_as_" + Label(t->second.reason, "?");
    }
    return answer(Refuse("call_ended", "that call is over"));
  }
  auto self = Self();
  if (!self) {
    where = "not_signed_in";
    return answer(Refuse("not_signed_in", "not signed in"));
  }
  std::string peer, role;
  {
    std::lock_guard l(mu_);
    peer = c->peer;
    role = c->role;
  }
  if (p.peer_id != peer) {
    where = "peer_mismatch";
    return answer(Refuse("invalid_state", "that is not this call's friend"));
  }
  if (auto e = KeyErr()) {
    where = "key";
    return answer(base::Fail(*e));
  }
  if (cfg_.pins->Blocked(peer)) {
    where = "pin_blocked";
    return answer(base::Fail(PinChanged(peer, id)));
  }
  auto env = DecodeEnvelope(p.envelope);
  if (!env) {
    where = "envelope_decode";
    return answer(Refuse("envelope_invalid", "that is not a signal envelope"));
  }
  // This kind is read from the envelope before anything has been verified, so it goes to the log
  // and nothing is decided on it.
  outer = Label(env->k, "?");
  auto key = PinKey(ctx, peer);
  if (!key) {
    where = "pin_key";
    return answer(base::Fail(key.error()));
  }
  auto opened = sealer_.Open(Holder(), *key, id, self->id, peer, role, env->box);
  // A dropped signal yields no opened role, so the stale reply below needs the friend's role
  // worked out as the opposite of ours.
  std::string friend_role = role == "caller" ? "callee" : "caller";
  if (!opened) {
    const base::Error& err = opened.error();
    if (err.Is(keys::kErrLocked)) {
      where = "key_locked";
      return answer(Refuse("key_locked", "the key is locked"));
    }
    // An error that is not an OpenError says nothing about the friend's signal, so it is refused
    // without ending the call.
    const OpenError* oe = err.Is(kErrOpen) ? err.As<OpenError>() : nullptr;
    if (!oe) {
      where = "seal_internal";
      return answer(Refuse("internal", "the signal could not be opened"));
    }
    check = oe->check;
    // A repeated delivery is refused but must not end the call, or a duplicated frame would hang
    // up a working conversation.
    if (oe->code == "seq_replay") {
      where = "replay";
      return answer(Refuse("call_replay", "that signal was already seen"));
    }
    // Returned as a success with kind "ignored", so the window does not take it for a failure.
    if (oe->code == "stale_dropped") {
      std::string label = Label(oe->kind, "unknown");
      Log("info", "a stale call signal of a kind that cannot affect the call was dropped; the call goes on",
          "call", Short(id), "kind", label, "check", check);
      nodeapi::CallOpenResult r;
      r.kind = "ignored";
      r.role = friend_role;
      r.seq = oe->seq;
      r.ignored_kind = label;
      return r;
    }
    if (oe->code == "mac") {
      // Copied under the lock and passed on, because MacFailureCause asks the directory and mu_
      // should not be held across that.
      bool was_opened;
      {
        std::lock_guard l(mu_);
        was_opened = c->opened;
      }
      std::string cause = MacFailureCause(ctx, peer, *key, env->box, was_opened);
      Log("warn", "a call signal failed its MAC under the pin", "call", Short(id), "cause", cause);
      // Three ways out of a MAC failure: a changed key answers with the pin refusal, an
      // unrecognised sealing key ends the call as key_out_of_sync, and the other causes fall
      // through to verify_failed.
      if (cause == "key_changed") {
        where = "pin_changed";
        return answer(base::Fail(PinChanged(peer, id)));
      }
      if (cause == "out_of_sync") {
        where = "key_out_of_sync";
        FailCall(c, "key_out_of_sync");
        return answer(
            Refuse("key_out_of_sync", "the friend's phone is sealing with a key we do not recognise"));
      }
    }
    where = "verify";
    // Also reached by OpenError codes that are not named above, so an unfamiliar failure ends the
    // call.
    FailCall(c, "verify_failed");
    return answer(Refuse("envelope_invalid", "the signal could not be verified"));
  }
  bool to_active = false;
  {
    std::lock_guard l(mu_);
    // The friend's device is fixed by the first envelope that opens, through the nonce it arrived
    // with. Doing this after the open means a frame that fails verification cannot choose the
    // device.
    if (c->peer_dev.empty())
      if (auto it = c->dev_by_non.find(env->box.nonce); it != c->dev_by_non.end()) c->peer_dev = it->second;
    // From now on a MAC failure is no longer put down to the friend sealing with another key; see
    // MacFailureCause.
    c->opened = true;
    // Only the caller's first answer makes the call active; a later one is passed on without
    // touching the state. The flag carries the decision out of the lock to SetState.
    if (opened->kind == "answer" && c->role == "caller" && !c->got_answer) {
      c->got_answer = true;
      to_active = true;
    }
  }
  if (to_active) SetState(c, "active", std::nullopt);
  const std::string& k = opened->kind;
  nodeapi::CallOpenResult r;
  r.role = opened->role;
  r.seq = opened->seq;
  // A known verb that is not bare misses this branch and ends up as ignored below. The reply has
  // no payload fields.
  if (opened->bare && (MediaNotice(k) || ScreenNotice(k) || (UpgradeNotice(k) && cfg_.upgrade) ||
                       k == "ice_restart_request")) {
    Log("info", "a call verb opened; the call goes on", "call", Short(id), "kind", k, "seq", opened->seq);
    r.kind = k;
    return r;
  }
  // These kinds carry media details, which are passed to the window unchanged. An empty
  // fingerprint is left unset rather than sent as an empty string.
  if (k == "ice" || k == "offer" || k == "answer" || k == "ice-restart" || k == "renegotiate") {
    r.kind = k;
    r.sdp = opened->sdp;
    r.candidate = opened->candidate;
    r.sdp_mid = opened->sdp_mid;
    r.sdp_mline_index = opened->sdp_mline_index;
    if (!opened->fingerprint.empty()) r.sdp_fingerprint = opened->fingerprint;
    return r;
  }
  std::string label = Label(k, "unknown");
  Log("info", "a call signal of a kind this laptop does not act on was ignored; the call goes on", "call",
      Short(id), "kind", label, "seq", opened->seq);
  // With upgrades switched off the friend is told no. Whether that decline leaves has no effect on
  // the reply.
  if (k == "upgrade_request" && !cfg_.upgrade) DeclineUpgrade(c, self->id, *key);
  r.kind = "ignored";
  r.ignored_kind = label;
  return r;
}

// Explains a MAC failure by comparing the directory's key with the pin. If they agree and nothing
// has opened yet, an envelope naming another 32-byte key means out_of_sync; after a first success
// the same envelope counts as tamper_or_corrupt. If they differ, the pin store decides whether it
// is a key change. A failed lookup gives a directory cause, which Open treats as a verification
// failure.
std::string Engine::MacFailureCause(const base::Context& ctx, const std::string& peer,
                                    const std::string& pinned, const Box& box, bool opened) {
  auto dir = DirectoryKey(ctx, peer);
  if (!dir) return dir.error().Is(kErrNotFound) ? "directory_no_key" : "directory_unreachable";
  if (keys::ConstantTimeEqual(*dir, pinned)) {
    auto spk = keys::DecodeB64(box.spk);
    if (!opened && spk && spk->size() == 32 && !keys::ConstantTimeEqual(*spk, pinned)) return "out_of_sync";
    return "tamper_or_corrupt";
  }
  return cfg_.pins->Check(peer, *dir).changed ? "key_changed" : "tamper_or_corrupt";
}

// Ends a call from this side: tells the friend where that makes sense, then finishes it locally
// with the real reason.
void Engine::FailCall(const std::shared_ptr<Call>& c, const std::string& reason) {
  std::string verb;
  bool current, answered;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    // Compares the object as well as the id, so a leftover pointer cannot end another call now
    // stored under the same id.
    current = it != calls_.end() && it->second == c;
    // A caller still ringing sends "cancel"; in the other cases the verb is "end".
    verb = c->role == "caller" && c->state == "ringing" ? "cancel" : "end";
    // A callee that has not accepted sends nothing; its side is just finished.
    answered = c->role == "caller" || c->accepted;
  }
  if (!current) return;
  if (answered) {
    json extra = json::object();
    // The friend is told "hangup"; a reason such as "verify_failed" stays on this laptop, with
    // Finish.
    if (verb == "end") extra["reason"] = "hangup";
    if (auto st = SendVerb(verb, c->id, extra); !st)
      Log("warn", "the fail-closed hangup did not leave", "call", Short(c->id));
  }
  // Runs even when the verb did not leave, so a dead link cannot keep the call alive.
  Finish(c, reason, std::nullopt, true);
}

// Best effort: no failure here is returned or changes the call.
void Engine::DeclineUpgrade(const std::shared_ptr<Call>& c, const std::string& self_id,
                            const std::string& pinned) {
  bool ok;
  std::string dev, peer, role;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    ok =
        it != calls_.end() && it->second == c && (c->accepted || c->role == "caller") && !c->peer_dev.empty();
    dev = c->peer_dev;
    peer = c->peer;
    role = c->role;
  }
  auto wire = cfg_.wire;
  // The frame names the friend's device, so an unknown device stops here, as do a dead link and a
  // blocked pin.
  if (!ok || !wire || !wire->LinkUp() || cfg_.pins->Blocked(peer)) return;
  // This envelope goes straight to the wire and not through Send, so its nonce is not entered in
  // sealed_out.
  auto sealed = sealer_.SealKind(Holder(), pinned, c->id, self_id, peer, role, Signal{"upgrade_decline"});
  if (!sealed) {
    Log("info", "the upgrade decline could not be sealed; the phone's own timer ends the ask", "call",
        Short(c->id));
    return;
  }
  ojson f;
  f["type"] = "upgrade_decline";
  f["callId"] = c->id;
  f["from"] = self_id;
  f["fromDeviceId"] = DeviceID();
  f["to"] = peer;
  f["toDeviceId"] = dev;
  f["signal"] = {{"enc", sealed->box.enc},
                 {"spk", sealed->box.spk},
                 {"nonce", sealed->box.nonce},
                 {"ct", sealed->box.ct}};
  // The permit names one call and one nonce. It is granted just before the send and revoked before
  // the result is looked at, so a failed send leaves no permit behind.
  std::string permit = "media|" + c->id + "|" + sealed->box.nonce;
  Grant(permit);
  auto st = wire->SendCall("webrtc_message", f.dump());
  Revoke(permit);
  if (!st)
    Log("info", "the upgrade decline did not leave; the phone's own timer ends the ask", "call",
        Short(c->id));
  else
    Log("info", "declined the phone's video upgrade: this laptop cannot add a camera to a live call", "call",
        Short(c->id));
}

// Sends an envelope that Seal recorded for this call. Sending does not use up the record, so an
// envelope that failed on the link can be sent again while its nonce is remembered.
base::Status Engine::Send(const base::Context&, const nodeapi::CallSendParams& p) {
  std::string id = NormID(p.call_id);
  auto c = Get(id);
  if (!c) return Refuse("call_ended", "that call is over");
  auto env = DecodeEnvelope(p.envelope);
  if (!env) return Refuse("invalid_state", "that is not a signal envelope");
  std::string peer, dev;
  bool known;
  {
    std::lock_guard l(mu_);
    auto it = c->sealed_out.find(env->box.nonce);
    // The nonce alone is not enough: an envelope sealed as "offer" and handed back labelled
    // "answer" is refused.
    known = it != c->sealed_out.end() && it->second == env->k && env->box.enc == "box-v1";
    peer = c->peer;
    dev = c->peer_dev;
  }
  if (!known) return Refuse("invalid_state", "only an envelope this laptop sealed for this call is sent");
  if (dev.empty()) return Refuse("invalid_state", "the friend's device is not known yet");
  auto wire = cfg_.wire;
  if (!wire || !wire->LinkUp()) return Refuse("offline", "the exchange link is not up", true);
  auto self = Self();
  ojson f;
  f["type"] = env->k;
  f["callId"] = id;
  f["from"] = self ? self->id : "";
  f["fromDeviceId"] = DeviceID();
  f["to"] = peer;
  f["toDeviceId"] = dev;
  f["signal"] = {
      {"enc", env->box.enc}, {"spk", env->box.spk}, {"nonce", env->box.nonce}, {"ct", env->box.ct}};
  std::string permit = "media|" + id + "|" + env->box.nonce;
  Grant(permit);
  auto st = wire->SendCall("webrtc_message", f.dump());
  Revoke(permit);
  if (!st) return base::Fail(LinkFail(st.error()));
  bool first = false;
  {
    std::lock_guard l(mu_);
    // The callee becomes active when its first answer has left, just as the caller does when it
    // opens one. The flag is set after the send, so a failed answer can still do this later.
    if (env->k == "answer" && c->role == "callee" && !c->sent_ans) {
      c->sent_ans = true;
      first = true;
    }
  }
  if (first) SetState(c, "active", std::nullopt);
  return {};
}

// Writes one info line from what the window reports. The window's text is checked piece by piece,
// and a piece that fails is left out while the rest is still logged.
void Engine::Note(const nodeapi::CallNoteParams& p) {
  std::vector<std::string> kv;
  if (p.call_id && UUIDShaped(*p.call_id)) {
    kv.push_back("call");
    kv.push_back(Short(NormID(*p.call_id)));
  }
  kv.push_back("word");
  kv.push_back(Label(p.word, "?"));
  int n = 0;
  for (auto& [name, raw] : p.fields) {  // a std::map: byte order of names
    // Counts the fields accepted so far; skipped ones do not use up the limit of eight.
    if (n >= 8) break;
    if (!FieldName(name)) continue;
    json v = raw.Parse();
    std::string text;
    if (v.is_boolean() || v.is_number()) {
      text = v.dump();
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // A string that looks like a key is dropped, so that key material does not reach the log.
      if (!FieldValue(s) || KeyShaped(s)) continue;
      text = s;
    } else {
      // Null, arrays and objects are left out.
      continue;
    }
    // The prefix keeps a window field called "word" apart from the entry of that name above: it
    // becomes "f_word".
    kv.push_back("f_" + name);
    kv.push_back(text);
    ++n;
  }
  if (cfg_.log && cfg_.log->Enabled("info")) cfg_.log->LogKV("info", "calls", "call window", kv);
}

}  // namespace quiv::calls
