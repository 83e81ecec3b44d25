/*
 * Routes each relay frame to attach, channel data, pairing, revocation or pause handling, and
 * keeps the list of channels with their device records. Frames enter through HandleFrame, while
 * RelayUp and RelayDown follow the relay connection and Run calls Sweep at intervals to find lost
 * channels and expired pairings. The methods share one pattern: copy what they need under the
 * mutex, release it, then send, close channels or emit events. Pairing frames instead queue their
 * events with EmitLater, and UnlockRun delivers them.
 */
#include "internal/wblink/link.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"

namespace quiv::wblink {

std::string_view PhaseName(PairPhase p) {
  switch (p) {
    case PairPhase::kIdle:
      return "idle";
    case PairPhase::kOpen:
      return "open";
    case PairPhase::kHandshake:
      return "handshake";
    case PairPhase::kSas:
      return "sas";
    case PairPhase::kPaired:
      return "paired";
    case PairPhase::kFailed:
      return "failed";
  }
  return "idle";
}

// The clock is read from cfg_, not cfg, which has been moved from by then; this relies on cfg_
// being declared before clk_.
Link::Link(Config cfg) : cfg_(std::move(cfg)), clk_(cfg_.clock ? cfg_.clock : clock::Real()) {}

Link::~Link() = default;

// Binds the store to the atom and fetches the laptop key first, so a store failure surfaces here
// and no Link exists. The result must be held by a shared_ptr because EmitLater uses
// weak_from_this.
base::Result<std::shared_ptr<Link>> Link::New(Config cfg) {
  if (cfg.atom.empty() || !cfg.store || !cfg.relay || !cfg.witness)
    return base::Fail("wblink: Atom, Store, Relay and Witness are required");
  if (auto st = cfg.store->BindAtom(cfg.atom); !st) return base::Fail(st.error());
  if (auto k = cfg.store->LaptopKey(); !k) return base::Fail(k.error());
  return std::shared_ptr<Link>(new Link(std::move(cfg)));
}

std::int64_t Link::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clk_->Now().time_since_epoch()).count();
}

// Sliding window per key: a refused attempt is not recorded, so it does not lengthen the wait.
// With five handshakes at second 0, a sixth at second 59 is refused; at second 60 the old times
// equal the floor, are dropped, and it passes.
bool Link::HandshakeAllowed(const std::string& key) {
  const auto now = clk_->Now();
  const auto floor = now - std::chrono::seconds(60);
  auto& times = rates_[key];
  std::erase_if(times, [&](clock::Time t) { return t <= floor; });
  if (static_cast<int>(times.size()) >= kHandshakesPerMinute) return false;
  times.push_back(now);
  // The key just served ends with now, so this pruning cannot remove it.
  if (rates_.size() > kRateKeys) {
    std::erase_if(rates_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= floor; });
  }
  return true;
}

// The set answers lookups and the deque keeps arrival order. The 257th id pushes out the oldest,
// which would then count as new again.
bool Link::Remember(const std::string& aid) {
  if (aids_.count(aid)) return false;
  aids_.insert(aid);
  aid_ring_.push_back(aid);
  if (aid_ring_.size() > kAidMemory) {
    aids_.erase(aid_ring_.front());
    aid_ring_.pop_front();
  }
  return true;
}

void Link::DropChannel(const Channel* ch) {
  std::lock_guard l(mu_);
  std::erase_if(chans_, [ch](const std::shared_ptr<Channel>& c) { return c.get() == ch; });
}

void Link::Emit(const std::string& name, const nlohmann::json& fields) {
  if (cfg_.hooks.event) cfg_.hooks.event(name, fields);
}

// Holds the link weakly, so a queued event neither keeps it alive nor runs after it is gone.
void Link::EmitLater(const std::string& name, nlohmann::json fields) {
  std::weak_ptr<Link> weak = weak_from_this();
  deferred_.push_back([weak, name, fields = std::move(fields)] {
    if (auto l = weak.lock()) l->Emit(name, fields);
  });
}

void Link::UnlockRun(Lock& l) {
  std::vector<std::function<void()>> run;
  // Taking the whole list under the lock means anything queued by these callbacks waits for a
  // later UnlockRun.
  run.swap(deferred_);
  l.unlock();
  for (auto& f : run) f();
}

void Link::HandleFrame(const Frame& f) {
  if (f.t == "wb.error") {
    Emit("wb.link.error", {{"code", f.code}});
  } else if (f.t == "wb.relay") {
    if (f.k == "data") {
      OnData(f);
    } else if (f.k == "pair") {
      Lock l(mu_);
      OnPairFrame(f);
      UnlockRun(l);
    } else if (f.k == "attach") {
      OnAttach(f);
    }
  } else if (f.t == "wb.revoke") {
    // No notice goes back, since the relay is where this revocation came from.
    if (cfg_.store->Get(f.device)) (void)RevokeBy(f.device, "droplet", false);
  } else if (f.t == "node.pause") {
    Pause(f.scope);
  }
}

void Link::Pause(const std::string& scope) {
  if (scope == "workbench" || scope == "all") CloseAll("paused");
  if (cfg_.hooks.pause) cfg_.hooks.pause(scope);
}

void Link::RelayUp() {
  std::optional<Presence> pres;
  std::vector<std::shared_ptr<Channel>> chans;
  {
    std::lock_guard l(mu_);
    down_at_.reset();
    pres = presence_;
    chans = chans_;
  }
  if (pres) {
    Frame f;
    f.t = "wb.presence";
    f.pres = pres;
    (void)cfg_.relay->Send(std::move(f));
  }
  for (auto& c : chans) c->RelayUpNotice();
}

