// Pulses that wait for their conversation's key, kept beside the ordered message lane so that one
// conversation's wait holds up no other. Order matters within a conversation, not across them: once
// a conversation waits, every later pulse of it waits behind the first, and all of them go back to
// the lane together, in their order, when the wait ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/socketlink/frames.h"

namespace quiv::socketlink {

class Parking {
 public:
  // How many pulses may wait for one conversation, and for all of them together.
  static constexpr std::size_t kPerConversation = 64;
  static constexpr std::size_t kInAll = 1024;

  Parking(std::size_t per_conversation = kPerConversation, std::size_t in_all = kInAll);

  struct Parked {
    bool first = false;          // the conversation did not wait before: its wait is to start
    std::vector<Pulse> dropped;  // the oldest pulses that left to keep within the bounds
  };
  // Puts the pulse at the end of its conversation's wait.
  Parked Park(const std::string& conversation, Pulse pulse);
  // Whether the conversation waits (also while all its pulses were dropped for the bounds).
  bool Waiting(const std::string& conversation) const;
  // Ends the conversation's wait: its pulses in their order.
  std::vector<Pulse> Take(const std::string& conversation);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::size_t per_, all_;
  std::uint64_t next_ = 0;
  std::size_t total_ = 0;
  std::map<std::string, std::deque<std::pair<std::uint64_t, Pulse>>> waits_;
};

}  // namespace quiv::socketlink
