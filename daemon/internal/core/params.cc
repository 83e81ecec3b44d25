/*
 * Turns the raw text of a call's params into a JSON object and reads typed members out of it. Of
 * refuses anything but an object, so the getters needn't check the shape again. Each getter asks
 * Member for the value, gives an empty optional if there is none, and reports a mismatch through
 * WrongType.
 */
#include "internal/core/params.h"

#include <cmath>

#include <fmt/format.h>

namespace quiv::core {

namespace {
// type_name says "number" for integers and fractions alike, so 2.5 given to Int reads "expected
// integer, got number".
tl::unexpected<base::Error> WrongType(const char* name, const char* want, const nlohmann::json& got) {
  return rpc::InvalidParams(fmt::format("{}: expected {}, got {}", name, want, got.type_name()));
}
}  // namespace

base::Result<Params> Params::Of(const std::string& raw) {
  if (raw.find_first_not_of(" \t\r\n") == std::string::npos) return Params(nlohmann::json::object());
  // With exceptions turned off, bad text comes back as a discarded value instead of a throw.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return rpc::InvalidParams("params are not JSON");
  if (!j.is_object())
    return rpc::InvalidParams(fmt::format("params: expected object, got {}", j.type_name()));
  return Params(std::move(j));
}

// The pointer leads into j_, so it is good only while this Params lives.
const nlohmann::json* Params::Member(const char* name) const {
  auto it = j_.find(name);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<std::optional<bool>> Params::Bool(const char* name) const {
  const auto* m = Member(name);
  if (!m) return std::optional<bool>();
  if (!m->is_boolean()) return WrongType(name, "boolean", *m);
  return std::optional<bool>(m->get<bool>());
}

base::Result<std::optional<std::string>> Params::String(const char* name) const {
  const auto* m = Member(name);
  if (!m) return std::optional<std::string>();
  if (!m->is_string()) return WrongType(name, "string", *m);
  return std::optional<std::string>(m->get<std::string>());
}

base::Result<std::optional<int64_t>> Params::Int(const char* name) const {
  const auto* m = Member(name);
  if (!m) return std::optional<int64_t>();
  if (m->is_number_integer()) return std::optional<int64_t>(m->get<int64_t>());
  if (m->is_number_unsigned()) {
    auto u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return WrongType(name, "integer", *m);
    return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  if (m->is_number_float()) {
    double d = m->get<double>();
    // A whole float passes, so 3.0 gives 3 and 3.5 fails. The bound keeps the cast inside int64_t,
    // which ends near 9.22e18.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18)
      return std::optional<int64_t>(static_cast<int64_t>(d));
  }
  return WrongType(name, "integer", *m);
}

base::Result<std::optional<nlohmann::json>> Params::Object(const char* name) const {
  const auto* m = Member(name);
  if (!m) return std::optional<nlohmann::json>();
  if (!m->is_object()) return WrongType(name, "object", *m);
  return std::optional<nlohmann::json>(*m);
}

}  // namespace quiv::core
