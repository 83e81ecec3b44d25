// The answer filters and api.call's reading over hostile text: each filter refuses the answer or gives
// JSON that reads back and holds no dropped key; ServeAPI never sends (no session is configured) and
// answers a result or a local API error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/restproxy/filters.h"
#include "internal/restproxy/serve.h"
#include "internal/restproxy/table.h"

namespace {

bool HoldsDroppedKey(const nlohmann::json& j) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items())
      if (quiv::restproxy::DroppedKey(k) || HoldsDroppedKey(v)) return true;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (HoldsDroppedKey(v)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::restproxy;
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] >= 0xF0) {
    static auto proxy = Proxy::New(Config{});
    (void)ServeAPI(*proxy, {}, text);
    return 0;
  }
  const auto f = static_cast<Filter>(1 + data[0] % 9);
  auto out = ApplyFilter(f, text);
  if (!out) return 0;
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (j.is_discarded()) __builtin_trap();
  if ((f == Filter::kDropSecrets || f == Filter::kPostboxEmail) && HoldsDroppedKey(j)) __builtin_trap();
  return 0;
}
