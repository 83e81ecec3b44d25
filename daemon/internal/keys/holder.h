// The key holder: the only place where the account's private keys live in the daemon's memory. It
// keeps at most one key Record, unlocked in memory or locked away in a Backend (the key vault),
// answers the states empty, locked and unlocked, and does every operation that needs a private key
// on the caller's behalf; no operation hands out the private key. Its generation rises with every
// install, unlock, lock and forget, so that users drop what they made under an older key state.
//
// Lending: WithContextKeyB64 and WithPictureCacheKey run their callback while the holder's lock is
// held, so that the key cannot be locked or forgotten (and zeroed) while the callback reads it. The
// callback gets a view that is valid only during the call, must not keep it, and must not call the
// holder (it would deadlock). The same holds for UnlockIf's gate. Lending under the lock is safe
// because the lock is never held while anything outside the holder waits on it: the callbacks are
// short, synchronous uses of the key (deriving, encoding), not calls back into the holder.
//
// Locks: one state lock guards the record and everything about it; a second lock guards only the
// lists of lock hooks, and the two are never held together. The backend's Write, Erase and Locked
// (and Read, for a backend that cannot Probe) run under the state lock; Read during an unlock and
// Probe run without it, so State answers at once while an unlock waits for the user. Lock hooks and
// the probe callback run with no lock held and may call the holder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/clock/executor.h"
#include "internal/keys/keyring.h"
#include "internal/keys/primitives.h"
#include "internal/keys/secure.h"

namespace quiv::keys {

enum class State : int {
  kEmpty = 0,     // no key stored
  kLocked = 1,    // a key is stored but not in memory, or an unlock is under way
  kUnlocked = 2,  // the record is in memory
};

// "empty", "locked", "unlocked"; any other value prints "unlocked".
std::string_view StateName(State state);

// ---- What the holder asks of the place where the sealed key is kept --------------------------------

struct StoredKey {
  int64_t atom = 0;
  Record record;
};

// Required of every backend. Read may take long (it can wait for the user, such as a Touch ID prompt).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status Erase() = 0;
  // kErrNothingStored (possibly wrapped) when no key is kept.
  virtual Result<StoredKey> Read() = 0;
  virtual Status Write(int64_t atom, const Record& record) = 0;
};

// Optional interfaces a backend may also implement; the holder asks for each at run time.
struct ProbeResult {
  int64_t atom = 0;
  bool found = false;
};
class Prober {  // whether a key is stored, without opening it
 public:
  virtual ~Prober() = default;
  virtual ProbeResult Probe() = 0;
};
class Readier {  // whether the store can be used at all
 public:
  virtual ~Readier() = default;
  virtual Status Ready() = 0;
};
class Cleaner {  // told when the key leaves memory (called under the holder's lock)
 public:
  virtual ~Cleaner() = default;
  virtual void Locked() = 0;
};
class PersonGate {  // whether opening the store asks the user
 public:
  virtual ~PersonGate() = default;
  virtual bool NeedsPerson() = 0;
};

using LockHook = std::function<void()>;
// Gets the lent key (32 bytes, or 44 characters of base64) for the duration of the call only.
using KeyLender = std::function<Status(std::string_view key)>;

// What the picture cache asks of the holder.
class PictureKeyer {
 public:
  virtual ~PictureKeyer() = default;
  // Adds one hook to run before, and one after, every lock, install and forget (either may be empty).
  virtual void OnLock(LockHook before, LockHook after) = 0;
  // Lends the picture-cache key, KDFDeriveFromKey(32, 1, kPictureLabel, private key), to `use`.
  // kErrLocked when locked; otherwise `use`'s own answer.
  virtual Status WithPictureCacheKey(const KeyLender& use) = 0;
};

// ---- The holder --------------------------------------------------------------------------------

