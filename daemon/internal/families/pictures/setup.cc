#include "internal/families/pictures/setup.h"

#include "internal/avatars/photo.h"
#include "internal/families/pictures/pictures_family.h"

namespace quiv::families {

base::Status SetUpPictures(Kit& kit) {
  PicturesOptions o;
  // Every picture the engine fetches is re-encoded by the one processor outside pictures take.
  o.process = [](const base::Context& fetch, std::span<const uint8_t> b, int side, size_t cap) {
    return avatars::ProcessTo(b, side, cap, fetch);
  };
  o.cache = kit.picture_cache;
  o.api_base = kit.api_url;
  o.holder = kit.key_holder;
  o.store = kit.settings;
  o.hosts = kit.picture_hosts;
  o.clock = kit.clock;
  o.executor = kit.executor;
  o.log = kit.log;
  if (auto family = EnablePictures(kit.node, std::move(o)))
    kit.mint = [eng = family->engine()](const std::string& link) { return eng->Mint(link); };
  return {};
}

}  // namespace quiv::families
