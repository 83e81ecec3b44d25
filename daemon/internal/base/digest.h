// SHA-256 and HMAC-SHA256 (OpenSSL), and a comparison that takes the same time whatever the bytes.
#pragma once

#include <string>
#include <string_view>

namespace quiv::base {

std::string Sha256(std::string_view data);                            // 32 raw bytes
void Sha256Into(std::string_view data, unsigned char out[32]);        // the same, into out
std::string Sha256Hex(std::string_view data);                         // 64 hex digits
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quiv::base