class Holder {
 public:
  virtual ~Holder() = default;
  // The stored key's atom id, 0 when none is known.
  virtual int64_t AtomID() = 0;
  // Box open / seal (X25519 + XSalsa20-Poly1305, tag first) with the held private key. kErrLocked
  // when locked; the primitives' kErrMalformed and kErrDoesNotOpen pass through.
  virtual Result<SecureBytes> BoxOpen(std::string_view box, std::string_view nonce,
                                      std::string_view peer_public) = 0;
  // The same, opened straight into `out`, for a plaintext that is shown rather than kept secret (a
  // message's text): no copy of it is made on the way. On failure `out` is left empty.
  virtual Status BoxOpenInto(std::string_view box, std::string_view nonce, std::string_view peer_public,
                             std::string& out) {
    auto plain = BoxOpen(box, nonce, peer_public);
    if (!plain) {
      out.clear();
      return base::Fail(plain.error());
    }
    out.assign(plain->view());
    return {};
  }
  virtual Result<std::string> BoxSeal(std::string_view message, std::string_view nonce,
                                      std::string_view peer_public) = 0;
  // Opens "<base64 nonce>:<base64 ciphertext>" with the context key. A text that does not split or
  // decode is kErrDoesNotOpen whatever the state; then kErrLocked, kErrNoContextKey, kErrDoesNotOpen.
  virtual Result<SecureBytes> ContextBlobOpen(std::string_view text) = 0;
  // Declared for the interface's shape; nothing calls them and they answer kErrNotAvailableYet.
  virtual Result<SecureBytes> ContextOpen(std::string_view a, std::string_view text, std::string_view b) = 0;
  virtual Result<std::string> ContextSeal(std::string_view a, std::string_view text, std::string_view b) = 0;
  // Removes the key from memory and from the backend.
  virtual Status Forget() = 0;
  virtual uint64_t Generation() = 0;
  // Unlocked and the record has a context key.
  virtual bool HasContextKey() = 0;
  // Opens a secret box (tag first) with the health key; bad sizes are reported as kErrDoesNotOpen.
  virtual Result<SecureBytes> HealthBlobOpen(std::string_view box, std::string_view nonce) = 0;
  // Declared for the interface's shape; they answer kErrNotAvailableYet.
  virtual Result<SecureBytes> HealthOpen(std::string_view a, std::string_view text, std::string_view b) = 0;
  virtual Result<std::string> HealthSeal(std::string_view a, std::string_view text, std::string_view b) = 0;
  // Keeps a newly handed-over record in the backend and in memory (a deep copy: the caller keeps
  // and zeroes its own). kErrMalformed for an atom below 1 or bad sizes, kErrMismatch for keys that
  // do not belong together, else the backend's Write error.
  virtual Status Install(int64_t atom, const Record& record) = 0;
  // Drops the record from memory; the stored key stays.
  virtual void Lock() = 0;
  // A copy of the held public key (32 bytes); kErrLocked when locked.
  virtual Result<std::string> PublicKey() = 0;
  // Whether `key` equals the held public key (constant time); kErrLocked when locked.
  virtual Result<bool> PublicMatches(std::string_view key) = 0;
  // Opens a sealed box (crypto_box_seal) sent to the account's key; kErrLocked when locked.
  virtual Result<SecureBytes> SealedBoxOpen(std::string_view sealed) = 0;
  // Declared for the interface's shape; does nothing.
  virtual void Sleep() = 0;
  virtual keys::State State() = 0;
  // Generation(), AtomID() and State() asked together (a key gate asks all three for each message it
  // opens); a holder may answer them under one look.
  struct Look {
    uint64_t generation = 0;
    int64_t atom = 0;
    keys::State state = keys::State::kEmpty;
  };
  virtual Look LookNow() { return Look{Generation(), AtomID(), State()}; }
  // Brings the stored record into memory. Concurrent calls share one backend Read and its answer.
  virtual Status Unlock() = 0;
  // Lends the context key as 44 characters of standard base64. kErrLocked, kErrNoContextKey, or
  // `use`'s own answer.
  virtual Status WithContextKeyB64(const KeyLender& use) = 0;
};

struct MemoryHolderOptions {
  // How long the first State waits for the first probe of the backend.
  std::chrono::milliseconds probe_wait{150};
  // The clock of the 5 s rule between probes that found nothing; the system clock when empty.
  std::function<base::Time()> now;
  // Where probes run; the shared default executor when null.
  std::shared_ptr<clock::Executor> executor;
};

class MemoryHolder final : public Holder, public PictureKeyer {
 public:
  // Peers whose shared box key is kept while unlocked; past it the oldest is dropped.
  static constexpr size_t kSharedKeyCap = 256;
  // How long a probe that found nothing keeps State from probing again.
  static constexpr std::chrono::seconds kReprobeAfter{5};

  explicit MemoryHolder(std::shared_ptr<keys::Backend> backend, MemoryHolderOptions options = {});
  // Waits for a probe that is still running; zeroes the record.
  ~MemoryHolder() override;
  MemoryHolder(const MemoryHolder&) = delete;
  MemoryHolder& operator=(const MemoryHolder&) = delete;

