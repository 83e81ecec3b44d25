// Read asks: the Companion asks for a watch; every drive phone gets the ask, and the person grants
// it (a signed "read.grant" with the chip's signature), denies it, or lets it lapse. At most 16 asks
// wait, each for 10 minutes; a denial keeps the session's next asks out for 5 minutes. A phone may
// stop a read that a phone granted.
//
// Locks: mu_ guards asks_, order_ and cool_; no frame, row or callback while it is held.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/consent/consent.h"

namespace quiv::consent {

struct ReadAsk {
  std::string id, sid, level;
  std::chrono::seconds ttl{0};
  base::Time created{};
};

inline constexpr size_t kMaxAsks = 16;
inline constexpr std::chrono::seconds kAskLife{600};
inline constexpr std::chrono::seconds kAskCool{300};

struct ReadAsksConfig {
  std::shared_ptr<clock::Clock> clock;
  std::function<std::string()> new_id;
  std::weak_ptr<Consent> consent;
  workbench::ConsentSessions* sessions = nullptr;
  // To the ready drive phones (all, or only `device`'s); gives how many took it.
  std::function<int(const nlohmann::json& frame, const std::string& device)> send;
};

class ReadAsks {
 public:
  explicit ReadAsks(ReadAsksConfig cfg);
  // (ask id, refusal); both empty: nothing was asked.
  std::pair<std::string, std::string> Request(const std::string& sid, const std::string& level,
                                              std::chrono::seconds length);
  void PushTo(const std::string& device);
  int Drop(const std::string& sid, const std::string& reason);
  // A session that ended, crashed or was removed: its asks are withdrawn ("unknown_session") and
  // its cool-down forgotten.
  int SessionGone(const std::string& sid);
  std::vector<ReadAsk> Pending();
  void OnGrant(const std::shared_ptr<ConsentPhone>& ph, const std::string& body);
  void OnDeny(const std::shared_ptr<ConsentPhone>& ph, const std::string& body);
  void OnStop(const std::shared_ptr<ConsentPhone>& ph, const std::string& body);

 private:
  std::vector<std::string> PurgeLocked(base::Time now);
  void Gone(const std::vector<std::string>& ids, const std::string& reason);
  nlohmann::json Frame(const ReadAsk& a, const workbench::Record& rec);
  std::optional<ReadAsk> Take(const std::string& id);

  ReadAsksConfig cfg_;
  std::mutex mu_;
  std::map<std::string, ReadAsk> asks_;
  std::deque<std::string> order_;
  std::map<std::string, base::Time> cool_;
};

}  // namespace quiv::consent
