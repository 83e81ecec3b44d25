// The private tmux servers: the installed copy, wb.conf, the command lines, the control client of
// each live session, its output, the liveness poll and the per-session commands.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <re2/re2.h>
#include <cerrno>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/workbench/launch.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/scope.h"
#include "internal/workbench/sess.h"
#include "internal/workbench/shellwrap.h"

extern char** environ;

namespace quiv::workbench {
namespace {

// The rest of the code relies on some of these. remain-on-exit keeps a dead pane, so PollTick can
// still read its exit status; destroy-unattached off keeps the session alive when the control
// client detaches; exit-empty ends a server that has no sessions left.
constexpr const char* kConf =
    "set -g history-limit 50000\n"
    "set -g remain-on-exit on\n"
    "set -g mouse off\n"
    "set -g default-terminal \"tmux-256color\"\n"
    "set -g status off\n"
    "set -g automatic-rename off\n"
    "set -g allow-rename off\n"
    "set -g set-titles off\n"
    "set -g set-clipboard off\n"
    "set -g allow-passthrough off\n"
    "set -g exit-empty on\n"
    "set -g destroy-unattached off\n";

std::vector<std::string> OwnEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Accepts an optional minus sign and digits, nothing else: "-", "+5" and " 5" give nullopt. Text
// over 18 characters is refused before stoll, which would throw on overflow; an int64_t holds any
// 18-digit number.
std::optional<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  if (s.size() > 18) return std::nullopt;
  return std::stoll(s);
}

}  // namespace

void NudgeReap(int64_t server_pid) {
  // kill treats 0 and negative numbers as process groups, and 1 is init, so an unknown server pid
  // (stored as 0) must not get through.
  if (server_pid > 1) kill(static_cast<pid_t>(server_pid), SIGCHLD);
}

base::Result<std::string> TmuxVersion(const std::string& source) {
  ProcSpec spec{{source, "-V"}, OwnEnv(), "", false, true, false};
  auto res = Run(spec, std::chrono::seconds(10));
  if (!res) return base::Fail(res.error().Wrap(fmt::format("workbench: {} -V", source)));
  if (!res->Ok()) return base::Failf("workbench: {} -V: {}", source, res->Describe());
  std::string out = res->out;
  const char* ws = " \t\r\n";
  size_t b = out.find_first_not_of(ws);
  out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of(ws) - b + 1);
  // "tmux 3.4" gives "3.4". The version becomes part of a folder name in InstallTmux.
  static const RE2 re(R"(^tmux\s+(\S+))");
  std::string version;
  if (!RE2::PartialMatch(out, re, &version)) {
    return base::Failf("workbench: unrecognised tmux -V output {}", base::Quote(out));
  }
  return version;
}

// Copies the tmux binary into a folder named after its version and the first 8 hex digits of its
// digest, such as "3.4-1a2b3c4d". A changed binary therefore gets a new path, and sessions that
// recorded the old path in tmux_bin keep using the old copy.
base::Result<TmuxBinary> InstallTmux(const std::string& source, const std::string& config_dir) {
  auto version = TmuxVersion(source);
  if (!version) return base::Fail(version.error());
  auto bytes = base::ReadFile(source, 256u << 20);
  if (!bytes) return base::Fail(bytes.error().Wrap("workbench: reading tmux"));
  std::string digest = base::Sha256Hex(*bytes);
  std::string dir = config_dir + "/tmux/" + *version + "-" + digest.substr(0, 8);
  std::string dest = dir + "/tmux";
  // The whole digest is compared, not only the 8 digits in the folder name, so a damaged copy is
  // written again.
  if (auto have = base::ReadFile(dest, 256u << 20); have && base::Sha256Hex(*have) == digest) {
    return TmuxBinary{dest, *version};
  }
  if (auto st = base::MakePrivateDir(dir); !st) return base::Fail(st.error());
  chmod(dir.c_str(), 0700);
  // The bytes go to a side file that is renamed at the end. The final path thus names either the
  // former file or the complete new one, not a half-written binary.
  std::string part = dest + ".part";
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return base::Fail(base::PathError("open", part, errno));
  base::UniqueFd guard(fd);
  if (!base::WriteAll(fd, *bytes)) return base::Fail(base::PathError("write", part, errno));
  if (fchmod(fd, 0700) != 0) return base::Fail(base::PathError("chmod", part, errno));
  // release comes first so that the guard does not close the same descriptor again; closing by
  // hand also lets a late write error stop the rename.
  if (close(guard.release()) != 0) return base::Fail(base::PathError("close", part, errno));
  if (rename(part.c_str(), dest.c_str()) != 0) return base::Fail(base::PathError("rename", part, errno));
  return TmuxBinary{dest, *version};
}

