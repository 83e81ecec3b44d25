#include "internal/base/digest.h"

// SHA256_Init and its kin are marked deprecated in OpenSSL 3.0 in favour of EVP, but they are the
// only form that hashes a short text without a heap allocation: 3.0's EVP makes and frees the
// algorithm's context on every init, which costs as much as hashing a line. They are still part of
// 3.0's interface (the same code EVP runs underneath).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "internal/base/encoding.h"

namespace quiv::base {

void Sha256Into(std::string_view data, unsigned char out[32]) {
  SHA256_CTX c;
  if (SHA256_Init(&c) && SHA256_Update(&c, data.data(), data.size()) && SHA256_Final(out, &c)) {
    // Final wipes the data block itself; what is left is the digest (which out holds) and the length.
    return;
  }
  OPENSSL_cleanse(&c, sizeof c);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
}

std::string Sha256(std::string_view data) {
  unsigned char md[32];
  Sha256Into(data, md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// libsodium's HMAC runs in a state on the stack; OpenSSL 3.0's one-shot HMAC fetches the algorithm
// and allocates its contexts on every call, which costs three times the MAC of a short text.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  crypto_auth_hmacsha256_final(&st, md);
  sodium_memzero(&st, sizeof st);
  std::string out(reinterpret_cast<char*>(md), sizeof md);
  sodium_memzero(md, sizeof md);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quiv::base
