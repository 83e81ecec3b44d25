// Placing hostile parameters against every public row: it either refuses with a parameter fault or
// gives a path that keeps the row's fixed text before its first placeholder, holds no "{", and a body
// that reads back as one JSON object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/restproxy/proxy.h"
#include "internal/restproxy/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv::restproxy;
  if (size < 2) return 0;
  const auto& rows = PublicTable();
  const Route& row = rows[data[0] % rows.size()];
  const bool id_headers = data[1] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // The input is a list of values, one per parameter of the row in turn, split at 0xFF.
  Params params;
  std::size_t i = 0;
  for (const auto& p : row.params) {
    if (rest.empty()) break;
    auto cut = rest.find('\xff');
    params[p.name] = std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    ++i;
  }
  if (!rest.empty()) params[std::string(rest.substr(0, 16))] = "1";
  auto placed = Place(params, id_headers, row);
  if (!placed) {
    if (!AsParamError(placed.error())) __builtin_trap();
    return 0;
  }
  if (placed->path.find('{') != std::string::npos) __builtin_trap();
  auto fixed = row.path.substr(0, row.path.find('{'));
  if (placed->path.compare(0, fixed.size(), fixed) != 0) __builtin_trap();
  if (!placed->body.empty()) {
    auto j = nlohmann::json::parse(placed->body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) __builtin_trap();
  }
  return 0;
}