// Prepares the folders, the tmux copy and the configuration, then turns the stored records into
// sessions. These have no control client and an empty ring until Attach runs for them.
base::Status Manager::Init() {
  tmux_dir_ = cfg_.run_dir + "/tmux";
  conf_path_ = tmux_dir_ + "/wb.conf";
  if (auto st = base::MakePrivateDir(tmux_dir_); !st) return st;
  chmod(cfg_.run_dir.c_str(), 0700);
  if (chmod(tmux_dir_.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", tmux_dir_, errno));
  std::string source = cfg_.tmux_source;
  if (source.empty()) {
    for (const char* c : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"}) {
      struct stat st;
      if (stat(c, &st) == 0 && !S_ISDIR(st.st_mode)) {
        source = c;
        break;
      }
    }
    if (source.empty()) return base::Fail(kErrNoTmux);
  }
  auto bin = InstallTmux(source, cfg_.config_dir);
  if (!bin) return base::Fail(bin.error());
  tmux_ = *bin;
  if (auto st = base::WriteFileAtomic(conf_path_, kConf, 0600); !st) return st;
  // Begun early because the answer takes time; StartServer waits for it before it starts a server.
  StartLoginQuery();
  auto rows = cfg_.store->Load();
  if (!rows) return base::Fail(rows.error());
  for (auto& r : *rows) {
    // The id names the socket file and the wrapper folder, so a row with a bad one is left out
    // with a warning while the others still load.
    if (!ValidSid(r.sid)) {
      cfg_.warn(fmt::format("workbench: skipped a stored session with a bad id {}", base::Quote(r.sid)));
      continue;
    }
    auto s = std::make_shared<Sess>();
    s->rec = r;
    s->ring = std::make_shared<Ring>(cfg_.ring_bytes);
    sessions_[r.sid] = s;
  }
  return {};
}

base::Result<RunResult> Manager::RunTmux(const std::string& bin, const std::string& sid,
                                         const std::vector<std::string>& args, bool err_to_out) {
  // The socket name is relative and resolves in tmux_dir_, the working folder given to the process
  // below. TerminalArgv has to spell out the full path because its command runs elsewhere.
  std::vector<std::string> argv = {bin, "-S", sid + ".sock"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (cfg_.on_exec) cfg_.on_exec(argv);
  ProcSpec spec{argv, Env(), tmux_dir_, false, true, err_to_out};
  return Run(spec, std::chrono::seconds(10));
}

base::Result<RunResult> Manager::StartServer(const std::string& bin, const std::string& sid,
                                             const std::vector<std::string>& args) {
  // A new server gives its panes the login PATH: it waits for the login shell's answer.
  AwaitLoginPath();
  // Once a scope has failed where a direct start worked, later servers skip systemd-run for the
  // rest of this run.
  if (cfg_.scope_runner.empty() || scopes_failed_.load()) return RunTmux(bin, sid, args, /*err_to_out=*/true);
  std::vector<std::string> plain = {bin, "-S", sid + ".sock"};
  plain.insert(plain.end(), args.begin(), args.end());
  std::vector<std::string> argv = ScopedArgv(cfg_.scope_runner, sid, plain);
  if (cfg_.on_exec) cfg_.on_exec(argv);
  ProcSpec spec{argv, Env(), tmux_dir_, false, true, true};
  auto scoped = Run(spec, std::chrono::seconds(10));
  if (scoped && scoped->Ok()) return scoped;
  // tmux as a child, as without a manager; when that works the scope was what failed.
  auto direct = RunTmux(bin, sid, args, /*err_to_out=*/true);
  // Scopes are written off only when the direct start succeeds; if both fail, the arguments may be
  // the cause and the next start tries a scope again. exchange lets one thread alone give the
  // warning.
  if (direct && direct->Ok() && !scopes_failed_.exchange(true)) {
    std::string why = scoped ? scoped->Describe() + ": " + std::string(base::TrimSpace(scoped->out))
                             : scoped.error().Text();
    if (cfg_.warn)
      cfg_.warn("workbench: systemd-run could not start a scope (" + why +
                "); tmux servers start as the daemon's children, and a stop of its unit ends them");
  }
  return direct;
}

void Manager::OnOutput(const std::shared_ptr<Sess>& s, std::string_view bytes) {
  s->ring->Write(bytes);
  std::vector<std::function<void(std::string_view)>> subs;
  {
    // The callbacks are copied under the lock and called without it, so one may call back into the
    // session. One that is unsubscribed after the copy can still receive this chunk.
    std::lock_guard<std::mutex> l(s->mu);
    s->last_output = cfg_.clock->Now();
    for (auto& [_, fn] : s->subs) subs.push_back(fn);
  }
  // The readers of the output first (a typed key's echo leaves from here), then the watchers of the
  // session's state, whose record reads and quiet timers need not come before the echo.
  for (auto& fn : subs) fn(bytes);
  std::shared_ptr<const std::function<void(const std::string&)>> tap;
  {
    std::lock_guard<std::mutex> l(tap_mu_);
    // The shared pointer keeps the tap alive during the call even if another one is installed
    // meanwhile.
    tap = tap_;
  }
  if (tap) (*tap)(s->rec.sid);
}

// Connects a control client to a running server: asks for the pane, fills the ring with its recent
// text, stores the client under a new generation, then sets up the process watch, the end callback
// and, if needed, the poll. An error before the client is stored leaves the session's fields as
// they were.
base::Status Manager::Attach(const std::shared_ptr<Sess>& s) {
  std::string sid, bin;
  {
    std::lock_guard<std::mutex> l(s->mu);
    sid = s->rec.sid;
    bin = s->rec.tmux_bin;
  }
  std::vector<std::string> argv = {bin, "-S", sid + ".sock", "-C", "attach", "-t", "wb"};
  if (cfg_.on_exec) cfg_.on_exec(argv);
  // The session owns its control client, so the client's callbacks hold it weakly; a strong
  // pointer would form a cycle and neither would be freed.
  std::weak_ptr<Sess> weak = s;
  auto ctl = Control::Attach(
      argv, Env(), tmux_dir_,
      [this, weak](std::string_view, std::string_view bytes) {
        if (auto live = weak.lock()) OnOutput(live, bytes);
      },
      [weak](std::string_view name, std::string_view) {
        // The one pane's mode changed (entered, left, or one mode for another): typing asks again.
        if (name != "%pane-mode-changed") return;
        if (auto live = weak.lock()) {
          std::lock_guard<std::mutex> l(live->mu);
          // -1 means unknown, which makes SendBytes ask tmux. Raising mode_gen discards the answer
          // to a question asked before this change.
          live->in_mode = -1;
          ++live->mode_gen;
        }
      },
      reader_);
  if (!ctl) return base::Fail(ctl.error());
  uint64_t mode_gen;
  {
    std::lock_guard<std::mutex> l(s->mu);
    // Read before the query: if a mode change arrives while the reply is on its way, the numbers
    // differ below and the older answer is not stored.
    mode_gen = s->mode_gen;
  }
  auto reply = (*ctl)->Do("display -p '#{pane_id} #{pid} #{pane_in_mode} #{pane_pid}'");
  if (!reply || reply->empty()) {
    (*ctl)->Close();
    return base::Fail(reply ? base::Error("workbench: tmux display: empty reply")
                            : reply.error().Wrap("workbench: tmux display"));
  }
  // A reply such as "%0 1234 0 1240" means pane %0, server process 1234, no mode, and pane process
  // 1240.
  auto f = Fields((*reply)[0]);
  if (f.size() != 4 || f[0].empty() || f[0][0] != '%') {
    (*ctl)->Close();
    return base::Failf("workbench: unexpected tmux reply {}", base::Quote((*reply)[0]));
  }
  int64_t pid = ParseInt(f[1]).value_or(0);
  auto capture = (*ctl)->Do("capture-pane -p -e -J -S -2000 -t " + f[0]);
  uint64_t gen;
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->ctl = *ctl;
    s->pane = f[0];
    if (s->mode_gen == mode_gen) s->in_mode = f[2] == "1" ? 1 : f[2] == "0" ? 0 : -1;
    s->rec.server_pid = pid;
    s->detaching = false;
    // The new generation retires the timers and callbacks of an earlier attachment: they carry the
    // old number, find it changed and return.
    gen = ++s->gen;
  }
  if (capture && !capture->empty()) {
    std::string seed;
    for (size_t i = 0; i < capture->size(); ++i) {
      if (i) seed += "\r\n";
      seed += (*capture)[i];
    }
    // The blank rest of the screen is cut and one line end put back: lines "a", "b", "", "" become
    // "a\r\nb\r\n". The seed goes straight to the ring, so subscribers do not see it and
    // last_output does not move.
    while (!seed.empty() && (seed.back() == '\r' || seed.back() == '\n' || seed.back() == ' '))
      seed.pop_back();
    seed += "\r\n";
    s->ring->Write(seed);
  }
  // This must come before the tick decision below, which tests whether a pidfd was obtained.
  WatchPane(s, *ctl, f[0], ParseInt(f[3]).value_or(0), gen);
  std::weak_ptr<Sess> ended = s;
  (*ctl)->OnEnd([this, ended, gen] {
    auto live = ended.lock();
    // TaskEnter counts a piece of pending work, and each success needs one TaskLeave. Here the
    // posted task gives it back after running, or the second function does when the task is not
    // run.
    if (!live || !TaskEnter()) return;
    clock::PostOrElse(
        *cfg_.executor,
        [this, live, gen] {
          OnControlEnd(live, gen);
          TaskLeave();
        },
        [this] { TaskLeave(); });
  });
  bool tick;
  {
    std::lock_guard<std::mutex> l(s->mu);
    tick = s->gen == gen && (s->pidfd < 0 || !s->subs.empty());
    if (tick) s->ticking = true;
  }
  if (tick) SchedulePoll(s, gen, 0);
  return {};
}

// Takes the client, timers and handle out of the session under the lock and shuts them down after
// it is released. The raised generation makes callbacks already on their way do nothing, and
// detaching marks the client's end as intended, not as a lost server.
void Manager::Detach(const std::shared_ptr<Sess>& s) {
  std::shared_ptr<Control> ctl;
  std::shared_ptr<clock::Timer> poll, watch;
  uint64_t pid_watch;
  int pidfd;
  {
    std::lock_guard<std::mutex> l(s->mu);
    ctl = std::move(s->ctl);
    poll = std::move(s->poll);
    watch = std::move(s->watch);
    if (ctl) s->detaching = true;
    ++s->gen;
    s->ticking = false;
    pid_watch = s->pid_watch;
    pidfd = s->pidfd;
    s->pid_watch = 0;
    s->pidfd = -1;
    s->pane_gone = false;
    s->in_mode = -1;
  }
  // The watch goes before the close; a closed number can be reused at once, and the reader would
  // then watch a stranger's descriptor.
  reader_->Unwatch(pid_watch);
  if (pidfd >= 0) close(pidfd);
  // When Stop succeeds the callback will not run, so its TaskLeave has to happen here; otherwise
  // the callback does it itself.
  if (poll && poll->Stop()) TaskLeave();
  if (watch && watch->Stop()) TaskLeave();
  if (ctl) ctl->Close();
}

// Lets the kernel report the pane process's exit, so that a session nobody reads needs no poll.
// Each early return leaves pidfd unset, and Attach then starts the poll instead.
void Manager::WatchPane(const std::shared_ptr<Sess>& s, const std::shared_ptr<Control>& ctl,
                        const std::string& pane, int64_t pane_pid, uint64_t gen) {
  if (pane_pid <= 1) return;
  base::UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pane_pid), 0)));
  if (fd.get() < 0) return;
  // The number may have gone to another process before the handle was taken: tmux must still name it
  // for a live pane once the handle is open, or the session keeps the ticker.
  std::string cmd = "display -p -t " + pane + " '#{pane_pid} #{pane_dead}'";
  if (cfg_.on_control) cfg_.on_control(cmd);
  auto again = ctl->Do(cmd, std::chrono::seconds(3));
  if (!again || again->empty()) return;
  auto f = Fields((*again)[0]);
  if (f.size() != 2 || ParseInt(f[0]) != pane_pid || f[1] != "0") return;
  std::weak_ptr<Sess> weak = s;
  std::lock_guard<std::mutex> l(s->mu);
  // The session may have been detached or attached anew during the query. The guard then closes
  // the handle; release hands it over only when the session takes it, and Detach closes it later.
  if (s->gen != gen || s->pidfd >= 0) return;
  s->pidfd = fd.release();
  s->pane_gone = false;
  s->pid_watch = reader_->Watch(s->pidfd, [this, weak, gen] {
    auto live = weak.lock();
    if (!live || !TaskEnter()) return;
    clock::PostOrElse(
        *cfg_.executor,
        [this, live, gen] {
          OnPaneExit(live, gen);
          TaskLeave();
        },
        [this] { TaskLeave(); });
  });
}

