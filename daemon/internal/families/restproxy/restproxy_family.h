// The REST proxy's family: api.call and api.routes over the proxy, the learned ids forgotten at every
// sign-in and sign-out, and the feature "rooms". The family hands its proxy to the daemon's own rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/module.h"
#include "internal/restproxy/proxy.h"

namespace quiv::families {

// The proxy's errors in the local API's words, for the families that run its own rows: a parameter
// fault as invalid params, the refusals that say only that the server would not answer as api_error,
// an encrypted-link refusal as insecure_link, every other reason as it is, anything else internal.
base::Error RestFail(const base::Error& e);

class RestProxyFamily final : public core::Module {
 public:
  // after_reach: run after a successful circle.mute, circle.block or circle.unblock has been
  // answered (the direct-message engine re-reads who may reach the atom). May be empty.
  RestProxyFamily(std::shared_ptr<restproxy::Proxy> proxy, std::function<void()> after_reach);

  void Bind(core::Binder& b) override;
  void AddFeatures(std::vector<std::string>& features) override;
  void SignedIn(const core::SignInChange& change) override;
  void SignedOut(core::SignOutKind kind) override;

  const std::shared_ptr<restproxy::Proxy>& Proxy() const { return proxy_; }

 private:
  std::shared_ptr<restproxy::Proxy> proxy_;
  std::function<void()> after_reach_;
};

}  // namespace quiv::families
