/*
 * Wraps libsodium, and OpenSSL for HKDF, in functions that take string views and give back owned
 * buffers. The usual path is to check sizes, call EnsureSodium, size the output from the input,
 * then make the library call; the size checks must come first because libsodium reads fixed
 * lengths from bare pointers. Opened plaintext and derived keys come back in SecureBytes, except
 * from the two Into functions, which fill a caller's string. A failed authentication gives
 * kErrDoesNotOpen and, in most functions, a wrong size gives kErrMalformed. Nonces come from the
 * caller and nothing here notices a repeated one. The only state kept between calls in this code
 * is the cached HKDF algorithm.
 */
#include "internal/keys/primitives.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "internal/base/encoding.h"

namespace quiv::keys {

namespace {

// Two overloads: a non-const std::string picks the writable one below, used for output buffers,
// while views and const strings come here. Neither copies, so the pointer is good only until the
// string is resized or destroyed.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Accepts bytes 0x20 to 0x7e, so NUL, newline and any byte of a multi-byte UTF-8 character fail.
// An empty string passes; a caller that needs content must check the length itself, as
// KDFDeriveFromKey does.
bool Printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Whether bytes encode back to exactly text: the strict rule itself, so a second spelling of the same
// bytes can never slip through. Encoded 48 bytes at a time (whole groups of three, so the pieces join
// into the one encoding) on the stack, wiped after: a secret's encoding never lands in ordinary memory
// for longer than the comparison of its piece.
bool EncodesBackTo(const unsigned char* bytes, size_t len, std::string_view text) {
  constexpr size_t kPiece = 48;
  // 65 bytes: the 64 characters that 48 bytes encode to, and the NUL that sodium_bin2base64 writes
  // after them.
  char again[sodium_base64_ENCODED_LEN(kPiece, sodium_base64_VARIANT_ORIGINAL)];
  // With no bytes the loop never runs, so the answer is settled here: only empty text matches.
  bool same = len > 0 || text.empty();
  for (size_t at = 0; same && at < len; at += kPiece) {
    const size_t n = std::min(kPiece, len - at);
    const size_t enc = sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL) - 1;
    // Exact because `at` is a multiple of 48: byte 48 begins at character 64.
    const size_t from = at / 3 * 4;
    sodium_bin2base64(again, sizeof again, bytes + at, n, sodium_base64_VARIANT_ORIGINAL);
    // Fifty bytes make two pieces: 48 bytes against characters 0 to 63, then 2 bytes against 64 to
    // 67. The last piece must also end where the text ends, here at 68, or trailing characters
    // would go unseen. The length test comes first so that compare never starts beyond the text.
    same = from + enc <= text.size() && text.compare(from, enc, std::string_view(again, enc)) == 0 &&
           (at + n < len || from + enc == text.size());
  }
  sodium_memzero(again, sizeof again);
  return same;
}

// Decodes into `out` (sized by the caller to at least 3/4 of the text) and gives the decoded length,
// or -1 when the text is not strict padded standard base64. libsodium's decoder takes the same time
// whatever the bytes, which is what a secret needs.
long DecodeStrict(std::string_view text, unsigned char* out, size_t cap) {
  // Padded base64 comes in groups of four. The caller sizes its buffer from that too, so this
  // check has to precede the decoder.
  if (text.size() % 4 != 0) return -1;
  size_t len = 0;
  // The first nullptr means no characters are skipped, so whitespace is an error; the last one,
  // for the end pointer, makes the decoder fail unless it consumes the whole text.
  if (sodium_base642bin(out, cap, text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return -1;
  }
  if (!EncodesBackTo(out, len, text)) return -1;
  return static_cast<long>(len);
}

// Fetched once, as a lookup by name is costly next to a derivation, and kept for the life of the
// process. A failed fetch is remembered as well: every later call then gets null.
EVP_KDF* HkdfAlgorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// Runs OpenSSL's HKDF with SHA-256 in the given mode, for both HkdfSha256 and HkdfExpand. An empty
// salt or info is left out of the parameters altogether.
Result<SecureBytes> HkdfRun(int mode, std::string_view key, std::string_view salt, std::string_view info,
                            size_t out_len) {
  // HKDF numbers its output blocks with one byte, so SHA-256 can give at most 255 blocks of 32
  // bytes, 8160 in all.
  if (out_len == 0 || out_len > 255 * 32) return base::Fail(kErrMalformed);
  EVP_KDF* kdf = HkdfAlgorithm();
  if (kdf == nullptr) return base::Fail(base::Error("keys: hkdf is not available in this OpenSSL"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return base::Fail(base::Error("keys: hkdf is not available in this OpenSSL"));
  // OpenSSL refuses a null key pointer even for an empty key; any readable address does.
  static const unsigned char kEmpty[1] = {0};
  // Room for the most that can be added: digest, mode, key, salt, info and the end marker. A
  // further parameter needs a larger array.
  OSSL_PARAM params[6];
  size_t n = 0;
  // The parameters hold pointers, not copies, so this array, `mode` and the callers' views must
  // all live until EVP_KDF_derive returns. It is a writable array because the constructor takes a
  // char*; the length 0 passed with it means measure up to the NUL.
  char digest[] = "SHA256";
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key.empty() ? kEmpty : U(key)), key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(U(salt)),
                                                    salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(U(info)),
                                                    info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  SecureBytes out(out_len);
  // The context is freed before the result is looked at, so success and failure release it alike.
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);  // clears its copy of the key
  if (ok != 1) return base::Fail(kErrMalformed);
  return out;
}

}  // namespace

// ---- Encoding -----------------------------------------------------------------------------------

Result<std::string> DecodeB64(std::string_view text) {
  if (text.empty()) return std::string();
  // Not a secret (boxes, nonces, public keys; secrets go through DecodeB64Secret): a table decoder,
  // several times faster than libsodium's constant-time one, under the same rule: base's decoder is
  // strict (padding exactly as encoded, unused bits zero), so only a text that is the one encoding of
  // the bytes it gives passes, without encoding them again to compare.
  auto out = base::Base64StdDecode(text);
  if (!out) return base::Fail(kErrMalformed);
  return std::move(*out);
}

// For secrets: decodes straight into SecureBytes, so the plain bytes are never held in an ordinary
// string. Empty text is a valid empty secret, not an error.
Result<SecureBytes> DecodeB64Secret(std::string_view text) {
  if (text.empty()) return SecureBytes();
  // An upper bound that ignores padding: the 44 characters of a 32-byte key give 33 here, and
  // Truncate then cuts to the decoded 32. A length that is no multiple of four makes this too
  // small, but DecodeStrict refuses such text before writing.
  SecureBytes out(text.size() / 4 * 3);
  const long len = DecodeStrict(text, out.data(), out.size());
  if (len < 0) return base::Fail(kErrMalformed);
  out.Truncate(static_cast<size_t>(len));
  return out;
}

std::string EncodeB64(std::string_view bytes) {
  // The macro counts the terminating NUL: 32 bytes give 45, of which 44 remain after the resize.
  const size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, U(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(cap - 1);  // the terminating NUL
  return out;
}

// Same encoding as EncodeB64, but held in SecureBytes, since the encoded form of a secret is as
// sensitive as the secret.
SecureBytes EncodeB64Secret(std::string_view bytes) {
  const size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  SecureBytes out(cap);
  sodium_bin2base64(out.chars(), cap, U(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.Truncate(cap - 1);
  return out;
}

// ---- Derivation ---------------------------------------------------------------------------------

Result<SecureBytes> KDFDeriveFromKey(size_t subkey_len, uint64_t subkey_id, std::string_view context,
                                     std::string_view master_key) {
  // crypto_kdf reads its context as a fixed-size field with no terminator, so a shorter view would
  // be read past its end. Being checked first, a bad context gives kErrKdfContext even when the
  // key is wrong too.
  if (context.size() != kKdfContextSize || !Printable(context)) return base::Fail(kErrKdfContext);
  // libsodium derives 16 to 64 bytes from a 32-byte master key. The result is deterministic: the
  // same key, context, id and length always give the same subkey.
  if (subkey_len < crypto_kdf_BYTES_MIN || subkey_len > crypto_kdf_BYTES_MAX ||
      master_key.size() != crypto_kdf_KEYBYTES) {
    return base::Fail(kErrMalformed);
  }
  EnsureSodium();
  SecureBytes out(subkey_len);
  if (crypto_kdf_derive_from_key(out.data(), subkey_len, subkey_id, context.data(), U(master_key)) != 0) {
    return base::Fail(kErrMalformed);
  }
  return out;
}

// ---- AEAD ---------------------------------------------------------------------------------------

Result<std::string> AEADSeal(std::string_view plaintext, std::string_view additional_data,
                             std::string_view nonce, std::string_view key) {
  if (!Printable(additional_data)) return base::Fail(kErrAdditionalData);
  if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
      key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    return base::Fail(kErrMalformed);
  }
  EnsureSodium();
  std::string out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(U(out), &len, U(plaintext), plaintext.size(), U(additional_data),
                                             additional_data.size(), nullptr, U(nonce), U(key));
  out.resize(len);
  return out;
}

Result<SecureBytes> AEADOpen(std::string_view sealed, std::string_view additional_data,
                             std::string_view nonce, std::string_view key) {
  if (!Printable(additional_data)) return base::Fail(kErrAdditionalData);
  if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
      key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    return base::Fail(kErrMalformed);
  }
  // Must come before the subtraction below, which would wrap round to a huge size for anything
  // shorter than the tag. Exactly 16 bytes is allowed and can open to an empty plaintext.
  if (sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return base::Fail(kErrDoesNotOpen);
  EnsureSodium();
  SecureBytes out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  // A wrong key, nonce or additional data and a changed byte all fail here in the same way; the
  // error does not tell which it was.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, U(sealed), sealed.size(),
                                                 U(additional_data), additional_data.size(), U(nonce),
                                                 U(key)) != 0) {
    return base::Fail(kErrDoesNotOpen);
  }
  out.Truncate(static_cast<size_t>(len));
  return out;
}

// ---- Box ----------------------------------------------------------------------------------------

Result<std::string> BoxEasy(std::string_view message, std::string_view nonce, std::string_view peer_public,
                            std::string_view own_private) {
  if (nonce.size() != crypto_box_NONCEBYTES || peer_public.size() != crypto_box_PUBLICKEYBYTES ||
      own_private.size() != crypto_box_SECRETKEYBYTES) {
    return base::Fail(kErrMalformed);
  }
  EnsureSodium();
  // The box is the 16-byte tag followed by the ciphertext; the nonce is not included and has to
  // travel separately.
  std::string out(message.size() + crypto_box_MACBYTES, '\0');
  // libsodium keeps the shared key on its own stack and zeroes it.
  if (crypto_box_easy(U(out), U(message), message.size(), U(nonce), U(peer_public), U(own_private)) != 0) {
    return base::Fail(kErrMalformed);  // a peer key of small order: no shared secret
  }
  return out;
}

Result<SecureBytes> BoxOpenEasy(std::string_view box, std::string_view nonce, std::string_view peer_public,
                                std::string_view own_private) {
  if (nonce.size() != crypto_box_NONCEBYTES || peer_public.size() != crypto_box_PUBLICKEYBYTES ||
      own_private.size() != crypto_box_SECRETKEYBYTES) {
    return base::Fail(kErrMalformed);
  }
  // Guards the subtraction below against wrapping; a box of just the tag stands for an empty
  // message.
  if (box.size() < crypto_box_MACBYTES) return base::Fail(kErrDoesNotOpen);
  EnsureSodium();
  SecureBytes out(box.size() - crypto_box_MACBYTES);
  if (crypto_box_open_easy(out.data(), U(box), box.size(), U(nonce), U(peer_public), U(own_private)) != 0) {
    return base::Fail(kErrDoesNotOpen);
  }
  return out;
}

// Does the costly key agreement once, so that BoxEasyShared and the shared open functions can skip
// it for each message. The key depends only on the two key pairs and is the same from either side,
// so it works in both directions and with boxes made by BoxEasy. It is as sensitive as a private
// key for that pair, hence the Locked buffer.
Result<SecureBytes> BoxSharedKey(std::string_view peer_public, std::string_view own_private) {
  if (peer_public.size() != crypto_box_PUBLICKEYBYTES || own_private.size() != crypto_box_SECRETKEYBYTES) {
    return base::Fail(kErrMalformed);
  }
  EnsureSodium();
  SecureBytes shared = SecureBytes::Locked(crypto_box_BEFORENMBYTES);
  if (crypto_box_beforenm(shared.data(), U(peer_public), U(own_private)) != 0)
    return base::Fail(kErrMalformed);
  return shared;
}

// Produces the same bytes as BoxEasy would for the key pair behind `shared_key`. One key now
// serves many messages, so each needs its own nonce.
Result<std::string> BoxEasyShared(std::string_view message, std::string_view nonce,
                                  std::string_view shared_key) {
  if (nonce.size() != crypto_box_NONCEBYTES || shared_key.size() != crypto_box_BEFORENMBYTES) {
    return base::Fail(kErrMalformed);
  }
  EnsureSodium();
  std::string out(message.size() + crypto_box_MACBYTES, '\0');
  if (crypto_box_easy_afternm(U(out), U(message), message.size(), U(nonce), U(shared_key)) != 0) {
    return base::Fail(kErrMalformed);
  }
  return out;
}

Result<SecureBytes> BoxOpenEasyShared(std::string_view box, std::string_view nonce,
                                      std::string_view shared_key) {
  if (nonce.size() != crypto_box_NONCEBYTES || shared_key.size() != crypto_box_BEFORENMBYTES) {
    return base::Fail(kErrMalformed);
  }
  if (box.size() < crypto_box_MACBYTES) return base::Fail(kErrDoesNotOpen);
  EnsureSodium();
  SecureBytes out(box.size() - crypto_box_MACBYTES);
  if (crypto_box_open_easy_afternm(out.data(), U(box), box.size(), U(nonce), U(shared_key)) != 0) {
    return base::Fail(kErrDoesNotOpen);
  }
  return out;
}

// Like BoxOpenEasyShared, but writes into a string the caller can reuse between messages. The
// views passed in must not point into `out`, because it is cleared and refilled with zeros before
// the box is read.
Status BoxOpenEasySharedInto(std::string_view box, std::string_view nonce, std::string_view shared_key,
                             std::string& out) {
  // Cleared before any check, so every failing path leaves the caller with an empty string rather
  // than the previous message.
  out.clear();
  if (nonce.size() != crypto_box_NONCEBYTES || shared_key.size() != crypto_box_BEFORENMBYTES) {
    return base::Fail(kErrMalformed);
  }
  if (box.size() < crypto_box_MACBYTES) return base::Fail(kErrDoesNotOpen);
  EnsureSodium();
  out.resize(box.size() - crypto_box_MACBYTES);
  // The tag is checked before anything is written: a box that does not open leaves no plaintext.
  if (crypto_box_open_easy_afternm(U(out), U(box), box.size(), U(nonce), U(shared_key)) != 0) {
    out.clear();
    return base::Fail(kErrDoesNotOpen);
  }
  return {};
}

// ---- Secret box ---------------------------------------------------------------------------------

Result<std::string> SecretboxEasy(std::string_view message, std::string_view nonce, std::string_view key) {
  // XSalsa20-Poly1305 with a 24-byte nonce and a 32-byte key that both sides already share; no key
  // agreement takes place.
  if (nonce.size() != crypto_secretbox_NONCEBYTES || key.size() != crypto_secretbox_KEYBYTES) {
    return base::Fail(kErrMalformed);
  }
  EnsureSodium();
  std::string out(message.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(U(out), U(message), message.size(), U(nonce), U(key));
  return out;
}

Result<SecureBytes> SecretboxOpen(std::string_view box, std::string_view nonce, std::string_view key) {
  if (nonce.size() != crypto_secretbox_NONCEBYTES || key.size() != crypto_secretbox_KEYBYTES) {
    return base::Fail(kErrMalformed);
  }
  // As with the box functions, this keeps the size below from wrapping when the input is shorter
  // than the tag.
  if (box.size() < crypto_secretbox_MACBYTES) return base::Fail(kErrDoesNotOpen);
  EnsureSodium();
  SecureBytes out(box.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(out.data(), U(box), box.size(), U(nonce), U(key)) != 0) {
    return base::Fail(kErrDoesNotOpen);
  }
  return out;
}

// Counterpart of SecretboxOpen for a reusable string: `out` is empty on every failure, and the
// other arguments must not view into it.
Status SecretboxOpenInto(std::string_view box, std::string_view nonce, std::string_view key,
                         std::string& out) {
  out.clear();
  if (nonce.size() != crypto_secretbox_NONCEBYTES || key.size() != crypto_secretbox_KEYBYTES) {
    return base::Fail(kErrMalformed);
  }
  if (box.size() < crypto_secretbox_MACBYTES) return base::Fail(kErrDoesNotOpen);
  EnsureSodium();
  out.resize(box.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(U(out), U(box), box.size(), U(nonce), U(key)) != 0) {
    out.clear();
    return base::Fail(kErrDoesNotOpen);
  }
  return {};
}

// ---- Sealed box ---------------------------------------------------------------------------------

Result<SecureBytes> BoxSealOpen(std::string_view sealed, std::string_view recipient_public,
                                std::string_view recipient_private) {
  // The 48 bytes of overhead are the 32-byte ephemeral public key and the 16-byte tag. The
  // comparison is <=, so a sealed empty message is refused here, unlike in BoxOpenEasy. Wrong key
  // sizes also give kErrDoesNotOpen rather than kErrMalformed.
  if (recipient_public.size() != crypto_box_PUBLICKEYBYTES ||
      recipient_private.size() != crypto_box_SECRETKEYBYTES || sealed.size() <= crypto_box_SEALBYTES) {
    return base::Fail(kErrDoesNotOpen);
  }
  EnsureSodium();
  // The nonce is BLAKE2b-192(ephemeral public || recipient public), the rest a box from the
  // ephemeral key: exactly crypto_box_seal_open.
  SecureBytes out(sealed.size() - crypto_box_SEALBYTES);
  // Needs the recipient's public key as well as the private one because it goes into the nonce; a
  // public key from another pair makes a good box fail.
  if (crypto_box_seal_open(out.data(), U(sealed), sealed.size(), U(recipient_public), U(recipient_private)) !=
      0) {
    return base::Fail(kErrDoesNotOpen);
  }
  return out;
}

Result<std::string> BoxPublicKey(std::string_view private_key) {
  // Length is the only condition on the private key: the multiplication clamps the scalar itself,
  // so any 32 bytes will do.
  if (private_key.size() != crypto_scalarmult_SCALARBYTES) return base::Fail(kErrMalformed);
  EnsureSodium();
  std::string out(crypto_scalarmult_BYTES, '\0');
  if (crypto_scalarmult_base(U(out), U(private_key)) != 0) return base::Fail(kErrMalformed);
  return out;
}

// ---- Ed25519 ------------------------------------------------------------------------------------

Result<SignKeypair> SignKeypairFromSeed(std::string_view seed) {
  if (seed.size() != crypto_sign_SEEDBYTES) return base::Fail(kErrMalformed);
  EnsureSodium();
  SignKeypair kp;
  kp.public_key.assign(crypto_sign_PUBLICKEYBYTES, '\0');
  // The 64-byte Ed25519 private key is the seed followed by the public key, so it exposes the seed
  // and is kept in locked memory.
  kp.private_key = SecureBytes::Locked(crypto_sign_SECRETKEYBYTES);
  if (crypto_sign_seed_keypair(U(kp.public_key), kp.private_key.data(), U(seed)) != 0) {
    return base::Fail(kErrMalformed);
  }
  return kp;
}

// Derives the signing pair from `amk` in two steps, first a 32-byte seed under kSignLabel, then
// the pair from that seed. Nothing random enters, so the same `amk` always gives the same pair,
// and changing the label or the subkey id would change every derived identity.
Result<SignKeypair> DeriveSign(std::string_view amk) {
  auto seed = KDFDeriveFromKey(crypto_sign_SEEDBYTES, kLabelSubkeyId, kSignLabel, amk);
  if (!seed) return base::Fail(seed.error());
  auto kp = SignKeypairFromSeed(seed->view());
  // The seed can recreate the private key, so it is dropped as soon as the pair exists, whether or
  // not that step succeeded.
  seed->Reset();
  return kp;
}

Result<std::string> SignDetached(std::string_view message, std::string_view private_key) {
  // Expects the full 64-byte private key from SignKeypairFromSeed, not the 32-byte seed.
  if (private_key.size() != crypto_sign_SECRETKEYBYTES) return base::Fail(kErrMalformed);
  EnsureSodium();
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(U(sig), nullptr, U(message), message.size(), U(private_key));
  return sig;
}

bool VerifyDetached(std::string_view signature, std::string_view message, std::string_view public_key) {
  // Wrong sizes count as a signature that does not verify; the caller gets no separate error for
  // them.
  if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  EnsureSodium();
  return crypto_sign_verify_detached(U(signature), U(message), message.size(), U(public_key)) == 0;
}

// ---- Hand-off key pair --------------------------------------------------------------------------

Result<HandoffKeypair> HandoffKeypair::FromSecret(std::string_view secret) {
  if (secret.size() != kKeySize) return base::Fail(kErrMalformed);
  auto pub = BoxPublicKey(secret);
  if (!pub) return base::Fail(pub.error());
  HandoffKeypair kp;
  kp.public_ = std::move(*pub);
  kp.secret_ = SecureBytes::LockedFrom(secret);
  return kp;
}

Result<SecureBytes> HandoffKeypair::Open(std::string_view sealed) const {
  // A default-constructed pair has no secret, and it fails here instead of reaching the library.
  if (secret_.empty() || public_.size() != kKeySize) return base::Fail(kErrDoesNotOpen);
  return BoxSealOpen(sealed, public_, secret_.view());
}

Result<HandoffKeypair> NewHandoffKeypair() {
  EnsureSodium();
  HandoffKeypair kp;
  // The random bytes are written straight into locked memory, so the new secret never passes
  // through an ordinary string.
  kp.secret_ = SecureBytes::Locked(kKeySize);
  randombytes_buf(kp.secret_.data(), kp.secret_.size());  // the system's generator; it cannot fail
  auto pub = BoxPublicKey(kp.secret_.view());
  if (!pub) {
    kp.secret_.Reset();
    return base::Fail(pub.error());
  }
  kp.public_ = std::move(*pub);
  return kp;
}

// ---- Hashes, MACs and HKDF ----------------------------------------------------------------------

std::string Fingerprint(std::string_view bytes) {
  const std::string digest = Sha256(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (size_t i = 0; i < 8; ++i) {
    // The cast matters where char is signed: 0xa7 would be negative and index before the table. As
    // unsigned it gives 10 and 7, so "a7".
    const auto c = static_cast<unsigned char>(digest[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Sha256(std::string_view data) {
  EnsureSodium();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(U(out), U(data), data.size());
  return out;
}

Result<std::string> Blake2b(std::string_view data, size_t out_len, std::string_view key,
                            std::string_view salt, std::string_view personal) {
  // Salt and personal are fixed 16-byte fields, so each must be absent or exactly that long. The
  // output length is itself an input to BLAKE2b: a 16-byte hash is not the start of the 32-byte
  // hash of the same data.
  if (out_len < 1 || out_len > crypto_generichash_blake2b_BYTES_MAX ||
      key.size() > crypto_generichash_blake2b_KEYBYTES_MAX ||
      (!salt.empty() && salt.size() != crypto_generichash_blake2b_SALTBYTES) ||
      (!personal.empty() && personal.size() != crypto_generichash_blake2b_PERSONALBYTES)) {
    return base::Fail(kErrMalformed);
  }
  EnsureSodium();
  std::string out(out_len, '\0');
  // An empty view becomes nullptr, which means unkeyed for the key and all zeros for the salt and
  // personal fields.
  if (crypto_generichash_blake2b_salt_personal(
          U(out), out_len, U(data), data.size(), key.empty() ? nullptr : U(key), key.size(),
          salt.empty() ? nullptr : U(salt), personal.empty() ? nullptr : U(personal)) != 0) {
    return base::Fail(kErrMalformed);
  }
  return out;
}

SecureBytes HmacSha256(std::string_view key, std::string_view data) {
  EnsureSodium();
  // The multi-part interface is used because the one-shot call takes only a 32-byte key, while
  // this one takes any length, as HkdfExtract needs for its salt.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, U(key), key.size());
  crypto_auth_hmacsha256_update(&st, U(data), data.size());
  SecureBytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is wiped before the stack frame is given up.
  sodium_memzero(&st, sizeof st);
  return out;
}

// Both HKDF steps in one call, the same result as HkdfExpand over HkdfExtract. Note that the key
// material comes first here and the salt second, the reverse of HkdfExtract.
Result<SecureBytes> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t out_len) {
  return HkdfRun(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, out_len);
}

// Extraction is by definition an HMAC with the salt as its key, giving a 32-byte value. An empty
// salt equals the standard's default of 32 zero bytes, since HMAC pads its key with zeros.
SecureBytes HkdfExtract(std::string_view salt, std::string_view ikm) { return HmacSha256(salt, ikm); }

Result<SecureBytes> HkdfExpand(std::string_view prk, std::string_view info, size_t out_len) {
  // An empty key is refused here, although HkdfSha256 lets empty key material through to HkdfRun.
  // The empty salt passed below is simply left out, as expansion uses none.
  if (prk.empty()) return base::Fail(kErrMalformed);
  return HkdfRun(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out_len);
}

// The time taken depends on the length, not on where the contents differ. A length mismatch
// returns at once, so the lengths themselves are not hidden.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled before sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quiv::keys
