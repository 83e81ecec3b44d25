#include "internal/winkit/gtk/gtk.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would rename base::Status
#endif

#include "internal/displaydeny/displaydeny.h"
#include "internal/holdmon/holdmon.h"
#include "internal/material/material.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

namespace quiv::winkitgtk {

namespace {

constexpr std::string_view kOrigin = "quivlets://localhost/";
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxMessage = 1 << 20;
constexpr size_t kMaxLink = 4096;
// The runtime goes only into the app's own documents.
constexpr const char* kRuntimePages[] = {"quivlets://localhost/*", nullptr};

// The page side of bound calls and events, put in every page before its own scripts run.
constexpr const char* kRuntime = R"JS((function () {
  if (window.winkit) return;
  const handler = window.webkit.messageHandlers.winkit;
  window.winkit = {
    call(method, ...args) { return handler.postMessage({ method: method, args: args }); },
    send(name, data) { handler.postMessage({ event: name, data: data === undefined ? null : data }); },
    on(name, fn) {
      const l = (e) => fn(e.detail);
      window.addEventListener("winkit:" + name, l);
      return () => window.removeEventListener("winkit:" + name, l);
    },
    dispatch(name, data) { window.dispatchEvent(new CustomEvent("winkit:" + name, { detail: data })); },
    // How the shell hands a native event over: its data as a text argument, never as code; a JSON
    // text arrives as its value, any other text as itself.
    receive(name, text) {
      let data = text;
      try {
        data = JSON.parse(text);
      } catch (e) {}
      this.dispatch(name, data);
    },
  };
  // A script's click on a link to anywhere but the app's own pages does nothing: WebKit connects to
  // a followed link's host before the shell's navigation policy refuses it. A person's press (a
  // trusted click, the keyboard's too) goes on to the policy, which hands it to the desktop's browser.
  const away = (e) => {
    if (e.isTrusted) return;
    const a = e.target && e.target.closest ? e.target.closest("a[href], area[href]") : null;
    if (!a) return;
    let url;
    try {
      url = new URL(a.href, location.href);
    } catch (err) {
      return;
    }
    if (url.protocol !== "quivlets:") e.preventDefault();
  };
  window.addEventListener("click", away, true);
  window.addEventListener("auxclick", away, true);
  const ready = () => handler.postMessage({ ready: true });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready);
  else ready();
})();)JS";

}  // namespace

std::string_view MimeType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},        {".map", "application/json"},
      {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
  };
  for (const auto& [ext, mime] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return mime;
  }
  return "application/octet-stream";
}

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The scheme and host of an address, for a log line that names where a page tried to go without the
// rest of it (a path or query may carry what is nobody's business).
std::string OriginOf(std::string_view uri) {
  size_t end = uri.find("://");
  if (end == std::string_view::npos) return std::string(uri.substr(0, std::min<size_t>(uri.find(':'), 16)));
  end = uri.find_first_of("/?#", end + 3);
  return std::string(uri.substr(0, std::min<size_t>(end, 128)));
}

}  // namespace

bool FacePage(std::string_view uri) { return uri.substr(0, kOrigin.size()) == kOrigin; }

Navigation JudgeNavigation(std::string_view uri, bool link_press) {
  if (FacePage(uri)) return Navigation::kLoad;
  if (!link_press || uri.size() > kMaxLink) return Navigation::kRefuse;
  if (!StartsWithNoCase(uri, "http://") && !StartsWithNoCase(uri, "https://")) return Navigation::kRefuse;
  // WebKit hands over a parsed, escaped address; anything else is not one to give the opener.
  for (char c : uri) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Navigation::kRefuse;
  }
  return Navigation::kOpenOutside;
}

AssetAnswer LookupAsset(const Assets& assets, std::string_view uri) {
  AssetAnswer none;
  if (uri.substr(0, kOrigin.size()) != kOrigin) return none;
  std::string_view path = uri.substr(kOrigin.size());
  // The query and fragment name no other file.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.size() > kMaxPath || path.find('\0') != std::string_view::npos) return none;
  std::string lower(path);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("%2e") != std::string::npos || lower.find("%00") != std::string::npos ||
      lower.find("%2f") != std::string::npos || path.find("..") != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return none;
  }
  if (path.empty()) path = "index.html";
  auto it = assets.find(path);
  if (it == assets.end()) return none;
  return AssetAnswer{200, MimeType(it->first), it->second};
}

base::Result<PageMessage> ParsePageMessage(std::string_view json) {
  auto not_a_call = [] { return base::Fail("winkit: not a call"); };
  if (json.size() > kMaxMessage) return not_a_call();
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return not_a_call();
  PageMessage m;
  if (auto r = v.find("ready"); r != v.end() && v.size() == 1) {
    m.kind = PageMessage::kReady;
    return m;
  }
  if (auto e = v.find("event"); e != v.end()) {
    if (!e->is_string() || e->get_ref<const std::string&>().empty()) return not_a_call();
    m.kind = PageMessage::kEvent;
    m.event = e->get<std::string>();
    auto d = v.find("data");
    m.data = d == v.end() ? "null" : d->dump();
    return m;
  }
  auto method = v.find("method");
  auto args = v.find("args");
  if (method == v.end() || !method->is_string() || args == v.end() || !args->is_array()) return not_a_call();
  const std::string& full = method->get_ref<const std::string&>();
  size_t dot = full.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == full.size()) {
    return base::Failf("winkit: no such method {}", full);
  }
  m.kind = PageMessage::kCall;
  m.service = full.substr(0, dot);
  m.method = full.substr(dot + 1);
  m.args = args->dump();
  return m;
}

const char kDeliverBody[] = "window.winkit && window.winkit.receive(name, data);";

std::string EventText(std::string_view data) {
  if (g_utf8_validate(data.data(), static_cast<gssize>(data.size()), nullptr)) return std::string(data);
  // Not JSON either (JSON is UTF-8), so the page gets it as a string, as any other text.
  return nlohmann::json(std::string(data)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

namespace {

// The arguments of one delivery, `name` and `data` as texts, made once for every window it goes to.
std::shared_ptr<GVariant> DeliverArguments(std::string_view name, std::string_view data) {
  // The text is the variant's own storage (trusted: EventText gave UTF-8 without a NUL), so a long
  // line is copied once, from the link's buffer.
  auto* text = new std::string(EventText(data));
  GVariant* d = g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
      [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(
      &b, "{sv}", "name",
      g_variant_new_take_string(g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()))));
  g_variant_builder_add(&b, "{sv}", "data", d);
  return std::shared_ptr<GVariant>(g_variant_ref_sink(g_variant_builder_end(&b)), g_variant_unref);
}

class GtkApp;

// A waiter that the loop's end releases, so a RunSync after Quit never hangs.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done; });
  }
};

// Whether the X input focus is on `w` or on a window inside it. While another client holds the
// keyboard (the summon key's own passive grab, from the key's press to its release), GDK counts no
// window of ours as active although the input focus sits on one: a panel shown and focused during
// that grab would read as unfocused and hide on its blur. False off X11.
bool HoldsInputFocus(GtkWindow* w) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  if (!g || !GDK_IS_X11_WINDOW(g) || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
  GdkDisplay* gd = gdk_window_get_display(g);
  ::Display* d = GDK_DISPLAY_XDISPLAY(gd);
  const ::Window top = GDK_WINDOW_XID(g);
  ::Window at = 0;
  int revert = 0;
  bool inside = false;
  // The focus window may belong to another client and go at any moment: its errors are ignored.
  gdk_x11_display_error_trap_push(gd);
  XGetInputFocus(d, &at, &revert);
  // GDK may focus a child of the toplevel; a few levels up is enough to find ours.
  for (int depth = 0; depth < 4 && at != None && at != PointerRoot; ++depth) {
    if (at == top) {
      inside = true;
      break;
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, at, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root) break;
    at = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gd);
  return inside;
#else
  (void)w;
  return false;
#endif
}

