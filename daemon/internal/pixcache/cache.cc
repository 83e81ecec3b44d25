/*
 * Keeps pictures on disk as sealed files in the folder "e", with a sealed index in "i" and a
 * sealed data key in "k". Public calls that need the key first ask Want who the cache should be
 * open for, then take mu_ and open or close it to match. Methods ending in Locked expect mu_ to be
 * held. Get hands out an epoch that Put must return, and each opening, closing or wipe changes it,
 * so late results are refused. Lock hooks on the key holder close the cache at once, and a timer
 * started by Start closes it on an identity change and writes the index.
 */
#include "internal/pixcache/cache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "internal/base/timefmt.h"
#include "internal/keys/errors.h"
#include "internal/logring/logger.h"
#include "internal/pixcache/disk.h"
#include "internal/tmexclude/tmexclude.h"

namespace quiv::pixcache {

namespace {

constexpr int64_t kDefaultFaceCap = 64ll << 20;
constexpr int64_t kDefaultArtCap = 128ll << 20;
// Thirty days, or 2,592,000 seconds, counted from an entry's last use.
constexpr std::chrono::seconds kDefaultTTL{30ll * 24 * 3600};
constexpr std::chrono::milliseconds kDefaultFlushEvery{30'000};
constexpr std::chrono::milliseconds kTickEvery{250};

// Exactly 32 lowercase hex digits. Loading the index deletes anything in the entry folder with
// another kind of name.
bool ValidEntryName(std::string_view name) {
  if (name.size() != 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One to 128 visible ASCII characters, with neither a space nor '|'.
bool ValidDevice(std::string_view dev) {
  if (dev.empty() || dev.size() > 128) return false;
  return std::all_of(dev.begin(), dev.end(), [](char c) { return c >= 0x21 && c <= 0x7e && c != '|'; });
}

std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Makes a folder with mode 0700 when missing; it must then be a real folder, set to 0700.
base::Status EnsureFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(kErrNotCacheDir);
  struct stat st;
  // lstat doesn't follow links, so a symbolic link to a folder is refused too.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(kErrNotCacheDir);
  // A folder that was already there may have other mode bits, and mkdir's mode is subject to the
  // umask.
  if ((st.st_mode & 07777) != 0700) ::chmod(path.c_str(), 0700);
  return {};
}

}  // namespace

// Limits of zero or less fall back to the defaults. No folder is made here; that waits for the
// first opening. The cache must live in a shared_ptr, as its hooks and timer use weak_from_this.
base::Result<std::shared_ptr<Cache>> Cache::New(Config cfg) {
  if (!ValidDir(cfg.dir)) return base::Fail(kErrNotCacheDir);
  if (cfg.face_cap <= 0) cfg.face_cap = kDefaultFaceCap;
  if (cfg.art_cap <= 0) cfg.art_cap = kDefaultArtCap;
  if (cfg.ttl.count() <= 0) cfg.ttl = kDefaultTTL;
  if (cfg.flush_every.count() <= 0) cfg.flush_every = kDefaultFlushEvery;
  if (!cfg.clock) cfg.clock = clock::Real();
  return std::shared_ptr<Cache>(new Cache(std::move(cfg)));
}

Cache::Cache(Config cfg) : cfg_(std::move(cfg)), e_dir_(cfg_.dir + "/e") {}

// Wipes the keys but writes no index, so changes since the last flush are kept only if Stop or
// Close ran first.
Cache::~Cache() {
  std::lock_guard lk(mu_);
  sk_.Wipe();
}

int64_t Cache::NowSeconds() { return base::UnixSeconds(cfg_.clock->Now()); }

// Without a callback, outside pictures are allowed. The answer governs the classes other than 'f'.
bool Cache::OutsideAllowed() const { return !cfg_.outside || cfg_.outside(); }

// Gives no identity unless the holder is unlocked, its atom is positive and matches the configured
// one, and the device text is valid. Callers run it before taking mu_.
std::optional<Cache::Identity> Cache::Want() {
  if (!cfg_.holder) return std::nullopt;
  auto holder = cfg_.holder();
  auto* keyer = dynamic_cast<keys::PictureKeyer*>(holder.get());
  if (keyer == nullptr) return std::nullopt;
  // Comes before the state check, so that a holder that is still locked gets its hooks too.
  Watch(holder, keyer);
  if (holder->State() != keys::State::kUnlocked) return std::nullopt;
  const int64_t atom = holder->AtomID();
  if (atom <= 0 || !cfg_.atom || !cfg_.device) return std::nullopt;
  if (cfg_.atom() != std::to_string(atom)) return std::nullopt;
  std::string dev = cfg_.device();
  if (!ValidDevice(dev)) return std::nullopt;
  Identity id;
  // Read before the holder is moved into id. The raw keyer pointer stays valid because id.holder
  // keeps the object alive.
  id.gen = holder->Generation();
  id.holder = std::move(holder);
  id.keyer = keyer;
  id.atom = atom;
  id.dev = std::move(dev);
  return id;
}

// Hooks each holder once. The holder is put on the list under wmu_ before OnLock is called, so two
// threads can't both register it.
void Cache::Watch(const std::shared_ptr<keys::Holder>& holder, keys::PictureKeyer* keyer) {
  {
    std::lock_guard lk(wmu_);
    for (const auto& w : watched_) {
      // Two pointers share an owner when neither orders before the other. This works for expired
      // entries too, so a new holder at a reused address isn't mistaken for an old one.
      if (!w.owner_before(holder) && !holder.owner_before(w)) return;
    }
    watched_.push_back(holder);
  }
  // The hooks hold the cache weakly, so a holder doesn't keep it alive.
  std::weak_ptr<Cache> self = weak_from_this();
  keyer->OnLock(
      [self] {
        if (auto c = self.lock()) c->LockBegins();
      },
      [self] {
        if (auto c = self.lock()) c->LockEnds();
      });
}

// The fence is a count, so with two overlapping locks the cache stays shut until both have ended.
// The index isn't written; entries it lacks can be adopted at the next opening.
void Cache::LockBegins() {
  std::lock_guard lk(mu_);
  ++fence_;
  CloseLocked(false);
}

void Cache::LockEnds() {
  std::lock_guard lk(mu_);
  if (fence_ > 0) --fence_;
}

bool Cache::SameIdentityLocked(const std::optional<Identity>& id) const {
  return open_ && id && id->gen == gen_ && id->atom == atom_ && id->dev == dev_;
}

// Makes the cache open for exactly this identity, or closed. It may close and reopen on the way,
// which changes epoch_, so a caller that relies on an epoch must compare it again afterwards.
bool Cache::ReadyLocked(const std::optional<Identity>& id) {
  if (fence_ > 0) {
    CloseLocked(false);
    return false;
  }
  if (SameIdentityLocked(id)) return true;
  CloseLocked(false);
  return id && OpenLocked(*id);
}

base::Status Cache::EnsureDirLocked() {
  const std::string parent = ParentOf(cfg_.dir);
  if (disk::Exists(parent) && !disk::IsRealFolder(parent)) return base::Fail(kErrNotCacheDir);
  if (auto s = EnsureFolder(cfg_.dir); !s) return s;
  if (auto s = EnsureFolder(e_dir_); !s) return s;
  tmexclude::Mark(cfg_.dir);
  return {};
}

// Removes the entries and the index but leaves the key file. It runs before a new data key is
// made, because files sealed under the old one could no longer be opened.
void Cache::ClearEntriesLocked() {
  disk::RemoveTree(e_dir_);
  disk::Remove(cfg_.dir + "/i");
  disk::Remove(cfg_.dir + "/i.w");
  (void)EnsureFolder(e_dir_);
}

// Unseals the data key or makes a new one, derives the subkeys, then loads and sweeps the index. A
// false return leaves the cache closed.
bool Cache::OpenLocked(const Identity& id) {
  if (!EnsureDirLocked()) return false;
  const std::string k = cfg_.dir + "/k";
  disk::OverwriteKey(k + ".w");
  disk::Remove(k + ".w");

  const std::string atom = std::to_string(id.atom);
  const std::string ad = KeyFileAD(atom, id.dev);
  std::optional<keys::SecureBytes> data_key;
  std::string file;
  // Wiping removes the whole cache folder, so the folders have to be made again before the opening
  // goes on.
  auto starts_fresh = [&](std::string_view line) {
    if (cfg_.log) cfg_.log->Info("pixcache", line);
    WipeLocked();
    return static_cast<bool>(EnsureDirLocked());
  };
  switch (disk::ReadSmall(k, kKeyReadLimit, &file)) {
    case disk::ReadResult::kMissing:
      break;
    case disk::ReadResult::kBad:
      if (!starts_fresh("the cache's key could not be read; it starts fresh")) return false;
      break;
    case disk::ReadResult::kOk: {
      bool ran = false, bad = false;
      auto st = id.keyer->WithPictureCacheKey([&](std::string_view key) -> base::Status {
        ran = true;
        auto plain = OpenFile(kKeyMagic, key, file, ad);
        if (plain && plain->size() == 32) {
          data_key = std::move(*plain);
        } else {
          bad = true;
        }
        return {};
      });
      // An error from a locked holder, or one raised before the callback ran, says nothing about
      // the key file. The opening fails but the files stay for a later try.
      if (!st && (st.error().Is(keys::kErrLocked) || !ran)) {
        if (data_key) data_key->Reset();
        return false;
      }
      // A key file that doesn't open, or doesn't hold 32 bytes, makes the entries unreadable, so
      // everything is wiped and a new key follows.
      if (bad || !data_key) {
        if (data_key) data_key->Reset();
        data_key.reset();
        if (!starts_fresh("the cache's key would not open; it starts fresh")) return false;
      }
      break;
    }
  }

  const bool new_key = !data_key;
  if (new_key) {
    ClearEntriesLocked();
    auto fresh = NewDataKey();
    if (!fresh) return false;
    data_key = std::move(*fresh);
    std::optional<std::string> sealed;
    auto st = id.keyer->WithPictureCacheKey([&](std::string_view key) -> base::Status {
      auto s = SealFile(kKeyMagic, key, data_key->view(), ad);
      if (!s) return base::Fail(s.error());
      sealed = std::move(*s);
      return {};
    });
    // The sealed key must be on disk before the cache counts as open. Otherwise entries could be
    // stored under a key that is lost at the next closing.
    if (!st || !sealed || !disk::WriteAtomic(k, *sealed, true)) {
      data_key->Reset();
      return false;
    }
  }
  auto sk = DeriveSubkeys(data_key->view());
  // Only the subkeys are needed from here on, so the data key leaves memory even when deriving
  // them failed.
  data_key->Reset();
  if (!sk) return false;

  sk_ = std::move(*sk);
  open_ = true;
  gen_ = id.gen;
  atom_ = id.atom;
  dev_ = id.dev;
  ++epoch_;
  ++counters_.opens;
  idx_.clear();
  face_b_ = art_b_ = 0;
  dirty_ = false;
  bool changed = LoadIndexLocked(new_key);
  if (SweepLocked()) changed = true;
  flushed_ = cfg_.clock->Now();
  if (changed) {
    dirty_ = true;
    (void)FlushLocked();
  }
  return true;
}

void Cache::AddToBudgetLocked(char cls, int64_t size, int sign) {
  (cls == 'f' ? face_b_ : art_b_) += sign * size;
}

// Makes the index and the entry folder agree, and counts the budgets from zero. Returns true when
// the index in memory differs from the one on disk and needs writing.
bool Cache::LoadIndexLocked(bool new_key) {
  bool changed = false;
  const std::string i = cfg_.dir + "/i";
  disk::Remove(i + ".w");
  if (!new_key) {
    std::string file;
    if (disk::ReadSmall(i, kIndexReadLimit, &file) == disk::ReadResult::kOk) {
      auto plain = OpenFile(kIndexMagic, sk_.index.view(), file, kIndexLabel);
      auto table = plain ? DecodeIndex(plain->view()) : base::Result<IndexTable>(base::Fail(kErrDoesNotOpen));
      if (table) {
        idx_ = std::move(*table);
      } else {
        // An index that doesn't open leaves the table empty; the files are then adopted below or
        // removed.
        changed = true;
      }
    }
  }

  std::map<std::string, int64_t, std::less<>> listed;
  // Names are gathered before anything is deleted, since removing files during readdir makes its
  // results unreliable.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(e_dir_.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
      names.emplace_back(ent->d_name);
    }
    ::closedir(d);
  }
  int adopted = 0;
  const int64_t now = NowSeconds();
  for (const auto& name : names) {
    const std::string path = e_dir_ + "/" + name;
    struct stat st;
    if (!ValidEntryName(name) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      disk::RemoveTree(path);
      continue;
    }
    if (idx_.count(name) == 0) {
      bool ok = false;
      // A file without a row is adopted if it opens under the current key. Each try reads and
      // unseals a whole file, so the number adopted per opening is capped, and files past the cap
      // are deleted.
      if (adopted < kAdoptPerOpen && size_t(st.st_size) <= kEntryReadLimit) {
        std::string file;
        if (disk::ReadSmall(path, kEntryReadLimit, &file) == disk::ReadResult::kOk) {
          if (auto pic = OpenEntryAny(sk_.seal.view(), name, file)) {
            // The real time of last use isn't known, so the entry's lifetime starts again from
            // now.
            idx_[name] = IndexEntry{pic->cls, int64_t(file.size()), now};
            pic->data.Reset();
            ++adopted;
            ++counters_.adopted;
            changed = ok = true;
          }
        }
      }
      if (!ok) {
        disk::Remove(path);
        continue;
      }
    }
    listed[name] = st.st_size;
  }
  for (auto it = idx_.begin(); it != idx_.end();) {
    auto found = listed.find(it->first);
    // A row stays only if its file exists with the recorded size: a row of 4096 bytes whose file
    // has 1024 loses both row and file.
    if (found != listed.end() && found->second == it->second.size) {
      AddToBudgetLocked(it->second.cls, it->second.size, +1);
      ++it;
    } else {
      // DropLocked would be wrong here, as it subtracts a size that was never added to the budget.
      disk::Remove(e_dir_ + "/" + it->first);
      it = idx_.erase(it);
      changed = true;
    }
  }
  return changed;
}

// The name must be the caller's own copy, not a reference to a key in idx_, because it is used
// again after the row is erased. The file is removed even when there is no row.
void Cache::DropLocked(const std::string& name) {
  if (auto it = idx_.find(name); it != idx_.end()) {
    AddToBudgetLocked(it->second.cls, it->second.size, -1);
    idx_.erase(it);
    dirty_ = true;
  }
  if (::unlink((e_dir_ + "/" + name).c_str()) == 0) disk::SetFixedTime(e_dir_);
}

void Cache::DropArtLocked() {
  // Collected first, because DropLocked erases from the map being walked.
  std::vector<std::string> art;
  for (const auto& [name, e] : idx_) {
    if (e.cls != 'f') art.push_back(name);
  }
  for (const auto& name : art) DropLocked(name);
}

// Drops expired entries, then outside pictures if they are no longer allowed, and applies the caps
// last, so that they count only what is left.
bool Cache::SweepLocked() {
  bool changed = false;
  const int64_t oldest = NowSeconds() - cfg_.ttl.count();
  std::vector<std::string> expired;
  for (const auto& [name, e] : idx_) {
    // With a time to live of 100 and the clock at 1000, a last use at 899 expires and one at 900
    // stays.
    if (e.used < oldest) expired.push_back(name);
  }
  for (const auto& name : expired) DropLocked(name);
  if (!expired.empty()) changed = true;
  if (!OutsideAllowed()) {
    const size_t before = idx_.size();
    DropArtLocked();
    if (idx_.size() != before) changed = true;
  }
  if (EvictLocked()) changed = true;
  return changed;
}

// Drops the least recently used entries first, with ties settled by name. With a face cap of 100
// and faces of 60, 50 and 40, oldest first, the 60 goes, the total falls to 90 and the rest stay.
bool Cache::EvictLocked() {
  if (face_b_ <= cfg_.face_cap && art_b_ <= cfg_.art_cap && idx_.size() <= kIndexMaxRows) return false;
  std::vector<std::pair<int64_t, std::string>> order;
  order.reserve(idx_.size());
  for (const auto& [name, e] : idx_) order.emplace_back(e.used, name);
  std::sort(order.begin(), order.end());
  for (const auto& [used, name] : order) {
    auto it = idx_.find(name);
    if (it == idx_.end()) continue;
    const bool face = it->second.cls == 'f';
    // Checked anew for each entry, since every drop lowers the totals. Being over one class's cap
    // doesn't cost the other class anything.
    if (idx_.size() > kIndexMaxRows || (face && face_b_ > cfg_.face_cap) ||
        (!face && art_b_ > cfg_.art_cap)) {
      DropLocked(name);
      ++counters_.evicted;
    }
  }
  return true;
}

// On failure dirty_ and flushed_ keep their values, so a later call tries again.
base::Status Cache::FlushLocked() {
  if (!open_) return {};
  keys::SecureBytes plain = EncodeIndex(idx_);
  auto sealed = SealFile(kIndexMagic, sk_.index.view(), plain.view(), kIndexLabel);
  plain.Reset();
  if (!sealed) return base::Fail(sealed.error());
  if (auto st = disk::WriteAtomic(cfg_.dir + "/i", *sealed, false); !st) return st;
  dirty_ = false;
  flushed_ = cfg_.clock->Now();
  return {};
}

void Cache::MaybeFlushLocked() {
  if (!dirty_ || cfg_.clock->Now() - flushed_ < cfg_.flush_every) return;
  if (SweepLocked()) dirty_ = true;
  (void)FlushLocked();
}

// Leaves the files in place and forgets the keys and the table. On an open cache the epoch rises,
// so a Put begun earlier is refused; on a closed one nothing changes.
void Cache::CloseLocked(bool write_index) {
  if (!open_) return;
  if (write_index) (void)FlushLocked();
  sk_.Wipe();
  open_ = false;
  idx_.clear();
  face_b_ = art_b_ = 0;
  dirty_ = false;
  ++epoch_;
}

// Unlike CloseLocked this also works on a closed cache, which OpenLocked needs when it discards a
// bad key file. No key is required.
void Cache::WipeLocked() {
  sk_.Wipe();
  open_ = false;
  idx_.clear();
  face_b_ = art_b_ = 0;
  dirty_ = false;
  ++epoch_;
  if (disk::ParentIsFolderOrAbsent(cfg_.dir)) disk::DestroyCacheDir(cfg_.dir);
}

Found Cache::Get(char cls, std::string_view first, std::string_view second) {
  Found out;
  if (!ValidClass(cls)) return out;
  auto id = Want();
  std::lock_guard lk(mu_);
  if (cls != 'f' && !OutsideAllowed()) return out;
  if (!ReadyLocked(id)) return out;
  // Set before the lookup, so a miss carries it too and the caller can fetch the picture and pass
  // it to Put.
  out.epoch = epoch_;
  const std::string name = EntryName(sk_.name.view(), cls, first, second);
  auto it = idx_.find(name);
  if (it == idx_.end() || it->second.cls != cls) return out;
  ++counters_.reads;
  std::string file;
  base::Result<EntryPicture> pic = base::Fail(kErrDoesNotOpen);
  if (disk::ReadSmall(e_dir_ + "/" + name, kEntryReadLimit, &file) == disk::ReadResult::kOk) {
    pic = OpenEntry(sk_.seal.view(), name, cls, file);
  }
  // An entry that can't be read or opened is dropped and reported as a miss.
  if (!pic) {
    DropLocked(name);
    MaybeFlushLocked();
    return out;
  }
  it->second.used = NowSeconds();
  dirty_ = true;
  // The flush may sweep rows away, so the iterator isn't used after this.
  MaybeFlushLocked();
  out.mime = std::move(pic->mime);
  out.width = pic->width;
  out.height = pic->height;
  out.data = std::move(pic->data);
  out.found = true;
  return out;
}

// Stores a picture only in the same opening that its Get saw. If Get returned epoch 5 and a wipe
// raised it to 6, a Put with 5 is refused, so the picture can't return after the wipe.
bool Cache::Put(uint64_t epoch, char cls, std::string_view first, std::string_view second,
                std::string_view mime, uint32_t width, uint32_t height, std::string_view data) {
  auto id = Want();
  std::lock_guard lk(mu_);
  const int code = MimeCode(mime);
  if (!ValidClass(cls) || code == 0 || data.empty() || data.size() > kMaxPicture || width < 1 ||
      width > kMaxSide || height < 1 || height > kMaxSide || epoch == 0) {
    return false;
  }
  // An entry longer than what Get reads back would be stored only to be dropped on its first read.
  if (Padme(data.size() + kEntryHead) + kFileOverhead > kEntryReadLimit) return false;
  if (!open_ || epoch != epoch_) return false;
  // The second comparison is needed because ReadyLocked can reopen the cache under a new epoch.
  if (!ReadyLocked(id) || epoch_ != epoch) return false;
  if (cls != 'f' && !OutsideAllowed()) return false;
  const std::string name = EntryName(sk_.name.view(), cls, first, second);
  auto sealed = SealEntry(sk_.seal.view(), name, cls, code, width, height, data);
  if (!sealed) return false;
  // The file is written before its row. If the index is never flushed, the next opening can still
  // adopt the file.
  if (!disk::WriteAtomic(e_dir_ + "/" + name, *sealed, false)) return false;
  // The old size comes off before the row is replaced: going from 4096 to 8192 bytes raises the
  // total by 4096.
  if (auto it = idx_.find(name); it != idx_.end()) AddToBudgetLocked(it->second.cls, it->second.size, -1);
  idx_[name] = IndexEntry{cls, int64_t(sealed->size()), NowSeconds()};
  AddToBudgetLocked(cls, int64_t(sealed->size()), +1);
  dirty_ = true;
  EvictLocked();
  MaybeFlushLocked();
  return true;
}

// The run number lets Tick ignore a timer armed before the last Stop.
void Cache::ArmLocked(uint64_t run) {
  std::weak_ptr<Cache> self = weak_from_this();
  timer_ = cfg_.clock->AfterFunc(kTickEvery, [self, run] {
    if (auto c = self.lock()) c->Tick(run);
  });
}

void Cache::Start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  ArmLocked(++run_);
}

