// The refusal record the server writes as an error's `data`: the contract's Problem with the same
// members and JSON form, kept here so that handlers and hooks need only the server's header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quiv::rpc {

// Each value of Problem.args is cut to this many characters when written.
inline constexpr std::size_t kMaxArgChars = 200;

struct Problem {
  std::string reason;
  std::string message;
  bool retryable = false;
  std::optional<std::int64_t> retry_after_ms;
  std::optional<nlohmann::json> quota;  // the contract's Quota record, encoded
  std::map<std::string, std::string> args;
};

// {"reason":..,"message":..,"retryable":..} plus the optional members that are set; args values are
// cut to kMaxArgChars characters and a negative retry_after_ms is written as 0.
void to_json(nlohmann::json& j, const Problem& p);
// The compact JSON of p, members in the order above.
std::string ProblemJson(const Problem& p);
// Appends the compact JSON of p to out.
void AppendProblemJson(std::string& out, const Problem& p);

}  // namespace quiv::rpc
