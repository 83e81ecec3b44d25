/*
 * Keeps one list of events per held turn, in a map whose emptiness decides whether a callback is
 * put off. The two flags belong to no single turn.
 */
#include "internal/gateway/holds.h"

namespace quiv::gateway::detail {

void EventHold::Hold(const std::string& turn_id) {
  std::lock_guard l(mu_);
  // An entry already there is left alone, so holding a turn twice loses none of its events.
  held_.try_emplace(turn_id);
}

bool EventHold::Keep(const std::string& turn_id, const std::string& event, const Json& data,
                     const RawMembers& raw) {
  std::lock_guard l(mu_);
  auto it = held_.find(turn_id);
  if (it == held_.end()) return false;
  it->second.push_back(Event{event, data, raw});
  return true;
}

bool EventHold::DeferChanged() {
  std::lock_guard l(mu_);
  if (held_.empty()) return false;
  changed_ = true;
  return true;
}

bool EventHold::DeferActivity() {
  std::lock_guard l(mu_);
  if (held_.empty()) return false;
  activity_ = true;
  return true;
}

void EventHold::Drop(const std::string& turn_id) {
  std::lock_guard l(mu_);
  held_.erase(turn_id);
}

std::optional<EventHold::Released> EventHold::Release(const std::string& turn_id) {
  std::lock_guard l(mu_);
  auto it = held_.find(turn_id);
  if (it == held_.end()) return std::nullopt;
  Released r;
  r.events = std::move(it->second);
  held_.erase(it);
  // With turns A and B held, releasing A returns its events and both flags false; releasing B then
  // hands over the flags and resets them.
  if (held_.empty()) {
    r.changed = std::exchange(changed_, false);
    r.activity = std::exchange(activity_, false);
  }
  return r;
}

}  // namespace quiv::gateway::detail
