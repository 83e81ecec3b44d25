/*
 * Adds the sign-in family to the Node, with an adapter that can pass a cancel on to the hand-off.
 */
#include "internal/families/signin/setup.h"

#include "internal/core/node.h"
#include "internal/families/signin/signin_doors.h"
#include "internal/families/signin/signin_family.h"
#include "internal/handoff/handoff.h"

namespace quiv::families {

base::Status SetUpSignIn(Kit& kit) {
  auto handoff = kit.handoff;
  auto handoff_cancel = [handoff](const std::string& flow_id) -> base::Status {
    auto st = handoff->Cancel(base::Context::Background(), flow_id);
    if (st) return {};
    // The hand-off's failure is recast as a sign-in fault, because AuthAdapter::Cancel looks for
    // the reason flow_not_found in that form; its args stay empty.
    if (const handoff::Failure* f = handoff::AsFailure(st.error()))
      return base::Fail(core::MakeSignInFault({f->reason, f->message, f->retryable, {}}));
    return base::Fail(st.error());
  };
  kit.node->AddModule(std::make_shared<SignInFamily>(
      kit.node, std::make_shared<AuthAdapter>(kit.signin, handoff_cancel), kit.test_build));
  return {};
}

}  // namespace quiv::families