void Manager::OnPaneExit(const std::shared_ptr<Sess>& s, uint64_t gen) {
  std::shared_ptr<clock::Timer> pending;
  bool run = false;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->gen != gen || s->stopping) return;
    s->pane_gone = true;
    // Allows 100 quick checks 20 ms apart, about two seconds, before the poll returns to its
    // normal interval.
    s->quick = 100;
    if (!s->ticking) {
      s->ticking = run = true;
    } else {
      pending = s->poll;
    }
  }
  // A face's ticker already runs: its next tick is brought forward to now.
  if (pending && pending->Stop()) {
    // The stopped timer's task is given back and this call takes its turn. If Stop fails, that
    // tick is already under way and ContinuePoll will notice pane_gone.
    TaskLeave();
    run = true;
  }
  if (run) PollTick(s, gen, 0);
}

void Manager::OnControlEnd(const std::shared_ptr<Sess>& s, uint64_t gen) {
  {
    std::lock_guard<std::mutex> l(s->mu);
    // A stop kills the server itself and ends the session its own way.
    if (s->gen != gen || s->detaching || s->stopping) return;
  }
  ServerGone(s);
}

void Manager::ContinuePoll(const std::shared_ptr<Sess>& s, uint64_t gen, int dead_count) {
  bool quick = false;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->gen != gen) return;
    // Nobody reads the output and the handle watches the pane: no ticker until one of them changes.
    if (s->pidfd >= 0 && s->subs.empty() && !s->pane_gone && dead_count == 0) {
      // Cleared under the same lock in which Subscribe and OnPaneExit test it, so whichever comes
      // next starts one new chain of ticks and not a second beside this one.
      s->ticking = false;
      return;
    }
    if (s->pane_gone && s->quick > 0) {
      --s->quick;
      quick = true;
    }
  }
  SchedulePoll(s, gen, dead_count, quick);
}

