// The cryptographic operations the account key hierarchy rests on. Every function is free of state,
// checks its sizes itself, keeps any copy of a private key or derived key in zeroed working storage,
// and fails with one of the shared error values of errors.h. Byte arguments are read-only
// std::string_views over raw bytes (a SecureBytes gives one with view()); outputs that are secret
// come back as SecureBytes, outputs that are not (ciphertexts, public keys, digests) as std::string.
//
// Layouts are libsodium's: a box or secret box is the 16-byte Poly1305 tag followed by the
// ciphertext (crypto_box_easy / crypto_secretbox_easy), an AEAD seal is the ciphertext followed by
// the tag (crypto_aead_xchacha20poly1305_ietf), a sealed box is the 32-byte ephemeral public key,
// then the box (crypto_box_seal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/keys/errors.h"
#include "internal/keys/secure.h"

namespace quiv::keys {

using base::Result;
using base::Status;

inline constexpr size_t kKeySize = 32;          // X25519 keys and symmetric keys
inline constexpr size_t kNonceSize = 24;        // box, secret box and XChaCha20 nonces
inline constexpr size_t kTagSize = 16;          // Poly1305
inline constexpr size_t kSealOverhead = 48;     // sealed box: ephemeral public key + tag
inline constexpr size_t kSignSeedSize = 32;     // Ed25519 seed
inline constexpr size_t kSignPublicSize = 32;   // Ed25519 public key
inline constexpr size_t kSignPrivateSize = 64;  // Ed25519 private key: seed followed by public key
inline constexpr size_t kSignatureSize = 64;    // Ed25519 signature
inline constexpr size_t kKdfContextSize = 8;

// Derivation labels (each with subkey id 1) of the keys hanging off the account master key (AMK)
// and the account's private key. They are part of the account's formats: changing one makes the
// cloud's sign key, the cloud's keyring or the picture cache's files unreadable.
inline constexpr std::string_view kSignLabel = "quivsign";     // AMK -> Ed25519 seed of the account
inline constexpr std::string_view kKeyringLabel = "quivring";  // AMK -> keyring key
inline constexpr std::string_view kPictureLabel = "quivpics";  // account private key -> picture-cache key
inline constexpr uint64_t kLabelSubkeyId = 1;

// A derivation label is exactly 8 printable ASCII characters; each label names one key, so no two
// may be equal.
constexpr bool IsKdfLabel(std::string_view label) {
  if (label.size() != kKdfContextSize) return false;
  for (char c : label) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}
static_assert(IsKdfLabel(kSignLabel) && IsKdfLabel(kKeyringLabel) && IsKdfLabel(kPictureLabel));
static_assert(kSignLabel != kKeyringLabel && kSignLabel != kPictureLabel && kKeyringLabel != kPictureLabel);

// ---- Encoding -----------------------------------------------------------------------------------

// Strict standard base64 with padding: the length is a multiple of 4, the unused bits of the last
// group are zero, and the text must be exactly what encoding the result gives back (no line breaks,
// no URL alphabet). The empty text gives empty bytes. Failure: kErrMalformed.
Result<std::string> DecodeB64(std::string_view text);
// The same rule, for bytes that are secret (a key sent as base64).
Result<SecureBytes> DecodeB64Secret(std::string_view text);
// Standard padded base64.
std::string EncodeB64(std::string_view bytes);
// Standard padded base64 of secret bytes, into a buffer that is zeroed when dropped.
SecureBytes EncodeB64Secret(std::string_view bytes);

// ---- Derivation ---------------------------------------------------------------------------------

// libsodium's crypto_kdf_derive_from_key: keyed BLAKE2b of the empty message with the 32-byte master
// key, salt = subkey id (8 bytes little-endian) + 8 zero bytes, personalisation = context + 8 zero
// bytes. The context (exactly 8 bytes 0x20..0x7e) is checked first (kErrKdfContext), then the
// subkey length (16..64) and the master key size (32) (kErrMalformed).
Result<SecureBytes> KDFDeriveFromKey(size_t subkey_len, uint64_t subkey_id, std::string_view context,
                                     std::string_view master_key);

// ---- AEAD: XChaCha20-Poly1305 (IETF) -----------------------------------------------------------

// Ciphertext followed by the 16-byte tag. Additional data must be printable ASCII (0x20..0x7e, empty
// passes): kErrAdditionalData, checked before sizes; nonce 24 and key 32 bytes, else kErrMalformed.
Result<std::string> AEADSeal(std::string_view plaintext, std::string_view additional_data,
                             std::string_view nonce, std::string_view key);
// As AEADSeal's checks; a ciphertext shorter than the tag, or a failing tag: kErrDoesNotOpen.
Result<SecureBytes> AEADOpen(std::string_view sealed, std::string_view additional_data,
                             std::string_view nonce, std::string_view key);

// ---- Public-key box: X25519 + XSalsa20-Poly1305 -------------------------------------------------

// Tag followed by ciphertext. Nonce 24, both keys 32 bytes, else kErrMalformed. The caller chooses
// the nonce, and must never use one twice with the same pair of keys.
Result<std::string> BoxEasy(std::string_view message, std::string_view nonce, std::string_view peer_public,
                            std::string_view own_private);
// Sizes as BoxEasy (kErrMalformed); a failing tag or a box shorter than it: kErrDoesNotOpen.
Result<SecureBytes> BoxOpenEasy(std::string_view box, std::string_view nonce, std::string_view peer_public,
                                std::string_view own_private);

// The same box in two steps, for a caller that talks to one peer often: the 32-byte shared key of
// the pair (crypto_box_beforenm, the expensive X25519 part), then boxes under it. Keys not 32 bytes,
// or a peer key of small order (no shared secret): kErrMalformed.
Result<SecureBytes> BoxSharedKey(std::string_view peer_public, std::string_view own_private);
// Nonce 24 and shared key 32 bytes, else kErrMalformed.
Result<std::string> BoxEasyShared(std::string_view message, std::string_view nonce,
                                  std::string_view shared_key);
// As BoxEasyShared's checks; a failing tag or a box shorter than it: kErrDoesNotOpen.
Result<SecureBytes> BoxOpenEasyShared(std::string_view box, std::string_view nonce,
                                      std::string_view shared_key);
// The same, opened straight into `out` (for a plaintext that is shown, not a secret: no copy of it is
// made on the way). On failure `out` is left empty.
Status BoxOpenEasySharedInto(std::string_view box, std::string_view nonce, std::string_view shared_key,
                             std::string& out);

// ---- Secret box: XSalsa20-Poly1305 --------------------------------------------------------------

// Tag followed by ciphertext; nonce 24 and key 32 bytes, else kErrMalformed. For the room bodies of
// the envelope package, which hold their room keys themselves.
Result<std::string> SecretboxEasy(std::string_view message, std::string_view nonce, std::string_view key);
// Sizes as above (kErrMalformed); a failing tag or a box shorter than it: kErrDoesNotOpen.
Result<SecureBytes> SecretboxOpen(std::string_view box, std::string_view nonce, std::string_view key);
// The same, opened straight into `out` (a room message's text, shown as it is: no copy of it is made on
// the way). On failure `out` is left empty.
Status SecretboxOpenInto(std::string_view box, std::string_view nonce, std::string_view key,
                         std::string& out);

// ---- Sealed box (crypto_box_seal) ---------------------------------------------------------------

// Opens a sealed box to the recipient's key pair. Keys that are not 32 bytes, a box of 48 bytes or
// fewer (an empty message is refused), or a failure to open: all kErrDoesNotOpen.
Result<SecureBytes> BoxSealOpen(std::string_view sealed, std::string_view recipient_public,
                                std::string_view recipient_private);

// The X25519 public key of a 32-byte private key (kErrMalformed otherwise).
Result<std::string> BoxPublicKey(std::string_view private_key);

// ---- Ed25519 ------------------------------------------------------------------------------------

struct SignKeypair {
  std::string public_key;   // 32 bytes
  SecureBytes private_key;  // 64 bytes: seed followed by public key (RFC 8032 form)
};

// The RFC 8032 key pair of a 32-byte seed (kErrMalformed otherwise).
Result<SignKeypair> SignKeypairFromSeed(std::string_view seed);
// The account's sign key pair: the seed is KDFDeriveFromKey(32, 1, kSignLabel, amk), zeroed after use.
// A KDF error is returned as it is.
Result<SignKeypair> DeriveSign(std::string_view amk);
// A detached 64-byte signature with a 64-byte private key (kErrMalformed otherwise).
Result<std::string> SignDetached(std::string_view message, std::string_view private_key);
// Whether `signature` is a valid signature of `message` by the 32-byte public key; wrong sizes are false.
bool VerifyDetached(std::string_view signature, std::string_view message, std::string_view public_key);

// ---- One-time key pair of a key hand-off ----------------------------------------------------------

class HandoffKeypair {
 public:
  // An absent pair: Open gives kErrDoesNotOpen.
  HandoffKeypair() = default;
  HandoffKeypair(HandoffKeypair&&) noexcept = default;
  HandoffKeypair& operator=(HandoffKeypair&&) noexcept = default;

