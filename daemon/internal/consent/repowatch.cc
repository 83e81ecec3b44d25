/*
 * Keeps, for each folder grant, one timed permission to read its sessions, and tells the audit,
 * the event and the session wipe of its changes. Set raises or renews a watch after a gesture and
 * further checks, and hands a lowering to Lower. Level tests a stored watch against the clock, the
 * switch and the grant on each reading, and ends it through End when one fails, so a late timer
 * does not prolong it. State changes under mu_ and the callbacks run after it is released.
 */
#include "internal/consent/repowatch.h"

#include <algorithm>

namespace quiv::consent {
namespace {

// Only the order counts: "off" and unknown levels give 0, below both real ones.
int Rank(const std::string& level) {
  if (level == "L1") return 2;
  if (level == "L2") return 3;
  return 0;
}

}  // namespace

std::shared_ptr<RepoWatch> RepoWatch::New(RepoWatchConfig cfg) {
  if (!cfg.clock) cfg.clock = clock::Real();
  return std::shared_ptr<RepoWatch>(new RepoWatch(std::move(cfg)));
}

RepoWatch::~RepoWatch() { Stop(); }

void RepoWatch::Stop() {
  std::map<std::string, Watch> all;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    // The watches are moved out under the lock and their timers stopped outside it, since a
    // timer's callback takes mu_ too. Nothing is audited, wiped or published here.
    all.swap(watches_);
  }
  for (auto& [g, w] : all)
    if (w.timer) w.timer->Stop();
}

void RepoWatch::Audit(const std::string& actor, const std::string& grant, const std::string& outcome,
                      const std::string& reason) {
  if (cfg_.audit) cfg_.audit(actor, grant, outcome, reason);
}

void RepoWatch::Emit(const std::string& grant, const std::string& level, base::Time expires,
                     const std::string& reason) {
  if (!cfg_.event) return;
  nlohmann::json d = {{"repo_grant_id", grant}, {"level", level}};
  // An expiry is sent only for a live level with a time set.
  if (level != "off" && expires != base::Time{})
    d["expires_at"] = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(expires));
  if (!reason.empty()) d["reason"] = reason;
  cfg_.event("wb.repo.watch", d);
}

void RepoWatch::Wipe(const std::string& grant) {
  if (!cfg_.wipe_watch || !cfg_.sessions) return;
  for (const auto& r : cfg_.sessions())
    if (r.grant_id == grant) cfg_.wipe_watch(r.sid);
}

tl::expected<base::Time, ConsentError> RepoWatch::Set(const std::string& grant, const std::string& level,
                                                      std::chrono::seconds length, const std::string& token) {
  if (level != "off" && level != "L1" && level != "L2")
    return tl::unexpected(ConsentError{"bad_level", "off, L1 or L2"});
  auto present = Level(grant);
  if (level == "off") {
    End(grant, "off");
    return base::Time{};
  }
  // Lowering needs no gesture and keeps the old expiry; length is ignored. The same level again is
  // not lower, so it takes the full path and gets a new expiry.
  if (Rank(level) < Rank(present.first)) {
    Lower(grant, level);
    return Level(grant).second;
  }
  auto refuse = [&](const std::string& reason,
                    const std::string& msg) -> tl::expected<base::Time, ConsentError> {
    Audit("laptop", grant, "refused", reason);
    return tl::unexpected(ConsentError{reason, msg});
  };
  if (!cfg_.redeem) return refuse("gesture_required", kGestureMsg);
  // The subject names the grant, so the token is checked for this folder and not for watches in
  // general.
  if (auto r = cfg_.redeem(token, "wb.repo.watch.set:" + grant)) {
    Audit("laptop", grant, "refused", "gesture_required");
    return tl::unexpected(*r);
  }
  if (cfg_.enabled && !cfg_.enabled()) return refuse("not_enabled", "switch phone use on first");
  if (cfg_.paused && cfg_.paused()) return refuse("paused", "Workbench is paused");
  if (length < kRepoWatchMin || length > kRepoWatchMax)
    return refuse("bad_ttl", "a read lasts one minute to a day");
  if (cfg_.grant_known && !cfg_.grant_known(grant))
    return refuse("not_found", "no code folder under that id");
  const base::Time expires = cfg_.clock->Now() + length;
  // The watch holds the timer and the timer its callback; a strong pointer there would keep this
  // object alive in a circle.
  std::weak_ptr<RepoWatch> weak = weak_from_this();
  std::shared_ptr<clock::Timer> old;
  {
    std::lock_guard l(mu_);
    // Tested under the lock Stop uses to set it, so no watch can be added after Stop has emptied
    // the map.
    if (stopped_) return tl::unexpected(ConsentError{"closed", "the workbench is stopping"});
    auto& w = watches_[grant];
    old = std::move(w.timer);
    w.level = level;
    w.expires = expires;
    w.timer = cfg_.clock->AfterFunc(length, [weak, grant, expires] {
      auto self = weak.lock();
      if (!self) return;
      bool same;
      {
        std::lock_guard l(self->mu_);
        auto it = self->watches_.find(grant);
        // A renewed watch has another expiry, so an old timer that fires late finds a difference
        // and leaves it alone.
        same = it != self->watches_.end() && it->second.expires == expires;
      }
      if (same) self->End(grant, "expired");
    });
  }
  if (old) old->Stop();
  Audit("laptop", grant, "ok", "repo_" + level);
  Emit(grant, level, expires, "");
  if (cfg_.on_read_grants) cfg_.on_read_grants();
  return expires;
}

