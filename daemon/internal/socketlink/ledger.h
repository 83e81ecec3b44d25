// The receive pipeline's memory: the message ids seen (saved now and then, so a restart does not
// announce them again), the state each pulse was last announced in, the pulses that did not open
// and wait for a retry, and the acks owed to the service, written in batches after a short delay.
// One lock guards these; the seen store, the ack write and the activity note run outside it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/socketlink/bounded.h"
#include "internal/socketlink/link.h"

namespace quiv::socketlink::detail {

// The link's default wait for more acks to go out together.
inline constexpr Duration kAckDelay = std::chrono::milliseconds(50);

struct LedgerConfig {
  std::shared_ptr<clock::Clock> clock;  // the ack delay and the seen save
  std::shared_ptr<SeenStore> seen;      // may be null: nothing is saved
  Duration ack_delay{0};                // 0: every ack is written at once
  // Writes an ack frame on the session that is up; nullopt when none is (the acks taken are dropped).
  std::function<std::optional<base::Status>(const std::string& frame)> write;
  std::function<void()> activity;
  std::function<void(const base::Error&)> ack_failed;
};

class Ledger : public std::enable_shared_from_this<Ledger> {
 public:
  explicit Ledger(LedgerConfig cfg) : cfg_(std::move(cfg)) {}

  bool Seen(const std::string& id);
  // Marks the id seen; a save follows within two seconds.
  void MarkSeen(const std::string& id);
  void FlushSeen();
  // Reads the saved ids once.
  void LoadSeen();

  // Whether the pulse was already announced in this state: it stays pending, not announced again.
  bool Repeat(const Pulse& p, const std::string& state);
  // After the announce: records its state; true when the pulse opened and leaves the pending set.
  bool Announced(const Pulse& p, const std::string& state);
  std::vector<Pulse> Pending();
  std::size_t PendingCount();

  void QueueAck(const std::string& id);
  void FlushAcks();
  // The session ended: the acks owed on it are dropped.
  void DropAcks();
  bool AcksOwed();

 private:
  LedgerConfig cfg_;
  std::mutex mu_;
  Bounded<std::string, bool> seen_;
  bool seen_save_ = false, seen_loaded_ = false;
  Bounded<std::string, std::string> announced_;
  Bounded<std::string, Pulse> pending_;
  std::deque<std::string> acks_;
  std::shared_ptr<clock::Timer> ack_timer_;
};

}  // namespace quiv::socketlink::detail
