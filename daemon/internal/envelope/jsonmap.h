// The loose JSON maps in which the social service's message payloads travel, and the small
// readers and builders that the sealed forms use on them. A payload is an nlohmann::json object
// (keys kept sorted, as they are written on the wire); an absent value is a null json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace quiv::envelope {

using Json = nlohmann::json;
// Records with a declared field order (the descriptor, sealed quotes, sealed media).
using OrderedJson = nlohmann::ordered_json;

// JSON text with '<', '>' and '&' as they are, U+2028 and U+2029 escaped, no trailing line break.
// Map keys come out sorted, record fields in their declared order.
base::Result<std::string> JsonText(const Json& value);
base::Result<std::string> JsonText(const OrderedJson& value);

// An object map itself; a string parsed as JSON (an object only; anything else, null included,
// gives none); a binary value likewise; any other value none.
std::optional<Json> AsMap(const Json& value);
// A record encoded and parsed back into a map.
std::optional<Json> AsMap(const OrderedJson& value);

// The text form of an id that arrived as a JSON value (numbers in decimal, whole doubles below
// 1e21 without exponent or fraction, other doubles in their shortest form, text itself; an absent
// value gives "").
std::string IDString(const Json& value);

// An integer and true; a double truncated and whether it was whole; anything else 0 and false.
std::pair<int64_t, bool> NumInt(const Json& value);

// A copy of `payload` whose pulse_metadata (read through AsMap; empty when absent or unreadable)
// also holds `key` = `value`. Shallow: nested values are copied as they are.
Json WithPulse(const Json& payload, std::string_view key, const Json& value);

// AsMap of payload.pulse_metadata, then AsMap of its `key`.
std::optional<Json> PulseField(const Json& payload, std::string_view key);

// Unicode white space, and U+FEFF.
bool JsWhitespace(char32_t c);
// Nothing but JsWhitespace characters (invalid UTF-8 counts as not blank).
bool IsBlank(std::string_view text);

// The member `key` of an object, or nullptr.
const Json* Member(const Json& object, std::string_view key);

}  // namespace quiv::envelope
