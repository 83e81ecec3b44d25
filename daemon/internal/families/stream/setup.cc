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
  // Rows wait until the droplet holds the key to seal them; the REST proxy that asks it is made
  // later and handed over then.
  o.ask_key = true;
  auto family = EnableStream(kit.node, std::move(o));
  if (!family) return base::Fail(family.error());
  kit.stream = *family;
  (*family)->StartStream();
  return {};
}

}  // namespace quiv::families
