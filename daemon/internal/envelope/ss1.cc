#include "internal/envelope/ss1.h"

#include <algorithm>
#include <cstring>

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

constexpr size_t kHugePage = size_t(2) << 20;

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

Result<size_t> SS1SealInto(std::string_view plaintext, std::string_view key, std::string_view header,
                           std::span<uint8_t> out) {
  const uint64_t total = SS1CipherSize(plaintext.size());
  SS1Writer w;
  if (auto st = w.BeginWithHeader(key, header); !st) return base::Fail(st.error());
  if (out.size() < total) return Refuse(kShort, "the buffer is smaller than the sealed object");
  uint8_t* o = out.data();
  std::memcpy(o, header.data(), kSS1HeaderSize);
  o += kSS1HeaderSize;
  size_t off = 0;
  for (;;) {
    const size_t n = std::min(kSS1Chunk, plaintext.size() - off);
    const bool last = off + n == plaintext.size();
    // Cannot fail: the stream is open and every piece but the last is whole.
    (void)w.Push(plaintext.substr(off, n), last, o);
    o += n + kSS1Overhead;
    off += n;
    if (last) return static_cast<size_t>(total);
  }
}

Result<keys::SealedObject> SS1SealWithHeader(std::string_view plaintext, std::string_view key,
                                             std::string_view header) {
  if (key.size() != kSS1KeySize) return Refuse(kBadKey, kBadKeyMsg);
  if (header.size() != kSS1HeaderSize) return Refuse(kShort);
  // Sealed in place, every byte written once: the last sealed object's pages if they fit, so an
  // upload after an upload takes no fresh pages.
  keys::SealedObject out = keys::SealedObject::ForOverwrite(SS1CipherSize(plaintext.size()));
  auto sealed = SS1SealInto(plaintext, key, header, {out.data(), out.size()});
  if (!sealed) return base::Fail(sealed.error());
  return out;
}

Result<keys::SealedObject> SS1Seal(std::string_view plaintext, std::string_view key) {
  if (key.size() != kSS1KeySize) return Refuse(kBadKey, kBadKeyMsg);
  const std::string header = base::RandomBytes(kSS1HeaderSize);
  return SS1SealWithHeader(plaintext, key, header);
}

Result<size_t> SS1OpenInto(std::string_view sealed, std::string_view key, std::span<uint8_t> out) {
  if (key.size() != kSS1KeySize) return Refuse(kBadKey, kBadKeyMsg);
  if (sealed.size() <= kSS1HeaderSize + 16) return Refuse(kShort);
  if (out.size() < SS1PlainSize(sealed.size())) {
    return Refuse(kShort, "the buffer is smaller than the opened object");
  }
  SS1Reader r;
  if (auto st = r.Begin(key, sealed.substr(0, kSS1HeaderSize)); !st) return base::Fail(st.error());
  size_t off = kSS1HeaderSize, written = 0;
  // Whatever went wrong, what was opened so far goes (a chunk refused after it opened is zeroed by
  // the reader itself).
  auto refuse = [&](base::Error err) -> Result<size_t> {
    sodium_memzero(out.data(), written);
    return base::Fail(std::move(err));
  };
  while (off < sealed.size()) {
    const size_t n = std::min(kSS1MaxChunk, sealed.size() - off);
    const std::string_view chunk = sealed.substr(off, n);
    if (chunk.size() <= 16) return refuse(Refusal(kShort));
    // A chunk opens into at most its size less 17, and the sizes add up to SS1PlainSize.
    auto got = r.Pull(chunk, out.data() + written);
    // A short message chunk in the middle cannot authenticate as a full one: the codes are the
    // whole-object rule's (a tag that does not verify is `auth`).
    if (!got) return refuse(got.error());
    written += *got;
    off += n;
    if (r.finished()) {
      if (off != sealed.size()) return refuse(Refusal(kTrailing));
      return written;
    }
  }
  return refuse(Refusal(kTruncated));
}

Result<keys::SecureBytes> SS1Open(std::string_view sealed, std::string_view key) {
  if (key.size() != kSS1KeySize) return Refuse(kBadKey, kBadKeyMsg);
  if (sealed.size() <= kSS1HeaderSize + 16) return Refuse(kShort);
  const size_t most = SS1PlainSize(sealed.size());
  // A large object gets a mapping of its own, written once (no zero-fill first) on huge pages.
  keys::SecureBytes out = most >= kHugePage / 2 ? keys::SecureBytes::Bulk(most) : keys::SecureBytes(most);
  auto got = SS1OpenInto(sealed, key, {out.data(), out.size()});
  if (!got) return base::Fail(got.error());
  out.Truncate(*got);
  return out;
}

}  // namespace quiv::envelope
