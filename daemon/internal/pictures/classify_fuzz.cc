// The picture classifiers over hostile text: the link rules (under a named API base and under a
// loopback one with a port, as the test build has), minting, and the header check in front of the
// processor. A link that gets a class must be one the class may fetch, must classify again to the
// same class and key, and must mint a ref of its letter (the same one again, outside the key-gated class).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/egress/url.h"
#include "internal/pictures/pictures.h"
#include "internal/pictures/test_hosts.h"

namespace {

using namespace quiv;

std::shared_ptr<pictures::Engine> Make(const std::string& base, bool* processed) {
  pictures::Config c;
  c.api_base = base;
  c.atom = [] { return std::string("42"); };
  c.hosts = pictures::TestHosts();
  c.process = [processed](const base::Context&, std::span<const uint8_t>, int,
                          size_t) -> tl::expected<avatars::Photo, std::string> {
    *processed = true;
    return tl::unexpected(std::string("unused"));
  };
  c.transport = [](const base::Context&, const egress::Request&) -> base::Result<egress::Response> {
    return base::Fail("unused");
  };
  return *pictures::Engine::New(std::move(c));
}

void Check(pictures::Engine& e, std::string_view base_host, std::string_view in) {
  auto c = e.Classify(in);
  const std::string ref = e.Mint(in);
  if (!c) {
    if (!ref.empty()) __builtin_trap();
    return;
  }
  auto u = egress::ParseUrl(c->link);
  if (!u || !u->userinfo.empty() || !u->fragment.empty()) __builtin_trap();
  const pictures::Hosts h = pictures::TestHosts();
  switch (c->letter) {
    case 't':
    case 'y':
    case 'c': {
      const std::string& want = c->letter == 't'   ? h.movie_images
                                : c->letter == 'y' ? h.video_thumbs
                                                   : h.object_storage;
      if (u->scheme != "https" || u->host != want || !u->Port().empty()) __builtin_trap();
      break;
    }
    case 'a':
      if (u->host != base_host || u->path != "/api/news/source-logo") __builtin_trap();
      break;
    default:
      __builtin_trap();
  }
  // What is fetched is itself a link of the same class and identity.
  auto again = e.Classify(c->link);
  if (!again || again->letter != c->letter || again->key != c->key || again->link != c->link)
    __builtin_trap();
  const bool shaped = ref.size() == 23 && ref[0] == 'p' && ref[1] == c->letter && ref[2] == '_' &&
                      ref.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
  if (!shaped) __builtin_trap();
  // Without an unlocked key every mint of an own picture renews the key watch and so the class;
  // the others keep one ref per link.
  if (c->letter != 'c' && e.Mint(c->link) != ref) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool processed = false;
  static auto named = Make("https://api.quivlets.test/", &processed);
  static auto loopback = Make("https://127.0.0.1:8443", &processed);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(*named, "api.quivlets.test", in);
  Check(*loopback, "127.0.0.1:8443", in);

  // The same bytes as a fetched picture: the header check either refuses them or hands them on.
  static const pictures::Process checked =
      pictures::WithHeaderCheck([](const base::Context&, std::span<const uint8_t>, int,
                                   size_t) -> tl::expected<avatars::Photo, std::string> {
        processed = true;
        return tl::unexpected(std::string("unused"));
      });
  processed = false;
  auto r = checked(base::Context::Background(), std::span<const uint8_t>(data, size), 512, 262144);
  if (r || (r.error() == "pictures: refused") == processed) __builtin_trap();
  return 0;
}
