// For benchmarks and fuzzing only: makes a turn of this node active without a live session, so that
// inbound frames can be driven through the dispatcher alone.
#pragma once

#include "internal/gateway/turn_rec.h"
#include "internal/gateway/turns.h"

namespace quiv::gateway {

struct ManagerTestPeer {
  static void Activate(Manager& m, const std::string& id) {
    auto t = std::make_shared<Manager::TurnRec>();
    t->id = id;
    t->state = "sending";
    m.turns_->Put(t);
  }
  static void ClearReply(Manager& m) { m.turns_->ClearReply(); }
};

}  // namespace quiv::gateway
