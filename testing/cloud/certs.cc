// The test CA and the loopback certificate, made in memory at start.
#include "testing/cloud/certs.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quiv::testcloud {

namespace {

// Makes a throwaway certificate authority and a server certificate signed by it, all in memory,
// and hands them back as PEM text. MakeTestPki drives the steps: NewCert fills in the common
// fields, then come issuer and extensions, and the signature is last because it covers everything
// before it. Free lets unique_ptr own the OpenSSL objects, so each early return releases them. The
// CA's private key is not part of the result, so nothing more can be signed with it afterwards.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // Points into the BIO's own buffer, which has no terminator, so the text is copied by length
  // before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is what "keyid" reads its key id from, and the certificate is what "hash" is
  // computed over.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not it worked; -1 appends at the
  // end.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert NewCert(EVP_PKEY* key, const char* cn) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so that the number stays positive within its 16 bytes; 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour in the past, so that a clock running slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // Points at the name inside the certificate, so the entries land there directly and the pointer
  // is not freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quivlets test cloud"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

}  // namespace

base::Result<TestPki> MakeTestPki() {
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) return base::Fail("testcloud: make keys failed");

  Cert ca = NewCert(ca_key.get(), "Quivlets test CA");
  if (!ca) return base::Fail("testcloud: make CA failed");
  // Its own subject as issuer makes this certificate self-signed.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // pathlen:0 lets the CA sign end certificates but no further CA. The subject key identifier must
  // exist before the leaf is built, since the leaf's authority key identifier is copied from it.
  bool ok = AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
            AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, and 0 on failure.
  if (!ok || X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
    return base::Fail("testcloud: sign CA failed");

  Cert leaf = NewCert(leaf_key.get(), "127.0.0.1");
  if (!leaf) return base::Fail("testcloud: make certificate failed");
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  // Clients check the host against the alternative names, so each test host has to be listed
  // there, and addresses need IP entries. A wildcard covers exactly one label: *.storage.test
  // matches a.storage.test but not storage.test, which has its own entry.
  ok = AddExt(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddExt(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
       AddExt(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
       AddExt(leaf.get(), ca.get(), NID_subject_alt_name,
              "DNS:localhost,DNS:api.test,DNS:storage.test,DNS:download.test,DNS:gif.test,DNS:*.storage.test,"
              "DNS:image.tmdb.test,DNS:i.ytimg.test,DNS:i9.ytimg.test,DNS:yt3.ggpht.test,"
              "DNS:yt3.usercontent.test,DNS:storage.quivlets.test,DNS:*.photos.test,DNS:models.test,"
              "DNS:mirror.models.test,"
              "IP:127.0.0.1,IP:::1") &&
       AddExt(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!ok || X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) == 0) {
    return base::Fail("testcloud: sign certificate failed");
  }
  TestPki pki;
  pki.ca_pem = CertPem(ca.get());
  pki.leaf_pem = CertPem(leaf.get());
  pki.leaf_key_pem = KeyPem(leaf_key.get());
  return pki;
}

}  // namespace quiv::testcloud
