// The relay frames: one JSON object per websocket text message between the daemon and the cloud
// relay. The encoder writes the keys in one fixed order into one buffer
//   t from to seq k aid ct device code reason scope jwt role dev awake locked active_recently version link
// (from and reason are never written; jwt, role and dev only in the authentication frame); the
// decoder checks every limit and refuses anything else with one error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/keys/secure.h"

namespace quiv::wblink {

using base::Result;

inline constexpr std::size_t kMaxFrame = 131072;
inline constexpr std::size_t kMaxCT = 65540;
inline constexpr std::size_t kMaxRaw = 98304;
inline constexpr std::size_t kMaxFrom = 256;
inline constexpr std::size_t kMaxAid = 128;
inline constexpr std::size_t kMaxDevice = 256;
inline constexpr std::size_t kMaxCode = 64;
inline constexpr std::size_t kMaxReason = 64;

inline constexpr std::string_view kErrBadFrame = "wblink: bad relay frame";
inline constexpr std::string_view kErrOverCap = "wblink: frame over the 64 KiB cap";

struct Presence {
  bool awake = false;
  bool locked = false;
  bool active_recently = false;
  std::string version;  // omitted when empty
  std::string link;     // omitted when empty
  bool operator==(const Presence&) const = default;
};

// A relay frame in memory; every string empty and every number zero when absent.
struct Frame {
  std::string t;
  std::string from;  // the sending phone's route, stamped by the relay
  std::string to;    // the phone route an outbound frame goes to
  std::uint64_t seq = 0;
  std::string k;  // of wb.relay: "pair", "attach" or "data"
  std::string aid;
  std::string ct;  // decoded bytes
  std::string device;
  std::string code;
  std::string reason;
  std::string scope;
  std::optional<Presence> pres;
  std::string raw;  // the whole text of a pass-through frame
  bool operator==(const Frame&) const = default;
};

// The text to write.
Result<std::string> EncodeFrame(const Frame& f);
// The same text written into `out` (emptied first, its capacity kept); on a refusal `out` holds
// nothing of use.
base::Status EncodeFrameInto(const Frame& f, std::string& out);
// The frame of one text message; every refusal is kErrBadFrame.
Result<Frame> DecodeFrame(std::string_view text);

// The authentication frame: {"t":"auth","jwt":…,"role":…,"dev":…}; a re-authentication passes an
// empty role and device and carries the jwt alone. It holds the token, so it comes back in a buffer
// that is wiped when dropped.
keys::SecureBytes EncodeAuthFrame(std::string_view jwt, std::string_view role, std::string_view dev);

}  // namespace quiv::wblink
