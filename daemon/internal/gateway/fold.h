// The Stream's appends as the status learns of them: the first of a burst at once, the rest folded
// into one event (their count and the newest time) once kFold has passed since the last one told.
// Its lock guards the fold and its timer; it is taken last, and the events go out through its
// caller, never under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/gateway/manager.h"

namespace quiv::gateway::detail {

// Appends within this of the last event told are folded into the next.
inline constexpr Duration kFold = std::chrono::milliseconds(250);

class AppendFold {
 public:
  explicit AppendFold(std::shared_ptr<clock::Clock> clock) : clock_(std::move(clock)) {}

  // An append stamped `at`, seen `now`: the event to tell now, or nothing (it is folded; when no
  // timer waits yet, `due` runs on the clock's timer once the folded event is owed, and its caller
  // then Flushes).
  std::optional<Json> Add(Time at, Time now, const std::function<void()>& due);
  // The fold's wait ended: the folded event, if any appends came.
  std::optional<Json> Flush();
  // No more events: the timer stops and what was folded goes.
  void Stop();

 private:
  Json TakeLocked(Time now);

  std::shared_ptr<clock::Clock> clock_;
  std::mutex mu_;
  Time last_{};
  bool sent_ = false;
  std::int64_t count_ = 0;
  Time newest_{};
  std::shared_ptr<clock::Timer> timer_;
};

}  // namespace quiv::gateway::detail
