// Bless targets of any shape: the reader never crashes, and what it accepts is a finite rectangle of
// at most 10,000 points with no negative size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/app/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = quiv::app::ReadArmSpec(text);
  if (!s) {
    if (s.error().Text() != "bridge: not a place a Bless can be given") std::abort();
    return 0;
  }
  for (double v : {s->x, s->y, s->w, s->h}) {
    if (!std::isfinite(v) || std::abs(v) > 10000) std::abort();
  }
  if (s->w < 0 || s->h < 0) std::abort();
  // The same text through the bound method: refused or armed, never a crash.
  static quiv::handsgate::Book book;
  quiv::app::Bridge bridge(nullptr);
  bridge.Parts().book = &book;
  (void)bridge.ArmBless("panel", text);
  return 0;
}
