/*
 * Holds the core of the media engine: start and stop, the tie to the current key, the memory
 * budget, the record store and the mapping of errors to what a client sees. Shared state sits
 * behind one mutex, and methods whose names end in Locked expect the caller to hold it. SyncLocked
 * compares the key holder with the generation and atom id last seen and wipes the engine on a
 * difference; a repeating timer runs it, as do calls such as KeyChanged. A wipe cancels the
 * current context and raises epoch_, which marks work begun before it as out of date.
 */
#include "internal/media/engine.h"

#include <algorithm>

#include "internal/base/random.h"
#include "internal/clock/executor.h"
#include "internal/envelope/error.h"
#include "internal/keys/holder.h"
#include "internal/logring/logger.h"
#include "internal/media/engine_internal.h"
#include "internal/rpc/error.h"

namespace quiv::media {
namespace {

// Bounds roughly how long decrypted bytes outlive a key change when no other call runs SyncLocked.
constexpr auto kWatchEvery = std::chrono::milliseconds(250);

}  // namespace

// ---- Failure mapping ----------------------------------------------------------------------------

base::Error AppErr(std::string_view reason, std::string_view message, bool retryable) {
  return rpc::MakeFail(reason, message, retryable).ToBase();
}

namespace {

bool IsAppError(const base::Error& err) {
  const rpc::Error e = rpc::AsError(err);
  return e.code == rpc::kAppError || e.code == rpc::kInvalidParams;
}

}  // namespace

// An error already in client form passes unchanged, so mapping twice does no harm. Of the results
// made here, the two offline ones are marked retryable.
base::Error NetErr(const base::Error& err) {
  if (IsAppError(err)) return err;
  if (err.Is(kErrUnreachable)) return AppErr("offline", "the media could not be reached", true);
  if (err.Is(kErrGone)) return AppErr("not_found", "that media is gone");
  if (err.Is(kErrNotSignedIn)) return AppErr("session_expired", "sign in again");
  if (err.Is(kErrTooLarge)) return AppErr("too_large", "that media is too large");
  if (base::IsContextEnd(err)) {
    return AppErr("offline", "the media was not finished", true);
  }
  return AppErr("api_error", "the media was refused");
}

// Codes for an unknown format ask for an update, any other envelope code means a bad envelope, and
// an error without a code becomes internal.
base::Error CodeErr(const base::Error& err) {
  if (IsAppError(err)) return err;
  const std::string code = envelope::CodeOf(err);
  if (code == envelope::kUnknownEnc || code == envelope::kUnknownType || code == envelope::kUnknownVersion) {
    return AppErr("phone_update_needed", "this cannot be opened on this version");
  }
  if (!code.empty()) return AppErr("envelope_invalid", "this media cannot be opened");
  return AppErr("internal", "the media could not be opened");
}

nodeapi::Problem ProblemOf(const base::Error& err) {
  const rpc::Error e = rpc::AsError(err);
  nodeapi::Problem p;
  // Other errors get fixed words, so their own text does not reach the client.
  if (e.code == rpc::kAppError && e.problem) {
    p.reason = e.problem->reason;
    p.message = e.problem->message;
    p.retryable = e.problem->retryable;
    return p;
  }
  p.reason = "internal";
  p.message = "the media did not open";
  return p;
}

void ClearKeys(OutItem& out) {
  // Wiping must come before clear(), which merely sets the length to zero and can leave the key
  // bytes in the buffer.
  keys::Wipe(out.item.object.media_key);
  out.item.object.media_key.clear();
  if (out.item.thumb) {
    keys::Wipe(out.item.thumb->media_key);
    out.item.thumb->media_key.clear();
  }
}

nodeapi::MediaKind KindWord(std::string_view kind) { return nodeapi::MediaKind(std::string(kind)); }

bool IsServerID(std::string_view id) {
  if (id.empty() || id.size() > 19) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  // With 19 digits on both sides, text order equals number order, so this compares against the
  // largest int64: a value ending in 5807 passes and one ending in 5808 does not.
  return id.size() < 19 || id <= "9223372036854775807";
}

std::string SafeMime(std::string_view mime) {
  if (mime.size() > kMaxMime || !envelope::IsMediaType(mime)) return std::string(kOctet);
  return std::string(mime);
}

// ---- Life ---------------------------------------------------------------------------------------

std::shared_ptr<Engine> Engine::New(Config cfg) { return std::make_shared<Engine>(std::move(cfg)); }

// Missing parts and waits of zero or less are replaced by defaults, so the rest of the engine can
// use them unchecked.
Engine::Engine(Config cfg) : cfg_(std::move(cfg)), mu_(std::make_shared<std::mutex>()) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.executor) cfg_.executor = clock::DefaultExecutor();
  if (cfg_.sync_wait <= clock::Duration::zero()) cfg_.sync_wait = std::chrono::milliseconds(1500);
  if (cfg_.gif_timeout <= clock::Duration::zero()) cfg_.gif_timeout = std::chrono::seconds(30);
  if (cfg_.save_wait <= clock::Duration::zero()) cfg_.save_wait = std::chrono::seconds(30);
  ctx_ = base::Context::WithCancel(base::Context());
}

