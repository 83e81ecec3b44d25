/*
 * Tells the running program when a newer package has been installed, and starts the installed
 * program again on request. Start keeps the hooks, puts an inotify watch on the share folder,
 * posts a loop that polls it and runs a first Check; CheckForUpdates runs the same Check on the
 * caller's thread. Check compares the version file with the running version and reports through
 * the hooks, while Install passes the gate hook on its way to a single relaunch. CheckForUpdates
 * and Install fail until Start has been called.
 */
#include "internal/upkit/upkit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "internal/clock/executor.h"

namespace quiv::upkit {

namespace {

// Digits without leading zeros, compared as numbers of any length.
int CompareNumber(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer number is the larger one: "10" beats "9" here, though it
  // would sort first as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::string ReadVersionFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer; the
  // regular-file test below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  std::string_view text(buf, static_cast<size_t>(n));
  // One line: the version and, at most, its line feed.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Just one line feed was removed above, so "1.2.3\n\n" still holds one here and is refused like
  // a two-line file.
  if (text.find('\n') != std::string_view::npos) return "";
  return updater::SafeVersion(text);
}

bool Newer(std::string_view a, std::string_view b) {
  // A refused version on either side means "not newer", so a missing or malformed version file,
  // read as "", cannot announce an update.
  if (updater::SafeVersion(a).empty() || updater::SafeVersion(b).empty()) return false;
  for (int i = 0; i < 3; ++i) {
    size_t da = a.find('.'), db = b.find('.');
    // The first differing number decides: for "1.10.0" and "1.9.9" the 1s tie, then 10 beats 9 and
    // the last numbers are not looked at.
    int c = CompareNumber(a.substr(0, da), b.substr(0, db));
    if (c != 0) return c > 0;
    // Without the npos case, da + 1 would wrap to 0 and the last number would be compared again
    // instead of leaving an empty rest.
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
  }
  return false;
}

struct Glue::Impl {
  // Guards started, hooks and last. Check takes it while holding check_mu, so code that needs both
  // must lock check_mu first.
  std::mutex mu;
  bool started = false;
  Hooks hooks;
  clock::Time last{};
  int ino = -1, wake = -1;
  std::atomic<bool> stop{false};
  std::shared_ptr<clock::PoolExecutor> loop;
  std::mutex check_mu;  // one check at a time
  void Log(std::string_view l) {
    if (hooks.logf) hooks.logf(l);
  }
};

Glue::Glue(Config c) : c_(std::move(c)), impl_(std::make_unique<Impl>()) {
  if (!c_.clock) c_.clock = clock::Real();
}

Glue::~Glue() {
  // stop is set before the eventfd is written, so the loop finds it true when poll returns. The
  // descriptors are closed after Drain because the loop still polls and reads them.
  impl_->stop.store(true);
  if (impl_->wake >= 0) {
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
  }
  if (impl_->loop) impl_->loop->Drain();
  if (impl_->ino >= 0) ::close(impl_->ino);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

bool Glue::Configured() const {
  struct stat st {};
  return !c_.share_dir.empty() && c_.share_dir[0] == '/' && ::stat(c_.share_dir.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

base::Status Glue::Start(Hooks hooks) {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->started) return {};
    impl_->started = true;
    impl_->hooks = std::move(hooks);
  }
  if (const char* feed = std::getenv("QUIVLETS_NODE_UPKIT_FEED"); feed && *feed)
    impl_->Log(
        "upkit: QUIVLETS_NODE_UPKIT_FEED is set and refused: this build takes its updates from the package "
        "manager only");
  // Close-on-exec matters because Install may replace this process by execv, and the new program
  // would otherwise inherit these descriptors.
  impl_->ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl_->ino < 0) return base::Fail(base::PathError("inotify", c_.share_dir, errno).Wrap("upkit"));
  // The folder is watched rather than the file: a rename puts a new inode under the name, and a
  // watch on the old file would not follow it.
  if (::inotify_add_watch(impl_->ino, c_.share_dir.c_str(),
                          IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE) < 0)
    return base::Fail(base::PathError("watch", c_.share_dir, errno).Wrap("upkit"));
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  clock::PoolOptions one;
  // The posted loop occupies this one worker until stop is set.
  one.max_workers = 1;
  impl_->loop = std::make_shared<clock::PoolExecutor>(one);
  Impl* impl = impl_.get();
  impl_->loop->Post([this, impl] {
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    while (!impl->stop.load()) {
      struct pollfd p[2] = {{impl->ino, POLLIN, 0}, {impl->wake, POLLIN, 0}};
      // A signal gives EINTR with revents still 0, so the next line goes round again; other poll
      // errors end the loop.
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (!(p[0].revents & POLLIN)) continue;
      bool ours = false;
      // Reads until the non-blocking descriptor is empty, so a burst of events leads to one Check
      // rather than one per event.
      for (;;) {
        ssize_t n = ::read(impl->ino, buf, sizeof buf);
        if (n <= 0) break;
        for (char* at = buf; at < buf + n;) {
          auto* ev = reinterpret_cast<struct inotify_event*>(at);
          if (ev->len && std::strcmp(ev->name, "version") == 0) ours = true;
          // Records vary in size: len counts the name with its padding, and is 0 when the event
          // carries no name.
          at += sizeof(struct inotify_event) + ev->len;
        }
      }
      if (ours) Check();
    }
  });
  impl_->Log("upkit: watching " + c_.share_dir + " for the package's version");
  // Runs once the watch is in place: a version installed before the watch is read here, and a
  // later one wakes the loop.
  Check();
  return {};
}

void Glue::Check() {
  std::lock_guard<std::mutex> c(impl_->check_mu);
  Hooks h;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Copied under mu and called after it is released, so a hook may call LastCheck or Install.
    // check_mu stays held, so a hook must not call CheckForUpdates on the same thread.
    h = impl_->hooks;
  }
  if (h.checking) h.checking();
  std::string installed = ReadVersionFile(c_.share_dir + "/version");
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->last = c_.clock->Now();
  }
  if (Newer(installed, c_.running_version)) {
    // Installed by the package manager: staged, waiting only for the relaunch.
    if (h.ready) h.ready(Update{installed, installed, false, false, true});
  }
  if (h.aborted) h.aborted("");
}

