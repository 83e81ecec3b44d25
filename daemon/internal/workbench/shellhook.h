// The state of tracked shells: the wrapper's prompt hooks ("preexec" before a command, "precmd" at the
// prompt) make a shell "working" or "review" with a summary of the last command; a shell whose hooks
// never arrive is judged from its output instead (working on output, review after 1.5 s of quiet).
// The state goes into the session record through the host; this engine only keeps the run state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/clock/clock.h"

namespace quiv::workbench {

class Manager;
class ShellHost;

inline const base::Error kErrNotLiveShell = base::Error::Sentinel("workbench: not a live shell session");

struct ShellHookLimits {
  size_t sessions = 4096;
  size_t parked = 64;
  size_t parked_events = 4;
  int per_second = 100;
  std::chrono::milliseconds park_for{5000};
  std::chrono::milliseconds quiet{1500};
  int64_t max_duration_ms = 604800000;
};

class ShellHooks {
 public:
  ShellHooks(ShellHost* host, std::shared_ptr<clock::Clock> clock, ShellHookLimits limits = {});
  // Stops every quiet timer and waits for one under way.
  ~ShellHooks();
  ShellHooks(const ShellHooks&) = delete;
  ShellHooks& operator=(const ShellHooks&) = delete;

  // Chains behind the manager's event callback and output tap (theirs run first).
  void Attach(Manager& m);
  base::Status Handle(const std::string& sid, const std::string& event, std::optional<int64_t> exit_code,
                      std::optional<int64_t> duration_ms, const std::string& cmd_sha);
  void NoteOutput(const std::string& sid);
  void OnManagerEvent(const std::string& sid, const std::string& kind, const std::string& state);
  void Forget(const std::string& sid);
  // Stops the timers; later output and events change nothing. Idempotent.
  void Close();
  // Sessions tracked and sessions parked (for tests).
  std::pair<size_t, size_t> Counts() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quiv::workbench