class GtkWin final : public winkit::Window {
 public:
  GtkWin(GtkApp* app, const winkit::WindowOptions& options);
  ~GtkWin() override;
  const std::string& Name() const override { return name_; }
  // The window's web view while the window lives; null once it is destroyed.
  WebKitWebView* LiveView() const { return window_ ? view_ : nullptr; }
  void Show() override {
    if (window_) gtk_widget_show_all(GTK_WIDGET(window_));
  }
  void Hide() override {
    if (!window_) return;
    // A hidden window's place is GTK's record of the last move made while it was hidden, not where
    // it was moved to while shown (the motion driver moves a shown window every frame): the place it
    // has goes back on that record, so it comes up again where it was and not where a motion began.
    int x = 0, y = 0;
    const bool mapped = gtk_widget_get_mapped(GTK_WIDGET(window_));
    if (mapped) gtk_window_get_position(window_, &x, &y);
    gtk_widget_hide(GTK_WIDGET(window_));
    if (mapped) gtk_window_move(window_, x, y);
  }
  void Focus() override {
    if (window_) gtk_window_present(window_);
  }
  bool Visible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  bool Focused() const override {
    return window_ && (gtk_window_is_active(window_) || HoldsInputFocus(window_));
  }
  void SetTitle(std::string_view title) override {
    if (window_) gtk_window_set_title(window_, std::string(title).c_str());
  }
  void SetURL(std::string_view url) override;
  void SetBounds(const winkit::Rect& r) override {
    if (!window_) return;
    gtk_window_move(window_, r.x, r.y);
    gtk_window_resize(window_, std::max(1, r.width), std::max(1, r.height));
    // Then the native window's place at once: GTK moves a shown window past its own record of its
    // last request (as every step of the motion driver does), and sends no request equal to that
    // record, so a hidden window put back where it was last placed would show again where the last
    // motion left it. Sizes always go through the record.
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_move(g, r.x, r.y);
  }
  winkit::Rect Bounds() const override {
    if (!window_) return {};
    winkit::Rect r;
    gtk_window_get_position(window_, &r.x, &r.y);
    gtk_window_get_size(window_, &r.width, &r.height);
    return r;
  }
  void SetAlwaysOnTop(bool on) override {
    if (window_) gtk_window_set_keep_above(window_, on);
  }
  void Destroy() override;
  winkit::NativeHandle Native() const override { return window_; }
  bool Minimised() const override { return state_ & GDK_WINDOW_STATE_ICONIFIED; }
  bool Fullscreen() const override { return state_ & GDK_WINDOW_STATE_FULLSCREEN; }
  void Unminimise() override {
    if (window_) gtk_window_deiconify(window_);
  }
  void SetMinSize(winkit::Size s) override {
    if (!window_) return;
    GdkGeometry g{};
    g.min_width = s.width;
    g.min_height = s.height;
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  void SetMedia(std::vector<winkit::MediaPermission> m) override {
    std::lock_guard<std::mutex> l(mu_);
    media_ = std::move(m);
  }
  int Inspectable() const override {
    if (!view_) return -1;
    return webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_)) ? 1 : 0;
  }
  void SetInspectable(bool on) override {
    if (view_) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), on);
  }
  std::string URL() const override {
    const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return u ? u : "";
  }
  void On(winkit::WindowEvent e, std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    handlers_[e] = std::move(fn);
  }
  void OnClosing(std::function<bool()> cancel) override {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = std::move(cancel);
  }

  void Fire(winkit::WindowEvent e);
  // One native event to the page, after every one handed to it before (one channel to the web
  // process, taken in order).
  void Deliver(GVariant* args) {
    if (view_)
      webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, args, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr);
  }
  bool Ready() const { return ready_; }

 private:
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static void OnActive(GObject*, GParamSpec*, gpointer self);
  static void OnLoad(WebKitWebView*, WebKitLoadEvent e, gpointer self);
  static void OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean OnDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer self);

  GtkApp* app_;
  std::string name_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  winkit::Rect last_;
  bool ready_ = false;            // main thread
  bool said_not_a_call_ = false;  // main thread
  bool said_not_face_ = false;    // main thread
  bool said_refused_ = false;     // main thread
  std::mutex mu_;
  std::map<winkit::WindowEvent, std::function<void()>> handlers_;
  std::function<bool()> closing_;
  std::vector<winkit::MediaPermission> media_;  // under mu_, read at every capture request
  GdkWindowState state_ = GdkWindowState(0);    // main thread
};

// The status item's title: the app's name, whatever the status says.
constexpr const char* kTrayTitle = "Quivlets";

class GtkTray final : public winkit::Tray {
 public:
  GtkTray(GtkApp* app, std::string id, std::string icon_dir);
  ~GtkTray() override;
  void SetMenu(winkit::Menu menu) override;
  void SetTooltip(std::string_view text) override {
    // The item's title stays the app's name (hosts list items by it); the AppIndicator exports no
    // tooltip, so the status goes where hosts and screen readers read more about the item: the
    // picture's description (and the menu's first line, which the menu carries).
    tip_ = text.empty() ? std::string(kTrayTitle) : std::string(text);
    if (!icon_name_.empty()) app_indicator_set_icon_full(indicator_, icon_name_.c_str(), tip_.c_str());
  }
  void SetIcon(std::string_view png) override;
  void SetTemplateIcon(std::string_view png) override;
  bool Shown() override;
  void AttachWindow(winkit::Window* w) override { attached_ = w; }
  // Kept, but never called yet: a status item's middle click reaches us only through a visible menu
  // item of the AppIndicator's choosing, and a click on the icon opens the menu.
  void OnClick(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    click_ = std::move(fn);
  }

 private:
  static void OnItem(GtkMenuItem* item, gpointer self);
  GtkApp* app_;
  std::string icon_dir_;
  AppIndicator* indicator_ = nullptr;
  std::string icon_name_;        // main thread: the picture shown, by its theme name
  std::string tip_{kTrayTitle};  // main thread: the status the picture describes
  GtkWidget* menu_ = nullptr;
  // Main thread: the items as last set and their widgets, in order.
  bool SameShape(const std::vector<winkit::MenuItem>& items) const;
  std::vector<winkit::MenuItem> shape_;
  std::vector<GtkWidget*> widgets_;
  winkit::Window* attached_ = nullptr;
  std::mutex mu_;
  std::function<void(const std::string&)> on_click_;
  std::function<void()> click_;
  bool syncing_ = false;  // a check box set by SetMenu is no click
};

class NoNotifications final : public winkit::Notifications {
 public:
  base::Status Post(const winkit::Notification&) override {
    return base::Fail("winkit: not_available_yet (desktop notifications)");
  }
  void Remove(std::string_view) override {}
  void OnResponse(std::function<void(const winkit::NotificationResponse&)>) override {}
};

class GtkApp final : public winkit::App {
 public:
  GtkApp(winkit::AppOptions options, GtkOptions gtk);
  ~GtkApp() override;

