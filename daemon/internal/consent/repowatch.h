// Repository watches: the Companion may read every live agent session of one code folder at "L1" or
// "L2" for a while, granted at the laptop with a hold. A watch ends when it expires, is switched off,
// when remote access stops (off, pause, sign-out) and when the folder grant is withdrawn; each change
// is audited and published as "wb.repo.watch". Memory only.
//
// Locks: mu_ guards watches_; it is never held while a callback runs (the consent's own calls, the
// audit, the event, WipeWatch, OnReadGrants), and never together with the consent's lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/clock/clock.h"
#include "internal/consent/consent.h"

namespace quiv::consent {

struct RepoWatchRow {
  std::string grant_id;
  std::string level;
  base::Time expires{};
};

struct RepoWatchConfig {
  std::shared_ptr<clock::Clock> clock;
  // The gesture check: a refusal when the token does not take for the subject (a hold required).
  std::function<Refusal(const std::string& token, const std::string& subject)> redeem;
  std::function<bool()> enabled;
  std::function<bool()> paused;
  // Whether the folder grant still exists; unset: every grant does.
  std::function<bool(const std::string& grant)> grant_known;
  std::function<std::vector<workbench::Record>()> sessions;
  std::function<void(const std::string& sid)> wipe_watch;
  std::function<void()> on_read_grants;
  std::function<void(const std::string& name, const nlohmann::json& data)> event;
  // (event, actor, subject id, outcome, reason): the subject is the grant id.
  std::function<void(const std::string& actor, const std::string& grant, const std::string& outcome,
                     const std::string& reason)>
      audit;
};

class RepoWatch : public std::enable_shared_from_this<RepoWatch> {
 public:
  static std::shared_ptr<RepoWatch> New(RepoWatchConfig cfg);
  ~RepoWatch();

  tl::expected<base::Time, ConsentError> Set(const std::string& grant, const std::string& level,
                                             std::chrono::seconds length, const std::string& token);
  // The folder's present level and expiry; ends a watch that no longer holds.
  std::pair<std::string, base::Time> Level(const std::string& grant);
  std::vector<RepoWatchRow> List();
  int EndAll(const std::string& reason);
  void Stop();

 private:
  explicit RepoWatch(RepoWatchConfig cfg) : cfg_(std::move(cfg)) {}
  void Lower(const std::string& grant, const std::string& level);
  void End(const std::string& grant, const std::string& reason);
  void Wipe(const std::string& grant);
  void Emit(const std::string& grant, const std::string& level, base::Time expires,
            const std::string& reason);
  void Audit(const std::string& actor, const std::string& grant, const std::string& outcome,
             const std::string& reason);

  struct Watch {
    std::string level;
    base::Time expires{};
    std::shared_ptr<clock::Timer> timer;
  };
  RepoWatchConfig cfg_;
  std::mutex mu_;
  std::map<std::string, Watch> watches_;
  bool stopped_ = false;
};

inline constexpr std::chrono::seconds kRepoWatchMin{60};
inline constexpr std::chrono::seconds kRepoWatchMax{86400};

}  // namespace quiv::consent
