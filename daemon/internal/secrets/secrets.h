// The daemon's few small secrets (the session, the keyring envelope, the phone link's key, the consent
// generation), kept by the user's login keyring under one service name. Every user sees only the
// three-operation Store, so a store without a keyring (Unavailable) or a test store can stand in.
// No store here ever shows a prompt, and none falls back to a plain file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"

namespace quiv::secrets {

// The item does not exist.
inline const base::Error kErrNotFound = base::Error::Sentinel("secrets: not found");
// The keyring cannot be used or refused the operation.
inline const base::Error kErrUnavailable = base::Error::Sentinel("secrets: the secret store is unavailable");

// Why a store was unavailable, carried as the payload of a kErrUnavailable error (read it with
// err.As<UnavailableCause>()); the error's text stays exactly kErrUnavailable's. It never holds a
// secret.
struct UnavailableCause {
  std::string text;
};

// Bytes of a secret that are zeroed when they go away. Move-only, so no stray copy is left behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view value);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::string_view view() const { return std::string_view(data_.get(), size_); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // An explicit copy; whoever asks for one looks after it.
  std::string str() const { return std::string(view()); }
  SecretBytes Clone() const { return SecretBytes(view()); }
  // Zeroes and empties.
  void Clear();
  // Zeroes in place and keeps the size, so that what was zeroed can still be looked at.
  void Wipe();

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // The item's bytes; kErrNotFound when there is no such item, kErrUnavailable for any other failure.
  // An item with empty data gives an empty value.
  virtual base::Result<SecretBytes> Get(std::string_view name) = 0;
  // Creates the item or replaces its data in place. Any failure is kErrUnavailable.
  virtual base::Status Set(std::string_view name, std::string_view value) = 0;
  // Removes the item; a missing item counts as success. Any failure is kErrUnavailable.
  virtual base::Status Delete(std::string_view name) = 0;
};

// The store for a machine without a usable home folder: every operation fails with kErrUnavailable.
class Unavailable final : public Store {
 public:
  base::Result<SecretBytes> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;
  base::Status Delete(std::string_view name) override;
};

// An in-memory store for tests of the store's users. It can be switched unavailable to play a locked
// or missing keyring.
class MemoryStore final : public Store {
 public:
  base::Result<SecretBytes> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;
  base::Status Delete(std::string_view name) override;

  void SetAvailable(bool available);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  bool available_ = true;
  std::map<std::string, SecretBytes, std::less<>> items_;
};

class Latch;

// Where the platform store's calls run and what bounds them; each the process's shared one when null.
struct OSOptions {
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<clock::Clock> clock;
  // The keyring's hang latch (latch.h); every store of one process should share one.
  std::shared_ptr<Latch> latch;
};

// The platform's store for items of `service`: with no home folder, Unavailable; on Linux, the
// user's Secret Service keyring (see secret_service.h), whose every call is bounded in time and held
// back while the keyring is hung. Nothing is opened or checked here.
std::unique_ptr<Store> OS(std::string_view service, OSOptions options = {});

// The kErrUnavailable error with a cause for diagnostics.
base::Error UnavailableError(std::string cause);

}  // namespace quiv::secrets
