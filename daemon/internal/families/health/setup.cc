/*
 * Builds the health module from the REST table's health.data row, the clock and the key holder,
 * and adds it to the node. Its two callbacks hold the node and the proxy weakly, so the module
 * itself keeps neither alive.
 */
#include "internal/families/health/setup.h"

#include "internal/core/node.h"
#include "internal/families/health/health_family.h"
#include "internal/families/restproxy/restproxy_family.h"

namespace quiv::families {

base::Status SetUpHealth(Kit& kit) {
  if (!kit.rest || !kit.node) return {};
  // The fetch closure keeps this bare pointer, so the row has to outlive the module.
  const restproxy::Route* row = restproxy::OwnRow("health.data");
  if (row == nullptr) return base::Fail("families: the REST table holds no health.data row");
  HealthConfig cfg;
  cfg.clock = kit.clock;
  cfg.holder = kit.key_holder;
  std::weak_ptr<core::Node> node = kit.node;
  cfg.atom = [node]() -> std::optional<std::string> {
    auto n = node.lock();
    if (!n) return std::nullopt;
    auto atom = n->SignedInAtom();
    // A node that is gone and a node with nobody signed in both read as no atom.
    if (!atom) return std::nullopt;
    return atom->id;
  };
  std::weak_ptr<restproxy::Proxy> proxy = kit.rest->Proxy();
  cfg.fetch = [proxy, row](const base::Context& ctx,
                           const restproxy::Params& params) -> base::Result<std::string> {
    auto p = proxy.lock();
    if (!p) return base::Fail("families: the node is stopping");
    return p->CallRow(ctx, params, *row);
  };
  kit.node->AddModule(std::make_shared<HealthFamily>(std::move(cfg)));
  return {};
}

}  // namespace quiv::families
