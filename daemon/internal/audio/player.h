// Playing one buffer of 16-bit mono samples. The interfaces are what the read-aloud speaker plays
// through; Speaker is the ALSA form: one PCM per buffer on the device it is made with ("default" in
// the daemon), S16_LE mono at the clip's rate, written in 50 ms periods by a task on an executor of
// its own, drained, and closed. Done is raised once, after the drain or the stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/executor.h"

namespace quiv::audio {

inline const base::Error kErrNothing = base::Error::Sentinel("audio: nothing to play");

// A one-shot signal: raised once; what waits on it is called once.
class Signal {
 public:
  // True when this call raised it.
  bool Raise();
  bool Raised() const;
  // Calls fn once when raised: at once (on this task) when it is already raised, else on the raising
  // task, outside the signal's lock.
  void OnRaise(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  std::vector<std::function<void()>> waiting_;
};

class Playback {
 public:
  virtual ~Playback() = default;
  // Raised when the whole buffer was played or the playback was stopped.
  virtual std::shared_ptr<Signal> Done() = 0;
  // Stops the playback and releases the device; safe to call more than once.
  virtual void Stop() = 0;
};

class Player {
 public:
  virtual ~Player() = default;
  virtual base::Result<std::shared_ptr<Playback>> Play(std::vector<std::int16_t> samples, int rate) = 0;
};

class Speaker final : public Player {
 public:
  explicit Speaker(std::string device = "default");
  ~Speaker() override;
  base::Result<std::shared_ptr<Playback>> Play(std::vector<std::int16_t> samples, int rate) override;

 private:
  std::string device_;
  std::shared_ptr<clock::PoolExecutor> loop_;  // the writing tasks' own executor
};

// Routes alsa-lib's own messages (by default printed to standard error) to fn; set once at start-up.
void RouteAlsaLog(std::function<void(std::string_view)> fn);

}  // namespace quiv::audio
