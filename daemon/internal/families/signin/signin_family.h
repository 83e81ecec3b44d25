// The sign-in family: the local API's account door over the sign-in service (Google in the user's
// browser, phone codes, cancel, sign-out) and the session methods over the session memory.
#pragma once

#include <memory>

#include "internal/core/doors.h"
#include "internal/core/module.h"

namespace quiv::families {

class SignInFamily : public Module, public std::enable_shared_from_this<SignInFamily> {
 public:
  // test_build: the test rig serves diag.sim; otherwise this family refuses it.
  SignInFamily(std::weak_ptr<Node> node, std::shared_ptr<SignInService> svc, bool test_build);
  void Bind(Binder& b) override;

  // The sign-in service's refusal as the local API's error; anything else is internal.
  static base::Error AuthErr(const base::Error& e);

 private:
  Out<nodeapi::method::AuthPhoneStart> AuthPhoneStart(rpc::Call& c, nodeapi::AuthPhoneStartParams& p);
  Out<nodeapi::method::AuthPhoneVerify> AuthPhoneVerify(rpc::Call& c, nodeapi::AuthPhoneVerifyParams& p);
  Out<nodeapi::method::AuthGoogleStart> AuthGoogleStart(rpc::Call& c, nodeapi::AuthGoogleStartParams& p);
  Out<nodeapi::method::AuthCancel> AuthCancel(rpc::Call& c, nodeapi::AuthCancelParams& p);
  Out<nodeapi::method::AuthSignOut> AuthSignOut(rpc::Call& c, nodeapi::AuthSignOutParams& p);
  Out<nodeapi::method::SessionGet> SessionGet(rpc::Call& c, nodeapi::SessionGetParams& p);
  Out<nodeapi::method::SessionRefresh> SessionRefresh(rpc::Call& c, nodeapi::SessionRefreshParams& p);

  std::weak_ptr<Node> node_;
  std::shared_ptr<SignInService> svc_;
  bool test_build_;
};

}  // namespace quiv::families