  void On(winkit::AppEvent e, std::function<void(const winkit::AppEventInfo&)> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    app_handlers_[e] = std::move(fn);
  }
  winkit::Window* NewWindow(const winkit::WindowOptions& options) override;
  winkit::Window* FindWindow(std::string_view name) override {
    auto it = windows_.find(name);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  winkit::Tray* NewTray() override {
    // Each item's id is new: a destroyed item's id may still be known to the desktop's host.
    ++trays_made_;
    std::string id = gtk_.app_id + (trays_made_ == 1 ? "" : "-" + std::to_string(trays_made_));
    trays_.push_back(std::make_unique<GtkTray>(this, id, gtk_.icon_dir));
    return trays_.back().get();
  }
  void DestroyTray(winkit::Tray* tray) override {
    for (auto it = trays_.begin(); it != trays_.end(); ++it) {
      if (it->get() == tray) {
        trays_.erase(it);
        return;
      }
    }
  }
  void EmitAll(std::string_view name, std::string_view data) override {
    Post([this, args = DeliverArguments(name, data)] {
      for (auto& [n, w] : windows_) w->Deliver(args.get());
    });
  }
  void Emit(std::string_view window, std::string_view name, std::string_view data) override {
    Post([this, args = DeliverArguments(name, data), window = std::string(window)] {
      if (auto it = windows_.find(window); it != windows_.end()) it->second->Deliver(args.get());
    });
  }
  void OnPageEvent(std::string_view name, std::function<void(const winkit::PageEvent&)> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    page_hooks_[std::string(name)] = std::move(fn);
  }
  std::optional<std::string> ChooseFolder(const winkit::FolderDialog& d) override;
  std::string Message(const winkit::MessageDialog& d) override;
  winkit::Notifications& Notifier() override { return notifications_; }
  std::vector<winkit::Screen> Screens() override;
  void Post(std::function<void()> fn) override;
  void RunSync(const std::function<void()>& fn) override;
  bool OnMainThread() const override { return std::this_thread::get_id() == main_; }
  bool Remote() const { return g_application_get_is_remote(G_APPLICATION(app_)); }
  base::Status Run() override;
  void Quit() override {
    Post([this] { g_application_quit(G_APPLICATION(app_)); });
  }

  // The shell's own side.
  void Task(std::function<void()> fn) { gtk_.executor->Post(std::move(fn)); }
  bool MockCapture() const { return gtk_.mock_capture; }
  // Every web view this shell makes has the permission handler that asks this decider.
  bool OnScreenRequest(std::function<bool(winkit::NativeHandle)> decide) override {
    std::lock_guard<std::mutex> l(mu_);
    screen_ = std::move(decide);
    return true;
  }
  bool ScreenAllowed(winkit::NativeHandle w) {
    std::function<bool(winkit::NativeHandle)> d;
    {
      std::lock_guard<std::mutex> l(mu_);
      d = screen_;
    }
    return d && d(w);
  }
  void FireApp(winkit::AppEvent e, bool visible = false) {
    std::function<void(const winkit::AppEventInfo&)> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = app_handlers_.find(e); it != app_handlers_.end()) fn = it->second;
    }
    if (fn) Task([fn, e, visible] { fn(winkit::AppEventInfo{e, visible}); });
  }
  void PageSent(const std::string& window, std::string name, std::string data) {
    std::function<void(const winkit::PageEvent&)> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = page_hooks_.find(name); it != page_hooks_.end()) fn = it->second;
    }
    if (fn) Task([fn, ev = winkit::PageEvent{std::move(name), std::move(data), window}] { fn(ev); });
  }
  // Finds the bound service's call; empty when there is none.
  std::function<base::Result<std::string>(std::string_view, std::string_view, std::string_view)> Bound(
      std::string_view service) {
    for (auto& s : options_.services) {
      if (s.name == service) return s.call;
    }
    return {};
  }
  void Error(const base::Error& e) {
    if (options_.on_error) options_.on_error(e);
  }
  // A web link a person pressed in a window, handed to the desktop's browser in a task.
  void OpenOutside(const std::string& window, std::string url) {
    if (!gtk_.open_link) {
      Error(base::Error("winkit: a link pressed in window " + window + " has no browser to open in"));
      return;
    }
    Task([open = gtk_.open_link, url = std::move(url)] { open(url); });
  }
  // The view whose web process a new window shares: the face's windows are views of one page set
  // and share one process; the call window keeps its own (it holds the call's media and keys), as
  // does the first window of all.
  WebKitWebView* SharedView(std::string_view name) {
    if (name == "call") return nullptr;
    for (auto& [n, w] : windows_)
      if (n != "call" && w && w->LiveView()) return w->LiveView();
    return nullptr;
  }
  void Forget(GtkWin* w) {
    auto it = windows_.find(w->Name());
    if (it == windows_.end() || it->second.get() != w) return;
    destroyed_.push_back(std::move(it->second));
    windows_.erase(it);
  }
  void WatchActive() {
    bool any = false;
    for (auto& [n, w] : windows_) {
      auto* native = static_cast<GtkWindow*>(w->Native());
      if (native && gtk_window_is_active(native)) any = true;
    }
    if (any != active_) {
      active_ = any;
      FireApp(any ? winkit::AppEvent::kBecameActive : winkit::AppEvent::kResignedActive);
    }
  }
  WebKitWebContext* Context() const { return context_; }
  const Assets& Files() const { return gtk_.assets; }
  GtkApplication* Application() const { return app_; }

 private:
  static void OnActivate(GApplication*, gpointer self);
  static void OnScheme(WebKitURISchemeRequest* request, gpointer self);
  static void OnMonitors(GdkDisplay*, GdkMonitor*, gpointer self);
  static void OnSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer self);
  void ReleaseWaiters();

  winkit::AppOptions options_;
  GtkOptions gtk_;
  std::function<bool(winkit::NativeHandle)> screen_;  // under mu_
  std::thread::id main_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GDBusConnection* system_bus_ = nullptr;
  guint sleep_watch_ = 0;
  bool activated_ = false;
  bool active_ = false;
  std::string register_error_;
  std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> windows_;  // main thread
  std::vector<std::unique_ptr<GtkWin>> destroyed_;
  std::vector<std::unique_ptr<GtkTray>> trays_;
  int trays_made_ = 0;
  NoNotifications notifications_;
  std::mutex mu_;
  std::map<winkit::AppEvent, std::function<void(const winkit::AppEventInfo&)>> app_handlers_;
  std::map<std::string, std::function<void(const winkit::PageEvent&)>, std::less<>> page_hooks_;
  std::set<std::shared_ptr<Latch>> waiters_;
  bool ended_ = false;
};

// --- windows ---

GtkWin::GtkWin(GtkApp* app, const winkit::WindowOptions& o) : app_(app), name_(o.name) {
  window_ = GTK_WINDOW(gtk_application_window_new(app->Application()));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, o.title.c_str());
  gtk_window_set_decorated(window_, !o.frameless);
  gtk_window_set_keep_above(window_, o.always_on_top);
  if (o.size.width > 0 && o.size.height > 0)
    gtk_window_set_default_size(window_, o.size.width, o.size.height);
  if (o.min_size.width > 0 || o.min_size.height > 0) {
    GdkGeometry g{};
    g.min_width = o.min_size.width;
    g.min_height = o.min_size.height;
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  content_ = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kRuntime, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRuntimePages, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_, "script-message-with-reply-received::winkit", G_CALLBACK(OnMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "winkit", nullptr);
  if (WebKitWebView* related = app->SharedView(o.name)) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                         "user-content-manager", content_, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->Context(),
                                         "user-content-manager", content_, nullptr));
  }
  GdkRGBA bg{o.background.red / 255.0, o.background.green / 255.0, o.background.blue / 255.0,
             o.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnState), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(OnActive), this);
  g_signal_connect_swapped(window_, "show", G_CALLBACK(+[](gpointer self) {
                             static_cast<GtkWin*>(self)->Fire(winkit::WindowEvent::kShown);
                           }),
                           this);
  g_signal_connect_swapped(window_, "hide", G_CALLBACK(+[](gpointer self) {
                             static_cast<GtkWin*>(self)->Fire(winkit::WindowEvent::kHidden);
                           }),
                           this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoad), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnTerminated), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecide), this);
  media_ = o.media;
  // No inspector unless a window asks for one; the call window's keys depend on it staying off.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), FALSE);
  if (app->MockCapture())
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view_), TRUE);
  gtk_widget_realize(GTK_WIDGET(window_));
  if (!o.url.empty()) SetURL(o.url);
  if (!o.hidden) Show();
}

GtkWin::~GtkWin() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

void GtkWin::SetURL(std::string_view url) {
  if (!view_) return;
  std::string full(url);
  // A route of the embedded front end ("/#/rooms") is under the app's own origin.
  if (full.empty() || full[0] == '/' || full[0] == '#')
    full = std::string(kOrigin) + full.substr(full[0] == '/' ? 1 : 0);
  webkit_web_view_load_uri(view_, full.c_str());
}

void GtkWin::Destroy() {
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  window_ = nullptr;
  view_ = nullptr;
  app_->Forget(this);  // may move this object into the app's graveyard; touch nothing after
}

void GtkWin::Fire(winkit::WindowEvent e) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = handlers_.find(e); it != handlers_.end()) fn = it->second;
  }
  if (fn) app_->Task(std::move(fn));
}

gboolean GtkWin::OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  std::function<bool()> hook;
  {
    std::lock_guard<std::mutex> l(self->mu_);
    hook = self->closing_;
  }
  if (!hook) {
    self->Destroy();
    return TRUE;
  }
  // The hook runs in a task of its own; the close goes on only when it does not cancel.
  GtkApp* app = self->app_;
  std::string name = self->name_;
  app->Task([app, hook, name] {
    if (hook()) return;
    app->Post([app, name] {
      if (auto* w = app->FindWindow(name)) w->Destroy();
    });
  });
  return TRUE;
}

gboolean GtkWin::OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  winkit::Rect now{e->x, e->y, e->width, e->height};
  if (now.x != self->last_.x || now.y != self->last_.y) self->Fire(winkit::WindowEvent::kMoved);
  if (now.width != self->last_.width || now.height != self->last_.height)
    self->Fire(winkit::WindowEvent::kResized);
  self->last_ = now;
  return FALSE;
}

gboolean GtkWin::OnState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  self->state_ = e->new_window_state;
  if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    self->Fire((e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) ? winkit::WindowEvent::kMinimised
                                                                  : winkit::WindowEvent::kUnminimised);
  }
  return FALSE;
}

void GtkWin::OnActive(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  self->Fire(gtk_window_is_active(self->window_) ? winkit::WindowEvent::kFocus
                                                 : winkit::WindowEvent::kLostFocus);
  self->app_->WatchActive();
}

void GtkWin::OnLoad(WebKitWebView*, WebKitLoadEvent e, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  if (e == WEBKIT_LOAD_STARTED) {
    self->ready_ = false;
    self->Fire(winkit::WindowEvent::kNavigationStart);
  }
}

void GtkWin::OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  self->ready_ = false;
  self->Fire(winkit::WindowEvent::kContentProcessEnd);
}

