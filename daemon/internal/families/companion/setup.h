// The daemon's Companion link: the session memory as the link's credentials, the endpoint resolver
// over the account service, and the family built into the Node.
#pragma once

#include <memory>
#include <string>

#include "internal/core/droplet.h"

namespace quiv::apivell {
class Client;
}
namespace quiv::session {
class Memory;
}

namespace quiv::rader {

struct CompanionSetup {
  std::shared_ptr<session::Memory> memory;
  std::shared_ptr<apivell::Client> api;
  std::string droplet_override;  // the test build's --droplet-url
  std::string cloud_endpoint;    // the cloud Companion (wss), empty: none
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<clock::Executor> executor;
  std::function<void(const std::string& reason)> on_wipe;
  std::function<std::string(const std::string&)> mint;  // the pictures engine's, when there is one
};

base::Result<std::shared_ptr<core::DropletFamily>> EnableCompanion(const std::shared_ptr<core::Node>& node,
                                                                   CompanionSetup s);

}  // namespace quiv::rader
