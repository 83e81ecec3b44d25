/*
 * Builds the Droplet family into the node from the parts the kit holds. SetUpCompanion lays those
 * parts out as a CompanionSetup, EnableCompanion turns them into the family's options, and the
 * family that comes back is kept on the kit. The link reads its credentials through an adapter
 * over the session memory, and its endpoint and context blob through callbacks on the account
 * client.
 */
#include "internal/families/companion/setup.h"

#include "internal/apivell/apivell.h"
#include "internal/core/node.h"
#include "internal/session/memory.h"

namespace quiv::families {

namespace {

// The link's credentials are the session memory's. A refusal names the generation of the session the
// link dialled with, so that a refusal of an older session never ends a newer one.
class MemoryAuth : public gateway::Auth {
 public:
  explicit MemoryAuth(std::shared_ptr<session::Memory> m) : m_(std::move(m)) {}
  std::optional<gateway::Creds> GetCreds() override {
    // The generation is read before the credentials. If the session is replaced between the two
    // reads, the older number is stored and a later refusal names the older session; the other
    // order could pair an old token with the new generation.
    std::uint64_t gen = m_->Generation();
    auto c = m_->GetCreds();
    if (!c) return std::nullopt;
    gen_.store(gen);
    return gateway::Creds{c->token, c->user_id};
  }
  void Expired() override { m_->Expired(gen_.load()); }
  base::Status Refresh(const base::Context& ctx) override { return m_->Refresh(ctx); }

 private:
  std::shared_ptr<session::Memory> m_;
  // Stays 0 until GetCreds first succeeds; a call that finds no credentials leaves the last value
  // in place.
  std::atomic<std::uint64_t> gen_{0};
};

}  // namespace

base::Result<std::shared_ptr<families::DropletFamily>> EnableCompanion(
    const std::shared_ptr<core::Node>& node, CompanionSetup s) {
  families::DropletOptions o;
  o.auth = std::make_shared<MemoryAuth>(s.memory);
  // The callbacks capture this shared pointer by value, so they stay usable after s is gone.
  auto api = s.api;
  o.resolver = families::MakeResolver(
      s.droplet_override,
      [api](const base::Context& ctx, const std::string& token, const std::string& user)
          -> base::Result<apivell::DropletStatus> { return api->GetDropletStatus(ctx, token, user); },
      s.cloud_endpoint);
  o.context_blob = [api](const base::Context& ctx, const gateway::Creds& c) -> base::Result<std::string> {
    auto uc = api->GetUserContext(ctx, c.token);
    if (!uc) return tl::unexpected(uc.error());
    return uc->blob;
  };
  o.log = s.log;
  o.executor = s.executor;
  o.on_wipe = s.on_wipe;
  o.mint = s.mint;
  o.opener = s.opener;
  o.links = s.links;
  o.video_thumbs = s.video_thumbs;
  return families::EnableDroplet(node, std::move(o));
}

base::Status SetUpCompanion(Kit& kit) {
  // The fields are filled by position, so this list must follow the order in CompanionSetup. Two
  // neighbouring strings, the override and the cloud endpoint, would swap without a compile error.
  auto companion =
      EnableCompanion(kit.node, CompanionSetup{kit.memory, kit.api, kit.droplet_override, kit.cloud_companion,
                                               kit.log, kit.executor, kit.wipe_key, kit.mint, kit.opener,
                                               kit.links, kit.picture_hosts.video_thumbs});
  if (!companion) return base::Fail(companion.error());
  kit.companion = *companion;
  return {};
}

}  // namespace quiv::families
