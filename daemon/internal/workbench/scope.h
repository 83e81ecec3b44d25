// Each session's tmux server in a scope unit of its own when the daemon runs as a user unit: a stop or
// restart of the daemon's unit (an update does both) then leaves the sessions running, where a server
// in the unit's own cgroup would be killed with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quiv::workbench {

// The unit of this process in the user manager (sd_pid_get_user_unit), or "" outside one.
std::string OwnUserUnit();

// The systemd-run to start tmux servers with: found on `path_env` when `own_unit` is the daemon's
// unit (`label` + ".service", or its test build's `label` + ".test.service"), else "" (tmux starts
// as the daemon's child).
std::string ScopeRunner(std::string_view own_unit, std::string_view label, const char* path_env);

// `s` as a unit name may hold it, by systemd-escape's rules: letters, digits, ':', '_' and '.' (not
// first) stay, '/' becomes '-', every other byte "\xNN".
std::string UnitEscape(std::string_view s);

// The argv that runs `argv` in the scope "quivlets-wb-<sid escaped>.scope"; `argv` itself when
// `runner` is empty.
std::vector<std::string> ScopedArgv(const std::string& runner, const std::string& sid,
                                    const std::vector<std::string>& argv);

}  // namespace quiv::workbench
