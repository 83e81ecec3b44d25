/*
 * Plays a desktop shell for tests: windows, trays, dialogs and notifications are plain records,
 * and a thread started by the constructor acts as the main thread. Work reaches that thread
 * through Post and RunSync, and calls bound to it report a test failure when made elsewhere, but
 * still go on. The code under test uses the shell's interface, while the test acts as the user
 * with calls such as UserClose or ClickMenu and reads back the log and the records. One mutex
 * guards the shared tables. Handlers are copied out under it and run after its release, so they
 * can call back into the shell.
 */
#include "testing/winkit/fake.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quiv::testing {

using winkit::AppEvent;
using winkit::WindowEvent;

// visible_ reads the member options_, since the parameter has already been moved from. Only the
// size comes from the options; the position keeps its default.
FakeWindow::FakeWindow(FakeApp* app, winkit::WindowOptions options)
    : app_(app), options_(std::move(options)), visible_(!options_.hidden) {
  bounds_.width = options_.size.width;
  bounds_.height = options_.size.height;
}

// Window state such as visible_ and bounds_ has no lock: keeping to the main thread is what
// protects it. Record takes the app's mutex itself, so it must be called without that mutex held.
void FakeWindow::Show() {
  app_->RequireMain("Window::Show");
  visible_ = true;
  app_->Record(options_.name + ":show");
}

void FakeWindow::Hide() {
  app_->RequireMain("Window::Hide");
  visible_ = false;
  app_->Record(options_.name + ":hide");
}

void FakeWindow::Focus() {
  app_->RequireMain("Window::Focus");
  focused_ = true;
  app_->Record(options_.name + ":focus");
}

// Hide leaves focused_ set, so a window that is focused, hidden and shown again answers true,
// false and then true.
bool FakeWindow::Focused() const {
  app_->RequireMain("Window::Focused");
  return focused_ && visible_;
}

bool FakeWindow::Visible() const {
  app_->RequireMain("Window::Visible");
  return visible_;
}

void FakeWindow::SetTitle(std::string_view title) {
  app_->RequireMain("Window::SetTitle");
  options_.title = title;
  app_->Record(fmt::format("{}:title {}", options_.name, title));
}

// Forgets the page address set by SetPageURL, which would otherwise keep hiding the new one in
// URL().
void FakeWindow::SetURL(std::string_view url) {
  app_->RequireMain("Window::SetURL");
  options_.url = url;
  page_url_.clear();
  app_->Record(fmt::format("{}:url {}", options_.name, url));
}

void FakeWindow::SetBounds(const winkit::Rect& r) {
  app_->RequireMain("Window::SetBounds");
  bounds_ = r;
  app_->Record(fmt::format("{}:bounds {},{} {}x{}", options_.name, r.x, r.y, r.width, r.height));
}

winkit::Rect FakeWindow::Bounds() const {
  app_->RequireMain("Window::Bounds");
  return bounds_;
}

void FakeWindow::SetAlwaysOnTop(bool on) {
  app_->RequireMain("Window::SetAlwaysOnTop");
  options_.always_on_top = on;
  app_->Record(fmt::format("{}:on_top {}", options_.name, on));
}

// Hands the window from the live table to the app's destroyed list, which frees its name for a new
// window. Both name and pointer must match, so a second Destroy, or one through an old pointer
// after the name was taken again, moves nothing; the log still gets its entry.
void FakeWindow::Destroy() {
  app_->RequireMain("Window::Destroy");
  app_->Record(options_.name + ":destroy");
  std::unique_ptr<FakeWindow> self;
  {
    std::lock_guard<std::mutex> l(app_->mu_);
    auto it = app_->windows_.find(options_.name);
    if (it == app_->windows_.end() || it->second.get() != this) return;
    // Moved out before the erase, which would otherwise delete this object while its own method is
    // running.
    self = std::move(it->second);
    app_->windows_.erase(it);
    destroyed_ = true;
    // Kept until the app goes, so a stale pointer held by a buggy caller is no use-after-free in the
    // test itself; FindWindow no longer answers it.
    app_->destroyed_.push_back(std::move(self));
  }
}

