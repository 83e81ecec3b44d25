/*
 * Builds the local API's refusals and carries them through base::Error to the place where they are
 * written out. The Make functions fill a record, ToBase tucks it into a base::Error as payload,
 * and the functions returning tl::unexpected hand that on as a failed result. AsError takes the
 * way back, finding the payload again and normalising it.
 */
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
  // Copied before the move on the next line; the other order would read the reason out of a
  // moved-from Problem.
  e.message = problem.reason;
  e.problem = std::move(problem);
  return tl::unexpected<base::Error>(e.ToBase());
}

tl::unexpected<base::Error> InvalidParams(std::string_view text) {
  return tl::unexpected<base::Error>(MakeInvalidParams(text).ToBase());
}

base::Error InvalidParamsError(std::string_view text) { return MakeInvalidParams(text).ToBase(); }

Error AsError(const base::Error& e) {
  const Error internal{kInternalError, "internal error", std::nullopt};
  const Error* r = e.As<Error>();
  if (!r) return internal;
  // A copy, because the record found belongs to the const e.
  Error out = *r;
  switch (out.code) {
    case kAppError:
      // A -32000 error without a Problem would not conform; it is a fault of its maker.
      if (!out.problem) return internal;
      // A hand-built record with message "whatever" and reason "busy" leaves here with "busy" as
      // its message.
      out.message = out.problem->reason;
      return out;
    case kParseError:
    case kInvalidRequest:
    case kMethodNotFound:
    case kInvalidParams:
    case kInternalError:
      out.problem.reset();  // only the application code carries a Problem
      return out;
    default:
      return internal;  // a code the local API does not have
  }
}

}  // namespace quiv::rpc
