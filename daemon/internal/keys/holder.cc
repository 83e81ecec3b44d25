/*
 * Moves one key record between a backend and memory and computes with it while it is there.
 * Whatever changes the key state does so under mu_ and raises gen_; slow work such as an unlock's
 * read or a probe runs without the lock, notes gen_ beforehand and compares it afterwards, so a
 * result that a lock, install or forget has overtaken is thrown away. Callers that wait watch
 * round counters rather than flags, because a flag may already be set again by the next round when
 * they wake. Key operations take mu_, check that a record is held, and finish their computation
 * before letting go.
 */
#include "internal/keys/holder.h"

#include <utility>

namespace quiv::keys {

std::string_view StateName(State state) {
  switch (state) {
    case State::kEmpty:
      return "empty";
    case State::kLocked:
      return "locked";
    default:
      return "unlocked";
  }
}

namespace {

// Stands in for a missing backend so that a holder built without one fails cleanly.
class NoBackend final : public Backend {
 public:
  // Read fails with kErrStoreUnavailable rather than kErrNothingStored, so an Unlock tells its
  // caller that there is no store, while State still answers empty.
  Status Erase() override { return base::Fail(kErrStoreUnavailable); }
  Result<StoredKey> Read() override { return base::Fail(kErrStoreUnavailable); }
  Status Write(int64_t, const Record&) override { return base::Fail(kErrStoreUnavailable); }
};

// Checks sizes only, so that Install can tell a malformed record from one whose keys do not match.
// An absent context key passes; one that is present must have the full size.
bool WellFormed(int64_t atom, const Record& r) {
  return atom >= 1 && r.v == 1 && r.private_key.size() == kKeySize && r.public_key.size() == kKeySize &&
         r.health_key.size() == kKeySize && (!r.context_key || r.context_key->size() == kKeySize);
}

}  // namespace

// The casts read backend_, which works because backend_ is declared, and so initialised, before
// the three pointers. They stay null when the backend lacks the interface, and stay valid
// otherwise because backend_ is never replaced.
MemoryHolder::MemoryHolder(std::shared_ptr<keys::Backend> backend, MemoryHolderOptions options)
    : backend_(backend ? std::move(backend) : std::make_shared<NoBackend>()),
      prober_(dynamic_cast<Prober*>(backend_.get())),
      readier_(dynamic_cast<Readier*>(backend_.get())),
      cleaner_(dynamic_cast<Cleaner*>(backend_.get())),
      now_(std::move(options.now)),
      executor_(options.executor ? std::move(options.executor) : clock::DefaultExecutor()),
      probe_wait_(options.probe_wait) {}

// Probe tasks hold a bare this pointer, so the members must outlive them. The wait releases mu_,
// which a finishing probe needs in order to lower the count.
MemoryHolder::~MemoryHolder() {
  std::unique_lock lk(mu_);
  probe_cv_.wait(lk, [&] { return probe_threads_ == 0; });
  DropRecordLocked();
}

base::Time MemoryHolder::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

// Needs mu_ held. The shared keys are derived from the private key, so they have to go with it:
// one left behind would seal messages under the old key after an Install.
void MemoryHolder::DropRecordLocked() {
  if (rec_) {
    rec_->Wipe();
    rec_.reset();
  }
  for (auto& [peer, key] : shared_) key.Reset();
  shared_.clear();
  shared_order_.clear();
}

// Needs mu_ held and rec_ set. The returned pointer leads into the map and is good only until the
// lock is released, since a later call may evict the entry. A failed computation is not
// remembered.
Result<const SecureBytes*> MemoryHolder::SharedKeyLocked(std::string_view peer_public) {
  if (auto it = shared_.find(peer_public); it != shared_.end()) return &it->second;
  auto key = BoxSharedKey(peer_public, rec_->private_key.view());
  if (!key) return base::Fail(key.error());
  // Eviction follows the order of entry, and a hit does not move a peer back. With 256 peers held,
  // the 257th pushes out the first one entered, however recently that was used.
  if (shared_order_.size() >= kSharedKeyCap) {
    auto oldest = shared_.find(shared_order_.front());
    oldest->second.Reset();
    shared_.erase(oldest);
    shared_order_.pop_front();
  }
  // The map and the queue must name the same peers; eviction looks up the queue's front in the map
  // and uses the result unchecked.
  shared_order_.emplace_back(peer_public);
  auto [it, inserted] = shared_.emplace(std::string(peer_public), std::move(*key));
  return &it->second;
}

// Copying lets the hooks run with no lock held. Before and after hooks come from one snapshot, so
// a pair registered in the middle of a Lock does not run just its second half.
MemoryHolder::HookCopy MemoryHolder::CopyHooks() {
  std::lock_guard lk(lmu_);
  return HookCopy{lock_before_, lock_after_};
}

// ---- State and probing --------------------------------------------------------------------------

keys::State MemoryHolder::State() {
  // Memory is consulted first, then an unlock under way, and the backend only while no stored key
  // is known. Once stored_ is true, State asks the backend nothing more until Forget or a failed
  // Unlock clears it.
  std::unique_lock lk(mu_);
  if (rec_) return State::kUnlocked;
  if (unlocking_) return State::kLocked;
  if (!stored_) {
    if (prober_ != nullptr) {
      // Both are noted before the probe starts. The round number shows later whether that probe
      // has already ended, even if it did so while the lock was released.
      const bool never_probed = !probed_;
      const uint64_t round = probe_round_;
      // The comparison is strict: after an empty probe at 1000 s, a State at 1005 s does not probe
      // and one at 1006 s does.
      if (!probing_ && (never_probed || Now() - probed_at_ > kReprobeAfter)) {
        const uint64_t gen = StartProbeLocked();
        // Posted without the lock: an executor that drops the probe ends it at once, under the lock.
        if (!never_probed || probe_wait_.count() <= 0) {
          // Not waiting for it: the answer is what was known when it started.
          const keys::State known = stored_ ? State::kLocked : State::kEmpty;
          lk.unlock();
          PostProbe(gen);
          return known;
        }
        lk.unlock();
        PostProbe(gen);
        lk.lock();
        // The lock was released for posting, so an Install or Unlock may have come in between;
        // both answers have to be looked at again.
        if (rec_) return State::kUnlocked;
        if (unlocking_) return State::kLocked;
      }
      // Callers that arrive while the first probe is running wait here too. If the probe was
      // dropped or has finished already, the round has moved and nobody waits.
      if (never_probed && probe_wait_.count() > 0 && probing_ && probe_round_ == round) {
        // Give a fresh holder a moment to learn whether a key is stored, rather than answering
        // "empty" to the first caller and "locked" a moment later.
        probe_cv_.wait_for(lk, probe_wait_, [&] { return probe_round_ != round; });
        if (rec_) return State::kUnlocked;
        if (unlocking_) return State::kLocked;
      }
    } else {
      // Nothing cheaper to ask: read the key and forget it at once.
      auto read = backend_->Read();
      // A failed read, whatever its cause, leaves stored_ false, so this call answers empty and
      // the next one reads again. A successful read does not raise gen_, as no key stays in
      // memory.
      if (read) {
        read->record.Wipe();
        atom_ = read->atom;
        stored_ = true;
      }
    }
  }
  return stored_ ? State::kLocked : State::kEmpty;
}

// The task is counted before it is posted, so the destructor also waits for one that is queued but
// not yet running.
uint64_t MemoryHolder::StartProbeLocked() {
  probing_ = true;
  ++probe_threads_;
  return gen_;
}

// Must be called without mu_, because the second function takes it and can run inside this call.
void MemoryHolder::PostProbe(uint64_t gen) {
  clock::PostOrElse(
      *executor_, [this, gen] { RunProbe(gen); },
      [this] {
        // Not probed after all: answer from what is known, and try again on a later State.
        std::lock_guard lk(mu_);
        // probed_ and probed_at_ stay as they were, so a dropped probe does not start the
        // five-second pause. Raising the round wakes callers waiting in State.
        probing_ = false;
        ++probe_round_;
        --probe_threads_;
        probe_cv_.notify_all();
      });
}

void MemoryHolder::RunProbe(uint64_t gen_at_start) {
  const ProbeResult res = prober_->Probe();
  std::function<void()> callback;
  {
    std::lock_guard lk(mu_);
    // If the generation moved while Probe ran, its answer may describe an earlier key and must not
    // overwrite atom_.
    if (gen_ == gen_at_start) {
      probed_ = true;
      if (res.found) {
        atom_ = res.atom;
        stored_ = true;
        callback = on_probed_;
      } else {
        // The time matters only for an empty result; after a find, stored_ keeps State from
        // probing.
        probed_at_ = Now();
      }
    }
    probing_ = false;
    ++probe_round_;
    probe_cv_.notify_all();
  }
  // Runs while the task is still counted in probe_threads_, so the holder cannot vanish under the
  // callback. For the same reason the callback must not destroy the holder: the destructor would
  // wait for its own caller.
  if (callback) callback();
  std::lock_guard lk(mu_);
  --probe_threads_;
  probe_cv_.notify_all();  // under the lock: the destructor may run the moment it is released
}

// A probe picks up the callback at the moment it finds a key. One set later is not told of that
// find.
void MemoryHolder::OnProbed(std::function<void()> callback) {
  std::lock_guard lk(mu_);
  on_probed_ = std::move(callback);
}

// Zero or a negative wait makes the first State answer without waiting for its probe.
void MemoryHolder::SetProbeWait(std::chrono::milliseconds wait) {
  std::lock_guard lk(mu_);
  probe_wait_ = wait;
}

std::optional<Status> MemoryHolder::StoreReady() {
  if (readier_ == nullptr) return std::nullopt;
  return readier_->Ready();
}

// ---- Unlock -------------------------------------------------------------------------------------

Status MemoryHolder::Unlock() { return UnlockWith(nullptr); }

// The gate is asked by the call that does the read. A call that finds the record in memory, or
// joins another unlock, does not ask its own. An empty function counts as no gate.
Status MemoryHolder::UnlockIf(const std::function<bool()>& gate) { return UnlockWith(&gate); }

Status MemoryHolder::UnlockWith(const std::function<bool()>* gate) {
  std::unique_lock lk(mu_);
  if (rec_) return {};
  if (unlocking_) {
    // Waiting for the round to change, not for unlocking_ to fall, keeps a waiter from sleeping
    // through the end of its round when another unlock starts straight away.
    const uint64_t round = unlock_round_;
    ++unlock_waiters_;
    unlock_cv_.wait(lk, [&] { return unlock_round_ != round; });
    --unlock_waiters_;
    if (rec_) return {};
    // The fallback covers an unlock that succeeded but was followed by a Lock before this waiter
    // woke: there is no error to pass on and no record either.
    return base::Fail(unlock_err_ ? *unlock_err_ : kErrLocked);
  }
  unlocking_ = true;
  // Lock, Install, Forget and CancelUnlock all end this unlock by raising gen_ while the read is
  // out.
  const uint64_t gen = gen_;
  lk.unlock();
  // Not under the lock: this can wait for the user, and State must answer meanwhile.
  auto read = backend_->Read();
  lk.lock();

  Status result;
  // The generation is checked first, so a cancelled unlock does not ask the gate. The gate comes
  // before the read's own error, so its refusal is reported as locked even if the read failed.
  if (gen_ != gen || (gate != nullptr && *gate && !(*gate)())) {
    if (read) read->record.Wipe();
    // An Install during the read has already put a record in memory. That record is kept and the
    // unlock counts as a success.
    if (!rec_) result = base::Fail(kErrLocked);
  } else if (!read) {
    // Only this error proves that no key is kept. After any other failure the holder goes on
    // answering locked if it knew of a key.
    if (read.error().Is(kErrNothingStored)) stored_ = false;
    result = base::Fail(read.error());
  } else if (!read->record.Consistent()) {
    read->record.Wipe();
    result = base::Fail(kErrMismatch);
  } else {
    // Our own copy in locked memory, whatever memory the backend used.
    rec_ = read->record.Clone();
    read->record.Wipe();
    atom_ = read->atom;
    stored_ = true;
    ++gen_;
  }
  // The outcome is recorded before the round rises, since waiters read unlock_err_ as soon as they
  // see the new round.
  if (result) {
    unlock_err_.reset();
  } else {
    unlock_err_ = result.error();
  }
  unlocking_ = false;
  ++unlock_round_;
  unlock_cv_.notify_all();
  return result;
}

// With no unlock under way the generation stays put, so users of the held key are not made to drop
// anything.
void MemoryHolder::CancelUnlock() {
  std::lock_guard lk(mu_);
  if (unlocking_) ++gen_;
}

// ---- Install, lock, forget ----------------------------------------------------------------------

void MemoryHolder::OnLock(LockHook before, LockHook after) {
  // Empty hooks are left out here so that the loops can call what they find without checking it.
  std::lock_guard lk(lmu_);
  if (before) lock_before_.push_back(std::move(before));
  if (after) lock_after_.push_back(std::move(after));
}

Status MemoryHolder::Install(int64_t atom, const Record& record) {
  // Both checks come before the hooks, so refused input disturbs nobody.
  if (!WellFormed(atom, record)) return base::Fail(kErrMalformed);
  if (!record.Consistent()) return base::Fail(kErrMismatch);
  const HookCopy hooks = CopyHooks();
  for (const auto& h : hooks.before) h();
  Status st;
  {
    std::lock_guard lk(mu_);
    // The write comes before the old record is dropped: if it fails, the earlier key stays usable
    // under its old generation. The after hooks run even then, to match the before hooks.
    st = backend_->Write(atom, record);
    if (st) {
      DropRecordLocked();
      rec_ = record.Clone();
      ++gen_;
      atom_ = atom;
      stored_ = true;
    }
  }
  for (const auto& h : hooks.after) h();
  return st;
}

// Runs in full even when nothing is held. The raised generation is what stops an unlock whose read
// is still out.
void MemoryHolder::Lock() {
  const HookCopy hooks = CopyHooks();
  for (const auto& h : hooks.before) h();
  {
    std::lock_guard lk(mu_);
    DropRecordLocked();
    ++gen_;
    if (cleaner_ != nullptr) cleaner_->Locked();
  }
  for (const auto& h : hooks.after) h();
}

Status MemoryHolder::Forget() {
  const HookCopy hooks = CopyHooks();
  for (const auto& h : hooks.before) h();
  Status st;
  {
    std::lock_guard lk(mu_);
    DropRecordLocked();
    ++gen_;
    // Kept for the case that Erase fails. The record itself is not restored, so a failed Forget
    // goes from unlocked to locked, with the generation raised.
    const int64_t atom = atom_;
    const bool stored = stored_;
    atom_ = 0;
    stored_ = false;
    if (cleaner_ != nullptr) cleaner_->Locked();
    st = backend_->Erase();
    if (!st) {
      // The key is still in the store: say so, so that Unlock can bring it back.
      atom_ = atom;
      stored_ = stored;
    }
  }
  for (const auto& h : hooks.after) h();
  return st;
}

// ---- Key operations -----------------------------------------------------------------------------

int64_t MemoryHolder::AtomID() {
  std::lock_guard lk(mu_);
  return atom_;
}

uint64_t MemoryHolder::Generation() {
  std::lock_guard lk(mu_);
  return gen_;
}

Holder::Look MemoryHolder::LookNow() {
  {
    // Unlocked (a record is held): all three at one moment, under one hold of the lock.
    std::lock_guard lk(mu_);
    if (rec_) return Look{gen_, atom_, State::kUnlocked};
  }
  // Otherwise State may probe: asked as ever, one after another.
  const uint64_t gen = Generation();
  const int64_t atom = AtomID();
  return Look{gen, atom, State()};
}

bool MemoryHolder::HasContextKey() {
  std::lock_guard lk(mu_);
  return rec_ && rec_->context_key.has_value();
}

Result<SecureBytes> MemoryHolder::BoxOpen(std::string_view box, std::string_view nonce,
                                          std::string_view peer_public) {
  std::lock_guard lk(mu_);
  // The state is checked before the sizes, so a locked holder answers kErrLocked even for
  // malformed input.
  if (!rec_) return base::Fail(kErrLocked);
  if (nonce.size() != kNonceSize || peer_public.size() != kKeySize) return base::Fail(kErrMalformed);
  auto shared = SharedKeyLocked(peer_public);
  if (!shared) return base::Fail(kErrDoesNotOpen);  // a peer key of small order opens nothing
  return BoxOpenEasyShared(box, nonce, (*shared)->view());
}

Status MemoryHolder::BoxOpenInto(std::string_view box, std::string_view nonce, std::string_view peer_public,
                                 std::string& out) {
  // Cleared before anything can fail, so text from an earlier message does not survive a refusal.
  out.clear();
  std::lock_guard lk(mu_);
  if (!rec_) return base::Fail(kErrLocked);
  if (nonce.size() != kNonceSize || peer_public.size() != kKeySize) return base::Fail(kErrMalformed);
  auto shared = SharedKeyLocked(peer_public);
  if (!shared) return base::Fail(kErrDoesNotOpen);  // a peer key of small order opens nothing
  return BoxOpenEasySharedInto(box, nonce, (*shared)->view(), out);
}

Result<std::string> MemoryHolder::BoxSeal(std::string_view message, std::string_view nonce,
                                          std::string_view peer_public) {
  std::lock_guard lk(mu_);
  if (!rec_) return base::Fail(kErrLocked);
  if (nonce.size() != kNonceSize || peer_public.size() != kKeySize) return base::Fail(kErrMalformed);
  auto shared = SharedKeyLocked(peer_public);
  // Unlike the open calls, sealing passes on the reason why no shared key could be made.
  if (!shared) return base::Fail(shared.error());
  return BoxEasyShared(message, nonce, (*shared)->view());
}

Result<SecureBytes> MemoryHolder::ContextBlobOpen(std::string_view text) {
  // Splits at the first colon. A second one lands in the ciphertext part, where it fails to
  // decode.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return base::Fail(kErrDoesNotOpen);
  auto nonce = DecodeB64(text.substr(0, colon));
  if (!nonce) return base::Fail(kErrDoesNotOpen);
  auto box = DecodeB64(text.substr(colon + 1));
  if (!box) return base::Fail(kErrDoesNotOpen);
  std::lock_guard lk(mu_);
  if (!rec_) return base::Fail(kErrLocked);
  if (!rec_->context_key) return base::Fail(kErrNoContextKey);
  auto plain = SecretboxOpen(*box, *nonce, rec_->context_key->view());
  // A nonce that decodes to the wrong size ends here as well, so callers see one answer for every
  // blob that fails to open.
  if (!plain) return base::Fail(kErrDoesNotOpen);
  return plain;
}

Result<SecureBytes> MemoryHolder::HealthBlobOpen(std::string_view box, std::string_view nonce) {
  std::lock_guard lk(mu_);
  if (!rec_) return base::Fail(kErrLocked);
  auto plain = SecretboxOpen(box, nonce, rec_->health_key.view());
  if (!plain) return base::Fail(kErrDoesNotOpen);
  return plain;
}

Result<std::string> MemoryHolder::PublicKey() {
  std::lock_guard lk(mu_);
  if (!rec_) return base::Fail(kErrLocked);
  return rec_->public_key.str();
}

Result<bool> MemoryHolder::PublicMatches(std::string_view key) {
  std::lock_guard lk(mu_);
  if (!rec_) return base::Fail(kErrLocked);
  return rec_->public_key.Equals(key);
}

Result<SecureBytes> MemoryHolder::SealedBoxOpen(std::string_view sealed) {
  std::lock_guard lk(mu_);
  if (!rec_) return base::Fail(kErrLocked);
  return BoxSealOpen(sealed, rec_->public_key.view(), rec_->private_key.view());
}

Status MemoryHolder::WithContextKeyB64(const KeyLender& use) {
  // Lent under the lock so that a Lock or Forget cannot zero the key while `use` reads it.
  std::lock_guard lk(mu_);
  if (!rec_) return base::Fail(kErrLocked);
  if (!rec_->context_key) return base::Fail(kErrNoContextKey);
  SecureBytes b64 = EncodeB64Secret(rec_->context_key->view());
  // An empty lender counts as success. The encoded copy is reset before the lock is released,
  // whatever the lender answered.
  Status st = use ? use(b64.view()) : Status{};
  b64.Reset();
  return st;
}

Status MemoryHolder::WithPictureCacheKey(const KeyLender& use) {
  std::lock_guard lk(mu_);
  if (!rec_) return base::Fail(kErrLocked);
  // Derived afresh on each call and not cached, so there is no further copy for DropRecordLocked
  // to clear.
  auto key = KDFDeriveFromKey(kKeySize, kLabelSubkeyId, kPictureLabel, rec_->private_key.view());
  if (!key) return base::Fail(key.error());
  Status st = use ? use(key->view()) : Status{};
  key->Reset();
  return st;
}

Result<SecureBytes> MemoryHolder::ContextOpen(std::string_view, std::string_view, std::string_view) {
  return base::Fail(kErrNotAvailableYet);
}
Result<std::string> MemoryHolder::ContextSeal(std::string_view, std::string_view, std::string_view) {
  return base::Fail(kErrNotAvailableYet);
}
Result<SecureBytes> MemoryHolder::HealthOpen(std::string_view, std::string_view, std::string_view) {
  return base::Fail(kErrNotAvailableYet);
}
Result<std::string> MemoryHolder::HealthSeal(std::string_view, std::string_view, std::string_view) {
  return base::Fail(kErrNotAvailableYet);
}

}  // namespace quiv::keys
