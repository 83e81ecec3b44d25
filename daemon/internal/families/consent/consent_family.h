// The consent's share of the workbench room: the workbench consent's local methods (the
// laptop-witnessed switches, the audit, the unlock sheet and presence) and the Node's events that
// reach it through the room (screen lock, sleep and wake, sign-out and a sign-in as another account).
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

// A time as the workbench room writes it to its clients and phones: UTC, whole seconds, "Z". What
// the room keeps (its audit rows, the sheet's event) may keep its fraction.
std::string WbTS(base::Time t);

class ConsentFamily : public std::enable_shared_from_this<ConsentFamily> {
 public:
  ConsentFamily(std::weak_ptr<core::Node> node, std::shared_ptr<consent::Consent> consent,
                workbench::Manager* manager, std::shared_ptr<workbench::Machine> machine,
                std::weak_ptr<HandsFamily> hands, std::shared_ptr<clock::Clock> clk);

  // The consent's handlers, in the slots of the workbench's method table the room binds them in:
  // the sandbox opt-out, the presence read, the laptop controls and approvals, the audit reads.
  void BindOptOut(core::Binder& b);
  void BindPresence(core::Binder& b);
  void BindControls(core::Binder& b);
  void BindAudit(core::Binder& b);
  void SignedIn(const core::SignInChange& change);
  void SignedOut(core::SignOutKind);
  void Sleep(std::function<void()> done);
  void Wake();
  void ScreenLocked();
  void ScreenUnlocked();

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
