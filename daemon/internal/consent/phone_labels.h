// The two fixed labels of signed phone messages. The phone application carries the same bytes:
// changing one breaks every proof and every signed answer. Each ends in a separator byte that can
// never appear inside the text it heads, so no two messages of different kinds share a text.
#pragma once

#include <string_view>

namespace quiv::consent {

// Heads the biometric proof: the label, the challenge nonce, a zero byte and the device id.
inline constexpr std::string_view kBioLabel{"quivlets-wb-bio-proof-v01\0", 26};
// Heads every action MAC text: the label, the caller's label, a line feed, the joined fields.
inline constexpr std::string_view kActionLabel{"quivlets-act\n", 13};

static_assert(kBioLabel.size() == 26 && kBioLabel.back() == '\0');
static_assert(kActionLabel.size() == 13 && kActionLabel.back() == '\n');
static_assert(kBioLabel.substr(0, 25).find('\0') == std::string_view::npos);
static_assert(kActionLabel.substr(0, 12).find('\n') == std::string_view::npos);

}  // namespace quiv::consent
