/*
 * Runs outside programs by argv and builds the desktop opener on top of that. Run spawns the child
 * in its own process group with both output streams on one pipe, then stays in a single poll loop
 * over that pipe, a pidfd and an eventfd. Cancel, time limit and wait delay set a flag in the
 * shared RunState and write the eventfd, and the loop acts on them; a registered killer instead
 * kills directly under the RunState mutex. The opener methods check their argument first and pass
 * it to RunOpener, which turns the outcome of the run into a Status.
 */
#include "internal/hands/acthand/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <systemd/sd-bus.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/hands/oshands/oshands.h"

namespace quiv::acthand {

namespace {

// The shared sink of a run's output: everything counted, at most max kept.
class CapWriter {
 public:
  explicit CapWriter(int64_t max) : max_(max) {}
  void Write(const char* p, size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    // Dropped bytes count too, which is how Result detects truncation: with max_ 10 and writes of
    // 8 and 5 bytes, buf_ holds 10 and total_ is 13.
    total_ += static_cast<int64_t>(n);
    if (static_cast<int64_t>(buf_.size()) < max_)
      buf_.append(p, std::min<size_t>(n, static_cast<size_t>(max_ - static_cast<int64_t>(buf_.size()))));
  }
  void Result(Out& o) {
    std::lock_guard<std::mutex> l(mu_);
    o.output.clear();
    bool in_bad = false;
    // A run of undecodable bytes gives one U+FFFD however long it is: "a", 0xFF, 0xFE, "b" comes
    // out as a, one mark, b. output_bytes counts the raw bytes, so it can differ from the length
    // of output.
    for (size_t i = 0, len = 1; i < buf_.size(); i += len) {
      int r = base::DecodeRune(buf_, i, len);
      if (r < 0) {
        if (!in_bad) base::AppendRune(o.output, 0xFFFD);
        in_bad = true;
        continue;
      }
      in_bad = false;
      o.output.append(buf_, i, len);
    }
    o.output_bytes = total_;
    o.truncated = static_cast<int64_t>(buf_.size()) < total_;
  }

 private:
  std::mutex mu_;
  int64_t max_;
  std::string buf_;
  int64_t total_ = 0;
};

// What the cancel, the time limit and the wait delay tell the waiting caller, and the kill that a
// killer may run from another task: it never signals a child that was already reaped.
struct RunState {
  int wake = -1;
  std::atomic<bool> cancelled{false}, timed_out{false}, delay_over{false};
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;

