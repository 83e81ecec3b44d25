/*
 * Works out from the config, once at construction, whether this launch earns a panel show; Started
 * then turns that into a delayed timer, while Reopen judges each event afresh. LoginNote keeps its
 * state in a marker file alone, so it carries over to a later process: Arm creates the file and
 * SayIfArmed deletes it before speaking.
 */
#include "internal/app/firstopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/shellcopy/shellcopy.h"

namespace quiv::app {

std::pair<std::string, std::string> FirstRunWords(std::string_view key) {
  if (key == "update.firstrun_login")
    return {shellcopy::T("set.login"), shellcopy::T("update.firstrun_login_body")};
  if (key == "update.firstrun_approve")
    return {shellcopy::T("set.login"), shellcopy::T("set.login_approval")};
  // Other keys follow a suffix rule: "update.firstrun_move" reads "update.firstrun_move_title" and
  // "update.firstrun_move_body".
  std::string k(key);
  return {shellcopy::T(k + "_title"), shellcopy::T(k + "_body")};
}

void SayFirstRun(winkit::App* app, std::string_view key) {
  if (key.empty() || !app) return;
  auto [title, body] = FirstRunWords(key);
  // GTK has no dialog without a button: the shell gives it its one OK.
  app->Message(winkit::MessageDialog{title, body, {}});
}

void LoginNote::Arm() const {
  if (path.empty()) return;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  // O_NOFOLLOW makes the open fail when the marker's own name is a symbolic link. The 0600 applies
  // only to a newly created file, so the fchmod below sets the mode of one already there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  // Only the file's presence counts: SayIfArmed never reads the content, so a failed write still
  // leaves the note armed.
  [[maybe_unused]] ssize_t n = ::write(fd, "owed\n", 5);
  ::close(fd);
}

void LoginNote::SayIfArmed(winkit::App* app) const {
  if (path.empty() || ::unlink(path.c_str()) != 0) return;
  SayFirstRun(app, "update.firstrun_login");
}

LoginNote NewLoginNote(std::string_view support_dir) {
  if (support_dir.empty()) return {};
  return {std::string(support_dir) + "/app-login.say"};
}

FirstOpen::FirstOpen(FirstOpenConfig c) : c_(std::move(c)) {
  const char* smoke = c_.env ? c_.env("QUIVLETS_NODE_SMOKE_SECONDS") : nullptr;
  const char* open = c_.env ? c_.env("QUIVLETS_NODE_OPEN_ON_LAUNCH") : nullptr;
  // A login launch or a non-empty smoke value wins even over an open value of "1"; an empty smoke
  // value counts as unset.
  if (c_.login_launch || (smoke && *smoke)) {
    launch_ = false;
  } else {
    launch_ = !c_.test_build || (open && std::string_view(open) == "1");
  }
}

FirstOpen::~FirstOpen() {
  if (timer_) timer_->Stop();
}

void FirstOpen::Reopen(const winkit::AppEventInfo& info) {
  std::vector<bool> ours = c_.windows_there ? c_.windows_there() : std::vector<bool>{};
  std::string list = "[";
  bool any = false;
  for (size_t i = 0; i < ours.size(); ++i) {
    list += (i ? " " : "") + std::string(ours[i] ? "true" : "false");
    any = any || ours[i];
  }
  list += "]";
  if (!info.visible_windows && !any) {
    if (c_.log) c_.log("shell: reopened: no window is there (ours " + list + "), showing the panel");
    auto show = c_.show_panel;
    if (show && c_.task) c_.task([show] { show("reopen"); });
    return;
  }
  if (c_.log) {
    c_.log(std::string("shell: reopened: a window is already there (appkit ") +
           (info.visible_windows ? "true" : "false") + ", ours " + list + "), nothing to do");
  }
}

void FirstOpen::Started() {
  if (!launch_ || !c_.clock) return;
  // The callback captures copies rather than this, so it touches no member when it fires.
  auto log = c_.log;
  auto show = c_.show_panel;
  timer_ = c_.clock->AfterFunc(std::chrono::milliseconds(600), [log, show] {
    if (log) log("shell: launch: showing the panel");
    if (show) show("launch");
  });
}

}  // namespace quiv::app
