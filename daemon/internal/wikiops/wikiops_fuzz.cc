// The readers of outside bytes: the queue file, the droplet's op records and an op's validation.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/wikiops/wikiops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (auto f = quiv::wikiops::Service::DecodeFile(in)) {
    auto again = quiv::wikiops::Service::DecodeFile(quiv::wikiops::Service::EncodeFile(*f));
    if (!again || again->ops.size() != f->ops.size()) __builtin_trap();
  }
  (void)quiv::wikiops::AnswerOf(in);
  quiv::nodeapi::WikiOp op;
  if (quiv::nodeapi::Decode(in, &op).has_value()) {
    if (quiv::wikiops::Validate(op)) (void)quiv::wikiops::Fingerprint(op);
  }
  return 0;
}
