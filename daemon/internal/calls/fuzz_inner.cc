// Inner payloads of any shape, sealed by the friend and opened by the sealer: every check runs on
// whatever the bytes are, and nothing crashes.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/calls/envelope.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "testing/keys/memory_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quiv;
  static const std::string me_priv(32, 'm'), peer_priv(32, 'p');
  static const std::string peer_pub = *keys::BoxPublicKey(peer_priv), me_pub = *keys::BoxPublicKey(me_priv);
  static std::shared_ptr<keys::MemoryHolder> me = [] {
    auto h = std::make_shared<keys::MemoryHolder>(std::make_shared<testkeys::MemoryBackend>());
    keys::Record r;
    r.private_key = keys::SecureBytes::LockedFrom(me_priv);
    r.public_key = keys::SecureBytes::LockedFrom(me_pub);
    r.context_key = keys::SecureBytes::LockedFrom(std::string(32, 'c'));
    r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
    r.created = "2026-01-01T00:00:00Z";
    if (!h->Install(42, r)) std::abort();
    return h;
  }();
  // One sealer serves the whole process, so its tables carry over from input to input. The clock
  // stands still at 2026-01-01T00:00:00Z, so the outcome of the freshness check does not vary with
  // the time of the run.
  static calls::Sealer sealer(
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000)); },
      calls::SystemRand());
  // The nonce is fixed, so equal inputs give equal boxes; the ciphertext buffer has room for the
  // tag on top of the message.
  std::string nonce(crypto_box_NONCEBYTES, '\x07'), ct(size + crypto_box_MACBYTES, '\0');
  if (crypto_box_easy(reinterpret_cast<unsigned char*>(ct.data()), data, size,
                      reinterpret_cast<const unsigned char*>(nonce.data()),
                      reinterpret_cast<const unsigned char*>(me_pub.data()),
                      reinterpret_cast<const unsigned char*>(peer_priv.data())) != 0)
    return 0;
  // The sender key in the box is the same peer_pub that Open gets as the friend's key, and the box
  // is truly sealed with its private half, so the input gets past decryption to the checks on the
  // inner payload.
  calls::Box box{"box-v1", keys::EncodeB64(peer_pub), keys::EncodeB64(nonce), keys::EncodeB64(ct)};
  (void)sealer.Open(me.get(), peer_pub, "aaaaaaaa-0000-4000-8000-000000000001", "42", "7", "caller", box);
  // The same bytes as an outer envelope.
  (void)calls::DecodeEnvelope(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
