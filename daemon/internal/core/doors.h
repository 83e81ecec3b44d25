// The narrow doors through which the Node reaches services of other subsystems. The daemon's entry
// fills each with an adapter over the real service, so the Node's package depends on none of them;
// tests give recording fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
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
inline base::Error MakeSignInFault(SignInFault f) {
  std::string text = f.reason + ": " + f.message;
  return base::Error::WithPayload(std::move(text), std::move(f));
}
inline const SignInFault* AsSignInFault(const base::Error& e) { return e.As<SignInFault>(); }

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

// One laptop tool call as the Companion link received it.
struct ToolCall {
  std::string call_id, tool;
  std::string args;  // raw JSON
  std::string turn_id, turn_origin, origin_device, target_device;
  bool tainted = false;
  std::optional<bool> requested;
};

// Where the Companion link delivers laptop tool calls (the Node's tool proxy).
class ToolSink {
 public:
  virtual ~ToolSink() = default;
  // Returns at once; the call runs to its answer elsewhere.
  virtual void Deliver(const ToolCall& call) = 0;
  // The link went away: what runs stops, the hands stay unpaused.
  virtual void LinkDown() = 0;
  // A Companion turn has ended; work tied to it may end too.
  virtual void TurnEnded(const std::string& /*turn_id*/) {}
};

// The Companion link's tool sink, made by the entry before either side: empty until the hands are
// enabled, so calls that come before are dropped without an answer.
class ToolProxy : public ToolSink {
 public:
  void Deliver(const ToolCall& call) override {
    if (auto s = Get()) s->Deliver(call);
  }
  void LinkDown() override {
    if (auto s = Get()) s->LinkDown();
  }
  void TurnEnded(const std::string& turn_id) override {
    if (auto s = Get()) s->TurnEnded(turn_id);
  }
  std::shared_ptr<ToolSink> Get() const {
    std::shared_lock<std::shared_mutex> l(mu_);
    return sink_.lock();
  }
  void Set(std::weak_ptr<ToolSink> sink) {
    std::unique_lock<std::shared_mutex> l(mu_);
    sink_ = std::move(sink);
  }

 private:
  mutable std::shared_mutex mu_;
  // Weak: the Node owns the family behind it, and the road that holds this proxy is the family's.
  std::weak_ptr<ToolSink> sink_;
};

inline constexpr const char* kErrLinkNotUp = "gateway: the encrypted link is not up";
inline constexpr const char* kErrNotOwned = "gateway: that call is not this node's";

// What the hands need of the Companion link: whether it is encrypted, the turn under way, its abort,
// and the road back for a tool call's answer. The link takes the tool sink and reads the hands'
// capability words through caps.
class ToolRoad {
 public:
  virtual ~ToolRoad() = default;
  virtual bool Secure() = 0;
  virtual std::string ActiveTurn() = 0;
  virtual base::Status Abort(const std::string& turn_id) = 0;
  // data: raw JSON, or nullopt for none.
  virtual base::Status SendToolResult(const std::string& call_id, const std::string& status,
                                      const std::string& reason, const std::optional<std::string>& data) = 0;
  virtual void TakeSink(std::shared_ptr<ToolSink> sink, std::function<std::string()> caps) = 0;
  // Whether an answer to the call could still be delivered; a road that keeps no list owns them all.
  virtual bool Owns(const std::string& /*call_id*/) { return true; }
};

// The road while this build has no Companion link: never connected, so no call arrives and none
// could be answered.
class NeverConnectedRoad : public ToolRoad {
 public:
  bool Secure() override { return false; }
  std::string ActiveTurn() override { return ""; }
  base::Status Abort(const std::string&) override { return {}; }
  base::Status SendToolResult(const std::string&, const std::string&, const std::string&,
                              const std::optional<std::string>&) override {
    return base::Fail(kErrLinkNotUp);
  }
  void TakeSink(std::shared_ptr<ToolSink>, std::function<std::string()>) override {}
};

}  // namespace quiv::core
