// The text of the pairing QR code: "ZVK-WB.1.", the laptop's static public key and the pairing PSK,
// each 32 bytes in unpadded base64url, joined by a full stop (96 characters). The text holds the
// PSK, so it comes back in a buffer that is wiped when dropped.
#pragma once

#include <string_view>

#include "internal/keys/secure.h"
#include "internal/wbchan/keys.h"

namespace quiv::wbchan {

inline constexpr std::string_view kQRPrefix = "ZVK-WB.1.";
inline constexpr std::size_t kQRSize = 96;

Result<keys::SecureBytes> FormatQR(std::string_view laptop_pub, std::string_view psk);

}  // namespace quiv::wbchan
