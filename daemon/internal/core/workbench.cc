/*
 * Turns the daemon's inputs into a workbench::Manager, settles its stored sessions and hands it to
 * the caller, and binds the shell hook method to ShellHooks. Seats are dropped before Recover
 * runs. A null manager is a normal outcome that callers must handle.
 */
#include "internal/core/workbench.h"

#include <cstdlib>

#include "internal/rpc/error.h"

namespace quiv::core {

std::unique_ptr<workbench::Manager> StartWorkbench(const WorkbenchInputs& in) {
  workbench::Config cfg;
  cfg.run_dir = in.socket_dir;
  cfg.config_dir = in.config_dir;
  cfg.protected_places = {in.config_dir, in.socket_dir, in.token_file};
  // An empty cache_dir would otherwise protect "/git-reads" at the filesystem root.
  if (!in.cache_dir.empty()) cfg.protected_places.push_back(in.cache_dir + "/git-reads");
  cfg.quivctl_path = in.quivctl;
  // No folder grants reach the workbench yet: an empty lookup, so no session starts through it.
  cfg.grants = std::make_shared<workbench::GrantMap>();
  cfg.store = std::make_shared<workbench::FileStore>(in.config_dir + "/workbench-sessions.json");
  cfg.clock = in.clock;
  cfg.executor = in.executor;
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
    // Variables that are unset or empty are left out of hook_env, so a hook never gets a blank
    // path from here.
    if (const char* v = std::getenv(name); v && *v) cfg.hook_env[name] = v;
  }
  cfg.tmux_source = in.tmux_source;
  cfg.claude_bin = in.claude_bin;
  auto m = workbench::Manager::New(std::move(cfg));
  if (!m) {
    if (in.log) {
      // Missing tmux is an expected setup and logs at info level; other construction errors are
      // warnings.
      if (m.error().Is(workbench::kErrNoTmux)) {
        in.log->Info("workbench", "tmux is missing; the workbench is off", "err", m.error().Text());
      } else {
        in.log->Warn("workbench", "Workbench is unavailable: " + m.error().Text());
      }
    }
    return nullptr;
  }
  auto dropped = (*m)->KeepSeats(nullptr);
  if (!dropped.empty() && in.log) {
    in.log->Info("workbench", "sessions recovered without their seat: the sealed list does not name them",
                 "count", std::to_string(dropped.size()));
  }
  (void)(*m)->Recover();
  return std::move(*m);
}

void ShellHookFamily::Bind(Binder& b) {
  namespace m = nodeapi::method;
  // The handler holds its own shared pointer to the hooks, so it does not depend on this family
  // object staying alive.
  b.Bind<m::WbShellhook>([hooks = hooks_](rpc::Call&, nodeapi::WbShellhookParams& p) -> Out<m::WbShellhook> {
    auto st = hooks->Handle(p.sid, p.event.str(), p.exit_code, p.duration_ms, p.command_sha256.value_or(""));
    if (!st) return rpc::Fail("not_found", "no live shell session has that id");
    return nodeapi::WbShellhookResult{};
  });
}

}  // namespace quiv::core
