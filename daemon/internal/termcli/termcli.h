// quivlets: the terminal door to the workbench. It lists sessions, starts agent and shell sessions
// in the current folder and joins one by replacing itself with the terminal multiplexer's client
// command that the daemon hands back. Every effect comes in through Deps, so the logic runs against
// fakes in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "pkg/nodeapi/types.h"
#include "pkg/nodeclient/client.h"

namespace quiv::termcli {

struct Deps {
  std::function<void(std::string_view)> stdout_write;
  std::function<void(std::string_view)> stderr_write;
  std::function<base::Result<std::string>()> getwd;
  std::function<bool()> is_tty;
  // Replaces the process; returns only on failure. Called after the daemon connection is closed.
  std::function<base::Error(const std::vector<std::string>& argv, const std::vector<std::string>& env)> exec;
  std::vector<std::string> environ;
  std::string home;
  std::function<base::Result<nodeclient::Options>()> options;
};

int Run(const std::vector<std::string>& args, Deps& deps);

std::string Usage();
// Safe to print on one line: controls, C1, U+2028..U+202E and U+2066..U+2069 become "?".
std::string OneLine(std::string_view s);
// The default session name for a folder, or "" for none.
std::string DefaultName(std::string_view folder);
// The name, or the first of "<name> 2", "<name> 3", ... that no live session has.
std::string UniqueName(const std::string& name, const std::vector<nodeapi::WbSession>& sessions);
// The live session the word picks: its index, or a message.
struct SessionPick {
  std::optional<size_t> index;
  std::string message;
};
SessionPick PickSessionOf(const std::vector<nodeapi::WbSession>& live, const std::string& word);

// The same for sessions given as a parsed list (each read leniently; one of the wrong shape reads as
// an empty session): "" and the chosen session, or a message.
std::string UniqueName(const std::string& name, const nlohmann::json& sessions);
struct Pick {
  nlohmann::json session;
  std::string message;
};
Pick PickSession(const nlohmann::json& live, const std::string& word);

}  // namespace quiv::termcli
