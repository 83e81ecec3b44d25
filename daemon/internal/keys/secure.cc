#include "internal/keys/secure.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

constexpr size_t kHugePage = size_t(2) << 20;
// The largest idle mapping worth keeping: an upload or an opened object of the largest item.
constexpr size_t kMaxIdleBulk = size_t(80) << 20;

// The length mapped for a bulk buffer: whole pages, and from one huge page up whole huge pages, since
// the kernel puts an anonymous mapping of such a length on a huge-page boundary; then every part of
// the buffer, its first and last megabytes too, can be a huge page.
size_t BulkLength(size_t n) {
  return n >= kHugePage ? (n + kHugePage - 1) / kHugePage * kHugePage : PagesFor(n);
}

// A bulk buffer is written through once and fresh pages are dear (each first touch is a fault and
// the kernel's zero-fill of the page), so one released mapping of each kind is kept for the next bulk
// buffer of that kind it fits: a media object opened after another, an upload sealed after an upload.
// A kept mapping is marked free-on-demand, so the kernel takes its pages back under memory pressure
// without asking; a page it took reads as zero again. The two kinds never mix: a secret buffer's
// mapping is kept all zero, as a new one must be, and a sealed object's is kept as it was left, since
// a sealed object holds nothing secret and the next one writes every byte before any is read.
enum class Kind { kZeroed, kSealed };

struct IdleBulk {
  std::mutex mu;
  uint8_t* p = nullptr;
  size_t length = 0;
};

IdleBulk& Idle(Kind kind) {
  // never destroyed: buffers may be released during exit
  static IdleBulk* idle = new IdleBulk[2]();
  return idle[kind == Kind::kSealed ? 1 : 0];
}

// The idle mapping of `kind` if it fits `length` without wasting more than half of it, else null.
uint8_t* TakeIdle(Kind kind, size_t length, size_t& got) {
  IdleBulk& idle = Idle(kind);
  std::lock_guard lock(idle.mu);
  if (idle.p == nullptr || idle.length < length || idle.length - length > length) return nullptr;
  got = std::exchange(idle.length, 0);
  return std::exchange(idle.p, nullptr);
}

// Keeps a mapping idle, or gives it (or the smaller idle one) back to the system.
void KeepIdle(Kind kind, uint8_t* p, size_t length) {
  if (length <= kMaxIdleBulk) {
    madvise(p, length, MADV_FREE);
    IdleBulk& idle = Idle(kind);
    std::unique_lock lock(idle.mu);
    if (idle.p == nullptr || idle.length < length) {
      std::swap(idle.p, p);
      std::swap(idle.length, length);
    }
    lock.unlock();
    if (p == nullptr) return;
  }
  munmap(p, length);
}

// A kept mapping of `kind` that fits n bytes, else a new one; null if the system refuses.
uint8_t* MapBulk(Kind kind, size_t n, size_t& got) {
  const size_t length = BulkLength(n);
  if (uint8_t* p = TakeIdle(kind, length, got)) return p;
  void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* p = static_cast<uint8_t*>(m);
  got = length;
  madvise(p, got, MADV_DONTDUMP);
  // On huge pages the buffer's thousands of first-touch faults become a few dozen. A hint only; the
  // kernel may decline.
  if (got >= kHugePage) madvise(p, got, MADV_HUGEPAGE);
  return p;
}

void Release(uint8_t* p, size_t capacity, bool locked, bool bulk = false, size_t used = 0) {
  if (p == nullptr) return;
  if (ReleaseObserver observe = release_observer.load(std::memory_order_acquire)) observe(p, capacity);
  if (bulk) {
    // Every byte past `used` is zero already (never written, or cut off and zeroed by Truncate).
    ClearBulk(p, used, capacity);
    KeepIdle(Kind::kZeroed, p, capacity);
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
  size_t got = 0;
  uint8_t* p = MapBulk(Kind::kZeroed, n, got);
  if (p == nullptr) return SecureBytes(n);
  SecureBytes b;
  b.data_ = p;
  b.size_ = n;
  b.capacity_ = got;  // the whole mapping: a kept one may be longer than this buffer needs
  b.bulk_ = true;
  return b;
}

void ReleaseIdleBulk() {
  for (Kind kind : {Kind::kZeroed, Kind::kSealed}) {
    IdleBulk& idle = Idle(kind);
    uint8_t* p = nullptr;
    size_t length = 0;
    {
      std::lock_guard lock(idle.mu);
      p = std::exchange(idle.p, nullptr);
      length = std::exchange(idle.length, 0);
    }
    if (p != nullptr) munmap(p, length);
  }
}

// ---- Sealed bytes ---------------------------------------------------------------------------------

SealedObject SealedObject::ForOverwrite(size_t n) {
  SealedObject b;
  if (n == 0) return b;
  if (n >= kHugePage / 2) b.data_ = MapBulk(Kind::kSealed, n, b.capacity_);
  if (b.data_ == nullptr) {
    // Zeroed: a heap block may hold what anything freed there held, and that may have been secret.
    b.data_ = new uint8_t[n]();
    b.capacity_ = 0;  // on the heap
  }
  b.size_ = n;
  return b;
}

SealedObject::SealedObject(SealedObject&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SealedObject& SealedObject::operator=(SealedObject&& other) noexcept {
  if (this != &other) {
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SealedObject::~SealedObject() { Reset(); }

void SealedObject::Reset() {
  if (data_ == nullptr) return;
  if (capacity_ > 0) {
    KeepIdle(Kind::kSealed, data_, capacity_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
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
