// The first form of the redaction (one global replace per rule), for the tests that hold the fast
// form to the same output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiv::consent::reference {

std::pair<std::string, std::vector<std::string>> Redact(std::string_view text);
bool Luhn(std::string_view text);
bool PathShaped(std::string_view text);

}  // namespace quiv::consent::reference
