/*
 * Carries the canvas controller's requests to the window shell and the shell's window events back
 * to the controller. Window calls go through RunSync, so their results sit in locals before the
 * caller goes on; the chrome switch is posted and not waited for. Build creates the window hidden,
 * registers its handlers and stores the pointer that Chrome reads later. SetController must run
 * before Build, because the handlers keep the controller pointer as it is at that moment.
 */
#include "internal/app/canvaswin.h"

#include "internal/app/bridge_gen.h"

namespace quiv::app {

winkit::WindowOptions ImmersiveOptions(const immwin::Rect& bounds) {
  winkit::WindowOptions o;
  // Only the size of the bounds goes into the options; the position is applied by Place.
  o.name = "immersive";
  o.title = "Quivlets";
  o.url = "/#/immersive";
  o.size = {bounds.w, bounds.h};
  o.frameless = true;
  o.hidden = true;
  // The desktop's counterpart of a floating window: kept above ordinary windows.
  o.always_on_top = true;
  o.background = {7, 11, 24, 255};
  o.content_protection = true;
  o.media = {{"", winkit::Decision::kDeny, winkit::Decision::kDeny}};
  return o;
}

// --- the window ---

void WinkitImmWindow::Hide() {
  app_->RunSync([this] { w_->Hide(); });
}

void WinkitImmWindow::Place(const immwin::Rect& b) {
  app_->RunSync([&] {
    // The native frame setter goes first; the shell's SetBounds is the fallback when there is no
    // native handle or SetFrame returns false.
    if (w_->Native() && screens_.SetFrame(w_->Native(), b)) return;
    w_->SetBounds({b.x, b.y, b.w, b.h});
  });
}

// Turns the sharing type read after Protect into a verdict. A reading of 1 that becomes 0 gives
// kNone, and one that stays 1 gives kExposed. With no native window both readings stay -1 and
// native stays false, so the result is kExposed and not kUnprotectable.
Protection WinkitImmWindow::Protected() {
  int before = -1, after = -1;
  bool native = false;
  app_->RunSync([&] {
    winkit::NativeHandle h = w_->Native();
    if (!h) return;
    native = true;
    before = screens_.SharingType(h);
    // Already 0, so Protect is skipped and the reading serves as the final one.
    if (before == 0) {
      after = 0;
      return;
    }
    screens_.Protect(h);
    after = screens_.SharingType(h);
  });
  // The exchange lets just the first call log this line, however many threads ask.
  if (!logged_.exchange(true)) Log("canvas: sharing_type=" + std::to_string(before) + " mode=borderless");
  if (after == 0) return Protection::kNone;
  // A native window whose display server has no such property at all: nothing keeps it out of a
  // capture, and nothing claims otherwise.
  if (native && after == -1) return Protection::kUnprotectable;
  Log("canvas: sharing type reads " + std::to_string(after) + ", not none");
  return Protection::kExposed;
}

void WinkitImmWindow::Show() {
  app_->RunSync([this] {
    w_->Unminimise();
    w_->Show();
    w_->Focus();
  });
}

ImmState WinkitImmWindow::State() {
  ImmState s;
  app_->RunSync([&] {
    s.visible = w_->Visible();
    s.focused = w_->Focused();
    s.minimised = w_->Minimised();
  });
  return s;
}

// --- the host ---

std::shared_ptr<ImmWindow> WinkitImmHost::Build(const immwin::Rect& bounds) {
  winkit::App* app = c_.app;
  winkit::Window* w = nullptr;
  const winkit::WindowOptions o = ImmersiveOptions(bounds);
  app->RunSync([&] { w = app->NewWindow(o); });
  ImmersiveCtl* ctl = ctl_;
  // Handed to NativeShown so the controller can start tasks through the host.
  auto task = [this](std::function<void()> fn) { Task(std::move(fn)); };
  auto tell = [this, w](winkit::WindowEvent e) {
    if (c_.on_event) c_.on_event(w, e);
  };
  // Window handlers already run in a task of their own; the closing, process-end and runtime-ready
  // ones start one more so the shell's handler returns at once.
  w->On(winkit::WindowEvent::kRuntimeReady, [this, ctl, tell] {
    tell(winkit::WindowEvent::kRuntimeReady);
    Task([ctl] { ctl->Resay(); });
  });
  w->On(winkit::WindowEvent::kNavigationStart, [tell] { tell(winkit::WindowEvent::kNavigationStart); });
  w->OnClosing([this, ctl] {
    // Without a configured task function Task runs this inline, and Close then finishes before the
    // handler returns.
    Task([ctl] { ctl->Close("hidden"); });
    return true;
  });
  w->On(winkit::WindowEvent::kContentProcessEnd, [this, ctl] {
    Log("canvas: web content process terminated; closing");
    Task([ctl] { ctl->Close("hidden"); });
  });
  w->On(winkit::WindowEvent::kShown, [ctl, task, tell] {
    tell(winkit::WindowEvent::kShown);
    ctl->NativeShown(task);
  });
  w->On(winkit::WindowEvent::kHidden, [ctl, tell] {
    tell(winkit::WindowEvent::kHidden);
    ctl->NativeHidden();
  });
  for (auto e : {winkit::WindowEvent::kFocus, winkit::WindowEvent::kLostFocus,
                 winkit::WindowEvent::kMinimised, winkit::WindowEvent::kUnminimised})
    w->On(e, [ctl] { ctl->Report(); });
  // Stored before on_built runs, so a Chrome call made from that callback already finds the
  // window.
  w_.store(w);
  if (c_.on_built) c_.on_built(w);
  return std::make_shared<WinkitImmWindow>(app, w, c_.natives, c_.logf);
}

std::vector<immwin::Display> WinkitImmHost::Displays() {
  std::vector<immwin::Display> out;
  std::vector<winkit::Screen> shell;
  c_.app->RunSync([&] {
    out = screens_.List();
    if (out.empty()) shell = c_.app->Screens();
  });
  if (!out.empty()) return out;
  // The shell's own list, primary first, without screens of no size.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < shell.size() && out.size() < immwin::kMaxScreens; ++i) {
      const winkit::Screen& s = shell[i];
      // Pass 0 takes the primary screens and pass 1 the rest. If the second of three screens is
      // primary, the ids come out as 1, 0, 2, since an id is the index in the shell's list and not
      // the place in the result.
      if (s.primary != (pass == 0) || s.bounds.width <= 0 || s.bounds.height <= 0) continue;
      out.push_back({std::to_string(i), {s.bounds.x, s.bounds.y, s.bounds.width, s.bounds.height}, false});
    }
  }
  // The entries above are all added as not primary, so exactly one ends up marked, even if the
  // shell marked none or several.
  if (!out.empty()) out.front().primary = true;
  return out;
}

