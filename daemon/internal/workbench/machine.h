// The hook machine: for every workbench session, what the coding agent's hook events and the
// session's terminal output say about the agent (working, waiting for the user, done), its open
// prompt cards, its permission mode and tool calls, written into the session record through the
// manager's Host operations. A permission request may be held open while the user is away until an
// answer (Approve, Deny), a release, the hold timeout or the hook client's hang-up.
//
// Locks: one per session, then the machine lock (never the reverse); the host's operations take the
// manager's locks under a session lock. No callback of the configuration runs under any lock: each
// call collects its effects and delivers them after unlocking. Background work (the reaction to a
// session's end, the trust probe, the clean-tree check) runs on the injected executor, timers on the
// injected clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/workbench/choices.h"
#include "internal/workbench/item.h"
#include "internal/workbench/manager.h"

namespace quiv::workbench {

inline const base::Error kErrNoClaudeSession =
    base::Error::Sentinel("workbench: no session for that Claude session id");
inline const base::Error kErrNoPending = base::Error::Sentinel("workbench: no such pending prompt");
inline const base::Error kErrNotHeld = base::Error::Sentinel(
    "workbench: that prompt is not held by a hook; answer it with the terminal's own keys");
inline const base::Error kErrWrongDigest =
    base::Error::Sentinel("workbench: the answer is not for what is held");

// The 15 hook events the machine accepts.
bool IsHookEvent(std::string_view name);

// A prompt card.
struct Approval {
  std::string pending_id;
  std::string sid;
  std::string needs;  // "permission", "plan" or "question"
  std::string tool_name;
  std::string preview;
  int64_t preview_len = 0;
  int64_t more = 0;
  std::string digest;
  base::Time since{};
  base::Time expires_at{};
  bool sandbox_off = false;
  bool held = false;
  bool for_phone = false;
  std::string title;
  std::vector<Choice> choices;
  std::string choices_digest;
};

struct AuditNote {
  base::Time at{};
  std::string sid;
  std::string event;  // "card" or "answered"
  bool approved_elsewhere = false;
  std::string by;
};

struct Health {
  std::string state;  // "none", "ok" or "unknown_schema"
  int good = 0;
  int bad = 0;
  std::string why;
};

struct HookReply {
  std::string decision;  // "", "allow", "deny" or "block"
  std::string message;
  std::optional<nlohmann::json> updated_input;
};

struct MachineConfig {
  // Always set by the constructor.
  Host* host = nullptr;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::function<std::string()> new_id;
  std::function<bool(const std::string& sid)> away;
  std::function<bool(const std::string& sid)> auto_seat;
  // Cut to 565 s: the hold ends before the hook client (568 s) and the agent (570 s) give up.
  std::chrono::nanoseconds hold_timeout{0};
  std::chrono::nanoseconds choice_read{0};
  std::chrono::nanoseconds choice_poll{0};
  std::chrono::nanoseconds dialog_poll{0};
  std::chrono::nanoseconds dialog_grace{0};
  std::chrono::nanoseconds stall_after{0};
  std::chrono::nanoseconds tail_poll{0};
  // The transcript follower's ticker: the system clock unless a test drives it.
  std::shared_ptr<clock::Clock> tail_clock;
  std::vector<std::string> transcript_roots;
  // Whether a working tree is clean; an error keeps "review". Unset: the safe git runner's status check.
  std::function<base::Result<bool>(const std::string& dir)> git_clean;
  // Drops the git runner's remembered failure for a folder when its session shuts down. Unset:
  // ForgetGitFolder.
  std::function<void(const std::string& dir)> forget_git;
  std::function<void(const Approval&)> on_needs_you;
  std::function<void(const std::string& pending_id, const std::string& sid, const std::string& reason)>
      on_gone;
  std::function<void(const AuditNote&)> on_audit;
  std::function<void(const std::string& sid, const Item&)> on_item;
};

// What the workbench consent asks of the machine about open prompts.
class ConsentPrompts {
 public:
  virtual ~ConsentPrompts() = default;
  virtual void AckAlarm(const std::string& sid) = 0;
  virtual base::Status Approve(const std::string& pending_id, const std::string& digest,
                               const std::string& by) = 0;
  // The digest of the options on the screen now, when they can be read.
  virtual std::pair<std::string, bool> ChoicesNow(const std::string& pending_id) = 0;
  virtual base::Status Deny(const std::string& pending_id, const std::string& note,
                            const std::string& by) = 0;
  virtual bool DialogShowing(const std::string& sid) = 0;
  virtual void ExpectCompanionText(const std::string& sid, const std::string& text) = 0;
  virtual std::string Mode(const std::string& sid) const = 0;
  virtual std::pair<Approval, bool> PendingByID(const std::string& pending_id) const = 0;
  virtual std::vector<Approval> PendingPrompts(const std::string& sid) const = 0;
  virtual uint64_t PromptGen(const std::string& sid) const = 0;
  virtual void RefreshChoices(const std::string& pending_id) = 0;
  virtual int ReleaseHolds(const std::string& reason) = 0;
  // Claims an open card, not held, for an answer by keys; at most once.
  virtual bool TakeDialog(const std::string& pending_id) = 0;
  virtual bool TypingPaused(const std::string& sid) const = 0;
};

// What the Companion tap asks of the machine.
class TapMachine {
 public:
  virtual ~TapMachine() = default;
  virtual std::string CurrentTool(const std::string& sid) const = 0;
  virtual void Feed(const std::string& sid, const Item& item) = 0;
  virtual std::pair<std::vector<Item>, Health> Items(const std::string& sid) const = 0;
};

class Machine final : public ConsentPrompts, public TapMachine, public std::enable_shared_from_this<Machine> {
 public:
  // A machine over any host; nothing is hooked into it.
  static std::shared_ptr<Machine> New(Host* host, MachineConfig cfg);
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // One hook event. The only error that names a cause is kErrNoClaudeSession.
  base::Result<HookReply> Handle(const base::Context& ctx, const std::string& hook,
                                 const std::string& claude_id, const nlohmann::json& payload,
                                 const std::string& input_digest, const std::string& response_digest,
                                 bool trimmed);

