// The story walk over hostile JSON: it either refuses the text or answers one JSON value that reads
// back, and walking its own answer again changes nothing (the answer holds no picture link left to
// take out and no field left to turn into a ref).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/pictures/pictures.h"
#include "internal/pictures/test_hosts.h"

namespace {

using namespace quiv;

std::shared_ptr<pictures::Engine> Make(bool outside) {
  pictures::Config c;
  c.api_base = "https://api.quivlets.test";
  c.outside = [outside] { return outside; };
  c.atom = [] { return std::string("42"); };
  c.hosts = pictures::TestHosts();
  c.process = [](const base::Context&, std::span<const uint8_t>, int,
                 size_t) -> tl::expected<avatars::Photo, std::string> {
    return tl::unexpected(std::string("unused"));
  };
  c.transport = [](const base::Context&, const egress::Request&) -> base::Result<egress::Response> {
    return base::Fail("unused");
  };
  return *pictures::Engine::New(std::move(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto on = Make(true);
  static auto off = Make(false);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto* e : {on.get(), off.get()}) {
    auto out = e->Walk(in);
    if (!out) continue;
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (j.is_discarded()) __builtin_trap();
    auto again = e->Walk(*out);
    if (!again || *again != *out) __builtin_trap();
  }
  return 0;
}
