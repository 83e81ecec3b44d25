// One transcript item: a row of the agent's transcript or an item built from a hook event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"

namespace quiv::workbench {

struct Todo {
  std::string content, status;
};

struct Item {
  int64_t seq = 0;
  std::string uuid;
  std::string kind;  // "message", "turn_end", "tool_proposed", "tool_result", "notice", ...
  std::string role;  // "user" or "assistant"
  std::string text;
  std::string tool;
  std::string tool_use_id;
  std::string summary;
  bool is_error = false;
  std::vector<Todo> todos;
  std::string media_type;
  int64_t bytes = 0;
  bool sidechain = false;
  std::string from;  // "transcript" or "hook"
  base::Time at{};
};

// Every key but "seq", "kind" and "at" is left out when empty.
void to_json(nlohmann::json& j, const Item& it);

}  // namespace quiv::workbench
