#include "internal/envelope/ss1.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "internal/base/random.h"

namespace quiv::envelope {

namespace {

constexpr std::string_view kBadKeyMsg = "ss1 key must be 32 bytes";

static_assert(crypto_secretstream_xchacha20poly1305_HEADERBYTES == kSS1HeaderSize);
static_assert(crypto_secretstream_xchacha20poly1305_KEYBYTES == kSS1KeySize);
static_assert(crypto_secretstream_xchacha20poly1305_ABYTES == kSS1Overhead);
static_assert(crypto_secretstream_xchacha20poly1305_TAG_MESSAGE == kSS1TagMessage);
static_assert(crypto_secretstream_xchacha20poly1305_TAG_FINAL == kSS1TagFinal);

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A whole object's buffer is fresh memory written once: asking for huge pages turns its sixteen
// thousand page faults into a few dozen (a hint only; the kernel may decline).
constexpr size_t kBulkObject = size_t(1) << 20;

void PreferHugePages(const void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

void EnsureInit() {
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

}  // namespace

// ---- Writer ---------------------------------------------------------------------------------------

SS1Writer::~SS1Writer() { sodium_memzero(&st_, sizeof st_); }

Status SS1Writer::BeginWithHeader(std::string_view key, std::string_view header) {
  EnsureInit();
  if (key.size() != kSS1KeySize) return Refuse(kBadKey, kBadKeyMsg);
  if (header.size() != kSS1HeaderSize) return Refuse(kShort);
  // libsodium's init_push draws the header itself; the state it builds from a given header is the
  // one init_pull builds, which is what the push side needs (same subkey, counter 1, inner nonce).
  if (crypto_secretstream_xchacha20poly1305_init_pull(&st_, U8(header), U8(key)) != 0) {
    sodium_memzero(&st_, sizeof st_);
    return Refuse(kBadKey);
  }
  started_ = true;
  finished_ = false;
  return {};
}

Result<std::string> SS1Writer::Begin(std::string_view key) {
  if (key.size() != kSS1KeySize) return Refuse(kBadKey, kBadKeyMsg);
  std::string header = base::RandomBytes(kSS1HeaderSize);
  if (auto st = BeginWithHeader(key, header); !st) return base::Fail(st.error());
  return header;
}

Status SS1Writer::Push(std::string_view piece, bool last, uint8_t* out) {
  if (!started_ || finished_) return base::Fail("envelope: ss1: push on a stream that is not open");
  if (piece.size() > kSS1Chunk || (!last && piece.size() != kSS1Chunk)) {
    return base::Fail("envelope: ss1: a piece other than the last must be 65536 bytes");
  }
  const uint8_t tag = last ? kSS1TagFinal : kSS1TagMessage;
  crypto_secretstream_xchacha20poly1305_push(&st_, out, nullptr, U8(piece), piece.size(), nullptr, 0, tag);
  if (last) {
    finished_ = true;
    sodium_memzero(&st_, sizeof st_);
  }
  return {};
}

Status SS1Writer::Push(std::string_view piece, bool last, std::string& out) {
  const size_t at = out.size();
  out.resize(at + piece.size() + kSS1Overhead);
  auto st = Push(piece, last, reinterpret_cast<uint8_t*>(out.data()) + at);
  if (!st) out.resize(at);
  return st;
}

// ---- Reader ---------------------------------------------------------------------------------------

SS1Reader::~SS1Reader() { sodium_memzero(&st_, sizeof st_); }

Status SS1Reader::Begin(std::string_view key, std::string_view header) {
  EnsureInit();
  if (key.size() != kSS1KeySize) return Refuse(kBadKey, kBadKeyMsg);
  if (header.size() != kSS1HeaderSize) return Refuse(kShort);
  if (crypto_secretstream_xchacha20poly1305_init_pull(&st_, U8(header), U8(key)) != 0) {
    sodium_memzero(&st_, sizeof st_);
    return Refuse(kBadKey);
  }
  started_ = true;
  finished_ = failed_ = false;
  return {};
}

Result<size_t> SS1Reader::Pull(std::string_view chunk, uint8_t* out) {
  if (!started_ || failed_) return Refuse(kAuth);
  if (finished_) return Refuse(kTrailing);
  if (chunk.size() <= 16) {
    failed_ = true;
    return Refuse(kShort);
  }
  if (chunk.size() > kSS1MaxChunk) {
    failed_ = true;
    return Refuse(kAuth);
  }
  unsigned long long mlen = 0;
  unsigned char tag = 0;
  if (crypto_secretstream_xchacha20poly1305_pull(&st_, out, &mlen, &tag, U8(chunk), chunk.size(), nullptr,
                                                 0) != 0) {
    failed_ = true;
    return Refuse(kAuth);
  }
  if (tag == kSS1TagFinal) {
    finished_ = true;
    sodium_memzero(&st_, sizeof st_);
  } else if (tag != kSS1TagMessage) {
    failed_ = true;
    sodium_memzero(out, mlen);
    return Refuse(kBadTag);
  } else if (chunk.size() != kSS1MaxChunk) {
    // A message chunk must carry a full piece; a shorter one can only end a stream, so what
    // follows it belongs to no chunk this format writes.
    failed_ = true;
    sodium_memzero(out, mlen);
    return Refuse(kTruncated);
  }
  return static_cast<size_t>(mlen);
}

Status SS1Reader::Finish() const {
  if (!finished_) return Refuse(kTruncated);
  return {};
}

// ---- Whole objects --------------------------------------------------------------------------------

Result<std::string> SS1SealWithHeader(std::string_view plaintext, std::string_view key,
                                      std::string_view header) {
  SS1Writer w;
  if (auto st = w.BeginWithHeader(key, header); !st) return base::Fail(st.error());
  // Sealed a chunk at a time into a small buffer and appended, so the object's buffer is written
  // once, not zero-filled first.
  std::string out;
  const size_t total = SS1CipherSize(plaintext.size());
  out.reserve(total);
  PreferHugePages(out.data(), total);
  out.append(header);
  std::vector<uint8_t> chunk(kSS1MaxChunk);
  size_t off = 0;
  do {
    const size_t n = std::min(kSS1Chunk, plaintext.size() - off);
    const bool last = off + n == plaintext.size();
    if (auto st = w.Push(plaintext.substr(off, n), last, chunk.data()); !st) return base::Fail(st.error());
    out.append(reinterpret_cast<const char*>(chunk.data()), n + kSS1Overhead);
    off += n;
    if (last) break;
  } while (true);
  return out;
}

Result<std::string> SS1Seal(std::string_view plaintext, std::string_view key) {
  if (key.size() != kSS1KeySize) return Refuse(kBadKey, kBadKeyMsg);
  const std::string header = base::RandomBytes(kSS1HeaderSize);
  return SS1SealWithHeader(plaintext, key, header);
}

Result<keys::SecureBytes> SS1Open(std::string_view sealed, std::string_view key) {
  if (key.size() != kSS1KeySize) return Refuse(kBadKey, kBadKeyMsg);
  if (sealed.size() <= kSS1HeaderSize + 16) return Refuse(kShort);
  SS1Reader r;
  if (auto st = r.Begin(key, sealed.substr(0, kSS1HeaderSize)); !st) return base::Fail(st.error());
  // At most the data less one overhead per chunk; the exact size is known once the last chunk opens.
  const size_t body = sealed.size() - kSS1HeaderSize;
  const size_t chunks = (body + kSS1MaxChunk - 1) / kSS1MaxChunk;
  const size_t most = body > chunks * kSS1Overhead ? body - chunks * kSS1Overhead : 0;
  // A large object gets a mapping of its own, written once (no zero-fill first) on huge pages.
  keys::SecureBytes out = most >= kBulkObject ? keys::SecureBytes::Bulk(most) : keys::SecureBytes(most);
  size_t off = kSS1HeaderSize, written = 0;
  while (off < sealed.size()) {
    const size_t n = std::min(kSS1MaxChunk, sealed.size() - off);
    const std::string_view chunk = sealed.substr(off, n);
    if (chunk.size() <= 16) return Refuse(kShort);
    // A chunk opens into at most its size less 17; `out` has room for that.
    auto got = r.Pull(chunk, out.data() + written);
    if (!got) {
      // A short message chunk in the middle cannot authenticate as a full one: keep the codes the
      // whole-object rule gives (a tag that does not verify is `auth`).
      return base::Fail(got.error());
    }
    written += *got;
    off += n;
    if (r.finished()) {
      if (off != sealed.size()) return Refuse(kTrailing);
      out.Truncate(written);
      return out;
    }
  }
  return Refuse(kTruncated);
}

}  // namespace quiv::envelope
