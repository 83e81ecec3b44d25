/*
 * Keeps secrets in heap buffers that are zeroed before they are freed, and supplies the stores
 * that need no keyring. Each failure of a store here is built by UnavailableError, which keeps the
 * error text fixed and puts the detail in the payload, except a missing item, which is
 * kErrNotFound. MemoryStore takes its mutex in every method and gives out clones. OS chooses
 * between the failing store and the keyring store by HOME alone.
 */
#include "internal/secrets/secrets.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "internal/secrets/secret_service.h"

namespace quiv::secrets {

SecretBytes::SecretBytes(std::string_view value) : size_(value.size()) {
  // One byte at least, so data() is never null even for an empty secret.
  data_ = std::make_unique<char[]>(size_ > 0 ? size_ : 1);
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size_ > 0) std::memcpy(data_.get(), value.data(), size_);
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  // Moving the pointer nulls the source but leaves its size; unless reset, view() would pair a
  // null pointer with the old length.
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Moving into data_ alone would free the old buffer with the secret still in it.
    Clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { Clear(); }

void SecretBytes::Wipe() {
  // Unlike a plain memset, sodium_memzero is not optimized away when the buffer is freed right
  // after.
  if (data_ && size_ > 0) sodium_memzero(data_.get(), size_);
}

void SecretBytes::Clear() {
  if (data_ && size_ > 0) sodium_memzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

base::Error UnavailableError(std::string cause) {
  return base::Error::WithPayload(kErrUnavailable.Text(), UnavailableCause{std::move(cause)})
      .Mark(kErrUnavailable);
}

// ---- Unavailable ---------------------------------------------------------------------------------------

base::Result<SecretBytes> Unavailable::Get(std::string_view) {
  return base::Fail(UnavailableError("no home folder"));
}
base::Status Unavailable::Set(std::string_view, std::string_view) {
  return base::Fail(UnavailableError("no home folder"));
}
base::Status Unavailable::Delete(std::string_view) { return base::Fail(UnavailableError("no home folder")); }

// ---- MemoryStore ---------------------------------------------------------------------------------------

base::Result<SecretBytes> MemoryStore::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  if (!available_) return base::Fail(UnavailableError("switched off"));
  auto it = items_.find(name);
  if (it == items_.end()) return base::Fail(kErrNotFound);
  // Copied while the lock is held, so a later Set or Delete cannot touch the caller's bytes.
  return it->second.Clone();
}

base::Status MemoryStore::Set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  if (!available_) return base::Fail(UnavailableError("switched off"));
  auto it = items_.find(name);
  if (it == items_.end()) {
    items_.emplace(std::string(name), SecretBytes(value));
  } else {
    it->second = SecretBytes(value);  // the old bytes are zeroed
  }
  return {};
}

base::Status MemoryStore::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  if (!available_) return base::Fail(UnavailableError("switched off"));
  if (auto it = items_.find(name); it != items_.end()) items_.erase(it);
  return {};
}

void MemoryStore::SetAvailable(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

size_t MemoryStore::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// ---- OS ------------------------------------------------------------------------------------------------

std::unique_ptr<Store> OS(std::string_view service, OSOptions options) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::make_unique<Unavailable>();
  SecretServiceOptions opts;
  opts.service = std::string(service);
  opts.executor = std::move(options.executor);
  opts.clock = std::move(options.clock);
  opts.latch = std::move(options.latch);
  return std::make_unique<SecretServiceStore>(std::move(opts));
}

}  // namespace quiv::secrets
