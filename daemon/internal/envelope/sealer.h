// The sealers through which message bodies leave the laptop: direct-message boxes (to a peer and
// to the Companion) and room bodies sealed with per-epoch room keys. Private keys never leave the
// key holder: the direct-message sealer asks it to box and unbox. Room keys are held here, in
// memory only, each in its own zeroing block, and are dropped whenever the holder is not
// unlocked or has changed under them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/envelope/error.h"
#include "internal/keys/holder.h"
#include "internal/keys/secure.h"

namespace quiv::envelope {

// One sealed text. Content and IV are standard padded base64; EV is the sender's encryption version
// for a direct message and the room key's epoch for a room body.
struct Sealed {
  std::string content;
  std::string iv;
  int64_t ev = 0;
};

class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual Result<std::string> Open(std::string_view content, std::string_view iv, int64_t ev) = 0;
  virtual Result<Sealed> Seal(std::string_view text) = 0;
};

// Fills the buffer completely with random bytes, or fails.
using RandomSource = std::function<Status(uint8_t* out, size_t n)>;
// The system's cryptographic generator.
RandomSource SystemRandom();

// The X25519 public keys of accounts.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual Result<std::string> PublicKey(const base::Context& ctx, int64_t atom) = 0;
};

// The Companion's account.
inline constexpr int64_t kCompanionAtom = 1;

class DM {
 public:
  // `holder` must outlive the DM and its sealers.
  DM(keys::Holder* holder, int64_t own_version, RandomSource random = SystemRandom());

  // A sealer boxing to `peer_public` (its size is checked by the holder when boxing).
  std::unique_ptr<Sealer> Peer(std::string_view peer_public) const;
  // A sealer to the Companion's key, as the directory gives it (exactly 32 bytes).
  Result<std::unique_ptr<Sealer>> Companion(const base::Context& ctx, Directory* directory) const;

  keys::Holder* holder() const { return holder_; }
  int64_t own_version() const { return own_version_; }
  const RandomSource& random() const { return random_; }

 private:
  keys::Holder* holder_;
  int64_t own_version_;
  RandomSource random_;
};

inline DM NewDM(keys::Holder* holder, int64_t own_version) { return DM(holder, own_version); }

// A room key boxed to this account, as the cloud hands it out.
struct Wrap {
  std::string encrypted_key;      // base64 of a box whose plaintext is the base64 of the 32-byte key
  std::string iv;                 // base64 of the box's 24-byte nonce
  std::string sender_public_key;  // base64 of the sender's 32-byte X25519 key
  int64_t key_version = 0;        // the epoch, at least 1
};

// The room key set: room id -> epoch -> 32-byte key. One lock guards it; every use runs the key
// gate first, which empties the set when the holder is not unlocked or its generation or atom id
// moved since the keys were added.
class Channels {
 public:
  explicit Channels(keys::Holder* holder, RandomSource random = SystemRandom());
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // A sealer for one room; it shares this key set (which must outlive it).
  std::unique_ptr<Sealer> Room(std::string_view room_id);
  // Opens and stores one room key; gives the epoch.
  Result<int64_t> AddWrap(std::string_view room_id, const Wrap& wrap);
  // The epochs held for the room, ascending; empty when the gate fails.
  std::vector<int64_t> Epochs(std::string_view room_id);
  // Zeroes and forgets every key.
  void Wipe();

  Result<Sealed> SealRoom(std::string_view room_id, std::string_view text);
  Result<std::string> OpenRoom(std::string_view room_id, std::string_view content, std::string_view iv,
                               int64_t ev);
  // One sealed row of a room's page: its base64 box and nonce and its epoch (0 or less: the newest).
  struct SealedRow {
    std::string_view content, iv;
    int64_t ev = 0;
  };
  // A page of one room's rows opened as OpenRoom opens each (the same answers, in order), under one
  // hold of the lock, one run of the gate and one look for the room; the key is looked for again
  // only where the epoch changes from the row before.
  std::vector<Result<std::string>> OpenRoomPage(std::string_view room_id, const std::vector<SealedRow>& rows);

 private:
  Status GateLocked();
  void ZeroAllLocked();

  keys::Holder* holder_;
  RandomSource random_;
  std::mutex mu_;
  std::map<std::string, std::map<int64_t, keys::SecureBytes>, std::less<>> keys_;
  uint64_t gen_ = 0;
  int64_t atom_ = 0;
};

inline std::unique_ptr<Channels> NewChannels(keys::Holder* holder) {
  return std::make_unique<Channels>(holder);
}

}  // namespace quiv::envelope
