// Text pieces the workbench's handlers share, kept in one place so that every method tells a
// missing session in the same words and sorts a refusal's reason the same way.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "pkg/nodeapi/wire.h"

namespace quiv::families {

// A contract record as the JSON value a phone frame or a face answer carries it in.
template <class T>
nlohmann::json ShapeJson(const T& v) {
  return nlohmann::json::parse(nodeapi::Encode(v));
}

// The face is told only that the session is not there, not why.
inline constexpr const char* kNoSession = "no such session";

// Whether the reason `s` begins with `p`; the lower layers' reasons start with a fixed wording.
inline bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace quiv::families
