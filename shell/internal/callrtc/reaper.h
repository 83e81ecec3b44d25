// Stops what takes its time to stop off the thread that asked. Closing a sound device can wait on
// the sound server for seconds (PulseAudio has held a graph's stop for 20 s), and the threads that
// end a call's media or its ring are the daemon link's reader and the gate: every event and answer
// to the app would wait with them. The stops run one at a time on a sequence of their own, so none
// waits behind other work (the driver's worker may be waiting on the daemon).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/clock/executor.h"

namespace quiv::callrtc {

class Reaper {
 public:
  // The stops run on `on`; on the default executor when null.
  explicit Reaper(std::shared_ptr<clock::Executor> on);
  // Drains: a stop still posted reaches its owner's state, which must outlive it.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Runs `stop` on the reaper, or where it is dropped if the executor no longer runs tasks.
  void Stop(std::function<void()> stop);
  // Waits for every stop posted so far.
  void Drain();

 private:
  std::shared_ptr<clock::Executor> seq_;
  std::mutex mu_;
  std::condition_variable done_;
  int pending_ = 0;  // stops posted and not yet done
};

}  // namespace quiv::callrtc
