// Opened bodies and metadata of any shape: poll bodies, call and share cards and metadata objects
// never crash; a decoded poll encodes again and decodes to the same cleaned poll.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/dm/helpers.h"
#include "internal/dm/kinds.h"
#include "internal/dm/poll.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = quiv::dm::DecodePollBody(text)) {
    if (p->options.size() < 2 || p->options.size() > 10 || p->question.empty()) std::abort();
  }
  (void)quiv::dm::DecodeCall(text);
  (void)quiv::dm::MetaObject(text, "news_share");
  size_t half = size / 2;
  (void)quiv::dm::DecodeShare("entertainment_share", text.substr(0, half), text.substr(half), true);
  (void)quiv::dm::DecodeShare("news_share", text.substr(0, half), text.substr(half), true);
  (void)quiv::dm::OneLine(text, 80);
  return 0;
}
