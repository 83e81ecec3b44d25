// Room keys: the server's wrap of a room key fetched and added to the store, asks to the members
// who hold one, the room's key watch, and whether a send may seal now. Nothing here makes a key.
#include <algorithm>
#include <cmath>

#include "internal/channels/engine.h"
#include "internal/dm/helpers.h"

namespace quiv::channels {

namespace {

// Marks a room whose wrap was never fetched, or whose last fetch failed in transport; FetchWrap
// does not throttle such a room.
const Time kNever{};

}  // namespace

// Call with mu_ held. It creates an empty state for a room not seen before, where the find calls
// in WatchFire leave a missing room missing.
Engine::RoomState& Engine::StateLocked(const std::string& room) { return state_[room]; }

std::vector<int64_t> Engine::RoomEpochs(const std::string& room) {
  auto* rk = RoomKeys();
  return rk ? rk->Epochs(room) : std::vector<int64_t>{};
}

// An epoch of 0 or less asks whether any key of the room is held.
bool Engine::HaveEpoch(const std::string& room, int64_t epoch) {
  auto* rk = RoomKeys();
  if (!rk) return false;
  auto eps = rk->Epochs(room);
  if (epoch <= 0) return !eps.empty();
  return std::find(eps.begin(), eps.end(), epoch) != eps.end();
}

// Takes the last epoch as the highest, so it relies on the key set listing them in ascending
// order. 0 means no key.
int64_t Engine::TopEpoch(const std::string& room) {
  auto* rk = RoomKeys();
  if (!rk) return 0;
  auto eps = rk->Epochs(room);
  return eps.empty() ? 0 : eps.back();
}

// Fetches the server's wrap and adds it to the key set, with mu_ released during the request.
// Within min_age of the last fetch an unforced call repeats that fetch's outcome without a
// request. Success does not promise a particular epoch, so callers check with HaveEpoch.
base::Status Engine::FetchWrap(const base::Context& ctx, const std::string& room, bool force,
                               Duration min_age) {
  Time now = clock_->Now();
  {
    std::lock_guard l(mu_);
    auto& st = StateLocked(room);
    if (!force && st.fetched_at != kNever && now - st.fetched_at < min_age) {
      if (st.no_copy) return base::Fail(kErrNoCopy);
      if (st.cannot_open) return base::Fail(kErrCannotOpen);
      return {};
    }
    // Stamped before the request, so a second unforced caller arriving meanwhile is throttled and
    // does not send its own.
    st.fetched_at = now;
  }
  if (!cfg_.rest) return base::Fail(dm::kErrRefused);
  auto w = cfg_.rest->Wrap(ctx, room);
  {
    std::lock_guard l(mu_);
    // Looked up again because the lock was released during the request and the map may have
    // changed.
    auto& st = StateLocked(room);
    if (!w) {
      // "Not found" is a real answer, so the stamp stays and the throttle applies to it.
      if (w.error().Is(dm::kErrNotFound)) {
        st.no_copy = true;
        st.cannot_open = false;
        return base::Fail(kErrNoCopy);
      }
      // A transport failure never throttles the next attempt.
      st.fetched_at = kNever;
      return base::Fail(w.error());
    }
    // The server has a wrap now, so the next ask to the members starts again from the first rung
    // of the ladder.
    st.no_copy = false;
    st.ask_rung = 0;
    st.server_epoch = w->key_version;
  }
  auto* rk = RoomKeys();
  if (!rk) return base::Fail(kErrCannotOpen);
  auto added = rk->AddWrap(room, *w);
  bool held = !added && HaveEpoch(room, w->key_version);
  std::lock_guard l(mu_);
  auto& st = StateLocked(room);
  if (!added) {
    if (added.error().Is(envelope::kErrEpochConflict)) {
      Logf("warn", "the server named a different key for an epoch already held; the held key stays",
           "channel", room, "epoch", w->key_version);
      st.cannot_open = false;
      return {};
    }
    if (!held) st.cannot_open = true;
    return base::Fail(kErrCannotOpen);
  }
  st.cannot_open = false;
  return {};
}

// Returns true only when the epoch is held, before or after one throttled fetch. A transport
// failure ends it without an ask or a watch, since it says nothing about whether the key exists.
bool Engine::EnsureEpoch(const base::Context& ctx, const std::string& room, int64_t epoch, bool ask) {
  if (HaveEpoch(room, epoch)) return true;
  auto f = FetchWrap(ctx, room, false, timing_.refetch_min);
  if (!f && !f.error().Is(kErrNoCopy) && !f.error().Is(kErrCannotOpen)) return false;
  if (HaveEpoch(room, epoch)) return true;
  bool help;
  {
    std::lock_guard l(mu_);
    auto& st = StateLocked(room);
    // Help is needed when the server has no copy or only an older one: with epoch 5 wanted, a
    // server at 3 leads to an ask and a watch. A server already at 5 whose wrap does not open
    // leads to neither.
    help = st.no_copy || st.server_epoch < epoch;
    // Only ever raised here. WatchFire clears it once the key arrives, and until then SendEpoch
    // refuses to send under an older epoch.
    st.want = std::max(st.want, epoch);
  }
  if (help) {
    if (ask) AskHolders(ctx, room);
    Watch(room);
  }
  return false;
}

Duration Engine::LadderWait(int rung, double u) const {
  const auto& ladder = timing_.ask_ladder;
  if (ladder.empty()) return std::chrono::seconds(60);
  // Rungs past the end stay on the last wait, and a negative rung uses the first.
  size_t i = rung < 0 ? 0 : std::min(static_cast<size_t>(rung), ladder.size() - 1);
  Duration base = ladder[i];
  if (timing_.jitter <= 0) return base;
  // For u from 0 to 1 the factor runs from 1 - jitter to 1 + jitter. With a jitter of 0.2 and a 60
  // s rung, u = 0 gives 48 s, 0.5 gives 60 s and 1 gives 72 s.
  double f = 1 + timing_.jitter * (2 * u - 1);
  return Duration(static_cast<Duration::rep>(std::trunc(static_cast<double>(base.count()) * f)));
}

Duration Engine::AskWait(int rung) { return LadderWait(rung, cfg_.jitter_random()); }

void Engine::AskHolders(const base::Context& ctx, const std::string& room) {
  Time now = clock_->Now();
  double u = cfg_.jitter_random();
  {
    std::lock_guard l(mu_);
    auto& st = StateLocked(room);
    if (now < st.no_holders || now < st.ask_next) return;
    // Set before the request goes out, so a failed ask also waits its turn and concurrent callers
    // do not ask twice.
    st.ask_next = now + LadderWait(st.ask_rung, u);
    ++st.ask_rung;
  }
  if (!cfg_.rest) return;
  auto r = cfg_.rest->RequestKey(ctx, room);
  if (r) return;
  if (r.error().Is(dm::kErrNotFound)) {
    {
      std::lock_guard l(mu_);
      StateLocked(room).no_holders = now + timing_.no_holders_for;
    }
    Logf("info", "nobody holds this room's key; the node asks no more for a while and mints nothing",
         "channel", room);
    return;
  }
  Logf("debug", "the key ask did not go", "channel", room);
}

void Engine::Watch(const std::string& room) {
  std::shared_ptr<StopFlag> stop;
  {
    std::lock_guard l(mu_);
    if (timing_.retry.empty() || stopped_) return;
    auto& st = StateLocked(room);
    // One watch per room: retrying stays set until WatchFire finds the key or runs out of steps.
    if (st.retrying) return;
    st.retrying = true;
    stop = st.stop;
  }
  WatchStep(room, stop, 0);
}

void Engine::WatchStep(const std::string& room, std::shared_ptr<StopFlag> stop, size_t step) {
  std::weak_ptr<Engine> weak = weak_from_this();
  std::lock_guard l(mu_);
  if (stop->closed || stopped_) return;
  // Weak on both sides: the flag holds the timer, and a task left queued must not keep the engine.
  std::weak_ptr<StopFlag> weak_stop = stop;
  // The timer callback only posts the work, so the request in WatchFire does not run inside it.
  stop->timer = clock_->AfterFunc(timing_.retry[step], [weak, room, weak_stop, step] {
    auto self = weak.lock();
    auto flag = weak_stop.lock();
    if (!self || !flag) return;
    self->Post([e = self.get(), room, flag, step] { e->WatchFire(room, flag, step); });
  });
}

void Engine::WatchFire(const std::string& room, std::shared_ptr<StopFlag> stop, size_t step) {
  {
    // A lock or a change of key since the last step ends the watch here, through the wipe.
    std::lock_guard l(mu_);
    SyncLocked();
  }
  DrainDropped();
  {
    std::lock_guard l(mu_);
    if (stop->closed || stopped_) return;
  }
  auto ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(20));
  (void)FetchWrap(ctx, room, true, Duration::zero());
  std::shared_ptr<dm::Link> link;
  int64_t want = 0;
  {
    std::lock_guard l(mu_);
    // Checked again because the watch may have been stopped while the request ran without the
    // lock.
    if (stop->closed || stopped_) return;
    link = link_;
    if (auto it = state_.find(room); it != state_.end()) want = it->second.want;
  }
  // A want of 0 is met by any key of the room.
  if (HaveEpoch(room, want)) {
    if (link) link->RetryPending(ctx);
    ctx.Cancel();
    {
      std::lock_guard l(mu_);
      // The room's state may have been replaced since this watch began. Comparing the flag keeps
      // an old watch from clearing the mark of a newer one.
      if (auto it = state_.find(room); it != state_.end() && it->second.stop == stop) {
        it->second.retrying = false;
        it->second.want = 0;
      }
    }
    EmitUpdated(room, "0", "status", std::nullopt);
    return;
  }
  // With three retry waits, steps 0, 1 and 2 fire. After the last, retrying is cleared below so
  // that a later Watch can start over.
  if (step + 1 < timing_.retry.size()) {
    WatchStep(room, stop, step + 1);
    return;
  }
  std::lock_guard l(mu_);
  if (auto it = state_.find(room); it != state_.end() && it->second.stop == stop) it->second.retrying = false;
}

