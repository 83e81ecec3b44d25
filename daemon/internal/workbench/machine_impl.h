// The hook machine's per-session state (not part of the package's interface).
#pragma once

#include <atomic>
#include <deque>

#include "internal/workbench/machine.h"
#include "internal/workbench/transcript.h"

namespace quiv::workbench {

struct HoldResult {
  std::string decision;  // "allow", "deny", or empty for a release
  std::string note;
};

// The one-slot queue through which a held hook call receives its answer; filled at most once.
struct HoldSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<HoldResult> value;
  bool woken = false;  // the hold's timer fired or its caller went away

  void Put(HoldResult r) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (value) return;
      value = std::move(r);
    }
    cv.notify_all();
  }
  void Wake() {
    {
      std::lock_guard<std::mutex> l(mu);
      woken = true;
    }
    cv.notify_all();
  }
  std::optional<HoldResult> Take() {
    std::lock_guard<std::mutex> l(mu);
    return value;
  }
};

struct Machine::Pending {
  Approval card;
  std::string key;
  uint64_t call_seq = 0;
  std::shared_ptr<HoldSlot> done = std::make_shared<HoldSlot>();
  bool answered = false;
  bool keyed = false;
  std::optional<ChoiceAsk> ask;  // a plan or question whose options are read from the screen
};

struct SoftPrompt {
  std::string needs;
  std::string tool;
  base::Time since{};
};

struct ToolCall {
  uint64_t seq = 0;
  std::string id, tool, key;
  base::Time at{};
};

struct GoneEv {
  std::string id, sid, reason;
};

struct Machine::Effects {
  std::vector<Approval> approvals;
  std::vector<GoneEv> gone;
  std::vector<AuditNote> audit;
  std::vector<std::pair<std::string, Item>> items;
  std::vector<std::string> read_choices;
  std::vector<std::string> watch_dialogs;
};

// One transcript follower: a chain of ticks, one step at a time; stopping it stops the next tick.
struct Machine::Follower {
  explicit Follower(std::string p) : path(std::move(p)) {}
  const std::string path;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::shared_ptr<clock::Timer> timer;  // guarded by mu
  std::unique_ptr<Tail> tail;           // touched by its steps only
  int attempts = 0;
};

struct Machine::HS {
  explicit HS(std::string s) : sid(std::move(s)) {}
  const std::string sid;
  std::mutex mu;
  std::string base, base_source, base_conf;
  bool saw_hook = false;
  int64_t cur_stamp = 0;
  bool turn_ended = false;
  base::Time stop_at{};
  int64_t base_stamp = 0;
  std::string mode;
  bool mode_seed = false;
  bool alarm = false;
  bool tainted = false;
  std::vector<std::shared_ptr<Pending>> pends;
  std::optional<SoftPrompt> soft;
  bool trust = false;
  std::vector<ToolCall> calls;
  uint64_t call_seq = 0;
  std::vector<ToolCall> finished;
  std::vector<base::Time> own_allow;
  bool turn_worked = false;
  std::optional<RunFailure> failure;
  uint64_t stop_gen = 0;
  std::string quota;
  uint64_t prompt_gen = 0;
  base::Time rebind_until{};
  std::string transcript_path;
  std::shared_ptr<Follower> tail;
  // Guards the mapper, shared by the session's followers in turn.
  mutable std::mutex map_mu;
  Mapper mapper;
  std::deque<Item> ring, fall;
  int64_t fall_seq = 0;
  base::Time last_act{};
  std::shared_ptr<clock::Timer> stall_t;
  std::atomic<int64_t> last_out{0};  // Unix nanoseconds; 0: none
  std::atomic<bool> probing{false};
  std::atomic<int64_t> last_probe{0};
  std::atomic<bool> stalled_out{false};
  bool ended = false;
};

// What a view of the state gives the record.
struct View {
  std::string state, needs, pending_id, source, conf;
};

Health HealthOf(int good, int bad);
int64_t UnixNanos(base::Time t);

}  // namespace quiv::workbench
