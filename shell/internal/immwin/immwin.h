// The canvas's native facts and actions: the displays with their IDs in one top-left coordinate
// system, the pointer in the same system, a native window's frame, its sharing type (whether screen
// capture sees it) and the chrome switch. A thin portable layer over a table of native functions
// that the window toolkit's package fills; every native function runs on the main thread.
//
// On this desktop the coordinates are the X root window's (origin at the top-left of the bounding
// box of all monitors, y downwards), whole pixels, so nothing is converted. Display IDs are the
// toolkit's monitor indexes in decimal, the primary monitor listed first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quiv::immwin {

using NativeHandle = void*;

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  // Half-open on the right and bottom edges.
  bool Contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  bool operator==(const Rect&) const = default;
};

struct Display {
  std::string id;
  Rect bounds;
  bool primary = false;
  bool operator==(const Display&) const = default;
};

inline constexpr int kMaxScreens = 16;

// The native side. Results are 32-bit integers as the functions answer them; a null handle gives
// the neutral value (0 for the frame functions, -1 for the sharing type, no action otherwise).
struct Natives {
  // Rows of (id, x, y, w, h), at most `cap`; the count written, 0 when there is no screen.
  int (*screens)(int* ids, int* xs, int* ys, int* ws, int* hs, int cap) = nullptr;
  // 1 with the pointer, 0 when it is not known (no screen, or a display server that does not tell).
  int (*pointer)(int* x, int* y) = nullptr;
  int (*set_frame)(NativeHandle w, int x, int y, int width, int height) = nullptr;
  int (*frame)(NativeHandle w, int* x, int* y, int* width, int* height) = nullptr;
  // 0 none, 1 read-only, 2 read-write; -1 for a null handle or a window without that property.
  int (*sharing)(NativeHandle w) = nullptr;
  void (*protect)(NativeHandle w) = nullptr;
  // The chrome: the window covers its display above every panel (hidden non-zero), or not.
  void (*chrome)(NativeHandle w, int hidden) = nullptr;
  // 1 when the window's chrome reads as hidden now.
  int (*chrome_now)(NativeHandle w) = nullptr;
  // A borderless 40 x 40 window at the origin, for checking the frame functions; owned by the caller.
  NativeHandle (*probe)() = nullptr;
  void (*probe_free)(NativeHandle w) = nullptr;
};

// The portable side over one table; a missing function answers the neutral value.
class Screens {
 public:
  explicit Screens(const Natives* n) : n_(n) {}
  // At most 16 displays; the first row is the primary one.
  std::vector<Display> List() const;
  std::optional<std::pair<int, int>> PointerAt() const;
  bool SetFrame(NativeHandle w, const Rect& r) const;
  std::optional<Rect> Frame(NativeHandle w) const;
  int SharingType(NativeHandle w) const;
  void Protect(NativeHandle w) const;
  void Chrome(NativeHandle w, bool hidden) const;
  int ChromeNow(NativeHandle w) const;

 private:
  const Natives* n_;
};

}  // namespace quiv::immwin