gboolean GtkWin::OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  // Only the app's own page speaks to the shell: a document of any other origin that found the
  // message handler gets a refusal and nothing of the app.
  if (const std::string page = self->URL(); !FacePage(page)) {
    if (!self->said_not_face_) {
      self->said_not_face_ = true;
      self->app_->Error(base::Error("winkit: refused a message from " + OriginOf(page) + " in window " +
                                    self->name_ + ": not the app's page"));
    }
    webkit_script_message_reply_return_error_message(reply, "winkit: not the app's page");
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  std::string json = text ? text : "";
  g_free(text);
  auto m = ParsePageMessage(json);
  if (!m) {
    if (!self->said_not_a_call_ && m.error().Text() == "winkit: not a call") {
      self->said_not_a_call_ = true;
      self->app_->Error(base::Error("winkit: not a call from window " + self->name_));
    }
    webkit_script_message_reply_return_error_message(reply, m.error().Text().c_str());
    return TRUE;
  }
  JSCContext* ctx = jsc_value_get_context(value);
  switch (m->kind) {
    case PageMessage::kReady: {
      self->ready_ = true;
      self->Fire(winkit::WindowEvent::kRuntimeReady);
      JSCValue* null = jsc_value_new_null(ctx);
      webkit_script_message_reply_return_value(reply, null);
      g_object_unref(null);
      return TRUE;
    }
    case PageMessage::kEvent: {
      self->app_->PageSent(self->name_, std::move(m->event), std::move(m->data));
      JSCValue* null = jsc_value_new_null(ctx);
      webkit_script_message_reply_return_value(reply, null);
      g_object_unref(null);
      return TRUE;
    }
    case PageMessage::kCall:
      break;
  }
  auto call = self->app_->Bound(m->service);
  if (!call) {
    std::string err = "winkit: no such method " + m->service + "." + m->method;
    webkit_script_message_reply_return_error_message(reply, err.c_str());
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  GtkApp* app = self->app_;
  app->Task([app, call, msg = std::move(*m), window = self->name_, reply, ctx] {
    auto answer = call(msg.method, msg.args, window);
    app->Post([answer = std::move(answer), reply, ctx] {
      if (answer) {
        JSCValue* v = jsc_value_new_from_json(ctx, answer->empty() ? "null" : answer->c_str());
        if (v) {
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, "winkit: the answer is not JSON");
        }
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().Text().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
  return TRUE;
}

// Every navigation in a window, the first load included, is decided here before anything is asked
// of the network: only the app's own pages load; a person's press on a web link goes to the desktop's
// browser; no page opens a window of its own.
gboolean GtkWin::OnDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer p) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* self = static_cast<GtkWin*>(p);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* u = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = u ? u : "";
  // A person's press: a link followed or a new window asked for, with a user gesture behind it. A
  // same-window navigation of any other kind (a drop, a script's location change) is no press even
  // during one.
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool press = action && webkit_navigation_action_is_user_gesture(action) &&
                     (new_window || webkit_navigation_action_get_navigation_type(action) ==
                                        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  Navigation n = JudgeNavigation(uri, press);
  if (n == Navigation::kLoad && new_window) n = Navigation::kRefuse;
  if (n == Navigation::kLoad) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (n == Navigation::kOpenOutside) {
    self->app_->OpenOutside(self->name_, uri);
  } else if (!self->said_refused_) {
    // Once a window: a page that keeps trying fills no log.
    self->said_refused_ = true;
    self->app_->Error(base::Error("winkit: window " + self->name_ + " stays on the app's page: refused " +
                                  (new_window ? "a new window to " : "a navigation to ") + OriginOf(uri)));
  }
  return TRUE;
}

// A page's capture request: the window's table as it stands now decides microphone and camera, the
// screen hold decides a screen; every other kind of request is denied.
gboolean GtkWin::OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer p) {
  auto* self = static_cast<GtkWin*>(p);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  auto* r = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const bool audio = webkit_user_media_permission_is_for_audio_device(r);
  const bool video = webkit_user_media_permission_is_for_video_device(r);
  const bool display = webkit_user_media_permission_is_for_display_device(r);
  const std::string page = self->URL();
  std::optional<winkit::MediaPermission> row;
  {
    std::lock_guard<std::mutex> l(self->mu_);
    for (const auto& m : self->media_) {
      if (page.starts_with(m.page)) {
        row = m;
        break;
      }
    }
  }
  bool ok = audio || video || display;
  if (audio) ok = ok && row && row->microphone == winkit::Decision::kAllow;
  if (video) ok = ok && row && row->camera == winkit::Decision::kAllow;
  if (display) ok = ok && self->app_->ScreenAllowed(self->window_);
  if (ok) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// --- the hold monitor's native layer ---

namespace {

// X server times in milliseconds, anchored once to the monotonic clock: the age of an event is how
// long the main loop took to hand it over, so a busy loop never lengthens a hold.
double HoldAge(guint32 server_ms) {
  static bool anchored = false;
  static std::chrono::steady_clock::duration anchor{};
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto at = std::chrono::milliseconds(server_ms);
  if (!anchored || now - (anchor + at) < std::chrono::steady_clock::duration::zero()) {
    anchor = now - at;
    anchored = true;
  }
  return std::chrono::duration<double>(now - (anchor + at)).count();
}

guint32 LastEventTime(GtkGesture* g) {
  GdkEventSequence* seq = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(g));
  const GdkEvent* e = gtk_gesture_get_last_event(g, seq);
  return e ? gdk_event_get_time(e) : GDK_CURRENT_TIME;
}

void OnHoldPressed(GtkGestureMultiPress* g, gint, gdouble x, gdouble y, gpointer win) {
  quivletsNodeHoldEvent(holdmon::kDown, win, HoldAge(LastEventTime(GTK_GESTURE(g))), x, y);
}

void OnHoldReleased(GtkGestureMultiPress* g, gint, gdouble x, gdouble y, gpointer win) {
  quivletsNodeHoldEvent(holdmon::kUp, win, HoldAge(LastEventTime(GTK_GESTURE(g))), x, y);
}

std::set<guint16>& KeysDown() {
  static std::set<guint16> down;  // main thread
  return down;
}

unsigned HoldMods(guint state) {
  unsigned m = 0;
  if (state & GDK_SHIFT_MASK) m |= holdmon::kShift;
  if (state & GDK_CONTROL_MASK) m |= holdmon::kControl;
  if (state & GDK_MOD1_MASK) m |= holdmon::kAlt;
  if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) m |= holdmon::kSuper;
  return m;
}

gboolean OnHoldKey(GtkWidget* w, GdkEventKey* e, gpointer) {
  // A repeat is a press of a key already down.
  const bool repeat = !KeysDown().insert(e->hardware_keycode).second;
  const unsigned mods = HoldMods(e->state);
  const double age = HoldAge(e->time);
  const bool enter = e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter;
  if (holdmon::IsShortcut(mods, enter, repeat)) quivletsNodeHoldEvent(holdmon::kShortcut, w, age, 0, 0);
  if (holdmon::IsLift(mods, e->keyval == GDK_KEY_Escape, repeat))
    quivletsNodeHoldEvent(holdmon::kLift, w, age, 0, 0);
  return FALSE;  // passed on unchanged
}

gboolean OnHoldKeyUp(GtkWidget*, GdkEventKey* e, gpointer) {
  KeysDown().erase(e->hardware_keycode);
  return FALSE;
}

}  // namespace

bool AttachHoldNative(winkit::NativeHandle window) {
  if (!window || !GTK_IS_WINDOW(window)) return false;
  GObject* obj = G_OBJECT(window);
  if (g_object_get_data(obj, "quiv-hold")) return true;
  // In the capture phase the toplevel sees a press before the web view does; a page script's
  // synthetic events never leave the page, so they never come here.
  GtkGesture* g = gtk_gesture_multi_press_new(GTK_WIDGET(window));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(g), 1);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(g), GTK_PHASE_CAPTURE);
  g_signal_connect(g, "pressed", G_CALLBACK(OnHoldPressed), window);
  g_signal_connect(g, "released", G_CALLBACK(OnHoldReleased), window);
  g_object_set_data_full(obj, "quiv-hold", g, g_object_unref);
  // Connected handlers run before the window's own handler, which hands the key to the web view.
  g_signal_connect(window, "key-press-event", G_CALLBACK(OnHoldKey), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(OnHoldKeyUp), nullptr);
  return true;
}

// --- the tray ---