void Manager::SchedulePoll(const std::shared_ptr<Sess>& s, uint64_t gen, int dead_count, bool quick) {
  if (!TaskEnter()) return;
  // The handle said the process ended; tmux takes a moment to reap it and mark the pane dead, so the
  // first checks after it come soon, in real time, before the poll's own interval takes over.
  std::shared_ptr<clock::Clock> clk = quick ? clock::Real() : cfg_.poll_clock;
  auto every = quick ? clock::Duration(std::chrono::milliseconds(20)) : clock::Duration(cfg_.poll_interval);
  auto timer = clk->AfterFunc(every, [this, s, gen, dead_count] {
    // The timer only hands the tick to the executor, since PollTick may wait up to three seconds
    // for tmux. The task counted above passes along with it.
    clock::PostOrElse(
        *cfg_.executor,
        [this, s, gen, dead_count] {
          PollTick(s, gen, dead_count);
          TaskLeave();
        },
        [this] { TaskLeave(); });
  });
  bool stale = false;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->gen == gen) {
      s->poll = timer;
    } else {
      // A Detach that ran before the timer was stored could not stop it, so it is stopped here.
      stale = true;
    }
  }
  if (stale && timer->Stop()) TaskLeave();
}

// One check of the pane. A lost client leads to ServerGone, a dead pane to PaneDeath, and
// everything else to ContinuePoll. dead_count travels from tick to tick as an argument.
void Manager::PollTick(const std::shared_ptr<Sess>& s, uint64_t gen, int dead_count) {
  std::shared_ptr<Control> ctl;
  std::string pane;
  bool detaching;
  int64_t server_pid;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->gen != gen) return;
    s->poll.reset();
    ctl = s->ctl;
    pane = s->pane;
    detaching = s->detaching;
    server_pid = s->rec.server_pid;
  }
  if (!ctl) return;
  if (ctl->Done()) {
    if (!detaching) ServerGone(s);
    return;
  }
  std::string cmd = "display -p -t " + pane + " '" + kPaneEndFormat + "'";
  if (cfg_.on_control) cfg_.on_control(cmd);
  auto reply = ctl->Do(cmd, std::chrono::seconds(3));
  if (!reply) {
    // The state is read again because a detach may have begun during the wait. Other errors, such
    // as a timeout, fall through, and the next tick asks again.
    if (reply.error().Is(kErrControlClosed)) {
      std::lock_guard<std::mutex> l(s->mu);
      if (s->gen != gen) return;
      detaching = s->detaching;
    }
    if (reply.error().Is(kErrControlClosed)) {
      if (!detaching) ServerGone(s);
      return;
    }
  } else if (!reply->empty()) {
    const PaneEnd dead = ReadPaneEnd((*reply)[0]);
    if (dead.dead) {
      if (dead.status) {
        PaneDeath(s, *dead.status);
        return;
      }
      // Dead without a status means tmux has not yet collected the process. The first such answer
      // sends the server a SIGCHLD, the second only waits, and the third ends the session with an
      // unknown status.
      if (++dead_count >= 3) {
        PaneDeath(s, std::nullopt);
        return;
      }
      if (dead_count == 1) NudgeReap(server_pid);
    }
  }
  ContinuePoll(s, gen, dead_count);
}

