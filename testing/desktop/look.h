// What a GUI test sees and does on its private display, as a person would: the elements the app's
// windows expose on the accessibility bus (Atspi), a picture of the screen (Shot), and the pointer
// and keyboard through XTest (Input).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quiv::testing {

// A box in root-window coordinates, in pixels.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool Empty() const { return w <= 0 || h <= 0; }
  int CentreX() const { return x + w / 2; }
  int CentreY() const { return y + h / 2; }
  bool Holds(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  bool operator==(const Box&) const = default;
};

// One element as the bus describes it when it was found.
struct Element {
  std::string role;         // the bus's role name: "push button", "landmark", "status bar", ...
  std::string name;         // its accessible name
  std::string text;         // its text, for elements that carry one
  std::string description;  // its accessible description ("" : none)
  std::string window;       // the name of the top-level window it is in
  Box box;                  // screen extents
  bool showing = false;
  bool focused = false;
  bool enabled = false;
};

// What to look for: every field given must match. `name` matches the accessible name or, where
// the element has none, its text; `contains` matches a part of either.
struct Query {
  std::string window;  // the top-level window's name ("" : any)
  std::string role;    // the role name ("" : any)
  std::string name;    // the whole name ("" : any)
  std::string contains;
  bool showing = true;  // only elements the toolkit says are showing
};

// The accessibility bus of a session bus: at-spi2-core's bus launcher, started on demand by the
// session bus, and the registry on it. Every toolkit of a program started on that session bus
// after Connect exposes its tree there. libatspi keeps one connection per process: one Atspi per
// test program.
class Atspi {
 public:
  // Points libatspi at `session_bus` (a $DBUS_SESSION_BUS_ADDRESS), switches the desktop's
  // accessibility on there and waits (up to 20 s of real time) for the registry to answer.
  static base::Result<std::unique_ptr<Atspi>> Connect(const std::string& session_bus);
  ~Atspi();
  Atspi(const Atspi&) = delete;
  Atspi& operator=(const Atspi&) = delete;

  // The first match in tree order, as it is now.
  std::optional<Element> Find(const Query& q);
  // Every match, in tree order.
  std::vector<Element> FindAll(const Query& q);
  // Looks again until there is a match or `wait` has passed (real time; for a process to catch up).
  std::optional<Element> WaitFor(const Query& q, std::chrono::milliseconds wait);
  // Looks again until there is no match or `wait` has passed; true when none is left.
  bool WaitGone(const Query& q, std::chrono::milliseconds wait);
  // The names of the top-level windows the bus knows, showing ones only when asked.
  std::vector<std::string> Windows(bool showing_only = true);
  // The tree as indented lines (role, name, text, box, states), for a failing check's message.
  std::string Dump(const std::string& window = "");

 private:
  Atspi() = default;
};

// A picture of the display's root window (or a part of it), in 8-bit RGB.
class Shot {
 public:
  // XGetImage of `box` of the root window (the whole screen when empty).
  static base::Result<Shot> Take(const std::string& display, Box box = {});
  int Width() const { return w_; }
  int Height() const { return h_; }
  // The pixel at (x, y) of the picture as 0xRRGGBB.
  uint32_t At(int x, int y) const;
  // Writes the picture as a PNG file.
  base::Status SavePng(const std::string& path) const;
  // The share (0 to 1) of the pixels of `box` (in screen coordinates, clipped to the picture) whose
  // colour is far from the box's dominant colour: a flat, empty box has none, text and controls on
  // a background have some. 0 for a box outside the picture.
  double Ink(Box box) const;
  // The box this picture covers, in screen coordinates.
  const Box& Covers() const { return at_; }

 private:
  Box at_;
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> rgb_;
};

// The pointer and the keyboard of a display through XTest, as real device input: the toolkit sees
// presses it cannot tell from a person's.
class Input {
 public:
  static base::Result<std::unique_ptr<Input>> Open(const std::string& display);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  void Move(int x, int y);
  void Press(int button = 1);
  void Release(int button = 1);
  void Click(int x, int y, int button = 1);
  // A press at (x, y), held `hold` of real time, then let go.
  void Hold(int x, int y, std::chrono::milliseconds hold);
  // A chord like "Tab", "space", "ctrl+Return", "shift+Tab": the modifiers go down first and up last.
  base::Status Key(const std::string& chord);
  // Types the text one key at a time (ASCII; upper case with shift).
  base::Status Type(const std::string& text);
  // Gives the X input focus to the top-level window of that exact title; false when there is none.
  bool FocusWindow(const std::string& title);
  // Puts that top-level window above the others (a bare X server has no window manager to do it).
  bool RaiseWindow(const std::string& title);
  // Asks that top-level window to close, as a window manager's close button does (WM_DELETE_WINDOW);
  // false when there is none.
  bool CloseWindow(const std::string& title);
  // The opacity that top-level window asks the desktop to draw it at (its _NET_WM_WINDOW_OPACITY,
  // 1 without one), if one of the title is mapped: a window fading in is below 1.
  std::optional<double> WindowOpacity(const std::string& title);
  // The size of that top-level window, if one of the title is mapped.
  std::optional<Box> WindowBox(const std::string& title);

 private:
  explicit Input(void* display) : dpy_(display) {}
  void* dpy_;
};

}  // namespace quiv::testing
