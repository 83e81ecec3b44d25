/*
 * Fills the hands' options from the kit, enables the hands on the node and puts the result in
 * kit.hands. The kit's fields are copied at this point, so the ones read here must be set before
 * the call. When enabling fails, the error is returned and kit.hands stays as it was.
 */
#include "internal/families/hands/setup.h"

#include "internal/clock/executor.h"
#include "internal/families/companion/companion_family.h"
#include "internal/families/hands/hands_family.h"
#include "internal/hands/browserhand/controller.h"
#include "internal/hands/seehands/files.h"
#include "internal/hands/writehands/writehands.h"

namespace quiv::families {

base::Status SetUpHands(Kit& kit) {
  // Sized with kHandsRunning, the same bound Submit keeps on its posted tasks.
  auto hands_executor = std::make_shared<clock::PoolExecutor>(clock::PoolOptions{kHandsRunning});
  kit.on_stop([hands_executor] { hands_executor->Drain(); });
  HandsOptions ho;
  ho.dir = kit.config_dir;
  ho.token = kit.token;
  ho.protected_places = {kit.socket_dir, kit.token_file};
  ho.road = kit.companion;
  ho.pause_workbench = kit.pause_workbench;
  ho.tools = std::make_shared<core::ToolProxy>();
  ho.clock = kit.clock;
  ho.executor = hands_executor;
  ho.log = kit.log;
  ho.browser = kit.browser;
  // A card shown while the panel is hidden, and its end, reach the notifier once it exists.
  if (kit.companion) {
    // The closures keep this holder and ask it at each card, so a notifier set later is still
    // found.
    auto notices = kit.companion->Notices();
    ho.neighbours.notify_card = [notices](const std::string& id) {
      if (auto n = notices->Get()) n->HandsCard(id);
    };
    ho.neighbours.notify_card_gone = [notices](const std::string& id) {
      if (auto n = notices->Get()) n->HandsCardGone(id);
    };
  }
  ho.register_hands = [clk = kit.clock](hands::Engine* eng) -> base::Status {
    // A failure here returns before the write hands are registered.
    if (auto st = seehands::Register(eng); !st) return st;
    writehands::Deps deps;
    deps.grants = eng->Grants();
    deps.clock = clk;
    return writehands::Register(eng, deps);
  };
  // The engine's errors name the hands already ("hands: grants file unreadable: ...").
  auto enabled = EnableHands(kit.node, std::move(ho));
  if (!enabled) return base::Fail(enabled.error());
  kit.hands = *enabled;
  return {};
}

}  // namespace quiv::families
