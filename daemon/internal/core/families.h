// The narrow doors through which the Node reaches services of other subsystems. The daemon's entry
// fills each with an adapter over the real service, so the Node's package depends on none of them;
// tests give recording fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quiv::core {

// A refusal of the sign-in service (reason, message, retryable, args), carried as the payload of
// its error so that the family answers it as the service meant.
struct SignInFault {
  std::string reason;
  std::string message;
  bool retryable = false;
  std::map<std::string, std::string> args;
};
base::Error MakeSignInFault(SignInFault f);
const SignInFault* AsSignInFault(const base::Error& e);

// The sign-in service, as the sign-in family calls it.
class SignInService {
 public:
  virtual ~SignInService() = default;
  struct PhoneStarted {
    std::string flow_id;
    std::int64_t expires_in_s = 0;
    int code_length = 6;
  };
  struct PhoneVerified {
    std::string atom_id, name;
    std::optional<std::string> avatar_url;
    bool new_sanctuary = false;
    std::function<void()> after_reply;  // tells the Node; run after the reply went out
  };
  struct GoogleStarted {
    std::string flow_id;
    bool opened = false;
    std::string url;
  };
  virtual base::Result<PhoneStarted> PhoneStart(const base::Context& ctx, const std::string& phone) = 0;
  virtual base::Result<PhoneVerified> PhoneVerify(const base::Context& ctx, const std::string& flow_id,
                                                  const std::string& code) = 0;
  virtual base::Result<GoogleStarted> GoogleStart(const base::Context& ctx, bool signin_only) = 0;
  virtual base::Status Cancel(const std::string& flow_id) = 0;
  // Whether the server ended the session; never fails.
  virtual bool SignOut(const base::Context& ctx) = 0;
};

}  // namespace quiv::core