// The handle is the address of the fake itself: distinct for each window and not null until
// Destroy. The cast is needed because the method is const and the handle is not.
winkit::NativeHandle FakeWindow::Native() const {
  app_->RequireMain("Window::Native");
  return destroyed_ ? nullptr : const_cast<FakeWindow*>(this);
}

bool FakeWindow::Minimised() const {
  app_->RequireMain("Window::Minimised");
  return minimised_;
}

void FakeWindow::Unminimise() {
  app_->RequireMain("Window::Unminimise");
  minimised_ = false;
  app_->Record(options_.name + ":unminimise");
}

void FakeWindow::SetMinSize(winkit::Size s) {
  app_->RequireMain("Window::SetMinSize");
  options_.min_size = s;
  app_->Record(fmt::format("{}:min {}x{}", options_.name, s.width, s.height));
}

// One log entry carries the whole list, as in "main:media [/chat] mic allow cam deny". A decision
// other than kAllow prints as "deny", and an empty list leaves just "main:media".
void FakeWindow::SetMedia(std::vector<winkit::MediaPermission> m) {
  app_->RequireMain("Window::SetMedia");
  options_.media = std::move(m);
  std::string text;
  for (const auto& p : options_.media) {
    text += fmt::format(" [{}] mic {} cam {}", p.page,
                        p.microphone == winkit::Decision::kAllow ? "allow" : "deny",
                        p.camera == winkit::Decision::kAllow ? "allow" : "deny");
  }
  app_->Record(options_.name + ":media" + text);
}

int FakeWindow::Inspectable() const {
  app_->RequireMain("Window::Inspectable");
  return inspectable_;
}

void FakeWindow::SetInspectable(bool on) {
  app_->RequireMain("Window::SetInspectable");
  inspectable_ = on ? 1 : 0;
  app_->Record(fmt::format("{}:inspectable {}", options_.name, on));
}

std::string FakeWindow::URL() const {
  app_->RequireMain("Window::URL");
  if (!page_url_.empty()) return page_url_;
  const std::string& u = options_.url;
  if (u.empty()) return "";
  return "quivlets://localhost/" + (u[0] == '/' ? u.substr(1) : u);
}

// Not logged, unlike Unminimise, and the same goes for SetPageURL: the test sets these states, and
// they would otherwise show up among the operations it checks.
void FakeWindow::SetMinimised(bool on) {
  app_->RequireMain("Window::SetMinimised");
  minimised_ = on;
}

void FakeWindow::SetPageURL(std::string url) {
  app_->RequireMain("Window::SetPageURL");
  page_url_ = std::move(url);
}

// Keeps one handler for each event, the latest. The mutex, not the main thread, guards the table,
// so handlers can be set from other threads.
void FakeWindow::On(WindowEvent e, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(app_->mu_);
  handlers_[e] = std::move(fn);
}

// The hook returns true to keep the window open; UserClose asks it.
void FakeWindow::OnClosing(std::function<bool()> cancel) {
  std::lock_guard<std::mutex> l(app_->mu_);
  closing_ = std::move(cancel);
}

// The inner block releases the mutex before Record takes it again. The mutex is not recursive, so
// recording inside the block would deadlock; the other tray setters follow the same pattern.
void FakeTray::SetMenu(winkit::Menu menu) {
  app_->RequireMain("Tray::SetMenu");
  {
    std::lock_guard<std::mutex> l(app_->mu_);
    menu_ = std::move(menu);
  }
  app_->Record(name_ + ":menu");
}

void FakeTray::SetTooltip(std::string_view text) {
  app_->RequireMain("Tray::SetTooltip");
  {
    std::lock_guard<std::mutex> l(app_->mu_);
    tooltip_ = text;
  }
  app_->Record(fmt::format("{}:tooltip {}", name_, text));
}

