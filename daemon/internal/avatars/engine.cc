/*
 * Answers photo requests: Get checks the key, finds a link, passes it through the policy, then
 * answers from the memory LRU, from the negative cache, or by waiting on a Flight that Run
 * completes on the executor. One lock, mu_, guards the caches, the flights and the key state, and
 * it is released around the profile, friends, download and processing calls. A soft lock cancels
 * ctx_ and raises epoch_, so slow work can tell that its result belongs to an earlier key state
 * and drop it. Where self_mu_ or friends_mu_ is needed too, it is taken before mu_.
 */
#include "internal/avatars/engine.h"

#include "internal/avatars/picture.h"
#include "internal/base/encoding.h"
#include "internal/keys/holder.h"
#include "internal/logring/logger.h"
#include "internal/pixcache/cache.h"
#include "internal/rpc/error.h"

namespace quiv::avatars {
namespace {

// Once started, Tick looks at the holder this often, so a lock is noticed even when nobody calls
// Get or KeyChanged.
constexpr auto kWatchEvery = std::chrono::milliseconds(250);
constexpr auto kAskTimeout = std::chrono::seconds(10);
constexpr auto kDownloadTimeout = std::chrono::seconds(15);
// How long a failed link stays in neg_: short when storage was unreachable, long for other
// failures.
constexpr auto kNegOffline = std::chrono::seconds(20);
constexpr auto kNegOther = std::chrono::minutes(10);
constexpr auto kFriendsStale = std::chrono::minutes(10);
// Least time between two friends list attempts, failed ones included; a forced refresh may come
// sooner than a normal one.
constexpr auto kFriendsForced = std::chrono::seconds(30);
constexpr auto kFriendsNormal = std::chrono::seconds(60);

const base::Error kErrUnusable = base::Error::Sentinel(kNotAPicture);
const base::Error kErrTooMany = base::Error::Sentinel(kTooManyPixels);

base::Error App(std::string_view reason, std::string_view message, bool retryable = false) {
  return rpc::MakeFail(reason, message, retryable).ToBase();
}
base::Error NotFound() { return App("not_found", "no photo for that one"); }
base::Error NotYet() { return App("offline", "the photo has not come yet", true); }
base::Error Expired() { return App("offline", "that photo's link has expired", true); }

// explicit_bzero is a wipe the compiler must keep. It has to run before clear(), which sets the
// size to zero.
void Zero(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

std::string Classify(const base::Error& err) {
  if (err.Is(media::kErrUnreachable)) return "offline";
  if (err.Is(media::kErrGone)) return "gone";
  if (err.Is(media::kErrTooLarge)) return "too_large";
  if (err.Is(kErrUnusable) || err.Is(kErrTooMany)) return "unusable";
  return "refused";
}

// One fetch in progress, shared by every Get that wants the same version. Waiters and the task
// hold it by shared_ptr, so it outlives its entry in flights_. The outcome is written before done
// is set, all under mu.
struct Engine::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<GetResult> result;
  std::optional<base::Error> err;
};

// Get and the ticker use shared_from_this and weak_from_this, so the engine has to be owned by a
// shared_ptr.
std::shared_ptr<Engine> Engine::New(Config cfg) { return std::make_shared<Engine>(std::move(cfg)); }

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.executor) cfg_.executor = clock::DefaultExecutor();
  if (!cfg_.process) {
    cfg_.process = [](const base::Context& fetch, std::span<const uint8_t> b) {
      return ProcessTo(b, kPhotoSide, kPhotoCap, fetch);
    };
  }
  // The parent scope of every fetch and list request; a soft lock cancels it and puts a new one in
  // its place.
  ctx_ = base::Context::WithCancel(base::Context());
}

Engine::~Engine() {
  std::lock_guard lock(mu_);
  if (ticker_) ticker_->Stop();
  WipeLocked();
}

// LinkFrom copies both sources under the shared lock and calls the copies unlocked, so a slow
// source does not hold up this call.
void Engine::SetSources(LinkSource atom, LinkSource space) {
  std::unique_lock lock(src_mu_);
  atom_src_ = std::move(atom);
  space_src_ = std::move(space);
}

std::string Engine::V(const std::string& link) const {
  if (link.empty()) return "";
  auto u = cfg_.policy.Check(link);
  return u ? Version(cfg_.policy, *u) : "";
}

// ---- key state ----------------------------------------------------------------------------------

