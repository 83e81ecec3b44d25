// The picture cache: processed pictures kept on disk between runs, each sealed under a data key that
// is itself sealed with the key the account key holder lends, so the cache reads only while the
// account key is unlocked, for the signed-in account, on the device that wrote it. It opens lazily
// on the first Get or Put that finds the key unlocked and closes whenever the key is locked or
// changes, or the account or device changes.
//
// Two budgets: faces (class 'f') and art ('a', 'n', 't', 'y'). One lock guards all state and every
// disk access; the identity is computed before it is taken, since its callbacks take the Node's own
// locks. Lock order: this cache's lock before the holder's (opening borrows the key under it).
//
// Removing the folder never follows a link and never zeroes a file the cache does not own alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/keys/holder.h"
#include "internal/pixcache/format.h"

namespace quiv::logring {
class Logger;
}

namespace quiv::pixcache {

inline const base::Error kErrNotCacheDir = base::Error::Sentinel("pixcache: not a picture cache folder");

inline constexpr size_t kKeyReadLimit = 1024;
inline constexpr size_t kIndexReadLimit = 475197;
inline constexpr size_t kEntryReadLimit = 1052688;
inline constexpr size_t kMaxPicture = 1048576;
inline constexpr int kAdoptPerOpen = 512;

struct Config {
  std::string dir;  // must pass ValidDir
  std::function<std::shared_ptr<keys::Holder>()> holder;
  std::function<std::string()> atom;    // the signed-in atom id in decimal, empty when none
  std::function<std::string()> device;  // this device's id
  std::function<bool()> outside;        // pictures from outside services allowed; absent: yes
  std::shared_ptr<clock::Clock> clock;  // the system clock when null
  std::shared_ptr<logring::Logger> log;
  int64_t face_cap = 0;                      // 64 MiB when not positive
  int64_t art_cap = 0;                       // 128 MiB when not positive
  std::chrono::seconds ttl{0};               // 30 days when not positive
  std::chrono::milliseconds flush_every{0};  // 30 s when not positive
};

struct Found {
  std::string mime;
  uint32_t width = 0, height = 0;
  keys::SecureBytes data;
  uint64_t epoch = 0;  // the open cache's epoch, also on a miss; 0 when it cannot open
  bool found = false;
};

struct Counters {
  uint64_t reads = 0;
  uint64_t adopted = 0;
  uint64_t evicted = 0;
  uint64_t opens = 0;
};

class Cache : public std::enable_shared_from_this<Cache> {
 public:
  // kErrNotCacheDir when the folder has the wrong shape; touches nothing on disk.
  static base::Result<std::shared_ptr<Cache>> New(Config cfg);
  ~Cache();

  Found Get(char cls, std::string_view first, std::string_view second);
  // The epoch must be the one the Get for the same picture returned.
  bool Put(uint64_t epoch, char cls, std::string_view first, std::string_view second, std::string_view mime,
           uint32_t width, uint32_t height, std::string_view data);
  void Start();
  void Stop();
  void Close();
  void KeyChanged();
  void Wipe();
  void WipeOutside();

  Counters Stats() const;
  uint64_t Epoch() const;
  size_t Rows() const;

 private:
  struct Identity {
    std::shared_ptr<keys::Holder> holder;
    keys::PictureKeyer* keyer = nullptr;
    uint64_t gen = 0;
    int64_t atom = 0;
    std::string dev;
  };

  explicit Cache(Config cfg);
  std::optional<Identity> Want();
  void Watch(const std::shared_ptr<keys::Holder>& holder, keys::PictureKeyer* keyer);
  void LockBegins();
  void LockEnds();
  bool SameIdentityLocked(const std::optional<Identity>& id) const;
  bool ReadyLocked(const std::optional<Identity>& id);
  bool OpenLocked(const Identity& id);
  base::Status EnsureDirLocked();
  void ClearEntriesLocked();
  bool LoadIndexLocked(bool new_key);
  void DropLocked(const std::string& name);
  void DropArtLocked();
  bool SweepLocked();
  bool EvictLocked();
  base::Status FlushLocked();
  void MaybeFlushLocked();
  void CloseLocked(bool write_index);
  void WipeLocked();
  void TickFlush();
  void Tick(uint64_t run);
  void ArmLocked(uint64_t run);
  int64_t NowSeconds();
  bool OutsideAllowed() const;
  void AddToBudgetLocked(char cls, int64_t size, int sign);

  Config cfg_;
  std::string e_dir_;

  mutable std::mutex mu_;
  bool open_ = false;
  uint64_t gen_ = 0;
  int64_t atom_ = 0;
  std::string dev_;
  Subkeys sk_;
  IndexTable idx_;
  int64_t face_b_ = 0, art_b_ = 0;
  bool dirty_ = false;
  clock::Time flushed_{};
  uint64_t epoch_ = 1;
  int fence_ = 0;
  Counters counters_;
  bool started_ = false;
  uint64_t run_ = 0;
  bool ticking_ = false;
  std::shared_ptr<clock::Timer> timer_;
  std::condition_variable tick_cv_;

  std::mutex wmu_;
  std::vector<std::weak_ptr<keys::Holder>> watched_;
};

// Removes a picture cache folder an earlier build left behind: kErrNotCacheDir when the folder has
// the wrong shape or its parent is a link or not a folder; success when there is no folder.
base::Status RemoveLeftover(const std::string& dir);

}  // namespace quiv::pixcache
