// SecureBytes: a byte buffer for key material. Its bytes are zeroed before the memory is given back,
// it cannot be copied by accident (Clone is explicit), and it never turns into a std::string by
// itself. `Locked` buffers live in libsodium's guarded allocations (guard pages around them, kept
// out of swap with mlock) and are meant for keys that stay in memory for a while, such as the key
// holder's record; ordinary ones are plain heap memory zeroed on release, for the short-lived
// plaintexts and derived keys of a single operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quiv::keys {

class SecureBytes {
 public:
  SecureBytes() = default;
  // n zero bytes on the heap.
  explicit SecureBytes(size_t n);
  // n zero bytes in a guarded, locked allocation (falls back to the heap if the system refuses).
  static SecureBytes Locked(size_t n);
  // n zero bytes in a mapping of their own for large plaintexts (media): kept out of core dumps, not
  // locked, and only the pages written to take memory. Falls back to the heap if the system refuses.
  // Released, such a mapping is zeroed and may be kept (one at a time) for the next one that fits.
  static SecureBytes Bulk(size_t n);
  // A copy of `bytes` (heap), or in a locked allocation.
  static SecureBytes From(std::string_view bytes);
  static SecureBytes LockedFrom(std::string_view bytes);

  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  ~SecureBytes();

  // A deep copy of the same kind (locked stays locked).
  SecureBytes Clone() const;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  char* chars() { return reinterpret_cast<char*>(data_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool locked() const { return locked_; }
  bool bulk() const { return bulk_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // A copy as std::string, for bytes that are not secret (a message's plaintext the caller shows).
  std::string str() const { return std::string(view()); }

  // Zeroes every byte in place; the size stays.
  void Wipe();
  // Zeroes and frees; the buffer is empty afterwards.
  void Reset();
  // Shortens the buffer to n bytes (n <= size), zeroing the bytes cut off.
  void Truncate(size_t n);

  // Constant-time equality of contents (different sizes are unequal).
  bool Equals(std::string_view other) const;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool locked_ = false;
  bool bulk_ = false;
};

// SealedObject: a buffer for an object that is already sealed (a media object's ciphertext), so
// nothing in it is secret. Its bytes are not zeroed on release: a large one's mapping is kept as it
// was left for the next sealed object, which skips the fresh pages' faults and zero-fill. Never put
// plaintext or keys in one; those go in SecureBytes.
class SealedObject {
 public:
  SealedObject() = default;
  // n bytes for a caller that writes every one before it reads any: until then they hold zeros, or
  // what an earlier sealed object left. From half a huge page up they live in a mapping of their own
  // on huge pages; smaller ones, or when the system refuses, on the heap.
  static SealedObject ForOverwrite(size_t n);

  SealedObject(SealedObject&& other) noexcept;
  SealedObject& operator=(SealedObject&& other) noexcept;
  SealedObject(const SealedObject&) = delete;
  SealedObject& operator=(const SealedObject&) = delete;
  ~SealedObject();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  // Frees (or keeps for the next one); the buffer is empty afterwards.
  void Reset();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // the mapping's length; 0 on the heap
};

// Sets every byte to zero in place; an empty buffer is left alone. The compiler may not drop it.
void Wipe(void* data, size_t n);
void Wipe(std::string& bytes);
void Wipe(SecureBytes& bytes);

// Gives the kept bulk mappings, if any, back to the system now (the secret buffers' one holds nothing
// but zeros, the sealed objects' one only ciphertext; the kernel may already have taken their pages).
void ReleaseIdleBulk();

// Tests only: called with every buffer's bytes just before they are zeroed and freed, so a test can
// check that an owner wiped its keys itself and that a buffer was given back at all. Null (the
// default) turns it off.
using ReleaseObserver = void (*)(const uint8_t* data, size_t size);
void SetReleaseObserverForTest(ReleaseObserver observer);

// libsodium's one-time set-up; every function of this package calls it, and callers that use
// libsodium directly may too. Thread-safe.
void EnsureSodium();

}  // namespace quiv::keys