  void AckAlarm(const std::string& sid) override;
  base::Status Approve(const std::string& pending_id, const std::string& digest,
                       const std::string& by) override;
  std::pair<std::string, bool> ChoicesNow(const std::string& pending_id) override;
  base::Status Deny(const std::string& pending_id, const std::string& note, const std::string& by) override;
  bool DialogShowing(const std::string& sid) override;
  void ExpectCompanionText(const std::string& sid, const std::string& text) override;
  std::string Mode(const std::string& sid) const override;
  std::pair<Approval, bool> PendingByID(const std::string& pending_id) const override;
  std::vector<Approval> PendingPrompts(const std::string& sid) const override;
  uint64_t PromptGen(const std::string& sid) const override;
  void RefreshChoices(const std::string& pending_id) override;
  int ReleaseHolds(const std::string& reason) override;
  bool TakeDialog(const std::string& pending_id) override;
  bool TypingPaused(const std::string& sid) const override;

  std::string CurrentTool(const std::string& sid) const override;
  void Feed(const std::string& sid, const Item& item) override;
  std::pair<std::vector<Item>, Health> Items(const std::string& sid) const override;

  int AnyPending() const;
  void SeedMode(const std::string& sid, const std::string& mode);
  int SeedRecovered(const std::vector<Record>& records);
  // The output tap: for every output chunk of any session.
  void NoteOutput(const std::string& sid);
  void ProbeTrust(const std::string& sid);
  // Called after the Node's own handler for every session event of the manager.
  void OnManagerEvent(const Event& e);
  // Every hold returns without a decision, every card is reported gone; waits for the machine's
  // tasks under way. Later hooks get an empty reply.
  void Close();

  // Internal state, shared with the handlers' translation unit.
  struct HS;
  struct Pending;
  struct Effects;
  struct Follower;

 private:
  explicit Machine(MachineConfig cfg);

