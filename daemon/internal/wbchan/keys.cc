/*
 * Builds X25519 key pairs with libsodium; random and supplied private keys both pass through
 * NewKeyPair, which computes the public half.
 */
#include "internal/wbchan/keys.h"

#include <sodium.h>

#include "internal/keys/secure.h"

namespace quiv::wbchan {

namespace detail {
void WipeBytes(void* p, std::size_t n) { sodium_memzero(p, n); }
bool AllZero(const void* p, std::size_t n) {
  return sodium_is_zero(static_cast<const unsigned char*>(p), n) == 1;
}
}  // namespace detail

Result<KeyPair> NewKeyPair(std::string_view priv) {
  keys::EnsureSodium();
  // Key::From reads 32 bytes without looking at the view's length, so this check must come first.
  if (priv.size() != kKeySize) return base::Fail("wbchan: a private key is 32 bytes");
  KeyPair kp;
  kp.Priv = Key::From(priv);
  if (crypto_scalarmult_base(kp.Pub.data(), kp.Priv.data()) != 0) {
    return base::Fail("wbchan: X25519 failed");
  }
  return kp;
}

Result<KeyPair> GenerateKeyPair() {
  keys::EnsureSodium();
  Key priv;
  randombytes_buf(priv.data(), priv.size());
  return NewKeyPair(priv.view());
}

}  // namespace quiv::wbchan
