// Package-private: reading answer objects the way a strict struct decoder does. A member that is
// missing or null reads as its zero value; a member of another JSON type, or a body that is not an
// object, clears `ok`.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quiv::apivell {

class Obj {
 public:
  explicit Obj(const nlohmann::json& j) : j_(j), ok(j.is_object()) {}

  std::string Str(const char* key) {
    const auto* v = Find(key);
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    ok = false;
    return "";
  }
  bool Bool(const char* key) {
    const auto* v = Find(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    ok = false;
    return false;
  }
  std::int64_t Int(const char* key) {
    const auto* v = Find(key);
    if (!v) return 0;
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
      return v->get<std::int64_t>();
    }
    ok = false;
    return 0;
  }
  // The member when it is an object; null when missing or null; clears ok for another type.
  const nlohmann::json* Object(const char* key) {
    const auto* v = Find(key);
    if (!v) return nullptr;
    if (v->is_object()) return v;
    ok = false;
    return nullptr;
  }
  // Whether the member is present and not null.
  bool Has(const char* key) { return Find(key) != nullptr; }

 private:
  const nlohmann::json* Find(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const nlohmann::json& j_;

 public:
  bool ok;
};

}  // namespace quiv::apivell
