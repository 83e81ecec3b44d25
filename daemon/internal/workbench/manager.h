// The session manager: coding-agent and login-shell sessions, each in a private tmux server of its
// own, one record per session kept in memory and saved whole, one event callback for every change.
//
// Locks: persist_mu_, then mu_ (the session map), then one session's lock; mu_ is never taken under a
// session lock, and no callback (events, subscribers, the output tap) runs under any of them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/workbench/config.h"
#include "internal/workbench/control.h"
#include "internal/workbench/proc.h"
#include "internal/workbench/records.h"
#include "internal/workbench/ring.h"

namespace quiv::workbench {

struct Spec {
  std::string kind;  // "claude" or "shell"
  std::string name;
  std::string grant_id;
  std::string cwd;
  std::string created_by;
  bool worktree = false;
  bool seat = false;
  std::string resume_claude_id;
};

// A program the agent's sandbox runs, and the Debian package that brings it.
struct SandboxNeed {
  std::string program, package;
};
// bwrap and socat, in that order.
const std::vector<SandboxNeed>& SandboxNeeds();
// The first of them that a PATH value lacks (absolute entries only, executable files only).
std::optional<SandboxNeed> SandboxMissingOn(std::string_view path);

struct TmuxBinary {
  std::string path;
  std::string version;
};

// What the other parts of the workbench take of the manager.
class ConsentSessions {
 public:
  virtual ~ConsentSessions() = default;
  virtual base::Result<Record> Get(const std::string& sid) const = 0;
  virtual std::vector<Record> List() const = 0;
  virtual base::Status SendBytes(const std::string& sid, std::string_view bytes) = 0;
  virtual base::Result<Record> Start(const base::Context& ctx, const Spec& spec) = 0;
  virtual base::Status Stop(const std::string& sid) = 0;
};

class TapSessions {
 public:
  virtual ~TapSessions() = default;
  virtual base::Result<Record> Get(const std::string& sid) const = 0;
  virtual std::vector<Record> List() const = 0;
  virtual base::Result<std::pair<std::string, bool>> ScrollbackSince(const std::string& sid,
                                                                     uint64_t off) const = 0;
  virtual base::Result<uint64_t> ScrollbackTotal(const std::string& sid) const = 0;
  virtual base::Result<std::string> Snapshot(const std::string& sid, int lines) = 0;
};

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual base::Result<Record> Get(const std::string& sid) const = 0;
  virtual base::Status Update(const std::string& sid, const std::function<void(Record&)>& change) = 0;
};

// The manager operations the hook machine reaches it through.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::vector<std::string> ClaudeSessionsAt(const std::string& folder) const = 0;
  virtual base::Result<Record> Get(const std::string& sid) const = 0;
  virtual std::pair<std::string, bool> LookupClaude(const std::string& claude_id) const = 0;
  virtual base::Status Rebind(const std::string& sid, const std::string& claude_id) = 0;
  virtual base::Result<std::string> Snapshot(const std::string& sid, int lines) = 0;
  // Saves only when State, Watched, Mode or ClaudeSessionID changed; raises a "state" event only when
  // State, Needs, PendingID, Tainted, Source or Confidence changed.
  virtual base::Result<Record> UpdateRecord(const std::string& sid,
                                            const std::function<void(Record&)>& change) = 0;
  // Arms the wait for a claude session's first hook again; a host without one does nothing.
  virtual void RearmWatch(const std::string& sid) { (void)sid; }
};

// The path with repeated and trailing separators and "." and ".." elements removed.
std::string CleanPath(std::string_view path);
// Whether path (compared as given) is the folder (cleaned) or lies below it.
bool Within(std::string_view folder, std::string_view path);

base::Result<std::string> TmuxVersion(const std::string& source);
base::Result<TmuxBinary> InstallTmux(const std::string& source, const std::string& config_dir);
bool DialogOnScreen(std::string_view screen);

class Manager final : public ConsentSessions, public TapSessions, public ShellHost, public Host {
 public:
  static base::Result<std::unique_ptr<Manager>> New(Config cfg);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Result<Record> Start(const base::Context& ctx, const Spec& spec) override;
  base::Status Stop(const std::string& sid) override;
  base::Status Rename(const std::string& sid, std::string_view name);
  std::vector<Record> List() const override;
  base::Result<Record> Get(const std::string& sid) const override;
  bool Live(const std::string& claude_session_id) const;
  // Detaches every session; their servers keep running for the next start to recover. On return no
  // task or callback of the manager runs any more.
  void Close();