GtkTray::GtkTray(GtkApp* app, std::string id, std::string icon_dir)
    : app_(app), icon_dir_(std::move(icon_dir)) {
  if (icon_dir_.empty()) {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::string base = run && run[0] == '/' ? run : g_get_user_cache_dir();
    icon_dir_ = base + "/quivlets-node-shell/icons";
  }
  // A theme name until the first picture comes: an empty one breaks the status-icon fallback.
  indicator_ = app_indicator_new(id.c_str(), "image-missing", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // No XEmbed status icon when no StatusNotifier host is there: that fallback is long deprecated,
  // shows nowhere on today's desktops and crashes now and then. The item appears once a host does.
  AppIndicatorClass* klass = APP_INDICATOR_GET_CLASS(indicator_);
  klass->fallback = nullptr;
  klass->unfallback = nullptr;
  app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
  app_indicator_set_title(indicator_, kTrayTitle);
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

GtkTray::~GtkTray() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void GtkTray::SetMenu(winkit::Menu menu) {
  {
    std::lock_guard<std::mutex> l(mu_);
    on_click_ = std::move(menu.on_click);
  }
  syncing_ = true;
  // The same items again (a refresh of labels and states) are changed in place: the desktop's host
  // keeps addressing them by the ids it was given, and a click in flight still lands.
  if (SameShape(menu.items)) {
    for (size_t i = 0; i < menu.items.size(); ++i) {
      const auto& item = menu.items[i];
      GtkWidget* w = widgets_[i];
      if (!item.separator) gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.label.c_str());
      if (item.checkbox) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      gtk_widget_set_sensitive(w, item.enabled);
      gtk_widget_set_visible(w, !item.hidden);
    }
    shape_ = menu.items;
    syncing_ = false;
    return;
  }
  GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* it = old; it; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
  g_list_free(old);
  widgets_.clear();
  for (const auto& item : menu.items) {
    GtkWidget* w;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else if (item.checkbox) {
      w = gtk_check_menu_item_new_with_label(item.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
    } else {
      w = gtk_menu_item_new_with_label(item.label.c_str());
    }
    gtk_widget_set_sensitive(w, item.enabled);
    g_object_set_data_full(G_OBJECT(w), "winkit-id", g_strdup(item.id.c_str()), g_free);
    if (!item.separator) g_signal_connect(w, "activate", G_CALLBACK(OnItem), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    if (!item.hidden) gtk_widget_show(w);
    widgets_.push_back(w);
  }
  shape_ = menu.items;
  syncing_ = false;
}

bool GtkTray::SameShape(const std::vector<winkit::MenuItem>& items) const {
  if (items.size() != shape_.size() || widgets_.size() != items.size()) return false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].id != shape_[i].id || items[i].separator != shape_[i].separator ||
        items[i].checkbox != shape_[i].checkbox)
      return false;
  }
  return true;
}

void GtkTray::OnItem(GtkMenuItem* item, gpointer p) {
  auto* self = static_cast<GtkTray*>(p);
  if (self->syncing_) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "winkit-id"));
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> l(self->mu_);
    fn = self->on_click_;
  }
  if (fn && id) self->app_->Task([fn, id = std::string(id)] { fn(id); });
}

void GtkTray::SetIcon(std::string_view png) {
  if (png.empty()) return;
  gchar* sum =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(png.data()), png.size());
  std::string name = std::string("quivlets-") + std::string(sum, 16);
  g_free(sum);
  std::string path = icon_dir_ + "/" + name + ".png";
  if (::access(path.c_str(), R_OK) != 0) {
    if (g_mkdir_with_parents(icon_dir_.c_str(), 0700) != 0) {
      app_->Error(base::Error("winkit: cannot make the tray's picture folder " + icon_dir_));
      return;
    }
    ::chmod(icon_dir_.c_str(), 0700);
    GError* err = nullptr;
    if (!g_file_set_contents(path.c_str(), png.data(), static_cast<gssize>(png.size()), &err)) {
      app_->Error(
          base::Error(std::string("winkit: cannot write a tray picture: ") + (err ? err->message : "")));
      g_clear_error(&err);
      return;
    }
  }
  icon_name_ = name;
  app_indicator_set_icon_full(indicator_, name.c_str(), tip_.c_str());
}

namespace {

// The template's ink in a light colour, ringed in a dark one: a picture readable on any panel.
constexpr guchar kTrayInk[3] = {0xF4, 0xF4, 0xF4};
constexpr guchar kTrayRing[3] = {0x1B, 0x1B, 0x1B};

}  // namespace

// No tray protocol tells an app its panel's colour (and a menu item's label, read with no menu
// around it, says white on light themes too), so the mark carries its own contrast instead: every
// pixel of ink light, and a dark ring a twenty-second of the picture wide around it.
std::string RingedTemplate(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return {};
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* src = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::string out;
  if (src) {
    GdkPixbuf* pic = gdk_pixbuf_add_alpha(src, FALSE, 0, 0, 0);
    const int w = gdk_pixbuf_get_width(pic), h = gdk_pixbuf_get_height(pic);
    const int stride = gdk_pixbuf_get_rowstride(pic);
    guchar* px = gdk_pixbuf_get_pixels(pic);
    std::vector<int> ink(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ink[static_cast<std::size_t>(y) * w + x] = px[y * stride + x * 4 + 3];
    const int r = std::max(1, w / 22);
    const double reach = (r + 0.5) * (r + 0.5);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        int ring = 0;
        for (int dy = -r; dy <= r; ++dy)
          for (int dx = -r; dx <= r; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if (xx < 0 || yy < 0 || xx >= w || yy >= h || dx * dx + dy * dy > reach) continue;
            ring = std::max(ring, ink[static_cast<std::size_t>(yy) * w + xx]);
          }
        const int a = ink[static_cast<std::size_t>(y) * w + x];
        const int all = std::max(a, ring);
        guchar* p = px + y * stride + x * 4;
        for (int c = 0; c < 3; ++c)
          p[c] = all == 0 ? 0
                          : static_cast<guchar>((kTrayInk[c] * a + kTrayRing[c] * (all - a) + all / 2) / all);
        p[3] = static_cast<guchar>(all);
      }
    }
    gchar* buf = nullptr;
    gsize len = 0;
    if (gdk_pixbuf_save_to_buffer(pic, &buf, &len, "png", nullptr, nullptr)) out.assign(buf, len);
    g_free(buf);
    g_object_unref(pic);
  }
  g_object_unref(loader);
  return out;
}

namespace {}  // namespace

bool GtkTray::Shown() {
  // The indicator is connected while a StatusNotifierWatcher has the item registered.
  gboolean connected = FALSE;
  if (indicator_) g_object_get(indicator_, "connected", &connected, nullptr);
  return connected;
}

void GtkTray::SetTemplateIcon(std::string_view png) {
  if (png.empty()) return;
  std::string tinted = RingedTemplate(png);
  if (tinted.empty()) {
    app_->Error(base::Error("winkit: a tray template picture is not a PNG"));
    return;
  }
  SetIcon(tinted);
}

// --- the app ---

GtkApp::GtkApp(winkit::AppOptions options, GtkOptions gtk)
    : options_(std::move(options)), gtk_(std::move(gtk)), main_(std::this_thread::get_id()) {
  app_ = gtk_application_new(gtk_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(OnActivate), this);
  // Registered now, before any window: GTK wants its start-up done first, and the bus tells at once
  // whether another copy of the app already runs (then Run only activates that one).
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
    register_error_ = std::string("winkit: cannot register the application: ") + (err ? err->message : "");
    g_clear_error(&err);
  }
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, "quivlets", OnScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quivlets");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quivlets");
  g_signal_connect(gdk_display_get_default(), "monitor-added", G_CALLBACK(OnMonitors), this);
  g_signal_connect(gdk_display_get_default(), "monitor-removed", G_CALLBACK(OnMonitors), this);
  // Sleep and wake come from logind where there is one; without a system bus there are none.
  system_bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (system_bus_) {
    sleep_watch_ = g_dbus_connection_signal_subscribe(
        system_bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSleep, this, nullptr);
  }
}

GtkApp::~GtkApp() {
  ReleaseWaiters();
  windows_.clear();
  destroyed_.clear();
  trays_.clear();
  g_signal_handlers_disconnect_by_data(gdk_display_get_default(), this);
  if (system_bus_) {
    g_dbus_connection_signal_unsubscribe(system_bus_, sleep_watch_);
    g_object_unref(system_bus_);
  }
  g_object_unref(context_);
  g_object_unref(app_);
}

winkit::Window* GtkApp::NewWindow(const winkit::WindowOptions& options) {
  if (windows_.count(options.name)) return nullptr;
  auto w = std::make_unique<GtkWin>(this, options);
  auto* raw = w.get();
  windows_.emplace(options.name, std::move(w));
  return raw;
}

void GtkApp::Post(std::function<void()> fn) {
  // An idle source, not g_main_context_invoke: that one runs inline on the main thread, and Post
  // promises "later".
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkApp::RunSync(const std::function<void()>& fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  auto latch = std::make_shared<Latch>();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;  // the loop is gone: nothing can run on it any more
    waiters_.insert(latch);
  }
  Post([&fn, latch] {
    fn();
    latch->Open();
  });
  latch->Wait();
  std::lock_guard<std::mutex> l(mu_);
  waiters_.erase(latch);
}

void GtkApp::ReleaseWaiters() {
  std::set<std::shared_ptr<Latch>> waiters;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->Open();
}

