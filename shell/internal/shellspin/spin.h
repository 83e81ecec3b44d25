// Whether the tray mark turns. The panel's page says the Companion works by a heartbeat; the mark
// turns while they come, unless the user asked the desktop to spare animations, and stops 120 s after
// the last one, at once on a heartbeat saying off, when the daemon link goes down, on sign-out, when
// the system sleeps and when the panel's page reloads or ends, back on the exact resting icon. The
// native layer that shows the frames is behind a small interface; a start it answers late, after a
// newer start or stop, is ignored.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/nodelink/events.h"
#include "internal/shellspin/frames.h"

namespace quiv::shellspin {

using Logf = std::function<void(std::string_view)>;

inline constexpr std::chrono::seconds kSilence{120};

// What shows the frames on the tray item.
class Native {
 public:
  virtual ~Native() = default;
  // Swaps the frames of a running turn, keeping its phase.
  virtual void Frames(const std::vector<Frame>& frames) = 0;
  // Shows this resting icon.
  virtual void Rest(const std::string& png) = 0;
  // Starts turning; `done` tells whether it could.
  virtual void Start(const std::vector<Frame>& frames, std::function<void(bool)> done) = 0;
  // Stops turning and puts the icon back (an empty png: the icon it had).
  virtual void Stop(const std::string& png) = 0;
};

class Spin {
 public:
  struct Config {
    Native* native = nullptr;
    std::function<std::string(bool dot)> rest;  // the resting icon's PNG for the dot flag
    // The 36 frames for the dot flag; called once per flag, at its first use, and kept.
    std::function<std::vector<Frame>(bool dot)> frames;
    std::shared_ptr<clock::Clock> clock;
    Logf logf;
  };
  explicit Spin(Config c);
  ~Spin();
  Spin(const Spin&) = delete;
  Spin& operator=(const Spin&) = delete;

  void SetWorking(bool on);
  void Stop(const std::string& reason);
  void OnLink(const std::string& state);
  // Adds the spinner's listener (status.changed: a sign-out stops it) to the app's events; OnEvent
  // hands one event to it alone.
  void Listen(nodelink::Events& events);
  void OnEvent(const std::string& name, const std::string& data);
  void OnStatus(const nodeapi::Status& st);
  void SetReduce(bool on);
  // Records the dot; true when the mark turns (its frames are swapped, the caller leaves the icon),
  // false when the caller sets the resting icon itself.
  bool Rest(bool dot);
  bool Turning();

 private:
  enum class State { kStill, kStarting, kTurning };
  void ApplyLocked();
  void Silence(long beat);
  void Started(long attempt, bool ok);
  const std::vector<Frame>& FramesLocked(bool dot);
  void Later(std::function<void()> fn);  // under mu_: queued, run by Drain outside it
  void Drain();
  void Log(std::string_view l) const {
    if (c_.logf) c_.logf(l);
  }

  Config c_;
  nodelink::Events own_events_;
  std::mutex mu_;
  bool working_ = false, reduce_ = false, dot_ = false;
  State state_ = State::kStill;
  long try_ = 0;
  bool missed_ = false;
  std::shared_ptr<clock::Timer> quiet_;
  long beat_ = 0;
  std::map<bool, std::vector<Frame>> frames_;
  std::deque<std::function<void()>> pending_;
  bool draining_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quiv::shellspin
