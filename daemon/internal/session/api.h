// What the session needs of the account REST API: refreshing a token, ending one, and a cheap
// authenticated probe. The daemon's entry adapts the cloud REST client to this; until one exists the
// session runs over NoRest, which answers every call as unreachable, so a stored session is kept and
// never ended by mistake.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quiv::session {

// The REST client's distinguished errors, as the session recognises them. An adapter over the real
// client marks its errors with these (base::Error::Mark), so callers compare through any wrapping.
inline const base::Error kErrSessionExpired = base::Error::Sentinel("apivell: session expired");
inline const base::Error kErrUnauthorized = base::Error::Sentinel("apivell: unauthorized");
inline const base::Error kErrUnreachable = base::Error::Sentinel("apivell: unreachable");

class Api {
 public:
  virtual ~Api() = default;
  // POST /auth/refresh-token with the old token as bearer: the new token, kErrSessionExpired when the
  // server refused the session, kErrUnreachable (wrapped) for 429, 5xx and network failures.
  virtual base::Result<std::string> Refresh(const base::Context& ctx, const std::string& token) = 0;
  // POST /auth/logout: whether the cloud ended the session.
  virtual base::Result<bool> Logout(const base::Context& ctx, const std::string& token) = 0;
  // GET /api/wallet/allowance: kErrUnauthorized for 401, kErrSessionExpired for 403, kErrUnreachable
  // (wrapped) for 429, 5xx and network failures, no error otherwise.
  virtual base::Status Probe(const base::Context& ctx, const std::string& token) = 0;
};

// The REST API of a build without a REST client: every call is unreachable.
class NoRest : public Api {
 public:
  base::Result<std::string> Refresh(const base::Context&, const std::string&) override {
    return base::Fail(Unreachable());
  }
  base::Result<bool> Logout(const base::Context&, const std::string&) override {
    return base::Fail(Unreachable());
  }
  base::Status Probe(const base::Context&, const std::string&) override { return base::Fail(Unreachable()); }

 private:
  static base::Error Unreachable() {
    return base::Error("apivell: unreachable: no REST client in this build").Mark(kErrUnreachable);
  }
};

}  // namespace quiv::session
