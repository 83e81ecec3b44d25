// Send cards of any shape: the reader never crashes and keeps within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/gateway/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (bool mail : {false, true}) {
    auto c = quiv::gateway::ParseSendCard(raw, mail);
    if (c.reads.size() > 3 || c.suggestions.size() > 3 || c.from_accounts.size() > 10 ||
        c.to_alternatives.size() > 4)
      std::abort();
  }
  return 0;
}
