#include "internal/keys/secure.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quiv::keys {

void EnsureSodium() {
  static const int init = sodium_init();
  if (init < 0) std::abort();  // no usable random source: nothing here can run safely
}

namespace {

std::atomic<ReleaseObserver> release_observer{nullptr};

uint8_t* AllocateLocked(size_t n, bool& locked) {
  EnsureSodium();
  void* p = sodium_malloc(n);
  if (p != nullptr) {
    locked = true;
    std::memset(p, 0, n);  // sodium_malloc fills with a marker byte
    return static_cast<uint8_t*>(p);
  }
  locked = false;
  return new uint8_t[n]();
}

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t PagesFor(size_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }

// Zeroes a bulk buffer's first `used` bytes and drops its pages past them: pages never written are
// never touched, so a buffer sized for the most it may hold costs only what it holds.
void ClearBulk(uint8_t* p, size_t used, size_t capacity) {
  if (used > 0) sodium_memzero(p, used);
  const size_t from = PagesFor(used), to = PagesFor(capacity);
  if (to > from) madvise(p + from, to - from, MADV_DONTNEED);
}

void Release(uint8_t* p, size_t capacity, bool locked, bool bulk = false, size_t used = 0) {
  if (p == nullptr) return;
  if (ReleaseObserver observe = release_observer.load(std::memory_order_acquire)) observe(p, capacity);
  if (bulk) {
    ClearBulk(p, used, capacity);
    munmap(p, PagesFor(capacity));
    return;
  }
  if (locked) {
    sodium_free(p);  // zeroes before unmapping
  } else {
    sodium_memzero(p, capacity);
    delete[] p;
  }
}

}  // namespace

SecureBytes::SecureBytes(size_t n) {
  if (n == 0) return;
  data_ = new uint8_t[n]();
  size_ = capacity_ = n;
}

SecureBytes SecureBytes::Locked(size_t n) {
  SecureBytes b;
  if (n == 0) {
    b.locked_ = true;
    return b;
  }
  b.data_ = AllocateLocked(n, b.locked_);
  b.size_ = b.capacity_ = n;
  return b;
}

SecureBytes SecureBytes::Bulk(size_t n) {
  if (n == 0) return SecureBytes();
  void* p = mmap(nullptr, PagesFor(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return SecureBytes(n);
  madvise(p, PagesFor(n), MADV_DONTDUMP);
  // Such a buffer is written through once (an upload's chunks, an opened object): on huge pages its
  // thousands of first-touch faults become a few dozen. A hint only; the kernel may decline.
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  SecureBytes b;
  b.data_ = static_cast<uint8_t*>(p);
  b.size_ = b.capacity_ = n;
  b.bulk_ = true;
  return b;
}

SecureBytes SecureBytes::From(std::string_view bytes) {
  SecureBytes b(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data_, bytes.data(), bytes.size());
  return b;
}

SecureBytes SecureBytes::LockedFrom(std::string_view bytes) {
  SecureBytes b = Locked(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data_, bytes.data(), bytes.size());
  return b;
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      locked_(std::exchange(other.locked_, false)),
      bulk_(std::exchange(other.bulk_, false)) {}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    Release(data_, capacity_, locked_, bulk_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    locked_ = std::exchange(other.locked_, false);
    bulk_ = std::exchange(other.bulk_, false);
  }
  return *this;
}

SecureBytes::~SecureBytes() { Release(data_, capacity_, locked_, bulk_, size_); }

SecureBytes SecureBytes::Clone() const {
  if (locked_) return LockedFrom(view());
  if (!bulk_) return From(view());
  SecureBytes b = Bulk(size_);
  if (size_ > 0) std::memcpy(b.data_, data_, size_);
  return b;
}

void SecureBytes::Wipe() {
  if (bulk_) {
    ClearBulk(data_, size_, capacity_);
  } else if (capacity_ > 0) {
    sodium_memzero(data_, capacity_);
  }
}

void SecureBytes::Reset() {
  Release(data_, capacity_, locked_, bulk_, size_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  bulk_ = false;
}

void SecureBytes::Truncate(size_t n) {
  if (n >= size_) return;
  if (bulk_) {
    // Only the cut bytes on the last kept page are zeroed; the pages past it are dropped.
    const size_t page_end = std::min(PagesFor(n), size_);
    if (page_end > n) sodium_memzero(data_ + n, page_end - n);
    const size_t from = PagesFor(n), to = PagesFor(size_);
    if (to > from) madvise(data_ + from, to - from, MADV_DONTNEED);
  } else {
    sodium_memzero(data_ + n, size_ - n);
  }
  size_ = n;
}

bool SecureBytes::Equals(std::string_view other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return sodium_memcmp(data_, other.data(), size_) == 0;
}

void SetReleaseObserverForTest(ReleaseObserver observer) {
  release_observer.store(observer, std::memory_order_release);
}

void Wipe(void* data, size_t n) {
  if (data != nullptr && n > 0) sodium_memzero(data, n);
}

void Wipe(std::string& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void Wipe(SecureBytes& bytes) { bytes.Wipe(); }

}  // namespace quiv::keys
