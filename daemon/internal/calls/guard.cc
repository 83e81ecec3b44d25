// The outbound guard: a call frame leaves only while the engine itself sends it, for a call it
// holds, in a state where this laptop may say that verb; media only as a box this daemon sealed for
// the call, addressed to the pinned friend and device. Every sender grants a one-shot permit right
// before the link's send and revokes it right after, so one permit approves at most one frame.
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/calls/call.h"
#include "internal/calls/engine.h"
#include "internal/socketlink/link.h"

namespace quiv::calls {

namespace {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

base::Status Refused(const std::string& why) {
  return base::Fail(base::Error(kErrVerbRefused.Text() + ": " + why).Mark(kErrVerbRefused));
}

bool Verb(std::string_view e) {
  return e == "invite" || e == "answer" || e == "decline" || e == "cancel" || e == "end" || e == "ring_ack";
}
}  // namespace

void Engine::Grant(const std::string& key) {
  std::lock_guard l(mu_);
  ++permits_[key];
}

void Engine::Revoke(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = permits_.find(key);
  if (it == permits_.end()) return;
  if (it->second < 2)
    permits_.erase(it);
  else
    --it->second;
}

bool Engine::ConsumeLocked(const std::string& key) {
  auto it = permits_.find(key);
  if (it == permits_.end() || it->second <= 0) return false;
  if (it->second == 1)
    permits_.erase(it);
  else
    --it->second;
  return true;
}

base::Status Engine::Guard(const socketlink::Frame& f) {
  if (f.type == "call_signal") return SignalRules(f.data);
  if (f.type == "webrtc_message") return MediaRules(f.data);
  return Refused(f.type + " is not a call frame");
}

base::Status Engine::SignalRules(const std::string& data) {
  json d = json::parse(data, nullptr, false);
  std::string event, kind;
  auto id = d.is_object() ? FlexMember(d, "callId") : base::Result<std::string>(std::string());
  auto to = d.is_object() ? FlexMember(d, "to") : base::Result<std::string>(std::string());
  bool ok = d.is_object() && id && to;
  if (ok) {
    if (auto it = d.find("event"); it != d.end() && !it->is_null()) {
      ok = it->is_string();
      if (ok) event = it->get<std::string>();
    }
    if (auto it = d.find("kind"); ok && it != d.end() && !it->is_null()) {
      ok = it->is_string();
      if (ok) kind = it->get<std::string>();
    }
  }
  if (!ok) return Refused("not a call_signal object");
  if (event == "busy") return Refused("this laptop never replies busy");
  if (!Verb(event)) return Refused(fmt::format("event {} is not one this laptop sends", base::Quote(event)));
  if (!kind.empty() && kind != "direct" && kind != "group")
    return Refused(fmt::format("not a call kind this laptop sends ({})", base::Quote(kind)));
  std::string cid = NormID(*id);
  std::lock_guard l(mu_);
  if (event == "invite") {
    if (kind == "group") return Refused("this laptop never places a group call");
    if (!cid.empty()) return Refused("an invite names no call id (the server mints it)");
    if (!ConsumeLocked("invite|" + *to)) return Refused("no placed call asked for this invite");
    Log("info", "call verb written", "type", "call_signal", "event", event, "call", "");
    return {};
  }
  if (cid.empty()) return Refused(event + " without a call id");
  auto it = calls_.find(cid);
  if (it == calls_.end())
    return Refused(fmt::format("{} for a call this laptop does not hold ({})", event, Short(cid)));
  const Call& c = *it->second;
  if ((kind == "group") != c.group)
    return Refused(fmt::format("{} names the wrong kind for {}", event, Short(cid)));
  bool caller = c.role == "caller";
  if (event == "end" && !(caller || c.accepted))
    return Refused("end for a ring the atom did not answer (a ring is declined)");
  if (event == "answer" && !(!caller && c.accepted))
    return Refused("answer for a call the atom did not accept");
  if (event == "cancel" && !caller) return Refused("cancel for a call the atom did not place");
  if (event == "decline" && !(!caller && !c.accepted))
    return Refused("decline for a call that is not a ring");
  if (event == "ring_ack" && !(!caller && c.shown && !c.ack_sent && !c.accepted))
    return Refused("ring_ack before the card showed, or twice");
  if (!ConsumeLocked(event + "|" + cid))
    return Refused(fmt::format("no gesture asked for {} on {}", event, Short(cid)));
  Log("info", "call verb written", "type", "call_signal", "event", event, "call", Short(cid));
  return {};
}

base::Status Engine::MediaRules(const std::string& data) {
  json d = json::parse(data, nullptr, false);
  if (!d.is_object()) return Refused("not a webrtc_message object");
  for (const char* m : {"sdp", "candidate"})
    if (d.contains(m)) return Refused(fmt::format("plaintext {} on a media frame", m));
  auto rd = [&](const char* k) {
    auto r = FlexMember(d, k);
    return r ? *r : std::string();
  };
  std::string type = rd("type"), cid = NormID(rd("callId")), to = rd("to"), to_dev = rd("toDeviceId");
  bool known = type == "offer" || type == "answer" || type == "ice" || type == "renegotiate" ||
               MediaNotice(type) || type == "upgrade_decline" || (cfg_.screen_send && ScreenNotice(type)) ||
               (cfg_.upgrade && UpgradeNotice(type));
  if (!known) return Refused(fmt::format("media type {} is not one a 1:1 sender writes", base::Quote(type)));
  std::optional<Box> box;
  if (auto it = d.find("signal"); it != d.end()) box = BoxOf(*it);
  if (!box || box->enc != "box-v1" || box->nonce.empty() || box->ct.empty())
    return Refused(type + " without a box-v1 envelope");
  std::lock_guard l(mu_);
  auto it = calls_.find(cid);
  if (it == calls_.end())
    return Refused(fmt::format("media for a call this laptop does not hold ({})", Short(cid)));
  const Call& c = *it->second;
  if (to != c.peer || c.peer_dev.empty() || to_dev != c.peer_dev)
    return Refused("media is not addressed to the call's pinned peer and device");
  if (!ConsumeLocked("media|" + cid + "|" + box->nonce))
    return Refused("this envelope was not sealed for this call by this daemon");
  Log("info", "call verb written", "type", "webrtc_message", "event", type, "call", Short(cid));
  return {};
}

base::Status Engine::SendVerb(const std::string& event, const std::string& call_id, const json& extra) {
  auto wire = cfg_.wire;
  if (!wire) return base::Fail(socketlink::kErrNotUp);
  std::string id = NormID(call_id);
  ojson f;
  f["event"] = event;
  f["callId"] = id;
  {
    std::lock_guard l(mu_);
    auto it = calls_.find(id);
    f["kind"] = it != calls_.end() && it->second->group ? "group" : "direct";
  }
  f["fromDeviceId"] = DeviceID();
  for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = *it;
  std::string permit = event + "|" + id;
  Grant(permit);
  auto st = wire->SendCall("call_signal", f.dump());
  Revoke(permit);
  return st;
}

}  // namespace quiv::calls
