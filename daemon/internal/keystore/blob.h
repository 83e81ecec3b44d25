// Blobs: the places that keep one byte string (the key envelope) and give it back. Four kinds: a
// private file, an item of the user's Secret Service keyring, a wrapper that bounds how long the
// keyring may take, and a chain that falls back from the keyring to a second blob while the keyring
// is locked or silent, and moves the key back when the keyring works again.
//
// What Linux cannot promise: a Secret Service item is open to every process of the same user that
// talks to the session bus while the collection is unlocked; there is no per-program access list as
// the macOS keychain has. The key is as safe as the user's session, no safer.
//
// Every reader treats what it loads as hostile: sizes are bounded, nothing is followed through a
// symbolic link, and the bytes handed back are zeroed when the caller drops them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/keys/errors.h"
#include "internal/keys/secure.h"
#include "internal/secrets/latch.h"
#include "internal/secrets/secrets.h"

namespace quiv::keystore {

using base::Result;
using base::Status;

// The one time-out error: recognisable both as itself and as keys::kErrStoreUnavailable. Because it
// carries both identities, err.Is(kErrTimeout) holds for every unavailable error too: ask IsTimeout.
inline const base::Error kErrTimeoutOnly =
    base::Error::Sentinel("keystore: the store did not answer in time: keys: the key store is unavailable");
inline const base::Error kErrTimeout = kErrTimeoutOnly.Mark(keys::kErrStoreUnavailable);
inline bool IsTimeout(const base::Error& err) { return err.Is(kErrTimeoutOnly); }

// Attention words: why the keyring needs the user.
inline constexpr std::string_view kAttnLocked = "keychain_locked";
inline constexpr std::string_view kAttnTimeout = "keychain_timeout";

// keys::kErrNothingStored when the blob holds nothing; keys::kErrStoreUnavailable when it could not be
// asked.
class Blob {
 public:
  virtual ~Blob() = default;
  virtual Status Delete() = 0;
  virtual Result<keys::SecureBytes> Load() = 0;
  virtual Status Save(std::string_view bytes) = 0;
};

// A private file. Load refuses a link, anything but a regular file, a file any of whose mode bits
// 0o177 are set and one larger than kMaxFile. Save writes "<path>.new" (exclusive, 0600), syncs it,
// renames it over the path and syncs the folder. Delete overwrites the file with zeros first.
class FileBlob final : public Blob {
 public:
  static constexpr size_t kMaxFile = 65536;
  explicit FileBlob(std::string path) : path_(std::move(path)) {}
  Status Delete() override;
  Result<keys::SecureBytes> Load() override;
  Status Save(std::string_view bytes) override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One item of a secret store (the Secret Service keyring in the daemon).
class SecretBlob final : public Blob {
 public:
  static constexpr std::string_view kAccount = "keyring";
  explicit SecretBlob(std::shared_ptr<secrets::Store> store, std::string account = std::string(kAccount))
      : store_(std::move(store)), account_(std::move(account)) {}
  Status Delete() override;
  Result<keys::SecureBytes> Load() override;
  Status Save(std::string_view bytes) override;

 private:
  std::shared_ptr<secrets::Store> store_;
  std::string account_;
};

// Bounds each call of an inner blob. The inner call runs as a task of the executor and the caller
// waits at most `timeout` of the clock for it; past that the call fails with kErrTimeout and the
// task is abandoned (its late bytes are zeroed). While any inner call is in flight, including an
// abandoned one, every further call fails at once with kErrTimeout: at most one call ever waits on
// the keyring. Given the keyring's latch, a call that another reader of the keyring gave up on
// counts too, and a time-out here holds every other reader back until the late answer. The task
// shares ownership of the inner blob, so it may outlive this wrapper.
class TimeoutBlob final : public Blob {
 public:
  struct Options {
    std::chrono::nanoseconds timeout = std::chrono::seconds(4);
    std::shared_ptr<clock::Clock> clock;        // the real clock when null
    std::shared_ptr<clock::Executor> executor;  // the default executor when null
    // Shown an abandoned call's late bytes after they were zeroed (tests check the zeroing).
    std::function<void(std::string_view)> on_late;
    // The keyring's latch, shared with its other readers; one of this blob's own when null.
    std::shared_ptr<secrets::Latch> latch;
  };
  TimeoutBlob(std::shared_ptr<Blob> inner, Options options);
  Status Delete() override;
  Result<keys::SecureBytes> Load() override;
  Status Save(std::string_view bytes) override;

 private:
  struct Flight;
  Result<keys::SecureBytes> Run(std::function<Result<keys::SecureBytes>(Blob&)> op);

  std::shared_ptr<Blob> inner_;
  Options options_;
  std::shared_ptr<Flight> flight_;
};

// Keeps nothing: Load is nothing stored, Save unavailable, Delete succeeds. The daemon's fallback
// behind the keyring, so that a locked keyring never sends the private keys into a plain file.
class EmptyBlob final : public Blob {
 public:
  Status Delete() override { return {}; }
  Result<keys::SecureBytes> Load() override { return base::Fail(keys::kErrNothingStored); }
  Status Save(std::string_view) override { return base::Fail(keys::kErrStoreUnavailable); }
};

// The primary (the keyring), and a fallback used while the primary fails. One failure of the primary
// sets the attention word (kAttnTimeout for kErrTimeout, else kAttnLocked) and keeps the chain away
// from it for the back-off; the first call that works afterwards clears it. A load that finds the
// primary empty and the fallback full moves the key back into the primary. The lock guards only the
// chain's state and is never held while a blob works.
class Chain final : public Blob {
 public:
  static constexpr std::chrono::seconds kDefaultBackoff{60};
  struct Options {
    std::shared_ptr<clock::Clock> clock;  // the real clock when null
    std::chrono::nanoseconds backoff{0};  // 0 or less: kDefaultBackoff
  };
  Chain(std::shared_ptr<Blob> primary, std::shared_ptr<Blob> fallback, Options options);
  Status Delete() override;
  Result<keys::SecureBytes> Load() override;
  Status Save(std::string_view bytes) override;

  // kAttnLocked, kAttnTimeout or empty.
  std::string Attention();
  // Whether the fallback holds the key now.
  bool InFile();

 private:
  void PrimaryFailed(const base::Error& err);
  void PrimaryWell();
  bool Skipping();

  std::shared_ptr<Blob> primary_;
  std::shared_ptr<Blob> fallback_;
  std::shared_ptr<clock::Clock> clock_;
  std::chrono::nanoseconds backoff_;

  std::mutex mu_;
  std::string attn_;
  bool in_file_ = false;
  clock::Time skip_{};
};

}  // namespace quiv::keystore