base::Status Engine::KeyErrLocked() {
  // Sync first, so the caches already match the state that the answer below reports.
  SyncLocked();
  if (!cfg_.holder) return base::Fail(App("no_key", "this laptop holds no key"));
  switch (cfg_.holder->State()) {
    case keys::State::kUnlocked:
      return {};
    case keys::State::kLocked:
      return base::Fail(App("key_locked", "the key is locked"));
    default:
      return base::Fail(App("no_key", "this laptop holds no key"));
  }
}

// Brings the caches in line with the holder. A lock ends running work but keeps the photos and
// held_atom_; only an unlock by a different account, or the loss of the key, wipes them. Example:
// account 42 locks, gen_ and atom_ become 0 and held_atom_ stays 42; unlocking as 42 keeps the
// photos, unlocking as 43 wipes them.
void Engine::SyncLocked() {
  if (!cfg_.holder) {
    WipeLocked();
    held_atom_ = 0;
    return;
  }
  switch (cfg_.holder->State()) {
    case keys::State::kLocked:
      // Soft lock only on the change into the locked state; otherwise each tick while locked would
      // raise the epoch again.
      if (gen_ != 0 || atom_ != 0) SoftLockLocked();
      gen_ = 0;
      atom_ = 0;
      return;
    case keys::State::kUnlocked: {
      const uint64_t g = cfg_.holder->Generation();
      const int64_t a = cfg_.holder->AtomID();
      if (held_atom_ != 0 && held_atom_ != a) {
        WipeLocked();
      } else if (g != gen_ || a != atom_) {
        SoftLockLocked();
      }
      gen_ = g;
      atom_ = a;
      held_atom_ = a;
      return;
    }
    default:
      WipeLocked();
      gen_ = 0;
      atom_ = 0;
      held_atom_ = 0;
  }
}

// Ends everything tied to the current unlock except the photos. The context is cancelled before
// the notify, so tasks waiting for a slot see it as done and leave. Dropped flights are still
// finished by their own tasks, while a later Get starts a new one.
void Engine::SoftLockLocked() {
  ctx_.Cancel();
  ctx_ = base::Context::WithCancel(base::Context());
  ++epoch_;
  slot_cv_.notify_all();
  flights_.clear();
  neg_.clear();
  Zero(self_url_);
  self_done_ = false;
  self_ok_ = false;
  for (auto& [id, link] : learned_) Zero(link);
  learned_.clear();
  learned_at_ = {};
  friends_tried_ = {};
}

void Engine::WipeLocked() {
  SoftLockLocked();
  for (auto& e : lru_) Zero(e.photo.data);
  lru_.clear();
  by_v_.clear();
  bytes_ = 0;
}

// Stores a photo as the most recent one, replacing any under the same version, then evicts from
// the old end until both limits hold. The newest entry stays even if it alone is over the byte
// limit.
void Engine::PutLocked(const std::string& v, Photo photo) {
  if (auto it = by_v_.find(v); it != by_v_.end()) {
    bytes_ -= it->second->photo.data.size();
    Zero(it->second->photo.data);
    lru_.erase(it->second);
    by_v_.erase(it);
  }
  // Counted before the move below, which empties the photo.
  bytes_ += photo.data.size();
  lru_.push_front(Entry{v, std::move(photo)});
  by_v_[v] = lru_.begin();
  while ((lru_.size() > kMaxPhotos || bytes_ > kMaxPhotoBytes) && lru_.size() > 1) {
    Entry& last = lru_.back();
    bytes_ -= last.photo.data.size();
    Zero(last.photo.data);
    // last refers into the list node, so its key is used before pop_back destroys it.
    by_v_.erase(last.v);
    lru_.pop_back();
  }
}

// ---- links --------------------------------------------------------------------------------------

std::pair<std::string, bool> Engine::LinkFrom(const std::string& who, const std::string& id) {
  LinkSource atom_src, space_src;
  {
    std::shared_lock lock(src_mu_);
    atom_src = atom_src_;
    space_src = space_src_;
  }
  // The flag returned beside the link is true only for one taken from the friends list, which Get
  // may refresh when it is old. The user's own id is tried first, then the atom source, then the
  // list.
  if (who == "space") return {space_src ? space_src(id) : "", false};
  const Self me = cfg_.self ? cfg_.self() : Self{};
  if (me.signed_in && me.atom != 0 && id == std::to_string(me.atom)) return {SelfLink(me), false};
  if (atom_src) {
    std::string link = atom_src(id);
    if (!link.empty()) return {link, false};
  }
  std::string link = FriendLink(id);
  return {link, !link.empty()};
}

