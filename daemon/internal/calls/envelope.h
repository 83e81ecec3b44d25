// The call-signal envelope ("box-v1") and the sealer. Every signal of a one-to-one call between the
// call window and the friend's device travels as a public-key box from the account key to the
// friend's pinned key; the window only ever holds the opaque envelope text. The sealer numbers the
// signals of each call, seals them and opens the friend's with ordered checks: call id, parties, role,
// a replay window on the sequence and a freshness window on the sender's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/clock/clock.h"

namespace quiv::keys {
class Holder;
}

namespace quiv::calls {

inline constexpr std::size_t kMaxEnvelope = 262144;

inline const base::Error kErrEnvelopeSize =
    base::Error::Sentinel("calls: the envelope is empty or too large");
inline const base::Error kErrEnvelopeNotOurs = base::Error::Sentinel("calls: the envelope is not ours");
inline const base::Error kErrNotAnID = base::Error::Sentinel("calls: not an id");
// Marks every refusal of Open; its payload is the OpenError.
inline const base::Error kErrOpen = base::Error::Sentinel("calls: open refused");

// The four members of a sealed signal, as they travel in a webrtc_message's "signal".
struct Box {
  std::string enc, spk, nonce, ct;
};

struct Envelope {
  std::string k;
  Box box;
};

// The outer object {"v":1,"k":...,"e":{...}}, base64url without padding.
std::string EncodeEnvelope(std::string_view k, const Box& box);
base::Result<Envelope> DecodeEnvelope(std::string_view text);
// A Box from a JSON value: an object whose four members are strings (absent ones empty); none else.
std::optional<Box> BoxOf(const nlohmann::json& j);

// An id that arrives as a JSON string, a number (its literal text) or null (empty).
base::Result<std::string> FlexStr(const nlohmann::json& j);
// The same, reading member `key` of an object; a missing member is empty.
base::Result<std::string> FlexMember(const nlohmann::json& obj, std::string_view key);

// The value of the first "a=fingerprint:<hash> <value>" line of a session description.
std::optional<std::string> FingerprintLine(std::string_view sdp);

// The payload-free kinds, by group.
bool MediaNotice(std::string_view kind);
bool ScreenNotice(std::string_view kind);
bool UpgradeNotice(std::string_view kind);
inline bool Notice(std::string_view kind) {
  return MediaNotice(kind) || ScreenNotice(kind) || UpgradeNotice(kind);
}

struct Signal {
  std::string kind;
  std::optional<std::string> sdp, candidate, sdp_mid;
  std::optional<std::int64_t> sdp_mline_index;
  std::string fingerprint;  // what the window says its SDP carries; may be empty
};

struct Sealed {
  Box box;
  std::int64_t seq = 0;
};

struct Opened {
  std::string kind;
  std::string role;  // the sender's: "caller" or "callee"
  std::int64_t seq = 0;
  std::optional<std::string> sdp, candidate, sdp_mid;
  std::optional<std::int64_t> sdp_mline_index;
  std::string fingerprint;
  bool bare = false;
};

struct OpenError {
  std::string code;  // "verify_failed", "mac", "seq_replay", "clock_skew", "stale_dropped"
  int check = 0;
  std::string msg;
  std::string kind;  // stale_dropped only
  std::int64_t seq = 0;
};

// The candidate of an opened signal: a string is the line itself; an object gives its members.
void ParseCandidate(const nlohmann::json& raw, Opened* out);

// Fills `out` with n random bytes; the system's cryptographic source by default.
using RandFn = std::function<base::Status(char* out, std::size_t n)>;
RandFn SystemRand();

class Sealer {
 public:
  static constexpr std::size_t kTableCap = 256;

  Sealer(std::function<clock::Time()> now, RandFn rand);

  base::Result<Sealed> Seal(keys::Holder* holder, std::string_view peer_key, const std::string& call_id,
                            const std::string& self_id, const std::string& peer_id, std::string_view role,
                            const Signal& signal);
  // Seal without the screening of kinds, for the daemon's own notices.
  base::Result<Sealed> SealKind(keys::Holder* holder, std::string_view peer_key, const std::string& call_id,
                                const std::string& self_id, const std::string& peer_id, std::string_view role,
                                const Signal& signal);
  // An OpenError (marked kErrOpen) or the holder's locked error.
  base::Result<Opened> Open(keys::Holder* holder, std::string_view peer_key, const std::string& call_id,
                            const std::string& self_id, const std::string& peer_id, std::string_view role,
                            const Box& box);
  void Forget(const std::string& call_id, const std::string& peer_id);

  // For tests: how many keys each table holds.
  std::size_t SendSize();
  std::size_t RecvSize();
  std::size_t OffsetSize();

  // An insertion-ordered table bounded by eviction of its oldest key; erasing takes the key off the
  // order too, so a long-running daemon's tables never fill with forgotten calls.
  class Table {
   public:
    std::int64_t* Find(const std::string& key);
    void Put(const std::string& key, std::int64_t value);
    void Erase(const std::string& key);
    template <class Pred>
    void EraseIf(Pred pred) {
      for (auto it = order_.begin(); it != order_.end();) {
        if (pred(*it)) {
          map_.erase(*it);
          it = order_.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::size_t size() const { return map_.size(); }

   private:
    std::unordered_map<std::string, std::pair<std::int64_t, std::list<std::string>::iterator>> map_;
    std::list<std::string> order_;
  };

 private:
  std::function<clock::Time()> now_;
  RandFn rand_;
  std::mutex mu_;
  Table send_, recv_, offset_;
};

base::Error OpenRefusal(OpenError e);

}  // namespace quiv::calls
