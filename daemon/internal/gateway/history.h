// The memory history of the chat: the newest finished turns of this laptop and of other devices, as
// chat.history shows them without the server's, and since when the server's pages count (a new chat
// starts the history again). Its lock guards the record; it is taken last and calls nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/gateway/manager.h"

namespace quiv::gateway::detail {

// The memory history keeps this many turns.
inline constexpr std::size_t kMaxHistory = 200;
// A page holds this many turns unless asked for 1 to kMaxHistory.
inline constexpr int kPageSize = 50;

class TurnHistory {
 public:
  void Add(Turn t);
  // The `limit` turns before the turn `before` (the newest when empty or not found), oldest first,
  // and whether older ones remain.
  std::pair<std::vector<Turn>, bool> Page(int limit, const std::string& before);
  std::vector<Turn> All();
  // A new chat at `now`: the history starts again, and the server's older turns no longer count.
  void NewChat(Time now);
  std::optional<Time> PageFrom();
  // A sign-out: nothing is kept.
  void Forget();

 private:
  std::mutex mu_;
  std::deque<Turn> turns_;
  std::optional<Time> page_from_;
};

}  // namespace quiv::gateway::detail
