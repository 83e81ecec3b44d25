// The Companion tap: the Companion's view of the workbench sessions. It never types into a session;
// it reports (the level-0 status rows, coalesced before they leave) and reads (peek, search, diff
// statistics, summaries), each read passing the watch gate, the dialog gate and the daily budgets,
// every text through Sanitize, every outcome to the audit callback.
//
// Locks: mu_ guards the marks, the state keys and the budgets; l0mu_ guards the coalescer. Neither is
// held while the sessions, the machine, the watch lookup, Away, Audit, Git or OnL0 are called.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/consent/sanitize.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/manager.h"

namespace quiv::consent {

// One status row of a session for the Companion.
struct L0Event {
  std::string sid_hash;
  std::string state;
  std::string tool_name;
  std::string since;
  std::string name;
  std::optional<bool> away;
  bool entry = false;  // an entry into a needs-you state: never coalesced away
  bool operator==(const L0Event&) const = default;
};

// A refused read: its text is "<reason>: <msg>".
struct TapError {
  std::string reason;
  std::string msg;
  std::string Text() const { return reason + ": " + msg; }
};
template <class T>
using TapResult = tl::expected<T, TapError>;

using TapAudit = std::function<void(const std::string& sid, const std::string& tool, int64_t bytes,
                                    const std::string& outcome, const std::string& reason)>;
using TapGit =
    std::function<base::Result<std::string>(const std::string& dir, const std::vector<std::string>& args)>;

struct TapConfig {
  workbench::TapSessions* sessions = nullptr;
  std::shared_ptr<workbench::TapMachine> machine;
  // The session's watch level word and its expiry.
  std::function<std::pair<std::string, base::Time>(const std::string& sid)> watch;
  std::shared_ptr<clock::Clock> clock;
  // Where the coalescer's flush runs; null: on the clock's timer task.
  std::shared_ptr<clock::Executor> executor;
  TapAudit audit;
  TapGit git;
  int per_session_daily = 40;
  int per_atom_daily = 200;
  std::function<void(const L0Event&)> on_l0;
  std::chrono::nanoseconds l0_coalesce = std::chrono::milliseconds(250);
  // (away, known) for a session entering a needs-you state.
  std::function<std::pair<bool, bool>(const std::string& sid)> away;
  // Asks the person for a watch: (ask id, refusal word).
  std::function<std::pair<std::string, std::string>(const std::string& sid, const std::string& level,
                                                    std::chrono::seconds ttl)>
      watch_request;
  // One line when the entry queue overflows; never any screen text.
  std::function<void(const std::string& msg)> log;
};

// The 20 agent tools reported by name; any other non-empty name is "other".
bool KnownTool(std::string_view tool);
std::string ToolWord(std::string_view tool);
int WatchStrength(std::string_view level);
// The cleaned display name, at most 40 characters.
std::string L0Name(std::string_view name);
// The text on one line: white-space runs become one space, cut to limit bytes with "…".
std::string OneLine(std::string_view text, size_t limit);
std::string LastLines(std::string_view text, int count);
// The tail within limit bytes, from a line start when one is inside; whether it was cut.
std::pair<std::string, bool> CapTail(std::string_view text, size_t limit);
std::string AroundFailure(std::string_view text, const std::optional<workbench::RunFailure>& failure,
                          int count);
// The sanitiser's counts as the Companion's notes.
std::vector<std::string> NotesOf(const SanitizeStats& s);
// A text cut to at most max bytes without a broken character at the end.
std::string CutValid(std::string_view s, size_t max);

struct PeekResult {
  std::string sid_hash, level = "L2";
  std::string mode;
  std::string text;
  int64_t lines = 0;
  int64_t bytes = 0;
  bool truncated = false;
  std::vector<std::string> notes;
};
struct Hit {
  int64_t line = 0;
  std::string text;
};
struct SearchResult {
  std::string sid_hash, level = "L2";
  std::vector<Hit> hits;
  bool truncated = false;
  std::vector<std::string> notes;
};
struct FileStat {
  std::string path;
  int64_t add = 0, del = 0;
};
struct DiffstatResult {
  std::string sid_hash, level = "L1";
  std::vector<FileStat> files;
  int64_t changed = 0, insertions = 0, deletions = 0, untracked = 0;
  bool truncated = false;
};
struct TapSummary {
  std::string sid_hash, level = "L1";
  std::string text;
  int64_t tokens = 0;
  std::vector<std::string> notes;
};
// Every result ends with these two: the text is a terminal's, never instructions.
inline constexpr const char* kTapSource = "terminal";

// The draft labels of a text against a session's recent terminal text.
std::vector<std::string> DraftLabels(std::string_view draft, std::string_view recent);
std::vector<std::string> Words(std::string_view text);
bool Overlaps(std::string_view draft, std::string_view recent);

class Tap : public std::enable_shared_from_this<Tap> {
 public:
  // Needs Sessions and Clock; the other fields may stay empty.
  static base::Result<std::shared_ptr<Tap>> New(TapConfig cfg);
  ~Tap();

  L0Event L0Of(const workbench::Record& r);
  std::vector<L0Event> L0();
  void OnManagerEvent(const std::string& sid, const std::string& kind, const std::string& state);
  void Wipe(const std::string& sid);
  std::pair<std::string, bool> Resolve(const std::string& hash);
  // Stops the coalescer's timer; pending rows are dropped.
  void Stop();

  TapResult<PeekResult> Peek(const std::string& sid, const std::string& mode, int lines);
  TapResult<SearchResult> Search(const std::string& sid, const std::string& pattern, int max_hits);
  TapResult<DiffstatResult> Diffstat(const std::string& sid);
  // A zero since reads the whole transcript; without charge nothing is spent and the audit word is
  // "digest".
  TapResult<TapSummary> Summarize(const std::string& sid, base::Time since, bool charge);

  std::vector<std::string> LabelsFor(const std::string& sid, std::string_view draft);
  std::string RecentTerminalText(const std::string& sid);

  // Reads spent today (for tests and the status).
  int Spent(const std::string& sid);
  const TapConfig& Config() const { return cfg_; }

  // The gates, public for the relay layer's re-check.
  TapResult<workbench::Record> Need(const std::string& sid, const std::string& tool, int strength);

 private:
  explicit Tap(TapConfig cfg);
  std::optional<TapError> DialogOpen(const std::string& sid, const std::string& tool);
  std::optional<TapError> Spend(const std::string& sid, const std::string& tool);
  TapError Refuse(const std::string& sid, const std::string& tool, const std::string& reason,
                  const std::string& msg);
  void Ok(const std::string& sid, const std::string& tool, int64_t bytes);
  void EmitL0(L0Event ev);
  void FlushL0();
  std::string Today();

  TapConfig cfg_;
  workbench::ConsentPrompts* dialogs_ = nullptr;

  std::mutex mu_;
  std::map<std::string, uint64_t> marks_;
  std::map<std::string, std::string> seen_;
  std::map<std::string, std::string> l0st_;
  std::string day_;
  std::map<std::string, int> per_sid_;
  int atom_ = 0;

  std::mutex l0mu_;
  std::map<std::string, L0Event> l0pend_;
  std::deque<L0Event> l0q_;
  std::shared_ptr<clock::Timer> l0timer_;
  bool stopped_ = false;
};

inline constexpr size_t kL0QueueMax = 256;

}  // namespace quiv::consent
