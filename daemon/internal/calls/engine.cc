/*
 * Keeps the table of live calls and what surrounds it: state changes, endings, the memory of ended
 * ids, local call records and the key checks made before a peer is called. Finish takes a call out
 * of the table under mu_, leaves a tombstone and a record, and emits "ended" after the lock is
 * released; Reset and EndGroupCalls end their calls through it. Methods with Locked in their name
 * expect mu_ to be held by the caller. Gate and PinKey compare the directory's key with the pinned
 * one, and the refusal helpers turn inner errors into the reason words a client sees.
 */
#include "internal/calls/engine.h"

#include <algorithm>
#include <cctype>

#include "internal/base/timefmt.h"
#include "internal/calls/call.h"
#include "internal/keys/errors.h"
#include "internal/keys/holder.h"
#include "internal/rpc/error.h"
#include "internal/socketlink/link.h"

namespace quiv::calls {

// Ids that differ only in case or in surrounding white space become one table key: " AB-1 " gives
// "ab-1". A text of nothing but spaces gives an empty id.
std::string NormID(std::string_view id) {
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
  return Lower(std::string(id));
}

// For log lines; an id shorter than eight characters comes back whole, because substr stops at the
// end.
std::string Short(std::string_view id) { return std::string(id.substr(0, 8)); }

namespace {

// The social link is the direct-message family's: the engine only borrows it. Holding it would close
// a circle (the link holds the calls slot through its guard and hold-open, the slot this engine),
// which would keep the link, the engine and all behind them past the daemon's stop.
class LinkWire final : public Wire {
 public:
  explicit LinkWire(std::weak_ptr<socketlink::Link> link) : link_(std::move(link)) {}
  bool LinkUp() override {
    // The locked pointer keeps the link alive until this call returns, even if its owner lets go
    // meanwhile.
    auto l = link_.lock();
    return l && l->LinkUp();
  }
  base::Status SendCall(const std::string& type, const std::string& raw) override {
    auto l = link_.lock();
    // A link that is gone reads as one that is not up, so LinkFail answers "offline" with retry.
    if (!l) return base::Fail(socketlink::kErrNotUp);
    return l->SendCall(type, raw);
  }
  base::Result<socketlink::Frame> RequestCall(const base::Context& ctx, const std::string& raw) override {
    auto l = link_.lock();
    if (!l) return base::Fail(socketlink::kErrNotUp);
    return l->RequestCall(ctx, raw);
  }

 private:
  std::weak_ptr<socketlink::Link> link_;
};

}  // namespace

// No link gives no wire at all, rather than a LinkWire that is down for good.
std::shared_ptr<Wire> WireOf(const std::shared_ptr<socketlink::Link>& link) {
  if (!link) return nullptr;
  return std::make_shared<LinkWire>(link);
}

// The sealer is built before the constructor's body fills in the defaults, so it needs its own
// fallbacks for clock and rand. It reads cfg_, so cfg_ must stay declared ahead of sealer_.
Engine::Engine(Config cfg)
    : cfg_(std::move(cfg)),
      sealer_([clk = cfg_.clock ? cfg_.clock : clock::Real()] { return clk->Now(); },
              cfg_.rand ? cfg_.rand : SystemRand()) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.rand) cfg_.rand = SystemRand();
  // Filled in so that Gate, PinKey and PinChanged can use the pin store without a null check.
  if (!cfg_.pins) cfg_.pins = PinStore::Open("", cfg_.clock, {}).value();
  if (!cfg_.executor) cfg_.executor = clock::DefaultExecutor();
}

std::shared_ptr<Engine> Engine::New(Config cfg) {
  return std::shared_ptr<Engine>(new Engine(std::move(cfg)));
}

void Engine::Stop() { Reset(); }

// ---- small readers ----------------------------------------------------------------------------

std::shared_ptr<Engine::Call> Engine::Get(const std::string& id) {
  // The returned pointer keeps the call alive but not in the table: it may end as soon as the lock
  // is released, which is why SetState and Finish look it up again.
  std::lock_guard l(mu_);
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : it->second;
}

std::optional<SelfAtom> Engine::Self() {
  if (!cfg_.self) return std::nullopt;
  auto s = cfg_.self();
  // An empty id counts as signed out, so callers have one case to test.
  if (s && s->id.empty()) return std::nullopt;
  return s;
}

nodeapi::Peer Engine::PeerOf(const std::string& atom) {
  nodeapi::Peer p;
  if (cfg_.peer) p = cfg_.peer(atom);
  // The atom id is filled in first because the name falls back to it.
  if (p.atom_id.empty()) p.atom_id = atom;
  if (p.name.empty()) p.name = p.atom_id;
  return p;
}

