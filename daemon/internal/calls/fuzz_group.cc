// The group answers' decoders, a key row's content behind a real box, and a newcomer's key ask
// (group_key_needed) through an engine with group calls on, on any bytes: nothing crashes, an opened
// row is always a 32-byte key addressed to this atom, and an ask for no call of this laptop's posts
// nothing.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/calls/engine.h"
#include "internal/calls/group_rest.h"
#include "internal/calls/rows.h"
#include "internal/clock/executor.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "testing/keys/memory_backend.h"

namespace {

// A service that answers nothing and counts posts: an ask for no call here must post none.
struct NoService : quiv::calls::GroupREST {
  // The service is static, so this count runs over the whole process. It is compared with zero
  // after each input, which makes the input that caused a post the one that aborts.
  int posts = 0;
  quiv::base::Result<quiv::calls::Room> GroupActive(const quiv::base::Context&, const std::string&) override {
    return quiv::base::Fail("calls: no service here");
  }
  quiv::base::Result<quiv::calls::RoomToken> GroupToken(const quiv::base::Context&, const std::string&,
                                                        bool) override {
    return quiv::base::Fail("calls: no service here");
  }
  quiv::base::Result<std::optional<quiv::calls::KeyRow>> LatestMediaKey(const quiv::base::Context&,
                                                                        const std::string&) override {
    return quiv::base::Fail("calls: no service here");
  }
  quiv::base::Result<std::int64_t> PostMediaKeys(const quiv::base::Context&, const std::string&, std::int64_t,
                                                 bool,
                                                 const std::vector<quiv::calls::MediaUpload>&) override {
    // Counted before the failure is returned, so a refused post still shows.
    ++posts;
    return quiv::base::Fail("calls: no service here");
  }
  quiv::base::Result<std::vector<quiv::calls::Space>> Spaces(const quiv::base::Context&) override {
    return quiv::base::Fail("calls: no service here");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quiv;
  // Fixed private keys make a crashing input repeat on its own, and their public halves are
  // derived once per process.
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
    // The account number 42 is the same id that the engine's self atom and the OpenRowContent call
    // use as "42". A failed install aborts, since no row could be opened without the key.
    if (!h->Install(42, r)) std::abort();
    return h;
  }();
  static auto service = std::make_shared<NoService>();
  // The engine's posted tasks wait here until RunPending, so the work a frame starts has run by
  // the time the posts are counted.
  static auto executor = std::make_shared<clock::ManualExecutor>();
  static std::shared_ptr<calls::Engine> engine = [] {
    calls::Config c;
    c.holder = me;
    c.self = [] { return std::optional<calls::SelfAtom>(calls::SelfAtom{"42", "Me"}); };
    c.group.rest = service;
    c.executor = executor;
    return calls::Engine::New(std::move(c));
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  engine->Frame({"group_key_needed", "", std::string(text), 0});
  executor->RunPending();
  if (service->posts != 0) std::abort();
  (void)calls::DecodeSpaces(text);
  (void)calls::DecodeRoomToken(text);
  (void)calls::DecodeKeyRow(text);
  (void)calls::DecodePostedEpoch(text);
  (void)calls::DecodeRoom(text);
  // crypto_box_easy writes the tag as well as the message, so the buffer is longer by
  // crypto_box_MACBYTES (16): an empty input still gives 16 bytes of ciphertext.
  std::string nonce(crypto_box_NONCEBYTES, '\x03'), ct(size + crypto_box_MACBYTES, '\0');
  // Sealed with the peer's private key to this laptop's public key, so the box itself opens and
  // the input bytes reach the content checks instead of stopping at the tag.
  if (crypto_box_easy(reinterpret_cast<unsigned char*>(ct.data()), data, size,
                      reinterpret_cast<const unsigned char*>(nonce.data()),
                      reinterpret_cast<const unsigned char*>(me_pub.data()),
                      reinterpret_cast<const unsigned char*>(peer_priv.data())) != 0)
    return 0;
  // The last member is the public half of the key that sealed the box; with another key the row
  // would fail at decryption.
  calls::KeyRow row{1, keys::EncodeB64(ct), keys::EncodeB64(nonce), keys::EncodeB64(peer_pub)};
  auto opened = calls::OpenRowContent(me.get(), row, "aaaaaaaa-0000-4000-8000-000000000001", "42");
  // A refused row is a normal outcome. Only a row that was accepted with a key of another length
  // aborts.
  if (opened && opened->mk.size() != 32) std::abort();
  return 0;
}
