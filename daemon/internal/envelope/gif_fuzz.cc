// Received GIF messages and sealed GIF links from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/envelope/fuzz_util.h"
#include "internal/envelope/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::envelope;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto& w = fuzzutil::Get();
  if (IsGifURL(in) && in.size() <= 8) __builtin_trap();
  // The input sealed as a link's plaintext, then opened as a received one.
  if (auto s = w.room->Seal(in)) {
    auto link = OpenGif(*w.room, s->content, s->iv, s->ev);
    if (link && !IsGifURL(*link)) __builtin_trap();
  }
  const Json msg = Json::parse(in, nullptr, false);
  if (!msg.is_discarded()) {
    const std::string link = OpenGifWire(w.room.get(), msg);
    if (!link.empty() && !IsGifURL(link)) __builtin_trap();
  }
  return 0;
}
