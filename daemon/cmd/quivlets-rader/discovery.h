// Finding what ships beside the daemon's program, and the environment handed to workbench sessions.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace quiv::browserhand {
struct ControllerConfig;
}

namespace quiv::rader {

// The daemon's own program path as the system knows it (/proc/self/exe on Linux, the loader's path on
// macOS), never argv[0], which the starter chooses. Empty when it cannot be known.
std::string ProgramPath();

// quivctl in the folder of the program path with its links resolved: used when it is there, is not a
// folder and has an execute bit; else empty.
std::string FindQuivctl(const std::string& program_path);

// The variable's value when set and not empty, else the fallback.
std::string EnvOr(const char* name, const std::string& fallback,
                  const std::function<std::optional<std::string>(const char*)>& lookup);

// TMPDIR, XDG_RUNTIME_DIR and XDG_CONFIG_HOME with the daemon's own values, each only when set and not
// empty, so that quivctl inside a session resolves the daemon's socket folder.
std::map<std::string, std::string> HookEnv(
    const std::function<std::optional<std::string>(const char*)>& lookup);

// The browser hand's settings when the Chrome finder sees Chrome or Chromium for this home folder:
// the config folder as its state folder and the program found; null when none is found.
std::shared_ptr<browserhand::ControllerConfig> BrowserConfig(const std::string& home,
                                                             const std::string& config_dir);

// "host=address" pairs separated by commas or white space; a pair without "=" or with an empty side
// is an error.
base::Result<std::map<std::string, std::string>> ParseResolvePairs(const std::string& text);

// The test build's idle reader: the file holds whole seconds of input idle time (surrounding white
// space allowed), read anew at each call; an unreadable file or other text is the reader's error.
base::Result<std::chrono::nanoseconds> ReadRigIdle(const std::string& path);

// The process environment as a lookup.
std::optional<std::string> GetEnv(const char* name);

}  // namespace quiv::rader
