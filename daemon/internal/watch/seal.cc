// The phone opens a BoxSealer frame with its static X25519 secret: shared = X25519(its secret, the
// frame's ephemeral public), the same HKDF and the same associated data.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstring>

#include "internal/base/encoding.h"
#include "internal/watch/watch.h"

namespace quiv::watch {

namespace {

constexpr size_t kKey = 32;
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
static_assert(kNonce == 24);

// Secrets on the stack are wiped whichever way the seal leaves.
template <size_t N>
struct Wiped {
  unsigned char b[N];
  ~Wiped() { sodium_memzero(b, N); }
};

// One context per thread, its digest set once: fetching the algorithm and its digest costs more than
// the derivation. Each derivation sets key, salt and info anew (info is replaced, not appended).
struct KdfCtx {
  EVP_KDF_CTX* ctx = nullptr;
  KdfCtx() {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return;
    ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                      OSSL_PARAM_construct_end()};
    if (ctx && EVP_KDF_CTX_set_params(ctx, p) != 1) {
      EVP_KDF_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~KdfCtx() { EVP_KDF_CTX_free(ctx); }
};

base::Status Hkdf(const unsigned char* ikm, const unsigned char* salt, size_t salt_len, unsigned char* out) {
  thread_local KdfCtx k;
  if (!k.ctx) return base::Fail("watch: no HKDF");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm), kKey),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), salt_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kFrameLabel.data()),
                                        kFrameLabel.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(k.ctx, out, kKey, params) != 1) return base::Fail("watch: HKDF failed");
  return {};
}

}  // namespace

base::Result<std::string> BoxSealer::Seal(const std::string& device, const std::string& task_id, int64_t seq,
                                          std::string_view plain) {
  auto peer = base::Base64RawUrlDecode(device);
  if (!peer || peer->size() != kKey) return base::Fail(kErrNotDeviceKey);
  if (sodium_init() < 0) return base::Fail("watch: libsodium did not start");
  Wiped<kKey> secret, shared, key;
  unsigned char eph[kKey];
  randombytes_buf(secret.b, kKey);
  if (crypto_scalarmult_base(eph, secret.b) != 0) return base::Fail("watch: no ephemeral key");
  // A low-order device key gives the all-zero value, which libsodium refuses.
  if (crypto_scalarmult(shared.b, secret.b, reinterpret_cast<const unsigned char*>(peer->data())) != 0)
    return base::Fail(kErrNotDeviceKey);
  unsigned char salt[2 * kKey];
  std::memcpy(salt, eph, kKey);
  std::memcpy(salt + kKey, peer->data(), kKey);
  if (auto st = Hkdf(shared.b, salt, sizeof salt, key.b); !st) return base::Fail(st.error());

  std::string ad;
  ad.reserve(kFrameLabel.size() + task_id.size() + 24);
  ad.append(kFrameLabel).append("|").append(task_id).append("|").append(std::to_string(seq));

  std::string out(kKey + kNonce + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, eph, kKey);
  randombytes_buf(o + kKey, kNonce);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      o + kKey + kNonce, &clen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, o + kKey, key.b);
  out.resize(kKey + kNonce + clen);
  return out;
}

}  // namespace quiv::watch
