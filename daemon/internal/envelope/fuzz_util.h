// Shared by the envelope fuzz targets: an unlocked holder and a room key set with one key, made once.
#pragma once

#include <memory>
#include <string>

#include <mutex>
#include <optional>

#include "internal/envelope/sealer.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"

namespace quiv::envelope::fuzzutil {

// Keeps no record: Write and Erase report success without doing anything and Read answers
// kErrNothingStored, so an installed key lives in the holder alone.
class MemBackend : public keys::Backend {
 public:
  base::Status Erase() override { return {}; }
  base::Result<keys::StoredKey> Read() override { return base::Fail(keys::kErrNothingStored); }
  base::Status Write(int64_t, const keys::Record&) override { return {}; }
};

// The private key is a fixed 32-byte string and the public key is derived from it, so a failing
// input can be replayed under the same keys.
inline std::unique_ptr<keys::MemoryHolder> Holder() {
  const std::string priv(32, 'o');
  keys::Record r;
  r.private_key = keys::SecureBytes::LockedFrom(priv);
  r.public_key = keys::SecureBytes::LockedFrom(*keys::BoxPublicKey(priv));
  r.health_key = keys::SecureBytes::LockedFrom(std::string(32, 'h'));
  r.created = "2026-01-01T00:00:00Z";
  auto h = std::make_unique<keys::MemoryHolder>(std::make_shared<MemBackend>());
  (void)h->Install(42, r);
  return h;
}

struct World {
  World() : holder(Holder()), ch(holder.get()) {
    const std::string sender_priv(32, 's'), nonce(24, 'n');
    // The room key is boxed as base64 text, from the sender's key to the holder's public key.
    auto box = keys::BoxEasy(keys::EncodeB64(std::string(32, 'R')), nonce, *holder->PublicKey(), sender_priv);
    (void)ch.AddWrap("room", Wrap{keys::EncodeB64(*box), keys::EncodeB64(nonce),
                                  keys::EncodeB64(*keys::BoxPublicKey(sender_priv)), 1});
    peer_pub = *keys::BoxPublicKey(std::string(32, 'p'));
    dm = NewDM(holder.get(), 1).Peer(peer_pub);
    room = ch.Room("room");
  }
  // Declared before ch, which is built from this pointer and is destroyed first.
  std::unique_ptr<keys::MemoryHolder> holder;
  Channels ch;
  std::string peer_pub;
  std::unique_ptr<Sealer> dm, room;
};

// Built on the first call and not freed, so all inputs share one set of keys.
inline World& Get() {
  static World* w = new World();
  return *w;
}

}  // namespace quiv::envelope::fuzzutil
