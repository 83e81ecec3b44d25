// The phone's release of a draft: the signed "release" message is checked in a fixed order (strict
// decode, the signed action with its chip signature, the action gate, the nonce, then the draft and
// its digest), and the draft is carried out: a seat session started, a session stopped, Escape sent,
// or the text typed with Enter, or, when the session is busy and the phone lets it wait, queued for a
// later turn end. Every outcome is audited and answered with a "wb.reply".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/consent/consent.h"
#include "internal/consent/consent_draft.h"
#include "internal/consent/consent_queue.h"

namespace quiv::consent {

struct ReleaseDeps {
  std::weak_ptr<Consent> consent;
  Drafts* drafts = nullptr;
  workbench::ConsentSessions* sessions = nullptr;
  workbench::ConsentPrompts* prompts = nullptr;
  // The line bookkeeping and the queue a busy session's text waits in; null: a text is typed only
  // at a turn end, never queued.
  std::shared_ptr<ReleaseQueue> queue;
  std::function<void(const std::string& grant)> before_start;
};

// The handler of "release", on the device's queue.
void OnRelease(const ReleaseDeps& deps, const std::shared_ptr<ConsentPhone>& ph, const std::string& body);

}  // namespace quiv::consent