  base::Status SendBytes(const std::string& sid, std::string_view bytes) override;
  // Whether a terminal is attached to the session at the laptop (a client not in control mode).
  bool LocalClientAttached(const std::string& sid) const;
  base::Status Resize(const std::string& sid, int cols, int rows);
  base::Result<std::string> Snapshot(const std::string& sid, int lines) override;
  base::Result<std::pair<int, int>> PaneSize(const std::string& sid);
  base::Result<std::vector<std::string>> TerminalArgv(const std::string& sid) const;
  std::pair<std::chrono::nanoseconds, bool> QuietFor(const std::string& sid) const;
  base::Result<std::function<void()>> Subscribe(const std::string& sid,
                                                std::function<void(std::string_view)> fn);
  base::Result<uint64_t> ScrollbackTotal(const std::string& sid) const override;
  base::Result<std::pair<std::string, bool>> ScrollbackSince(const std::string& sid,
                                                             uint64_t off) const override;
  // A change applied to one record under its session lock, then saved.
  base::Status Update(const std::string& sid, const std::function<void(Record&)>& change) override;
  std::vector<std::string> ClaudeSessionsAt(const std::string& folder) const override;
  std::pair<std::string, bool> LookupClaude(const std::string& claude_id) const override;
  base::Status Rebind(const std::string& sid, const std::string& claude_id) override;
  base::Result<Record> UpdateRecord(const std::string& sid,
                                    const std::function<void(Record&)>& change) override;
  void RearmWatch(const std::string& sid) override;
  // The output tap: called with the session id for every output chunk; replaced atomically.
  void SetTap(std::function<void(const std::string&)> tap);
  // Chains behind the tap and the event callback already installed (those run first).
  void ChainTap(std::function<void(const std::string&)> tap);
  void ChainEvents(std::function<void(const Event&)> fn);

  // Drops the seat mark of every seat that `sealed` does not name or whose agent was not launched
  // with a seat's limits; gives the ids that lost it.
  std::vector<std::string> KeepSeats(const std::function<bool(const std::string&)>& sealed);
  // Reattaches what still runs, marks the rest ended; gives (reattached, lost).
  std::pair<std::vector<std::string>, std::vector<std::string>> Recover();

  // The agent's login kind in a folder ("api_key", "subscription", "unknown"); never fails.
  std::string AuthStatus(const base::Context& ctx, const std::string& dir);
  // The agent's program as it is started: ClaudeBin when it holds a "/", else its absolute path on
  // the login PATH (widened with the agent's install folders); empty when not found.
  std::string ClaudeProgram();
  bool ClaudeResolvable();
  // The first program of the agent's sandbox that the login PATH lacks.
  std::optional<SandboxNeed> SandboxMissing() const;

  // The login PATH, once the login shell answered (within the query's own 10 s bound): where the PATH
  // is used to start something new. Env gives the PATH known now (the fallback until the answer), for
  // commands on a server that already runs, whose panes take none of a client's PATH.
  std::string LoginPath() const;
  std::vector<std::string> Env() const;
  const std::string& TmuxDir() const { return tmux_dir_; }
  TmuxBinary Tmux() const;
  const Config& Cfg() const { return cfg_; }

  // git for sessions: hooks off, fixed environment, combined output trimmed.
  base::Result<std::string> Git(const std::string& dir, const std::vector<std::string>& args);
  base::Result<std::string> RepoTop(const std::string& dir);
  base::Result<std::pair<std::string, std::string>> AddWorktree(const std::string& top,
                                                                const std::string& name);

  // Runs one tmux command line for a session's socket as a process (10 s at most).
  base::Result<RunResult> RunTmux(const std::string& bin, const std::string& sid,
                                  const std::vector<std::string>& args, bool err_to_out = false);
  // Runs the tmux command line that starts a session's server: in a scope of its own through
  // Config::scope_runner when set, else (or when systemd-run fails: logged once) as RunTmux does.
  base::Result<RunResult> StartServer(const std::string& bin, const std::string& sid,
                                      const std::vector<std::string>& args);

