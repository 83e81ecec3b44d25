// The hold monitor: the user's real presses and keys in the app's own windows, seen below the web
// pages, so that an approval can be tied to a gesture no page script can fake. Presses (down and
// up, with the point and the time) and the approval shortcut go to a sink (the press book); plain
// typing ("lift" keys) goes to a second callback, which the canvas uses to lift its guard.
//
// The native layer (the window toolkit's own input handlers) reports through the plain function
// quivletsNodeHoldEvent; a registry maps native windows to the app's window names, and a window that
// is not registered (the call window) reports nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::holdmon {

using SteadyTime = std::chrono::steady_clock::time_point;
using NativeHandle = void*;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Down(std::string_view window, SteadyTime at, double x, double y) = 0;
  virtual void Up(std::string_view window, SteadyTime at, double x, double y) = 0;
  virtual void Key(std::string_view window, SteadyTime at) = 0;
};

// Event kinds from the native layer.
enum Kind { kDown = 1, kUp = 2, kShortcut = 3, kLift = 4 };

// Modifier bits as the native layer passes them.
inline constexpr unsigned kShift = 1, kControl = 2, kAlt = 4, kSuper = 8;

inline const base::Error kErrNotInstalled =
    base::Error::Sentinel("holdmon: the event monitors were not installed");
inline const base::Error kErrNoNative =
    base::Error::Sentinel("holdmon: no native pointer monitor on this platform");

// What the native layer offers: attach its handlers to one window (idempotent; false when it
// cannot). Set once at start, before Begin.
void SetNative(std::function<bool(NativeHandle)> attach);

// A null handle is ignored; a handle registered again takes the new name. Once Begin ran, the
// window's handlers are attached at once.
void Register(std::string name, NativeHandle window);
void SetLift(std::function<void(const std::string&)> lift);
// Sets the sink, then attaches the handlers to every registered window. Fails with kErrNoNative
// without a native layer and with kErrNotInstalled when a window refused them.
base::Status Begin(Sink* sink);

// 1 for a lift key: not a repeat, no Control, Alt or Super, not Escape. Shift alone lifts.
int IsLift(unsigned mods, bool escape, bool repeat);
// Whether a key is the approval shortcut: Return or keypad Enter with Control or Super, not a repeat.
bool IsShortcut(unsigned mods, bool enter, bool repeat);

// Forgets the sink and the lift callback (at shutdown, before the book goes).
void End();

// For tests: forgets the sink, the lift callback, the table and the native layer.
void ResetForTest();

}  // namespace quiv::holdmon

// The native layer's report: kind, window, how long ago it happened (seconds), x and y in points
// inside the window's content with y 0 at the top.
extern "C" void quivletsNodeHoldEvent(int kind, void* window, double age, double x, double y);
