// The keys package's error values. Each is one shared value: callers recognise it with
// `err.Is(keys::kErrX)`, also after it travelled up wrapped inside other errors.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quiv::keys {

// Wrong sizes or shapes of an input.
inline const base::Error kErrMalformed = base::Error::Sentinel("keys: malformed input");
// An authentication tag, a sealed box or a keyring that fails.
inline const base::Error kErrDoesNotOpen = base::Error::Sentinel("keys: does not open");
inline const base::Error kErrAdditionalData =
    base::Error::Sentinel("keys: additional data must be printable ASCII (0x20-0x7e)");
inline const base::Error kErrKdfContext =
    base::Error::Sentinel("keys: kdf context must be exactly 8 printable ASCII characters");
// The key holder has no key in memory.
inline const base::Error kErrLocked = base::Error::Sentinel("keys: locked");
inline const base::Error kErrNoContextKey = base::Error::Sentinel("keys: this keyring has no context key");
// The key store keeps no key.
inline const base::Error kErrNothingStored = base::Error::Sentinel("keys: nothing stored");
// A record whose private key does not give its public key.
inline const base::Error kErrMismatch = base::Error::Sentinel("keys: the stored keys do not belong together");
inline const base::Error kErrStoreUnavailable = base::Error::Sentinel("keys: the key store is unavailable");
inline const base::Error kErrGateRefused = base::Error::Sentinel("keys: the unlock gate said no");
inline const base::Error kErrNeedsPassphrase =
    base::Error::Sentinel("keys: this store needs the node passphrase");
inline const base::Error kErrOtherStoreKind =
    base::Error::Sentinel("keys: the stored key was sealed by another kind of store");
// An operation whose behaviour this build does not have.
inline const base::Error kErrNotAvailableYet = base::Error::Sentinel("keys: not_available_yet");

// "<sentinel>: <cause>", still recognisable as the sentinel: the form in which a shared value carries
// the text of what caused it (for example the key store's I/O error).
inline base::Error WithCause(const base::Error& sentinel, std::string_view cause) {
  return base::Error(std::string(sentinel.Text()) + ": " + std::string(cause)).Mark(sentinel);
}

// "<sentinel>: status <n>", for a refusal that came with an HTTP status.
inline base::Error WithStatus(const base::Error& sentinel, int status) {
  return base::Error(std::string(sentinel.Text()) + ": status " + std::to_string(status)).Mark(sentinel);
}

}  // namespace quiv::keys
