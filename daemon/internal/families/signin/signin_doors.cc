/*
 * Translates between the sign-in service and the Node in both directions. AuthAdapter passes the
 * Node's calls to the service and recasts its results and errors in the Node's types. NodeSink
 * carries the outcomes of flows back as Node transitions, holds the Node weakly, and drops an
 * outcome when the Node is gone.
 */
#include "internal/families/signin/signin_doors.h"

namespace quiv::families {

// Unlike the reply path, the fault keeps its args here; an error that is not a sign-in error
// passes through unchanged.
base::Error AuthAdapter::Fault(const base::Error& e) {
  if (const auto* s = apivell::AsSignInError(e))
    return core::MakeSignInFault(core::SignInFault{s->reason, s->message, s->retryable, s->args});
  return e;
}

base::Result<core::SignInService::PhoneStarted> AuthAdapter::PhoneStart(const base::Context& ctx,
                                                                        const std::string& phone) {
  auto r = svc_->PhoneStart(ctx, phone);
  if (!r) return base::Fail(Fault(r.error()));
  return PhoneStarted{r->flow_id, r->expires_in_s, r->code_length};
}

base::Result<core::SignInService::PhoneVerified> AuthAdapter::PhoneVerify(const base::Context& ctx,
                                                                          const std::string& flow_id,
                                                                          const std::string& code) {
  auto r = svc_->PhoneVerify(ctx, flow_id, code);
  if (!r) return base::Fail(Fault(r.error()));
  // after_reply is handed on without being run, because the caller has to send its reply first.
  return PhoneVerified{r->atom.id, r->atom.name, r->atom.avatar_url, r->auto_recovered, r->after_reply};
}

base::Result<core::SignInService::GoogleStarted> AuthAdapter::GoogleStart(const base::Context& ctx,
                                                                          bool signin_only) {
  auto r = svc_->GoogleStartWith(ctx, signin_only);
  if (!r) return base::Fail(Fault(r.error()));
  return GoogleStarted{r->flow_id, r->opened, r->url};
}

base::Status AuthAdapter::Cancel(const std::string& flow_id) {
  auto st = svc_->Cancel(flow_id);
  if (st) return {};
  base::Error fault = Fault(st.error());
  const core::SignInFault* f = core::AsSignInFault(fault);
  // The hand-off is tried only for flow_not_found; another reason, an error that is no fault, or a
  // missing hand-off callback ends the cancel here.
  if (!handoff_cancel_ || !f || f->reason != "flow_not_found") return base::Fail(fault);
  auto hs = handoff_cancel_(flow_id);
  if (hs) return {};
  // A flow neither service knows is answered as the sign-in service's own: the hand-off is only
  // where an unknown id is looked for next.
  const core::SignInFault* h = core::AsSignInFault(hs.error());
  if (h && h->reason == "flow_not_found") return base::Fail(fault);
  // The hand-off knew the flow but could not cancel it, so its own failure is the answer.
  return hs;
}

bool AuthAdapter::SignOut(const base::Context& ctx) { return svc_->SignOut(ctx); }

void NodeSink::Failed(const std::string& flow_id, const nodeapi::Problem& problem) {
  auto n = node_.lock();
  if (!n) return;
  rpc::Problem p;
  // Copied field by field, since the service's problem and the Node's are different types.
  p.reason = problem.reason.str();
  p.message = problem.message;
  p.retryable = problem.retryable;
  p.args = problem.args;
  n->FailSignIn(flow_id, p);
}

// The generation goes along so that the Node can drop a report about a session that has since been
// replaced or signed out.
void NodeSink::SignedIn(const auth::Atom& atom, const std::string& flow_id, std::uint64_t generation) {
  if (auto n = node_.lock())
    n->SignInWith(core::Atom{atom.id, atom.name, atom.avatar_url}, flow_id, std::nullopt, generation);
}

// Works as SignedIn does, but with a Landing in place of nullopt; the unnamed last argument is
// ignored and the Landing is given false.
void NodeSink::SignedInLanding(const auth::Atom& atom, const std::string& flow_id, std::uint64_t generation,
                               const std::string& name, const std::string& masked_email, bool) {
  // The user confirms a landing here, whatever the service said.
  if (auto n = node_.lock())
    n->SignInWith(core::Atom{atom.id, atom.name, atom.avatar_url}, flow_id,
                  core::Landing{name, masked_email, false}, generation);
}

}  // namespace quiv::families
