// The comms hub: the daemon's desk for the user's WhatsApp line and mailboxes as the Companion sees
// them. It runs the one WhatsApp pairing this laptop shows (door "qr" or "code") through config
// frames on the Companion link, and keeps one state of the line and the mail (comms.get, comms.state)
// with folded comms.updated nudges. It never holds a name, a number, an address or a message text
// beyond a pairing's life; the phone texts of a pairing are scrubbed from the log while it runs.
//
// Threading. One mutex guards everything, held for a whole operation, including the link's
// SendConfig, the logger and the emitter (the emitter only queues), so none of them may call back in.
// Two steps release it: the status row read and State's wait. The silence, expiry and fold timers run
// on the injected clock; the hold safety of a pairing answer runs on real time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

namespace quiv::comms {

using Duration = clock::Duration;

struct Timing {
  Duration silence{0}, expiry_grace{0}, status_wait{0}, fold{0}, first_qr{0}, later_qr{0}, hold_safety{0};
  bool AllZero() const;
};
Timing DefaultTiming();

// The Companion link as the hub uses it.
class Link {
 public:
  virtual ~Link() = default;
  virtual bool LinkSecure() = 0;
  virtual bool LinkUp() = 0;
  virtual bool NodeFeature(const std::string& name) = 0;
  virtual base::Status SendConfig(const std::string& frame) = 0;
};

struct Options {
  std::shared_ptr<clock::Clock> clock;  // default: the real clock
  std::shared_ptr<clock::Clock> real;   // the hold safety's; default: the real clock
  std::shared_ptr<logring::Logger> log;
  std::function<void(std::string_view event, std::string json)> out;  // must only queue
  std::shared_ptr<Link> link;
  Timing timing;  // all zero: the defaults
  std::function<base::Result<nodeapi::CommsState>(const base::Context&)> status_row;
  std::shared_ptr<clock::Executor> executor;  // the link-up row read; default: the shared one
};

// The status row's body as a state without `at`, or "comms: not a status".
base::Result<nodeapi::CommsState> FromStatus(std::string_view body);

class Hub : public gateway::CommsSink, public std::enable_shared_from_this<Hub> {
 public:
  static std::shared_ptr<Hub> New(Options o);
  explicit Hub(Options o);
  ~Hub() override;

  // ---- the Companion link ----
  void OnCommsFrame(const gateway::CommsFrame& f) override;
  bool CommsReply(const std::string& frame_id, bool ok) override;
  void CommsLinkUp() override;

  // ---- the Node ----
  void Reset();
  struct Started {
    nodeapi::WaPairProgress progress;  // without secrets
    std::function<void()> release;     // run after the reply; none: nothing held
  };
  base::Result<Started> PairStart(const std::string& door, const std::string& phone);
  base::Result<nodeapi::WaPairProgress> PairStatus(const std::string& flow_id);
  base::Status PairCancel(const std::string& flow_id);
  nodeapi::CommsState State(const base::Context& ctx);

 private:
  struct Flow {
    std::string id, door, state, qr, code, digits;
    clock::Time expires{};
    std::optional<nodeapi::Problem> problem;
    bool seen = false;
    int qrs = 0;
    std::string held_qr;
    clock::Time held_exp{};
    std::vector<std::string> secrets;
    std::shared_ptr<clock::Timer> silence, expiry;
    std::uint64_t sil_gen = 0;
    bool held = false;
    bool Open() const { return state == "starting" || state == "qr" || state == "code"; }
  };
  using FlowP = std::shared_ptr<Flow>;
  struct Query {
    std::string id;
    bool resolved = false;
  };
  struct Fold {
    clock::Time last{}, newest{};
    bool sent = false, pending = false;
    std::shared_ptr<clock::Timer> timer;
  };
  using Lock = std::unique_lock<std::mutex>;

  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (o_.log) o_.log->Log(level, "comms", msg, kv...);
  }
  void Emit(std::string_view event, std::string json);
  nodeapi::WaPairProgress ProgressLocked(const Flow& f, bool secrets) const;
  void ChangedLocked(const FlowP& f);
  void EndLocked(const FlowP& f, const std::string& reason);
  void CloseLocked(const FlowP& f);
  void AddSecretsLocked(const FlowP& f, const std::string& phone);
  void ArmSilenceLocked(const FlowP& f);
  void StopSilenceLocked(const FlowP& f);
  void ArmExpiryLocked(const FlowP& f);
  Started HoldLocked(const FlowP& f);
  void DeskFrameLocked(const gateway::CommsFrame& f);

  // The state.
  bool RecomputeLocked();
  void WaStatusLocked(const gateway::CommsFrame& f);
  void ConnectorLocked(const gateway::CommsFrame& f);
  void NudgeLocked(int source);
  void EmitNudgeLocked(int source);
  void ResolveLocked();
  void EmitStateLocked();
  bool Feature(const std::string& name);
  std::optional<nodeapi::CommsState> ReadStatus(const base::Context& ctx);

  Options o_;
  std::mutex mu_;
  std::condition_variable cv_;
  // The desk.
  FlowP f_;
  std::map<std::string, std::string> sent_;
  std::deque<std::string> sent_fifo_;
  // The state.
  nodeapi::CommsWa wa_;
  nodeapi::CommsMail mail_;
  bool heard_ = false, live_ = false;
  nodeapi::CommsState cur_;
  std::shared_ptr<Query> q_;
  Fold fold_[2];
  std::uint64_t gen_ = 0;
};

}  // namespace quiv::comms
