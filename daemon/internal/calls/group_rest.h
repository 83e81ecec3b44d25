// The group-call routes of the account REST API, as the call engine sees them: the Spaces the atom
// is in, the room token, the media-key rows of a call and the room's reading. The calls HTTP client
// serves them beside the call log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quiv::calls {

// The group client's own errors; the engine tells them apart by identity.
inline const base::Error kErrRoomFull = base::Error::Sentinel("calls: the room is full");
inline const base::Error kErrNotLive = base::Error::Sentinel("calls: the call is not live");
inline const base::Error kErrNotOwner = base::Error::Sentinel("calls: not the call's rotation owner");

struct Space {
  std::string id, name;
  std::vector<std::string> members;  // atom ids; the Companion and AI members left out
};

struct RoomToken {
  std::string url, token, room;
};

// The latest key row the service keeps for this atom, texts as given.
struct KeyRow {
  std::int64_t epoch = 0;
  std::string encrypted_key, iv, sender_pub;
};

// One row to post: the recipient and its box.
struct MediaUpload {
  std::uint64_t user_id = 0;
  std::string encrypted_key, iv, sender_pub;
};

struct Room {
  bool active = false;
  std::string call_id;  // lower-cased
  std::vector<std::string> participants;
};

class GroupREST {
 public:
  virtual ~GroupREST() = default;
  virtual base::Result<Room> GroupActive(const base::Context& ctx, const std::string& space) = 0;
  virtual base::Result<RoomToken> GroupToken(const base::Context& ctx, const std::string& space,
                                             bool video) = 0;
  // No row yet: nullopt, no error.
  virtual base::Result<std::optional<KeyRow>> LatestMediaKey(const base::Context& ctx,
                                                             const std::string& call_id) = 0;
  // The epoch the service stored (the posted one when it names none).
  virtual base::Result<std::int64_t> PostMediaKeys(const base::Context& ctx, const std::string& call_id,
                                                   std::int64_t epoch, bool rotate,
                                                   const std::vector<MediaUpload>& rows) = 0;
  virtual base::Result<std::vector<Space>> Spaces(const base::Context& ctx) = 0;
};

// Readings past these are unusable and change nothing (a room holds 12).
inline constexpr std::size_t kMaxSpaceMembers = 1024, kMaxRoomParticipants = 64;

// The answers' decoders, shared by the client and the fuzzers. A body that does not decode is the
// refused error, or no row / no epoch where the service's answer may leave them out.
base::Result<std::vector<Space>> DecodeSpaces(std::string_view body);
base::Result<RoomToken> DecodeRoomToken(std::string_view body);
std::optional<KeyRow> DecodeKeyRow(std::string_view body);
std::optional<std::int64_t> DecodePostedEpoch(std::string_view body);
base::Result<Room> DecodeRoom(std::string_view body);

}  // namespace quiv::calls
