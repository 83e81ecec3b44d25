// Making the REST proxy's family at start-up: the proxy over the session memory, the account API's
// address, the Companion link (its droplet address, whether it is encrypted, whether it is the
// shared cloud Companion, whether the droplet takes ids in headers), the pictures walk, the message
// engines' guards and the avatar processor.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/families/kit.h"
#include "internal/families/restproxy/restproxy_family.h"

namespace quiv::core {
class Node;
}
namespace quiv::session {
class Memory;
}
namespace quiv::gateway {
class Manager;
}
namespace quiv::pictures {
class Engine;
}
namespace quiv::dm {
class Engine;
}
namespace quiv::channels {
class Engine;
}
namespace quiv::logring {
class Logger;
}
namespace quiv::egress {
class HttpClient;
}

namespace quiv::families {

struct RestProxyDeps {
  std::shared_ptr<core::Node> node;
  std::shared_ptr<session::Memory> memory;
  std::string api_base;
  std::shared_ptr<gateway::Manager> companion;  // none: droplet rows answer no_companion
  std::shared_ptr<pictures::Engine> pictures;   // none: answers are not walked
  std::shared_ptr<dm::Engine> dm;               // the "chat" and "message" guards, reachability
  std::shared_ptr<channels::Engine> rooms;
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<egress::HttpClient> http;  // none: the shared outbound client
};

// Builds the proxy and adds its family to the Node; the family (and through it the proxy, for the
// daemon's own rows) is handed back for the families made after it.
base::Result<std::shared_ptr<RestProxyFamily>> SetupRestProxy(RestProxyDeps deps);

// The proxy after the engines its guards and walk read (the Companion link, the pictures, the
// message engines); the family is left in the kit for the families after it.
base::Status SetUpRestProxy(Kit& kit);

}  // namespace quiv::families
