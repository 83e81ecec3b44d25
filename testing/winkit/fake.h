// The in-memory window shell of the tests. It keeps one real "main" thread of its own, so the seam's
// rules are checked rather than assumed: a window, tray or menu touched from any other thread fails
// the running test, RunSync from the main thread runs inline, and RunSync from an event handler's
// task waits for the main thread. Operations on windows and the tray are recorded in order; events
// are fired by the test, bound methods are called by the test with a window name, page events are
// captured per window and dialogs answer what the test set.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/winkit/winkit.h"

namespace quiv::testing {

class FakeApp;

class FakeWindow final : public winkit::Window {
 public:
  FakeWindow(FakeApp* app, winkit::WindowOptions options);
  const std::string& Name() const override { return options_.name; }
  void Show() override;
  void Hide() override;
  void Focus() override;
  bool Visible() const override;
  bool Focused() const override;
  void SetTitle(std::string_view title) override;
  void SetURL(std::string_view url) override;
  void SetBounds(const winkit::Rect& r) override;
  winkit::Rect Bounds() const override;
  void SetAlwaysOnTop(bool on) override;
  void Destroy() override;
  winkit::NativeHandle Native() const override;
  bool Minimised() const override;
  void Unminimise() override;
  void SetMinSize(winkit::Size s) override;
  void SetMedia(std::vector<winkit::MediaPermission> m) override;
  int Inspectable() const override;
  void SetInspectable(bool on) override;
  std::string URL() const override;
  void On(winkit::WindowEvent e, std::function<void()> fn) override;
  void OnClosing(std::function<bool()> cancel) override;

  const winkit::WindowOptions& Options() const { return options_; }
  // The test's side, on the main thread: the user minimises the window; the web view shows another
  // address.
  void SetMinimised(bool on);
  void SetPageURL(std::string url);

 private:
  friend class FakeApp;
  FakeApp* app_;
  winkit::WindowOptions options_;
  bool minimised_ = false;
  int inspectable_ = 1;  // a web view starts inspectable until the app turns it off
  std::string page_url_;
  bool visible_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  winkit::Rect bounds_;
  std::map<winkit::WindowEvent, std::function<void()>> handlers_;
  std::function<bool()> closing_;
};

class FakeTray final : public winkit::Tray {
 public:
  FakeTray(FakeApp* app, std::string name) : app_(app), name_(std::move(name)) {}
  void SetMenu(winkit::Menu menu) override;
  void SetTooltip(std::string_view text) override;
  void SetIcon(std::string_view png) override;
  void SetTemplateIcon(std::string_view png) override;
  void AttachWindow(winkit::Window* w) override;
  void OnClick(std::function<void()> fn) override;

 private:
  friend class FakeApp;
  FakeApp* app_;
  std::string name_;  // "tray", then "tray2", "tray3", ... in the records
  winkit::Menu menu_;
  std::string tooltip_;
  std::string icon_;
  bool template_ = false;
  std::function<void()> click_;
};

class FakeNotifications final : public winkit::Notifications {
 public:
  explicit FakeNotifications(FakeApp* app) : app_(app) {}
  base::Status Post(const winkit::Notification& n) override;
  void Remove(std::string_view id) override;
  void OnResponse(std::function<void(const winkit::NotificationResponse&)> fn) override;

 private:
  friend class FakeApp;
  FakeApp* app_;
  std::function<void(const winkit::NotificationResponse&)> response_;
};

class FakeApp final : public winkit::App {
 public:
  explicit FakeApp(winkit::AppOptions options = {});
  ~FakeApp() override;
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  // winkit::App
  void On(winkit::AppEvent e, std::function<void(const winkit::AppEventInfo&)> fn) override;
  winkit::Window* NewWindow(const winkit::WindowOptions& options) override;
  winkit::Window* FindWindow(std::string_view name) override;
  winkit::Tray* NewTray() override;
  void DestroyTray(winkit::Tray* tray) override;
  void EmitAll(std::string_view name, std::string_view data) override;
  void Emit(std::string_view window, std::string_view name, std::string_view data) override;
  void OnPageEvent(std::string_view name, std::function<void(const winkit::PageEvent&)> fn) override;
  // Kept like the real shell's handler in front of every page's display request.
  bool OnScreenRequest(std::function<bool(winkit::NativeHandle)> decide) override {
    std::lock_guard<std::mutex> l(mu_);
    screen_ = std::move(decide);
    return true;
  }
  // What that handler answers for a request from `window` (denied without a decider).
  bool ScreenRequest(winkit::NativeHandle window) {
    std::function<bool(winkit::NativeHandle)> d;
    {
      std::lock_guard<std::mutex> l(mu_);
      d = screen_;
    }
    return d && d(window);
  }
  std::optional<std::string> ChooseFolder(const winkit::FolderDialog& d) override;
  std::string Message(const winkit::MessageDialog& d) override;
  winkit::Notifications& Notifier() override { return notifications_; }
  std::vector<winkit::Screen> Screens() override;
  void Post(std::function<void()> fn) override;
  void RunSync(const std::function<void()>& fn) override;
  bool OnMainThread() const override;
  base::Status Run() override;
  void Quit() override;

