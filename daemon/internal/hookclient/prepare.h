// Shaping a hook document to fit the local API: tool inputs and responses are digested whole and
// then trimmed, long strings shortened, and the largest unprotected members dropped until the
// document fits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quiv::hookclient {

inline constexpr size_t kToolInputBudget = 16384;
inline constexpr size_t kToolResponseBudget = 4096;
inline constexpr size_t kStringLimit = 32768;
inline constexpr size_t kDocumentBudget = 921600;  // 900 KiB of canonical payload
inline constexpr std::string_view kTrimMarker = "\n...[trimmed]...\n";

// At most `limit` bytes: head, the marker and tail, each cut at a character boundary.
std::string ShrinkString(std::string_view text, long limit);

struct Trimmed {
  nlohmann::json value;
  bool changed = false;
};
// The value unchanged when its canonical form fits `budget` bytes, else a smaller replacement.
Trimmed Trim(const nlohmann::json& value, size_t budget);

struct Prepared {
  nlohmann::json document;
  std::optional<std::string> input_sha256;
  std::optional<std::string> response_sha256;
  bool trimmed = false;
};
Prepared Prepare(const nlohmann::json& document);

// The bytes the agent reads for a decision, or nothing.
std::optional<std::string> Output(std::string_view event, std::string_view tool_name,
                                  std::string_view decision, std::string_view message,
                                  const nlohmann::json* updated_input);

}  // namespace quiv::hookclient
