// The X11 side of the hot-key registrar: the only file of the app that talks to the display server.
// Keys are grabbed on the root window once for each state of the lock keys (none, CapsLock, NumLock,
// both), so a lit NumLock never disables a shortcut. Detectable auto-repeat gives real releases; a
// held key's repeats give one press. A grab another client holds comes back as an asynchronous
// BadAccess: the grabs are synced and the error handler of this file reports it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/hotkey/hotkey.h"

// Xlib last: its macros (Status among them) would rename our own names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace quiv::hotkey {
namespace {

// The error handler is process-wide in Xlib; errors of displays other than ours go to the handler
// that was installed before (the window toolkit's).
std::mutex g_errors_mu;
std::map<Display*, std::atomic<int>*> g_error_slots;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int OnXError(Display* d, XErrorEvent* e) {
  XErrorHandler previous;
  {
    std::lock_guard<std::mutex> l(g_errors_mu);
    auto it = g_error_slots.find(d);
    if (it != g_error_slots.end()) {
      it->second->store(e->error_code);
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(d, e) : 0;
}

KeySym KeySymOf(std::uint32_t key) {
  std::string_view word = KeyWord(key);
  if (word == "space") return XK_space;
  if (word == "tab") return XK_Tab;
  if (word == "return") return XK_Return;
  if (word == "escape") return XK_Escape;
  if (word.size() == 1) {
    char c = word[0];
    if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
  }
  return NoSymbol;
}

unsigned int MaskOf(std::uint32_t modifiers) {
  unsigned int m = 0;
  if (modifiers & kCmd) m |= Mod4Mask;
  if (modifiers & kShift) m |= ShiftMask;
  if (modifiers & kOption) m |= Mod1Mask;
  if (modifiers & kCtrl) m |= ControlMask;
  return m;
}

class X11Native final : public Native {
 public:
  static base::Result<std::unique_ptr<X11Native>> Open(std::string_view name) {
    std::string n(name);
    Display* d = XOpenDisplay(n.empty() ? nullptr : n.c_str());
    if (!d) return base::Failf("hotkey: cannot open the X display {}", base::Quote(n));
    auto native = std::unique_ptr<X11Native>(new X11Native(d));
    if (auto st = native->StartLoop(); !st) return base::Fail(st.error());
    return native;
  }

  ~X11Native() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    if (wake_[1] >= 0) Wake();
    loop_.Drain();
    {
      std::lock_guard<std::mutex> l(g_errors_mu);
      g_error_slots.erase(dpy_);
    }
    XCloseDisplay(dpy_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Attach(std::function<bool(std::int64_t, bool)> offer) override { offer_ = std::move(offer); }

  base::Status Install() override { return {}; }

  base::Status Grab(std::string_view accelerator, const Accelerator& a, std::int64_t id) override {
    std::lock_guard<std::mutex> l(mu_);
    KeySym sym = KeySymOf(a.key);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
    if (code == 0) {
      return base::Failf("hotkey: XGrabKey({}) refused: no key for it on this keyboard", accelerator);
    }
    unsigned int mask = MaskOf(a.modifiers);
    error_.store(0);
    for (unsigned int v : Variants()) {
      XGrabKey(dpy_, code, mask | v, root_, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(dpy_, False);
    if (error_.load() != 0) {
      for (unsigned int v : Variants()) XUngrabKey(dpy_, code, mask | v, root_);
      XSync(dpy_, False);
      error_.store(0);
      return base::Failf("hotkey: XGrabKey({}) refused: the key is taken", accelerator);
    }
    grabs_[id] = Grabbed{code, mask};
    keys_[{code, mask}] = id;
    Wake();
    return {};
  }

  void Ungrab(std::int64_t id) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    for (unsigned int v : Variants()) XUngrabKey(dpy_, it->second.code, it->second.mask | v, root_);
    XSync(dpy_, False);
    error_.store(0);
    keys_.erase({it->second.code, it->second.mask});
    down_.erase(id);
    grabs_.erase(it);
    Wake();
  }

  bool SupportsRelease() override { return detectable_; }

 private:
  struct Grabbed {
    KeyCode code;
    unsigned int mask;
  };

  explicit X11Native(Display* d) : dpy_(d), root_(DefaultRootWindow(d)) {
    {
      std::lock_guard<std::mutex> l(g_errors_mu);
      g_error_slots[dpy_] = &error_;
      if (!g_installed) {
        g_previous = XSetErrorHandler(OnXError);
        g_installed = true;
      }
    }
    Bool supported = False;
    detectable_ = XkbSetDetectableAutoRepeat(dpy_, True, &supported) && supported;
    numlock_ = NumLockMask();
  }

  unsigned int NumLockMask() {
    unsigned int mask = 0;
    KeyCode nl = XKeysymToKeycode(dpy_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    if (map && nl != 0) {
      for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[m * map->max_keypermod + k] == nl) mask = 1u << m;
        }
      }
    }
    if (map) XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
  }

  // XSync may have read events into Xlib's queue that the loop's poll would not see.
  void Wake() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  std::array<unsigned int, 4> Variants() const { return {0u, LockMask, numlock_, LockMask | numlock_}; }

  base::Status StartLoop() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(base::PathError("pipe", "", errno));
    XSelectInput(dpy_, root_, KeyPressMask | KeyReleaseMask);
    XSync(dpy_, False);
    loop_.Post([this] { Loop(); });
    return {};
  }

  void Loop() {
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stopping_) return;
        while (XPending(dpy_) > 0) {
          XEvent ev;
          XNextEvent(dpy_, &ev);
          Handle(ev);
        }
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) {
        char buf[16];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) return;
    }
  }

  // Under mu_.
  void Handle(XEvent& ev) {
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    unsigned int mask =
        ev.xkey.state & ~(LockMask | numlock_) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    const auto code = static_cast<KeyCode>(ev.xkey.keycode);
    auto it = keys_.find({code, mask});
    if (it == keys_.end() && ev.type == KeyRelease) {
      // The modifiers may be let go first: the release of the key itself then carries fewer of
      // them, and still ends the press it belongs to.
      for (auto k = keys_.begin(); k != keys_.end(); ++k) {
        if (k->first.first == code && down_.contains(k->second)) {
          it = k;
          break;
        }
      }
    }
    if (it == keys_.end()) return;
    std::int64_t id = it->second;
    if (ev.type == KeyPress) {
      if (!down_.insert(id).second) return;  // a repeat of a held key
      if (offer_) offer_(id, true);
      return;
    }
    if (!detectable_ && XPending(dpy_) > 0) {
      // Without detectable auto-repeat a held key repeats as release and press at one time.
      XEvent next;
      XPeekEvent(dpy_, &next);
      if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode && next.xkey.time == ev.xkey.time) {
        XNextEvent(dpy_, &next);
        return;
      }
    }
    down_.erase(id);
    if (offer_) offer_(id, false);
  }

  Display* dpy_;
  Window root_;
  bool detectable_ = false;
  unsigned int numlock_ = Mod2Mask;
  std::atomic<int> error_{0};
  std::function<bool(std::int64_t, bool)> offer_;
  std::mutex mu_;  // every Xlib call on dpy_, and the maps below
  bool stopping_ = false;
  std::map<std::int64_t, Grabbed> grabs_;
  std::map<std::pair<KeyCode, unsigned int>, std::int64_t> keys_;
  std::set<std::int64_t> down_;
  int wake_[2] = {-1, -1};
  clock::PoolExecutor loop_{clock::PoolOptions{1, std::chrono::hours(24)}};  // the event loop's own
};

}  // namespace

base::Result<std::unique_ptr<Registrar>> NewX11(std::string_view display,
                                                std::shared_ptr<clock::Executor> executor) {
  auto native = X11Native::Open(display);
  if (!native) return base::Fail(native.error());
  return std::unique_ptr<Registrar>(std::make_unique<Core>(std::move(*native), std::move(executor)));
}

}  // namespace quiv::hotkey
