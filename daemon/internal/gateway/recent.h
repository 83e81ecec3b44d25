// The newest ids of a kind, at most Cap of them, the oldest leaving first: a plain record that its
// owner's lock guards.
#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>

namespace quiv::gateway::detail {

template <std::size_t Cap>
class RecentIds {
 public:
  // False when the id is empty or already among them.
  bool Add(const std::string& id) {
    if (id.empty() || !ids_.insert(id).second) return false;
    order_.push_back(id);
    while (order_.size() > Cap) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }
  bool Has(const std::string& id) const { return ids_.count(id) > 0; }
  void Clear() {
    ids_.clear();
    order_.clear();
  }

 private:
  std::set<std::string> ids_;
  std::deque<std::string> order_;
};

}  // namespace quiv::gateway::detail