void Manager::PaneDeath(const std::shared_ptr<Sess>& s, std::optional<int> status) {
  std::string sid, kind;
  std::optional<base::Time> started;
  {
    std::lock_guard<std::mutex> l(s->mu);
    sid = s->rec.sid;
    kind = s->rec.kind;
    started = s->started;
  }
  // A session that ends at once shows only a dead pane: the log says when and how it went.
  if (cfg_.log) {
    std::string code = status ? std::to_string(*status) : std::string("unknown");
    if (started) {
      auto secs = std::chrono::duration<double>(cfg_.clock->Now() - *started).count();
      cfg_.log->Info("workbench", "session's pane died", "sid", sid, "kind", kind, "status", code, "seconds",
                     fmt::format("{:.1f}", secs));
    } else {
      cfg_.log->Info("workbench", "session's pane died", "sid", sid, "kind", kind, "status", code);
    }
  }
  EndAsTmuxSaw(s, [&](Record& rec) -> std::optional<std::string> {
    // A finished record stays as it is, except one ended by a hook: the real exit status still
    // counts there, so a hook's "ended" followed by status 3 becomes crashed. Status 0 gives
    // ended; any other or an unknown one gives crashed.
    if (rec.state == kStateCrashed || (rec.state == kStateEnded && rec.source != "hook")) return std::nullopt;
    rec.exit_code = status;
    return std::string(status && *status == 0 ? kStateEnded : kStateCrashed);
  });
}

