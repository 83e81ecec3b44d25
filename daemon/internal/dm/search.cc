// Message search over what the engine holds, newest first, after widening one thread by a few
// older pages; and presence: who of the user's circle is online, from the social socket's "users"
// frames and the circle the Node lists.
#include <algorithm>

#include "internal/base/unicode_space.h"
#include "internal/dm/engine.h"
#include "internal/dm/rules.h"
#include "internal/rpc/error.h"

namespace quiv::dm {

namespace {

// The age past which the circle is fetched again. No timer runs: the age is checked when a "users"
// frame arrives.
constexpr Duration kCircleEvery = std::chrono::seconds(300);
constexpr Duration kCircleDeadline = std::chrono::seconds(15);

// The comma after each id keeps lists apart that would otherwise join alike: 1 and 2 give "1,2,"
// while 12 gives "12,".
std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + ",";
  return s;
}

}  // namespace

// Needs a query or a known kind; when both are given a message must pass both. Hits are copied
// under the lock, then sorted and cut without it.
base::Result<Engine::SearchOut> Engine::Search(const base::Context& ctx, const nodeapi::DmSearchParams& p) {
  const std::string query = Lower(base::TrimSpace(p.query.value_or("")));
  const std::string kind = p.kind ? p.kind->str() : "";
  if (query.empty() || p.kind) {
    if (kind.empty()) return base::Fail(rpc::MakeInvalidParams("a query or a kind is required").ToBase());
    if (!IsSearchKind(kind)) return base::Fail(rpc::MakeInvalidParams("unknown kind").ToBase());
  }
  if (auto e = KeyErr()) return base::Fail(*e);
  // A missing, zero or negative limit becomes 20 and anything above 100 becomes 100.
  const size_t lim = static_cast<size_t>(!p.limit || *p.limit <= 0 ? 20 : std::min<int64_t>(*p.limit, 100));
  const std::string thread = p.thread_id.value_or("");
  // Runs before the lock is taken, so the older pages it brings in can be part of the scan below.
  if (!thread.empty()) Widen(ctx, thread);
  std::vector<nodeapi::ChatMessage> kept;
  {
    std::lock_guard l(mu_);
    SyncLocked();
    for (const auto& [id, t] : threads_) {
      if (!thread.empty() && id != thread) continue;
      for (const auto& m : t.msgs) {
        if (m.deleted.value_or(false) || hidden_.count(m.message_id)) continue;
        if (!query.empty() && !Matches(m, query)) continue;
        if (!kind.empty() && !MatchesKind(m, kind)) continue;
        kept.push_back(m);
      }
    }
  }
  DrainDropped();
  SortNewestFirst(kept);
  SearchOut out;
  out.more = kept.size() > lim;
  if (kept.size() > lim) kept.resize(lim);
  // The list is newest first by now, so fitting from the front gives up the oldest hits. `more` is
  // set here even if the limit alone cut nothing.
  if (size_t n = FitCount(kept, true); n < kept.size()) {
    Logf("warn", "search hits were cut to fit the reply line", "kept", n, "dropped", kept.size() - n);
    kept.resize(n);
    out.more = true;
  }
  out.hits = std::move(kept);
  return out;
}

// ---- presence ----

std::optional<std::vector<std::string>> Engine::RecomputePresenceLocked() {
  // The caller holds mu_. Until a circle has loaded the list is empty, whatever the frames say.
  // Own id, the id "1", strangers and duplicates are left out. Sorting makes the comparison blind
  // to frame order, and an empty result means there is no change to announce.
  std::optional<SelfInfo> self = cfg_.self ? cfg_.self() : std::nullopt;
  const std::string own = self ? self->atom : "";
  std::vector<std::string> list;
  if (pres_.circle) {
    std::set<std::string> seen;
    for (const auto& id : pres_.raw) {
      if (id == own || id == "1" || !pres_.circle->count(id) || !seen.insert(id).second) continue;
      list.push_back(id);
    }
  }
  std::sort(list.begin(), list.end());
  if (Joined(list) == Joined(pres_.online)) return std::nullopt;
  pres_.online = list;
  return list;
}

// Each frame replaces the raw list whole. The loading flag is set under the same lock that tests
// it, so two frames close together start one load. The event and the load wait until the lock is
// released.
void Engine::OnUsers(std::string_view raw) {
  auto ids = ParseUsers(raw);
  std::optional<std::vector<std::string>> changed;
  bool due = false;
  uint64_t gen = 0;
  {
    std::lock_guard l(mu_);
    pres_.raw = std::move(ids);
    Time now = clock_->Now();
    due = (!pres_.circle || now - pres_.circle_at > kCircleEvery) && !pres_.loading && cfg_.circle;
    if (due) {
      pres_.loading = true;
      gen = pres_gen_;
    }
    changed = RecomputePresenceLocked();
  }
  if (changed) Emit(nodeapi::EventDataDmPresence{*changed}, "dm.presence");
  if (due) Post([this, gen] { LoadCircle(gen); });
}

// Fetches the circle without holding mu_, as that may take up to 15 seconds.
void Engine::LoadCircle(uint64_t generation) {
  auto ctx = base::Context::WithTimeout(base::Context(), kCircleDeadline);
  auto ids = cfg_.circle(ctx);
  std::optional<std::vector<std::string>> changed;
  {
    std::lock_guard l(mu_);
    // A load begun under an older generation leaves the state alone, its loading flag included.
    if (pres_gen_ != generation) return;
    pres_.loading = false;
    // A failed fetch keeps the old circle and its old time, so the next frame finds a load due
    // again.
    if (ids) {
      pres_.circle = std::set<std::string>(ids->begin(), ids->end());
      pres_.circle_at = clock_->Now();
    }
    changed = RecomputePresenceLocked();
  }
  if (changed) Emit(nodeapi::EventDataDmPresence{*changed}, "dm.presence");
}

// Forgets who was online but keeps the circle, so the first frame after a reconnect can be
// filtered at once.
void Engine::PresenceDown() {
  std::optional<std::vector<std::string>> changed;
  {
    std::lock_guard l(mu_);
    pres_.raw.clear();
    changed = RecomputePresenceLocked();
  }
  if (changed) Emit(nodeapi::EventDataDmPresence{*changed}, "dm.presence");
}

std::vector<std::string> Engine::Presence() {
  std::lock_guard l(mu_);
  return pres_.online;
}

}  // namespace quiv::dm