// An empty image is ignored: the old icon stays and nothing is logged. The log holds the size in
// bytes, not the image.
void FakeTray::SetIcon(std::string_view png) {
  app_->RequireMain("Tray::SetIcon");
  if (png.empty()) return;
  {
    std::lock_guard<std::mutex> l(app_->mu_);
    icon_ = png;
    template_ = false;
  }
  app_->Record(fmt::format("{}:icon {}", name_, png.size()));
}

// Picture and flag change under one lock, so TrayIcon cannot pair a new picture with the old flag.
void FakeTray::SetTemplateIcon(std::string_view png) {
  app_->RequireMain("Tray::SetTemplateIcon");
  if (png.empty()) return;
  {
    std::lock_guard<std::mutex> l(app_->mu_);
    icon_ = png;
    template_ = true;
  }
  app_->Record(fmt::format("{}:template {}", name_, png.size()));
}

// Only logged, with "-" for a null window; no link between tray and window is kept.
void FakeTray::AttachWindow(winkit::Window* w) {
  app_->RequireMain("Tray::AttachWindow");
  app_->Record(fmt::format("{}:attach {}", name_, w ? w->Name() : std::string("-")));
}

void FakeTray::OnClick(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(app_->mu_);
  click_ = std::move(fn);
}

// Succeeds each time. The notification is kept for Posted and does not appear in the operation
// log.
base::Status FakeNotifications::Post(const winkit::Notification& n) {
  std::lock_guard<std::mutex> l(app_->mu_);
  app_->posted_.push_back(n);
  return {};
}

// Logs the request only; Posted still lists the notification afterwards.
void FakeNotifications::Remove(std::string_view id) { app_->Record(fmt::format("notify:remove {}", id)); }

void FakeNotifications::OnResponse(std::function<void(const winkit::NotificationResponse&)> fn) {
  std::lock_guard<std::mutex> l(app_->mu_);
  response_ = std::move(fn);
}

// Waits until the new thread has stored its id. From then on main_id_ does not change, which is
// why RequireMain and OnMainThread can read it without the lock.
FakeApp::FakeApp(winkit::AppOptions options) : options_(std::move(options)) {
  std::unique_lock<std::mutex> l(mu_);
  main_ = std::thread([this] { Loop(); });
  cv_.wait(l, [&] { return main_id_ != std::thread::id(); });
}

// Functions already queued still run before the join returns. It must not run on the fake's own
// main thread, which cannot join itself.
FakeApp::~FakeApp() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  main_.join();
}

// Runs posted functions one at a time in the order they came. The mutex is released around each
// call, because the function may itself post, record or open a window.
void FakeApp::Loop() {
  std::unique_lock<std::mutex> l(mu_);
  main_id_ = std::this_thread::get_id();
  cv_.notify_all();
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything posted has run
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    fn();
    l.lock();
  }
}

// The failure does not end the test or the call: the operation still happens and is logged, so one
// wrong thread does not hide later checks.
void FakeApp::RequireMain(std::string_view what) const {
  if (std::this_thread::get_id() != main_id_) {
    ADD_FAILURE() << what << " was called off the main thread";
  }
}

// Takes the mutex, so code that already holds it appends to ops_ directly, as NewWindow and
// NewTray do.
void FakeApp::Record(std::string op) {
  std::lock_guard<std::mutex> l(mu_);
  ops_.push_back(std::move(op));
}

void FakeApp::On(AppEvent e, std::function<void(const winkit::AppEventInfo&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  app_handlers_[e] = std::move(fn);
}

// Names are unique among live windows. For a name in use it reports a failure, drops the new
// object and returns the existing window, so the caller still gets a usable pointer.
winkit::Window* FakeApp::NewWindow(const winkit::WindowOptions& options) {
  RequireMain("App::NewWindow");
  auto w = std::make_unique<FakeWindow>(this, options);
  FakeWindow* raw = w.get();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (windows_.count(options.name)) {
      ADD_FAILURE() << "a second window named " << options.name;
      return windows_[options.name].get();
    }
    windows_[options.name] = std::move(w);
    ops_.push_back(options.name + ":new");
  }
  return raw;
}

