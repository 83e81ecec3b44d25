// Lines of any shape from the web front end: the gate never crashes, every line it forwards or
// answers is one JSON object, and no forwarded line carries a witness the book did not back (the
// book here is empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/handsgate/gate.h"
#include "pkg/nodeapi/json_text.h"

namespace {

bool HasWitness(const nlohmann::json& params) {
  if (!params.is_object()) return false;
  for (const auto& [k, v] : params.items()) {
    std::string low = k;
    for (auto& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (low == "witness") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quiv::handsgate::Book book;
  static quiv::handsgate::Gate gate([] {
    quiv::handsgate::Gate::Config c;
    c.book = &book;
    c.key = [] { return quiv::nodewitness::Key("fuzz"); };
    c.sleep = [](std::chrono::milliseconds) {};
    return c;
  }());
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto v = gate.Outgoing(line);
  if (v.witnessed) std::abort();
  for (const std::string* out : {&v.forward, &v.reply}) {
    if (out->empty()) continue;
    // Numbers pass through byte for byte, so a line may hold one past a double's range that this
    // reader refuses; the exact validator still has to accept the line.
    if (!quiv::nodeapi::IsJsonValue(*out) || out->front() != '{') std::abort();
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (j.is_discarded()) continue;
    if (!j.is_object()) std::abort();
    if (out == &v.forward && j.contains("params") && HasWitness(j["params"])) std::abort();
  }
  if (!v.forward.empty() && !v.reply.empty()) std::abort();
  return 0;
}