std::string Engine::DeviceID() {
  // An id given to SetDeviceID wins over the configured one, and setting an empty id brings the
  // configured one back. The lock is separate from mu_.
  std::shared_lock l(dev_mu_);
  return dev_.empty() ? cfg_.device_id : dev_;
}

void Engine::SetDeviceID(const std::string& id) {
  std::unique_lock l(dev_mu_);
  dev_ = id;
}

void Engine::Emit(std::string_view event, const std::string& data) {
  if (cfg_.emit) cfg_.emit(event, data);
}

// ---- state machine ----------------------------------------------------------------------------

nodeapi::EventDataCallState Engine::StateDataLocked(const Call& c) {
  nodeapi::EventDataCallState d;
  d.call_id = c.id;
  d.state = c.state;
  d.role = c.role;
  d.peer = PeerOf(c.peer);
  d.media = c.media;
  d.since = base::FormatRFC3339(c.since);
  return d;
}

void Engine::SetState(const std::shared_ptr<Call>& c, const std::string& state,
                      std::optional<std::string> answered_by) {
  nodeapi::EventDataCallState d;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    // The pointer is compared as well as the id, since the call may have ended and another taken
    // its id. Setting the state it already has stops here too, so `since` does not move and no
    // event goes out twice.
    if (it == calls_.end() || it->second != c || c->state == state) return;
    c->state = state;
    c->since = cfg_.clock->Now();
    // Copied under the lock, so the event tells of this change even if another thread moves the
    // call on before Emit runs.
    d = StateDataLocked(*c);
  }
  if (answered_by) d.answered_by = *answered_by;
  Emit("call.state", nodeapi::Encode(d));
  if (cfg_.changed) cfg_.changed();
}

// Whoever first finds the call in the table ends it; a later or concurrent caller gets false and
// emits nothing, so one call has one "ended" and one record. It takes mu_ itself and must be
// called without it.
bool Engine::Finish(const std::shared_ptr<Call>& c, const std::string& reason,
                    std::optional<std::string> answered_by, bool emit) {
  nodeapi::EventDataCallState d;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(c->id);
    if (it == calls_.end() || it->second != c) return false;
    // Erased and tombstoned under one lock, so no other thread can find the id neither live nor
    // ended.
    calls_.erase(it);
    TombstoneLocked(c->id, reason);
    if (c->janitor) c->janitor->Stop();
    c->janitor.reset();
    c->state = "ended";
    c->since = cfg_.clock->Now();
    d = StateDataLocked(*c);
    d.reason = reason;
    if (answered_by) d.answered_by = *answered_by;
    // The record is made before WipeLocked, since it is read from the call's flags and times.
    RecordLocked(*c, reason);
    WipeLocked(*c);
  }
  // A live group event being emitted finishes before "ended" goes out, and none follows it.
  if (c->gs) std::lock_guard e(emu_);
  sealer_.Forget(c->id, c->peer);
  if (emit) Emit("call.state", nodeapi::Encode(d));
  // Needed even when `emit` is false: removing the call may have ended the last live one.
  NotifyLive();
  return true;
}

// Each record is kept with the atom signed in at that moment, or an empty one if there is none.
// cfg_.self runs with mu_ held here, so it must not wait for anything that needs the engine's
// lock.
void Engine::PushRecordLocked(nodeapi::CallRecord r) {
  std::string atom;
  if (cfg_.self)
    if (auto s = cfg_.self()) atom = s->id;
  hist_.push_back(LocalRec{atom, std::move(r)});
  while (hist_.size() > kHistCap) hist_.pop_front();
}

void Engine::RecordLocked(const Call& c, const std::string& reason) {
  nodeapi::CallRecord r;
  r.call_id = c.id;
  r.peer = PeerOf(c.peer);
  r.media = c.media;
  r.started_at = base::FormatRFC3339(c.rung_at);
  r.direction = c.role == "caller" ? "out" : "in";
  // A one-to-one call counts as answered once an answer was received or sent; a group call has no
  // such exchange, so its acceptance counts.
  bool answered = c.got_answer || c.sent_ans || (c.group && c.accepted);
  std::string outcome;
  if (reason == "busy" || reason == "missed" || reason == "declined" || reason == "cancelled" ||
      reason == "accepted_elsewhere")
    outcome = reason;
  else
    outcome = answered ? "answered" : "failed";
  // A ring the caller gave up is "cancelled" in the caller's list but "missed" in the list of the
  // one who was rung. Other reasons fall to the flags: "hangup" gives "answered" after an answer
  // and "failed" without one.
  if (outcome == "cancelled" && c.role != "caller") outcome = "missed";
  r.outcome = outcome;
  if (answered && c.answer_at) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(cfg_.clock->Now() - *c.answer_at).count();
    // Part seconds are cut, so 59.9 s gives 59. The floor of zero covers a clock set back during
    // the call.
    r.duration_s = std::max<std::int64_t>(0, secs);
  }
  PushRecordLocked(std::move(r));
}

