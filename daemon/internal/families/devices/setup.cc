/*
 * Wires the devices family into the node: its REST rows are looked up once at start-up, and its
 * callbacks hold the proxy, key holder and key family weakly, so a late call finds them gone
 * instead of keeping them alive.
 */
#include "internal/families/devices/setup.h"

#include <map>

#include "internal/core/node.h"
#include "internal/families/devices/devices_family.h"
#include "internal/families/key/key_family.h"
#include "internal/families/restproxy/restproxy_family.h"
#include "internal/keys/holder.h"
#include "internal/restproxy/table.h"

namespace quiv::families {

base::Status SetUpDevices(Kit& kit) {
  if (!kit.rest || !kit.node) return {};
  // The transparent comparator lets cfg.call search by string_view without building a string. The
  // row pointers are copied into that callback, so the rows must outlive it.
  std::map<std::string, const restproxy::Route*, std::less<>> rows;
  for (const char* id : {"devices.list", "devices.register", "devices.remove"}) {
    const restproxy::Route* row = restproxy::OwnRow(id);
    // A missing row fails start-up before any module is added, not at the first call.
    if (row == nullptr) return base::Fail(std::string("families: the REST table holds no ") + id + " row");
    rows.emplace(id, row);
  }
  DevicesConfig cfg;
  cfg.node = kit.node;
  cfg.log = kit.log;
  if (kit.key_holder) {
    std::weak_ptr<keys::MemoryHolder> holder = kit.key_holder;
    cfg.holds_key = [holder] {
      auto h = holder.lock();
      // A holder already destroyed counts as holding no key.
      return h && h->State() != keys::State::kEmpty;
    };
  }
  std::weak_ptr<restproxy::Proxy> proxy = kit.rest->Proxy();
  cfg.call = [proxy, rows](const base::Context& ctx, std::string_view id,
                           const restproxy::Params& params) -> base::Result<std::string> {
    auto it = rows.find(id);
    if (it == rows.end()) return base::Fail("families: the devices family runs no such row");
    auto p = proxy.lock();
    if (!p) return base::Fail("families: the node is stopping");
    return p->CallRow(ctx, params, *it->second);
  };
  std::weak_ptr<KeyFamily> keys = kit.keys;
  cfg.wipe = [keys](const std::string& reason) {
    auto k = keys.lock();
    // False also when the key family is gone, so nothing was wiped.
    return k && k->WipeKey(reason);
  };
  auto family = std::make_shared<DevicesFamily>(std::move(cfg));
  kit.node->AddModule(family);
  return {};
}

}  // namespace quiv::families