  // The pair of a given 32-byte private half (a restored flow, tests).
  static Result<HandoffKeypair> FromSecret(std::string_view secret);

  // The X25519 public half (32 bytes), empty for an absent pair.
  const std::string& Public() const { return public_; }
  bool HasSecret() const { return !secret_.empty(); }
  // BoxSealOpen with the pair's halves; an absent pair or a wiped secret: kErrDoesNotOpen.
  Result<SecureBytes> Open(std::string_view sealed) const;
  // Zeroes and drops the private half; the owner calls it after the flow's single Open.
  void Wipe() { secret_.Reset(); }

 private:
  friend Result<HandoffKeypair> NewHandoffKeypair();
  std::string public_;
  SecureBytes secret_;  // locked memory
};

// A fresh pair: 32 random bytes as the private half, the X25519 base point times them as the public.
Result<HandoffKeypair> NewHandoffKeypair();

// ---- Hashes, MACs and HKDF ----------------------------------------------------------------------

// The first 8 bytes of SHA-256(bytes) as 16 lower-case hexadecimal digits: a key's short name.
std::string Fingerprint(std::string_view bytes);

// 32 raw bytes.
std::string Sha256(std::string_view data);
// BLAKE2b (RFC 7693) with 1..64 output bytes, an optional key (0..64 bytes) and optional 16-byte salt
// and personalisation (empty means all zero). Other sizes: kErrMalformed.
Result<std::string> Blake2b(std::string_view data, size_t out_len, std::string_view key = {},
                            std::string_view salt = {}, std::string_view personal = {});
// HMAC-SHA256, 32 bytes. The result is returned in a zeroing buffer since it often is a key.
SecureBytes HmacSha256(std::string_view key, std::string_view data);
// HKDF-SHA256 of RFC 5869 (extract then expand); out_len 1..8160, else kErrMalformed.
Result<SecureBytes> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t out_len);
// HKDF-Extract: HMAC-SHA256(salt, ikm), 32 bytes.
SecureBytes HkdfExtract(std::string_view salt, std::string_view ikm);
// HKDF-Expand with a non-empty pseudo-random key (normally 32 bytes); out_len 1..8160, else
// kErrMalformed.
Result<SecureBytes> HkdfExpand(std::string_view prk, std::string_view info, size_t out_len);

// Equal length and equal bytes, without an early exit on the first differing byte.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quiv::keys
