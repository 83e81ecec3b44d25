// For benchmarks and fuzzing only: makes a turn of this node active without a live session, so that
// inbound frames can be driven through the dispatcher alone.
#pragma once

#include "internal/gateway/turn_rec.h"

namespace quiv::gateway {

struct ManagerTestPeer {
  static void Activate(Manager& m, const std::string& id) {
    auto t = std::make_shared<Manager::TurnRec>();
    t->id = id;
    t->state = "sending";
    std::lock_guard l(m.mu_);
    m.turn_ = t;
  }
  static void ClearReply(Manager& m) {
    std::lock_guard l(m.mu_);
    if (m.turn_) m.turn_->reply.clear();
  }
};

}  // namespace quiv::gateway
