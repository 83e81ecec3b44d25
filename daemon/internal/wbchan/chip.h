// Signatures of the phone's hardware ("chip") key: ECDSA over NIST P-256 with SHA-256.
#pragma once

#include <string_view>

namespace quiv::wbchan {

// True only for a 65-byte uncompressed point on P-256, a 64-byte r ‖ s signature (big-endian) and a
// valid signature of SHA-256(msg). Every malformed input is false.
bool VerifyChipSignature(std::string_view pub, std::string_view msg, std::string_view sig);

}  // namespace quiv::wbchan
