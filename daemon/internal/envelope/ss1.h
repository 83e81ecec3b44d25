// ss1: media objects sealed with libsodium's crypto_secretstream_xchacha20poly1305, byte for byte,
// with a fixed framing: a 24-byte header, then plaintext pieces of exactly 64 KiB (the last 1 to
// 65536 bytes; an empty plaintext is one empty piece), no additional data, the message tag (0) on
// every chunk but the last and the final tag (3) on the last. Each chunk is the piece plus 17
// bytes. Openers refuse truncation, reordering, extension, other tags and other keys.
//
// The whole-object calls hold the object in memory once each way; SS1Writer and SS1Reader work a
// chunk at a time so an upload or download can be sealed or opened while it streams.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/envelope/error.h"
#include "internal/keys/secure.h"

namespace quiv::envelope {

inline constexpr size_t kSS1KeySize = 32;
inline constexpr size_t kSS1HeaderSize = 24;
inline constexpr size_t kSS1Chunk = 65536;
inline constexpr size_t kSS1Overhead = 17;  // encrypted tag byte + 16-byte Poly1305 tag
inline constexpr size_t kSS1MaxChunk = kSS1Chunk + kSS1Overhead;
inline constexpr uint8_t kSS1TagMessage = 0;
inline constexpr uint8_t kSS1TagFinal = 3;

// size + 17 * max(1, ceil(size / 65536)) + 24.
constexpr uint64_t SS1CipherSize(uint64_t size) {
  const uint64_t chunks = size == 0 ? 1 : (size + kSS1Chunk - 1) / kSS1Chunk;
  return size + kSS1Overhead * chunks + kSS1HeaderSize;
}

// The plaintext size a sealed object of `csize` bytes opens to if it is well formed (the most
// SS1OpenInto may write); 0 for a size no object has.
constexpr uint64_t SS1PlainSize(uint64_t csize) {
  if (csize < kSS1HeaderSize + kSS1Overhead) return 0;
  const uint64_t body = csize - kSS1HeaderSize;
  return body - kSS1Overhead * ((body + kSS1MaxChunk - 1) / kSS1MaxChunk);
}

// The sealed object is not secret, so its buffer is not zeroed on release; its pages go to the next
// sealed object.
Result<keys::SealedObject> SS1Seal(std::string_view plaintext, std::string_view key);
Result<keys::SealedObject> SS1SealWithHeader(std::string_view plaintext, std::string_view key,
                                             std::string_view header);
// The plaintext comes back in a zeroing buffer: media are the user's own private data.
Result<keys::SecureBytes> SS1Open(std::string_view sealed, std::string_view key);

// The same into a buffer the caller holds, which must have room for SS1CipherSize(plaintext size)
// bytes (sealing) or SS1PlainSize(sealed size) bytes (opening); a smaller one is refused before
// anything is written. Each gives the length written. An opening that is refused part way leaves no
// plaintext behind: every byte it wrote is zero again.
Result<size_t> SS1SealInto(std::string_view plaintext, std::string_view key, std::string_view header,
                           std::span<uint8_t> out);
Result<size_t> SS1OpenInto(std::string_view sealed, std::string_view key, std::span<uint8_t> out);

// Seals a stream piece by piece. Every piece but the last must be exactly 65536 bytes.
class SS1Writer {
 public:
  SS1Writer() = default;
  ~SS1Writer();
  SS1Writer(const SS1Writer&) = delete;
  SS1Writer& operator=(const SS1Writer&) = delete;

  // Starts a stream under `key` with a random header; gives the header to write first.
  Result<std::string> Begin(std::string_view key);
  // Starts a stream with a given 24-byte header (known answers, resumption).
  Status BeginWithHeader(std::string_view key, std::string_view header);
  // Writes one chunk (piece size + 17 bytes) at `out`. `last` ends the stream.
  Status Push(std::string_view piece, bool last, uint8_t* out);
  // The same, appended to a string.
  Status Push(std::string_view piece, bool last, std::string& out);
  bool finished() const { return finished_; }

 private:
  crypto_secretstream_xchacha20poly1305_state st_{};
  bool started_ = false;
  bool finished_ = false;
};

// Opens a stream chunk by chunk. Feed it the header, then each chunk of at most 65553 bytes, in
// order; a chunk shorter than that must be the last. Finish() tells whether the final chunk came.
class SS1Reader {
 public:
  SS1Reader() = default;
  ~SS1Reader();
  SS1Reader(const SS1Reader&) = delete;
  SS1Reader& operator=(const SS1Reader&) = delete;

  Status Begin(std::string_view key, std::string_view header);
  // Opens one chunk into `out` (room for chunk size - 17 bytes); gives the piece's length. A chunk
  // after the final one is `trailing`; a short chunk that is not final is refused by the next
  // call (or Finish) as `truncated` — except that the stream layout makes it fail `auth` first.
  Result<size_t> Pull(std::string_view chunk, uint8_t* out);
  // The stream ended: `truncated` unless the final chunk was read.
  Status Finish() const;
  bool finished() const { return finished_; }

 private:
  crypto_secretstream_xchacha20poly1305_state st_{};
  bool started_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace quiv::envelope
