// ServeAPI: the local method api.call over the proxy. It reads the call's four members strictly,
// sorts the caller's values into the route's path, query and body parameters, runs the route, and
// turns the outcome into the method's result or a local API error.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/restproxy/proxy.h"

namespace quiv::restproxy {

struct Served {
  int status = 200;
  std::string body;  // raw JSON; empty: none
};

// Errors are the local API's (rpc::InvalidParams, rpc::FailProblem).
base::Result<Served> ServeAPI(Proxy& proxy, const base::Context& ctx, std::string_view raw_params);

// The Problem reason an Error's reason is shown under.
std::string_view ProblemReason(std::string_view reason);

}  // namespace quiv::restproxy
