// The daemon's user-facing sentences and words, looked up by a dotted id and filled in with named
// values: "Opening {host}" with host "example.com" renders "Opening example.com". The notification ids
// are also the copy keys that notification events carry to clients.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quiv::nodecopy {

using Values = std::map<std::string, std::string, std::less<>>;

// The text of id with each "{name}" whose name has a value replaced by it; placeholders without a
// value stay as they are. Values are inserted as given and never expanded again, so a value holding
// "{x}" stays literal. nullopt for an id not in the table.
std::optional<std::string> Render(std::string_view id, const Values& values = {});

// The raw text of id, placeholders included.
std::optional<std::string_view> Lookup(std::string_view id);

// Every id in the table, sorted.
const std::map<std::string_view, std::string_view>& Table();

}  // namespace quiv::nodecopy