  struct Sess;

 private:
  explicit Manager(Config cfg);
  base::Status Init();

  std::shared_ptr<Sess> Find(const std::string& sid) const;
  void Emit(const Event& e);
  void Persist();
  base::Status Attach(const std::shared_ptr<Sess>& s);
  void Detach(const std::shared_ptr<Sess>& s);
  void SchedulePoll(const std::shared_ptr<Sess>& s, uint64_t gen, int dead_count, bool quick = false);
  // After a tick: the next one, or none while nobody is attached and the pane's handle watches.
  void ContinuePoll(const std::shared_ptr<Sess>& s, uint64_t gen, int dead_count);
  // The pane's handle says its process ended; the control client ended.
  void OnPaneExit(const std::shared_ptr<Sess>& s, uint64_t gen);
  void OnControlEnd(const std::shared_ptr<Sess>& s, uint64_t gen);
  // Opens the pane's process handle and watches it, when tmux still names that pid for the pane.
  void WatchPane(const std::shared_ptr<Sess>& s, const std::shared_ptr<Control>& ctl, const std::string& pane,
                 int64_t pane_pid, uint64_t gen);
  void PollTick(const std::shared_ptr<Sess>& s, uint64_t gen, int dead_count);
  void PaneDeath(const std::shared_ptr<Sess>& s, std::optional<int> status);
  void ServerGone(const std::shared_ptr<Sess>& s);
  // Ends the session as tmux saw it end, when end_state (called under the session's lock) gives the
  // word; persists and tells the watchers outside the lock.
  void EndAsTmuxSaw(const std::shared_ptr<Sess>& s,
                    const std::function<std::optional<std::string>(Record&)>& end_state);
  void ArmWatch(const std::shared_ptr<Sess>& s);
  void OnOutput(const std::shared_ptr<Sess>& s, std::string_view bytes);
  base::Result<std::pair<std::shared_ptr<Control>, std::string>> LiveOf(const std::string& sid) const;
  // The login shell's PATH, or the fallback; ended at once (its whole group) when the manager closes.
  std::string QueryLoginPath();
  // Asks the login shell on a thread of its own; the answer is published when it comes.
  void StartLoginQuery();
  void AwaitLoginPath() const;
  std::string KnownLoginPath() const;
  std::string AuthStatusOf(const base::Context& ctx, const std::string& dir, const std::string& program);
  bool PaneCheck(const Record& rec, bool auto_seat);
  // What recovery did with one session.
  struct Recovered {
    enum { kSkip, kBack, kLost } outcome = kSkip;
    std::optional<Event> event;
  };
  // attached: called once the session's control client answers.
  Recovered RecoverOne(const std::shared_ptr<Sess>& s, const std::function<void()>& attached);
  std::optional<std::string> Reconcile(const std::shared_ptr<Sess>& s);
  void ArmSettle(const std::shared_ptr<Sess>& s, const std::string& target);
  void RemoveSocket(const std::string& sid);
  bool TaskEnter();
  void TaskLeave();

  Config cfg_;
  // systemd-run could not start a scope once: the servers start as the daemon's children from then.
  std::atomic<bool> scopes_failed_{false};
  // Reads the control clients of every session: one task however many sessions live.
  std::shared_ptr<ControlReader> reader_;
  std::string tmux_dir_;
  std::string conf_path_;
  TmuxBinary tmux_;
  mutable std::shared_mutex path_mu_;
  std::string login_path_;
  // Whether the login shell's answer (or the fallback) is in login_path_; the query's thread.
  mutable std::mutex login_mu_;
  mutable std::condition_variable login_cv_;
  bool login_known_ = false;
  std::thread login_thread_;
  std::mutex persist_mu_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Sess>> sessions_;
  mutable std::mutex tap_mu_;
  std::shared_ptr<const std::function<void(const std::string&)>> tap_;
  std::shared_ptr<const std::vector<std::function<void(const Event&)>>> sinks_;
  // Background tasks (poll ticks, login checks, settle timers) under way; Close waits for none.
  std::mutex task_mu_;
  std::condition_variable task_cv_;
  int tasks_ = 0;
  bool closed_ = false;
  base::Context life_ = base::Context::WithCancel(base::Context());
};

}  // namespace quiv::workbench
