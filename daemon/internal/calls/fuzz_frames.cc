// Socket frames, envelopes and outbound frames of any shape: the engine never crashes, and nothing
// passes the guard without a permit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/calls/engine.h"
#include "internal/calls/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quiv::calls;
  static std::shared_ptr<Engine> engine = [] {
    Config c;
    c.self = [] { return std::optional<SelfAtom>(SelfAtom{"42", "Me"}); };
    return Engine::New(std::move(c));
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)DecodeEnvelope(text);
  (void)FingerprintLine(text);
  (void)KeyShaped(text);
  engine->Frame({"call_signal", "", text, 0});
  engine->Frame({"webrtc_message", "", text, 0});
  // No engine operation is sending: every frame is refused.
  if (engine->Guard({"call_signal", "", text, 0})) std::abort();
  if (engine->Guard({"webrtc_message", "", text, 0})) std::abort();
  return 0;
}
