// The link's own asks for peers' public keys: one ask in flight per atom (later callers wait for
// it), retries with jittered back-off, and a bounded cache of answers and of "no key" for a while.
// Its lock guards the cache and the asks in flight only; no collaborator runs under it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/socketlink/link.h"

namespace quiv::socketlink::detail {

// The link's defaults. A key the service gave is kept for the ttl (a missing key for the longest
// back-off); an ask waits up to the jitter before it goes, and a failed one is tried again up to the
// retries, after a back-off doubling from the least to the longest, each grown by up to half.
inline constexpr Duration kKeyAskTtl = std::chrono::seconds(600);
inline constexpr Duration kKeyAskJitter = std::chrono::milliseconds(250);
inline constexpr Duration kKeyAskBackoffMin = std::chrono::seconds(1);
inline constexpr Duration kKeyAskBackoffMax = std::chrono::seconds(30);
inline constexpr int kKeyAskRetries = 4;
// The share of a retry's wait added at random.
inline constexpr double kKeyAskSpread = 0.5;

struct KeyAsksConfig {
  std::shared_ptr<clock::Clock> clock;  // the waits between tries, and the cache's ages
  std::shared_ptr<clock::Clock> mono;   // the wait for another caller's ask
  std::function<double()> rand;
  Timing timing;
  // One ask over the socket: the service's reply, or why none came.
  std::function<base::Result<Frame>(const base::Context&, const std::string& atom)> request;
  std::function<void(const std::string& atom)> gave_up;
};

class KeyAsks : public std::enable_shared_from_this<KeyAsks> {
 public:
  explicit KeyAsks(KeyAsksConfig cfg) : cfg_(std::move(cfg)) {}

  base::Result<PublicKeyAnswer> PublicKey(const base::Context& ctx, const std::string& atom);
  // Whether an answer for the atom is cached: PublicKey would answer without a request.
  bool Cached(const std::string& atom);

 private:
  struct Entry {
    base::Result<PublicKeyAnswer> result = base::Fail(kErrNoKey);
    Time until{};
  };
  struct Call {
    bool done = false;
    base::Result<PublicKeyAnswer> result = base::Fail(kErrNoKey);
  };

  base::Result<PublicKeyAnswer> Ask(const base::Context& ctx, const std::string& atom);
  bool Pause(const base::Context& ctx, Duration d);
  void CacheLocked(const std::string& atom, Entry e);

  KeyAsksConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> cache_;
  std::deque<std::string> order_;
  std::map<std::string, std::shared_ptr<Call>> inflight_;
};

}  // namespace quiv::socketlink::detail
