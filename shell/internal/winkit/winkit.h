// The window-shell seam: what the desktop app asks of its window toolkit, and nothing more. The real
// shell (GTK and WebKit) and the in-memory fake of the tests both serve it; every package above it
// sees only these types.
//
// Threads: the shell owns the main thread and its event loop. Windows, menus, the tray and dialogs are
// touched only there, synchronously (RunSync) or by posting without waiting (Post). Each native
// window or application event and each bound-method call is handled in a task of its own, never on
// the main thread, so a handler may RunSync without waiting for itself.
//
// A native window handle is an opaque, non-owning pointer; null means no window, and every function
// that takes one accepts null and answers a neutral value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::winkit {

using NativeHandle = void*;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Colour&) const = default;
};

// What a page may ask of the capture devices.
enum class Decision { kDeny, kAllow };

// One row of a window's media permission table: the pages whose address starts with `page` (empty:
// every page of the window).
struct MediaPermission {
  std::string page;
  Decision microphone = Decision::kDeny;
  Decision camera = Decision::kDeny;
  bool operator==(const MediaPermission&) const = default;
};

struct WindowOptions {
  std::string name;  // the window's name: "panel", "rooms", "call", "immersive"
  std::string title;
  std::string url;  // the start address, a route of the embedded front end
  Size size;
  Size min_size;
  bool frameless = false;
  bool hidden = false;
  bool always_on_top = false;
  Colour background;
  bool content_protection = false;  // the window's pages are kept out of screen captures
  std::vector<MediaPermission> media;
  bool operator==(const WindowOptions&) const = default;
};

enum class WindowEvent {
  kShown,
  kHidden,
  kFocus,
  kLostFocus,
  kMoved,
  kResized,
  kMinimised,
  kUnminimised,
  kRuntimeReady,  // the page's runtime can receive events
  kNavigationStart,
  kContentProcessEnd,  // the web content process ended (crash or kill)
};

std::string_view WindowEventName(WindowEvent e);

// A web-view window. Every method must be called on the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& Name() const = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  virtual bool Visible() const = 0;
  // Whether the window has the keyboard focus now (an event about it may be older).
  virtual bool Focused() const = 0;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void SetURL(std::string_view url) = 0;
  virtual void SetBounds(const Rect& r) = 0;
  virtual Rect Bounds() const = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  // Closes and destroys the window; the closing hook is not asked.
  virtual void Destroy() = 0;
  virtual NativeHandle Native() const = 0;

  // Window state the call and rooms windows ask; a shell that cannot tell answers the neutral value.
  virtual bool Minimised() const { return false; }
  virtual bool Fullscreen() const { return false; }
  virtual void Unminimise() {}
  virtual void SetMinSize(Size) {}
  // The media permission table, read again at every capture request of the window's pages.
  virtual void SetMedia(std::vector<MediaPermission>) {}
  // The web view's inspector: 1 on, 0 off, -1 when the shell cannot tell.
  virtual int Inspectable() const { return -1; }
  virtual void SetInspectable(bool) {}
  // The web view's current address in absolute form, empty when there is none.
  virtual std::string URL() const { return ""; }

  // Handlers run in a task of their own. One handler per event; a later one replaces it.
  virtual void On(WindowEvent e, std::function<void()> fn) = 0;
  // Asked when the user closes the window; answering true cancels the close.
  virtual void OnClosing(std::function<bool()> cancel) = 0;
};

enum class AppEvent {
  kStarted,
  kWillSleep,
  kWoke,
  kScreensSlept,
  kBecameActive,
  kResignedActive,
  kScreenParametersChanged,
  kReopen,  // the user opened the app again; AppEventInfo::visible_windows says whether any show
};

struct AppEventInfo {
  AppEvent kind = AppEvent::kStarted;
  bool visible_windows = false;
};

enum class ActivationPolicy { kRegular, kAccessory };

// A bound service: pages call its methods by service and method name; the call carries the calling
// window's name (empty when it is not known). Arguments and the answer are JSON texts.
struct BoundService {
  std::string name;
  std::function<base::Status()> start;
  std::function<void()> stop;
  std::function<base::Result<std::string>(std::string_view method, std::string_view args,
                                          std::string_view window)>
      call;
};