Engine::~Engine() {
  std::lock_guard lock(*mu_);
  if (ticker_) ticker_->Stop();
  WipeLocked();
}

void Engine::Start() {
  std::lock_guard lock(*mu_);
  if (started_ || stopped_) return;
  started_ = true;
  // The timer holds a weak pointer, so it does not keep the engine alive. This needs an engine
  // owned by a shared_ptr, as New makes it.
  std::weak_ptr<Engine> weak = weak_from_this();
  ticker_ = cfg_.clock->AfterFunc(kWatchEvery, [weak] {
    if (auto self = weak.lock()) self->Tick();
  });
}

void Engine::Tick() {
  std::lock_guard lock(*mu_);
  // A tick that was waiting for the lock while Stop ran ends here and does not arm the timer
  // again.
  if (stopped_) return;
  SyncLocked();
  std::weak_ptr<Engine> weak = weak_from_this();
  ticker_ = cfg_.clock->AfterFunc(kWatchEvery, [weak] {
    if (auto self = weak.lock()) self->Tick();
  });
}

void Engine::Stop() {
  {
    std::lock_guard lock(*mu_);
    stopped_ = true;
    if (ticker_) ticker_->Stop();
    ticker_.reset();
  }
  Reset();
}

void Engine::KeyChanged() {
  std::lock_guard lock(*mu_);
  SyncLocked();
}

void Engine::Reset() {
  std::lock_guard lock(*mu_);
  WipeLocked();
  gen_ = 0;
  atom_ = 0;
}

int64_t Engine::Total() {
  std::lock_guard lock(*mu_);
  return total_;
}

size_t Engine::Records() {
  std::lock_guard lock(*mu_);
  return recs_.size();
}

// ---- Key binding --------------------------------------------------------------------------------

void Engine::SyncLocked() {
  if (!cfg_.holder) {
    WipeLocked();
    return;
  }
  const uint64_t gen = cfg_.holder->Generation();
  const int64_t atom = cfg_.holder->AtomID();
  const keys::State st = cfg_.holder->State();
  // The common case: same unlocked key, nothing to do. While the key is locked every call goes on
  // to wipe again, which raises epoch_ even when nothing is held.
  if (st == keys::State::kUnlocked && gen == gen_ && atom == atom_) return;
  WipeLocked();
  if (st == keys::State::kUnlocked) {
    gen_ = gen;
    atom_ = atom;
  } else {
    gen_ = 0;
    atom_ = 0;
  }
}

