// Inbound messages of any shape: splitting and reading the greeting never crash, and what is kept of
// a greeting stays inside its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/gateway/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto split = quiv::gateway::Split(msg);
  for (const auto& f : split.frames) {
    if (f.type.empty()) std::abort();
    auto a = quiv::gateway::DecodeAuthenticated(f.data);
    quiv::gateway::CleanAuthenticated(a);
    if (a.lane_rates.size() > 16 || a.lane_models.size() > 16 || a.node_features.size() > 64) std::abort();
  }
  return 0;
}
