// Reading the data of the service's frames: an object (empty when it is not one), its string
// fields ("" when absent or not a string) and whole numbers written as text.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quiv::socketlink::detail {

inline nlohmann::json ParseData(const std::string& data) {
  if (data.empty()) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

inline std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The whole of s as a decimal integer; nothing when it is empty or anything is left over.
inline std::optional<std::int64_t> Int(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace quiv::socketlink::detail