  // The test's side. Firing runs the handler on the calling thread (the event's own task), never on
  // the main thread.
  void Fire(winkit::AppEvent e, bool visible_windows = false);
  void FireWindow(std::string_view window, winkit::WindowEvent e);
  // Asks the window's closing hook, as the user's close would; true when the window closed.
  bool UserClose(std::string_view window);
  // The first tray item unless `tray` names another ("tray2").
  void ClickTray(std::string_view tray = "tray");
  void ClickMenu(const std::string& id, std::string_view tray = "tray");
  void RespondNotification(const winkit::NotificationResponse& r);
  // Calls a bound service's method as a page of `window` would (empty: a caller without a window).
  base::Result<std::string> CallBound(std::string_view service, std::string_view method,
                                      std::string_view args, std::string_view window = {});
  // A page of `window` sends an event; the hook for its name sees the window as the sender.
  void SendFromPage(std::string_view window, std::string_view name, std::string_view data);
  void AnswerFolder(std::optional<std::string> answer);
  void AnswerMessage(std::string answer);
  void SetScreens(std::vector<winkit::Screen> screens);
  // Starts and stops the bound services in order, as the real shell does around its loop.
  base::Status StartServices();
  void StopServices();
  // Waits until everything posted to the main thread before this call has run.
  void Flush();

  // Records. Operations are "<window>:<op>" ("panel:new", "panel:show", "tray:menu", ...).
  std::vector<std::string> Ops() const;
  void ClearOps();
  // Page events that reached a window's pages, as (name, data), in order.
  std::vector<std::pair<std::string, std::string>> PageEvents(std::string_view window) const;
  // Events sent to every page, whether or not a window existed.
  std::vector<std::pair<std::string, std::string>> Broadcasts() const;
  std::vector<winkit::MenuItem> TrayMenu(std::string_view tray = "tray") const;
  std::string TrayTooltip(std::string_view tray = "tray") const;
  // The picture shown, and whether it is a template.
  std::pair<std::string, bool> TrayIcon(std::string_view tray = "tray") const;
  // The names of the tray items that live now, in order of making.
  std::vector<std::string> Trays() const;
  std::vector<winkit::Notification> Posted() const;
  std::vector<winkit::FolderDialog> FolderDialogs() const;
  std::vector<winkit::MessageDialog> MessageDialogs() const;
  bool QuitAsked() const;
  const winkit::AppOptions& Options() const { return options_; }

 private:
  friend class FakeWindow;
  friend class FakeTray;
  friend class FakeNotifications;
  // Fails the running test unless called on the main thread.
  void RequireMain(std::string_view what) const;
  void Record(std::string op);
  void Loop();

  winkit::AppOptions options_;
  mutable std::mutex mu_;
  std::function<bool(winkit::NativeHandle)> screen_;  // under mu_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool quit_ = false;
  std::thread::id main_id_;
  std::vector<std::string> ops_;
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<std::unique_ptr<FakeWindow>> destroyed_;
  FakeTray* FindTrayLocked(std::string_view name) const;
  std::vector<std::unique_ptr<FakeTray>> trays_;
  std::vector<std::unique_ptr<FakeTray>> destroyed_trays_;
  int trays_made_ = 0;
  FakeNotifications notifications_{this};
  std::vector<winkit::Notification> posted_;
  std::map<winkit::AppEvent, std::function<void(const winkit::AppEventInfo&)>> app_handlers_;
  std::map<std::string, std::function<void(const winkit::PageEvent&)>, std::less<>> page_hooks_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> page_events_;
  std::vector<std::pair<std::string, std::string>> broadcasts_;
  std::optional<std::string> folder_answer_;
  std::string message_answer_;
  std::vector<winkit::FolderDialog> folder_dialogs_;
  std::vector<winkit::MessageDialog> message_dialogs_;
  std::vector<winkit::Screen> screens_;
  std::thread main_;  // last: started when everything above exists
};

}  // namespace quiv::testing
