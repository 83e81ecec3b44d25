#include "internal/families/workbench/setup.h"

#include "internal/core/node.h"
#include "internal/families/workbench/workbench_family.h"

namespace quiv::families {

base::Status SetUpWorkbench(Kit& kit) {
  WorkbenchInputs in;
  in.config_dir = kit.config_dir;
  in.socket_dir = kit.socket_dir;
  in.token_file = kit.token_file;
  in.cache_dir = kit.cache_dir;
  in.quivctl = kit.quivctl;
  in.clock = kit.rig_clock;
  in.executor = kit.executor;
  in.log = kit.log;
  in.tmux_source = kit.wb_tmux;
  in.claude_bin = kit.wb_claude_bin;
  if (kit.workbench_consent) in.consent = *kit.workbench_consent;
  std::shared_ptr<workbench::Manager> manager = StartWorkbench(in);
  if (!manager) return {};
  auto machine = StartHookMachine(*manager, in.consent);
  kit.node->AddModule(std::make_shared<HookFamily>(machine, kit.log));
  if (kit.finish_consent)
    if (auto st = kit.finish_consent(manager.get(), machine); !st) return st;
  auto shell_hooks = std::make_shared<workbench::ShellHooks>(manager.get(), in.clock);
  shell_hooks->Attach(*manager);
  kit.node->AddModule(std::make_shared<ShellHookFamily>(shell_hooks));
  // Sessions outlive the daemon: they are detached (their servers keep running) before the server
  // closes. The machine first: every held hook returns at once, without a decision, so none delays
  // the stop.
  kit.on_stop([manager, machine, shell_hooks, close_consent = kit.close_consent] {
    machine->Close();
    if (close_consent) close_consent();
    shell_hooks->Close();
    manager->Close();
  });
  return {};
}

}  // namespace quiv::families
