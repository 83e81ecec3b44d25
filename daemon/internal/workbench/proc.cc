/*
 * Starts child programs with posix_spawn and, for callers who want the whole result, collects
 * their output under a deadline. Spawn finds the program, prepares its descriptors, signals and
 * process group, and returns the pid with the parent's pipe ends; whoever calls it must reap that
 * pid. Run builds on Spawn: it polls the output pipe and a pidfd together, kills the group when
 * time is up, then reaps the child. KillGroup depends on Spawn having made the child the leader of
 * its own group.
 */
#include "internal/workbench/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "internal/base/text.h"

namespace quiv::workbench {
namespace {

using base::Fail;
using base::UniqueFd;

// The first match wins. The '=' must follow the name at once, so PATH does not match PATHEXT=x. A
// missing variable and an empty one both give an empty string.
std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return {};
}

bool MakePipe(UniqueFd& r, UniqueFd& w) {
  int fds[2];
  // O_CLOEXEC is set at creation, so a program started by another thread at the same moment does
  // not inherit these ends.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  r.reset(fds[0]);
  w.reset(fds[1]);
  return true;
}

}  // namespace

bool IsExecFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string FindOnPath(std::string_view path, std::string_view name) {
  size_t start = 0;
  // With "/bin::/usr/bin" the entries start at 0, 5 and 6, and the empty one at 5 is skipped.
  // After the last entry start becomes size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view entry = path.substr(start, end - start);
    if (!entry.empty() && entry[0] == '/') {
      std::string full(entry);
      if (full.back() != '/') full += '/';
      full += name;
      if (IsExecFile(full)) return full;
    }
    start = end + 1;
  }
  return {};
}

bool RunResult::Ok() const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The timeout is tested first, because after the kill the wait status would only say SIGKILL. The
// initial status of -1 is neither an exit nor a signal, so it reads as "not run".
std::string RunResult::Describe() const {
  if (timed_out) return "timed out";
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return sig == SIGKILL ? "signal: killed" : fmt::format("signal: {}", sig);
  }
  return "not run";
}

base::Result<Child> Spawn(const ProcSpec& spec) {
  if (spec.argv.empty()) return Fail("workbench: empty command line");
  std::string prog = spec.argv[0];
  // A name with a slash is used as it is. Others are looked up on the child's PATH, not the
  // daemon's, since posix_spawn itself does no search.
  if (prog.find('/') == std::string::npos) {
    std::string found = FindOnPath(EnvValue(spec.env, "PATH"), prog);
    if (found.empty())
      return base::Failf("workbench: exec: {}: executable file not found in $PATH", base::Quote(prog));
    prog = found;
  }
  UniqueFd in_r, in_w, out_r, out_w;
  if (spec.pipe_in && !MakePipe(in_r, in_w)) return Fail(base::PathError("pipe", "", errno));
  if (spec.pipe_out && !MakePipe(out_r, out_w)) return Fail(base::PathError("pipe", "", errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // These actions run in the child in the order added. dup2 leaves the copy without the
  // close-on-exec flag, so 0, 1 and 2 survive the exec while the pipe ends themselves do not.
  if (spec.pipe_in) {
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.pipe_out) {
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.err_to_out && spec.pipe_out) {
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The folder changes before the exec, so a relative argv[0] such as ./tool is resolved inside
  // spec.dir.
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  // This must stay after the dup2 actions, which still need the pipe ends above 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's pid, the one KillGroup signals as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow from spec's strings, so spec must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is reported rather than errno.
  if (rc != 0) return Fail(base::PathError("fork/exec", prog, rc));
  Child c;
  c.pid = pid;
  // Only the parent's ends move out. The child's ends close on return; a write end kept open here
  // would stop the reader from ever seeing end of file.
  c.in = std::move(in_w);
  c.out = std::move(out_r);
  return c;
}

void KillGroup(pid_t pid) {
  // For pid 1, kill(-1) would signal every process the daemon may signal; for 0 it would hit the
  // daemon's own group.
  if (pid <= 1) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

base::Result<RunResult> Run(const ProcSpec& spec, std::chrono::milliseconds deadline,
                            const base::Context& ctx, std::size_t max_out, bool kill_over) {
  auto child = Spawn(spec);
  if (!child) return Fail(child.error());
  const auto end = std::chrono::steady_clock::now() + deadline;
  RunResult res;
  // A pidfd becomes readable when the process ends, so one poll can wait for both output and exit.
  // If it cannot be opened, the loop ends when the output closes.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child->pid, 0));
  UniqueFd pid_guard(pidfd);
  // The lower bound of 0 matters, as poll takes a negative timeout as no limit.
  auto remaining_ms = [&]() -> int {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Short slices so an ended context is seen soon.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
  };
  auto expired = [&] { return std::chrono::steady_clock::now() >= end || ctx.Done(); };
  char buf[65536];
  bool out_open = static_cast<bool>(child->out);
  bool exited = false;
  while (!exited || out_open) {
    if (expired()) {
      KillGroup(child->pid);
      res.timed_out = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    int out_idx = -1, pid_idx = -1;
    if (out_open) {
      fds[n] = {child->out.get(), POLLIN, 0};
      out_idx = n++;
    }
    if (!exited && pidfd >= 0) {
      fds[n] = {pidfd, POLLIN, 0};
      pid_idx = n++;
    }
    if (n == 0) {
      // No pidfd: only a blocking wait is left, bounded by the group kill below.
      break;
    }
    int pr = poll(fds, n, remaining_ms());
    if (pr < 0 && errno != EINTR) break;
    // A closed pipe can report POLLHUP without POLLIN; the read then returns 0 and closes our end.
    if (out_idx >= 0 && (fds[out_idx].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = read(child->out.get(), buf, sizeof buf);
      if (got > 0) {
        // With max_out 10, 8 bytes held and 5 read, room is 2: two are kept and three dropped, or
        // with kill_over the run ends. Reading on past the limit keeps the child from blocking on
        // a full pipe.
        size_t room = res.out.size() < max_out ? max_out - res.out.size() : 0;
        if (kill_over && static_cast<size_t>(got) > room) {
          KillGroup(child->pid);
          res.overflow = true;
          break;
        }
        res.out.append(buf, std::min<size_t>(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_open = false;
        child->out.reset();
      }
    }
    if (pid_idx >= 0 && (fds[pid_idx].revents & POLLIN)) {
      exited = true;
      // The program ended; whatever still holds its output (a background grandchild) does not hold
      // us: take what is there, then stop reading.
      if (out_open) {
        // Without O_NONBLOCK the read would wait on a grandchild that still holds the pipe; now it
        // fails once the pipe is empty.
        int fl = fcntl(child->out.get(), F_GETFL);
        fcntl(child->out.get(), F_SETFL, fl | O_NONBLOCK);
        for (;;) {
          ssize_t got = read(child->out.get(), buf, sizeof buf);
          if (got <= 0) break;
          size_t room = res.out.size() < max_out ? max_out - res.out.size() : 0;
          if (kill_over && static_cast<size_t>(got) > room) {
            res.overflow = true;
            break;
          }
          res.out.append(buf, std::min<size_t>(room, static_cast<size_t>(got)));
        }
        out_open = false;
        child->out.reset();
      }
    }
  }
  int status = 0;
  // The child must be reaped or it stays a zombie; a signal that interrupts the wait only restarts
  // it.
  while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.status = status;
  return res;
}

}  // namespace quiv::workbench
