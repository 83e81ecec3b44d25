// The key family: the Node's view of the account key (the key state record, its part of the status),
// when the key is locked (sleep, screen lock, idle, quit, by hand), the automatic opening of a locked
// key while the laptop is in use, the key and hand-off methods, and the key wipe the cloud orders.
// It reaches the key holder and the hand-off service only through the two doors below, which the
// daemon's entry fills, so the Node's package depends on neither.
//
// Locks, in order: wipe_mu_ (a whole wipe), the Node's transition queue, the hand-off service's own
// locks (its install lock, then its flow lock), the holder's lock; then mu_ (the view) and auto_mu_
// (the automatic opening), each held only to read or write this family's fields and to arm or stop
// its timers, never while the holder, the hand-off service, the Node or a power reading is called.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/core/module.h"
#include "internal/logring/ring.h"
#include "internal/store/store.h"
#include "pkg/nodeapi/types.h"

namespace quiv::families {

// A refusal of the hand-off service, answered as the service meant it.
struct KeyFault {
  std::string reason;
  std::string message;
  bool retryable = false;
};
base::Error MakeKeyFault(KeyFault f);
const KeyFault* AsKeyFault(const base::Error& e);
// The holder's "locked" refusal, as the doors below report it.
inline const base::Error kErrKeyLocked = base::Error::Sentinel("core: the key is locked");

enum class HeldState : int { kEmpty = 0, kLocked = 1, kUnlocked = 2 };

// The key holder and the store under it.
class KeyHolder {
 public:
  virtual ~KeyHolder() = default;
  virtual HeldState State() = 0;
  virtual std::int64_t AtomID() = 0;
  virtual bool HasContextKey() = 0;
  // The held public key's fingerprint; nullopt while locked.
  virtual std::optional<std::string> Fingerprint() = 0;
  // The key store's own name for where the key lives now; empty when it names none.
  virtual std::string StoreName() = 0;
  // The store's attention word ("keychain_locked", "keychain_timeout") or empty.
  virtual std::string Attention() = 0;
  // Whether opening the store asks the user; nullopt when the store cannot tell.
  virtual std::optional<bool> NeedsPerson() = 0;
  // Makes an unlock under way end as locked; false when the holder cannot.
  virtual bool CancelUnlock() = 0;
  virtual void Lock() = 0;
  virtual base::Status Forget() = 0;
  // Registers the callback run when the start-up probe found a key; false when the holder cannot.
  virtual bool OnProbed(std::function<void()> callback) = 0;
  // Hands a passphrase to the store's passphrase entry; nullopt when the store has none.
  virtual std::optional<base::Status> Passphrase(std::string_view passphrase) = 0;
};

struct KeyOpened {
  std::string flow_id, qr, label;
  std::array<std::string, 2> emoji;
  base::Time expires_at{};
  std::int64_t expires_in = 0;
};

// The hand-off service. Its errors carry a KeyFault, or are kErrKeyLocked.
class KeyHandoff {
 public:
  virtual ~KeyHandoff() = default;
  virtual void Bind(std::function<void(const nodeapi::HandoffProgress&)> progress,
                    std::function<void()> changed) = 0;
  virtual bool HasAdd() = 0;
  virtual base::Result<KeyOpened> OpenKeyOnly(const base::Context& ctx, const std::string& label) = 0;
  virtual base::Result<KeyOpened> OpenAddLaptop(const base::Context& ctx, const std::string& label) = 0;
  virtual base::Result<nodeapi::HandoffProgress> Status(const std::string& flow_id) = 0;
  virtual base::Result<nodeapi::HandoffProgress> TakeNow(const std::string& flow_id) = 0;
  virtual base::Status Cancel(const base::Context& ctx, const std::string& flow_id) = 0;
  // gate: asked just before the key read is installed; null for none.
  virtual base::Status UnlockIf(const base::Context& ctx, const std::function<bool()>* gate) = 0;
  virtual base::Status Lock() = 0;
  virtual base::Status Forget() = 0;
  virtual bool Mismatch() = 0;
};

struct KeyOptions {
  std::shared_ptr<KeyHolder> holder;
  std::shared_ptr<KeyHandoff> handoff;  // may be null: no key.* methods but key.state
  std::string store_name;               // the key store's label given at start-up
  std::chrono::nanoseconds idle_lock{std::chrono::minutes(30)};  // <= 0: no idle lock
  // Readings of the power source; nullopt: no reading.
  std::function<std::optional<bool>()> screen_locked;
  std::function<std::optional<bool>()> display_asleep;
  std::string marker_path;  // the manual-lock marker; empty: the manual lock lasts the run
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;  // the openings and async wipes; null: the caller
  std::shared_ptr<store::Store> store;        // the wipe note
  std::shared_ptr<logring::RingLogger> log;
  // The build has no Quivlets service: the hand-off doors refuse before any keyring or network step.
  bool no_service = false;
};

class KeyFamily : public Module, public std::enable_shared_from_this<KeyFamily> {
 public:
  static constexpr std::string_view kMarkerText = "the person locked the key by hand\n";

  KeyFamily(std::weak_ptr<Node> node, KeyOptions o);
  ~KeyFamily() override;

  // Binds the hand-off service's callbacks; called once by the entry after AddModule.
  void EnableKeys();
  // Switches the automatic opening on (after EnableKeys): the manual-lock marker, the holder's probe
  // callback, the first opening.
  void EnableAutoOpen();

