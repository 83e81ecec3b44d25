#include "internal/base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/base/encoding.h"

namespace quiv::base {

namespace {

// The digest fetched once: EVP_sha256() makes OpenSSL look the algorithm up again on every call.
const EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One context per thread, reused, so a short digest costs no allocation.
struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void Sha256Into(std::string_view data, unsigned char out[32]) {
  thread_local DigestCtx c;
  unsigned int len = 0;
  if (!c.ctx || !EVP_DigestInit_ex2(c.ctx, Sha256Md(), nullptr) ||
      !EVP_DigestUpdate(c.ctx, data.data(), data.size()) || !EVP_DigestFinal_ex(c.ctx, out, &len))
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
}

std::string Sha256(std::string_view data) {
  unsigned char md[32];
  Sha256Into(data, md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), 32);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quiv::base
