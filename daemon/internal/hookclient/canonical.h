// Canonical JSON and its digest. The agent hook client and the daemon's hook handling compute their
// digests with these two functions, so both sides agree byte for byte on what a tool input was.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quiv::hookclient {

// Compact; object members in ascending byte order of their names; numbers as doubles in the shortest
// form that reads back (plain from 1e-6 up to 1e21, else with a signed exponent without leading
// zeros); strings escaping only '"', '\\', controls below 0x20, U+2028 and U+2029, with invalid
// UTF-8 written as \ufffd. A value that cannot be encoded (a non-finite number) is `null`.
std::string Canonical(const nlohmann::json& value);
void AppendCanonical(std::string& out, const nlohmann::json& value);

// Lower-case hexadecimal SHA-256 of Canonical(value).
std::string SHA256(const nlohmann::json& value);

// Parses a JSON text as the hook documents arrive: invalid UTF-8 is first replaced with U+FFFD,
// nesting deeper than max_depth is refused, and numbers that do not fit a double are refused.
// Returns a discarded value on any failure; never throws.
nlohmann::json ParseLenient(std::string_view text, int max_depth = 512);

}  // namespace quiv::hookclient
