// The hook calls of the workbench: wb.hook for the coding agent's hooks and wb.shellhook for the
// tracked shells' prompt hooks. The room binds them in their slots of its method table.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/core/module.h"
#include "internal/logring/logger.h"
#include "internal/workbench/machine.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/shellhook.h"

namespace quiv::families {

// wb.shellhook: the prompt hooks of tracked shells (the catalogue keeps it to client kind
// "shellhook"). Registered only when the shell hooks exist.
class ShellHookFamily : public Module {
 public:
  explicit ShellHookFamily(std::shared_ptr<workbench::ShellHooks> hooks) : hooks_(std::move(hooks)) {}
  void Bind(Binder& b) override;

 private:
  std::shared_ptr<workbench::ShellHooks> hooks_;
};

// wb.hook: the coding agent's hook events (the catalogue keeps it to client kind "hook"). Registered
// only when the hook machine exists; the call runs on a task of its own and its context ends with the
// hook client's connection, so a held prompt whose agent went away is released at once.
class HookFamily : public Module {
 public:
  HookFamily(std::shared_ptr<workbench::Machine> machine, std::shared_ptr<logring::Logger> log)
      : machine_(std::move(machine)), log_(std::move(log)) {}
  void Bind(Binder& b) override;

 private:
  std::shared_ptr<workbench::Machine> machine_;
  std::shared_ptr<logring::Logger> log_;
};

}  // namespace quiv::families
