// One request line of an admitted connection: the line's own checks, the catalogue, admission, the
// strict params check, the gate, the handler, the reply and its After actions.
#include <exception>
#include <system_error>

#include "internal/rpc/server_impl.h"

namespace quiv::rpc {

using nodeapi::Newline;
using nodeapi::RequestFault;

namespace {

LineOutcome ErrorOutcome(std::string_view id, const Error& e) {
  LineOutcome o;
  o.reply = true;
  o.line = ErrorLine(id, e);
  return o;
}

}  // namespace

ReadEnd Server::Impl::ReadLoop(const std::shared_ptr<Conn>& cp, LineReader& rd) {
  Conn& c = *cp;
  std::string line;
  for (;;) {
    LineReader::Got got = rd.Next(line);
    if (got == LineReader::Got::kEnd) return ReadEnd::kPeerEnded;
    if (got == LineReader::Got::kBroken) return ReadEnd::kBroken;
    if (got == LineReader::Got::kTooLong) {
      c.EnqueueReply(MakeLine(ErrorLine({}, Error{kInvalidRequest, "line too long", {}})));
      c.Shutdown(false);
      return ReadEnd::kStopped;
    }
    if (nodeapi::IsJsonBlank(line)) continue;
    if (MentionsLongCall(line) && StartLongCall(cp, line)) continue;
    if (!Deliver(c, HandleLine(c.info, line, c.life))) return ReadEnd::kStopped;
  }
}

bool Server::Impl::MentionsLongCall(std::string_view line) const {
  for (const auto& q : long_quoted)
    if (line.find(q) != std::string_view::npos) return true;
  return false;
}

// Hands a long call to a task of its own when it is one and the connection is under its cap.
bool Server::Impl::StartLongCall(const std::shared_ptr<Conn>& cp, std::string& line) {
  nodeapi::ScannedRequest sr = nodeapi::ScanRequest(line);
  if (sr.fault != RequestFault::kNone || !cfg.catalogue->IsLongRunning(sr.request.method)) return false;
  if (cp->long_calls.load() >= cfg.max_long_calls) return false;
  cp->LongCallStarted();
  std::lock_guard<std::mutex> l(tmu);
  std::uint64_t key = ++next_task;
  try {
    // The line is copied: when no thread can be had, it is handled in order on the reading task.
    long_tasks.emplace(key, std::thread([this, cp, key, text = line] {
                         Deliver(*cp, HandleLine(cp->info, text, cp->life));
                         cp->LongCallEnded();
                         TaskEnded(long_tasks, key);
                       }));
  } catch (const std::system_error&) {
    cp->LongCallEnded();
    return false;
  }
  return true;
}

std::shared_ptr<const Handler> Server::Impl::Lookup(std::string_view method) const {
  std::shared_lock<std::shared_mutex> l(hmu);
  auto it = handlers.find(std::string(method));
  return it == handlers.end() ? nullptr : it->second;
}

// One line, as an admitted connection handles it; with validate_out the reply is checked first.
LineOutcome Server::Impl::HandleLine(const ClientInfo& info, std::string_view line,
                                     const base::Context& ctx) {
  nodeapi::ScannedRequest sr = nodeapi::ScanRequest(line);
  LineOutcome o = Dispatch(info, sr, ctx);
  if (validate_out && o.reply) {
    std::string_view text(o.line);
    text.remove_suffix(1);  // the LF
    base::Status st = cfg.validator->Line(text);
    if (st && o.result_len > 0)
      st =
          cfg.validator->Result(sr.request.method, text.substr(text.size() - 1 - o.result_len, o.result_len));
    if (!st) {
      Violated("reply", sr.request.method, st.error());
      o = ErrorOutcome(sr.ReplyID(), Internal());  // its After actions go with the dropped reply
    }
  }
  return o;
}

LineOutcome Server::Impl::Dispatch(const ClientInfo& info, nodeapi::ScannedRequest& sr,
                                   const base::Context& ctx) {
  switch (sr.fault) {
    case RequestFault::kNone:
      break;
    case RequestFault::kNotification:
      return {};
    case RequestFault::kParse:
    case RequestFault::kInvalidRequest:
    case RequestFault::kInvalidID:
      return ErrorOutcome(sr.ReplyID(), Error{static_cast<int>(nodeapi::FaultCode(sr.fault)),
                                              std::string(nodeapi::FaultMessage(sr.fault)), std::nullopt});
  }
  std::string_view id = sr.request.id;
  const std::string& method = sr.request.method;
  if (!cfg.catalogue->HasMethod(method))
    return ErrorOutcome(id, Error{kMethodNotFound, "method not found", {}});
  if (auto refusal = CheckCall(*cfg.catalogue, info, method, cfg.trust_peer))
    return ErrorOutcome(id, *refusal);
  if (strict_params) {
    if (sr.request.params.empty())
      return ErrorOutcome(id, MakeInvalidParams("params are required ({} when empty)"));
    if (auto st = cfg.validator->Params(method, sr.request.params); !st)
      return ErrorOutcome(id, MakeInvalidParams(st.error().Text()));
  }

  Call call(ctx, method, std::move(sr.request.params), info);
  std::string result;
  try {
    if (cfg.gate) {
      if (auto st = cfg.gate(call); !st) return ErrorOutcome(id, AsError(st.error()));
    }
    auto h = Lookup(method);
    if (!h) return ErrorOutcome(id, MakeFail("internal", "no handler for " + method));
    HandlerResult r = (*h)(call);
    if (!r) {
      // A refusal is the call's reply as much as a result is: what the handler asked to follow it
      // (the end of a session a refresh found ended, say) runs after it.
      LineOutcome o = ErrorOutcome(id, AsError(r.error()));
      o.after = call.TakeAfter();
      return o;
    }
    if (!r->AppendTo(result)) {
      Log("error", "result not encodable", {{"method", method}});
      return ErrorOutcome(id, Internal());
    }
  } catch (const std::exception& e) {
    Log("error", "handler panicked", {{"method", method}, {"panic", e.what()}});
    return ErrorOutcome(id, Internal());
  } catch (...) {
    Log("error", "handler panicked", {{"method", method}, {"panic", "unknown exception"}});
    return ErrorOutcome(id, Internal());
  }
  LineOutcome o;
  o.reply = true;
  o.line.reserve(result.size() + id.size() + 40);
  // AppendTo checked the result (or wrote it from a JSON value): it is not scanned a second time.
  if (!nodeapi::AppendCheckedResult(o.line, id, result, Newline::kYes)) return ErrorOutcome(id, Internal());
  if (o.line.size() - 1 > cfg.max_line) {
    // The client could not read it: it would end the connection as too long.
    Log("warn", "reply over the line limit, refused",
        {{"method", method}, {"bytes", std::to_string(o.line.size())}});
    o = ErrorOutcome(id, MakeFail("too_large", "the reply is larger than the line limit"));
  } else {
    o.result_len = result.size();
  }
  o.after = call.TakeAfter();
  return o;
}

// Queues the outcome's reply and runs its After actions. False when the reply could not be queued.
bool Server::Impl::Deliver(Conn& c, LineOutcome&& o) {
  if (!o.reply) return true;
  if (!c.EnqueueReply(MakeLine(std::move(o.line)))) return false;
  for (auto& fn : o.after) {
    try {
      fn();
    } catch (const std::exception& e) {
      Log("error", "after-reply action failed", {{"panic", e.what()}});
    } catch (...) {
      Log("error", "after-reply action failed", {{"panic", "unknown exception"}});
    }
  }
  return true;
}

}  // namespace quiv::rpc
