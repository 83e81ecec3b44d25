// The Node's view of the sign-in service, and the sign-in service's view of the Node: the two
// adapters through which neither package depends on the other.
#pragma once

#include <functional>
#include <memory>

#include "internal/auth/auth.h"
#include "internal/core/doors.h"
#include "internal/core/node.h"

namespace quiv::families {

class AuthAdapter : public core::SignInService {
 public:
  // handoff_cancel: the flows the sign-in service does not know may be the hand-off's.
  explicit AuthAdapter(std::shared_ptr<auth::Service> svc,
                       std::function<base::Status(const std::string&)> handoff_cancel = nullptr)
      : svc_(std::move(svc)), handoff_cancel_(std::move(handoff_cancel)) {}
  base::Result<PhoneStarted> PhoneStart(const base::Context& ctx, const std::string& phone) override;
  base::Result<PhoneVerified> PhoneVerify(const base::Context& ctx, const std::string& flow_id,
                                          const std::string& code) override;
  base::Result<GoogleStarted> GoogleStart(const base::Context& ctx, bool signin_only) override;
  base::Status Cancel(const std::string& flow_id) override;
  bool SignOut(const base::Context& ctx) override;

  // The sign-in service's error as the Node's sign-in fault; other errors unchanged.
  static base::Error Fault(const base::Error& e);

 private:
  std::shared_ptr<auth::Service> svc_;
  std::function<base::Status(const std::string&)> handoff_cancel_;
};

// The sign-in service's Sink: every outcome of a background flow becomes a Node transition.
class NodeSink : public auth::Sink, public auth::LandingSink {
 public:
  explicit NodeSink(std::weak_ptr<core::Node> node) : node_(std::move(node)) {}
  void Failed(const std::string& flow_id, const nodeapi::Problem& problem) override;
  void SignedIn(const auth::Atom& atom, const std::string& flow_id, std::uint64_t generation) override;
  void SignedOut() override {}
  void SignedInLanding(const auth::Atom& atom, const std::string& flow_id, std::uint64_t generation,
                       const std::string& name, const std::string& masked_email, bool confirmed) override;

 private:
  std::weak_ptr<core::Node> node_;
};

}  // namespace quiv::families
