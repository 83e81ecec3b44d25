// Outside bytes into the two readers of the phone channel: a handshake's Read (message 1 of either
// pattern on the laptop's side) and a transport's Open.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/wbchan/handshake.h"

using namespace quiv::wbchan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  static const KeyPair laptop = *NewKeyPair(std::string(32, '\x11'));
  static const KeyPair phone = *NewKeyPair(std::string(32, '\x22'));
  const Pattern p = (data[0] & 1) ? Pattern::KK : Pattern::XXpsk3;
  auto hs = NewHandshake(Config{p, false, laptop, std::string(View(phone.Pub)),
                                quiv::keys::SecureBytes::From(std::string(32, 'p')), Prologue("a", "", "x"),
                                *NewKeyPair(std::string(32, '\x33'))});
  if (hs) (void)hs->Read(in);

  // A transport from a finished handshake between two fixed parties.
  static Transport* t = [] {
    auto ini =
        *NewHandshake(Config{Pattern::KK, true, phone, std::string(View(laptop.Pub)), {}, "", std::nullopt});
    auto res =
        *NewHandshake(Config{Pattern::KK, false, laptop, std::string(View(phone.Pub)), {}, "", std::nullopt});
    (void)res.Read(*ini.Write(""));
    (void)ini.Read(*res.Write(""));
    return new Transport(*res.Split());
  }();
  (void)t->CanOpen(in);
  (void)t->Open(in);
  return 0;
}