winkit::Window* FakeApp::FindWindow(std::string_view name) {
  RequireMain("App::FindWindow");
  std::lock_guard<std::mutex> l(mu_);
  auto it = windows_.find(name);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Names count the trays ever made, not those alive: the first is "tray", the second "tray2", and
// the third "tray3" even if the first is gone by then.
winkit::Tray* FakeApp::NewTray() {
  RequireMain("App::NewTray");
  std::lock_guard<std::mutex> l(mu_);
  ++trays_made_;
  std::string name = trays_made_ == 1 ? "tray" : "tray" + std::to_string(trays_made_);
  trays_.push_back(std::make_unique<FakeTray>(this, name));
  ops_.push_back(name + ":new");
  return trays_.back().get();
}

// Null is ignored, but a tray that is not in the live list, such as one destroyed before, is a
// test failure.
void FakeApp::DestroyTray(winkit::Tray* tray) {
  RequireMain("App::DestroyTray");
  if (!tray) return;
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = trays_.begin(); it != trays_.end(); ++it) {
    if (it->get() != tray) continue;
    ops_.push_back((*it)->name_ + ":destroy");
    // Kept until the app goes, so a stale pointer in a test reads freed-but-valid memory, never junk.
    destroyed_trays_.push_back(std::move(*it));
    trays_.erase(it);
    return;
  }
  ADD_FAILURE() << "DestroyTray of a tray item that is not alive";
}

// The caller must hold the mutex, as the name says. Null means that no live tray has this name.
FakeTray* FakeApp::FindTrayLocked(std::string_view name) const {
  for (const auto& t : trays_) {
    if (t->name_ == name) return t.get();
  }
  return nullptr;
}

// Recorded once as a broadcast, and once for each window open at this moment. A window made later
// does not get earlier events.
void FakeApp::EmitAll(std::string_view name, std::string_view data) {
  std::lock_guard<std::mutex> l(mu_);
  broadcasts_.emplace_back(name, data);
  for (auto& [wname, w] : windows_) page_events_[wname].emplace_back(name, data);
}

// An event for a window that is not open is dropped without a failure.
void FakeApp::Emit(std::string_view window, std::string_view name, std::string_view data) {
  std::lock_guard<std::mutex> l(mu_);
  if (!windows_.count(window)) return;
  page_events_[std::string(window)].emplace_back(name, data);
}

