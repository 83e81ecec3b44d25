/*
 * Turns two RPC methods into calls on the workbench: a shell's prompt event goes to the shell
 * hooks, an agent's hook event to the machine, and each outcome becomes a result or a refusal. The
 * shell call receives its parameters decoded, while the agent call decodes and checks its own so
 * that it can word the payload errors. The handlers capture shared pointers by value, so they keep
 * working after the family object that bound them is gone.
 */
#include "internal/families/workbench/workbench_family.h"

#include "internal/rpc/error.h"

namespace quiv::families {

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
      // Matched by prefix, so whatever the decoder appends to these words does not change the
      // answer.
      if (st.error().Text().rfind("payload: want an object", 0) == 0)
        return rpc::InvalidParams("payload must be an object");
      // The decoder reads a null member as absent; a payload that is there but null is not an object.
      if (st.error().Text() == "payload is required") {
        // Parses the params a second time to tell two cases apart: {"payload": null} gets the
        // object error, {} keeps the decoder's text.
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
    // One error has a meaning for the client; the rest collapse into one text, which keeps their
    // details out of the reply.
    if (!r) {
      if (r.error().Is(workbench::kErrNoClaudeSession))
        return rpc::Fail("not_found", "no Workbench session has that Claude session id");
      return rpc::Fail("internal", "hook failed");
    }
    nodeapi::WbHookResult out;
    // Message and updated input travel only with a decision; without one the result stays empty
    // and serializes as {}.
    if (!r->decision.empty()) {
      out.decision = nodeapi::WbHookResultDecision(r->decision);
      if (!r->message.empty()) out.message = r->message;
      if (r->updated_input) out.updated_input = nodeapi::RawJson::Of(*r->updated_input);
    }
    return out;
  });
}

}  // namespace quiv::families