  nodeapi::KeyState KeyState();
  void KeysChanged();
  bool LockKey(std::string_view reason);
  void SetKeyIdleLock(std::chrono::nanoseconds d);
  void TouchKey();
  // Stops every key timer and locks the key directly (no event), for the Node's shutdown.
  void WipeKeyOnQuit();
  // True when this laptop's key was erased by this call.
  bool WipeKey(const std::string& reason);
  void WipeKeyAsync(const std::string& reason);
  bool Opening();

  // Module.
  void Bind(Binder& b) override;
  void AddFeatures(std::vector<std::string>& f) override;
  void AddStatus(nodeapi::Status& s, const StatusFacts& facts) override;
  void SignedIn(const SignInChange&) override;
  void SignedOut(SignOutKind) override;
  void KeyLocked(std::string_view reason) override;
  void Wake() override;
  void ScreenLocked() override;
  void ScreenUnlocked() override;
  void Touched() override { TouchKey(); }
  void Stop() override { WipeKeyOnQuit(); }
  std::optional<std::string> KeyStateWord() override;

 private:
  // The local API methods.
  Out<nodeapi::method::KeyState> KeyStateMethod(rpc::Call& c, nodeapi::KeyStateParams& p);
  Out<nodeapi::method::KeyHandoffOpen> KeyHandoffOpen(rpc::Call& c, nodeapi::KeyHandoffOpenParams& p);
  Out<nodeapi::method::KeyHandoffStatus> KeyHandoffStatus(rpc::Call& c, nodeapi::KeyHandoffStatusParams& p);
  Out<nodeapi::method::KeyHandoffCancel> KeyHandoffCancel(rpc::Call& c, nodeapi::KeyHandoffCancelParams& p);
  Out<nodeapi::method::KeyUnlock> KeyUnlock(rpc::Call& c, nodeapi::KeyUnlockParams& p);
  Out<nodeapi::method::KeyLock> KeyLock(rpc::Call& c, nodeapi::KeyLockParams& p);
  Out<nodeapi::method::KeyForget> KeyForget(rpc::Call& c, nodeapi::KeyForgetParams& p);
  Out<nodeapi::method::AuthAddLaptopOpen> AuthAddLaptopOpen(rpc::Call& c,
                                                            nodeapi::AuthAddLaptopOpenParams& p);
  Out<nodeapi::method::AuthAddLaptopStatus> AuthAddLaptopStatus(rpc::Call& c,
                                                                nodeapi::AuthAddLaptopStatusParams& p);
  Out<nodeapi::method::AuthAddLaptopTake> AuthAddLaptopTake(rpc::Call& c,
                                                            nodeapi::AuthAddLaptopTakeParams& p);
  Out<nodeapi::method::AuthLandingConfirm> AuthLandingConfirm(rpc::Call& c,
                                                              nodeapi::AuthLandingConfirmParams& p);

  enum class Screen { kUnknown, kLocked, kUnlocked };
  struct Check {
    bool open = false, look = false;
  };
  base::Error KeyFail(const base::Error& e) const;
  static tl::unexpected<base::Error> NoService();
  std::optional<store::KeyWipeNote> WipedNote();
  void ClearWipeNote();
  void SyncIdle();
  void IdleCheck();
  void ArmIdleLocked(std::chrono::nanoseconds d);
  void AnnounceKey();
  void Publish();
  // Tells the other families of a lock after an unlock, and of every unlock.
  void TellFamilies(bool unlocked);
  // The reason the next lock is told with.
  void NoteLockReason(std::string_view reason);

  // The automatic opening.
  void AutoTrigger(std::string reason);
  void AutoOpen(const std::string& reason);
  Check AutoCheck();
  bool AutoStable();
  bool AutoStableLocked() const;
  bool NeedsPerson();
  bool AutoHolderReady();
  bool NoIdleLock();
  void AutoWish(bool manual);
  void AutoOnOpen();
  void AutoSignedOut();
  void LookArm();
  void StopLookLocked();
  void Post(std::function<void()> fn);
  template <class... KV>
  void Log(std::string_view level, std::string_view msg, const KV&... kv) {
    if (o_.log) o_.log->Log(level, "keys", msg, kv...);
  }

  std::weak_ptr<Node> node_;
  KeyOptions o_;
  std::mutex wipe_mu_;

  std::mutex mu_;  // the view
  std::optional<store::KeyWipeNote> wiped_;
  std::chrono::nanoseconds idle_d_;
  base::Time touched_{};
  std::shared_ptr<clock::Timer> idle_t_;
  bool told_unlocked_ = false;
  std::string told_key_;     // the atom and fingerprint of the unlock told last
  std::string lock_reason_;  // the reason of the lock asked last, for the families' notice

  std::mutex auto_mu_;  // the automatic opening
  bool on_ = false;
  Screen screen_ = Screen::kUnknown;
  bool asleep_ = false;
  bool manual_ = false;
  bool trying_ = false;
  bool abandoned_ = false;
  base::Time last_fail_{};
  std::shared_ptr<clock::Timer> retry_t_;
  int step_ = 0;
  std::shared_ptr<clock::Timer> look_t_;
  int look_step_ = 0;
  std::uint64_t look_gen_ = 0;
  bool signed_out_ = true;
};

}  // namespace quiv::families
