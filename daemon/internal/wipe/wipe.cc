#include "internal/wipe/wipe.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"

namespace quiv::wipe {

std::optional<std::string_view> Word(std::string_view text) {
  // Unicode white space around the word, as servers pad texts with whatever their language trims.
  text = base::TrimSpace(text);
  if (text.size() != kDeviceRemoved.size() && text.size() != kClosedSanctuary.size()) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (lower == kDeviceRemoved) return kDeviceRemoved;
  if (lower == kClosedSanctuary) return kClosedSanctuary;
  return std::nullopt;
}

std::optional<std::string_view> FromHTTP(int status, std::string_view body) {
  if (status != 401 && status != 403 && status != 410) return std::nullopt;
  if (body.empty() || body.size() > 4096) return std::nullopt;
  // A stray invalid byte (in a "message", say) does not hide the reason: it is repaired, not refused.
  std::string repaired;
  if (!base::IsValidUtf8(body)) {
    repaired = base::ToValidUtf8(body);
    body = repaired;
  }
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // The members read here must be texts when present (null counts as absent); otherwise the body is
  // not the refusal shape and names nothing.
  for (const char* name : {"reason", "code", "error", "message"}) {
    auto it = j.find(name);
    if (it != j.end() && !it->is_string() && !it->is_null()) return std::nullopt;
  }
  for (const char* name : {"reason", "code", "error"}) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) continue;
    auto word = Word(it->get_ref<const std::string&>());
    if (!word) continue;
    if (*word == kDeviceRemoved && (status == 401 || status == 403)) return word;
    if (*word == kClosedSanctuary && (status == 403 || status == 410)) return word;
  }
  return std::nullopt;
}

std::optional<std::string_view> FromClose(int code, std::string_view reason) {
  if (code != 1008 && (code < 4000 || code > 4999)) return std::nullopt;
  return Word(reason);
}

std::optional<std::string_view> FromDropletAck(std::string_view status) {
  if (status == "closed") return kClosedSanctuary;
  return std::nullopt;
}

}  // namespace quiv::wipe