// Lets go of mu_ for the work, because KeyChanged and TickFlush each take it. Meanwhile ticking_
// tells Stop that a tick is under way.
void Cache::Tick(uint64_t run) {
  {
    std::lock_guard lk(mu_);
    if (!started_ || run != run_) return;
    ticking_ = true;
  }
  KeyChanged();
  TickFlush();
  std::lock_guard lk(mu_);
  ticking_ = false;
  tick_cv_.notify_all();
  // Checked again, since Stop may have run while mu_ was free.
  if (started_ && run == run_) ArmLocked(run);
}

// Waits for a running tick to end before closing, so it must not be called from a callback that
// runs inside a tick.
void Cache::Stop() {
  std::shared_ptr<clock::Timer> timer;
  {
    std::unique_lock lk(mu_);
    if (started_) {
      started_ = false;
      ++run_;
      timer = std::move(timer_);
      tick_cv_.wait(lk, [&] { return !ticking_; });
    }
  }
  if (timer) timer->Stop();
  Close();
}

// Only closes; opening for a new identity is left to the next call that needs the cache.
void Cache::KeyChanged() {
  auto id = Want();
  std::lock_guard lk(mu_);
  if (open_ && !SameIdentityLocked(id)) CloseLocked(false);
}

void Cache::TickFlush() {
  auto id = Want();
  std::lock_guard lk(mu_);
  if (!open_ || fence_ > 0 || !SameIdentityLocked(id)) return;
  if (cfg_.clock->Now() - flushed_ < cfg_.flush_every) return;
  if (SweepLocked()) dirty_ = true;
  if (dirty_) {
    (void)FlushLocked();
  } else {
    // Even with nothing to write the time moves on, so the next sweep waits a full interval and
    // not just one tick.
    flushed_ = cfg_.clock->Now();
  }
}

