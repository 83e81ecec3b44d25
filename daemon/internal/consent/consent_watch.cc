// Watch live's phone messages behind the consent's gates, and the one-time nonces of the phone's
// signed watch approvals, spent in the same memory as answers, releases and read grants.
#include "internal/consent/consent.h"

namespace quiv::consent {

void Consent::SetWatchLive(PhoneFn fn) {
  std::lock_guard<std::mutex> l(mu_);
  watch_live_ = std::move(fn);
}

PhoneFn Consent::WatchLive() {
  std::lock_guard<std::mutex> l(mu_);
  return watch_live_;
}

void Consent::OnWatch(const std::shared_ptr<ConsentPhone>& ph, const std::string& type,
                      const std::string& body) {
  std::string id, decision;
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_object()) {
    if (auto it = v.find("id"); it != v.end() && it->is_string()) id = it->get<std::string>();
    if (auto it = v.find("decision"); it != v.end() && it->is_string()) decision = it->get<std::string>();
  }
  auto refuse = [&](const std::string& why) {
    if (!id.empty()) return WbReplyErr(ph, id, why);
    Refuse(ph, "", type, why);
  };
  auto fn = WatchLive();
  if (!fn) return refuse("not_available_yet");
  if (type == "watch.ask" || type == "watch.stop" || type == "watch.handback" || type == "watch.frame_ack")
    return fn(ph, type, body);
  if (type == "watch.list") {
    if (auto why = GateP(ph, GateKind::kRead, true, false, false); !why.empty()) return refuse(why);
    return fn(ph, type, body);
  }
  if (type == "watch.approve") {
    if (decision == "allow") {
      // Only the switches count: the approval carries its own MAC, which the handler checks.
      if (auto why = GateP(ph, GateKind::kAnswer, true, true, false); !why.empty()) return refuse(why);
    }
    return fn(ph, type, body);
  }
  if (auto why = GateP(ph, GateKind::kAct, true, false, false); !why.empty()) return refuse(why);
  Queue(ph, [fn, ph, type, body] { fn(ph, type, body); });
}

bool Consent::SpendNonce(const std::string& device, const std::string& nonce) {
  if (!GoodNonce(nonce)) return false;
  std::lock_guard<std::mutex> l(mu_);
  return SpendLocked(devs_[device], nonce);
}

}  // namespace quiv::consent