// What was gathered at the higher level is wiped through the callback before the new level is
// published.
void RepoWatch::Lower(const std::string& grant, const std::string& level) {
  base::Time expires{};
  {
    std::lock_guard l(mu_);
    auto it = watches_.find(grant);
    if (it != watches_.end()) {
      it->second.level = level;
      expires = it->second.expires;
    }
  }
  Audit("laptop", grant, "ok", "repo_" + level);
  Wipe(grant);
  Emit(grant, level, expires, "");
}

// Call without mu_ held, as it locks it. Whoever erases the entry does the rest; a second caller
// finds none and returns, so an end is audited once.
void RepoWatch::End(const std::string& grant, const std::string& reason) {
  std::shared_ptr<clock::Timer> timer;
  {
    std::lock_guard l(mu_);
    auto it = watches_.find(grant);
    if (it == watches_.end()) return;
    timer = std::move(it->second.timer);
    watches_.erase(it);
  }
  if (timer) timer->Stop();
  Wipe(grant);
  Audit("system", grant, "ok", "repo_ended_" + reason);
  Emit(grant, "off", {}, reason);
  if (cfg_.on_read_grants) cfg_.on_read_grants();
}

std::pair<std::string, base::Time> RepoWatch::Level(const std::string& grant) {
  std::string level;
  base::Time expires{};
  {
    std::lock_guard l(mu_);
    auto it = watches_.find(grant);
    if (it == watches_.end()) return {"off", {}};
    level = it->second.level;
    expires = it->second.expires;
  }
  if (!(expires > cfg_.clock->Now())) {
    End(grant, "expired");
    return {"off", {}};
  }
  if (cfg_.enabled && !cfg_.enabled()) {
    End(grant, "disabled");
    return {"off", {}};
  }
  if (cfg_.grant_known && !cfg_.grant_known(grant)) {
    End(grant, "folder_unshared");
    return {"off", {}};
  }
  // A pause hides the level but keeps the watch and its expiry, so it reads as before once the
  // pause is over.
  if (cfg_.paused && cfg_.paused()) return {"off", expires};
  return {level, expires};
}

std::vector<RepoWatchRow> RepoWatch::List() {
  std::vector<std::string> ids;
  {
    // Only the ids are copied here, because Level locks mu_ itself and may erase entries.
    std::lock_guard l(mu_);
    for (const auto& [g, w] : watches_) ids.push_back(g);
  }
  std::vector<RepoWatchRow> out;
  for (const auto& g : ids) {
    auto [level, expires] = Level(g);
    if (level != "off") out.push_back({g, level, expires});
  }
  return out;
}

int RepoWatch::EndAll(const std::string& reason) {
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    for (const auto& [g, w] : watches_) ids.push_back(g);
  }
  for (const auto& g : ids) End(g, reason);
  // Counts the watches listed at the start, including one that another call ended meanwhile.
  return static_cast<int>(ids.size());
}

}  // namespace quiv::consent
