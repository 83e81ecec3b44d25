// The press book: where the web front end currently offers a Bless (an approval that needs a
// physical gesture) and which physical presses really happened in the app's windows. The front end
// arms targets through the bridge; the native press monitor feeds every press, release and approval
// shortcut in; the line gate asks Take whether an unused real press backs an approving line.
//
// Nothing here trusts the front end's own report of a click: a press counts only when the monitor
// saw it, in the same window, inside the armed rectangle, recently, and where the window's rule asks
// for it, held long enough and begun long enough after the button appeared.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::handsgate {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline const base::Error kErrNotAPlace =
    base::Error::Sentinel("handsgate: that is not a place a Bless can be given");

inline constexpr auto kTargetAge = std::chrono::seconds(70);
inline constexpr auto kPressWindow = std::chrono::seconds(2);
inline constexpr auto kMinHold = std::chrono::milliseconds(800);
inline constexpr size_t kMaxPresses = 8;
inline constexpr int kMaxTargets = 16;
inline constexpr double kMaxW = 480;
inline constexpr double kMaxH = 160;

// In the window's content coordinates, as the native monitor reports them.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool Contains(double px, double py) const { return x <= px && px <= x + w && y <= py && py <= y + h; }
  bool operator==(const Rect&) const = default;
};

struct Target {
  std::string method;  // the approving method
  std::string subject;
  std::string window;  // "panel", "rooms" or "immersive"
  Rect rect;
  bool shortcut = false;  // the approval shortcut may stand in for a press
};

// The press rule of one window.
struct Rule {
  std::set<std::string, std::less<>> methods;  // the only methods armed and taken here
  bool hold_only = false;
  Duration min_held{0};  // raised to 800 ms
  Duration arrive_guard{0};
  int max_targets = 0;         // 0 or less: 16
  std::function<bool()> open;  // optional; called with the book's lock held
};

struct Gesture {
  bool shortcut = false;
  Duration held{0};
};

// The windows Take looks in, in order.
inline constexpr std::string_view kWindows[] = {"panel", "rooms", "immersive"};

class Book {
 public:
  // `now` is the monotonic clock the monitor stamps its events with; steady_clock when empty.
  explicit Book(std::function<SteadyTime()> now = nullptr);

  void SetRule(const std::string& window, Rule rule);
  base::Status Arm(const Target& t);
  void Disarm(std::string_view window, std::string_view method, std::string_view subject);
  void ForgetWindow(std::string_view window);
  // Whether native presses are watched (the bridge tells the front end which gestures to ask for).
  bool Pointer() const;
  void SetPointer(bool on);

  // The monitor's delivery, stamped with when the event happened.
  void Down(std::string_view window, SteadyTime at, double x, double y);
  void Up(std::string_view window, SteadyTime at, double x, double y);
  void Key(std::string_view window, SteadyTime at);

  std::optional<Gesture> Take(std::string_view method, std::string_view subject);

 private:
  struct Armed {
    Target target;
    SteadyTime at;
    SteadyTime first;
  };
  struct Press {
    std::string window;
    SteadyTime down, up;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool has_down = false, refused = false, spent = false;
  };
  struct KeyPress {
    std::string window;
    SteadyTime at;
    bool spent = false;
  };

  static std::string KeyOf(std::string_view window, std::string_view method, std::string_view subject);
  const Rule* RuleOf(std::string_view window) const;
  std::optional<Gesture> Search(const Armed& a, const Rule* rule, SteadyTime now);

  std::function<SteadyTime()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Armed, std::less<>> targets_;
  std::map<std::string, Rule, std::less<>> rules_;
  std::optional<Press> cur_;
  std::deque<Press> done_;
  std::optional<KeyPress> key_;
  bool monitor_ = true;
};

}  // namespace quiv::handsgate
