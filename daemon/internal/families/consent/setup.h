// Start-up of the consent: made before the workbench's manager and hook machine so that their
// callbacks read the consent that is built right after them (a slot the consent fills), then built
// over both, the seats of a restart checked, and the family added to the Node.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/families/kit.h"
#include "internal/families/workbench/workbench_family.h"
#include "internal/logring/logger.h"
#include "internal/secrets/secrets.h"

namespace quiv::core {
class Node;
}
namespace quiv::consent {
class Consent;
}

namespace quiv::families {

class HandsFamily;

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
};

class ConsentSetup : public std::enable_shared_from_this<ConsentSetup> {
 public:
  static std::shared_ptr<ConsentSetup> New();

  // What the manager and the machine read of the consent; each answers "no" until it is built.
  ConsentHooks Hooks();
  // The hands' kill switch with scope "all" pauses the workbench through this.
  std::function<void(const std::string& reason)> PauseWorkbench();
  // Builds the consent over the manager and the machine, takes the sessions of the last run back
  // with their seats checked, and adds the family. An error stops the daemon.
  base::Status Finish(const ConsentInputs& in);
  // After the machine's Close and before the manager's.
  void Close();

  std::shared_ptr<consent::Consent> Get();

 private:
  std::mutex mu_;
  std::shared_ptr<consent::Consent> consent_;
};

// Makes the consent's slot before the hands and the workbench and hands them its seams through the
// kit; the workbench's set-up builds it over its manager and machine.
base::Status SetUpConsent(Kit& kit);

}  // namespace quiv::families
