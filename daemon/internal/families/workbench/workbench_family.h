// The daemon's workbench step: the session manager on the daemon's own folders, its stored sessions
// checked and recovered. Until the room that serves the wb.* methods exists, the manager only keeps
// sessions that outlived an earlier run attached; nothing starts a new one through the daemon.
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
  ConsentHooks consent;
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

// The hook machine over the manager. Without consent hooks no user counts as away and no seat runs in
// auto mode, so no prompt is ever held; the recovered sessions are seeded unless the consent does it.
std::shared_ptr<workbench::Machine> StartHookMachine(workbench::Manager& manager,
                                                     const ConsentHooks& consent = {});

}  // namespace quiv::families