base::Status GtkApp::Run() {
  if (!OnMainThread()) return base::Fail("winkit: Run must be called on the thread that made the app");
  if (!register_error_.empty()) return base::Fail(register_error_);
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // A second start: the first copy hears "activate" (its reopen) and this one ends.
    g_application_activate(G_APPLICATION(app_));
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return {};
  }
  // Hidden windows and a tray keep the app alive, not only shown windows.
  g_application_hold(G_APPLICATION(app_));
  for (auto& s : options_.services) {
    if (!s.start) continue;
    if (auto st = s.start(); !st) {
      g_application_release(G_APPLICATION(app_));
      return base::Fail("winkit: service " + s.name + " did not start: " + st.error().Text());
    }
  }
  int rc = g_application_run(G_APPLICATION(app_), 0, nullptr);
  g_application_release(G_APPLICATION(app_));
  ReleaseWaiters();
  for (auto it = options_.services.rbegin(); it != options_.services.rend(); ++it) {
    if (it->stop) it->stop();
  }
  if (rc != 0) return base::Failf("winkit: the application ended with status {}", rc);
  return {};
}

void GtkApp::OnActivate(GApplication*, gpointer p) {
  auto* self = static_cast<GtkApp*>(p);
  if (!self->activated_) {
    self->activated_ = true;
    self->FireApp(winkit::AppEvent::kStarted);
    return;
  }
  // A second launch of the app activates this one: the user opened it again.
  self->FireApp(winkit::AppEvent::kReopen, false);
}

void GtkApp::OnScheme(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<GtkApp*>(p);
  AssetAnswer a = LookupAsset(self->gtk_.assets, webkit_uri_scheme_request_get_uri(request));
  static constexpr std::string_view kMissing = "not found";
  std::string_view body = a.status == 200 ? a.body : kMissing;
  // The tree lives as long as the app, so the stream may point into it.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status),
                                        a.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response,
                                              a.status == 200 ? std::string(a.mime).c_str() : "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkApp::OnMonitors(GdkDisplay*, GdkMonitor*, gpointer p) {
  static_cast<GtkApp*>(p)->FireApp(winkit::AppEvent::kScreenParametersChanged);
}

void GtkApp::OnSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* params, gpointer p) {
  gboolean start = FALSE;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &start);
  static_cast<GtkApp*>(p)->FireApp(start ? winkit::AppEvent::kWillSleep : winkit::AppEvent::kWoke);
}

std::vector<winkit::Screen> GtkApp::Screens() {
  std::vector<winkit::Screen> out;
  RunSync([&] {
    GdkDisplay* d = gdk_display_get_default();
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle g, w;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &w);
      const char* model = gdk_monitor_get_model(m);
      winkit::Screen s{model ? model : "screen " + std::to_string(i),
                       {g.x, g.y, g.width, g.height},
                       {w.x, w.y, w.width, w.height},
                       static_cast<double>(gdk_monitor_get_scale_factor(m)),
                       static_cast<bool>(gdk_monitor_is_primary(m))};
      out.push_back(std::move(s));
    }
    if (!out.empty() && std::none_of(out.begin(), out.end(), [](auto& s) { return s.primary; }))
      out[0].primary = true;
    std::stable_partition(out.begin(), out.end(), [](auto& s) { return s.primary; });
  });
  return out;
}

std::optional<std::string> GtkApp::ChooseFolder(const winkit::FolderDialog& d) {
  std::optional<std::string> out;
  RunSync([&] {
    GtkFileChooserNative* c =
        gtk_file_chooser_native_new(d.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                    d.button.empty() ? nullptr : d.button.c_str(), nullptr);
    // Without a folder of its own the chooser opens on GTK's recent files, which hold no folder to
    // choose and where a typed folder's path goes nowhere; the user's home is where folders are.
    const std::string start = d.start.empty() ? std::string(g_get_home_dir()) : d.start;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(c), start.c_str());
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(c)) == GTK_RESPONSE_ACCEPT) {
      char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(c));
      if (f) out = std::string(f);
      g_free(f);
    }
    g_object_unref(c);
  });
  return out;
}

std::string GtkApp::Message(const winkit::MessageDialog& d) {
  std::string out;
  RunSync([&] {
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                            "%s", d.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.message.c_str());
    std::vector<std::string> buttons = d.buttons.empty() ? std::vector<std::string>{"OK"} : d.buttons;
    for (size_t i = 0; i < buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dlg), buttons[i].c_str(), static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), 0);
    gint r = gtk_dialog_run(GTK_DIALOG(dlg));
    if (r >= 0 && static_cast<size_t>(r) < buttons.size()) out = buttons[static_cast<size_t>(r)];
    gtk_widget_destroy(dlg);
  });
  return out;
}

// --- the motion driver ---

constexpr const char* kMotionWorld = "qvlt-winmotion";

WebKitWebView* ViewOf(GtkWidget* win) {
  if (!GTK_IS_BIN(win)) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(win));
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

void PageScript(GtkWidget* win, const std::string& body) {
  if (WebKitWebView* view = ViewOf(win)) {
    webkit_web_view_evaluate_javascript(view, body.c_str(), -1, kMotionWorld, nullptr, nullptr, nullptr,
                                        nullptr);
  }
}

// The growth marks on the page's root element: "data-growing" while it grows (at most a second),
// then "data-grown" for 700 ms and a "qvlt-grown" event on the document.
void MarkGrowing(GtkWidget* win) {
  PageScript(win,
             "(() => { const r = document.documentElement; r.setAttribute('data-growing', '');"
             " clearTimeout(window.__qvltGrowing);"
             " window.__qvltGrowing = setTimeout(() => r.removeAttribute('data-growing'), 1000); })();");
}

void MarkLanded(GtkWidget* win, std::uint64_t id, bool landed) {
  PageScript(
      win,
      "(() => { const r = document.documentElement; clearTimeout(window.__qvltGrowing);"
      " r.removeAttribute('data-growing');" +
          std::string(landed ? " r.setAttribute('data-grown', ''); clearTimeout(window.__qvltGrown);"
                               " window.__qvltGrown = setTimeout(() => r.removeAttribute('data-grown'), 700);"
                             : " r.removeAttribute('data-grown');") +
          " document.dispatchEvent(new CustomEvent('qvlt-grown', {detail: {id: " + std::to_string(id) +
          ", landed: " + (landed ? "true" : "false") + "}})); })();");
}

void SetChrome(GtkWidget* win, bool shown) {
  GtkWidget* bar = GTK_IS_WINDOW(win) ? gtk_window_get_titlebar(GTK_WINDOW(win)) : nullptr;
  if (bar && GTK_IS_HEADER_BAR(bar)) gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), shown);
}

long Round(double v) { return std::lround(v); }

