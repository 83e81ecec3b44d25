// The phone's release of a draft: the signed "release" message is checked in a fixed order (strict
// decode, the signed action with its chip signature, the action gate, the nonce, then the draft and
// its digest), and the draft is carried out: a seat session started, a session stopped, Escape sent,
// or the text typed with Enter. Every outcome is audited and answered with a "wb.reply".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/consent/consent.h"
#include "internal/consent/consent_draft.h"

namespace quiv::consent {

struct ReleaseDeps {
  std::weak_ptr<Consent> consent;
  Drafts* drafts = nullptr;
  workbench::ConsentSessions* sessions = nullptr;
  workbench::ConsentPrompts* prompts = nullptr;
  // The time since the session's last terminal output and whether there was any; unset: never busy.
  std::function<std::pair<std::chrono::nanoseconds, bool>(const std::string& sid)> quiet_for;
  // The quiet window of the session's line: 2 s, or 15 s with the user at that terminal.
  std::function<std::chrono::nanoseconds(const std::string& sid)> quiet_window;
  std::function<void(const std::string& grant)> before_start;
};

// The handler of "release", on the device's queue.
void OnRelease(const ReleaseDeps& deps, const std::shared_ptr<ConsentPhone>& ph, const std::string& body);

}  // namespace quiv::consent