std::string Engine::SelfLink(const Self& me) {
  if (me.signed_in && cfg_.profile) {
    // Held over the whole request, so callers arriving together cause one profile call; the later
    // ones then find self_done_ set.
    std::lock_guard serial(self_mu_);
    uint64_t epoch;
    base::Context ctx;
    bool asked;
    {
      std::lock_guard lock(mu_);
      epoch = epoch_;
      ctx = ctx_;
      asked = self_done_;
    }
    if (!asked) {
      auto got = cfg_.profile(base::Context::WithTimeout(ctx, kAskTimeout), me.atom);
      std::lock_guard lock(mu_);
      // An unreachable profile is left unmarked and asked again next time. Any other outcome
      // counts until the next soft lock, and an answer from before such a lock is dropped.
      if ((got || !got.error().Is(media::kErrUnreachable)) && epoch == epoch_) {
        self_done_ = true;
        if (got) {
          self_url_ = *got;
          self_ok_ = true;
        }
      }
    }
  }
  std::lock_guard lock(mu_);
  return self_ok_ && !self_url_.empty() ? self_url_ : me.link;
}

std::string Engine::FriendLink(const std::string& id) {
  if (!cfg_.friends) return "";
  {
    std::lock_guard lock(mu_);
    if (auto it = learned_.find(id); it != learned_.end()) return it->second;
  }
  RefreshFriends(false);
  std::lock_guard lock(mu_);
  auto it = learned_.find(id);
  return it == learned_.end() ? "" : it->second;
}

void Engine::RefreshFriends(bool forced) {
  if (!cfg_.friends) return;
  const Self me = cfg_.self ? cfg_.self() : Self{};
  if (!me.signed_in) return;
  std::lock_guard serial(friends_mu_);
  const clock::Time now = cfg_.clock->Now();
  uint64_t epoch;
  base::Context ctx;
  {
    std::lock_guard lock(mu_);
    const auto wait = forced ? kFriendsForced : kFriendsNormal;
    // A zero time means no attempt since the last soft lock. Example: 45 seconds after an attempt
    // a normal refresh returns here, while a forced one goes on.
    if (friends_tried_ != clock::Time{} && now - friends_tried_ < wait) return;
    // Set before the request, so a failure also starts the wait.
    friends_tried_ = now;
    epoch = epoch_;
    ctx = ctx_;
  }
  auto got = cfg_.friends(base::Context::WithTimeout(ctx, kAskTimeout), me.atom);
  if (!got) {
    if (cfg_.log)
      cfg_.log->Debug("avatars", "the friends list gave no photos", "kind", Classify(got.error()));
    return;
  }
  std::lock_guard lock(mu_);
  // The key state changed during the request, so these links belong to the earlier one.
  if (epoch != epoch_) return;
  for (auto& [id, link] : learned_) Zero(link);
  learned_.clear();
  for (auto& [id, link] : *got) {
    if (learned_.size() >= kMaxLearned) break;
    if (!id.empty() && !link.empty()) learned_[id] = link;
  }
  learned_at_ = now;
}

// ---- Get ----------------------------------------------------------------------------------------

