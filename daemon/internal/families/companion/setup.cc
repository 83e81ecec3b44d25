#include "companion.h"

#include "internal/apivell/apivell.h"
#include "internal/core/node.h"
#include "internal/session/memory.h"

namespace quiv::rader {

namespace {

// The link's credentials are the session memory's. A refusal names the generation of the session the
// link dialled with, so that a refusal of an older session never ends a newer one.
class MemoryAuth : public gateway::Auth {
 public:
  explicit MemoryAuth(std::shared_ptr<session::Memory> m) : m_(std::move(m)) {}
  std::optional<gateway::Creds> GetCreds() override {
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
  std::atomic<std::uint64_t> gen_{0};
};

}  // namespace

base::Result<std::shared_ptr<core::DropletFamily>> EnableCompanion(const std::shared_ptr<core::Node>& node,
                                                                   CompanionSetup s) {
  core::DropletOptions o;
  o.auth = std::make_shared<MemoryAuth>(s.memory);
  auto api = s.api;
  o.resolver = core::MakeResolver(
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
  return core::EnableDroplet(node, std::move(o));
}

}  // namespace quiv::rader