class GtkMotion final : public winmotion::Native {
 public:
  ~GtkMotion() override {
    for (auto& d : std::vector<Driver*>(active_.begin(), active_.end())) End(d, false);
  }
  void SetAlpha(winmotion::Handle win, double alpha) override {
    if (win) gtk_widget_set_opacity(GTK_WIDGET(win), alpha);
  }
  void Settle(winmotion::Handle win) override {
    if (!win) return;
    for (auto* d : std::vector<Driver*>(active_.begin(), active_.end())) {
      if (d->win == win) End(d, false);
    }
    gtk_widget_set_opacity(GTK_WIDGET(win), 1);
    SetChrome(GTK_WIDGET(win), true);
    if (marked_.erase(win)) MarkLanded(GTK_WIDGET(win), 0, false);
  }
  void Stage(winmotion::Handle win, winmotion::Handle card, bool grow) override {
    if (!win) return;
    gtk_widget_set_opacity(GTK_WIDGET(win), 0);
    SetChrome(GTK_WIDGET(win), false);
    if (grow && card) {
      winmotion::Rect r;
      Frame(card, r);
      Place(GTK_WIDGET(win), r);
    }
    gtk_widget_show(GTK_WIDGET(win));
    gtk_window_present(GTK_WINDOW(win));
  }
  bool Frame(winmotion::Handle win, winmotion::Rect& out) override {
    if (!win) return false;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(win), &x, &y);
    gtk_window_get_size(GTK_WINDOW(win), &w, &h);
    out = {double(x), double(y), double(w), double(h)};
    return true;
  }
  bool SameScreen(winmotion::Handle a, winmotion::Handle b) override {
    if (!a || !b) return false;
    GdkWindow* ga = gtk_widget_get_window(GTK_WIDGET(a));
    GdkWindow* gb = gtk_widget_get_window(GTK_WIDGET(b));
    if (!ga || !gb) return false;
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* ma = gdk_display_get_monitor_at_window(d, ga);
    return ma && ma == gdk_display_get_monitor_at_window(d, gb);
  }
  bool Drive(std::uint64_t id, winmotion::Handle win, winmotion::Handle card, bool chrome, bool fresh,
             bool page, const winmotion::Rect& from, const winmotion::Rect& to) override {
    if (!win) return false;
    auto* d = new Driver{this,
                         id,
                         GTK_WIDGET(g_object_ref(win)),
                         card ? GTK_WIDGET(g_object_ref(card)) : nullptr,
                         from,
                         to,
                         chrome,
                         page,
                         g_get_monotonic_time(),
                         0};
    active_.insert(d);
    if (page) {
      marked_.insert(win);
      MarkGrowing(d->win);
    }
    if (chrome) SetChrome(d->win, false);
    if (fresh) FreshWait(d);
    if (!StepAt(d, d->start)) return true;
    d->tick = gtk_widget_add_tick_callback(
        d->win,
        +[](GtkWidget*, GdkFrameClock* clock, gpointer p) -> gboolean {
          auto* drv = static_cast<Driver*>(p);
          return drv->owner->StepAt(drv, gdk_frame_clock_get_frame_time(clock)) ? G_SOURCE_CONTINUE
                                                                                : G_SOURCE_REMOVE;
        },
        d, nullptr);
    return true;
  }

 private:
  struct Driver {
    GtkMotion* owner;
    std::uint64_t id;
    GtkWidget* win;
    GtkWidget* card;
    winmotion::Rect from, to;
    bool chrome, page;
    gint64 start;  // monotonic microseconds, the frame clock's base
    guint tick;
  };

  static void Place(GtkWidget* win, const winmotion::Rect& r) {
    gtk_window_move(GTK_WINDOW(win), Round(r.x), Round(r.y));
    gtk_window_resize(GTK_WINDOW(win), std::max(1L, Round(r.w)), std::max(1L, Round(r.h)));
  }

  // Answers whether the driver keeps ticking.
  bool StepAt(Driver* d, gint64 now) {
    if (!active_.count(d)) return false;
    const guint tick = d->tick;
    double elapsed = std::max<double>(0, double(now - d->start) / 1e6);
    winmotion::StepRecord r{};
    d->tick = 0;  // from here on, the caller's answer removes the tick callback
    if (!winmotion::WinmotionStep(d->id, &r, elapsed)) {
      End(d, false);
      return false;
    }
    winmotion::Rect f{d->from.x + (d->to.x - d->from.x) * r.way,
                      // A lift raises the frame; y grows downwards here.
                      d->from.y + (d->to.y - d->from.y) * r.way - r.lift,
                      d->from.w + (d->to.w - d->from.w) * r.way, d->from.h + (d->to.h - d->from.h) * r.way};
    winmotion::Rect now_frame;
    Frame(d->win, now_frame);
    winmotion::Rect rounded{double(Round(f.x)), double(Round(f.y)), double(Round(f.w)), double(Round(f.h))};
    if (!(rounded == now_frame)) Place(d->win, rounded);
    if (r.alpha >= 0) gtk_widget_set_opacity(d->win, r.alpha);
    if (r.card >= 0 && d->card) gtk_widget_set_opacity(d->card, r.card);
    if (r.done) {
      End(d, true);
      return false;
    }
    d->tick = tick;
    return true;
  }

  void End(Driver* d, bool finished) {
    if (!active_.erase(d)) return;
    if (d->tick) gtk_widget_remove_tick_callback(d->win, d->tick);
    if (finished && d->chrome) SetChrome(d->win, true);
    if (d->page) MarkLanded(d->win, d->id, finished);
    std::uint64_t id = d->id;
    g_object_unref(d->win);
    if (d->card) g_object_unref(d->card);
    delete d;
    winmotion::WinmotionEnded(id);
  }

  // Two drawn frames of the page, then the run learns when.
  void FreshWait(Driver* d) {
    WebKitWebView* view = ViewOf(d->win);
    if (!view) return;
    struct Wait {
      std::uint64_t id;
      gint64 start;
    };
    webkit_web_view_call_async_javascript_function(
        view, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;",
        -1, nullptr, kMotionWorld, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          auto* w = static_cast<Wait*>(p);
          JSCValue* v =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (v) {
            winmotion::WinmotionFresh(w->id, double(g_get_monotonic_time() - w->start) / 1e6);
            g_object_unref(v);
          }
          delete w;
        },
        new Wait{d->id, d->start});
  }

  std::set<Driver*> active_;
  std::set<winmotion::Handle> marked_;
};

}  // namespace

std::string TrayPicture(std::string_view png) { return RingedTemplate(png); }

std::unique_ptr<winmotion::Native> NewMotionDriver() { return std::make_unique<GtkMotion>(); }

std::optional<std::pair<int, int>> PointerPosition() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
#ifdef GDK_WINDOWING_WAYLAND
  if (g_type_name(G_OBJECT_TYPE(d)) == std::string_view("GdkWaylandDisplay")) return std::nullopt;
#endif
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::make_pair(x, y);
}

bool ReduceMotion() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return false;
  gboolean on = TRUE;
  g_object_get(s, "gtk-enable-animations", &on, nullptr);
  return !on;
}

void OnReduceMotion(std::function<void(bool reduce)> fn) {
  GtkSettings* s = gtk_settings_get_default();
  if (!s || !fn) return;
  // Owned by the connection: freed with it when the settings object goes.
  auto* kept = new std::function<void(bool)>(std::move(fn));
  g_signal_connect_data(
      s, "notify::gtk-enable-animations", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) {
        (*static_cast<std::function<void(bool)>*>(p))(ReduceMotion());
      }),
      kept, +[](gpointer p, GClosure*) { delete static_cast<std::function<void(bool)>*>(p); },
      GConnectFlags(0));
}

bool SecondInstance(winkit::App& app) {
  auto* gtk = dynamic_cast<GtkApp*>(&app);
  return gtk && gtk->Remote();
}

base::Result<std::unique_ptr<winkit::App>> NewApp(winkit::AppOptions options, GtkOptions gtk) {
  if (!gtk.executor) return base::Fail("winkit: the app needs an executor for its events");
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("winkit: cannot open the display");
  // Title bars, the window switcher and the dock draw the installed icon rather than a generic one.
  if (!gtk.icon_name.empty()) gtk_window_set_default_icon_name(gtk.icon_name.c_str());
  return std::unique_ptr<winkit::App>(new GtkApp(std::move(options), std::move(gtk)));
}

bool AttachHoldMonitor(winkit::NativeHandle window) { return AttachHoldNative(window); }

// --- the canvas natives ---

namespace {

struct MonitorRow {
  int id, x, y, w, h;
};

// The monitors in the display's order with the primary one first; monitors of no size are left out.
std::vector<MonitorRow> MonitorRows() {
  std::vector<MonitorRow> rows;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return rows;
  GdkMonitor* primary = gdk_display_get_primary_monitor(d);
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    if (!m) continue;
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    if (g.width <= 0 || g.height <= 0) continue;
    MonitorRow r{i, g.x, g.y, g.width, g.height};
    if (m == primary) {
      rows.insert(rows.begin(), r);
    } else {
      rows.push_back(r);
    }
  }
  return rows;
}

int ImmScreens(int* ids, int* xs, int* ys, int* ws, int* hs, int cap) {
  int n = 0;
  for (const MonitorRow& r : MonitorRows()) {
    if (n >= cap) break;
    ids[n] = r.id;
    xs[n] = r.x;
    ys[n] = r.y;
    ws[n] = r.w;
    hs[n] = r.h;
    ++n;
  }
  return n;
}

int ImmPointer(int* x, int* y) {
  if (MonitorRows().empty()) return 0;
  auto p = PointerPosition();
  if (!p) return 0;
  *x = p->first;
  *y = p->second;
  return 1;
}

int ImmSetFrame(winkit::NativeHandle h, int x, int y, int w, int hgt) {
  if (!h || MonitorRows().empty()) return 0;
  auto* win = static_cast<GtkWindow*>(h);
  w = std::max(1, w);
  hgt = std::max(1, hgt);
  // GTK's own request first, so its next layout keeps the size; then the X window at once.
  gtk_window_move(win, x, y);
  gtk_window_resize(win, w, hgt);
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win))) gdk_window_move_resize(g, x, y, w, hgt);
  return 1;
}

int ImmFrame(winkit::NativeHandle h, int* x, int* y, int* w, int* hgt) {
  if (!h || MonitorRows().empty()) return 0;
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(static_cast<GtkWindow*>(h)));
  if (!g) return 0;
  gdk_window_get_origin(g, x, y);
  *w = gdk_window_get_width(g);
  *hgt = gdk_window_get_height(g);
  return 1;
}

// Neither X11 nor Wayland can keep one window out of another client's screen capture.
int ImmSharing(winkit::NativeHandle) { return -1; }
void ImmProtect(winkit::NativeHandle) {}

void ImmChrome(winkit::NativeHandle h, int hidden) {
  if (!h) return;
  auto* win = static_cast<GtkWindow*>(h);
  if (!hidden) {
    gtk_window_unfullscreen(win);
    return;
  }
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win));
  if (!d || !g) return;
  GdkMonitor* at = gdk_display_get_monitor_at_window(d, g);
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    if (gdk_display_get_monitor(d, i) == at) {
      gtk_window_fullscreen_on_monitor(win, gtk_window_get_screen(win), i);
      return;
    }
  }
  gtk_window_fullscreen(win);
}