base::Result<GetResult> Engine::Get(const base::Context& ctx, const std::string& who, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (auto err = KeyErrLocked(); !err) return base::Fail(err.error());
  }
  if ((who != "atom" && who != "space") || id.empty()) {
    return base::Fail(rpc::MakeInvalidParams("who is atom or space, and id is required").ToBase());
  }
  // Plain variables, not a structured binding: the fetch task captures the link.
  auto found = LinkFrom(who, id);
  std::string link = std::move(found.first);
  const bool learned = found.second;
  if (link.empty()) return base::Fail(NotFound());
  auto url = cfg_.policy.Check(link);
  if (!url) return base::Fail(NotFound());
  // The version names the picture and stays the same when a link is signed again; the negative key
  // covers the full link, so a newly signed link gets its own try.
  std::string v = Version(cfg_.policy, *url);
  std::string neg_key = FullKey(link);

  if (learned) {
    bool stale;
    {
      std::lock_guard lock(mu_);
      // Age matters only when the photo is not in memory, since only then will the link be
      // fetched.
      stale = !by_v_.count(v) && cfg_.clock->Now() - learned_at_ > kFriendsStale;
    }
    if (stale) {
      RefreshFriends(true);
      std::string fresh = FriendLink(id);
      // The new link is taken only if it has the same version, as v is already fixed as the key
      // for the lookups below.
      if (auto fu = cfg_.policy.Check(fresh); fu && Version(cfg_.policy, *fu) == v) {
        link = fresh;
        neg_key = FullKey(link);
      }
    }
  }

  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mu_);
    // The lookups above ran without mu_, so the key may have locked or changed since the first
    // check.
    SyncLocked();
    if (gen_ == 0) return base::Fail(KeyErrLocked().error());
    if (auto it = by_v_.find(v); it != by_v_.end()) {
      // splice moves the node without invalidating iterators, so by_v_ stays correct.
      lru_.splice(lru_.begin(), lru_, it->second);
      const Photo& p = it->second->photo;
      return GetResult{v, p.mime, base::Base64StdEncode(p.data), p.width, p.height};
    }
    if (auto it = neg_.find(neg_key); it != neg_.end()) {
      if (cfg_.clock->Now() < it->second.until) return base::Fail(it->second.gone ? Expired() : NotFound());
      neg_.erase(it);
    }
    if (auto it = flights_.find(v); it != flights_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_[v] = flight;
      auto self = shared_from_this();
      // Post runs under mu_, so the executor must not run the task in place: Run takes mu_ itself.
      // The task gets the current context and epoch, which a later soft lock cancels and outdates.
      cfg_.executor->Post([self, ctx = ctx_, epoch = epoch_, v, neg_key, link, flight] {
        self->Run(ctx, epoch, v, neg_key, link, flight);
      });
    }
  }

  // Registered before the flight's lock is taken: a context already cancelled runs it at once.
  auto reg = ctx.OnCancel([flight] {
    // Taking the lock keeps the wake-up from falling between a waiter's check of ctx and its wait.
    std::lock_guard l(flight->mu);
    flight->cv.notify_all();
  });
  std::unique_lock wait(flight->mu);
  const auto deadline = ctx.Deadline();
  while (!flight->done && !ctx.Done()) {
    if (deadline) {
      flight->cv.wait_until(wait, *deadline);
    } else {
      flight->cv.wait(wait);
    }
  }
  // Only this caller gives up; the fetch goes on and can still fill the cache for the next one.
  if (!flight->done) return base::Fail(NotYet());
  if (flight->result) return *flight->result;
  const base::Error err = flight->err.value_or(NotFound());
  wait.unlock();
  // A soft lock ended the fetch. Report the key's state if it is still locked or gone, else ask
  // the caller to retry.
  if (base::IsContextEnd(err)) {
    std::lock_guard lock(mu_);
    auto key = KeyErrLocked();
    return base::Fail(key ? NotYet() : key.error());
  }
  if (err.Is(media::kErrUnreachable)) return base::Fail(App("offline", "storage did not answer", true));
  if (err.Is(media::kErrGone)) return base::Fail(Expired());
  return base::Fail(NotFound());
}

