// One session's two work lanes: the ordered lane (pulses and what must keep their order, with the
// catch-up's feed behind them) and the other lane (everything else). A lane's runner is a task of the
// executor that runs while the lane has items and ends when it is empty, so an idle session holds
// no worker. Beside the ordered lane, the conversations that wait for a key, and the queue of those
// waits for the session's few key waiters. One lock guards the queues; items run outside it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/socketlink/frames.h"
#include "internal/socketlink/parking.h"

namespace quiv::socketlink::detail {

using Item = std::function<void()>;

// A conversation whose key is awaited beside the message lane: what the wait is for (the peer's
// atom, or the room and its key epoch) and the pulse that asks.
struct KeyWait {
  std::string conversation, token;
  Pulse pulse;
};

class Lanes : public std::enable_shared_from_this<Lanes> {
 public:
  // `session`: the session's context; when it ends the runners leave and nothing more is taken.
  Lanes(std::shared_ptr<clock::Executor> executor, std::shared_ptr<clock::Clock> mono, base::Context session)
      : executor_(std::move(executor)), mono_(std::move(mono)), session_(std::move(session)) {}

  // Queues the item on the ordered lane (msg) or the other one; false when that lane is full.
  bool Push(bool msg, Item it);
  // Puts an item on the feed behind the ordered lane (waiting for room) and waits until it ran;
  // false when ctx or the session ended first.
  bool Feed(const base::Context& ctx, Item it);
  // Wakes every wait of the lanes and returns once no runner is left.
  void Drain();

  Parking& Parked() { return parking_; }
  // Queues a key wait; true when a key waiter is to start for it.
  bool QueueWait(KeyWait w);
  // The next key wait for a waiter; none: the waiter leaves.
  std::optional<KeyWait> NextWait();

 private:
  bool WantRunnerLocked(bool msg);
  void StartRunner(bool msg);

  std::shared_ptr<clock::Executor> executor_;
  std::shared_ptr<clock::Clock> mono_;
  base::Context session_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> msg_, other_, feed_;
  // A lane whose runner is posted or running, and how many runners are.
  bool active_[2] = {false, false};
  int running_ = 0;
  Parking parking_;  // its own lock
  std::deque<KeyWait> waits_;
  int waiters_ = 0;
};

}  // namespace quiv::socketlink::detail