  ~RunState() {
    if (wake >= 0) ::close(wake);
  }
  // The eventfd stays readable until the loop reads it, so a wake that comes before poll is not
  // lost. Several wakes may merge into one, so callers set their flag first and the loop looks at
  // the flags.
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  // The negative pid addresses the whole process group, whose id is the child's pid because Run
  // spawns with process group 0. Until the spawn has succeeded pid is -1 and nothing is signalled.
  void Kill() {
    std::lock_guard<std::mutex> l(mu);
    if (pid <= 0 || reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
};

// Searches the daemon's own PATH, not the one in Spec.env, and returns the first regular
// executable file, or an empty string.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= lets a trailing colon count as an empty entry, which means the current directory: for
  // "/bin:" start becomes 5, equal to the size, and "." is tried.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string out = s ? s : "signal " + std::to_string(sig);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The flags and the signal are written only when set, so a reader must take a missing one as false
// or empty.
nlohmann::json ToJson(const Out& o) {
  nlohmann::json j = {{"exit_code", o.exit_code}, {"output", o.output}, {"output_bytes", o.output_bytes}};
  if (o.truncated) j["truncated"] = true;
  if (o.timed_out) j["timed_out"] = true;
  if (o.cancelled) j["cancelled"] = true;
  if (!o.signal.empty()) j["signal"] = o.signal;
  j["duration_ms"] = o.duration_ms;
  return j;
}

ExecRunner::ExecRunner(Killers killers, std::shared_ptr<clock::Clock> clk)
    : killers_(std::move(killers)), clk_(clk ? std::move(clk) : clock::Real()) {}

// Blocks until the child is reaped and its output has ended or the wait delay is over. A nonzero
// exit, a death by signal and a time limit are successful results described in Out; a failed start
// and a cancel are errors.
base::Result<Out> ExecRunner::Run(const base::Context& ctx, const Spec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return base::Fail("acthand: empty argv");
  std::string prog = spec.argv[0];
  if (prog.find('/') == std::string::npos) {
    prog = FindOnPath(spec.argv[0]);
    if (prog.empty()) return base::Fail("acthand: " + spec.argv[0] + ": not found on the search path");
  }
  CapWriter cap(spec.max_output < 1 ? kDefaultMaxOutput : spec.max_output);
  clock::Duration limit = spec.timeout < clock::Duration(1) ? clock::Duration(kDefaultTimeout) : spec.timeout;

  auto st = std::make_shared<RunState>();
  st->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fds[2];
  if (st->wake < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", prog, errno));
  int rd = fds[0], wr = fds[1];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads end of file at once instead of the daemon's input. Both output streams share
  // one pipe, which keeps them in the order written.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr, 1);
  posix_spawn_file_actions_adddup2(&fa, wr, 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec, so the mask is emptied and the handlers
  // reset; otherwise the daemon's own settings would apply to the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(wr);
  // posix_spawn returns its error code instead of setting errno. The write end is closed by now,
  // since a copy held here would keep the pipe from ever reaching end of file.
  if (rc != 0) {
    ::close(rd);
    return base::Fail(base::PathError("start", prog, rc));
  }
  {
    std::lock_guard<std::mutex> l(st->mu);
    st->pid = pid;
  }
  // When no pidfd can be had this is -1, and the loop tries waitid at least every 50 ms instead.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  // The callbacks hold their own reference to st, so one still running while Run returns finds the
  // state and its eventfd alive.
  std::function<void()> unregister;
  if (killers_) unregister = killers_(spec.name.empty() ? "child" : spec.name, [st] { st->Kill(); });
  auto reg = ctx.OnCancel([st] {
    st->cancelled = true;
    st->Wake();
  });
  auto timer = clk_->AfterFunc(limit, [st] {
    st->timed_out = true;
    st->Wake();
  });
  std::shared_ptr<clock::Timer> delay;

  int status = 0;
  bool waited = false, wait_failed = false, killed = false;
  // Returns whether the wait is over. With WNOHANG and a running child waitid succeeds and leaves
  // si_pid 0. A failed waitid also ends the wait, because the loop would otherwise have nothing
  // left to wait for.
  auto reap = [&](int options) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | options);
    if (r == 0 && info.si_pid == 0) return false;  // not yet
    std::lock_guard<std::mutex> l(st->mu);
    st->reaped = true;
    waited = true;
    if (r != 0) {
      wait_failed = true;
    } else if (info.si_code == CLD_EXITED) {
      status = info.si_status;
    } else {
      // Signal 9 is stored as -1009, and -(-1009 + 1000) gives 9 back below. Exit statuses are not
      // negative, so the two cannot be mixed up.
      status = -info.si_status - 1000;  // a signal, told apart below
    }
    return true;
  };
  // killed records that the loop acted on a cancel or limit, even if the child was already reaped
  // and Kill did nothing. The result flags need it as well, so a limit that fires after an
  // untouched run has ended changes nothing.
  auto kill_now = [&] {
    if (killed) return;
    killed = true;
    st->Kill();
  };

  // Either end can come first: a child may close its output and keep running, or exit while
  // something it started still holds the pipe.
  while (!waited || rd >= 0) {
    pollfd p[3];
    int n = 0;
    int i_rd = -1, i_pid = -1;
    if (rd >= 0) {
      p[n] = {rd, POLLIN, 0};
      i_rd = n++;
    }
    if (!waited && pidfd >= 0) {
      p[n] = {pidfd, POLLIN, 0};
      i_pid = n++;
    }
    // The wake entry goes in last, so p[n - 1] finds it whichever of the others are present.
    p[n++] = {st->wake, POLLIN, 0};
    if (::poll(p, static_cast<nfds_t>(n), !waited && pidfd < 0 ? 50 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Reading resets the eventfd; without that, poll would return at once in every later round.
    if (p[n - 1].revents) {
      uint64_t v;
      (void)!::read(st->wake, &v, sizeof v);
      if (st->cancelled || st->timed_out) kill_now();
      if (st->delay_over && rd >= 0) {
        ::close(rd);
        rd = -1;
      }
    }
    // Tests for more than POLLIN, since a closed pipe may report only POLLHUP, and the read then
    // returns 0. One chunk is read per round, so a cancel is noticed even under steady output.
    if (i_rd >= 0 && p[i_rd].revents) {
      char buf[16384];
      ssize_t got = ::read(rd, buf, sizeof buf);
      if (got > 0) {
        cap.Write(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(rd);
        rd = -1;
      }
    }
    if (!waited && (pidfd < 0 || (i_pid >= 0 && p[i_pid].revents))) {
      // The child is gone but its pipe is still open. The delay limits how long leftover output is
      // awaited; when it fires, the loop closes the read end and finishes.
      if (reap(pidfd < 0 ? WNOHANG : 0) && rd >= 0) {
        delay = clk_->AfterFunc(kWaitDelay, [st] {
          st->delay_over = true;
          st->Wake();
        });
      }
    }
  }
  if (!waited) reap(0);
  // Whatever the child started dies with it.
  ::kill(-pid, SIGKILL);
  // The loop has no return in it, so the timer, cancel hook and killer of a started child are
  // taken down here.
  timer->Stop();
  if (delay) delay->Stop();
  reg.Reset();
  if (unregister) unregister();
  if (pidfd >= 0) ::close(pidfd);
  if (rd >= 0) ::close(rd);

  Out out;
  cap.Result(out);
  out.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  // A cancel wins when both flags are set, so at most one of the two is reported.
  out.cancelled = st->cancelled && killed;
  out.timed_out = st->timed_out && killed && !out.cancelled;
  if (wait_failed) {
    out.exit_code = (out.timed_out || out.cancelled) ? 0 : -1;
  } else if (status <= -1000) {
    out.exit_code = -1;
    out.signal = SignalName(-(status + 1000));
  } else {
    out.exit_code = status;
  }
  // A cancel discards the output gathered so far, whereas a time limit returns it in Out.
  if (out.cancelled) return base::Fail(ctx.Err().value_or(base::kErrCanceled));
  return out;
}

// ---- the opener ----

ArgvOpener::ArgvOpener(std::shared_ptr<Runner> runner, std::string bin, ShowItems show_items)
    : runner_(std::move(runner)),
      bin_(bin.empty() ? kDefaultOpener : std::move(bin)),
      show_items_(show_items ? std::move(show_items) : ShowItems(BusShowItems)) {}

// This is the opener's whole environment, so a variable it needs must be listed here. Unset and
// empty ones are left out.
std::vector<std::string> ArgvOpener::Environment() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=en_US.UTF-8"};
  for (const char* name : {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                           "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP"}) {
    if (const char* v = std::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

std::string ArgvOpener::FileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

base::Status CheckThere(const std::string& path) {
  if (auto st = oshands::CheckAbsPath(path); !st) return st;
  struct stat sb {};
  // lstat does not follow links, so a symbolic link with a missing target still counts as there.
  if (::lstat(path.c_str(), &sb) != 0)
    return base::Fail(base::Error(oshands::kErrBadInput.Text() + ": not there").Mark(oshands::kErrBadInput));
  return {};
}

}  // namespace

base::Status ArgvOpener::OpenURI(const base::Context& ctx, const std::string&, const std::string& link) {
  if (auto st = oshands::CheckURI(link); !st) return st;
  return RunOpener(ctx, {link});
}

base::Status ArgvOpener::OpenFile(const base::Context& ctx, const std::string&, const std::string& path) {
  if (auto st = CheckThere(path); !st) return st;
  return RunOpener(ctx, {path});
}

base::Status ArgvOpener::Reveal(const base::Context& ctx, const std::string&, const std::string& path) {
  if (auto st = CheckThere(path); !st) return st;
  if (show_items_ && show_items_(ctx, FileURI(path))) return {};
  // For "/home/a.txt" the folder is "/home"; for "/a.txt" the cut leaves nothing and "/" is
  // opened.
  std::string folder = path.substr(0, path.rfind('/'));
  return RunOpener(ctx, {folder.empty() ? "/" : folder});
}

base::Status ArgvOpener::RunOpener(const base::Context& ctx, std::vector<std::string> args) {
  if (!runner_) return base::Fail(oshands::kErrUnsupported);
  Spec spec;
  spec.argv.push_back(bin_);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = Environment();
  spec.timeout = std::chrono::seconds(10);
  spec.max_output = 1024;
  spec.name = "open";
  auto out = runner_->Run(ctx, spec);
  if (!out) {
    // ExecRunner reports a cancel as an error, so the context tells it apart from an opener that
    // could not be started. The cancelled check below serves a Runner that returns it in Out.
    if (ctx.Done()) return base::Fail(oshands::kErrCancelled);
    return base::Fail(oshands::kErrUnsupported.Wrap("open"));
  }
  if (out->cancelled) return base::Fail(oshands::kErrCancelled);
  if (out->timed_out) return base::Fail(oshands::kErrTimeout);
  if (out->exit_code == 0) return {};
  return base::Fail("open: the system could not open it");
}

base::Status BusShowItems(const base::Context&, const std::string& uri) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return base::Fail("acthand: no session bus");
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The signature "ass" is an array of strings followed by a string; the 1 is the array's length
  // and must match the number of addresses passed.
  int r = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", &err, &reply, "ass", 1, uri.c_str(),
                             "");
  // Copied before sd_bus_error_free releases the message.
  std::string why = err.message ? err.message : "";
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  if (r < 0) return base::Fail("acthand: the file manager did not answer: " + why);
  return {};
}

}  // namespace quiv::acthand
