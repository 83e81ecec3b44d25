// Group key rows and frame keys: the sealed content of a media-key row, its sealing for a set of
// members and the checks of a row read back, and the per-sender frame keys the call window encrypts
// media with. Every member's client derives the same frame keys, so the label is part of the wire
// contract between members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/calls/envelope.h"
#include "internal/calls/group_rest.h"
#include "internal/keys/secure.h"

namespace quiv::keys {
class Holder;
}

namespace quiv::calls {

// The 18-byte label before the sender's atom id in a frame key's HKDF info.
inline constexpr std::string_view kFrameLabel = "quivlets-frame-v1:";
static_assert(kFrameLabel.size() == 18);

// A row in the middle of being replaced: its label names another epoch than the one sealed in it.
inline const base::Error kErrRowLabel =
    base::Error::Sentinel("calls: the row's label is not the epoch sealed inside it");

// A sender's frame key for an epoch: HKDF-SHA256 of the media key, salted with the normalised call
// id, with the label and the sender's atom id as info; 32 bytes, as 44 characters of padded base64.
base::Result<keys::SecureBytes> FrameKey(std::string_view mk, std::string_view call_id,
                                         std::string_view sender);

// 1 to 20 decimal digits that read as an unsigned 64-bit number other than 0.
bool ValidAtomID(std::string_view id);
// Ids in their order: by number when both are numbers, else byte by byte.
bool IdLess(std::string_view a, std::string_view b);

// The plaintext of one row: {"mk","callId","epoch","forMemberId","ownerId"} in that order.
keys::SecureBytes MediaPayload(std::string_view mk, std::string_view call_id, std::int64_t epoch,
                               std::string_view for_member, std::string_view owner);

struct WrapTarget {
  std::string id;
  std::uint64_t uid = 0;
  std::string pub;  // 32 bytes
};

// One row per target, in order, each sealed with a fresh nonce from `rand` to the target's key.
base::Result<std::vector<MediaUpload>> SealRows(keys::Holder* holder, const RandFn& rand, std::string_view mk,
                                                std::string_view call_id, std::string_view self,
                                                std::int64_t epoch, const std::vector<WrapTarget>& targets);

// A row opened and addressed to this atom; what still needs the Space (the owner's membership, the
// epoch-0 owner, the owner's key) is the caller's.
struct OpenedRow {
  keys::SecureBytes mk;  // 32 bytes
  std::int64_t epoch = 0;
  std::string owner;
  std::string sender_pub;  // 32 bytes
};
// Refusals: group_key_invalid, key_locked; kErrRowLabel when the label disagrees.
base::Result<OpenedRow> OpenRowContent(keys::Holder* holder, const KeyRow& row, std::string_view call_id,
                                       std::string_view self);

}  // namespace quiv::calls