void FakeApp::OnPageEvent(std::string_view name, std::function<void(const winkit::PageEvent&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  page_hooks_[std::string(name)] = std::move(fn);
}

// The thread rule is the reverse of the one for windows: here a call on the main thread is the
// failure. The answer comes at once and is the last one given to AnswerFolder, repeated until it
// is changed. Message works the same way with AnswerMessage.
std::optional<std::string> FakeApp::ChooseFolder(const winkit::FolderDialog& d) {
  if (OnMainThread()) ADD_FAILURE() << "a folder dialog was asked on the main thread";
  std::lock_guard<std::mutex> l(mu_);
  folder_dialogs_.push_back(d);
  return folder_answer_;
}

std::string FakeApp::Message(const winkit::MessageDialog& d) {
  if (OnMainThread()) ADD_FAILURE() << "a message dialog was asked on the main thread";
  std::lock_guard<std::mutex> l(mu_);
  message_dialogs_.push_back(d);
  return message_answer_;
}

std::vector<winkit::Screen> FakeApp::Screens() {
  std::lock_guard<std::mutex> l(mu_);
  return screens_;
}

// Can be called from any thread, the main one included, and does not wait for the function to run.
void FakeApp::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

// On the main thread the function runs in place, since waiting there would block the only thread
// able to run it. Elsewhere the caller waits until it has finished, which is what makes capturing
// locals by reference valid.
void FakeApp::RunSync(const std::function<void()>& fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  Post([&] {
    fn();
    // The flag and the notification stay under the lock so that the waiting caller cannot return,
    // and destroy the condition variable on its stack, before notify_all is done.
    std::lock_guard<std::mutex> l(done_mu);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> l(done_mu);
  done_cv.wait(l, [&] { return done; });
}

bool FakeApp::OnMainThread() const { return std::this_thread::get_id() == main_id_; }

// Fails at once, since the loop already runs on the constructor's thread.
base::Status FakeApp::Run() { return base::Fail("winkit: the fake shell has no event loop to run"); }

// Only notes the request; the main thread goes on running functions until the app is destroyed.
void FakeApp::Quit() {
  std::lock_guard<std::mutex> l(mu_);
  quit_ = true;
  ops_.push_back("app:quit");
}

// The handler runs on the thread that calls Fire, not on the fake's main thread, so a handler that
// touches windows needs a caller on the main thread or its own RunSync. With no handler set
// nothing happens.
void FakeApp::Fire(AppEvent e, bool visible_windows) {
  std::function<void(const winkit::AppEventInfo&)> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = app_handlers_.find(e);
    if (it != app_handlers_.end()) fn = it->second;
  }
  if (fn) fn(winkit::AppEventInfo{e, visible_windows});
}

// A name with no live window is a test failure, while a window without a handler for this event is
// not. The handler runs on the calling thread.
void FakeApp::FireWindow(std::string_view window, WindowEvent e) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end()) {
      ADD_FAILURE() << "no window " << window << " to fire " << winkit::WindowEventName(e) << " on";
      return;
    }
    auto h = it->second->handlers_.find(e);
    if (h != it->second->handlers_.end()) fn = h->second;
  }
  if (fn) fn();
}

// True only if this call destroyed the window. The closing hook runs on the calling thread and may
// veto the close; the destruction then goes through RunSync because Destroy belongs to the main
// thread.
bool FakeApp::UserClose(std::string_view window) {
  std::function<bool()> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    hook = it->second->closing_;
  }
  if (hook && hook()) return false;
  bool closed = false;
  RunSync([&] {
    // Looked up again by name, because the hook ran without the lock and may already have
    // destroyed the window. In that case the answer is false.
    if (auto* w = FindWindow(window)) {
      w->Destroy();
      closed = true;
    }
  });
  return closed;
}

void FakeApp::ClickTray(std::string_view tray) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto* t = FindTrayLocked(tray)) fn = t->click_;
  }
  if (fn) fn();
}

// The id goes to the menu's handler as given, without a check that the menu has such an item. An
// unknown tray, or a menu with no handler, does nothing.
void FakeApp::ClickMenu(const std::string& id, std::string_view tray) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto* t = FindTrayLocked(tray)) fn = t->menu_.on_click;
  }
  if (fn) fn(id);
}

void FakeApp::RespondNotification(const winkit::NotificationResponse& r) {
  std::function<void(const winkit::NotificationResponse&)> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    fn = notifications_.response_;
  }
  if (fn) fn(r);
}

// Calls the first service of that name directly on the caller's thread, without the mutex. A
// service that has no call function gives the same error as an unknown name.
base::Result<std::string> FakeApp::CallBound(std::string_view service, std::string_view method,
                                             std::string_view args, std::string_view window) {
  for (const auto& s : options_.services) {
    if (s.name != service) continue;
    if (!s.call) break;
    return s.call(method, args, window);
  }
  return base::Failf("winkit: no bound service {}", base::Quote(service));
}

// Hooks are found by event name alone. The window name is passed along unchecked, so it need not
// belong to a live window.
void FakeApp::SendFromPage(std::string_view window, std::string_view name, std::string_view data) {
  std::function<void(const winkit::PageEvent&)> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = page_hooks_.find(name);
    if (it != page_hooks_.end()) fn = it->second;
  }
  if (fn) fn(winkit::PageEvent{std::string(name), std::string(data), std::string(window)});
}

