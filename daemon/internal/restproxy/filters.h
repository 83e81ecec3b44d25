// The answer filters: each takes an answer and gives what may leave the daemon, or an error when the
// answer does not read. Output is compact JSON, keys sorted, numbers as written in the answer, "<",
// ">" and "&" escaped (but for PostboxEmail), U+2028 and U+2029 always escaped.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/restproxy/table.h"

namespace quiv::restproxy {

base::Result<std::string> DropSecrets(std::string_view answer);
base::Result<std::string> WikiPages(std::string_view answer);
base::Result<std::string> WikiPage(std::string_view answer);
base::Result<std::string> MindRecords(std::string_view answer);
base::Result<std::string> AgentsList(std::string_view answer);
base::Result<std::string> AppsList(std::string_view answer);
base::Result<std::string> ProfileFull(std::string_view answer);
base::Result<std::string> CommsStatus(std::string_view answer);
base::Result<std::string> PostboxEmail(std::string_view answer);

// The filter of that word (kNone: the answer unchanged).
base::Result<std::string> ApplyFilter(Filter f, std::string_view answer);

}  // namespace quiv::restproxy
