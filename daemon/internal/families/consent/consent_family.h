// The consent family: the workbench consent's local methods (the laptop-witnessed switches, the state,
// the audit, the unlock sheet and presence) and the Node's events that reach it (screen lock, sleep
// and wake, sign-out and a sign-in as another account).
#pragma once

#include <memory>
#include <string>

#include "internal/consent/consent.h"
#include "internal/core/module.h"
#include "internal/families/hands/hands_family.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/manager.h"

namespace quiv::core {
class Node;
}

namespace quiv::families {

// The seal key of the consent file: HMAC-SHA256 under the 32-byte link key over a fixed label.
std::string SealKeyFrom(std::string_view link_key);

class ConsentFamily : public core::Module, public std::enable_shared_from_this<ConsentFamily> {
 public:
  ConsentFamily(std::weak_ptr<core::Node> node, std::shared_ptr<consent::Consent> consent,
                workbench::Manager* manager, std::shared_ptr<workbench::Machine> machine,
                std::weak_ptr<HandsFamily> hands, std::shared_ptr<clock::Clock> clk);

  void Bind(core::Binder& b) override;
  void SignedIn(const core::SignInChange& change) override;
  void SignedOut(core::SignOutKind) override;
  void Sleep(std::function<void()> done) override;
  void Wake() override;
  void ScreenLocked() override;
  void ScreenUnlocked() override;

  const std::shared_ptr<consent::Consent>& Consent() const { return consent_; }

 private:
  // The witness path of a switch: the verifier's check of the call's witness for the method, then a
  // gesture token for the subject. A refusal is the answer to send.
  base::Result<std::string> Token(rpc::Call& c, const std::string& method,
                                  const std::optional<nodeapi::Witness>& w, const std::string& token_subject,
                                  bool allow_shortcut);
  void PublishAfter(rpc::Call& c);

  std::weak_ptr<core::Node> node_;
  std::shared_ptr<consent::Consent> consent_;
  workbench::Manager* manager_;
  std::shared_ptr<workbench::Machine> machine_;
  std::weak_ptr<HandsFamily> hands_;
  std::shared_ptr<clock::Clock> clock_;
};

}  // namespace quiv::families