// An incoming call counts only once it is shown or accepted, so a ring still being checked does
// not make the engine live.
bool Engine::LiveLocked() {
  for (auto& [id, c] : calls_)
    if (c->role == "caller" || c->accepted || c->shown) return true;
  return false;
}

bool Engine::Live() {
  std::lock_guard l(mu_);
  return LiveLocked();
}

void Engine::NotifyLive() {
  bool flipped;
  {
    std::lock_guard l(mu_);
    bool live = LiveLocked();
    // Compared and stored under the same lock, so two threads ending calls together cannot both
    // report one flip.
    flipped = live != last_live_;
    last_live_ = live;
  }
  if (flipped && cfg_.changed) cfg_.changed();
}

std::optional<nodeapi::StatusCall> Engine::Active() {
  std::lock_guard l(mu_);
  // Narrower than LiveLocked: a ring that is shown but not accepted is live, yet not active.
  for (auto& [id, c] : calls_)
    if (c->role == "caller" || c->accepted) return nodeapi::StatusCall{c->id, c->state};
  return std::nullopt;
}

void Engine::TombstoneLocked(const std::string& id, const std::string& reason) {
  Time now = cfg_.clock->Now();
  // A known id gets a new time and reason but keeps its place in the queue, so the cap drops ids
  // by when they were first added. If a, then b were added and a was refreshed, a still goes
  // first.
  if (auto it = tombs_.find(id); it != tombs_.end()) {
    it->second.at = now;
    it->second.reason = reason;
    return;
  }
  while (tombs_.size() >= kTombCap && !tomb_q_.empty()) {
    tombs_.erase(tomb_q_.front());
    tomb_q_.pop_front();
  }
  tomb_q_.push_back(id);
  // The queue position is stored so that TombedLocked can remove an expired id from the middle
  // without a search; tomb_q_ must therefore be a container whose iterators survive other
  // insertions and removals.
  tombs_[id] = Tomb{now, reason, std::prev(tomb_q_.end())};
}

bool Engine::TombedLocked(const std::string& id) {
  auto it = tombs_.find(id);
  if (it == tombs_.end()) return false;
  // A tombstone exactly kTombFor old still holds. An older one is removed on this lookup, from the
  // queue and the map together, so the two stay in step.
  if (cfg_.clock->Now() - it->second.at <= kTombFor) return true;
  tomb_q_.erase(it->second.pos);
  tombs_.erase(it);
  return false;
}

void Engine::Reset() {
  std::vector<std::shared_ptr<Call>> all;
  {
    std::lock_guard l(mu_);
    // Collected first because Finish takes mu_ itself and erases from the table being walked.
    for (auto& [id, c] : calls_) all.push_back(c);
    held_.clear();
    held_q_.clear();
    silent_.clear();
    silent_q_.clear();
    early_.clear();
    hist_.clear();
  }
  for (auto& c : all) Finish(c, "hangup", std::nullopt, true);
  std::lock_guard l(mu_);
  // Cleared after the calls are finished, since each Finish leaves a tombstone of its own.
  tombs_.clear();
  tomb_q_.clear();
  permits_.clear();
}

void Engine::EndGroupCalls() {
  std::vector<std::shared_ptr<Call>> all;
  {
    std::lock_guard l(mu_);
    for (auto& [id, c] : calls_)
      if (c->group) all.push_back(c);
  }
  for (auto& c : all) Finish(c, "hangup", std::nullopt, true);
}

// ---- refusals ---------------------------------------------------------------------------------

std::optional<base::Error> Engine::KeyErr() {
  // No error means the key is open for use. A missing holder is answered like an empty one.
  auto* h = Holder();
  if (!h) return Refuse("no_key", "this laptop holds no key").value();
  switch (h->State()) {
    case keys::State::kEmpty:
      return Refuse("no_key", "this laptop holds no key").value();
    case keys::State::kLocked:
      return Refuse("key_locked", "the key is locked").value();
    default:
      return std::nullopt;
  }
}