  std::shared_ptr<HS> Session(const std::string& sid);
  std::shared_ptr<HS> Peek(const std::string& sid) const;
  std::vector<std::shared_ptr<HS>> All() const;
  std::pair<std::shared_ptr<HS>, std::shared_ptr<Pending>> FindPending(const std::string& pending_id) const;
  std::pair<std::shared_ptr<HS>, bool> Resolve(const std::string& hook, const std::string& claude_id,
                                               const nlohmann::json& payload);
  base::Status Answer(const std::string& pending_id, const std::string& digest, bool check,
                      const std::string& decision, const std::string& note, const std::string& by);
  void Recompute(HS& h);
  void RecomputeTrust(HS& h);
  void ArmStall(HS& h);
  void CheckStall(const std::shared_ptr<HS>& h);
  void Shutdown(HS& h, Effects& fx, const std::string& reason);
  void Flush(Effects& fx);
  void MaybeProbeTrust(const std::shared_ptr<HS>& h);
  bool TakeExpect(const std::string& sid, const std::string& text);
  // Runs fn on the executor, counted so that Close can wait for it; nothing once closed.
  void Go(std::function<void()> fn);
  bool Enter();
  void Leave();

  // Handlers (hooks.cc), with the session's lock held.
  HookReply OnPrompt(HS& h, const nlohmann::json& payload, bool stale, Effects& fx);
  void OnStop(HS& h, bool stale, Effects& fx);
  void OnNotification(HS& h, const nlohmann::json& payload, bool stale, base::Time now);
  void OnSessionEnd(HS& h, const nlohmann::json& payload, base::Time now, Effects& fx);
  void OnPreToolUse(HS& h, const nlohmann::json& payload, bool late, base::Time now);
  std::shared_ptr<Pending> OnPermissionRequest(HS& h, const nlohmann::json& payload,
                                               const std::string& input_digest, bool held, base::Time now,
                                               Effects& fx);
  void OnPost(HS& h, const nlohmann::json& payload, bool late, bool failure, Effects& fx);
  void OnDenied(HS& h, const nlohmann::json& payload, bool late, Effects& fx);
  bool TakeFinished(HS& h, const std::string& tool, const std::string& key, base::Time now);
  bool FinishCall(HS& h, const nlohmann::json& payload, Effects& fx);
  void FallbackItem(HS& h, const std::string& hook, const nlohmann::json& payload, base::Time now,
                    Effects& fx);
  HookReply WaitHold(const std::shared_ptr<HS>& h, const std::shared_ptr<Pending>& p);
  void StartCleanCheck(const std::shared_ptr<HS>& h, const std::string& dir, uint64_t gen);

  // The transcript follower (follow.cc).
  void StartTail(const std::shared_ptr<HS>& h, const std::string& path);
  void StopTail(HS& h);
  void ArmTick(const std::shared_ptr<HS>& h, const std::shared_ptr<Follower>& f);
  void TailStep(const std::shared_ptr<HS>& h, const std::shared_ptr<Follower>& f);
  void NoticeAllowed(HS& h, const Item& it, Effects& fx);
  // The screen readers (screen.cc).
  void StartScreenTasks(const std::shared_ptr<HS>& h, const std::vector<std::string>& reads,
                        const std::vector<std::string>& watches);
  void ReadChoicesStep(const std::shared_ptr<HS>& h, const std::string& pending_id, base::Time deadline);
  void StartWatch(const std::shared_ptr<HS>& h, const std::string& pending_id);
  void WatchStep(const std::shared_ptr<HS>& h, const std::string& pending_id, base::Time start, bool seen,
                 int misses);
  // Runs fn on the executor once d has passed on the machine's clock; nothing once closed.
  void Later(std::chrono::nanoseconds d, std::function<void()> fn);
  // Like Go, but counted only once it runs: Close waits for a step under way, not for one still
  // queued (which then does nothing).
  void Spawn(std::function<void()> fn);

  MachineConfig cfg_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<HS>> by_sid_;
  std::map<std::string, std::shared_ptr<HS>> by_claude_;
  struct Expectation {
    std::string sum;
    base::Time exp{};
  };
  std::map<std::string, std::vector<Expectation>> expect_;
  bool closed_ = false;
  std::mutex task_mu_;
  std::condition_variable task_cv_;
  int tasks_ = 0;
};

// Builds the machine over the manager and hooks it in: its events after the ones already there, its
// output tap after the taps already there. The manager must outlive the machine's Close.
std::shared_ptr<Machine> NewMachine(Manager& manager, MachineConfig cfg);

}  // namespace quiv::workbench
