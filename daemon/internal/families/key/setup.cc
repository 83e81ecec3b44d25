/*
 * Builds the key family from the kit's holder, vault, hand-off service, clock and screen readings,
 * registers it on the node, then leaves a weak reference and a wipe callback in the kit for later
 * setups.
 */
#include "internal/families/key/setup.h"

#include "internal/apivell/apivell.h"
#include "internal/core/node.h"
#include "internal/families/key/key_doors.h"
#include "internal/families/key/key_family.h"
#include "internal/paths/paths.h"

namespace quiv::families {

base::Status SetUpKey(Kit& kit) {
  KeyOptions key_opts;
  key_opts.holder = std::make_shared<HolderDoor>(kit.key_holder, kit.key_vault);
  key_opts.handoff = std::make_shared<HandoffDoor>(kit.handoff);
  key_opts.store_name = kit.key_vault->Label();
  key_opts.idle_lock = std::chrono::minutes(30);
  key_opts.screen_locked = kit.screen_locked;
  key_opts.display_asleep = kit.display_asleep;
  key_opts.marker_path = paths::Join({kit.config_dir, "key.manual-lock"});
  key_opts.clock = kit.rig_clock;
  key_opts.executor = kit.executor;
  key_opts.store = kit.settings;
  key_opts.log = kit.log;
  key_opts.no_service = kit.api_url.empty();
  auto key_family = std::make_shared<KeyFamily>(kit.node, std::move(key_opts));
  kit.node->AddModule(key_family);
  key_family->EnableKeys();
  kit.keys = key_family;
  // Captures the family weakly, so copies of this callback do not keep it alive and an order that
  // comes after it is gone does nothing.
  kit.wipe_key = [weak = kit.keys](const std::string& reason) {
    if (auto k = weak.lock()) k->WipeKeyAsync(reason);
  };
  kit.api->OnWipe([wipe = kit.wipe_key](std::string reason) { wipe(reason); });
  // Comes last, so the wipe order is already wired when automatic opening is switched on.
  key_family->EnableAutoOpen();
  return {};
}

}  // namespace quiv::families
