// Received reply data from outside: the quote opener and the wire scrubber never fail.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/envelope/fuzz_util.h"
#include "internal/envelope/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::envelope;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const Json reply = Json::parse(in, nullptr, false);
  if (reply.is_discarded()) return 0;
  auto& w = fuzzutil::Get();
  (void)OpenReply(w.room.get(), reply);
  (void)OpenReply(nullptr, reply);
  (void)QuoteText(reply);
  auto wire = SealReplyWire(w.room.get(), reply);
  // Nothing but the allowed keys leaves.
  for (auto it = wire.reply.begin(); it != wire.reply.end(); ++it) {
    if (it.key() == "content" || it.key() == "message") __builtin_trap();
  }
  return 0;
}
