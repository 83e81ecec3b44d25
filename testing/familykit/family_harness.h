// One harness for the tests of the Node and its families: a call made as the local server makes it
// (the gate, the handler the binder registered, the reply read, the result checked against the
// contract's schema, then what follows the reply), over the recording wire that keeps the events.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/core/node.h"
#include "internal/core/node_testkit.h"
#include "internal/rpc/error.h"

namespace quiv::familykit {

// A call's answer: the result, or the error as the client reads it.
struct Answer {
  bool ok = false;
  nlohmann::json result;
  std::string text;  // the result as it went out
  rpc::Error error;
  // The problem's reason; empty without one.
  std::string Reason() const;
  // "ok", the invalid-params text, or "reason: message".
  std::string Why() const;
  // The result's text, or the error as "code message | reason message retryable retry".
  std::string Shown() const;
};

// How the harness makes a call.
struct CallOptions {
  std::string kind = "face";
  bool peer_verified = true;
  bool gate = true;          // through the Node's gate first
  bool check_schema = true;  // a result must pass the contract's schema
  bool run_after = true;     // what follows the reply runs once it is read
};

class FamilyHarness {
 public:
  using Options = CallOptions;

  FamilyHarness(std::shared_ptr<core::Node> node, std::shared_ptr<core::RecordingWire> wire)
      : node_(std::move(node)), wire_(std::move(wire)) {}

  Answer Call(const std::string& method, const std::string& params, const Options& o) const;
  Answer Call(const std::string& method, const std::string& params) const {
    return Call(method, params, Options{});
  }
  Answer Call(const std::string& method, const nlohmann::json& params, const Options& o = {}) const {
    return Call(method, params.dump(), o);
  }
  // `then` runs on the call once its reply (a result or the handler's refusal) is read, in place of
  // what follows the reply.
  Answer Call(const std::string& method, const std::string& params, const Options& o,
              const std::function<void(rpc::Call&)>& then) const;

  const std::shared_ptr<core::RecordingWire>& Wire() const { return wire_; }

 private:
  std::shared_ptr<core::Node> node_;
  std::shared_ptr<core::RecordingWire> wire_;
};

}  // namespace quiv::familykit