void FakeApp::AnswerFolder(std::optional<std::string> answer) {
  std::lock_guard<std::mutex> l(mu_);
  folder_answer_ = std::move(answer);
}

void FakeApp::AnswerMessage(std::string answer) {
  std::lock_guard<std::mutex> l(mu_);
  message_answer_ = std::move(answer);
}

void FakeApp::SetScreens(std::vector<winkit::Screen> screens) {
  std::lock_guard<std::mutex> l(mu_);
  screens_ = std::move(screens);
}

// Starts services in the order listed and returns the first failure. Those after it are not
// started, and those before it stay started until StopServices.
base::Status FakeApp::StartServices() {
  for (const auto& s : options_.services) {
    if (!s.start) continue;
    if (auto st = s.start(); !st) return st;
  }
  return {};
}

// Goes in reverse, so that a service stops before the ones started ahead of it. It keeps no record
// of what was started: each service with a stop function gets the call.
void FakeApp::StopServices() {
  for (auto it = options_.services.rbegin(); it != options_.services.rend(); ++it) {
    if (it->stop) it->stop();
  }
}

// The empty function queues behind what was posted earlier, so that work has run when this
// returns. Functions posted by that work may still be waiting, and on the main thread it returns
// without waiting at all.
void FakeApp::Flush() {
  RunSync([] {});
}

// Returns a copy made under the lock, as the other readers do, so a test can walk it while the
// main thread goes on adding entries.
std::vector<std::string> FakeApp::Ops() const {
  std::lock_guard<std::mutex> l(mu_);
  return ops_;
}

void FakeApp::ClearOps() {
  std::lock_guard<std::mutex> l(mu_);
  ops_.clear();
}

// Destroy does not clear these lists, so the events of a closed window can still be read, and a
// new window of the same name adds to the same list.
std::vector<std::pair<std::string, std::string>> FakeApp::PageEvents(std::string_view window) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = page_events_.find(window);
  return it == page_events_.end() ? std::vector<std::pair<std::string, std::string>>{} : it->second;
}

std::vector<std::pair<std::string, std::string>> FakeApp::Broadcasts() const {
  std::lock_guard<std::mutex> l(mu_);
  return broadcasts_;
}

std::vector<winkit::MenuItem> FakeApp::TrayMenu(std::string_view tray) const {
  std::lock_guard<std::mutex> l(mu_);
  auto* t = FindTrayLocked(tray);
  return t ? t->menu_.items : std::vector<winkit::MenuItem>{};
}

std::string FakeApp::TrayTooltip(std::string_view tray) const {
  std::lock_guard<std::mutex> l(mu_);
  auto* t = FindTrayLocked(tray);
  return t ? t->tooltip_ : std::string();
}

// Gives the picture and whether it was set as a template; an unknown tray reads as an empty
// picture and false.
std::pair<std::string, bool> FakeApp::TrayIcon(std::string_view tray) const {
  std::lock_guard<std::mutex> l(mu_);
  auto* t = FindTrayLocked(tray);
  return t ? std::pair<std::string, bool>{t->icon_, t->template_} : std::pair<std::string, bool>{};
}

// Live trays only, in the order they were made.
std::vector<std::string> FakeApp::Trays() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& t : trays_) out.push_back(t->name_);
  return out;
}

std::vector<winkit::Notification> FakeApp::Posted() const {
  std::lock_guard<std::mutex> l(mu_);
  return posted_;
}

std::vector<winkit::FolderDialog> FakeApp::FolderDialogs() const {
  std::lock_guard<std::mutex> l(mu_);
  return folder_dialogs_;
}

std::vector<winkit::MessageDialog> FakeApp::MessageDialogs() const {
  std::lock_guard<std::mutex> l(mu_);
  return message_dialogs_;
}

bool FakeApp::QuitAsked() const {
  std::lock_guard<std::mutex> l(mu_);
  return quit_;
}

}  // namespace quiv::testing