// Without a server there is no exit status to read, so an unfinished session becomes ended, not
// crashed, and a finished one keeps its state.
void Manager::ServerGone(const std::shared_ptr<Sess>& s) {
  EndAsTmuxSaw(s, [](Record& rec) -> std::optional<std::string> {
    if (rec.Finished()) return std::nullopt;
    return std::string(kStateEnded);
  });
}

// end_state runs with s->mu held, so it must not lock it again; it returns the new state, or
// nullopt to change nothing. As test and change share one lock, a second report of the same end
// sees the first one's result. Persist and Emit follow after the lock is released, the record
// before the event.
void Manager::EndAsTmuxSaw(const std::shared_ptr<Sess>& s,
                           const std::function<std::optional<std::string>(Record&)>& end_state) {
  std::shared_ptr<clock::Timer> watch;
  std::string state, sid;
  {
    std::lock_guard<std::mutex> l(s->mu);
    auto word = end_state(s->rec);
    if (!word) return;
    state = *word;
    s->rec.state = state;
    s->rec.since = cfg_.clock->Now();
    s->rec.needs.clear();
    s->rec.pending_id.clear();
    s->rec.source = "tmux";
    s->rec.confidence = "high";
    watch = std::move(s->watch);
    sid = s->rec.sid;
  }
  if (watch && watch->Stop()) TaskLeave();
  RemoveShellWrap(cfg_.run_dir, sid);
  Persist();
  Emit({sid, "state", state});
}

