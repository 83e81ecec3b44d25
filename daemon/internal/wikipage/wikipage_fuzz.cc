// The page reader over hostile bodies: every listed line has a well-formed id or none, only lines with
// an id are editable, and a valid page id is its own normal form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/wikipage/wikipage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::wikipage;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto page = Parse(text);
  for (const auto& l : page.lines) {
    if (!l.LineID.empty() && (l.LineID.size() != 9 || l.LineID[0] != 'L')) __builtin_trap();
    if (l.Editable && (l.Kind != "line" || l.LineID.empty())) __builtin_trap();
    if (l.Kind == "line" && l.LineID != LineID(l.Raw)) __builtin_trap();
  }
  if (page.held_back < 0) __builtin_trap();
  auto [id, ok] = ValidPageID(text);
  if (ok != !id.empty()) __builtin_trap();
  if (ok && ValidPageID(id) != std::pair<std::string, bool>{id, true}) __builtin_trap();
  return 0;
}
