// Newcomers who ask for the call's key: the lowest member present seals the current epoch's key
// for them, once per asker in any 3 s, with at most 8 of these running at once.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/calls/call.h"
#include "internal/calls/envelope.h"
#include "internal/calls/rows.h"
#include "internal/keys/holder.h"

namespace quiv::calls {

using json = nlohmann::json;

namespace {

constexpr int kKeyNeededAtOnce = 8;
constexpr Duration kRewrapEvery = std::chrono::seconds(3);
constexpr auto kRewrapWait = std::chrono::seconds(8);
const char* const kCompanionAtom = "1";

}  // namespace

// A slot is taken under the lock before the job is posted and given back by done, so jobs still
// queued count toward the cap as well as running ones: with eight outstanding, a ninth frame is
// dropped.
void Engine::StartKeyNeeded(const socketlink::Frame& f) {
  {
    std::lock_guard l(mu_);
    if (key_active_ >= kKeyNeededAtOnce) return;  // dropped without a trace
    ++key_active_;
  }
  // The weak pointer keeps a queued job from holding the Engine alive; once the Engine is gone,
  // the work and the countdown are both skipped.
  std::weak_ptr<Engine> weak = weak_from_this();
  auto done = [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard l(self->mu_);
      --self->key_active_;
    }
  };
  clock::PostOrElse(
      *cfg_.executor,
      [weak, f, done] {
        if (auto self = weak.lock()) self->OnKeyNeeded(f);
        done();
      },
      done);
}

// State is read under the lock, the network is used without it, and the call is checked again
// before sealing and before the outcome is recorded. With 9 and 42 settled and present and 50
// asking, 42 returns early and leaves the wrapping to 9.
void Engine::OnKeyNeeded(const socketlink::Frame& f) {
  json d = json::parse(f.data, nullptr, false);
  if (!d.is_object()) return;
  auto cid = FlexMember(d, "call_id");
  auto asker = FlexMember(d, "user_id");
  auto e = d.find("epoch");
  if (!cid || !asker || e == d.end() || !e->is_number_integer()) return;
  std::string id = NormID(*cid);
  std::int64_t asked = e->get<std::int64_t>();
  auto self = Self();
  if (!self || !Holder() || Holder()->State() != keys::State::kUnlocked) return;
  if (!ValidAtomID(*asker) || *asker == self->id || *asker == kCompanionAtom) return;
  std::shared_ptr<Call> c;
  base::Context scope;
  std::string space;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end() || !it->second->gs || !it->second->accepted) return;
    c = it->second;
    auto& g = *c->gs;
    // The epoch asked for must be the one in hand: a request for 4 while the call is at 5 is
    // ignored, as is one for epoch 0 or one that arrives during a rotation.
    if (g.mk.empty() || Holder()->Generation() != g.gen || asked != g.epoch || asked <= 0 || g.rotating)
      return;
    // Only the lowest of this atom and the settled members present, the asker left out, wraps.
    for (auto& o : g.settled)
      if (o != *asker && g.occupants.count(o) && g.members.count(o) && IdLess(o, self->id)) return;
    Time now = cfg_.clock->Now();
    for (auto r = g.rewrapped.begin(); r != g.rewrapped.end();)
      r = now - r->second >= kRewrapEvery ? g.rewrapped.erase(r) : std::next(r);
    if (g.rewrapped.count(*asker)) return;
    // Noted before the lookups start, so a repeat that arrives meanwhile is dropped; an attempt
    // that fails later also holds the asker off for the rest of the 3 s.
    g.rewrapped[*asker] = now;
    scope = g.ctx;
    space = g.channel_id;
  }
  auto ctx = base::Context::WithTimeout(scope, kRewrapWait);
  auto found = SpaceOf(ctx, space);
  if (!found) return;
  if (std::find(found->members.begin(), found->members.end(), *asker) == found->members.end()) {
    Log("info", "a key was asked for by someone outside the Space; nothing wrapped", "call", Short(id));
    return;
  }
  {
    std::lock_guard l(mu_);
    c->gs->members.insert(found->members.begin(), found->members.end());
  }
  auto targets = TargetKeys(ctx, id, self->id, {*asker});
  if (!targets) return;
  base::Result<std::vector<MediaUpload>> rows = base::Fail(base::Error("calls: no rows"));
  {
    // Sealed under the lock, so that the key and its epoch cannot change under the seal.
    std::lock_guard l(mu_);
    // The lock was released during the lookups, so the call may have ended, been replaced under
    // the same id or moved to another epoch.
    auto it = calls_.find(id);
    auto& g = *c->gs;
    if (it == calls_.end() || it->second != c || ctx.Done() || g.mk.empty() || g.epoch != asked ||
        Holder()->Generation() != g.gen)
      return;
    rows = SealRows(Holder(), cfg_.rand, g.mk.view(), id, self->id, asked, *targets);
  }
  if (!rows) return;
  if (auto st = cfg_.group.rest->PostMediaKeys(ctx, id, asked, false, *rows); !st) {
    if (!st.error().Is(kErrNotOwner)) Log("info", "a newcomer's re-wrap did not land", "call", Short(id));
    return;
  }
  std::lock_guard l(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end() || it->second != c || c->gs->mk.empty()) return;
  auto& g = *c->gs;
  // Recorded only after the upload succeeded: once settled, the asker counts in the lowest-member
  // choice for later askers.
  g.occupants.insert(*asker);
  g.settled.insert(*asker);
  if (asked == g.self_made && asked == g.epoch) g.self_wrapped.insert(*asker);
}

}  // namespace quiv::calls
