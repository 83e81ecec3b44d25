// Feeds arbitrary bytes to the readers of what the key store loads or is told: the key envelope, the
// sealed payload and the key-wrap helper's reply. Whatever parses must be well-formed and write back
// out to something that parses the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/keystore/helper.h"
#include "internal/keystore/vault.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::keystore;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto env = ParseEnvelope(in)) {
    if (env->atom < 1 || env->kind.empty() || env->sealed.empty()) __builtin_trap();
    auto again = ParseEnvelope(EncodeEnvelope(env->atom, env->kind, env->params, env->sealed.view()).view());
    if (!again || again->atom != env->atom || again->kind != env->kind ||
        !again->sealed.Equals(env->sealed.view()))
      __builtin_trap();
  }
  if (auto rec = ParsePayload(in)) {
    if (rec->private_key.size() != 32 || rec->public_key.size() != 32 || rec->health_key.size() != 32 ||
        (rec->context_key && rec->context_key->size() != 32))
      __builtin_trap();
    auto payload = EncodePayload(*rec);
    if (!payload) __builtin_trap();
    auto again = ParsePayload(payload->view());
    if (!again || !again->private_key.Equals(rec->private_key.view()) || again->created != rec->created)
      __builtin_trap();
  }
  (void)ParseHelperReply(in);
  return 0;
}
