// The draft labels of arbitrary text against arbitrary recent text: no crash, each label at most
// once and in the fixed order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/consent/tap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> kOrder = {"overlaps_terminal", "has_link",     "shell_chars",
                                                  "coded_blob",        "hidden_chars", "multi_line"};
  std::string all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string draft = all.substr(0, cut);
  const std::string recent = cut == std::string::npos ? std::string() : all.substr(cut + 1);
  auto labels = quiv::consent::DraftLabels(draft, recent);
  size_t at = 0;
  for (const auto& l : labels) {
    while (at < kOrder.size() && kOrder[at] != l) ++at;
    if (at == kOrder.size()) __builtin_trap();
    ++at;
  }
  if (recent.empty() && !labels.empty() && labels[0] == "overlaps_terminal") __builtin_trap();
  return 0;
}
