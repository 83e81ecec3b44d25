#include "internal/families/workbench/workbench_family.h"

#include <cstdlib>

#include "internal/rpc/error.h"

namespace quiv::families {

std::unique_ptr<workbench::Manager> StartWorkbench(const WorkbenchInputs& in) {
  workbench::Config cfg;
  cfg.run_dir = in.socket_dir;
  cfg.config_dir = in.config_dir;
  cfg.protected_places = {in.config_dir, in.socket_dir, in.token_file};
  if (!in.cache_dir.empty()) cfg.protected_places.push_back(in.cache_dir + "/git-reads");
  cfg.quivctl_path = in.quivctl;
  // No folder grants reach the workbench yet: an empty lookup, so no session starts through it.
  cfg.grants = std::make_shared<workbench::GrantMap>();
  cfg.store = std::make_shared<workbench::FileStore>(in.config_dir + "/workbench-sessions.json");
  cfg.clock = in.clock;
  cfg.executor = in.executor;
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
    if (const char* v = std::getenv(name); v && *v) cfg.hook_env[name] = v;
  }
  cfg.tmux_source = in.tmux_source;
  cfg.claude_bin = in.claude_bin;
  cfg.on_event = in.consent.on_event;
  cfg.auto_seat = in.consent.auto_mode;
  cfg.auto_sealed = in.consent.auto_seat;
  auto m = workbench::Manager::New(std::move(cfg));
  if (!m) {
    if (in.log) {
      if (m.error().Is(workbench::kErrNoTmux)) {
        in.log->Info("workbench", "tmux is missing; the workbench is off", "err", m.error().Text());
      } else {
        in.log->Warn("workbench", "Workbench is unavailable: " + m.error().Text());
      }
    }
    return nullptr;
  }
  if (in.consent.recover_later) return std::move(*m);
  auto dropped = (*m)->KeepSeats(nullptr);
  if (!dropped.empty() && in.log) {
    in.log->Info("workbench", "sessions recovered without their seat: the sealed list does not name them",
                 "n", std::to_string(dropped.size()));
  }
  (void)(*m)->Recover();
  return std::move(*m);
}

void ShellHookFamily::Bind(Binder& b) {
  namespace m = nodeapi::method;
  b.Bind<m::WbShellhook>([hooks = hooks_](rpc::Call&, nodeapi::WbShellhookParams& p) -> Out<m::WbShellhook> {
    auto st = hooks->Handle(p.sid, p.event.str(), p.exit_code, p.duration_ms, p.command_sha256.value_or(""));
    if (!st) return rpc::Fail("not_found", "no live shell session has that id");
    return nodeapi::WbShellhookResult{};
  });
}

void HookFamily::Bind(Binder& b) {
  namespace m = nodeapi::method;
  b.BindOwn<m::WbHook>([machine = machine_, log = log_](rpc::Call& c) -> Out<m::WbHook> {
    nodeapi::WbHookParams p;
    // The contract's own decoding, with the hook client's text for a payload of another type.
    if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st) {
      if (st.error().Text().rfind("payload: want an object", 0) == 0)
        return rpc::InvalidParams("payload must be an object");
      // The decoder reads a null member as absent; a payload that is there but null is not an object.
      if (st.error().Text() == "payload is required") {
        nlohmann::json j = nodeapi::RawJson{std::string(c.Params())}.Parse();
        if (j.is_object() && j.contains("payload")) return rpc::InvalidParams("payload must be an object");
      }
      return rpc::InvalidParams(st.error().Text());
    }
    if (auto st = nodeapi::Check(p); !st) return rpc::InvalidParams(st.error().Text());
    // The contract's depth-bounded parser; payloads are never logged, only their size.
    nlohmann::json payload = p.payload.Parse();
    if (!payload.is_object()) return rpc::InvalidParams("payload must be an object");
    if (log) {
      log->Debug("workbench", "hook", "event", p.hook.str(), "session", p.session_id, "bytes",
                 std::to_string(p.payload.text.size()));
    }
    auto r = machine->Handle(c.Ctx(), p.hook.str(), p.session_id, payload, p.input_sha256.value_or(""),
                             p.response_sha256.value_or(""), p.trimmed.value_or(false));
    if (!r) {
      if (r.error().Is(workbench::kErrNoClaudeSession))
        return rpc::Fail("not_found", "no Workbench session has that Claude session id");
      return rpc::Fail("internal", "hook failed");
    }
    nodeapi::WbHookResult out;
    if (!r->decision.empty()) {
      out.decision = nodeapi::WbHookResultDecision(r->decision);
      if (!r->message.empty()) out.message = r->message;
      if (r->updated_input) out.updated_input = nodeapi::RawJson::Of(*r->updated_input);
    }
    return out;
  });
}

std::shared_ptr<workbench::Machine> StartHookMachine(workbench::Manager& manager,
                                                     const ConsentHooks& consent) {
  workbench::MachineConfig cfg;
  cfg.away = consent.away ? consent.away : [](const std::string&) { return false; };
  cfg.auto_seat = consent.auto_seat ? consent.auto_seat : [](const std::string&) { return false; };
  cfg.on_audit = consent.on_audit;
  auto machine = workbench::NewMachine(manager, std::move(cfg));
  if (!consent.recover_later) (void)machine->SeedRecovered(manager.List());
  return machine;
}

}  // namespace quiv::families
