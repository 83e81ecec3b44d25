// The match code's fixed values. SHARED WITH THE PHONE: the phone app holds the same label and the
// same table in the same order, and the two screens agree only while both copies are equal. Change
// neither without changing the phone in the same release.
#pragma once

#include <array>
#include <string_view>

namespace quiv::handoff {

// Hashed in front of the one-time public key; names the match code and its version.
inline constexpr std::string_view kMatchLabel = "QVL-MATCH-1";
static_assert(kMatchLabel.size() == 11);

// 64 emoji, one code point each (4 bytes of UTF-8), indexed by a digest byte's low six bits.
inline constexpr std::array<std::string_view, 64> kMatchEmoji = {
    "\U0001F436", "\U0001F431", "\U0001F42D", "\U0001F439", "\U0001F430", "\U0001F98A", "\U0001F43B",
    "\U0001F43C", "\U0001F428", "\U0001F42F", "\U0001F981", "\U0001F42E", "\U0001F437", "\U0001F438",
    "\U0001F435", "\U0001F414", "\U0001F427", "\U0001F426", "\U0001F424", "\U0001F986", "\U0001F989",
    "\U0001F43A", "\U0001F417", "\U0001F434", "\U0001F984", "\U0001F41D", "\U0001F41B", "\U0001F98B",
    "\U0001F40C", "\U0001F41E", "\U0001F422", "\U0001F40D", "\U0001F419", "\U0001F991", "\U0001F980",
    "\U0001F421", "\U0001F420", "\U0001F41F", "\U0001F42C", "\U0001F433", "\U0001F988", "\U0001F40A",
    "\U0001F993", "\U0001F992", "\U0001F418", "\U0001F98F", "\U0001F42A", "\U0001F998", "\U0001F34E",
    "\U0001F350", "\U0001F34A", "\U0001F34B", "\U0001F34C", "\U0001F349", "\U0001F347", "\U0001F353",
    "\U0001F352", "\U0001F351", "\U0001F34D", "\U0001F95D", "\U0001F345", "\U0001F955", "\U0001F33D",
    "\U0001F344",
};

}  // namespace quiv::handoff
