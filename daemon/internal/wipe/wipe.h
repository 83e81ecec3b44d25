// Wipe reasons: recognises, in a refusal from the cloud, one of the two reasons for wiping the
// account key from this laptop. "device_removed": the server refused the session because this laptop
// was removed from the account's devices (or the social socket evicted it); "closed_sanctuary": the
// account's sanctuary was closed. A plain network error never names a reason. These rules only
// recognise; the callers hand a reason to the node's key-wipe handling. They never fail: anything
// unrecognised is no reason.
#pragma once

#include <optional>
#include <string_view>

namespace quiv::wipe {

inline constexpr std::string_view kDeviceRemoved = "device_removed";
inline constexpr std::string_view kClosedSanctuary = "closed_sanctuary";

// A reason word: trimmed of white space, lower-cased, and only one of the two.
std::optional<std::string_view> Word(std::string_view text);

// An HTTP refusal: only 401, 403 and 410 with a JSON object body of 1 to 4,096 bytes whose text
// members "reason", "code" or "error" (looked at in that order) name a reason allowed for the status:
// device_removed for 401 and 403, closed_sanctuary for 403 and 410.
std::optional<std::string_view> FromHTTP(int status, std::string_view body);

// A WebSocket close: only code 1008 or 4000-4999, whose reason text names either word.
std::optional<std::string_view> FromClose(int code, std::string_view reason);

// The Companion droplet's acknowledgement of the context key: exactly "closed" is closed_sanctuary.
std::optional<std::string_view> FromDropletAck(std::string_view status);

}  // namespace quiv::wipe
