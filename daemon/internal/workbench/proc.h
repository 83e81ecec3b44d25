// The one way the workbench starts a program: an argument vector (never shell text), an exact
// environment, a working folder, pipes on 0 to 2 and nothing else inherited, its own process group,
// an empty signal mask and default signal dispositions. A child started under the daemon's mask would
// keep SIGINT and SIGTERM blocked for life (a tmux server outlives the daemon), and a descriptor it
// inherits would stay open for as long as the child runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"

namespace quiv::workbench {

struct ProcSpec {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on the PATH of `env`
  std::vector<std::string> env;   // exactly these NAME=value entries
  std::string dir;                // working folder; empty: the daemon's own
  bool pipe_in = false;           // standard input from a pipe, else /dev/null
  bool pipe_out = true;           // standard output to a pipe, else /dev/null
  bool err_to_out = false;        // standard error joins standard output, else /dev/null
};

struct Child {
  pid_t pid = -1;
  base::UniqueFd in;   // when pipe_in
  base::UniqueFd out;  // when pipe_out
};

base::Result<Child> Spawn(const ProcSpec& spec);

struct RunResult {
  int status = -1;  // the wait status
  bool timed_out = false;
  bool overflow = false;  // more than max_out, with kill_over: the group was killed
  std::string out;
  bool Ok() const;
  // "exit status N", "signal: killed" or "timed out", for error texts.
  std::string Describe() const;
};

inline constexpr std::size_t kMaxChildOutput = 1u << 20;

// Runs to the end or to the deadline, whichever is first; at the deadline (or when ctx ends) the
// child's whole process group is killed. Output beyond max_out is read and dropped, or with kill_over
// ends the run: the group is killed and `overflow` set.
base::Result<RunResult> Run(const ProcSpec& spec, std::chrono::milliseconds deadline,
                            const base::Context& ctx = base::Context(), std::size_t max_out = kMaxChildOutput,
                            bool kill_over = false);

// SIGKILL to the process group, then to the process. Nothing for pid <= 1.
void KillGroup(pid_t pid);

// The first PATH entry (absolute entries only) that holds an executable regular file `name`.
std::string FindOnPath(std::string_view path, std::string_view name);
bool IsExecFile(const std::string& path);

}  // namespace quiv::workbench
