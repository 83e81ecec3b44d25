// Reading the data of the service's frames: an object (empty when it is not one) and its string
// fields ("" when absent or not a string).
#pragma once

#include <string>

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

}  // namespace quiv::socketlink::detail
