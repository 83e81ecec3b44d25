/*
 * Packs a sign-in refusal into an error and reads it back, and forwards tool calls to a weakly
 * held sink. Get turns the weak reference into a strong one under the shared lock, so the sink
 * runs outside the lock and lives through the call.
 */
#include "internal/core/doors.h"

namespace quiv::core {

base::Error MakeSignInFault(SignInFault f) {
  std::string text = f.reason + ": " + f.message;
  return base::Error::WithPayload(std::move(text), std::move(f));
}

const SignInFault* AsSignInFault(const base::Error& e) { return e.As<SignInFault>(); }

void ToolProxy::Deliver(const ToolCall& call) {
  if (auto s = Get()) s->Deliver(call);
}

void ToolProxy::LinkDown() {
  if (auto s = Get()) s->LinkDown();
}

void ToolProxy::TurnEnded(const std::string& turn_id) {
  if (auto s = Get()) s->TurnEnded(turn_id);
}

std::shared_ptr<ToolSink> ToolProxy::Get() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return sink_.lock();
}

void ToolProxy::Set(std::weak_ptr<ToolSink> sink) {
  std::unique_lock<std::shared_mutex> l(mu_);
  sink_ = std::move(sink);
}

}  // namespace quiv::core
