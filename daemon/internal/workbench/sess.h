// One session's live state inside the manager (not part of the package's interface).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/clock/clock.h"
#include "internal/workbench/control.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/ring.h"

namespace quiv::workbench {

struct Manager::Sess {
  std::mutex mu;
  Record rec;
  std::shared_ptr<Control> ctl;
  std::shared_ptr<Ring> ring;
  std::string pane;
  // Whether the pane is in a mode (copy mode and the like): 1 yes, 0 no, -1 not known since tmux said
  // it changed. mode_gen counts those notices, so that an answer older than one is not kept.
  int in_mode = -1;
  uint64_t mode_gen = 0;
  bool stopping = false;
  bool detaching = false;
  std::shared_ptr<clock::Timer> watch;
  // Each attach gets a new generation; a poll of an older one stops (the quit signal).
  uint64_t gen = 0;
  std::shared_ptr<clock::Timer> poll;
  // A poll chain of this generation runs (a timer armed or a tick under way).
  bool ticking = false;
  // The pane's process handle and its watch on the reader: while nobody reads the session's output
  // the handle's end, not a ticker, brings the check. -1 when none could be had (the ticker always).
  int pidfd = -1;
  uint64_t pid_watch = 0;
  // The handle reported the end: the checks go on until the pane reads dead, the first few soon
  // (tmux marks the pane dead only after it has reaped the process).
  bool pane_gone = false;
  int quick = 0;
  std::map<uint64_t, std::function<void(std::string_view)>> subs;
  uint64_t next_sub = 0;
  std::optional<base::Time> last_output;
  // When this daemon started it; unknown for a session taken back at recovery.
  std::optional<base::Time> started;
  std::shared_ptr<clock::Timer> settle;
  base::Time settle_armed{};
};

// tmux 3.3 on a loaded machine now and then misses the signal of its pane's process ending: the pane
// reads dead, the process stays a zombie and its status is never recorded. Another SIGCHLD makes the
// server reap it then (a spare one is harmless: its handler reaps what is there and returns).
void NudgeReap(int64_t server_pid);

}  // namespace quiv::workbench
