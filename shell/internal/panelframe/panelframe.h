// The panel window's geometry and modes, free of any window system: the remembered frame and flags,
// the rule that turns a drag into a detach, the choice of a work area and the fitting of a frame
// into it, and the file that keeps frame and flags across launches.
//
// Lengths are whole screen points; the origin is the primary screen's top-left corner, y grows
// downwards, a window's position is its top-left corner.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quiv::panelframe {

// A work area or a window frame. Its own type: never mixed with the window shell's or motion's.
struct Rect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
  bool operator==(const Rect&) const = default;
};

struct State {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
  bool pinned = false;
  bool detached = false;
  bool operator==(const State&) const = default;

  Rect Frame() const { return {x, y, w, h}; }
  // {"pinned":<bool>,"detached":<bool>}: what the page hears as the panel's frame.
  std::string FaceJSON() const;
};

inline constexpr State kDefaultState{0, 0, 380, 560, false, false};
inline constexpr std::int64_t kMinWidth = 360;
inline constexpr std::int64_t kMinHeight = 480;
// A drag of more than this many points from the anchor on either axis detaches the panel.
inline constexpr std::int64_t kDetachDistance = 24;

// The area that overlaps r the most (ties and no overlap: the earlier one; no areas: 1440 x 900).
Rect Pick(const Rect& r, const std::vector<Rect>& areas);
// r made legal for the area Pick chooses: at least 360 x 480, no larger than the area (but never
// under the minimum), and inside it.
Rect Fit(const Rect& r, const std::vector<Rect>& areas);

class Machine {
 public:
  explicit Machine(State s, std::function<void(const State&)> on_change = nullptr)
      : s_(s), on_change_(std::move(on_change)) {}

  State Current() const;
  // The placement under the icon: the anchor (x, y) and the icon's centre x + w/2.
  void Anchor(std::int64_t x, std::int64_t y, std::int64_t w);
  void Reanchor(std::int64_t x, std::int64_t y);
  struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool anchored = false;
  };
  // (centre, 0, anchored)
  Point IconCenter() const;
  Point AnchorPoint() const;
  // The window now has `frame`; `resized` when its size changed in this event or the caller placed
  // it. True when this very call detached the panel.
  bool Moved(const Rect& frame, bool resized);
  void Snap();
  bool SetPinned(bool p);
  bool HideOnBlur() const;
  bool Floating() const;

 private:
  mutable std::mutex mu_;
  State s_;
  std::int64_t ax_ = 0;
  std::int64_t ay_ = 0;
  std::int64_t cx_ = 0;
  bool anchored_ = false;
  const std::function<void(const State&)> on_change_;
};

// panel-frame.json. No state of its own: its one caller runs saves one at a time.
struct Store {
  std::string path;  // empty: no file
  // Never fails: anything unreadable, malformed or over 64 KiB is the default state.
  State Load() const;
  // Atomic (a 0600 ".tmp" file renamed over the path), the folder made 0700.
  base::Status Save(const State& s) const;
};

}  // namespace quiv::panelframe
