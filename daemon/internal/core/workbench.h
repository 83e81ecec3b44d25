// The daemon's workbench step: the session manager on the daemon's own folders, its stored sessions
// checked and recovered. Until the room that serves the wb.* methods exists, the manager only keeps
// sessions that outlived an earlier run attached; nothing starts a new one through the daemon.
#pragma once

#include <memory>
#include <string>

#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/core/module.h"
#include "internal/logring/logger.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/shellhook.h"

namespace quiv::core {

struct WorkbenchInputs {
  std::string config_dir;
  std::string socket_dir;
  std::string token_file;
  std::string cache_dir;  // may be empty
  std::string quivctl;    // beside the daemon; empty when missing
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<clock::Executor> executor;
  std::shared_ptr<logring::Logger> log;
  // Test build only.
  std::string tmux_source;
  std::string claude_bin;
};

// Builds the manager, drops every seat mark (no sealed list yet) and recovers what still runs. No tmux
// or another construction error: logged, and the daemon runs on without a workbench (null).
std::unique_ptr<workbench::Manager> StartWorkbench(const WorkbenchInputs& in);

// wb.shellhook: the prompt hooks of tracked shells (the catalogue keeps it to client kind
// "shellhook"). Registered only when the shell hooks exist.
class ShellHookFamily : public Module {
 public:
  explicit ShellHookFamily(std::shared_ptr<workbench::ShellHooks> hooks) : hooks_(std::move(hooks)) {}
  void Bind(Binder& b) override;

 private:
  std::shared_ptr<workbench::ShellHooks> hooks_;
};

}  // namespace quiv::core
