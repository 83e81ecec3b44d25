// The records of a finished handshake: one sending and one receiving direction, each with its own
// key chain, epoch, sequence number and byte count. A record is
//   length (4, big-endian: 8 + ciphertext size) ‖ seq (8) ‖ XChaCha20-Poly1305(kind ‖ body)
// under the direction's key, nonce = the chain's 16-byte prefix ‖ seq, and associated data = the
// frame label, the direction word, the epoch in decimal and the seq as 16 hex digits. Records open
// strictly in order; a rekey record (kind 1) switches its direction's chain after itself.
//
// Also the time rules the link applies to rekeys, pairings and PSKs. No lock, no clock, no I/O; a
// Transport is move-only and is used by one owner at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/wbchan/keys.h"

namespace quiv::wbchan {

inline constexpr std::uint8_t kKindData = 0;
inline constexpr std::uint8_t kKindRekey = 1;
inline constexpr std::uint8_t kKindResume = 2;

inline constexpr std::size_t kRecordOverhead = 29;  // length, seq, kind byte, tag
inline constexpr std::size_t kMaxBody = 65511;
inline constexpr std::size_t kMaxRecord = kRecordOverhead + kMaxBody;  // 65,540
inline constexpr std::uint32_t kMaxLengthField = 65536;

inline constexpr std::uint64_t kRekeyBytes = 1048576;
inline constexpr std::chrono::seconds kRekeyAge{600};
inline constexpr std::int64_t kPairingLife = 2592000;  // 30 days, in seconds
inline constexpr std::int64_t kPSKLife = 120;

struct Chain {
  Key key;
  std::array<std::uint8_t, 16> npfx{};
};

struct Opened {
  std::uint8_t kind = 0;
  std::string body;
};

class Transport {
 public:
  Transport(Transport&&) noexcept = default;
  Transport& operator=(Transport&&) noexcept = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<std::string> Seal(std::uint8_t kind, std::string_view body);
  Result<Opened> Open(std::string_view record);
  // Whether Open would succeed; nothing changes.
  bool CanOpen(std::string_view record) const;

  std::uint64_t SendSeq() const { return send_.seq; }
  std::uint64_t RecvSeq() const { return recv_.seq; }
  // `since`: the time since this side last rekeyed (the channel keeps it).
  bool NeedsRekey(std::chrono::nanoseconds since) const;
  std::string RekeyBody() const;
  std::string ResumeBody() const;

 private:
  friend class Handshake;
  friend struct TransportTestPeer;
  struct Dir {
    Chain c;
    std::string_view dir;  // "i2r" or "r2i", a literal
    std::uint32_t epoch = 0;
    std::uint64_t seq = 0;
    std::uint64_t bytes = 0;
  };
  Transport(Dir send, Dir recv) : send_(std::move(send)), recv_(std::move(recv)) {}
  // Opens `record` against `d` without changing it; on success `next` holds the direction after it.
  static Result<Opened> OpenOn(const Dir& d, std::string_view record, Dir* next);

  Dir send_;
  Dir recv_;
};

// The big-endian value of an 8-byte resume body.
Result<std::uint64_t> ParseResume(std::string_view body);
// At least 1 MiB sealed, or at least 600 s since the last rekey.
bool RekeyDue(std::uint64_t bytes, std::chrono::nanoseconds since);
// Unix seconds: the confirmation lies in the future, or more than 30 days back.
bool PairingExpired(std::int64_t confirmed, std::int64_t now);
// Unix seconds: not before the issue and at most 120 s after it.
bool PSKValid(std::int64_t issued, std::int64_t now);

namespace detail {
// The chain of 48 derived bytes: key [0, 32), nonce prefix [32, 48).
Chain ChainFrom(const std::uint8_t* okm48);
// The chain after a rekey: HKDF-Expand with the old key as the pseudo-random key.
Result<Chain> NextChain(const Chain& c);
// The associated data of a record.
std::string FrameAD(std::string_view dir, std::uint32_t epoch, std::uint64_t seq);
}  // namespace detail

}  // namespace quiv::wbchan