void Manager::ArmWatch(const std::shared_ptr<Sess>& s) {
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->rec.kind != "claude" || s->rec.watched || s->watch) return;
  }
  if (!TaskEnter()) return;
  auto timer = cfg_.clock->AfterFunc(cfg_.watch_timeout, [this, s] {
    bool changed = false;
    {
      std::lock_guard<std::mutex> l(s->mu);
      s->watch = nullptr;  // fired: a later RearmWatch may arm a new one
      // Only a session still in the running state is marked unwatched; a state set meanwhile by
      // something else is kept.
      if (!s->rec.watched && s->rec.state == kStateRunning) {
        s->rec.state = kStateUnwatched;
        s->rec.since = cfg_.clock->Now();
        changed = true;
      }
    }
    if (changed) {
      Persist();
      Emit({s->rec.sid, "state", kStateUnwatched});
    }
    TaskLeave();
  });
  bool keep;
  {
    std::lock_guard<std::mutex> l(s->mu);
    // The lock was released while the timer was made, so another caller may have stored one first;
    // this one is then stopped and its task given back.
    keep = !s->watch;
    if (keep) s->watch = timer;
  }
  if (!keep && timer->Stop()) TaskLeave();
}

// Returns copies of the client and pane name, so callers talk to tmux without holding the
// session's lock. An unknown session and one without a client give different errors.
base::Result<std::pair<std::shared_ptr<Control>, std::string>> Manager::LiveOf(const std::string& sid) const {
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  std::lock_guard<std::mutex> l(s->mu);
  if (!s->ctl) return base::Fail(kErrControlClosed);
  return std::make_pair(s->ctl, s->pane);
}

// False is also the answer for an unknown session, a missing client or a failed query, so it does
// not prove that nobody is attached.
bool Manager::LocalClientAttached(const std::string& sid) const {
  auto live = LiveOf(sid);
  if (!live) return false;
  auto lines = live->first->Do("list-clients -F '#{client_control_mode}'", std::chrono::seconds(3));
  if (!lines) return false;
  // The daemon's own control client answers "1"; a "0" is a terminal attached at the laptop.
  for (const auto& line : *lines) {
    if (base::TrimSpace(line) == "0") return true;
  }
  return false;
}

base::Status Manager::SendBytes(const std::string& sid, std::string_view bytes) {
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  std::shared_ptr<Control> ctl;
  std::string pane;
  int in_mode;
  uint64_t mode_gen;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->ctl) return base::Fail(kErrControlClosed);
    ctl = s->ctl;
    pane = s->pane;
    in_mode = s->in_mode;
    mode_gen = s->mode_gen;
  }
  auto send = [&](const std::string& cmd) {
    if (cfg_.on_control) cfg_.on_control(cmd);
    return ctl->Do(cmd);
  };
  // tmux tells when the pane's mode changes; only then is it asked again, so a key is one command.
  // A pane in a mode leaves it before the bytes go in.
  if (in_mode != 0) {
    auto mode = send("display -p -t " + pane + " '#{pane_in_mode}'");
    bool yes = mode && !mode->empty() && (*mode)[0] == "1";
    if (mode && !mode->empty() && ((*mode)[0] == "0" || yes)) {
      std::lock_guard<std::mutex> l(s->mu);
      // The answer is kept only if no mode change was announced and the client is still the same
      // one; otherwise the next call asks again.
      if (s->mode_gen == mode_gen && s->ctl == ctl) s->in_mode = yes ? 1 : 0;
    }
    if (yes) (void)send("send-keys -t " + pane + " -X cancel");
  }
  // Bytes go as hex in pieces of 256, so 600 bytes make commands of 256, 256 and 88. An error part
  // way leaves the earlier pieces typed, so a caller that repeats the whole text would type them
  // twice.
  for (size_t off = 0; off < bytes.size(); off += 256) {
    auto r = send("send-keys -t " + pane + " -H " + HexArgs(bytes.substr(off, 256)));
    if (!r) return base::Fail(r.error());
  }
  return {};
}

