// The error value of the local API. Handlers and hooks return base::Error; one made by Fail,
// FailProblem or InvalidParams carries an rpc::Error inside it (through any wrapping), which the
// server writes as it is. Any other error that reaches the server becomes -32603 "internal error".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "internal/base/error.h"
#include "internal/rpc/problem.h"

namespace quiv::rpc {

// JSON-RPC error codes the daemon sends.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kAppError = -32000;

struct Error {
  int code = kInternalError;
  // For -32000 the reason word; otherwise a short fixed text ("invalid params: ...").
  std::string message;
  // Always set for -32000, never for the other codes.
  std::optional<Problem> problem;

  // The Problem's reason, ": " and its message when a Problem is set, else message.
  std::string Text() const;
  // As a base::Error whose text is Text() and which carries this record.
  base::Error ToBase() const;
};

// A refusal for a reason of the system's own: -32000, message = reason, Problem {reason, message,
// retryable}.
tl::unexpected<base::Error> Fail(std::string_view reason, std::string_view message, bool retryable = false);
// A refusal with a whole Problem (retry_after_ms, quota or args must travel).
tl::unexpected<base::Error> FailProblem(Problem problem);
// A parameter fault a handler found: -32602 "invalid params: " + text.
tl::unexpected<base::Error> InvalidParams(std::string_view text);

// The records themselves, for hooks and tests that build or compare them.
Error MakeFail(std::string_view reason, std::string_view message, bool retryable = false);
Error MakeInvalidParams(std::string_view text);
// That parameter fault as a plain error value, for code that hands errors on rather than returning them.
base::Error InvalidParamsError(std::string_view text);

// The rpc::Error inside e (through wrapping), made to conform: a -32000 error's message is its
// Problem's reason, the other codes carry no Problem. Anything else (no rpc::Error inside, -32000
// without a Problem, a code outside the API's six) is -32603 "internal error".
Error AsError(const base::Error& e);

}  // namespace quiv::rpc
