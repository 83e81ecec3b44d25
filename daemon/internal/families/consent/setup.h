// Start-up of the consent: made before the workbench's manager and hook machine so that their
// callbacks read the consent that is built right after them (a slot the consent fills), then built
// over both, the seats of a restart checked, and the family added to the Node.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/families/kit.h"
#include "internal/logring/logger.h"
#include "internal/secrets/secrets.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/manager.h"

namespace quiv::core {
class Node;
}
namespace quiv::consent {
class Consent;
class ConsentPhone;
class ConsentLink;
}  // namespace quiv::consent

namespace quiv::families {

class HandsFamily;
class ConsentFamily;

// What the manager and the hook machine read of the workbench consent, where one is built: who is
// away, which seat sessions run sanctioned in auto mode, and the chain that hears every session event
// and prompt note first. With `recover_later` the consent takes the seats and sessions of the last
// run back itself, once it is built.
struct ConsentHooks {
  std::function<bool(const std::string& sid)> away;
  std::function<bool()> auto_mode;
  std::function<bool(const std::string& sid)> auto_seat;
  std::function<void(const workbench::Event&)> on_event;
  std::function<void(const workbench::AuditNote&)> on_audit;
  bool recover_later = false;
};

struct ConsentInputs {
  std::shared_ptr<core::Node> node;
  std::shared_ptr<HandsFamily> hands;  // none: no hands, so no gesture is ever taken
  workbench::Manager* manager = nullptr;
  std::shared_ptr<workbench::Machine> machine;
  std::string dir;
  std::shared_ptr<secrets::Store> secrets;  // null: no store
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  std::string version = "0.1.0";
  // The room's answers and handlers; unset: none (no line: "off", no pairings).
  std::function<std::string()> link_state;
  std::function<int()> paired;
  std::function<void(const std::string& why, const std::string& scope)> pause_hands;
  std::function<void(const std::string& reason)> on_stop;
  std::function<void(const std::string& sid)> on_seat;
  std::function<void(const std::shared_ptr<consent::ConsentPhone>&)> phone_fresh;
  // The Companion's view: a watch lowered or ended forgets the session's marks; read grants changed.
  std::function<void(const std::string& sid)> wipe_watch;
  std::function<void()> on_read_grants;
  // A paired device's display name for rows and banners; unset or empty: "phone".
  std::function<std::string(const std::string& device)> label;
  std::shared_ptr<consent::ConsentLink> link;  // none: a link without phones
  std::shared_ptr<workbench::Grants> grants;   // the repository grants; none: the hands' code folders
};

class ConsentSetup : public std::enable_shared_from_this<ConsentSetup> {
 public:
  static std::shared_ptr<ConsentSetup> New();

  // What the manager and the machine read of the consent; each answers "no" until it is built.
  ConsentHooks Hooks();
  // The hands' kill switch with scope "all" pauses the workbench through this.
  std::function<void(const std::string& reason)> PauseWorkbench();
  // Builds the consent over the manager and the machine, takes the sessions of the last run back
  // with their seats checked, and makes the family whose handlers the room binds. An error stops the
  // daemon.
  base::Result<std::shared_ptr<ConsentFamily>> Finish(const ConsentInputs& in);
  // After the machine's Close and before the manager's.
  void Close();

  std::shared_ptr<consent::Consent> Get();

 private:
  std::mutex mu_;
  std::shared_ptr<consent::Consent> consent_;
};

// The hands' folder grants marked as code folders, seen as workbench repository grants: the
// resolved real path (the stated one when none is stored), no expected login, the sandbox on.
std::shared_ptr<workbench::Grants> HandsRepoGrants(std::weak_ptr<HandsFamily> hands);
// The pause reason of the contract for a reason word the consent gives; "other" for the rest.
std::string HandsPauseReason(const std::string& why);

// Makes the consent's slot before the hands and the workbench and hands them its seams through the
// kit; the workbench room builds it over its manager and machine.
base::Status SetUpConsent(Kit& kit);

}  // namespace quiv::families
