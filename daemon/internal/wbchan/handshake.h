// The key agreement of the phone link, in the manner of the Noise framework, with two patterns; the
// phone is always the initiator, the laptop the responder:
//   XXpsk3  pairs a new phone by QR code:   -> e   <- e, ee, s, es   -> s, se, psk
//   KK      re-attaches a paired phone:     (both statics known)  -> e, es, ss   <- e, ee, se
// over X25519, XChaCha20-Poly1305 (associated data: the lowercase hex text of the handshake hash)
// and BLAKE2b-256, with HKDF-SHA256 for key mixing. A finished handshake yields the SAS, the action
// key, the input the phone's chip key signs, the peer's static key, and the Transport.
//
// No lock, no clock, no I/O. A Handshake is move-only and has no printing; a handshake on which a
// call failed is to be abandoned (a failed call may have advanced its hash).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/keys/secure.h"
#include "internal/wbchan/keys.h"
#include "internal/wbchan/transport.h"

namespace quiv::wbchan {

enum class Pattern : int { XXpsk3 = 0, KK = 1 };

inline constexpr std::string_view kNameXXpsk3 = "KRW1_XXpsk3_25519_XChaCha20Poly1305_BLAKE2b256";
inline constexpr std::string_view kNameKK = "KRW1_KK_25519_XChaCha20Poly1305_BLAKE2b256";
static_assert(kNameXXpsk3.size() == 46 && kNameKK.size() == 42);

struct Config {
  Pattern pattern = Pattern::XXpsk3;
  bool initiator = false;  // the laptop passes false
  KeyPair static_key;
  std::string remote_static;  // 32 bytes; required for KK, ignored for XXpsk3
  keys::SecureBytes psk;      // 32 bytes for XXpsk3, ignored for KK
  std::string prologue;
  std::optional<KeyPair> ephemeral;  // a fresh one when absent
};

class Handshake {
 public:
  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // This side's next message, carrying `payload`.
  Result<std::string> Write(std::string_view payload);
  // The peer's next message; its payload.
  Result<std::string> Read(std::string_view message);
  bool Done() const;

  Result<std::array<std::uint8_t, 4>> SAS() const;
  Result<Key> ActionKey() const;
  // The chip-signature label followed by the final hash: 61 bytes.
  Result<std::string> ChipSignatureInput() const;
  // The peer's static public key (32 bytes once known, else empty).
  std::string RemoteStatic() const;
  // The transport, once; the laptop sends on r2i and receives on i2r.
  Result<Transport> Split();

 private:
  friend Result<Handshake> NewHandshake(Config cfg);
  enum class Token : std::uint8_t { E, S, EE, ES, SE, SS, PSK };
  explicit Handshake(Config cfg) : cfg_(std::move(cfg)) {}

  bool MyTurn() const { return cfg_.initiator == (idx_ % 2 == 0); }
  void MixHash(std::string_view data);
  Status MixKey(std::string_view ikm);
  Status MixKeyAndHash(std::string_view ikm);
  Result<std::string> EncryptAndHash(std::string_view pt);
  Result<std::string> DecryptAndHash(std::string_view ct);
  Status DhToken(Token t);

  Config cfg_;
  const std::vector<std::vector<Token>>* msgs_ = nullptr;
  bool uses_psk_ = false;
  bool split_ = false;
  std::array<std::uint8_t, 32> h_{};
  Key ck_;
  Key k_;
  bool has_k_ = false;
  std::uint64_t n_ = 0;
  KeyPair e_;
  std::optional<PublicKey> re_;
  std::optional<PublicKey> rs_;
  std::size_t idx_ = 0;
};

Result<Handshake> NewHandshake(Config cfg);

// The action key of a chaining key: HKDF(salt = action salt label, ikm = ck, info = action info
// label), 32 bytes.
Key ActionKeyFromCK(const Key& ck);

// The stem label, then atom, aid and purpose, each as a 2-byte big-endian length and its bytes.
std::string Prologue(std::string_view atom, std::string_view aid, std::string_view purpose);

}  // namespace quiv::wbchan
