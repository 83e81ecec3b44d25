/*
 * Queues pulses per conversation under one mutex, numbering them from a counter shared by all
 * conversations so that ages compare across queues. Park adds and trims, Take hands back and
 * erases. The map entry itself marks a conversation as waiting, so trimming may empty a queue but
 * leaves its entry.
 */
#include "internal/socketlink/parking.h"

namespace quiv::socketlink {

Parking::Parking(std::size_t per_conversation, std::size_t in_all) : per_(per_conversation), all_(in_all) {}

Parking::Parked Parking::Park(const std::string& conversation, Pulse pulse) {
  Parked out;
  std::lock_guard l(mu_);
  auto [it, fresh] = waits_.try_emplace(conversation);
  out.first = fresh;
  auto& q = it->second;
  q.emplace_back(next_++, std::move(pulse));
  ++total_;
  // One removal is enough: each call adds a single pulse.
  if (q.size() > per_) {
    out.dropped.push_back(std::move(q.front().second));
    q.pop_front();
    --total_;
  }
  while (total_ > all_) {
    // The oldest of all is at the front of one conversation's queue.
    auto oldest = waits_.end();
    // With bounds 2 and 3, a holding 0 and 1 and b holding 2 and 3 make four, so 0 leaves.
    for (auto w = waits_.begin(); w != waits_.end(); ++w) {
      if (!w->second.empty() &&
          (oldest == waits_.end() || w->second.front().first < oldest->second.front().first))
        oldest = w;
    }
    if (oldest == waits_.end()) break;
    out.dropped.push_back(std::move(oldest->second.front().second));
    oldest->second.pop_front();
    --total_;
  }
  return out;
}

bool Parking::Waiting(const std::string& conversation) const {
  std::lock_guard l(mu_);
  return waits_.count(conversation) > 0;
}

std::vector<Pulse> Parking::Take(const std::string& conversation) {
  std::vector<Pulse> out;
  std::lock_guard l(mu_);
  auto it = waits_.find(conversation);
  if (it == waits_.end()) return out;
  for (auto& [seq, p] : it->second) out.push_back(std::move(p));
  total_ -= it->second.size();
  waits_.erase(it);
  return out;
}

std::size_t Parking::Size() const {
  std::lock_guard l(mu_);
  return total_;
}

}  // namespace quiv::socketlink
