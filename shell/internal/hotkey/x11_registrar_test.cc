// The X11 registrar against a real Xvfb, with real key presses from XTest.
#include <gtest/gtest.h>
#include <algorithm>
#include <condition_variable>

#include "internal/hotkey/hotkey.h"
#include "testing/desktop/desktop.h"

// Xlib last: its macros (Status among them) would rename our own names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace quiv::hotkey {
namespace {

// What the handlers saw, waited for with a bound of real time (the dispatcher runs on the pool).
class Seen {
 public:
  std::shared_ptr<Handler> For(std::string name) {
    return std::make_shared<Funcs>([this, name] { Add(name + " down"); },
                                   [this, name] { Add(name + " up"); });
  }
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::move(s));
    at_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(seen_, {});
  }
  std::chrono::steady_clock::time_point At() {
    std::lock_guard<std::mutex> l(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::chrono::steady_clock::time_point at_;
};

class Keyboard {
 public:
  explicit Keyboard(Display* d) : d_(d) {}
  void Down(KeySym s) { Send(s, true); }
  void Up(KeySym s) { Send(s, false); }
  void Tap(std::initializer_list<KeySym> mods, KeySym key) {
    for (KeySym m : mods) Down(m);
    Down(key);
    Up(key);
    for (KeySym m : mods) Up(m);
  }

 private:
  void Send(KeySym s, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, s), down ? True : False, CurrentTime);
    XSync(d_, False);
  }
  Display* d_;
};

TEST(X11Registrar, RealGrabsPressesReleasesRepeatsRefusalsAndClose) {
  if (testing::Xvfb::Find().empty())
    GTEST_SKIP() << "no Xvfb on PATH: the X11 registrar needs a real display";
  auto xvfb = testing::Xvfb::Start();
  ASSERT_TRUE(xvfb) << xvfb.error();
  const std::string display = (*xvfb)->Display();

  Display* me = XOpenDisplay(display.c_str());
  ASSERT_NE(me, nullptr);
  int ev, er, maj, min;
  ASSERT_TRUE(XTestQueryExtension(me, &ev, &er, &maj, &min));
  Keyboard kb(me);

  // Another client holds ctrl+shift+j before the app asks for it.
  Display* other = XOpenDisplay(display.c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_j), ControlMask | ShiftMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto pool = std::make_shared<clock::PoolExecutor>();
  auto reg = NewX11(display, pool);
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_TRUE((*reg)->SupportsRelease());  // Xvfb grants detectable auto-repeat

  Seen seen;
  ASSERT_TRUE((*reg)->Register("ctrl+shift+k", seen.For("k")));
  auto taken = (*reg)->Register("ctrl+shift+j", seen.For("j"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "hotkey: XGrabKey(ctrl+shift+j) refused: the key is taken");

  // Press and release, in order.
  kb.Tap({XK_Control_L, XK_Shift_L}, XK_k);
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.Take(), (std::vector<std::string>{"k down", "k up"}));

  // The modifiers let go before the key: its release still ends the press, so the next one counts.
  for (int i = 0; i < 2; ++i) {
    kb.Down(XK_Control_L);
    kb.Down(XK_Shift_L);
    kb.Down(XK_k);
    kb.Up(XK_Shift_L);
    kb.Up(XK_Control_L);
    kb.Up(XK_k);
  }
  ASSERT_TRUE(seen.WaitFor(4));
  EXPECT_EQ(seen.Take(), (std::vector<std::string>{"k down", "k up", "k down", "k up"}));

  // A held key repeats as presses without releases: one press, one release.
  kb.Down(XK_Control_L);
  kb.Down(XK_Shift_L);
  for (int i = 0; i < 4; ++i) kb.Down(XK_k);
  kb.Up(XK_k);
  kb.Up(XK_Shift_L);
  kb.Up(XK_Control_L);
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.Take(), (std::vector<std::string>{"k down", "k up"}));

  // A lit NumLock does not disable the key.
  kb.Tap({}, XK_Num_Lock);
  kb.Tap({XK_Control_L, XK_Shift_L}, XK_k);
  kb.Tap({}, XK_Num_Lock);
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.Take(), (std::vector<std::string>{"k down", "k up"}));

  // Press-to-handler latency, reported.
  std::vector<double> micros;
  for (int i = 0; i < 100; ++i) {
    kb.Down(XK_Control_L);
    kb.Down(XK_Shift_L);
    auto t0 = std::chrono::steady_clock::now();
    kb.Down(XK_k);
    ASSERT_TRUE(seen.WaitFor(1));
    micros.push_back(std::chrono::duration<double, std::micro>(seen.At() - t0).count());
    kb.Up(XK_k);
    kb.Up(XK_Shift_L);
    kb.Up(XK_Control_L);
    ASSERT_TRUE(seen.WaitFor(2));
    seen.Take();
  }
  std::nth_element(micros.begin(), micros.begin() + 50, micros.end());
  std::printf("hotkey: press-to-OnPress under Xvfb, median of 100: %.0f us\n", micros[50]);
  RecordProperty("press_to_onpress_median_us", static_cast<int>(micros[50]));

  // Close ungrabs: the key reaches nobody, and another client may take it.
  ASSERT_TRUE((*reg)->Close());
  ASSERT_TRUE((*reg)->Register("ctrl+shift+l", seen.For("l")));
  kb.Tap({XK_Control_L, XK_Shift_L}, XK_k);
  kb.Tap({XK_Control_L, XK_Shift_L}, XK_l);
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.Take(), (std::vector<std::string>{"l down", "l up"}));

  reg->reset();
  pool->Drain();
  XCloseDisplay(other);
  XCloseDisplay(me);
}

}  // namespace
}  // namespace quiv::hotkey