void Engine::WipeLocked() {
  // Cancelling ends work under way; the new context serves what starts afterwards.
  ctx_.Cancel();
  ctx_ = base::Context::WithCancel(base::Context());
  ++epoch_;
  for (auto& [id, h] : held_) {
    h.data.Reset();
    if (h.out) ClearKeys(*h.out);
  }
  for (auto& [id, up] : ups_) {
    if (!up->ending) up->buf.Reset();  // a put under way zeroes its own when it sees the wipe
  }
  for (auto& [key, rec] : recs_) {
    // Clearing the maps would free the keys without zeroing them, so they are wiped first.
    for (auto& it : rec.items) {
      if (it.obj) keys::Wipe(it.obj->media_key);
    }
    for (auto& [i, it] : rec.posters) {
      if (it.obj) keys::Wipe(it.obj->media_key);
    }
  }
  held_.clear();
  alias_.clear();
  fetches_.clear();
  ups_.clear();
  recs_.clear();
  rec_keys_.clear();
  saved_.clear();
  total_ = 0;
  // Waiters must wake to find that what they waited for is gone.
  cv_.notify_all();
}

base::Status Engine::KeyErr() {
  std::lock_guard lock(*mu_);
  SyncLocked();
  if (!cfg_.holder) return base::Fail(AppErr("no_key", "this laptop holds no key"));
  switch (cfg_.holder->State()) {
    case keys::State::kUnlocked:
      return {};
    case keys::State::kLocked:
      return base::Fail(AppErr("key_locked", "the key is locked"));
    default:
      return base::Fail(AppErr("no_key", "this laptop holds no key"));
  }
}

// ---- Budget -------------------------------------------------------------------------------------

bool Engine::RoomForLocked(int64_t size) {
  // Drops the entry with the oldest time until size fits, passing over outgoing items not yet
  // sent. On false, entries dropped so far stay dropped. Nothing is reserved: total_ does not grow
  // here.
  while (total_ + size > kBudget) {
    auto victim = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->second.out && !it->second.out->sent) continue;
      if (victim == held_.end() || it->second.at < victim->second.at) victim = it;
    }
    if (victim == held_.end()) return false;
    // The id is copied because DropLocked erases the entry that owns it and still needs the id to
    // find aliases.
    DropLocked(std::string(victim->first));
  }
  return true;
}

void Engine::DropLocked(const std::string& id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  // The size is read before Reset gives up the buffer, which keeps total_ equal to what is held.
  total_ -= static_cast<int64_t>(it->second.data.size());
  it->second.data.Reset();
  if (it->second.out) ClearKeys(*it->second.out);
  held_.erase(it);
  for (auto a = alias_.begin(); a != alias_.end();) {
    a = a->second == id ? alias_.erase(a) : std::next(a);
  }
}

void Engine::StoreRecordLocked(Record rec) {
  auto it = recs_.find(rec.key);
  if (it != recs_.end()) {
    // A record described again is replaced but keeps its place in the queue, so eviction follows
    // first arrival.
    it->second = std::move(rec);
    return;
  }
  if (recs_.size() >= kMaxRecords && !rec_keys_.empty()) {
    recs_.erase(rec_keys_.front());
    rec_keys_.pop_front();
  }
  rec_keys_.push_back(rec.key);
  // The key is copied out because rec, which owns it, is moved in the same call.
  std::string key = rec.key;
  recs_.emplace(std::move(key), std::move(rec));
}

// ---- Events and log -----------------------------------------------------------------------------

void Engine::Emit(const std::string& id, std::string_view state, int64_t bytes, int64_t total,
                  const std::optional<base::Error>& problem) {
  if (!cfg_.emit) return;
  nodeapi::EventDataMediaState ev;
  ev.media_id = id;
  ev.state = std::string(state);
  // Without a known total, both numbers are left out of the event.
  if (total > 0) {
    ev.bytes = bytes;
    ev.total = total;
  }
  if (problem) ev.problem = ProblemOf(*problem);
  cfg_.emit(ev);
}

void Engine::Logf(std::string_view level, std::string_view msg) {
  if (!cfg_.log) return;
  // Any level other than warn is logged as debug.
  cfg_.log->Log(level == "warn" ? "warn" : "debug", "media", msg);
}

}  // namespace quiv::media
