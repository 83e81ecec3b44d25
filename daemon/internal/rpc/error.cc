#include "internal/rpc/error.h"

namespace quiv::rpc {

std::string Error::Text() const {
  if (problem) return problem->reason + ": " + problem->message;
  return message;
}

base::Error Error::ToBase() const { return base::Error::WithPayload(Text(), *this); }

Error MakeFail(std::string_view reason, std::string_view message, bool retryable) {
  Error e;
  e.code = kAppError;
  e.message = std::string(reason);
  e.problem = Problem{std::string(reason), std::string(message), retryable, std::nullopt, std::nullopt, {}};
  return e;
}

Error MakeInvalidParams(std::string_view text) {
  Error e;
  e.code = kInvalidParams;
  e.message = "invalid params: " + std::string(text);
  return e;
}

tl::unexpected<base::Error> Fail(std::string_view reason, std::string_view message, bool retryable) {
  return tl::unexpected<base::Error>(MakeFail(reason, message, retryable).ToBase());
}

tl::unexpected<base::Error> FailProblem(Problem problem) {
  Error e;
  e.code = kAppError;
  e.message = problem.reason;
  e.problem = std::move(problem);
  return tl::unexpected<base::Error>(e.ToBase());
}

tl::unexpected<base::Error> InvalidParams(std::string_view text) {
  return tl::unexpected<base::Error>(MakeInvalidParams(text).ToBase());
}

Error AsError(const base::Error& e) {
  if (const Error* r = e.As<Error>()) {
    // A -32000 error without a Problem would not conform; it is a fault of its maker.
    if (r->code == kAppError && !r->problem) return Error{kInternalError, "internal error", std::nullopt};
    return *r;
  }
  return Error{kInternalError, "internal error", std::nullopt};
}

}  // namespace quiv::rpc
