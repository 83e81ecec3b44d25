/*
 * Passes session calls on to the shared client with context and token unchanged, returning
 * successes as they come and sending failures through Mark first.
 */
#include "rest.h"

namespace quiv::rader {

base::Error ApivellRest::Mark(const base::Error& e) {
  base::Error out = e;
  // The checks are independent and read e, so an error matching two kinds gets both marks and one
  // matching none goes back unchanged.
  if (e.Is(apivell::kErrSessionExpired)) out = out.Mark(session::kErrSessionExpired);
  if (e.Is(apivell::kErrUnauthorized)) out = out.Mark(session::kErrUnauthorized);
  if (e.Is(apivell::kErrUnreachable)) out = out.Mark(session::kErrUnreachable);
  return out;
}

base::Result<std::string> ApivellRest::Refresh(const base::Context& ctx, const std::string& token) {
  auto r = client_->Refresh(ctx, token);
  if (!r) return base::Fail(Mark(r.error()));
  return r;
}

base::Result<bool> ApivellRest::Logout(const base::Context& ctx, const std::string& token) {
  auto r = client_->Logout(ctx, token);
  // Tests for an error, not the bool: a false answer is still a success and is returned unmarked.
  if (!r) return base::Fail(Mark(r.error()));
  return r;
}

base::Status ApivellRest::Probe(const base::Context& ctx, const std::string& token) {
  auto r = client_->Probe(ctx, token);
  if (!r) return base::Fail(Mark(r.error()));
  return {};
}

}  // namespace quiv::rader