// No value means a send may seal now; otherwise the error to show the user.
std::optional<base::Error> Engine::SendEpoch(const base::Context& ctx, const std::string& room) {
  auto f = FetchWrap(ctx, room, false, timing_.send_wrap_ttl);
  if (!f) {
    if (f.error().Is(kErrNoCopy)) {
      AskHolders(ctx, room);
      Watch(room);
      return dm::Problem("no_key", "this room's key has not reached this laptop yet; your phone can send it",
                         true);
    }
    if (f.error().Is(kErrCannotOpen))
      return dm::Problem("key_mismatch", "this laptop cannot open the room's current key");
    return dm::RestErr(f.error());
  }
  int64_t server = 0, want = 0;
  {
    std::lock_guard l(mu_);
    auto& st = StateLocked(room);
    server = st.server_epoch;
    want = st.want;
  }
  // Rows already seen use a newer epoch than the server's wrap, say 5 against 3, so sealing under
  // 3 would use an outdated key.
  if (server < want) {
    AskHolders(ctx, room);
    Watch(room);
    return dm::Problem(
        "no_key", "this room has a newer key that has not reached this laptop yet; your phone can send it",
        true);
  }
  // Without a usable epoch number from the server, any held key will do, and holding none gives
  // no_key. A numbered epoch that is not held falls through to key_mismatch.
  if (server <= 0 || HaveEpoch(room, server)) {
    if (HaveEpoch(room, 0)) return std::nullopt;
    return dm::Problem("no_key", "this room's key has not reached this laptop yet", true);
  }
  return dm::Problem("key_mismatch", "this laptop cannot open the room's current key");
}

}  // namespace quiv::channels
