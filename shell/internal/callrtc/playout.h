// How long the friend's sound waits in the jitter buffer before it is played: a delay that follows
// the jitter the receiver measures, as a browser's does, instead of one fixed for every network.
//
// Every tick the engine reads the receiver's counts: its interarrival jitter (RFC 3550's running
// estimate) and the packets that came after their time to play had passed. The delay it wants is a
// few times the jitter the readings of a window show at their median, plus a margin, in steps of
// 5 ms and within bounds. The median, not the peak: a browser sends some packets bunched every few
// seconds, and the estimate then leaps for a reading or two (measured over loopback: from under
// 1 ms to 4-9 ms every 5 s) while, at a 20 ms delay, no packet came late. Late packets are what
// the listener hears, and they are the quick way up: one raises the delay at once, by half again
// at least. A jitter that lasts above what the delay covers raises it too. Lowering waits: only
// after the delay has stood for a while and no packet has come late for longer, and only by a clear
// step. Each change may cut or stretch the speakers' sound once, so it changes seldom.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/clock/clock.h"

namespace quiv::callrtc {

class Playout : public std::enable_shared_from_this<Playout> {
 public:
  // The receiver's counts since its stream began.
  struct Reading {
    double jitter_ms = 0;  // interarrival jitter, as it stands
    uint64_t late = 0;     // packets that came after their time to play (dropped)
    uint64_t lost = 0;     // packets given up as lost (a late one counts here first)
  };
  struct Config {
    std::shared_ptr<clock::Clock> clock;  // the system clock when null
    // The receiver's counts; nullopt while there is no stream to read.
    std::function<std::optional<Reading>()> read;
    // Sets the jitter buffer's delay. Called outside the engine's lock.
    std::function<void(int delay_ms)> apply;
    std::function<void(const std::string&)> log;
    int start_ms = 60;  // what the graph starts with: safe on most networks
    int min_ms = 20;
    int max_ms = 200;
  };

  static constexpr std::chrono::milliseconds kTick{500};
  // The jitter's median is taken over this window.
  static constexpr std::chrono::seconds kWindow{10};
  // A lower delay waits this long after any change, and this long after a late packet.
  static constexpr std::chrono::seconds kHold{5};
  static constexpr std::chrono::seconds kCalm{10};
  // The delay wanted: kFactor times the median jitter plus kMarginMs, rounded up to kQuantumMs.
  static constexpr double kFactor = 3;
  static constexpr int kMarginMs = 12;
  static constexpr int kQuantumMs = 5;
  // A lower delay is taken only when it is at least this much lower; a higher one for the jitter
  // alone only when the jitter wants more than one step above it, and then at least this much
  // higher. (Without the step, a delay just lowered was raised again at the next reading.)
  static constexpr int kLowerByMs = 10;

  // Reads every kTick from now until Stop.
  static std::shared_ptr<Playout> Start(Config c);
  ~Playout();
  Playout(const Playout&) = delete;
  Playout& operator=(const Playout&) = delete;

  // No more ticks; a tick under way may still finish. Idempotent.
  void Stop();
  // The delay last chosen (ms).
  int DelayMs() const;

  explicit Playout(Config c);  // use Start

 private:
  void Arm();
  void Tick();
  // The decision on one reading at `now`: the new delay, or nullopt to keep it.
  std::optional<int> DecideLocked(const Reading& r, clock::Time now);
  int WantedLocked() const;
  void Log(const std::string& l) const {
    if (c_.log) c_.log(l);
  }

  Config c_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  int delay_ms_;
  std::optional<Reading> last_;
  std::deque<std::pair<clock::Time, double>> jitter_;  // readings over the window
  clock::Time changed_{};                              // the last change (or the first reading)
  std::optional<clock::Time> late_at_;                 // the last late packet
  std::shared_ptr<clock::Timer> timer_;
};

}  // namespace quiv::callrtc
