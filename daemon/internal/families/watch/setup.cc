#include "internal/families/watch/setup.h"

#include "internal/core/node.h"
#include "internal/families/companion/companion_family.h"
#include "internal/families/consent/setup.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/watch/watch_family.h"

namespace quiv::families {

base::Status SetUpWatch(Kit& kit) {
  WatchInputs in;
  in.node = kit.node;
  in.hands = kit.hands;
  if (auto slot = kit.consent_slot) in.consent = [slot] { return slot->Get(); };
  std::weak_ptr<DropletFamily> companion = kit.companion;
  in.secure = [companion] {
    auto c = companion.lock();
    return c && c->Secure();
  };
  in.clock = kit.clock;
  in.executor = kit.executor;
  in.log = kit.log;
  in.line = kit.phone_line;
  auto f = std::make_shared<WatchFamily>(std::move(in));
  f->EnableWatchLive(f->LiveWatchOptions());
  kit.node->AddModule(f);
  return {};
}

}  // namespace quiv::families
