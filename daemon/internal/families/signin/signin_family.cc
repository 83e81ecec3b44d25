/*
 * Serves the account and session methods of the local API. The auth methods go to the sign-in
 * service and turn its refusals into API errors through AuthErr, while the session methods read
 * the Node's session hooks. Node transitions that a call causes are queued with Call::After, so
 * the reply goes out before the event. The Node is held weakly, and each use has to lock it first.
 */
#include "internal/families/signin/signin_family.h"

#include "internal/core/node.h"

namespace quiv::families {

namespace {

using rpc::Call;
namespace m = nodeapi::method;

tl::unexpected<base::Error> Stopping() { return rpc::Fail("internal", "the node is stopping"); }

}  // namespace

SignInFamily::SignInFamily(std::weak_ptr<Node> node, std::shared_ptr<SignInService> svc, bool test_build)
    : node_(std::move(node)), svc_(std::move(svc)), test_build_(test_build) {}

base::Error SignInFamily::AuthErr(const base::Error& e) {
  // Only reason, message and retryable reach a reply: the args (a masked e-mail) go out only in the
  // auth.changed event of a background flow.
  if (const SignInFault* f = AsSignInFault(e))
    return rpc::MakeFail(f->reason, f->message, f->retryable).ToBase();
  // The original text is withheld, as an unexpected error may hold details such as a URL with a
  // key.
  return rpc::MakeFail("internal", "internal error").ToBase();
}

void SignInFamily::Bind(Binder& b) {
  // weak_from_this gives an empty pointer unless a shared_ptr already owns the family, so Bind
  // cannot be called from the constructor.
  auto self = weak_from_this();
  b.Bind<m::AuthPhoneStart>(self, &SignInFamily::AuthPhoneStart);
  b.Bind<m::AuthPhoneVerify>(self, &SignInFamily::AuthPhoneVerify);
  b.Bind<m::AuthGoogleStart>(self, &SignInFamily::AuthGoogleStart);
  b.Bind<m::AuthCancel>(self, &SignInFamily::AuthCancel);
  b.Bind<m::AuthSignOut>(self, &SignInFamily::AuthSignOut);
  b.Bind<m::SessionGet>(self, &SignInFamily::SessionGet);
  b.Bind<m::SessionRefresh>(self, &SignInFamily::SessionRefresh);

  // In a test build the name is left unbound here, free for the rig's own handler.
  if (!test_build_) {
    b.Bind<m::DiagSim>([](Call&, nodeapi::DiagSimParams&) -> Out<m::DiagSim> {
      return rpc::Fail("invalid_state", "diag.sim exists only in a test build");
    });
  }
}

Out<m::AuthPhoneStart> SignInFamily::AuthPhoneStart(Call& c, nodeapi::AuthPhoneStartParams& p) {
  auto r = svc_->PhoneStart(c.Ctx(), p.phone_number);
  if (!r) return tl::unexpected(AuthErr(r.error()));
  nodeapi::AuthPhoneStartResult out;
  out.flow_id = nodeapi::ID(r->flow_id);
  out.expires_in_s = r->expires_in_s;
  out.code_length = r->code_length;
  return out;
}

Out<m::AuthPhoneVerify> SignInFamily::AuthPhoneVerify(Call& c, nodeapi::AuthPhoneVerifyParams& p) {
  auto r = svc_->PhoneVerify(c.Ctx(), p.flow_id, p.code);
  if (!r) return tl::unexpected(AuthErr(r.error()));
  // The signed_in event follows the reply.
  if (r->after_reply) c.After(r->after_reply);
  nodeapi::AuthPhoneVerifyResult out;
  out.atom = nodeapi::Atom{r->atom_id, r->name, r->avatar_url};
  out.new_sanctuary = r->new_sanctuary;
  return out;
}

Out<m::AuthGoogleStart> SignInFamily::AuthGoogleStart(Call& c, nodeapi::AuthGoogleStartParams& p) {
  // An absent signin_only counts as false.
  auto r = svc_->GoogleStart(c.Ctx(), p.signin_only.value_or(false));
  if (!r) return tl::unexpected(AuthErr(r.error()));
  nodeapi::AuthGoogleStartResult out;
  out.flow_id = nodeapi::ID(r->flow_id);
  out.opened_browser = r->opened;
  // The url field is left out of the reply when the service gives none, instead of being sent as
  // an empty string.
  if (!r->url.empty()) out.url = r->url;
  return out;
}

// The entry's service falls back to the hand-off for a flow the sign-in service does not know.
Out<m::AuthCancel> SignInFamily::AuthCancel(Call&, nodeapi::AuthCancelParams& p) {
  if (auto st = svc_->Cancel(p.flow_id); !st) return tl::unexpected(AuthErr(st.error()));
  return nodeapi::AuthCancelResult{};
}

Out<m::AuthSignOut> SignInFamily::AuthSignOut(Call& c, nodeapi::AuthSignOutParams&) {
  // The service is asked while the session is still held; the Node's own sign-out, which takes the
  // session, waits until after the reply.
  bool ended = svc_->SignOut(c.Ctx());
  // Queued whatever the service answered, so the Node signs out even when ended is false.
  c.After([weak = node_] {
    if (auto n = weak.lock()) n->SignOut();
  });
  return nodeapi::AuthSignOutResult{ended};
}

Out<m::SessionGet> SignInFamily::SessionGet(Call&, nodeapi::SessionGetParams&) {
  auto n = node_.lock();
  if (!n) return Stopping();
  const SessionHooks& h = n->Session();
  // A missing hook and a hook that returns nothing both end as not_signed_in.
  std::optional<nodeapi::Session> info = h.info ? h.info(n->DeviceID()) : std::nullopt;
  if (!info) return rpc::Fail("not_signed_in", "not signed in");
  return *info;
}

Out<m::SessionRefresh> SignInFamily::SessionRefresh(Call& c, nodeapi::SessionRefreshParams&) {
  // The lock is kept for the whole method, because h refers to hooks that belong to the Node.
  auto n = node_.lock();
  if (!n) return Stopping();
  const SessionHooks& h = n->Session();
  if (!h.refresh) return rpc::Fail("not_signed_in", "not signed in");
  // The refresh gets at most 30 seconds, within the call's own context.
  auto ctx = base::Context::WithTimeout(c.Ctx(), std::chrono::seconds(30));
  // The session this refresh is about: a sign-in meanwhile is not ended by its refusal.
  std::optional<std::uint64_t> gen;
  // Has to be read before the refresh: if it is 3 here and a sign-in meanwhile makes it 4,
  // SessionExpired(3) is dropped and the new session stays.
  if (h.generation) gen = h.generation();
  switch (h.refresh(ctx)) {
    case Refreshed::kExpired:
      // The Node expires the session only after the error reply; the lambda holds it weakly, as it
      // may be gone by then.
      c.After([weak = node_, gen] {
        if (auto n = weak.lock()) n->SessionExpired(gen);
      });
      return rpc::Fail("session_expired", "the session ended");
    case Refreshed::kSignedOut:
      return rpc::Fail("not_signed_in", "not signed in");
    // Only this failure is marked retryable, and it leaves the sign-in state alone.
    case Refreshed::kFailed:
      return rpc::Fail("offline", "can't reach Quivlets", true);
    case Refreshed::kOk:
      break;
  }
  // Read again after the refresh, so the reply shows the session as it is now; a sign-out during
  // the refresh leaves nothing to show and gives not_signed_in.
  std::optional<nodeapi::Session> info = h.info ? h.info(n->DeviceID()) : std::nullopt;
  if (!info) return rpc::Fail("not_signed_in", "not signed in");
  return *info;
}

}  // namespace quiv::families
