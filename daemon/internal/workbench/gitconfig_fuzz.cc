// Repository config and attributes texts as any bytes: the parser, the planner and the filter test
// never fail, and a plan only ever carries plain values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/workbench/gitsafe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)quiv::workbench::ParseGitConfig(in);
  (void)quiv::workbench::AttrAssignsFilter(in);
  auto plan = quiv::workbench::PlanShadow(in);
  if (plan) {
    if (plan->size() < 3 || (*plan)[0] != "[core]") __builtin_trap();
    for (const auto& line : *plan) {
      if (line.find('\n') != std::string::npos || line.size() > 64) __builtin_trap();
    }
  }
  return 0;
}