struct AppOptions {
  std::string name;
  ActivationPolicy policy = ActivationPolicy::kAccessory;
  std::vector<BoundService> services;
  std::string assets;  // folder served to the pages as the app's files
  std::function<void(const base::Error&)> on_error;
};

// An event a page sent, with the name of the window it came from.
struct PageEvent {
  std::string name;
  std::string data;
  std::string sender;
};

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool hidden = false;
  bool checkbox = false;
  bool checked = false;
  bool separator = false;
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
  std::function<void(const std::string& id)> on_click;  // in a task of its own
};

// The tray item. Main thread only.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void SetMenu(Menu menu) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  // A PNG picture, shown in its own colours; empty keeps the one shown.
  virtual void SetIcon(std::string_view png) = 0;
  // A template PNG: only its alpha counts, drawn in the desktop theme's text colour; empty keeps the
  // one shown.
  virtual void SetTemplateIcon(std::string_view png) = 0;
  // The window shown under the icon when it is clicked (null: none).
  virtual void AttachWindow(Window* w) = 0;
  virtual void OnClick(std::function<void()> fn) = 0;
  // Whether a desktop host shows the item now (main thread). A shell that cannot tell says yes.
  virtual bool Shown() { return true; }
};

struct FolderDialog {
  std::string title;
  std::string message;
  std::string button;
  std::string start;  // folder shown first
};

struct MessageDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // the first is the default
};

struct Notification {
  std::string id;
  std::string title;
  std::string body;
  std::string category;
};

struct NotificationResponse {
  std::string id;
  std::string action;
  std::string text;       // what the user typed in a reply, else empty
  std::string user_info;  // the notification's user information as a JSON object's text
  std::string error;      // what went wrong in delivering the response, else empty
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual base::Status Post(const Notification& n) = 0;
  virtual void Remove(std::string_view id) = 0;
  virtual void OnResponse(std::function<void(const NotificationResponse&)> fn) = 0;
};

struct Screen {
  std::string name;
  Rect bounds;
  Rect work_area;  // the bounds less panels and docks
  double scale = 1;
  bool primary = false;
  bool operator==(const Screen&) const = default;
};

class App {
 public:
  virtual ~App() = default;

  // Application events; handlers run in a task of their own. One handler per event.
  virtual void On(AppEvent e, std::function<void(const AppEventInfo&)> fn) = 0;

  // Windows and the tray. Main thread only.
  virtual Window* NewWindow(const WindowOptions& options) = 0;
  virtual Window* FindWindow(std::string_view name) = 0;
  virtual Tray* NewTray() = 0;
  // Takes the tray item off the desktop and frees it; null does nothing.
  virtual void DestroyTray(Tray* tray) = 0;

  // Custom events to every page, or to the pages of one window (an unknown name reaches nobody). Any
  // thread.
  virtual void EmitAll(std::string_view name, std::string_view data) = 0;
  virtual void Emit(std::string_view window, std::string_view name, std::string_view data) = 0;
  // A hook on page-sent events of one name, in a task of its own; a later hook replaces it.
  virtual void OnPageEvent(std::string_view name, std::function<void(const PageEvent&)> fn) = 0;
  // Whether a page's request to share a screen may go on to the system picker: asked on the main
  // thread with the requesting window's handle. Without a decider every such request is denied.
  // True when the shell's own handler stands in front of every page's display request.
  virtual bool OnScreenRequest(std::function<bool(NativeHandle)> decide) {
    (void)decide;
    return false;
  }

  // Dialogs wait for the user's answer; they must not be asked from the main thread. A folder dialog
  // answers nullopt when cancelled, a message dialog the button chosen (empty when dismissed).
  virtual std::optional<std::string> ChooseFolder(const FolderDialog& d) = 0;
  virtual std::string Message(const MessageDialog& d) = 0;

  virtual Notifications& Notifier() = 0;
  virtual std::vector<Screen> Screens() = 0;

  // Runs fn on the main thread later, without waiting.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs fn on the main thread and waits for it; on the main thread it runs inline, so it never waits
  // for itself.
  virtual void RunSync(const std::function<void()>& fn) = 0;
  virtual bool OnMainThread() const = 0;

  // Runs the event loop until Quit; Quit may be called from any thread.
  virtual base::Status Run() = 0;
  virtual void Quit() = 0;
};

}  // namespace quiv::winkit
