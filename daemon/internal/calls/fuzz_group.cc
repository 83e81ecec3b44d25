// The group answers' decoders and a key row's content behind a real box, on any bytes: nothing
// crashes, and an opened row is always a 32-byte key addressed to this atom.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/calls/group_rest.h"
#include "internal/calls/rows.h"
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
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)calls::DecodeSpaces(text);
  (void)calls::DecodeRoomToken(text);
  (void)calls::DecodeKeyRow(text);
  (void)calls::DecodePostedEpoch(text);
  (void)calls::DecodeRoom(text);
  std::string nonce(crypto_box_NONCEBYTES, '\x03'), ct(size + crypto_box_MACBYTES, '\0');
  if (crypto_box_easy(reinterpret_cast<unsigned char*>(ct.data()), data, size,
                      reinterpret_cast<const unsigned char*>(nonce.data()),
                      reinterpret_cast<const unsigned char*>(me_pub.data()),
                      reinterpret_cast<const unsigned char*>(peer_priv.data())) != 0)
    return 0;
  calls::KeyRow row{1, keys::EncodeB64(ct), keys::EncodeB64(nonce), keys::EncodeB64(peer_pub)};
  auto opened = calls::OpenRowContent(me.get(), row, "aaaaaaaa-0000-4000-8000-000000000001", "42");
  if (opened && opened->mk.size() != 32) std::abort();
  return 0;
}
