// The reduced phone responder: what answers a paired phone when the workbench cannot run here (no
// terminal multiplexer). The phone still sees the laptop's presence and can pull the kill switch for
// the hands; every other request answers "not_available_yet". No gate and no per-device state.
//
// Locks: mu_ guards locked_ and asleep_since_ only; the link, the idle functions and the hands pause
// are called without it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/clock/clock.h"
#include "internal/consent/consent.h"

namespace quiv::consent {

struct LiteConfig {
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<ConsentLink> link;
  std::string version;
  std::function<std::chrono::nanoseconds()> idle;
  std::function<std::pair<std::chrono::nanoseconds, bool>()> presence_idle;
  std::function<std::string()> link_state;
  std::function<void(const std::string& who, const std::string& action)> pause_hands;
};

class Lite : public std::enable_shared_from_this<Lite> {
 public:
  explicit Lite(LiteConfig cfg);

  std::string ScopeFor(const std::string&) const { return "watch"; }
  bool Paused() const { return false; }
  Presence GetPresence();
  void PushPresence();
  void SetLocked(bool locked);
  void Sleep(const std::function<void()>& done);
  void Wake();
  void Pause(const std::string& scope, const std::string& who);
  LinkHooks Hooks(LinkHooks inner);
  void Handle(const std::shared_ptr<ConsentPhone>& ph, const std::string& type, const std::string& body);

 private:
  LiteConfig cfg_;
  std::mutex mu_;
  bool locked_ = false;
  base::Time asleep_since_{};
};

}  // namespace quiv::consent
