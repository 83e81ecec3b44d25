// The link's records shared by its translation units: the session and the turn.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/gateway/contextkey.h"
#include "internal/gateway/manager.h"

namespace quiv::gateway {

// The turn engine's default durations (Timing). A queued turn the link cannot send in this long
// fails; a turn the Companion refused while settling is sent once more after the settle wait; a new
// chat without its acknowledgement fails after its wait; an aborted turn that has not ended within
// the grace is ended here.
inline constexpr Duration kQueueTtl = std::chrono::seconds(300);
inline constexpr Duration kSettleRetry = std::chrono::seconds(2);
inline constexpr Duration kNewChatTimeout = std::chrono::seconds(10);
inline constexpr Duration kAbortGrace = std::chrono::seconds(5);

struct Manager::Session {
  linkloop::SessionPtr ls;  // the supervisor's session: its connection, context and write lock
  base::Context ctx;
  bool up = false;
  std::string sent;
  std::string lane;  // the model lane last asked for on this session
  bool wss = false;
  // The handshake's findings: the authenticated frame and what followed it in its message.
  bool got = false;
  Authenticated auth;
  std::vector<Frame> held;
  detail::KeyMark key;  // what it carried of the context key (the ContextKey's lock)
};

class Manager::Scope {
 public:
  explicit Scope(Manager* m) : m_(m), lock_(m->ev_mu_) {}
  ~Scope() { Leave(); }
  void Add(std::function<void()> fn) {
    if (fn) after_.push_back(std::move(fn));
  }
  void Leave() {
    if (!lock_.owns_lock()) return;
    lock_.unlock();
    auto fns = std::move(after_);
    for (auto& fn : fns) fn();
  }
  Manager* m_;

 private:
  std::unique_lock<std::mutex> lock_;
  std::vector<std::function<void()>> after_;
};

// One prompt of this node and the Companion's answer so far. What changes of it after it is made is
// guarded by the turn engine's lock (detail::Turns).
struct Manager::TurnRec {
  std::string id, text, via;
  Time started{};
  std::string reply;
  std::vector<ToolLine> tools;
  std::vector<std::string> cards;  // each card's JSON text, as built
  std::string thinking;
  std::string state;  // "sending", "streaming", "awaiting_approval"; empty while queued
  std::vector<Attachment> atts;
  std::string lane;
  bool link_lost = false, resent = false, aborting = false, held = false;
  std::uint64_t epoch = 0;
  std::shared_ptr<clock::Timer> q_timer, r_timer, a_timer;
};

}  // namespace quiv::gateway
