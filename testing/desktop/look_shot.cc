// The screen's picture (XGetImage of the root window) and the pointer and keyboard (XTest).
#include "testing/desktop/look.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

// Xlib's own names that are also ours.
#undef Status

namespace quiv::testing {

namespace {

Display* Dpy(void* d) { return static_cast<Display*>(d); }

// How far two colours are: the largest difference of one channel.
int Distance(uint32_t a, uint32_t b) {
  int most = 0;
  for (int shift : {16, 8, 0}) {
    const int d = std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff));
    most = std::max(most, d);
  }
  return most;
}

// A pixel counts as ink when one channel is this far from the background's: anti-aliased text edges
// count, the faint noise of a gradient does not.
constexpr int kInkDistance = 48;

XErrorHandler g_previous_handler = nullptr;

// A window can go away between the listing of the tree and the look at it (a terminal that was
// closed, a dialog that left): the look finds nothing there, as if the window had gone a moment
// sooner. Xlib's default handler would end the test program instead. Other errors go on to it.
int OnXError(Display* dpy, XErrorEvent* e) {
  if (e->error_code == BadWindow) return 0;
  return g_previous_handler ? g_previous_handler(dpy, e) : 0;
}

}  // namespace

base::Result<Shot> Shot::Take(const std::string& display, Box box) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return base::Fail("desktop: cannot open display " + display);
  const int screen = DefaultScreen(dpy);
  const int sw = DisplayWidth(dpy, screen), sh = DisplayHeight(dpy, screen);
  if (box.Empty()) box = {0, 0, sw, sh};
  // Clipped to the screen: XGetImage of a part outside it fails.
  const int x0 = std::max(0, box.x), y0 = std::max(0, box.y);
  const int x1 = std::min(sw, box.x + box.w), y1 = std::min(sh, box.y + box.h);
  if (x1 <= x0 || y1 <= y0) {
    XCloseDisplay(dpy);
    return base::Fail("desktop: the box is off the screen");
  }
  XImage* img = XGetImage(dpy, RootWindow(dpy, screen), x0, y0, static_cast<unsigned>(x1 - x0),
                          static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (!img) {
    XCloseDisplay(dpy);
    return base::Fail("desktop: XGetImage failed");
  }
  Shot s;
  s.at_ = {x0, y0, x1 - x0, y1 - y0};
  s.w_ = x1 - x0;
  s.h_ = y1 - y0;
  s.rgb_.resize(static_cast<size_t>(s.w_) * static_cast<size_t>(s.h_) * 3);
  const unsigned long rm = img->red_mask, gm = img->green_mask, bm = img->blue_mask;
  auto channel = [](unsigned long px, unsigned long mask) -> uint8_t {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long v = (px & mask) >> shift, top = mask >> shift;
    return static_cast<uint8_t>(v * 255 / top);
  };
  for (int y = 0; y < s.h_; ++y) {
    for (int x = 0; x < s.w_; ++x) {
      const unsigned long px = XGetPixel(img, x, y);
      uint8_t* out =
          &s.rgb_[(static_cast<size_t>(y) * static_cast<size_t>(s.w_) + static_cast<size_t>(x)) * 3];
      out[0] = channel(px, rm);
      out[1] = channel(px, gm);
      out[2] = channel(px, bm);
    }
  }
  XDestroyImage(img);
  XCloseDisplay(dpy);
  return s;
}

uint32_t Shot::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return 0;
  const uint8_t* p = &rgb_[(static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 3];
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

base::Status Shot::SavePng(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::Fail(base::PathError("open", path, errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return base::Fail("desktop: cannot write " + path);
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w_), static_cast<png_uint_32>(h_), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h_; ++y)
    png_write_row(png, &rgb_[static_cast<size_t>(y) * static_cast<size_t>(w_) * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) return base::Fail(base::PathError("close", path, errno));
  return {};
}

double Shot::Ink(Box box) const {
  const int x0 = std::max(0, box.x - at_.x), y0 = std::max(0, box.y - at_.y);
  const int x1 = std::min(w_, box.x + box.w - at_.x), y1 = std::min(h_, box.y + box.h - at_.y);
  if (x1 <= x0 || y1 <= y0) return 0;
  // The dominant colour: the commonest one, counted in 4-bit steps of each channel so that the
  // dither of a gradient falls into one bucket.
  std::map<uint32_t, long> counts;
  std::map<uint32_t, uint32_t> sample;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const uint32_t c = At(x, y);
      const uint32_t bucket = c & 0xf0f0f0;
      ++counts[bucket];
      sample.emplace(bucket, c);
    }
  }
  uint32_t dominant = 0;
  long most = -1;
  for (const auto& [bucket, n] : counts) {
    if (n > most) {
      most = n;
      dominant = sample[bucket];
    }
  }
  long far = 0, all = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      ++all;
      if (Distance(At(x, y), dominant) >= kInkDistance) ++far;
    }
  }
  return all ? static_cast<double>(far) / static_cast<double>(all) : 0;
}

base::Result<std::unique_ptr<Input>> Input::Open(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return base::Fail("desktop: cannot open display " + display);
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy);
    return base::Fail("desktop: the display has no XTest");
  }
  static std::once_flag handler;
  std::call_once(handler, [] { g_previous_handler = XSetErrorHandler(OnXError); });
  return std::unique_ptr<Input>(new Input(dpy));
}

