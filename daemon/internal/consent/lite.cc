/*
 * Answers a phone with the laptop's presence, accepts a pause and refuses other requests. Hooks
 * wraps another set of link hooks so that messages reach Handle, while attach and resume push
 * presence before the wrapped hook runs. Lock, sleep and wake changes update state under mu_,
 * release it, then push a newly taken snapshot. The object must already be owned by a shared_ptr
 * when Hooks is called, or the wrappers find no Lite to call.
 */
#include "internal/consent/lite.h"

namespace quiv::consent {
Lite::Lite(LiteConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.link) cfg_.link = std::make_shared<NoPhones>();
}

Presence Lite::GetPresence() {
  Presence p;
  {
    std::lock_guard<std::mutex> l(mu_);
    p.awake = asleep_since_ == base::Time{};
    p.locked = locked_;
  }
  // presence_idle wins over idle: when it reports the time as unknown, the phone counts as not
  // recently active and idle is not asked.
  if (cfg_.presence_idle) {
    auto [idle, known] = cfg_.presence_idle();
    p.active_recently = known && idle < kActiveRecently;
  } else if (cfg_.idle) {
    p.active_recently = cfg_.idle() < kActiveRecently;
  }
  p.version = cfg_.version;
  p.link = cfg_.link_state ? cfg_.link_state() : "closed";
  return p;
}

void Lite::PushPresence() {
  auto p = GetPresence();
  cfg_.link->SetPresence(p.awake, p.locked, p.active_recently, p.version, p.link);
}

void Lite::SetLocked(bool locked) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A repeated report of the same lock state pushes nothing.
    if (locked_ == locked) return;
    locked_ = locked;
  }
  PushPresence();
}

void Lite::Sleep(const std::function<void()>& done) {
  auto now = cfg_.clock->Now();
  {
    std::lock_guard<std::mutex> l(mu_);
    // A second Sleep before Wake keeps the first time; zero is the mark for awake.
    if (asleep_since_ == base::Time{}) asleep_since_ = now;
  }
  cfg_.link->CloseAll("sleep");
  PushPresence();
  if (done) done();
}

void Lite::Wake() {
  {
    std::lock_guard<std::mutex> l(mu_);
    asleep_since_ = base::Time{};
  }
  PushPresence();
}

void Lite::Pause(const std::string& scope, const std::string& who) {
  // An unknown or empty scope widens to "all", which pauses the hands and closes the links.
  std::string s = scope == "hands" || scope == "workbench" ? scope : "all";
  if (s != "workbench" && cfg_.pause_hands) cfg_.pause_hands(who, "pause");
  if (s != "hands") cfg_.link->CloseAll("paused");
}

LinkHooks Lite::Hooks(LinkHooks inner) {
  std::weak_ptr<Lite> weak = weak_from_this();
  LinkHooks out;
  out.attached = [weak, in = inner.attached](const std::shared_ptr<ConsentPhone>& ch) {
    if (auto l = weak.lock()) l->PushPresence();
    if (in) in(ch);
  };
  out.detached = inner.detached;
  // Handle takes the place of inner.message, which is not called.
  out.message = [weak](const std::shared_ptr<ConsentPhone>& ch, const std::string& type,
                       const std::string& body) {
    if (auto l = weak.lock()) l->Handle(ch, type, body);
  };
  out.resumed = [weak, in = inner.resumed](const std::shared_ptr<ConsentPhone>& ch) {
    if (auto l = weak.lock()) l->PushPresence();
    if (in) in(ch);
  };
  out.pause = [weak, in = inner.pause](const std::string& scope) {
    if (auto l = weak.lock()) l->Pause(scope, "droplet");
    if (in) in(scope);
  };
  out.event = inner.event;
  return out;
}

void Lite::Handle(const std::shared_ptr<ConsentPhone>& ph, const std::string& type, const std::string& body) {
  if (!ph || !ph->Ready()) return;
  if (type == "ping") return;
  if (type == "presence" || type == "wb.presence.get") {
    std::string id = LooseID(body);
    // Without an id there is nothing to answer, but the presence is still pushed.
    if (!id.empty()) {
      auto p = GetPresence();
      PhoneReply(ph, id,
                 {{"awake", p.awake},
                  {"locked", p.locked},
                  {"active_recently", p.active_recently},
                  {"version", p.version.empty() ? "0.0.0" : p.version},
                  {"link", p.link.empty() ? "closed" : p.link}});
    }
    PushPresence();
    return;
  }
  if (type == "node.pause") {
    std::string scope;
    // Malformed JSON does not throw here; the scope stays empty, so Pause treats it as "all".
    auto v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_object())
      if (auto it = v.find("scope"); it != v.end() && it->is_string()) scope = it->get<std::string>();
    return Pause(scope, "phone");
  }
  Refuse(ph, "", type, "not_available_yet");
}

}  // namespace quiv::consent
