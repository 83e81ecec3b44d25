// The sign-in family: the local API's account door over the sign-in service (Google in the user's
// browser, phone codes, cancel, sign-out) and the session methods over the session memory.
#pragma once

#include <memory>

#include "internal/core/doors.h"
#include "internal/core/module.h"

namespace quiv::families {

class SignInFamily : public Module {
 public:
  // test_build: the test rig serves diag.sim; otherwise this family refuses it.
  SignInFamily(std::weak_ptr<Node> node, std::shared_ptr<SignInService> svc, bool test_build);
  void Bind(Binder& b) override;

  // The sign-in service's refusal as the local API's error; anything else is internal.
  static base::Error AuthErr(const base::Error& e);

 private:
  std::weak_ptr<Node> node_;
  std::shared_ptr<SignInService> svc_;
  bool test_build_;
};

}  // namespace quiv::families
