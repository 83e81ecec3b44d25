// Events: one counter per server numbers every event; each goes to the admitted connections without
// waiting (a full queue drops that client).
#include "internal/base/timefmt.h"
#include "internal/rpc/server_impl.h"

namespace quiv::rpc {
namespace {

// Broadcast events kept for a handshake whose hello result is being built while they are sent.
constexpr std::size_t kRecentEvents = 64;

}  // namespace

bool Server::Impl::EmitLine(std::optional<std::uint64_t> to, std::string_view event, const Reply& payload) {
  std::string data;
  if (!payload.AppendTo(data)) {
    Log("error", "event not encodable", {{"event", std::string(event)}});
    return false;
  }
  // An event's data is always an object: one that carries nothing (a default-made nlohmann value is
  // null) goes out as {}.
  if (data == "null") data = "{}";
  std::string name = nodeapi::JsonString(event);
  // seq (at most 20 digits), the time and the fixed members stay well under 128 bytes.
  if (data.size() + name.size() + 128 > cfg.max_line) {
    Log("error", "event over the line limit, dropped",
        {{"event", std::string(event)}, {"bytes", std::to_string(data.size())}});
    return false;
  }
  if (validate_out) {
    // Checked before a number is given out, so a dropped event uses none; seq and at only need
    // their form here.
    std::string probe;
    (void)nodeapi::AppendEvent(probe, event, 1, base::FormatRFC3339(cfg.clock->Now()), data);
    if (auto st = cfg.validator->Line(probe); !st) {
      Violated("event", event, st.error());
      return false;
    }
  }
  std::vector<std::uint64_t> dropped;
  {
    std::lock_guard<std::mutex> l(mu);
    if (closed) return false;
    std::shared_ptr<Conn> target;
    if (to) {
      auto it = conns.find(*to);
      if (it == conns.end()) return false;
      target = it->second;
    }
    std::int64_t n = ++seq;
    auto line = std::make_shared<std::string>();
    line->reserve(data.size() + name.size() + 96);
    line->append(R"({"jsonrpc":"2.0","method":)").append(name).append(R"(,"params":{"seq":)");
    line->append(std::to_string(n)).append(R"(,"at":")").append(base::FormatRFC3339(cfg.clock->Now()));
    line->append(R"(","data":)").append(data).append("}}\n");
    Line shared = std::move(line);
    // An event for one client (a terminal's output to its attachment) is written at once when its
    // connection is idle; one for everyone is queued for each writer, so no client's socket waits on
    // another's under this lock.
    auto put = [&](const std::shared_ptr<Conn>& c) {
      if ((target ? c->PutNow(shared) : c->TryPut(shared)) == Conn::Put::kFull) {
        c->Shutdown(true);
        dropped.push_back(c->info.id);
      }
    };
    if (target) {
      put(target);
    } else {
      for (auto& [id, c] : conns) put(c);
      if (building > 0) {
        recent.emplace_back(n, shared);
        if (recent.size() > kRecentEvents) recent.pop_front();
      }
    }
  }
  for (auto id : dropped) Log("warn", "client too slow, disconnected", {{"client", std::to_string(id)}});
  return true;
}

}  // namespace quiv::rpc