void Engine::Run(base::Context ctx, uint64_t epoch, std::string v, std::string neg_key, std::string link,
                 std::shared_ptr<Flight> flight) {
  base::Result<Photo> got = base::Fail(base::kErrCanceled);
  // The faces class of the picture cache first: a photo kept there needs no slot and no download.
  bool from_disk = false;
  uint64_t disk_epoch = 0;
  if (cfg_.disk && !ctx.Done()) {
    // The epoch seen here goes back to the cache with the later Put.
    pixcache::Found found = cfg_.disk->Get('f', v, "");
    disk_epoch = found.epoch;
    if (found.found) {
      got = Photo{found.mime, std::string(found.data.view()), int(found.width), int(found.height)};
      from_disk = true;
    }
  }
  if (!from_disk) {
    // A cancellation of the engine context only ever comes from a soft lock, which notifies the
    // waiters under this lock itself.
    std::unique_lock lock(mu_);
    slot_cv_.wait(lock, [&] { return slots_used_ < kFetchSlots || ctx.Done(); });
    if (!ctx.Done()) {
      ++slots_used_;
      lock.unlock();
      got = Load(ctx, link);
      lock.lock();
      --slots_used_;
      slot_cv_.notify_one();
    }
  }
  std::optional<GetResult> result;
  std::optional<base::Error> err;
  std::optional<Photo> disk_copy;
  {
    std::lock_guard lock(mu_);
    if (epoch == epoch_) {
      // Removed in the same locked section that stores the photo or the failure, so a new Get
      // finds one or the other and starts no second fetch.
      if (auto it = flights_.find(v); it != flights_.end() && it->second == flight) flights_.erase(it);
      if (!got) {
        const bool offline = got.error().Is(media::kErrUnreachable);
        neg_[neg_key] = NegRec{cfg_.clock->Now() + (offline ? clock::Duration(kNegOffline) : kNegOther),
                               got.error().Is(media::kErrGone)};
        err = got.error();
      } else {
        // The answer and the disk copy are made first, because PutLocked takes the photo by move.
        result = GetResult{v, got->mime, base::Base64StdEncode(got->data), got->width, got->height};
        if (cfg_.disk && !from_disk) disk_copy = *got;
        PutLocked(v, std::move(*got));
      }
    } else {
      if (got) Zero(got->data);
      err = base::kErrCanceled;
    }
  }
  if (disk_copy) {
    // Written outside mu_, so other calls go on meanwhile, but before done is set, so waiters are
    // answered after the write.
    cfg_.disk->Put(disk_epoch, 'f', v, "", disk_copy->mime, uint32_t(disk_copy->width),
                   uint32_t(disk_copy->height), disk_copy->data);
    Zero(disk_copy->data);
  }
  if (err && !base::IsContextEnd(*err) && cfg_.log)
    cfg_.log->Debug("avatars", "a photo gave nothing", "kind", Classify(*err));
  std::lock_guard l(flight->mu);
  flight->result = std::move(result);
  flight->err = std::move(err);
  flight->done = true;
  flight->cv.notify_all();
}

base::Result<Photo> Engine::Load(const base::Context& ctx, const std::string& link) {
  auto url = cfg_.policy.Check(link);
  if (!url) return base::Fail(kErrLinkRefused);
  // An exception leaving here would skip Run's return of the slot and leave the waiters without an
  // outcome.
  try {
    // Download and processing share one deadline.
    const base::Context fetch = base::Context::WithTimeout(ctx, kDownloadTimeout);
    auto blob = cfg_.net(fetch, FetchURL(cfg_.policy, *url), kDownloadCap);
    if (!blob) return base::Fail(blob.error());
    auto photo = cfg_.process(fetch, std::span<const uint8_t>(blob->data.data(), blob->data.size()));
    // If the scope itself ended, pass on its error, so a cancelled fetch is not recorded as a bad
    // picture.
    if (!photo && photo.error() == kPastDeadline && fetch.Err()) return base::Fail(*fetch.Err());
    if (!photo) {
      return base::Fail(photo.error() == kTooManyPixels ? kErrTooMany
                        : photo.error() == kNotAPicture ? kErrUnusable
                                                        : base::Error(photo.error()));
    }
    return std::move(*photo);
  } catch (...) {
    return base::Fail(kErrUnusable);
  }
}

// ---- lifecycle ----------------------------------------------------------------------------------

void Engine::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  std::weak_ptr<Engine> weak = weak_from_this();
  ticker_ = cfg_.clock->AfterFunc(kWatchEvery, [weak] {
    if (auto self = weak.lock()) self->Tick();
  });
}

// Each timer fires once, so every tick arms the next. The stopped_ check ends the chain when a
// tick was already waiting for mu_ as Stop ran.
void Engine::Tick() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  SyncLocked();
  std::weak_ptr<Engine> weak = weak_from_this();
  ticker_ = cfg_.clock->AfterFunc(kWatchEvery, [weak] {
    if (auto self = weak.lock()) self->Tick();
  });
}

// stopped_ is never cleared, so a later Start does nothing. mu_ is released before Reset, which
// locks it again.
void Engine::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (ticker_) ticker_->Stop();
    ticker_.reset();
  }
  Reset();
}

void Engine::KeyChanged() {
  std::lock_guard lock(mu_);
  SyncLocked();
}

// Clearing held_atom_ too makes the next unlock count as a first one, whichever account it is.
void Engine::Reset() {
  std::lock_guard lock(mu_);
  WipeLocked();
  gen_ = 0;
  atom_ = 0;
  held_atom_ = 0;
}

size_t Engine::Held() {
  std::lock_guard lock(mu_);
  return lru_.size();
}

uint64_t Engine::Epoch() {
  std::lock_guard lock(mu_);
  return epoch_;
}

}  // namespace quiv::avatars
