// RFC 3339 times as the daemon writes and reads them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::base {

using Time = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z": UTC, whole seconds (the fraction is cut, not rounded).
std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.123456789Z" with trailing zeros of the fraction removed (Go's RFC3339Nano).
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05.000Z": UTC with milliseconds.
std::string FormatRFC3339Millis(Time t);

// Accepts "Z" or a numeric offset and an optional fraction of up to 9 digits.
Result<Time> ParseRFC3339(std::string_view s);

int64_t UnixSeconds(Time t);
int64_t UnixMillis(Time t);
Time FromUnixSeconds(int64_t s);
Time FromUnixMillis(int64_t ms);

}  // namespace quiv::base