  int64_t AtomID() override;
  Result<SecureBytes> BoxOpen(std::string_view box, std::string_view nonce,
                              std::string_view peer_public) override;
  Status BoxOpenInto(std::string_view box, std::string_view nonce, std::string_view peer_public,
                     std::string& out) override;
  Result<std::string> BoxSeal(std::string_view message, std::string_view nonce,
                              std::string_view peer_public) override;
  Result<SecureBytes> ContextBlobOpen(std::string_view text) override;
  Result<SecureBytes> ContextOpen(std::string_view a, std::string_view text, std::string_view b) override;
  Result<std::string> ContextSeal(std::string_view a, std::string_view text, std::string_view b) override;
  Status Forget() override;
  uint64_t Generation() override;
  Look LookNow() override;
  bool HasContextKey() override;
  Result<SecureBytes> HealthBlobOpen(std::string_view box, std::string_view nonce) override;
  Result<SecureBytes> HealthOpen(std::string_view a, std::string_view text, std::string_view b) override;
  Result<std::string> HealthSeal(std::string_view a, std::string_view text, std::string_view b) override;
  Status Install(int64_t atom, const Record& record) override;
  void Lock() override;
  Result<std::string> PublicKey() override;
  Result<bool> PublicMatches(std::string_view key) override;
  Result<SecureBytes> SealedBoxOpen(std::string_view sealed) override;
  void Sleep() override {}
  keys::State State() override;
  Status Unlock() override;
  Status WithContextKeyB64(const KeyLender& use) override;

  // PictureKeyer.
  void OnLock(LockHook before, LockHook after) override;
  Status WithPictureCacheKey(const KeyLender& use) override;

  // Unlock, with a gate asked after the backend's Read, under the holder's lock: a false answer ends
  // the unlock as locked (kErrLocked) and zeroes what was read. The gate must not call the holder.
  Status UnlockIf(const std::function<bool()>& gate);
  // Makes an unlock under way end as locked when its Read returns.
  void CancelUnlock();
  // Sets (replaces) the callback run, without any lock held, when a probe finds a stored key.
  void OnProbed(std::function<void()> callback);
  void SetProbeWait(std::chrono::milliseconds wait);
  // The backend's Ready answer, or none when the backend has no Ready.
  std::optional<Status> StoreReady();
  keys::Backend* Backend() const { return backend_.get(); }

 private:
  friend class MemoryHolderTestPeer;
  Status UnlockWith(const std::function<bool()>* gate);
  // Marks a probe as under way; the caller posts it with PostProbe once it has let go of the lock.
  uint64_t StartProbeLocked();
  void PostProbe(uint64_t gen_at_start);
  void RunProbe(uint64_t gen_at_start);
  void DropRecordLocked();
  // The shared key with a peer, computed once per peer while the record is held.
  Result<const SecureBytes*> SharedKeyLocked(std::string_view peer_public);
  base::Time Now() const;
  struct HookCopy {
    std::vector<LockHook> before, after;
  };
  HookCopy CopyHooks();

  const std::shared_ptr<keys::Backend> backend_;
  Prober* const prober_;
  Readier* const readier_;
  Cleaner* const cleaner_;
  const std::function<base::Time()> now_;
  const std::shared_ptr<clock::Executor> executor_;

  std::mutex mu_;  // guards everything below up to probe_wait_
  int64_t atom_ = 0;
  bool stored_ = false;
  std::optional<Record> rec_;
  // Shared box keys by peer public key, in order of entry; emptied whenever the record leaves.
  std::map<std::string, SecureBytes, std::less<>> shared_;
  std::deque<std::string> shared_order_;
  uint64_t gen_ = 0;
  bool unlocking_ = false;
  int unlock_waiters_ = 0;     // callers joined to the unlock under way
  uint64_t unlock_round_ = 0;  // rises when an unlock ends; its waiters watch it
  std::optional<base::Error> unlock_err_;
  std::condition_variable unlock_cv_;
  bool probing_ = false;
  bool probed_ = false;
  base::Time probed_at_{};
  uint64_t probe_round_ = 0;  // rises when a probe ends
  std::condition_variable probe_cv_;
  int probe_threads_ = 0;  // probe tasks not yet finished; the destructor waits for them
  std::function<void()> on_probed_;
  std::chrono::milliseconds probe_wait_;

  std::mutex lmu_;  // guards the hook lists; never held together with mu_
  std::vector<LockHook> lock_before_;
  std::vector<LockHook> lock_after_;
};

}  // namespace quiv::keys