base::Status Manager::Resize(const std::string& sid, int cols, int rows) {
  // The limits are inclusive: 2 to 500 columns and 1 to 300 rows. The size set is that of the
  // daemon's control client.
  if (cols < 2 || cols > 500 || rows < 1 || rows > 300) return base::Fail("workbench: bad size");
  auto live = LiveOf(sid);
  if (!live) return base::Fail(live.error());
  std::string cmd = fmt::format("refresh-client -C {}x{}", cols, rows);
  if (cfg_.on_control) cfg_.on_control(cmd);
  auto r = live->first->Do(cmd);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::string> Manager::Snapshot(const std::string& sid, int lines) {
  auto live = LiveOf(sid);
  if (!live) return base::Fail(live.error());
  // A count out of range falls back to 0, which captures the visible screen only; 200 adds up to
  // 200 lines of history above it.
  if (lines < 0 || lines > 50000) lines = 0;
  std::string cmd = fmt::format("capture-pane -p -e -J -S -{} -t {}", lines, live->second);
  if (cfg_.on_control) cfg_.on_control(cmd);
  auto r = live->first->Do(cmd);
  if (!r) return base::Fail(r.error());
  std::string out;
  for (size_t i = 0; i < r->size(); ++i) {
    if (i) out += "\n";
    out += (*r)[i];
  }
  return out;
}

base::Result<std::pair<int, int>> Manager::PaneSize(const std::string& sid) {
  auto live = LiveOf(sid);
  if (!live) return base::Fail(live.error());
  auto r = live->first->Do("display -p -t " + live->second + " '#{pane_width} #{pane_height}'");
  if (!r) return base::Fail(r.error().Wrap("workbench: tmux size"));
  if (r->empty()) return base::Fail("workbench: tmux size: empty reply");
  auto f = Fields((*r)[0]);
  // Both fields must be there and be positive numbers: "80 24" gives {80, 24}, while a missing or
  // zero value is an error.
  std::optional<int64_t> w = f.size() == 2 ? ParseInt(f[0]) : std::nullopt;
  std::optional<int64_t> h = f.size() == 2 ? ParseInt(f[1]) : std::nullopt;
  if (!w || !h || *w <= 0 || *h <= 0)
    return base::Failf("workbench: unexpected tmux size {}", base::Quote((*r)[0]));
  return std::make_pair(static_cast<int>(*w), static_cast<int>(*h));
}

base::Result<std::vector<std::string>> Manager::TerminalArgv(const std::string& sid) const {
  auto rec = Get(sid);
  // Only the ended state is refused. A crashed session still gets its command line, as
  // remain-on-exit keeps the dead pane on show.
  if (!rec || rec->state == kStateEnded || rec->tmux_bin.empty()) return base::Fail(kErrNoSession);
  return std::vector<std::string>{rec->tmux_bin, "-S", tmux_dir_ + "/" + sid + ".sock", "attach", "-t", "wb"};
}

std::pair<std::chrono::nanoseconds, bool> Manager::QuietFor(const std::string& sid) const {
  auto s = Find(sid);
  if (!s) return {std::chrono::nanoseconds(0), false};
  std::lock_guard<std::mutex> l(s->mu);
  // The false flag means no output has arrived yet, so the zero beside it must not be taken for
  // output just now.
  if (!s->last_output) return {std::chrono::nanoseconds(0), false};
  return {cfg_.clock->Now() - *s->last_output, true};
}

// Registers an output callback and returns the function that removes it, which the caller must
// keep and call. Until then the subscription keeps the poll running; ContinuePoll stops it once no
// subscriber is left and the process handle watches the pane.
base::Result<std::function<void()>> Manager::Subscribe(const std::string& sid,
                                                       std::function<void(std::string_view)> fn) {
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  uint64_t key, gen = 0;
  bool tick = false;
  {
    std::lock_guard<std::mutex> l(s->mu);
    key = s->next_sub++;
    s->subs[key] = std::move(fn);
    // Someone reads the output: the poll runs as it always did, until nobody does.
    if (s->ctl && !s->ticking) {
      s->ticking = tick = true;
      gen = s->gen;
    }
  }
  // Called after the lock is released because SchedulePoll takes s->mu itself, and a std::mutex
  // cannot be locked twice by one thread.
  if (tick) SchedulePoll(s, gen, 0);
  std::weak_ptr<Sess> weak = s;
  // The weak pointer lets a caller hold this function longer than the session lives; it then does
  // nothing. Keys only count up, so a second call cannot remove another subscriber.
  return std::function<void()>([weak, key] {
    if (auto live = weak.lock()) {
      std::lock_guard<std::mutex> l(live->mu);
      live->subs.erase(key);
    }
  });
}

base::Result<uint64_t> Manager::ScrollbackTotal(const std::string& sid) const {
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  return s->ring->Total();
}

base::Result<std::pair<std::string, bool>> Manager::ScrollbackSince(const std::string& sid,
                                                                    uint64_t off) const {
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  return s->ring->Since(off);
}

}  // namespace quiv::workbench
