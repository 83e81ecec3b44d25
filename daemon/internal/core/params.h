// Reading a call's params as the server's decoder does: empty params are {}, unknown members are
// ignored, and a member of the wrong type is -32602 "invalid params: ...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/rpc/error.h"

namespace quiv::core {

class Params {
 public:
  static base::Result<Params> Of(const std::string& raw);

  // Each answers nullopt when the member is absent or null, and fails when it has another type.
  base::Result<std::optional<bool>> Bool(const char* name) const;
  base::Result<std::optional<std::string>> String(const char* name) const;
  base::Result<std::optional<int64_t>> Int(const char* name) const;
  base::Result<std::optional<nlohmann::json>> Object(const char* name) const;

  const nlohmann::json& Json() const { return j_; }

 private:
  explicit Params(nlohmann::json j) : j_(std::move(j)) {}
  const nlohmann::json* Member(const char* name) const;
  nlohmann::json j_;
};

}  // namespace quiv::core
