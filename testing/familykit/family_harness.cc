/*
 * Runs a method's registered handler directly and turns the outcome into an Answer. The shorter
 * Call hands the longer one a callback that runs the functions the call has queued. A gate refusal
 * or an unregistered method returns before that callback; a result and a handler's refusal both
 * reach it.
 */
#include "testing/familykit/family_harness.h"

#include <gtest/gtest.h>

#include "pkg/nodeapi/validate.h"

namespace quiv::familykit {

std::string Answer::Reason() const { return error.problem ? error.problem->reason : ""; }

std::string Answer::Why() const {
  if (ok) return "ok";
  // Invalid params give the bare message, even with a problem attached.
  if (error.code == rpc::kInvalidParams) return error.message;
  return error.problem ? error.problem->reason + ": " + error.problem->message : error.message;
}

std::string Answer::Shown() const { return ok ? text : core::ShownError(error.ToBase()); }

Answer FamilyHarness::Call(const std::string& method, const std::string& params, const Options& o) const {
  return Call(method, params, o, [&o](rpc::Call& call) {
    if (o.run_after)
      for (auto& f : call.TakeAfter()) f();
  });
}

Answer FamilyHarness::Call(const std::string& method, const std::string& params, const Options& o,
                           const std::function<void(rpc::Call&)>& then) const {
  rpc::ClientInfo ci;
  ci.id = 1;
  ci.kind = o.kind;
  ci.peer_verified = o.peer_verified;
  rpc::Call call(rpc::Call::Context{}, method, params, ci);
  Answer a;
  if (o.gate && node_) {
    if (auto g = node_->Gate(call); !g) {
      a.error = rpc::AsError(g.error());
      return a;
    }
  }
  // Copied under the lock but run after its release: std::mutex is not recursive, so a handler
  // locking it again would deadlock.
  rpc::Handler handler;
  {
    std::lock_guard<std::mutex> l(wire_->mu);
    auto it = wire_->handlers.find(method);
    if (it != wire_->handlers.end()) handler = it->second;
  }
  if (!handler) {
    a.error.code = rpc::kMethodNotFound;
    return a;
  }
  auto r = handler(call);
  if (!r) {
    a.error = rpc::AsError(r.error());
    // A refusal is the call's reply as much as a result is: the server runs what follows it too.
    if (then) then(call);
    return a;
  }
  // A failed expectation here marks the test failed, yet the answer still returns with ok set.
  EXPECT_TRUE(r->AppendTo(a.text));
  a.ok = true;
  // Exceptions are off: malformed text yields a discarded value, not a throw.
  a.result = nlohmann::json::parse(a.text, nullptr, false);
  if (o.check_schema) {
    auto v = nodeapi::ValidateResult(method, a.text);
    EXPECT_TRUE(v) << method << ": " << v.error().Text() << "\n" << a.text;
  }
  if (then) then(call);
  return a;
}

}  // namespace quiv::familykit
