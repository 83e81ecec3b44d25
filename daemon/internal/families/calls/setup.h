// Start-up of the calls family. The social link is built by the direct-message family, so the calls
// family first gives that family's options its three link hooks (CallsInto), then, once the link
// exists, builds the engine over it and adds the family (SetupCalls).
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/families/calls/calls_family.h"

namespace quiv::core {
class Node;
class DMFamily;
struct DMOptions;
}  // namespace quiv::core
namespace quiv::egress {
class HttpClient;
}
namespace quiv::keys {
class Holder;
}
namespace quiv::store {
class Store;
}

namespace quiv::families {

struct CallsOptions {
  std::string dir;  // where call-pins.json lives; empty: pins in memory only
  std::string api_base;
  std::shared_ptr<socketlink::Auth> auth;  // the session's credentials
  std::shared_ptr<egress::HttpClient> http;
  std::shared_ptr<keys::Holder> holder;
  std::shared_ptr<store::Store> store;  // the call do-not-disturb switch
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
};

// Fills the social link's guard, hold-open and sink wrapper in the direct-message options; the slot
// lives for the daemon's run.
std::shared_ptr<CallsSlot> CallsInto(core::DMOptions& dmo);

// Builds the engine over the direct-message family's link and adds the family; none without a link.
// An unreadable pin file is an error that stops start-up.
base::Result<std::shared_ptr<CallsFamily>> SetupCalls(const std::shared_ptr<core::Node>& node,
                                                      const std::shared_ptr<CallsSlot>& slot,
                                                      const std::shared_ptr<core::DMFamily>& dm,
                                                      CallsOptions o);

}  // namespace quiv::families
