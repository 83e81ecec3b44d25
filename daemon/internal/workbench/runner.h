// Test and build runs in the agent's shell commands: which runner a command starts, the exit code its
// tool result carries, and what failed, read from the output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/workbench/records.h"

namespace quiv::workbench {

struct Runner {
  std::string name;  // such as "go test"
  std::string kind;  // "tests" or "build"
};
std::optional<Runner> DetectRunner(std::string_view command);
// The code under "exit_code", "exitCode" or "returncode" of the response, else the number after
// "Exit code" at the start of a line of the error text. A number that is not finite or does not fit
// counts as absent.
std::optional<int64_t> ExitCodeOf(const nlohmann::json& response, std::string_view error_text);
RunFailure ParseFailure(std::string_view kind, std::string_view runner, std::string_view output);
// Without control characters, trimmed, at most 100 bytes.
std::string CleanRunName(std::string_view text);
// An integer JSON number (a finite double is truncated) that fits 64 bits, else nothing.
std::optional<int64_t> JsonInt(const nlohmann::json& v);
// The member of an object, or null for a missing member or a value that is not an object.
const nlohmann::json& JsonMember(const nlohmann::json& j, const char* key);
// A string member, or empty.
std::string JsonStr(const nlohmann::json& j, const char* key);

}  // namespace quiv::workbench