Input::~Input() { XCloseDisplay(Dpy(dpy_)); }

void Input::Move(int x, int y) {
  XTestFakeMotionEvent(Dpy(dpy_), -1, x, y, CurrentTime);
  XSync(Dpy(dpy_), False);
}

void Input::Press(int button) {
  XTestFakeButtonEvent(Dpy(dpy_), static_cast<unsigned>(button), True, CurrentTime);
  XSync(Dpy(dpy_), False);
}

void Input::Release(int button) {
  XTestFakeButtonEvent(Dpy(dpy_), static_cast<unsigned>(button), False, CurrentTime);
  XSync(Dpy(dpy_), False);
}

void Input::Click(int x, int y, int button) {
  Move(x, y);
  // A pointer that has just arrived: the toolkit sees the enter before the press.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Press(button);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Release(button);
}

void Input::Hold(int x, int y, std::chrono::milliseconds hold) {
  Move(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Press(1);
  std::this_thread::sleep_for(hold);
  Release(1);
}

base::Status Input::Key(const std::string& chord) {
  std::vector<KeyCode> codes;
  size_t start = 0;
  for (;;) {
    const size_t plus = chord.find('+', start);
    std::string part = chord.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (part == "ctrl") part = "Control_L";
    if (part == "shift") part = "Shift_L";
    if (part == "alt") part = "Alt_L";
    if (part == "super") part = "Super_L";
    const KeySym sym = XStringToKeysym(part.c_str());
    if (sym == NoSymbol) return base::Fail("desktop: no key named \"" + part + "\"");
    const KeyCode code = XKeysymToKeycode(Dpy(dpy_), sym);
    if (!code) return base::Fail("desktop: the keyboard has no key for \"" + part + "\"");
    codes.push_back(code);
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  for (KeyCode c : codes) XTestFakeKeyEvent(Dpy(dpy_), c, True, CurrentTime);
  XSync(Dpy(dpy_), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    XTestFakeKeyEvent(Dpy(dpy_), *it, False, CurrentTime);
  XSync(Dpy(dpy_), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return {};
}

base::Status Input::Type(const std::string& text) {
  for (char c : text) {
    std::string name;
    if (c == '/') {
      name = "slash";
    } else if (c == ' ') {
      name = "space";
    } else if (c == '-') {
      name = "minus";
    } else if (c == '.') {
      name = "period";
    } else if (c == '_') {
      name = "shift+underscore";
    } else if (c >= 'A' && c <= 'Z') {
      name = std::string("shift+") + c;
    } else {
      name = std::string(1, c);
    }
    if (auto st = Key(name); !st) return st;
  }
  return {};
}

namespace {

// The first window of the tree under `w` whose WM_NAME is `title` (the app's windows are children
// of the root without a window manager, or of a frame with one).
Window FindTitled(Display* dpy, Window w, const std::string& title, int depth) {
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    const bool same = title == name;
    XFree(name);
    if (same) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) return w;
    }
  }
  if (depth > 3) return 0;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = n; i-- > 0 && !found;) found = FindTitled(dpy, kids[i], title, depth + 1);
  if (kids) XFree(kids);
  return found;
}

}  // namespace

bool Input::FocusWindow(const std::string& title) {
  Display* dpy = Dpy(dpy_);
  const Window w = FindTitled(dpy, DefaultRootWindow(dpy), title, 0);
  if (!w) return false;
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  return true;
}

bool Input::RaiseWindow(const std::string& title) {
  Display* dpy = Dpy(dpy_);
  Window w = FindTitled(dpy, DefaultRootWindow(dpy), title, 0);
  if (!w) return false;
  // Up to the root's child: with a window manager that is the frame around the window.
  for (;;) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &kids, &n)) return false;
    if (kids) XFree(kids);
    if (!parent || parent == root) break;
    w = parent;
  }
  XRaiseWindow(dpy, w);
  XSync(dpy, False);
  return true;
}

bool Input::CloseWindow(const std::string& title) {
  Display* dpy = Dpy(dpy_);
  const Window w = FindTitled(dpy, DefaultRootWindow(dpy), title, 0);
  if (!w) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &e);
  XSync(dpy, False);
  return true;
}

std::optional<double> Input::WindowOpacity(const std::string& title) {
  Display* dpy = Dpy(dpy_);
  const Window w = FindTitled(dpy, DefaultRootWindow(dpy), title, 0);
  if (!w) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  double opacity = 1;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &n, &after, &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && n == 1) {
    // A 32-bit property comes back in a long; its low 32 bits are the value, 0xffffffff opaque.
    opacity = double(*reinterpret_cast<unsigned long*>(data) & 0xffffffffUL) / double(0xffffffffUL);
  }
  if (data) XFree(data);
  return opacity;
}

std::optional<Box> Input::WindowBox(const std::string& title) {
  Display* dpy = Dpy(dpy_);
  const Window w = FindTitled(dpy, DefaultRootWindow(dpy), title, 0);
  if (!w) return std::nullopt;
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  return Box{x, y, a.width, a.height};
}

}  // namespace quiv::testing