base::Status Glue::CheckForUpdates() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (!impl_->started) return base::Fail("upkit: updates are not set up in this build");
  }
  Check();
  return {};
}

base::Status Glue::Install() {
  Hooks h;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (!impl_->started) return base::Fail("upkit: the updater is not running");
    h = impl_->hooks;
  }
  // Needs a readable version but not a newer one. The program path must be absolute, since execv
  // does not search PATH.
  if (ReadVersionFile(c_.share_dir + "/version").empty() || c_.program.empty() || c_.program[0] != '/')
    return base::Fail("upkit: nothing installed to start again");
  if (h.before_install) h.before_install();
  // Captures this, so a gate that keeps the release must not call it after the Glue is gone.
  auto relaunch = [this] {
    impl_->Log("upkit: starting " + c_.program + " again");
    if (c_.relaunch) {
      c_.relaunch(c_.program);
      return;
    }
    // The program gets its own path as its only argument. execv returns only on failure, so the
    // log line after it reports one.
    char* argv[] = {const_cast<char*>(c_.program.c_str()), nullptr};
    ::execv(c_.program.c_str(), argv);
    impl_->Log("upkit: could not start " + c_.program + " again: " + base::ErrnoText(errno));
  };
  // The flag is shared by every copy of release, so calling it twice, or from two threads, starts
  // the program once.
  auto once = std::make_shared<std::once_flag>();
  auto release = [relaunch, once] { std::call_once(*once, relaunch); };
  // True means the gate has taken over the release and will call it later; Install still reports
  // success. With no gate, or false, the relaunch happens now.
  if (h.gate && h.gate(release)) {
    impl_->Log("upkit: the relaunch is held: something is at work");
    return {};
  }
  release();
  return {};
}

clock::Time Glue::LastCheck() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->last;
}

// The hooks hold ctl as a bare pointer, so the controller must outlive every copy of them.
Hooks HooksFor(updater::Controller* ctl, Logf logf) {
  Hooks h;
  h.before_install = [ctl] { ctl->BeforeInstall(); };
  h.aborted = [ctl, logf](const std::string& text) {
    if (!text.empty() && logf) logf("update: cycle ended: " + text);
    ctl->Ended(text);
  };
  h.rejected = [ctl] { ctl->Rejected(); };
  h.checking = [ctl] { ctl->Checking(); };
  h.found = [ctl](const Update& u) { ctl->Downloading(u.version); };
  h.ready = [ctl](const Update& u) { ctl->ReadyStaged(u.version, u.critical, u.feed_signed, u.staged); };
  h.gate = [ctl](std::function<void()> release) { return ctl->GateRelaunch(std::move(release)); };
  h.auto_changed = [ctl] { ctl->Resay(); };
  h.logf = logf;
  return h;
}

// A busy error carries its reason into the word, so "recording" becomes "update_busy:recording";
// errors that match neither known kind become "update_failed".
std::string InstallWord(const base::Status& st) {
  if (st) return "";
  if (const auto* b = st.error().As<updater::BusyReason>()) return "update_busy:" + b->reason;
  if (st.error().Is(updater::kErrNothingReady)) return "update_not_now";
  return "update_failed";
}

}  // namespace quiv::upkit
