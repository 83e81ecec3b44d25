// The pairing store: what must outlive a restart of the phone link (the atom it belongs to, the
// laptop's static X25519 key pair, and one record per paired phone, revoked ones kept as
// tombstones), in one sealed file, workbench-link.json, rewritten whole and atomically on every
// change. The file is a 24-byte random nonce followed by XChaCha20-Poly1305 of the JSON content
// under the store key and a fixed associated text. A file that cannot be opened or is damaged is
// left untouched: opening fails until it is repaired or removed.
//
// Threading. One mutex guards the whole store, held for each operation including its file write;
// the store calls only its Sealer and the file system.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/keys/secure.h"
#include "internal/wbchan/keys.h"

namespace quiv::wblink {

using base::Result;
using base::Status;

inline constexpr std::string_view kStoreFile = "workbench-link.json";
// The associated text of the file's sealing: the store's alone, no phone reads the file.
inline constexpr std::string_view kStoreAD = "quivlets workbench-link.json sealed 1";
static_assert(kStoreAD.size() == 37);
inline constexpr std::size_t kStoreReadCap = 1u << 20;

inline constexpr std::string_view kErrCannotOpen = "wblink: the pairing store cannot be opened";
inline constexpr std::string_view kErrDamaged = "wblink: the pairing store is damaged";

struct Pairing {
  std::string device;  // unpadded base64url of the phone's static X25519 key
  std::string label;
  std::string platform;  // "ios", "android" or empty
  std::string chip_pub;  // lower-case hex of the 65-byte chip key
  std::int64_t paired_at = 0;
  std::int64_t confirmed_at = 0;
  std::uint32_t epoch = 0;
  bool revoked = false;
  std::int64_t revoked_at = 0;
  std::string revoke_reason;  // "laptop" or "droplet"
  bool operator==(const Pairing&) const = default;
};

class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual Result<keys::SecureBytes> Open(std::string_view sealed) = 0;
  virtual Result<std::string> Seal(std::string_view plain) = 0;
};

// The sealer of the file, holding the 32-byte store key.
class keySealer final : public Sealer {
 public:
  explicit keySealer(keys::SecureBytes key) : key_(std::move(key)) {}
  Result<keys::SecureBytes> Open(std::string_view sealed) override;
  Result<std::string> Seal(std::string_view plain) override;

 private:
  keys::SecureBytes key_;
};

Result<std::unique_ptr<keySealer>> NewKeySealer(std::string_view key);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The laptop key pair, made (and saved) on first use.
  Result<wbchan::KeyPair> LaptopKey();
  Status BindAtom(std::string_view atom);
  std::optional<Pairing> Get(std::string_view device) const;
  // Sorted by paired_at, ties by device id.
  std::vector<Pairing> List() const;
  Status Put(Pairing p);
  Status Revoke(std::string_view device, std::int64_t now, std::string_view reason);
  Status Reconfirm(std::string_view device, std::int64_t now);
  int LiveCount(std::int64_t now) const;
  // Drops tombstones past max_age or beyond the newest `keep`, and records whose live period ended
  // more than max_age ago. A failed save puts them back; nothing is reported.
  void PruneTombstones(std::int64_t now, std::size_t keep, std::int64_t max_age);

  std::string Atom() const;

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& path, std::shared_ptr<Sealer> sealer);
  Store(std::string path, std::shared_ptr<Sealer> sealer)
      : path_(std::move(path)), sealer_(std::move(sealer)) {}
  Status SaveLocked();
  Status Mutate(std::string_view device, const std::function<void(Pairing&)>& change);

  mutable std::mutex mu_;
  const std::string path_;
  std::shared_ptr<Sealer> sealer_;
  std::string atom_;
  std::optional<wbchan::KeyPair> key_;  // absent until made
  std::map<std::string, Pairing, std::less<>> pairings_;
};

// Opens the store at `path` (a missing file is an empty store). Stray temporary files of an earlier
// save that never finished are removed.
Result<std::unique_ptr<Store>> OpenStore(const std::string& path, std::shared_ptr<Sealer> sealer);

}  // namespace quiv::wblink
