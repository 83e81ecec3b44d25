// Package-private: reading answer objects the way a strict struct decoder does, and trimming texts.
// A member that is missing or null reads as its zero value; a member of another JSON type, or a body
// that is neither an object nor null, clears `ok`. A body of JSON null decodes to an all-zero record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"

namespace quiv::apivell {

// The text without leading and trailing Unicode white space, as an owned copy: the callers trim
// temporaries.
inline std::string TrimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

class Obj {
 public:
  explicit Obj(const nlohmann::json& j) : j_(j), ok(j.is_object() || j.is_null()) {}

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
