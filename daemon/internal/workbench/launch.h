// The coding agent's launch line: the settings document that routes its 15 hook events through
// quivctl and sets its sandbox and permission limits, the checks that keep bypass modes off its
// command line, the script that clears credential variables, and session names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::workbench {

inline const base::Error kErrForbiddenArg = base::Error::Sentinel("workbench: forbidden claude argument");

struct HookRow {
  const char* event;
  const char* word;
  bool waited;
  int timeout_s;  // 0: none
};
const std::vector<HookRow>& HookTable();

// Every session but an auto seat gets the auto and bypass modes disabled, wherever it was started.
base::Result<std::string> BuildSettings(const std::string& quivctl, const std::string& run_dir, bool sandbox,
                                        const std::vector<std::string>& protected_places, bool seat,
                                        bool auto_mode);
std::vector<std::string> DenyReads(const std::string& run_dir,
                                   const std::vector<std::string>& protected_places);
// One line of shell that drops the scrubbed variables and execs its arguments ("$@"), which stay
// separate words: nothing from a session is ever pasted into it.
std::string ScrubScript();
std::string ArgvMode(const std::vector<std::string>& args);
base::Status CheckArgvFor(const std::vector<std::string>& args, bool auto_allowed);
bool BypassMode(std::string_view mode);
base::Status CheckSettings(std::string_view text);
base::Result<std::string> CleanName(std::string_view name);
std::string Slug(std::string_view name);
// A session id as the manager makes them (^[a-z0-9]{4,32}$): the only ids a path may be built from.
bool ValidSid(std::string_view sid);

}  // namespace quiv::workbench
