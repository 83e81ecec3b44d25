// The Companion's reasoning of the newest turns, gathered from their progress frames until each turn
// completes: at most kMaxThink turns, kThinkBytes each, for kThinkTTL since the last piece. Its lock
// guards the buffers; it is taken last and calls nothing.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/gateway/manager.h"

namespace quiv::gateway::detail {

inline constexpr std::size_t kThinkBytes = 4096;
inline constexpr std::size_t kMaxThink = 4;
inline constexpr Duration kThinkTTL = std::chrono::seconds(600);

class Reasoning {
 public:
  // A piece of a turn's reasoning, cut to whole characters within the turn's room.
  void Note(const std::string& turn_id, const std::string& text, Time now);
  // The turn's reasoning as gathered (raw), and it goes; nothing when none was noted.
  std::optional<std::string> Take(const std::string& turn_id);
  void Forget(const std::string& turn_id);
  void Clear();

 private:
  struct Buf {
    std::string b;
    Time at{};
  };
  std::mutex mu_;
  std::map<std::string, Buf> bufs_;
};

}  // namespace quiv::gateway::detail
