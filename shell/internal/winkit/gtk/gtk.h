// The real window shell: GTK3 windows holding WebKitGTK web views, the tray as an AppIndicator, and
// the app's embedded files served to the pages under the "quivlets" scheme. Only gtk.cc includes the
// toolkit's headers; everything here is plain C++, so the rest of the app builds without them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clock/executor.h"
#include "internal/displaydeny/displaydeny.h"
#include "internal/immwin/immwin.h"
#include "internal/material/material.h"
#include "internal/winkit/winkit.h"
#include "internal/winmotion/winmotion.h"

namespace quiv::winkitgtk {

// The app's embedded files by their path under the root ("index.html", "tray/open.png").
using Assets = std::map<std::string, std::string, std::less<>>;

struct GtkOptions {
  // The application's id on the session bus: a second start with the same id activates the first.
  std::string app_id = "com.quivlets.node";
  // Every window and application event and every bound-method call runs in a task here, never on
  // the main thread. Must outlive the app; drain it before the app goes.
  std::shared_ptr<clock::Executor> executor;
  Assets assets;
  // Where tray pictures are written ("" : $XDG_RUNTIME_DIR/quivlets-node-shell/icons).
  std::string icon_dir;
  // The theme icon every window takes (the installed hicolor icon; the test build shares it).
  std::string icon_name = "com.quivlets.node";
  // WebKit's stand-in capture devices, for tests only: a release build never sets it.
  bool mock_capture = false;
  // Opens a web address in the desktop's browser: a person's press on an http(s) link in a page, which
  // never loads in the app's own windows. Called in a task; none: such a press does nothing.
  std::function<void(const std::string& url)> open_link;
};

// Opens the display and makes the app on the calling thread, which becomes the main thread: Run must
// be called there. Fails when there is no display.
base::Result<std::unique_ptr<winkit::App>> NewApp(winkit::AppOptions options, GtkOptions gtk);

// True when another copy of the app already runs on this session bus: its Run only activates that
// copy (the user's reopen) and returns.
bool SecondInstance(winkit::App& app);

// The native motion driver over GTK: each run is stepped on its window's frame clock (the frame time
// is the run's clock) through winmotion's plain callbacks, so SetDefault must name the table first.
// Frames are in the X root window's coordinates, y downwards; opacity needs a compositor (without
// one, alpha steps change nothing and the frames still move). Main thread only.
std::unique_ptr<winmotion::Native> NewMotionDriver();
// The pointer in root coordinates, or nullopt where the display server does not tell (Wayland).
// Main thread only.
std::optional<std::pair<int, int>> PointerPosition();
// True when the desktop asks for reduced motion (GTK's animations are off).
bool ReduceMotion();

// A tray template (ink as alpha) as the tray item shows it: light ink in a dark ring, readable on a
// light panel and a dark one alike; empty when the bytes are no PNG.
std::string TrayPicture(std::string_view png);
// Main thread: calls fn (on the main thread) whenever the desktop's animation setting changes.
void OnReduceMotion(std::function<void(bool reduce)> fn);

// The canvas natives over GDK: monitors (primary first, at most 16, none of zero size), the seat's
// pointer, frames in root coordinates, no sharing type (the display server has none), and the chrome
// as the window's fullscreen state on its monitor. Main thread only.
const immwin::Natives* ImmNatives();

// Capture denial over WebKitGTK: the web view's "ScreenCapture" feature off or on and read back, and
// the probe of a page. Main thread only.
const displaydeny::Natives* DenyNatives();

// The self-check of capture denial on this WebKit, in 64 x 64 web views of an offscreen window over
// the internal "qvltdeny" page (served 20 ms late): timed out (0 or 1), then getDisplayMedia present
// after the first load, the deny result, present after deny without a reload, present after a
// reload, present in a second view whose feature was turned off just after its navigation started
// (present values 1, 0 or -1; -1 where a step did not run). Main thread only; spins the loop.
struct DenyCheck {
  int timed_out = 0, first = -1, deny = -1, after_deny = -1, after_reload = -1, late = -1;
};
DenyCheck DenySelfCheck(double timeout_s);

// The material's native side: the observer follows GTK's animation setting (the desktop's one
// reduce-motion signal), and a web view's background made clear. Any thread: the work is posted.
const material::Native* MaterialNatives();

// The hold monitor's native layer: a capture-phase press gesture (button 1) and a key handler on one
// toplevel, reporting through quivletsNodeHoldEvent. Idempotent; main thread only.
bool AttachHoldMonitor(winkit::NativeHandle window);

// The answer of the asset scheme to one request address.
struct AssetAnswer {
  int status = 404;
  std::string_view mime;
  std::string_view body;  // points into the Assets
};
// Only "quivlets://localhost/<exact name>" is served ("/" is "index.html"); any other host, a "..",
// an escaped dot, a NUL, a query-less path over 1,024 bytes or a name not in the tree is a 404.
AssetAnswer LookupAsset(const Assets& assets, std::string_view uri);
std::string_view MimeType(std::string_view path);

// What becomes of a navigation a page or a person starts in one of the app's web views. Only the
// app's own pages load there; a person's press on a web link opens the desktop's browser; anything
// else (a script's click, location changes, a refresh, a new window, a dropped link) goes nowhere.
enum class Navigation { kLoad, kOpenOutside, kRefuse };
// `link_press`: a link followed, or a new window asked for, with a user gesture behind it (WebKit
// tells a real press from a script's click).
Navigation JudgeNavigation(std::string_view uri, bool link_press);
// True for a document of the app's own origin ("quivlets://localhost/…"): the only one the runtime goes
// into and the only one whose messages the shell answers.
bool FacePage(std::string_view uri);

// The page side of a message to the runtime, checked: a call ({"method":"svc.name","args":[...]}), an
// event ({"event":"name","data":...}) or the ready mark ({"ready":true}).
struct PageMessage {
  enum Kind { kCall, kEvent, kReady } kind = kCall;
  std::string service;
  std::string method;
  std::string args;  // the argument list's JSON text
  std::string event;
  std::string data;  // the event's JSON text
};
// Fails with "winkit: not a call" for anything else, and without parsing for a text over 1 MiB.
base::Result<PageMessage> ParsePageMessage(std::string_view json);

// How a native event reaches a page: the body of the function the shell calls in the page with two
// text arguments, `name` and `data`. The page's runtime parses the data and dispatches a CustomEvent
// "winkit:<name>" whose detail is its JSON value, or the text itself when it is not JSON; no byte of
// the data is ever code.
extern const char kDeliverBody[];
// The data's text as it goes to the page: `data` itself when it is UTF-8 without a NUL (what a
// GVariant string holds); else a JSON string (ASCII) of it, each byte that is not UTF-8 a
// replacement character, which the page's parse turns into that text.
std::string EventText(std::string_view data);

}  // namespace quiv::winkitgtk
