// The drafts hub: the drafts a Companion turn proposes (an email, a WhatsApp message, or a thought to
// a friend), shown to local clients through drafts.list and the draft.* events, and carried back to
// the Companion as config frames when the user edits, rephrases, blesses or discards them. Every send
// and rewrite is followed to its outcome with a time-out. A thought draft is not sent by the
// Companion: after a claim the node seals and sends it itself through the direct-message engine,
// waits for it to settle and reports the outcome back.
//
// Threading. One lock (`mu_`) guards the table and every record; every step that emits, sends or calls
// out releases it first and re-finds the record afterwards, acting only when the record under the id
// is the same one (and, for an operation, its frame id still matches). The event lock (`omu_`) is
// taken alone and held while the emit callback runs, so events leave in the order emitted and a hold's
// queue goes out before any later event. Timers run on the injected clock, except the 2 s self-release
// of a hold, which runs on real time. The release of a thought draft runs on the injected executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/gateway/manager.h"
#include "internal/logring/logger.h"
#include "pkg/nodeapi/types.h"

namespace quiv::drafts {

using Duration = clock::Duration;

// What the hub hands the node's release of a thought draft.
struct Release {
  std::string client_id;  // the draft id: the settlement comes back under it
  std::string peer_id;    // the friend's atom id
  std::string text;       // the draft's current body
};
struct ReleaseResult {
  std::string state;  // "sending", "queued" or "sent"
  std::string message_id;
};

struct Config {
  std::shared_ptr<clock::Clock> clock;  // default: the real clock
  // The hold safety's clock; default: the real clock (a hold never waits for the skewable one).
  std::shared_ptr<clock::Clock> real;
  std::shared_ptr<logring::Logger> log;
  // A local API event with its data as the contract's JSON; must not block or call back.
  std::function<void(std::string_view event, std::string json)> emit;
  // Writes one encoded config frame on the Companion link.
  std::function<base::Status(const std::string& frame)> send;
  std::function<void()> changed;
  std::function<void(const nodeapi::Draft& draft, bool mine)> on_new;
  std::function<base::Result<ReleaseResult>(const base::Context&, const Release&)> release;
  std::function<bool()> quivlets_on;
  std::function<std::string()> new_id;        // default: NewUUID
  std::shared_ptr<clock::Executor> executor;  // the release tasks; default: the shared one
};

// 16 random bytes as a version 4, variant 1 UUID in lower-case hexadecimal, 8-4-4-4-12.
std::string NewUUID();

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  static std::shared_ptr<Hub> New(Config cfg);
  explicit Hub(Config cfg);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // ---- from the Companion link ----
  void NewDraft(const gateway::RawDraft& raw);
  void Result(const std::string& type, const std::string& frame_id, const std::string& data);
  void TurnEnded(const std::string& turn_id);

  // ---- the local API ----
  std::vector<nodeapi::Draft> List();
  base::Result<nodeapi::Draft> Edit(const std::string& draft_id, const std::string& body);
  base::Status Rephrase(const std::string& draft_id, const std::string& instruction);
  base::Status BlessWith(const std::string& draft_id, const std::string& body, const std::string& gesture,
                         std::optional<std::int64_t> held_ms, const std::string& from_account_id,
                         const std::string& to_address);
  base::Status Discard(const std::string& draft_id);

  // ---- the node and the notifier ----
  bool Live(const std::string& draft_id);
  // Holds the events back until the returned release runs (once) or 2 s of real time have passed.
  std::function<void()> Hold();
  void Clear();
  // The direct-message engine settled a message sent with that client id.
  void Settled(const std::string& client_id, const std::string& message_id, bool ok);
  // The number of drafts held, without the lock.
  int Count() const { return count_.load(); }

 private:
  enum class Op { kNone, kSend, kRephrase };
  enum class Stage { kNone, kClaimSent, kReleasing, kReleased };
  struct Settle {
    std::string message_id;
    bool ok = false;
  };
  struct Rec {
    nodeapi::Draft d;
    std::string jid, to_email, turn_id, recipient_id;
    bool mine = false;
    Op op = Op::kNone;
    std::string op_frame;
    std::shared_ptr<clock::Timer> timer, life;
    bool timed_out = false, turn_over = false, blessed_any = false;
    Stage stage = Stage::kNone;
    bool rel_pending = false;
    std::optional<Settle> early;
  };
  using RecP = std::shared_ptr<Rec>;
  struct Ev {
    std::string name, data;
  };
  using Lock = std::unique_lock<std::mutex>;

  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (cfg_.log) cfg_.log->Log(level, "drafts", msg, kv...);
  }
  std::string NewID();
  void Emit(std::string name, std::string data);
  void Changed();
  RecP Find(const std::string& id);
  void RemoveLocked(const RecP& r);
  void ArmLife(const RecP& r);
  void Expire(const std::string& id, const RecP& r);
  nodeapi::Draft Copy(const Rec& r) const;

  // Outcomes.
  void SentStep(const std::string& draft_id);
  void SendFailedStep(const std::string& draft_id, const std::string& reason);
  void Watchdog(const RecP& r, const std::string& frame);
  void RephraseTimeout(const RecP& r, const std::string& frame);
  void Rewritten(const std::string& draft_id, const std::string& body, std::vector<std::string> reads);
  void RewriteFailed(const RecP& r, Lock& l, const std::string& message);
  void ConfigError(const std::string& frame_id);
  // The fail step: entered with the lock held, leaves it released.
  void FailLocked(const RecP& r, Lock& l, nodeapi::Problem p);

  // Thought drafts.
  void ClaimResult(const std::string& draft_id, bool granted);
  void RunRelease(const RecP& r, Release rel);
  void Finish(const RecP& r, const std::string& message_id, bool ok);
  void Report(const std::string& draft_id, const std::string& recipient_id, const std::string& status,
              const std::string& message_id, const std::string& text);
  void SentElsewhere(const std::string& draft_id);

  void Unhold();

  Config cfg_;
  std::mutex mu_;
  std::vector<RecP> list_;
  std::map<std::string, RecP> by_id_;
  std::map<std::string, std::string> frame_;  // config-frame id -> draft id
  std::set<std::string> seen_;
  std::deque<std::string> fifo_;
  std::atomic<int> count_{0};

  std::mutex omu_;
  int holds_ = 0;
  std::vector<Ev> pend_;
};

}  // namespace quiv::drafts
