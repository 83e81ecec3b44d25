// The generated start-up files of a tracked shell: the user's own files run first, unchanged, then two
// prompt hooks report each command to the daemon through `quivctl shellhook`. Nothing from outside is
// written into the files: the session id and the path of quivctl reach the shell only as environment
// assignments, and the breaker is a number the manager chose.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quiv::workbench {

struct ShellWrap {
  std::vector<std::string> env;   // NAME=value, to go before the command line
  std::vector<std::string> argv;  // the shell's command line
  std::string dir;                // the wrapper folder
};

// The wrapper folder of a session: "shellrc/<sid>" under run_dir, for an id of the session id pattern
// only (empty otherwise), so that no id can name a folder outside.
std::string ShellWrapDir(const std::string& run_dir, const std::string& sid);
// Writes the wrapper for `shell` (zsh or bash) under run_dir; breaker_ms <= 0 means 600.
base::Result<ShellWrap> WrapShell(const std::string& run_dir, const std::string& shell,
                                  const std::string& sid, const std::string& quivctl, int breaker_ms);
// Removes a session's wrapper folder; nothing for an id outside the pattern.
void RemoveShellWrap(const std::string& run_dir, const std::string& sid);

}  // namespace quiv::workbench
