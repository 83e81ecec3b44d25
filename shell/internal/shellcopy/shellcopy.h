// The desktop app's English user texts, looked up by copy key. The tray menu, the notifications, the
// folder-share dialog and the first-run notices take their words from here.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiv::shellcopy {

// The text of `key` with its placeholders filled from `args`, read as pairs (name, value): every
// "{name}" is replaced by the value, literally, pair after pair. A key that is not in the table is
// returned unchanged and its arguments ignored.
std::string T(std::string_view key, std::initializer_list<std::string_view> args = {});
std::string T(std::string_view key, std::span<const std::string_view> args);

// Whether the table holds `key` (the notification router checks daemon-sent keys with it).
bool Has(std::string_view key);

// How many entries the table holds.
size_t Size();

// Every (key, text) of the table, in the table's order.
std::vector<std::pair<std::string_view, std::string_view>> Entries();

}  // namespace quiv::shellcopy