std::optional<std::pair<int, int>> WinkitImmHost::Pointer() {
  std::optional<std::pair<int, int>> out;
  c_.app->RunSync([&] {
    // With natives set, the configured pointer function is not consulted, even when PointerAt
    // finds nothing.
    if (c_.natives) {
      out = screens_.PointerAt();
    } else if (c_.pointer) {
      out = c_.pointer();
    }
  });
  return out;
}

void WinkitImmHost::Emit(const std::string& json) { c_.app->EmitAll(bound::event::kImmersive, json); }

void WinkitImmHost::Chrome(bool hidden) {
  winkit::Window* w = w_.load();
  c_.app->Post([this, w, hidden] {
    winkit::NativeHandle h = w ? w->Native() : nullptr;
    screens_.Chrome(h, hidden);
    // Read back after the switch, so the log gives the resulting state and not the requested one.
    const bool now = screens_.ChromeNow(h) == 1;
    Log(std::string("canvas: chrome hidden=") + (now ? "true" : "false"));
  });
}

// --- the canvas ---

ImmersiveWin::ImmersiveWin(ImmHostConfig host, std::function<clock::Time()> now,
                           std::function<void(std::chrono::milliseconds, std::function<void()>)> after)
    : host_(std::move(host)), ctl_(ImmConfig{&host_, host_.LogFn(), std::move(now), std::move(after)}) {
  // host_ is declared before ctl_, so it is already built when the controller takes its address;
  // the pointer back can be set once both exist.
  host_.SetController(&ctl_);
}

void ImmersiveWin::ScreensChanged() {
  host_.Task([this] { ctl_.DisplaysChanged(); });
}

}  // namespace quiv::app