// Retry is set only where the same request may work later: an unreachable server or an unclear
// failure, not a missing sign-in or an unknown atom.
base::Error Engine::RestFail(const base::Error& e) {
  if (e.Is(kErrUnreachable)) return Refuse("offline", "can't reach Quivlets", true).value();
  if (e.Is(kErrNotSignedIn)) return Refuse("not_signed_in", "not signed in").value();
  if (e.Is(kErrNotFound)) return Refuse("not_found", "not found").value();
  return Refuse("api_error", "the server did not answer", true).value();
}

base::Error Engine::LinkFail(const base::Error& e) {
  if (e.Is(socketlink::kErrNotUp) || e.Is(socketlink::kErrNoConfirm))
    return Refuse("offline", "the exchange link is not up", true).value();
  if (e.Is(kErrVerbRefused) || e.Is(socketlink::kErrNoGuard))
    return Refuse("invalid_state", "that call verb is not allowed now").value();
  return Refuse("internal", "the exchange link failed", true).value();
}

base::Result<std::string> Engine::DirectoryKey(const base::Context& ctx, const std::string& peer) {
  if (!cfg_.rest) return base::Fail(kErrUnreachable);
  // Bounded by GateWait, so a slow directory cannot hold a call up for as long as the caller's own
  // context would allow.
  auto sub = base::Context::WithTimeout(
      ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(GateWait()));
  auto r = cfg_.rest->PublicKey(sub, peer);
  if (!r) return base::Fail(r.error());
  auto raw = keys::DecodeB64(r->first);
  // A key of the wrong length is marked kErrRefused, for which RestFail has no case of its own, so
  // the client sees "api_error".
  if (!raw || raw->size() != 32)
    return base::Fail(base::Error("calls: the directory's key is not a key").Mark(kErrRefused));
  return *raw;
}

base::Error Engine::PinChanged(const std::string& peer, const std::string& call_id) {
  // The event needs the old and new fingerprints and goes out only while a change is pending; the
  // refusal is returned either way.
  if (auto p = cfg_.pins->Pending(peer)) {
    nodeapi::EventDataCallPinChanged d;
    {
      std::lock_guard l(mu_);
      d.peer = PeerOf(peer);
    }
    d.old_fingerprint = p->old_fp;
    d.new_fingerprint = p->new_fp;
    if (!call_id.empty()) d.call_id = call_id;
    Emit("call.pin_changed", nodeapi::Encode(d));
  }
  return Refuse("pin_changed", "this friend's key changed since you last spoke").value();
}

std::optional<base::Error> Engine::Gate(const base::Context& ctx, const std::string& peer,
                                        const std::string& call_id) {
  // Asked before the directory, so a blocked peer is refused without a request.
  if (cfg_.pins->Blocked(peer)) return PinChanged(peer, call_id);
  auto key = DirectoryKey(ctx, peer);
  if (!key) {
    // When the directory fails, a peer already pinned may still be called, on the pinned key.
    // Without a pin there is nothing to compare with, so the call is refused.
    if (cfg_.pins->Get(peer)) return std::nullopt;
    if (key.error().Is(kErrNotFound)) return Refuse("not_found", "this atom has no key to call").value();
    return RestFail(key.error());
  }
  auto chk = cfg_.pins->Check(peer, *key);
  if (chk.changed) {
    Log("warn", "a friend's key differs from the pin at the call gate", "call", Short(call_id), "cause",
        "key_changed", "where", "answer_gate");
    return PinChanged(peer, call_id);
  }
  return std::nullopt;
}

base::Result<std::string> Engine::PinKey(const base::Context& ctx, const std::string& peer) {
  // A pinned key is returned without asking the directory; only a peer with no pin costs a
  // request.
  if (auto k = cfg_.pins->Get(peer)) return *k;
  auto key = DirectoryKey(ctx, peer);
  if (!key) return base::Fail(RestFail(key.error()));
  if (cfg_.pins->Check(peer, *key).changed) return base::Fail(PinChanged(peer, ""));
  return *key;
}

// ---- for tests --------------------------------------------------------------------------------

std::size_t Engine::TombCount() {
  std::lock_guard l(mu_);
  // Includes tombstones past their time that no lookup has removed yet.
  return tombs_.size();
}
std::size_t Engine::HeldCount() {
  std::lock_guard l(mu_);
  return held_.size();
}
std::size_t Engine::SilentCount() {
  std::lock_guard l(mu_);
  return silent_.size();
}
std::size_t Engine::EarlyCount() {
  std::lock_guard l(mu_);
  return early_.size();
}
std::vector<nodeapi::CallRecord> Engine::LocalRecords() {
  std::lock_guard l(mu_);
  std::vector<nodeapi::CallRecord> out;
  // Oldest first, and without the atom each record was kept under.
  for (auto& r : hist_) out.push_back(r.rec);
  return out;
}

}  // namespace quiv::calls
