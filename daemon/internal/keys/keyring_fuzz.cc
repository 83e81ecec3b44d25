// Feeds arbitrary bytes to the plain-keyring reader and the strict base64 decoder, which both read
// what another party wrote. Whatever parses must be a well-formed record that writes back out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/keys/keyring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto rec = quiv::keys::ParsePlainKeyring(in)) {
    if (rec->private_key.size() != 32 || rec->public_key.size() != 32 || rec->health_key.size() != 32)
      __builtin_trap();
    auto plain = quiv::keys::PlainKeyring(*rec);
    if (!plain) __builtin_trap();
    auto again = quiv::keys::ParsePlainKeyring(plain->view());
    if (!again || !again->private_key.Equals(rec->private_key.view()) || again->created != rec->created) {
      __builtin_trap();
    }
  }
  if (auto bytes = quiv::keys::DecodeB64(in)) {
    if (quiv::keys::EncodeB64(*bytes) != in) __builtin_trap();
  }
  return 0;
}
