/*
 * Builds the options of the drafts, notify and comms hubs from the shared Kit and enables each on
 * the Kit's node. Drafts come before notify, because notify is handed what EnableDrafts returns.
 * Without a companion, or for comms without the REST proxy, the setup does nothing and still
 * returns success.
 */
#include "internal/families/desk/setup.h"

#include "internal/core/node.h"
#include "internal/families/companion/companion_family.h"
#include "internal/families/desk/desk_family.h"
#include "internal/families/dm/dm_family.h"
#include "internal/families/restproxy/restproxy_family.h"

namespace quiv::families {

base::Status SetUpDesk(Kit& kit) {
  if (!kit.companion) return {};
  DraftsOptions o;
  o.companion = kit.companion;
  // Direct messages are optional: without them this engine and the windows below are null, and
  // both hubs are still enabled.
  o.dm = kit.dm ? kit.dm->Engine() : nullptr;
  // Every hub timer runs on the Node's skewable clock, the one the link uses.
  o.clock = kit.node->SimClock();
  o.log = kit.log;
  o.executor = kit.executor;
  auto drafts = EnableDrafts(kit.node, o);
  NotifyOptions no;
  no.companion = kit.companion;
  no.drafts = drafts;
  no.windows = kit.dm ? kit.dm->Windows() : nullptr;
  no.settings = kit.settings;
  no.clock = o.clock;
  no.log = kit.log;
  no.executor = kit.executor;
  EnableNotify(kit.node, std::move(no));
  return {};
}

base::Status SetUpComms(Kit& kit) {
  if (!kit.companion || !kit.rest) return {};
  CommsOptions o;
  o.companion = kit.companion;
  o.rest = kit.rest->Proxy();
  o.clock = kit.node->SimClock();
  o.log = kit.log;
  o.executor = kit.executor;
  EnableComms(kit.node, std::move(o));
  return {};
}

}  // namespace quiv::families
