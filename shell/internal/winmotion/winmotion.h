// The timing side of the app's own window animations: the panel fading in (with a short drop when it
// hangs under the tray icon) and the rooms window growing out of the panel or fading in over it.
// Easing curves, the two plans that turn elapsed time into a frame step, and a table of running
// motions that the native frame driver steps on every display frame through three plain callbacks.
// Every window has a generation: a newer motion, a cancel or a settle makes older runs of that window
// stale at their next frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "internal/clock/executor.h"

namespace quiv::winmotion {

using Handle = void*;  // a native window, not owned; null is no window
using Duration = std::chrono::nanoseconds;

// A frame in the motion's own coordinates (points, doubles). Never a work area or a shell bounds.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// A cubic Bezier easing through (0,0) and (1,1).
struct Curve {
  double x1, y1, x2, y2;
  double At(double t) const;
};

inline constexpr Curve kOpeningAlpha{0.25, 0.1, 0.25, 1.0};
inline constexpr Curve kOpeningLift{0.22, 1.0, 0.36, 1.0};
inline constexpr Curve kGrowth{0.33, 1.0, 0.68, 1.0};
inline constexpr Curve kFade{0.25, 0.1, 0.25, 1.0};

struct Step {
  double way = 0;     // 0 at the start frame, 1 at the end frame
  double lift = 0;    // points added to the frame's vertical coordinate
  double alpha = -1;  // the moving window's opacity, -1 to leave it
  double card = -1;   // the card window's opacity, -1 to leave it
  bool done = false;
  bool hold = false;  // held at the start while the page is not drawn yet
};

using Plan = std::function<Step(Duration elapsed)>;

// The panel's fade-in over 220 ms; attached and not reduced, it also drops 8 points into place.
Step Opening(Duration elapsed, bool attached, bool reduce);
// The rooms window: growing over 340 ms (opaque from 40 % of the way) or fading over 220 ms.
Step Growth(Duration elapsed, bool grow, bool card);

// What the native driver does for the motion table.
class Native {
 public:
  virtual ~Native() = default;
  virtual void SetAlpha(Handle win, double alpha) = 0;
  virtual void Settle(Handle win) = 0;
  virtual void Stage(Handle win, Handle card, bool grow) = 0;
  virtual bool Frame(Handle win, Rect& out) = 0;
  virtual bool SameScreen(Handle a, Handle b) = 0;
  // Starts stepping run `id` every display frame from `from` to `to`; false when there is no window.
  virtual bool Drive(std::uint64_t id, Handle win, Handle card, bool chrome, bool fresh, bool page,
                     const Rect& from, const Rect& to) = 0;
};

class Motion {
 public:
  // `then` callbacks run as tasks on `executor`.
  Motion(Native* native, std::shared_ptr<clock::Executor> executor)
      : native_(native), executor_(std::move(executor)) {}

  // The controllers' operations (on the UI thread).
  void Prepare(Handle win);
  void Settle(Handle win);
  bool Open(Handle win, bool attached, bool reduce, std::function<void(bool)> then);
  bool Frame(Handle win, Rect& out);
  bool SameScreen(Handle a, Handle b) { return native_->SameScreen(a, b); }
  bool Stage(Handle win, Handle card, bool grow, Rect& before);
  bool Grow(Handle win, Handle card, bool grow, bool card_fade, std::function<void(bool)> then,
            const Rect& to);
  void Cancel(Handle win);
  bool Lent(Handle card);

  // The driver's side.
  std::uint64_t Begin(Handle win, Handle card, Plan plan, bool hold, std::function<void(bool)> then);
  bool StepRun(std::uint64_t id, Duration elapsed, Step& out);
  void Fresh(std::uint64_t id, Duration at);
  void Ended(std::uint64_t id);
  void Forget(std::uint64_t id);

 private:
  struct Run {
    Plan plan;
    Handle win = nullptr;
    Handle card = nullptr;
    std::uint64_t gen = 0;
    std::uint64_t card_gen = 0;
    bool land = false;
    bool done = false;
    bool hold = false;
    Duration fresh_at{-1};
    std::function<void(bool)> then;
  };
  bool Drive(std::uint64_t id, Handle win, Handle card, bool chrome, bool fresh, bool page, const Rect& from,
             const Rect& to);

  Native* native_;
  std::shared_ptr<clock::Executor> executor_;
  std::mutex mu_;
  std::map<std::uint64_t, Run> runs_;
  std::map<Handle, std::uint64_t> gens_;
  std::uint64_t next_ = 0;
};

// The process's motion table, which the native driver's plain callbacks reach. Set once at start.
void SetDefault(Motion* m);
// The three callbacks of the native driver: seconds since the run's start, truncated to nanoseconds.
// WinmotionStep answers 1 and fills the fields, or 0 (leaving them) for a stale or gone run.
struct StepRecord {
  double way, lift, alpha, card;
  int done;
};
int WinmotionStep(std::uint64_t id, StepRecord* out, double seconds);
void WinmotionEnded(std::uint64_t id);
void WinmotionFresh(std::uint64_t id, double seconds);

}  // namespace quiv::winmotion
