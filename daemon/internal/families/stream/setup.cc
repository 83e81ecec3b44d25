#include "internal/families/stream/setup.h"

#include "internal/families/companion/companion_family.h"
#include "internal/families/stream/stream_family.h"

namespace quiv::families {

base::Status SetUpStream(Kit& kit) {
  StreamOptions o;
  o.dir = kit.config_dir;
  o.companion = kit.companion ? kit.companion->Manager() : nullptr;
  o.clock = kit.clock;
  o.executor = kit.executor;
  o.log = kit.log;
  auto family = EnableStream(kit.node, std::move(o));
  if (!family) return base::Fail(family.error());
  kit.stream = *family;
  (*family)->StartStream();
  return {};
}

}  // namespace quiv::families
