/*
 * Checks a raw P-256 signature through OpenSSL's EVP interface, which takes a key object and a DER
 * signature rather than bare bytes. The input shapes are tested first, then the point is decoded,
 * rebuilt as an EVP_PKEY, and the signature re-encoded before the message is hashed and verified.
 * A failure at any step gives the same false, so the caller learns no cause.
 */
#include "internal/wbchan/chip.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

namespace quiv::wbchan {

namespace {

// Makes a free function a deleter type, so the early returns below release OpenSSL objects without
// cleanup code.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};

// OPENSSL_free is a macro and cannot be a template argument, hence this function.
void FreeDer(unsigned char* p) { OPENSSL_free(p); }

// Built once, thread-safely, on the first call and kept for the life of the process; a failed
// build is kept too, as null.
const EC_GROUP* P256() {
  static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

}  // namespace

bool VerifyChipSignature(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != 65 || static_cast<unsigned char>(pub[0]) != 0x04 || sig.size() != 64) return false;
  const EC_GROUP* group = P256();
  if (group == nullptr) return false;
  const auto* pub_bytes = reinterpret_cast<const unsigned char*>(pub.data());
  // oct2point refuses a point that is not on the curve.
  std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>> point(EC_POINT_new(group));
  if (!point || EC_POINT_oct2point(group, point.get(), pub_bytes, pub.size(), nullptr) != 1) return false;

  std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_bytes, pub.size()) != 1) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> kctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx.get()) != 1) return false;
  EVP_PKEY* raw_key = nullptr;
  if (EVP_PKEY_fromdata(kctx.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(raw_key);

  // r ‖ s into the DER form the verifier takes.
  std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>> esig(ECDSA_SIG_new());
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.data());
  BIGNUM* r = BN_bin2bn(sig_bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(sig_bytes + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds; until then they are freed by hand,
  // and BN_free accepts null.
  if (!esig || r == nullptr || s == nullptr || ECDSA_SIG_set0(esig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(esig.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, Deleter<FreeDer>> der_owner(der);

  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>> mctx(EVP_MD_CTX_new());
  if (!mctx || EVP_DigestVerifyInit(mctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // A mismatch gives 0 and an error may give a negative value, so only 1 counts as valid.
  return EVP_DigestVerify(mctx.get(), der, static_cast<std::size_t>(der_len),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace quiv::wbchan
