// The fixed labels of the phone channel. They are mixed into key derivations, signature inputs and
// associated data, and every phone application carries the same values: changing one breaks every
// pairing and every phone. Widths and distinctness are checked at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quiv::wbchan::labels {

inline constexpr std::string_view kStem = "quivlets-wb-prologue";
inline constexpr std::string_view kSasSalt = "quivlets-wb-v1 sas salt label";
inline constexpr std::string_view kSasInfo = "quivlets-wb-v1 sas emoji";
inline constexpr std::string_view kActionSalt = "quivlets-wb-v1 approve key salt";
inline constexpr std::string_view kActionInfo = "quivlets-wb-ak";
inline constexpr std::string_view kChipSignature = "quivlets-wb-v1 chip signature";
inline constexpr std::string_view kSplit = "quivlets-wb-v1 split chain";
inline constexpr std::string_view kI2R = "quivlets-wb-v1 chain initiator";
inline constexpr std::string_view kR2I = "quivlets-wb-v1 chain responder";
inline constexpr std::string_view kRekey = "quivlets-wb-v1 rekey chain";
inline constexpr std::string_view kFrame = "quivlets-wb-v1 record frame";
inline constexpr std::string_view kAttachPurpose = "quivlets-wb-attach-1";
inline constexpr std::string_view kPairingPurpose = "quivlets-wb-pair-1";

static_assert(kStem.size() == 20);
static_assert(kSasSalt.size() == 29);
static_assert(kSasInfo.size() == 24);
static_assert(kActionSalt.size() == 31);
static_assert(kActionInfo.size() == 14);
static_assert(kChipSignature.size() == 29);
static_assert(kSplit.size() == 26);
static_assert(kI2R.size() == 30);
static_assert(kR2I.size() == 30);
static_assert(kRekey.size() == 26);
static_assert(kFrame.size() == 27);
static_assert(kAttachPurpose.size() == 20);
static_assert(kPairingPurpose.size() == 18);

inline constexpr std::array<std::string_view, 13> kAll = {
    kStem, kSasSalt, kSasInfo, kActionSalt, kActionInfo,    kChipSignature,  kSplit,
    kI2R,  kR2I,     kRekey,   kFrame,      kAttachPurpose, kPairingPurpose,
};

constexpr bool AllDistinct() {
  for (std::size_t i = 0; i < kAll.size(); ++i) {
    for (std::size_t j = i + 1; j < kAll.size(); ++j) {
      if (kAll[i] == kAll[j]) return false;
    }
  }
  return true;
}
static_assert(AllDistinct(), "every label names one use");

}  // namespace quiv::wbchan::labels
