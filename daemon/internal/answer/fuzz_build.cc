// The result bag from outside: the first byte picks a live or a saved turn, the rest is the bag. The
// cards never pass twelve, each is one JSON object, and every held row is re-checked when asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/answer/build.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bag(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t minted = 0;
  auto mint = [&minted](const std::string& address) {
    ++minted;
    return address.size() % 3 == 0 ? std::string() : "pt_" + std::string(20, 'a');
  };
  quiv::answer::Cards c = quiv::answer::Build(bag, mint, (data[0] & 1) != 0);
  if (c.cards.size() > 12) std::abort();
  for (const auto& card : c.cards)
    if (!nlohmann::json::parse(card, nullptr, false).is_object()) std::abort();
  if (c.held)
    for (const auto& [id, row] : c.held->rows)
      for (int i = 0; i <= static_cast<int>(row.size()); ++i) {
        auto a = c.held->Address(id, i);
        if (a && a->empty()) std::abort();
      }
  return 0;
}