void Cache::Close() {
  auto id = Want();
  std::lock_guard lk(mu_);
  // The index is written only if the keys still belong to the current identity and no lock is in
  // progress.
  CloseLocked(open_ && fence_ == 0 && SameIdentityLocked(id) && dirty_);
}

void Cache::Wipe() {
  std::lock_guard lk(mu_);
  WipeLocked();
}

void Cache::WipeOutside() {
  auto id = Want();
  std::lock_guard lk(mu_);
  // Returns early so that ReadyLocked doesn't create a cache folder just to empty it.
  if (!disk::Exists(cfg_.dir)) return;
  if (ReadyLocked(id)) {
    DropArtLocked();
    (void)FlushLocked();
  } else {
    // Without the keys the index can't be read to tell the classes apart, so the faces go as well.
    WipeLocked();
  }
}

Counters Cache::Stats() const {
  std::lock_guard lk(mu_);
  return counters_;
}

uint64_t Cache::Epoch() const {
  std::lock_guard lk(mu_);
  return epoch_;
}

// Zero while the cache is closed, whatever is on disk.
size_t Cache::Rows() const {
  std::lock_guard lk(mu_);
  return idx_.size();
}

// Removes a cache folder without a Cache object or any key. A folder that is already gone counts
// as success.
base::Status RemoveLeftover(const std::string& dir) {
  if (!ValidDir(dir)) return base::Fail(kErrNotCacheDir);
  const std::string parent = ParentOf(dir);
  if (disk::Exists(parent) && !disk::IsRealFolder(parent)) return base::Fail(kErrNotCacheDir);
  if (!disk::Exists(dir)) return {};
  if (!disk::DestroyCacheDir(dir)) return base::Fail(base::Errorf("pixcache: the old picture cache stays"));
  return {};
}

}  // namespace quiv::pixcache
