// Engine: people's and Spaces' photos for avatar.get. Links come from the signed-in user's profile,
// the message engines and the friends list; only links the policy passes are fetched, each photo is
// re-encoded by ProcessTo and held in memory under its version, and everything is bound to the
// unlocked account key (another account's unlock or a wipe drops it all).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "internal/avatars/photo.h"
#include "internal/avatars/policy.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/media/net.h"

namespace quiv::keys {
class Holder;
}
namespace quiv::logring {
class Logger;
}
namespace quiv::pixcache {
class Cache;
}

namespace quiv::avatars {

inline constexpr size_t kMaxPhotos = 600;
inline constexpr size_t kMaxPhotoBytes = 50331648;  // 48 MiB
inline constexpr int kPhotoSide = 512;
inline constexpr size_t kPhotoCap = 262144;
inline constexpr int64_t kDownloadCap = 10485760;
inline constexpr size_t kFetchSlots = 4;
inline constexpr size_t kMaxLearned = 5000;

using Getter =
    std::function<base::Result<media::Blob>(const base::Context&, const std::string& link, int64_t cap)>;
// Given the fetch's scope, which it stops at.
using Processor =
    std::function<tl::expected<Photo, std::string>(const base::Context& fetch, std::span<const uint8_t>)>;
using LinkSource = std::function<std::string(const std::string& id)>;

struct Self {
  int64_t atom = 0;
  std::string link;  // the session's photo link, may be empty
  bool signed_in = false;
};

struct Config {
  std::shared_ptr<clock::Clock> clock;        // the real clock when empty
  std::shared_ptr<clock::Executor> executor;  // fetch tasks; the default executor when empty
  std::shared_ptr<logring::Logger> log;       // may be empty
  std::shared_ptr<keys::Holder> holder;
  Getter net;  // required: the photo download
  std::function<Self()> self;
  std::function<base::Result<std::string>(const base::Context&, int64_t atom)> profile;  // may be empty
  std::function<base::Result<std::map<std::string, std::string>>(const base::Context&, int64_t atom)>
      friends;        // may be empty
  Processor process;  // ProcessTo at 512 px and 256 KiB when empty
  Policy policy;
  std::shared_ptr<pixcache::Cache> disk;  // the picture cache's faces, or none
};

struct GetResult {
  std::string v;
  std::string mime;
  std::string data;  // standard base64
  int width = 0;
  int height = 0;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> New(Config cfg);
  explicit Engine(Config cfg);
  ~Engine();

  void SetSources(LinkSource atom, LinkSource space);
  // The link's AvatarV when the policy passes it, else "".
  std::string V(const std::string& link) const;
  base::Result<GetResult> Get(const base::Context& ctx, const std::string& who, const std::string& id);

  void Start();
  void Stop();
  void KeyChanged();
  void Reset();

  // For tests.
  size_t Held();
  uint64_t Epoch();

 private:
  struct Entry {
    std::string v;
    Photo photo;
  };
  struct Flight;
  struct NegRec {
    clock::Time until;
    bool gone = false;
  };

  base::Status KeyErrLocked();
  void SyncLocked();
  void SoftLockLocked();
  void WipeLocked();
  void PutLocked(const std::string& v, Photo photo);
  std::pair<std::string, bool> LinkFrom(const std::string& who, const std::string& id);
  std::string SelfLink(const Self& me);
  std::string FriendLink(const std::string& id);
  void RefreshFriends(bool forced);
  void Run(base::Context ctx, uint64_t epoch, std::string v, std::string neg_key, std::string link,
           std::shared_ptr<Flight> flight);
  base::Result<Photo> Load(const base::Context& ctx, const std::string& link);
  void Tick();

  Config cfg_;

  std::mutex mu_;
  uint64_t gen_ = 0;
  int64_t atom_ = 0;
  int64_t held_atom_ = 0;
  uint64_t epoch_ = 0;
  base::Context ctx_;
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> by_v_;
  size_t bytes_ = 0;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::map<std::string, NegRec> neg_;
  size_t slots_used_ = 0;
  std::condition_variable slot_cv_;
  std::map<std::string, std::string> learned_;
  clock::Time learned_at_{};
  clock::Time friends_tried_{};
  std::string self_url_;
  bool self_done_ = false;
  bool self_ok_ = false;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<clock::Timer> ticker_;

  std::mutex self_mu_;
  std::mutex friends_mu_;
  mutable std::shared_mutex src_mu_;
  LinkSource atom_src_;
  LinkSource space_src_;
};

// Failure class of a photo or list fetch: "offline", "gone", "too_large", "unusable" or "refused".
std::string Classify(const base::Error& err);

}  // namespace quiv::avatars
