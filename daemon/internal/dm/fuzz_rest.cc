// REST replies of any shape: the decoders never crash, and what they keep is what the text held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/dm/engine.h"
#include "internal/dm/helpers.h"
#include "internal/dm/rest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quiv::dm::DecodeHistory(text);
  (void)quiv::dm::DecodeConversations(text);
  (void)quiv::dm::DecodeTally(text);
  (void)quiv::dm::DecodeRow(text);
  if (auto m = quiv::dm::Members(text))
    for (const auto& [k, v] : *m) {
      if (v.data() < text.data() || v.data() + v.size() > text.data() + text.size()) std::abort();
      (void)quiv::dm::IDOf(v);
    }
  if (auto r = quiv::dm::ParseConversationRead(text); r && r->target.empty()) std::abort();
  return 0;
}
