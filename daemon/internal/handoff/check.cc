// The held key's check against the cloud, unlock, lock and forget.
#include "internal/apivell/apivell.h"
#include "internal/handoff/flow.h"
#include "internal/keys/errors.h"

namespace quiv::handoff {

using namespace std::chrono_literals;
namespace api = quiv::apivell;

bool Service::IsUnauthorized(const base::Error& e) { return e.Is(api::kErrUnauthorized); }

// Serves calls that return only a status, as WithToken does for those with a value. The call may
// run twice, so it must bear repeating; the token is read again because the refresh replaces it,
// and a second refusal is returned as it is.
base::Status Service::WithTokenStatus(const base::Context& ctx,
                                      const std::function<base::Status(const std::string&)>& call) {
  base::Status r = call(o_.session->Token());
  if (r || !IsUnauthorized(r.error())) return r;
  if (auto refreshed = RefreshOrExpired(ctx); !refreshed) return refreshed;
  return call(o_.session->Token());
}

// Fails only when a MemoryHolder reports an error. Another kind of holder, or one with no answer
// to give, counts as ready.
base::Status Service::StoreReady() {
  auto* memory = dynamic_cast<keys::MemoryHolder*>(o_.holder.get());
  if (memory == nullptr) return {};
  std::optional<base::Status> ready = memory->StoreReady();
  if (!ready || *ready) return {};
  if (ready->error().Is(keys::kErrNeedsPassphrase))
    return base::Fail(
        MakeFailure("unlock_failed", "this laptop needs its passphrase before it can keep your key"));
  return base::Fail(MakeFailure("keychain_unavailable", "this laptop cannot keep a key right now", true));
}

namespace {

// Only a store that does not answer is marked retryable; the other cases need the user to do
// something first.
Failure UnlockFailure(const base::Error& e) {
  if (e.Is(keys::kErrNothingStored)) return {"no_key", "this laptop holds no key"};
  if (e.Is(keys::kErrStoreUnavailable))
    return {"keychain_unavailable",
            "this laptop's key store is not answering; unlock your keychain and try again", true};
  if (e.Is(keys::kErrNeedsPassphrase)) return {"unlock_failed", "this laptop needs its passphrase"};
  if (e.Is(keys::kErrOtherStoreKind))
    return {
        "unlock_failed",
        "this key was kept another way than this laptop keeps keys now; forget it and add this laptop again"};
  return {"unlock_failed", "the key would not open"};
}

}  // namespace

// Compares the unlocked key with the one the cloud lists for the account, and locks it on a
// mismatch.
base::Result<Verdict> Service::Verify(const base::Context& ctx) {
  const std::string token = o_.session->Token();
  const nodeapi::Atom atom = o_.session->Atom();
  if (token.empty() || atom.id.empty()) return base::Fail(MakeFailure("not_signed_in", "not signed in"));
  if (o_.holder->State() != keys::State::kUnlocked) return base::Fail(keys::kErrLocked);
  auto dir = WithToken<KeyDirectory>(
      ctx, [&](const std::string& t) { return o_.api->EncryptionKey(ctx, t, atom.id); });
  // An unreachable cloud proves nothing about the key, so it stays unlocked and the answer is
  // kUnknown.
  if (!dir) return Verdict::kUnknown;
  if (dir->found) {
    auto same = o_.holder->PublicMatches(dir->public_key);
    if (!same) return base::Fail(same.error());
    if (*same) {
      std::lock_guard lk(mu_);
      mismatch_ = false;
      return Verdict::kMatches;
    }
  }
  // Reached both when the keys differ and when the account has no key listed. The holder and
  // Changed are called outside mu_, as the lock rules demand.
  o_.holder->Lock();
  {
    std::lock_guard lk(mu_);
    mismatch_ = true;
  }
  Changed();
  return Verdict::kMismatch;
}

// Unlocks the key, then has Verify check it. A null gate means no condition; kUnknown still
// succeeds, so the key can be used offline.
base::Status Service::UnlockIf(const base::Context& ctx, const std::function<bool()>* gate) {
  auto* memory = dynamic_cast<keys::MemoryHolder*>(o_.holder.get());
  base::Status opened = gate != nullptr && memory != nullptr ? memory->UnlockIf(*gate) : o_.holder->Unlock();
  if (!opened) return base::Fail(FailureError(UnlockFailure(opened.error())));
  Changed();
  auto verdict = Verify(ctx);
  if (!verdict) return base::Fail(verdict.error());
  if (*verdict == Verdict::kMismatch)
    return base::Fail(MakeFailure(
        "key_mismatch", "this laptop's key is not your sanctuary's; add this laptop again from your phone"));
  return {};
}

void Service::Reconnect(const base::Context& ctx) {
  // Runs as a task because registration can pause and retry for many seconds.
  Go([this, ctx] { RetryRegister(ctx); });
  // The verdict can be dropped: Verify itself locks a wrong key and announces it.
  if (o_.holder->State() == keys::State::kUnlocked) (void)Verify(ctx);
}

base::Status Service::Lock() {
  if (o_.holder->State() == keys::State::kEmpty)
    return base::Fail(MakeFailure("no_key", "this laptop holds no key"));
  o_.holder->Lock();
  Changed();
  return {};
}

base::Status Service::Forget() {
  // Held to the end so that no install can slip in between the check and the erasing; taken before
  // mu_ to keep the lock order.
  std::lock_guard install(install_mu_);
  if (o_.holder->State() == keys::State::kEmpty)
    return base::Fail(MakeFailure("no_key", "this laptop holds no key"));
  if (auto erased = o_.holder->Forget(); !erased) {
    Changed();
    return base::Fail(MakeFailure("keychain_unavailable", "this laptop could not erase the key", true));
  }
  {
    std::lock_guard lk(mu_);
    // The flag described the erased key and must not carry over to the next one.
    mismatch_ = false;
  }
  Changed();
  return {};
}

}  // namespace quiv::handoff
