// The devices family: the account's devices as the account REST API lists them, with this laptop's
// own row from what this laptop knows; renaming this laptop (on the server, when it keeps device
// rows, and in the settings); removing another device on the server, or this laptop by wiping its
// key here. Every call to the server goes through the REST proxy's own rows devices.list,
// devices.register and devices.remove. Registered only when the REST proxy exists; it earns the
// feature "devices".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/core/module.h"
#include "internal/logring/logger.h"
#include "internal/restproxy/proxy.h"

namespace quiv::core {
class Node;
}

namespace quiv::families {

struct DevicesConfig {
  // This laptop's device id, its settings and what follows a rename's reply.
  std::weak_ptr<core::Node> node;
  // Whether this laptop holds the account key (locked or open); absent: it does not.
  std::function<bool()> holds_key;
  // Runs one of the proxy's own rows by id with these params (each the text of one JSON value).
  std::function<base::Result<std::string>(const base::Context&, std::string_view row,
                                          const restproxy::Params&)>
      call;
  // The key wipe with its reason; whether it wiped a key. Absent: nothing is wiped.
  std::function<bool(const std::string& reason)> wipe;
  // Where a list's left-out rows are told; absent: nowhere.
  std::shared_ptr<logring::Logger> log;
};

// A hold shorter than this is no consent to remove a device.
inline constexpr std::int64_t kRemoveHoldMs = 800;
// The longest label a row shows, in characters.
inline constexpr std::size_t kLabelChars = 60;
// A row's platform word, as long as the contract's row holds; the server's longer one is cut.
inline constexpr std::size_t kPlatformChars = 32;
// The longest device id a row may hold: the contract's ID, which devices.remove takes back.
inline constexpr std::size_t kDeviceIDChars = 128;

class DevicesFamily final : public core::Module, public std::enable_shared_from_this<DevicesFamily> {
 public:
  explicit DevicesFamily(DevicesConfig cfg) : cfg_(std::move(cfg)) {}

  void Bind(core::Binder& b) override;
  void AddFeatures(std::vector<std::string>& features) override;

  core::Out<nodeapi::method::DevicesList> List(rpc::Call& c, nodeapi::DevicesListParams& p);
  core::Out<nodeapi::method::DevicesRemove> Remove(rpc::Call& c, nodeapi::DevicesRemoveParams& p);
  core::Out<nodeapi::method::DevicesRename> Rename(rpc::Call& c);

 private:
  // This laptop's row as this laptop knows it.
  nodeapi::DeviceRow ThisLaptop(core::Node& node) const;

  DevicesConfig cfg_;
};

}  // namespace quiv::families