void Link::RelayDown() {
  std::lock_guard l(mu_);
  // Repeated down reports keep the first time, so they cannot restart the kLostAfter count.
  if (!down_at_) down_at_ = clk_->Now();
}

void Link::SetPresence(bool awake, bool locked, bool active_recently, const std::string& version,
                       const std::string& link) {
  Presence p{awake, locked, active_recently, version, link};
  {
    std::lock_guard l(mu_);
    presence_ = p;
  }
  Frame f;
  f.t = "wb.presence";
  f.pres = p;
  (void)cfg_.relay->Send(std::move(f));
}

std::vector<std::shared_ptr<Channel>> Link::Channels() {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<Channel>> out;
  for (auto& c : chans_)
    if (c->Ready()) out.push_back(c);
  return out;
}

std::shared_ptr<Channel> Link::ChannelOf(const std::string& device) {
  std::lock_guard l(mu_);
  for (auto& c : chans_)
    if (c->Device() == device && c->Ready()) return c;
  return nullptr;
}

void Link::CloseAll(const std::string& reason) {
  std::vector<std::shared_ptr<Channel>> chans;
  {
    std::lock_guard l(mu_);
    chans = chans_;
  }
  for (auto& c : chans) c->Close(reason);
}

// Call without mu_ held, because ChannelOf locks it for each pairing.
std::vector<DeviceInfo> Link::Devices() {
  const std::int64_t now = Now();
  std::vector<DeviceInfo> out;
  for (const auto& p : cfg_.store->List()) {
    DeviceInfo d;
    d.device = p.device;
    d.label = p.label;
    d.platform = p.platform;
    d.paired_at = p.paired_at;
    d.confirmed_at = p.confirmed_at;
    d.expires_at = p.confirmed_at + wbchan::kPairingLife;
    d.expired = wbchan::PairingExpired(p.confirmed_at, now);
    d.revoked = p.revoked;
    if (auto ch = ChannelOf(p.device)) {
      d.attached = true;
      d.scope = ch->ScopeOf();
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Records the revocation before closing channels, and a failed write leaves them open. A device
// already revoked keeps its first record, yet its ready channels are still closed and the event is
// emitted again.
base::Status Link::RevokeBy(const std::string& device, const std::string& by, bool notify) {
  auto p = cfg_.store->Get(device);
  if (!p) return base::Fail(std::string(kErrNoPairing));
  if (!p->revoked) {
    if (auto st = cfg_.store->Revoke(device, Now(), by); !st) return st;
  }
  std::vector<std::shared_ptr<Channel>> ready;
  {
    std::lock_guard l(mu_);
    for (auto& c : chans_)
      if (c->Device() == device && c->Ready()) ready.push_back(c);
  }
  std::string route;
  for (auto& c : ready) {
    // The route is read before Close; if no channel gives one, the notice is addressed to the
    // device id.
    if (std::string r = c->Route(); !r.empty()) route = r;
    c->Close("revoked");
  }
  if (notify) {
    Frame f;
    f.t = "wb.revoke";
    f.to = route.empty() ? device : route;
    f.device = device;
    (void)cfg_.relay->Send(std::move(f));
  }
  Emit("wb.device.revoked", {{"by", by}, {"device", device}});
  return {};
}

base::Status Link::Revoke(const std::string& device) { return RevokeBy(device, "laptop", true); }

base::Status Link::Reconfirm(const std::string& token, const std::string& device) {
  auto p = cfg_.store->Get(device);
  if (!p || p->revoked) return base::Fail(std::string(kErrNoPairing));
  // Checked after the pairing lookup because Take uses up the token even when it refuses; an
  // unknown device therefore costs no gesture. The subject names the device, so a token for
  // another one fails.
  if (!cfg_.witness->Take(token, "wb.devices.reconfirm:" + device, true))
    return base::Fail(std::string(kErrGesture));
  return cfg_.store->Reconfirm(device, Now());
}

void Link::Sweep() {
  std::vector<std::shared_ptr<Channel>> chans;
  bool lost = false;
  {
    std::lock_guard l(mu_);
    chans = chans_;
    // Strictly greater: down for exactly 600 s is kept, 601 s is lost.
    lost = down_at_ && clk_->Now() - *down_at_ > kLostAfter;
  }
  for (auto& c : chans) c->Check(lost);
  std::vector<std::string> told;
  {
    std::lock_guard l(mu_);
    const std::int64_t now = Now();
    for (const auto& p : cfg_.store->List()) {
      if (p.revoked) continue;
      if (!wbchan::PairingExpired(p.confirmed_at, now)) {
        // Forgetting a live device lets a later expiry, after a reconfirm, be announced again;
        // until then insert succeeds once and repeated sweeps stay silent.
        exp_told_.erase(p.device);
      } else if (exp_told_.insert(p.device).second) {
        told.push_back(p.device);
      }
    }
  }
  for (const auto& d : told) Emit("wb.device.revoked", {{"by", "expired"}, {"device", d}});
}

void Link::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    auto alarm = clk_->After(kSweepEvery);
    auto reg = ctx.OnCancel([alarm] { alarm->Stop(); });
    // The second Done check stops a cancellation that lands as the alarm fires from starting
    // another sweep.
    if (!alarm->Wait() || ctx.Done()) return;
    Sweep();
  }
}

}  // namespace quiv::wblink
