// The laptop tool calls this node took on the live session, the newest 1,024 of them: a result is
// written only for one of these, and the record empties when the session ends. A lock of its own.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace quiv::gateway::detail {

class OwnedCalls {
 public:
  static constexpr std::size_t kMax = 1024;

  void Take(const std::string& call_id, const std::string& tool) {
    std::lock_guard l(mu_);
    if (calls_.emplace(call_id, tool).second) fifo_.push_back(call_id);
    while (fifo_.size() > kMax) {
      calls_.erase(fifo_.front());
      fifo_.pop_front();
    }
  }
  bool Owns(const std::string& call_id) {
    std::lock_guard l(mu_);
    return calls_.count(call_id) > 0;
  }
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
    fifo_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> calls_;
  std::deque<std::string> fifo_;
};

}  // namespace quiv::gateway::detail
