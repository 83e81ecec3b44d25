// The events of turns held back until each turn is released (so a caller that has just started a
// turn learns its id before any of its events), and the status and activity callbacks that came
// while any turn was held, given once the last one is released. Its lock is taken last and nothing
// is called while it is held.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/gateway/frames.h"

namespace quiv::gateway::detail {

class EventHold {
 public:
  struct Event {
    std::string name;
    Json data;
    RawMembers raw;
  };
  using Events = std::vector<Event>;

  void Hold(const std::string& turn_id);
  // Keeps the event when its turn is held; false: emit it now.
  bool Keep(const std::string& turn_id, const std::string& event, const Json& data,
            const RawMembers& raw = {});
  // Notes a callback for later while any turn is held; false: call it now.
  bool DeferChanged();
  bool DeferActivity();
  // A turn that never started: its hold goes without its events.
  void Drop(const std::string& turn_id);

  struct Released {
    Events events;
    bool changed = false, activity = false;  // owed once no turn is held any more
  };
  // Nothing when that turn is not held.
  std::optional<Released> Release(const std::string& turn_id);

 private:
  std::mutex mu_;
  std::map<std::string, Events> held_;
  bool changed_ = false;
  bool activity_ = false;
};

}  // namespace quiv::gateway::detail