int ImmChromeNow(winkit::NativeHandle h) {
  if (!h) return 0;
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(static_cast<GtkWindow*>(h)));
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN) ? 1 : 0;
}

winkit::NativeHandle ImmProbe() {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(w), 40, 40);
  gtk_window_move(GTK_WINDOW(w), 0, 0);
  gtk_widget_realize(w);
  return w;
}

void ImmProbeFree(winkit::NativeHandle h) {
  if (h) gtk_widget_destroy(GTK_WIDGET(h));
}

}  // namespace

// --- capture denial ---

namespace {

WebKitWebView* ViewOfHandle(winkit::NativeHandle h) {
  return h && GTK_IS_WIDGET(h) ? ViewOf(GTK_WIDGET(h)) : nullptr;
}

// This WebKit's "ScreenCapture" feature, looked up once; none when it has no such feature.
WebKitFeature* ScreenCaptureFeature() {
  static WebKitFeature* feature = [] {
    WebKitFeature* found = nullptr;
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0, n = webkit_feature_list_get_length(all); i < n; ++i) {
      WebKitFeature* f = webkit_feature_list_get(all, i);
      if (std::string_view(webkit_feature_get_identifier(f)) == "ScreenCapture") {
        found = webkit_feature_ref(f);
        break;
      }
    }
    webkit_feature_list_unref(all);
    return found;
  }();
  return feature;
}

int SetCaptureOf(WebKitWebView* view, bool on) {
  WebKitFeature* f = ScreenCaptureFeature();
  if (!view || !f) return -1;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_feature_enabled(settings, f, on);
  return bool(webkit_settings_get_feature_enabled(settings, f)) == on ? 1 : 0;
}

int DenyNative(winkit::NativeHandle h) { return SetCaptureOf(ViewOfHandle(h), false); }
int PermitNative(winkit::NativeHandle h) { return SetCaptureOf(ViewOfHandle(h), true); }

int ValueResult(JSCValue* v) {
  if (!v) return -1;
  const bool is_bool = jsc_value_is_boolean(v), is_number = jsc_value_is_number(v);
  return displaydeny::ProbeResult(is_bool, is_bool && jsc_value_to_boolean(v), is_number,
                                  is_number ? jsc_value_to_double(v) : 0);
}

// Asks one view and hands the answer to `done` (main thread).
void AskView(WebKitWebView* view, std::function<void(int)> done) {
  auto* cb = new std::function<void(int)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, displaydeny::kProbeExpression, -1, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(int)>> fn(static_cast<std::function<void(int)>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        const int r = err ? -1 : ValueResult(v);
        if (err) g_error_free(err);
        if (v) g_object_unref(v);
        (*fn)(r);
      },
      cb);
}

void ProbeNative(winkit::NativeHandle h, std::uint64_t token) {
  WebKitWebView* view = ViewOfHandle(h);
  if (!view) {
    displaydeny::Probed(token, -1);
    return;
  }
  AskView(view, [token](int r) { displaydeny::Probed(token, r); });
}

// The check pages: "qvltdeny://localhost/", answered 20 ms after each request.
constexpr const char* kDenyPage = "<!doctype html><meta charset=utf-8><title>deny</title>";

void ServeLater(WebKitURISchemeRequest* request, gpointer) {
  g_object_ref(request);
  g_timeout_add(
      20,
      +[](gpointer p) -> gboolean {
        auto* req = static_cast<WebKitURISchemeRequest*>(p);
        GInputStream* body = g_memory_input_stream_new_from_data(kDenyPage, std::strlen(kDenyPage), nullptr);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, std::strlen(kDenyPage));
        webkit_uri_scheme_response_set_content_type(resp, "text/html; charset=utf-8");
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(body);
        g_object_unref(req);
        return G_SOURCE_REMOVE;
      },
      request);
}

WebKitWebContext* CheckContext() {
  static WebKitWebContext* ctx = [] {
    WebKitWebContext* c = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(c, "qvltdeny", ServeLater, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(c),
                                                          "qvltdeny");
    return c;
  }();
  return ctx;
}

// Spins the main loop until `done` or the deadline (steps of at most 20 ms).
bool WaitFor(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  guint tick = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

struct CheckView {
  GtkWidget* host = nullptr;
  WebKitWebView* view = nullptr;
  bool done = false;
  // A view of its own settings; with `related`, in that view's web process (a new process costs
  // seconds on a loaded machine).
  explicit CheckView(bool mock, WebKitWebView* related = nullptr) {
    view = related
               ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, nullptr))
               : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", CheckContext(), nullptr));
    if (related) {
      WebKitSettings* fresh = webkit_settings_new();
      webkit_web_view_set_settings(view, fresh);
      g_object_unref(fresh);
    }
    if (mock) {
      WebKitSettings* s = webkit_web_view_get_settings(view);
      webkit_settings_set_enable_media_stream(s, TRUE);
      webkit_settings_set_enable_mock_capture_devices(s, TRUE);
    }
    host = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(host), 64, 64);
    gtk_container_add(GTK_CONTAINER(host), GTK_WIDGET(view));
    gtk_widget_show_all(host);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<CheckView*>(p)->done = true;
                     }),
                     this);
    g_signal_connect(
        view, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer p) -> gboolean {
          static_cast<CheckView*>(p)->done = true;
          return FALSE;
        }),
        this);
  }
  ~CheckView() {
    g_signal_handlers_disconnect_by_data(view, this);
    gtk_widget_destroy(host);
  }
  int Present(std::chrono::steady_clock::time_point deadline) {
    int cell = -2;
    AskView(view, [&cell](int r) { cell = r; });
    return WaitFor([&] { return cell != -2; }, deadline) ? cell : -1;
  }
};

}  // namespace

const displaydeny::Natives* DenyNatives() {
  static const displaydeny::Natives table{DenyNative, PermitNative, ProbeNative};
  return &table;
}

DenyCheck DenySelfCheck(double timeout_s) {
  DenyCheck out;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  CheckView first(false);
  webkit_web_view_load_uri(first.view, "qvltdeny://localhost/");
  if (!WaitFor([&] { return first.done; }, deadline)) {
    out.timed_out = 1;
    return out;
  }
  out.first = first.Present(deadline);
  out.deny = SetCaptureOf(first.view, false);
  out.after_deny = first.Present(deadline);
  first.done = false;
  webkit_web_view_reload(first.view);
  if (!WaitFor([&] { return first.done; }, deadline)) {
    out.timed_out = 1;
    return out;
  }
  out.after_reload = first.Present(deadline);
  // A second view whose feature is turned off just after its navigation started.
  CheckView second(false, first.view);
  bool ran = false;
  webkit_web_view_load_uri(second.view, "qvltdeny://localhost/");
  struct Late {
    WebKitWebView* view;
    bool* ran;
  } late{second.view, &ran};
  g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* l = static_cast<Late*>(p);
        SetCaptureOf(l->view, false);
        *l->ran = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  if (!WaitFor([&] { return second.done && ran; }, deadline)) {
    out.timed_out = 1;
    if (!ran) WaitFor([&] { return ran; }, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    return out;
  }
  out.late = second.Present(deadline);
  return out;
}

// --- window material ---

namespace {

gulong g_animations = 0;  // main thread

void MaterialStart() {
  g_idle_add(
      +[](gpointer) -> gboolean {
        GtkSettings* s = gtk_settings_get_default();
        if (s && !g_animations)
          g_animations = g_signal_connect(
              s, "notify::gtk-enable-animations",
              G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { material::Changed(); }), nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void MaterialStop() {
  g_idle_add(
      +[](gpointer) -> gboolean {
        GtkSettings* s = gtk_settings_get_default();
        if (s && g_animations) g_signal_handler_disconnect(s, g_animations);
        g_animations = 0;
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Clear on an RGBA visual; without a compositor the window shows black under the page.
void MaterialClear(void* window) {
  g_object_ref(G_OBJECT(window));
  g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* win = GTK_WIDGET(p);
        if (WebKitWebView* view = ViewOf(win)) {
          if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win));
              rgba && !gtk_widget_get_realized(win))
            gtk_widget_set_visual(win, rgba);
          GdkRGBA clear{0, 0, 0, 0};
          webkit_web_view_set_background_color(view, &clear);
        }
        g_object_unref(G_OBJECT(p));
        return G_SOURCE_REMOVE;
      },
      window);
}

}  // namespace

const material::Native* MaterialNatives() {
  static const material::Native table{MaterialStart, MaterialStop, MaterialClear};
  return &table;
}

const immwin::Natives* ImmNatives() {
  static const immwin::Natives table{ImmScreens, ImmPointer, ImmSetFrame,  ImmFrame, ImmSharing,
                                     ImmProtect, ImmChrome,  ImmChromeNow, ImmProbe, ImmProbeFree};
  return &table;
}

}  // namespace quiv::winkitgtk
