// The daemon's Companion link: the session memory as the link's credentials, the endpoint resolver
// over the account service, and the family built into the Node.
#pragma once

#include <memory>
#include <string>

#include "internal/families/companion/companion_family.h"
#include "internal/families/kit.h"

namespace quiv::apivell {
class Client;
}
namespace quiv::session {
class Memory;
}

namespace quiv::families {

struct CompanionSetup {
  std::shared_ptr<session::Memory> memory;
  std::shared_ptr<apivell::Client> api;
  std::string droplet_override;  // the test build's --droplet-url
  std::string cloud_endpoint;    // the cloud Companion (wss), empty: none
  std::shared_ptr<logring::Logger> log;
  std::shared_ptr<clock::Executor> executor;
  std::function<void(const std::string& reason)> on_wipe;
  std::function<std::string(const std::string&)> mint;  // the pictures engine's, when there is one
  std::shared_ptr<acthand::FileOpener> opener;          // what a card's link opens with
  std::shared_ptr<core::LinkProxy> links;               // the presence controller's view of the links
  std::string video_thumbs = "i.ytimg.com";             // the thumbnail host the cards name
};

base::Result<std::shared_ptr<families::DropletFamily>> EnableCompanion(
    const std::shared_ptr<core::Node>& node, CompanionSetup s);

// The Companion family's setup: the link built now (started once the server serves) over the session
// and the account service, with the pictures engine's refs and the key wipe it may order.
base::Status SetUpCompanion(Kit& kit);

}  // namespace quiv::families
