/*
 * Builds the Memory edit queue from the start-up kit and adds it to the node. The droplet link,
 * the REST rows and the node's events are reached through callbacks that hold their target weakly
 * and lock it on each call, so the family keeps none of them alive.
 */
#include "internal/families/memory/setup.h"

#include "internal/core/node.h"
#include "internal/families/companion/companion_family.h"
#include "internal/families/memory/memory_family.h"
#include "internal/families/restproxy/restproxy_family.h"
#include "internal/gateway/manager.h"
#include "internal/restproxy/table.h"

namespace quiv::families {

base::Status SetUpMemory(Kit& kit) {
  if (!kit.node) return {};
  MemoryOptions o;
  o.dir = kit.config_dir;
  o.token = kit.token;
  // The Companion and REST families have to be in the kit by now. Without either, its callback
  // stays empty, and EnableMemory refuses with an error that this function returns.
  if (kit.companion && kit.companion->Manager()) {
    std::weak_ptr<gateway::Manager> weak = kit.companion->Manager();
    o.secure = [weak] {
      auto m = weak.lock();
      return m && m->LinkSecure();
    };
  }
  if (kit.rest) {
    std::weak_ptr<restproxy::Proxy> proxy = kit.rest->Proxy();
    o.call = [proxy](const base::Context& ctx, std::string_view row_id,
                     const restproxy::Params& params) -> base::Result<std::string> {
      const restproxy::Route* row = restproxy::OwnRow(row_id);
      if (row == nullptr)
        return base::Fail("families: the REST table holds no " + std::string(row_id) + " row");
      auto p = proxy.lock();
      // A call that outlives the proxy gets an error.
      if (!p) return base::Fail("families: the node is stopping");
      return p->CallRow(ctx, params, *row);
    };
  }
  o.clock = kit.clock;
  o.executor = kit.executor;
  o.log = kit.log;
  std::weak_ptr<core::Node> node = kit.node;
  o.emit = [node](std::string_view event, std::string json) {
    if (auto n = node.lock()) n->EmitRaw(event, std::move(json));
  };
  auto family = EnableMemory(std::move(o));
  if (!family) return base::Fail(family.error());
  kit.node->AddModule(*family);
  kit.memory_edits = *family;
  return {};
}

}  // namespace quiv::families
