/*
 * Runs agent and shell sessions as private tmux servers and keeps one record for each in a map. A
 * start checks the request, builds the command line, launches the server, attaches to it and only
 * then files the session. The operations here that change a record do so under that session's
 * lock, drop it, then call Persist and Emit, so that listeners run with no lock held and find the
 * list already saved. Background work is counted by TaskEnter and TaskLeave, and Close waits for
 * that count to reach zero after refusing new tasks and cancelling the shared context.
 */
#include "internal/workbench/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/workbench/launch.h"
#include "internal/workbench/sess.h"
#include "internal/workbench/shellwrap.h"

namespace quiv::workbench {
namespace {

// Accepts lowercase UUIDs only, with a version digit from 1 to 8 and a variant digit of 8, 9, a or
// b. The id becomes an argument of the agent, and as the pattern starts with a hex digit, no
// accepted value can be taken for an option.
bool ValidResumeId(const std::string& id) {
  static const RE2 re("^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return RE2::FullMatch(id, re);
}

std::string NewUuid() {
  std::string b = base::RandomBytes(16);
  // The two masks stamp version 4 and the standard variant over random bits: 0xab in byte 6
  // becomes 0x4b, and 0xff in byte 8 becomes 0xbf. The result therefore passes ValidResumeId when
  // the session is resumed later.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h;
  static const char* kHex = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) h += '-';
    h += kHex[(static_cast<unsigned char>(b[i]) >> 4) & 15];
    h += kHex[static_cast<unsigned char>(b[i]) & 15];
  }
  return h;
}

// tmux expands "#" sequences in window names and start folders. Doubling the sign keeps it
// literal: "fix #{x}" is passed as "fix ##{x}" and shows as it was typed.
std::string DoubleHash(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '#') out += '#';
  }
  return out;
}

// Resolves symbolic links and ".." elements, so two results can be compared as text. A path that
// does not exist is an error.
base::Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return base::Fail(base::PathError("lstat", p, errno));
  return std::string(buf);
}

std::string TrimSpace(std::string s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

const std::vector<SandboxNeed>& SandboxNeeds() {
  static const std::vector<SandboxNeed> kNeeds = {{"bwrap", "bubblewrap"}, {"socat", "socat"}};
  return kNeeds;
}

// Reports one program at a time, in list order: with both absent the answer is bwrap, and socat
// shows up only once bwrap is there.
std::optional<SandboxNeed> SandboxMissingOn(std::string_view path) {
  for (const auto& need : SandboxNeeds()) {
    if (FindOnPath(path, need.program).empty()) return need;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<Manager>> Manager::New(Config cfg) {
  if (auto st = cfg.WithDefaults(); !st) return base::Fail(st.error());
  std::unique_ptr<Manager> m(new Manager(std::move(cfg)));
  // When Init fails, the half-built manager is destroyed on return and its destructor runs Close,
  // so Close must cope with a manager whose login thread was never started.
  if (auto st = m->Init(); !st) return base::Fail(st.error());
  return m;
}

// cfg_ is declared before reader_ and so is initialised first. The reader takes its executor from
// cfg_, as the parameter has been moved from by then; swapping the two members would break this.
Manager::Manager(Config cfg)
    : cfg_(std::move(cfg)), reader_(std::make_shared<ControlReader>(cfg_.executor)) {}

Manager::~Manager() { Close(); }

// Each true result must be paired with exactly one TaskLeave, or Close waits forever. The flag and
// the count share one mutex, so no task can be counted after Close has set closed_.
bool Manager::TaskEnter() {
  std::lock_guard<std::mutex> l(task_mu_);
  if (closed_) return false;
  ++tasks_;
  return true;
}

void Manager::TaskLeave() {
  std::lock_guard<std::mutex> l(task_mu_);
  // Notifying under the mutex keeps Close from seeing zero, returning and letting the condition
  // variable be destroyed before notify_all is done.
  if (--tasks_ == 0) task_cv_.notify_all();
}

// The shared pointer keeps a session usable after Persist has pruned it from the map, so a caller
// that works for long must look again if it matters whether the session is still filed.
std::shared_ptr<Manager::Sess> Manager::Find(const std::string& sid) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

void Manager::Emit(const Event& e) {
  if (cfg_.on_event) cfg_.on_event(e);
  std::shared_ptr<const std::vector<std::function<void(const Event&)>>> sinks;
  {
    std::lock_guard<std::mutex> l(tap_mu_);
    // Only the pointer is copied under the lock. ChainEvents builds a new list instead of changing
    // this one, so a subscriber may add another during the loop; the newcomer gets its first event
    // from the next Emit.
    sinks = sinks_;
  }
  if (sinks) {
    for (const auto& fn : *sinks) fn(e);
  }
}

// Wraps the installed tap in a new function that calls the old one first. The new tap is called
// without a check, so it must not be empty; clearing is done through SetTap.
void Manager::ChainTap(std::function<void(const std::string&)> tap) {
  std::lock_guard<std::mutex> l(tap_mu_);
  auto prev = tap_;
  tap_ = std::make_shared<const std::function<void(const std::string&)>>(
      [prev, tap = std::move(tap)](const std::string& sid) {
        if (prev) (*prev)(sid);
        tap(sid);
      });
}

void Manager::ChainEvents(std::function<void(const Event&)> fn) {
  std::lock_guard<std::mutex> l(tap_mu_);
  auto next = std::make_shared<std::vector<std::function<void(const Event&)>>>();
  if (sinks_) *next = *sinks_;
  next->push_back(std::move(fn));
  sinks_ = std::move(next);
}

void Manager::SetTap(std::function<void(const std::string&)> tap) {
  auto p = tap ? std::make_shared<const std::function<void(const std::string&)>>(std::move(tap)) : nullptr;
  std::lock_guard<std::mutex> l(tap_mu_);
  tap_ = std::move(p);
}

TmuxBinary Manager::Tmux() const {
  std::lock_guard<std::mutex> l(mu_);
  return tmux_;
}

// The session pointers are collected under mu_ and each record is then copied under its own lock,
// as mu_ must not be held together with waiting callers' work. The result is thus not one single
// moment: a session may change while later ones are still being copied.
std::vector<Record> Manager::List() const {
  std::vector<std::shared_ptr<Sess>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [_, s] : sessions_) all.push_back(s);
  }
  std::vector<Record> held;
  held.reserve(all.size());
  for (auto& s : all) {
    std::lock_guard<std::mutex> l(s->mu);
    held.push_back(s->rec);
  }
  // The order is found over indexes and each record moved once: a record is some thirty members, and
  // sorting the records themselves moved each of them many times over.
  std::vector<std::size_t> order(held.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (held[a].since != held[b].since) return held[a].since < held[b].since;
    // Ids are unique map keys, so sessions started at the same time still come out in the same
    // order on each call.
    return held[a].sid < held[b].sid;
  });
  std::vector<Record> out;
  out.reserve(held.size());
  for (std::size_t i : order) out.push_back(std::move(held[i]));
  return out;
}

base::Result<Record> Manager::Get(const std::string& sid) const {
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  std::lock_guard<std::mutex> l(s->mu);
  return s->rec;
}

bool Manager::Live(const std::string& claude_session_id) const {
  if (claude_session_id.empty()) return false;
  for (const auto& r : List()) {
    if (r.kind == "claude" && r.claude_session_id == claude_session_id) return true;
  }
  return false;
}

void Manager::Persist() {
  std::vector<std::string> pruned;
  {
    // Held from the snapshot to the end of the save. Otherwise a slower caller could write an
    // older snapshot over a newer one.
    std::lock_guard<std::mutex> pl(persist_mu_);
    std::vector<std::shared_ptr<Sess>> all;
    {
      std::lock_guard<std::mutex> l(mu_);
      all.reserve(sessions_.size());
      for (auto& [_, s] : sessions_) all.push_back(s);
    }
    // Each list at its size at once rather than grown by doubling: a save comes at every change of
    // any session, and each doubling leaves a freed block between the lasting ones made meanwhile.
    std::vector<Record> recs;
    recs.reserve(all.size());
    for (auto& s : all) {
      std::lock_guard<std::mutex> l(s->mu);
      recs.push_back(s->rec);
    }
    std::stable_sort(recs.begin(), recs.end(),
                     [](const Record& a, const Record& b) { return a.since < b.since; });
    int finished = 0;
    std::vector<Record> kept;
    kept.reserve(recs.size());
    // Walks from newest to oldest and counts finished sessions only, so the 50 most recent of them
    // stay and running ones are never dropped. With 53 finished sessions, the three with the
    // oldest times go to pruned. The reversal below puts the kept ones back in rising order.
    for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
      if (it->Finished() && ++finished > 50) {
        pruned.push_back(it->sid);
        continue;
      }
      kept.push_back(std::move(*it));
    }
    std::reverse(kept.begin(), kept.end());
    if (!pruned.empty()) {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& sid : pruned) sessions_.erase(sid);
    }
    if (auto st = cfg_.store->Save(kept); !st) {
      // A failed save is only a warning: the records in memory stay as they are, and the next
      // Persist writes the whole list again.
      cfg_.warn(fmt::format("workbench: saving the session list: {}", st.error().Text()));
    }
  }
  // Told after persist_mu_ is released, so a listener may call back into something that persists
  // without deadlock.
  for (auto& sid : pruned) Emit({sid, "removed", ""});
}

// The change runs under the session's lock, which is not recursive, so it must not call a manager
// method that takes that lock again, such as Get. The list is saved on each call, but an event is
// raised only when the state word differs.
base::Status Manager::Update(const std::string& sid, const std::function<void(Record&)>& change) {
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  std::string before, after;
  std::shared_ptr<clock::Timer> stop_watch;
  {
    std::lock_guard<std::mutex> l(s->mu);
    before = s->rec.state;
    change(s->rec);
    after = s->rec.state;
    // The watch is given up once the session has been watched or has left the running state.
    // Taking it out of the session under the lock means that one caller alone gets to stop it.
    if (s->watch && (s->rec.watched || s->rec.state != kStateRunning)) stop_watch = std::move(s->watch);
  }
  // A timer stopped before it fired will not run its callback, so the task it was counted as is
  // handed back here.
  if (stop_watch && stop_watch->Stop()) TaskLeave();
  Persist();
  if (before != after) Emit({sid, "state", after});
  return {};
}

std::string Manager::AuthStatus(const base::Context& ctx, const std::string& dir) {
  std::string program = ClaudeProgram();
  return program.empty() ? "unknown" : AuthStatusOf(ctx, dir, program);
}

std::string Manager::AuthStatusOf(const base::Context& ctx, const std::string& dir,
                                  const std::string& program) {
  // For a shell's -c, the word after the script becomes $0 and the rest its positional arguments.
  // The program path therefore reaches the script as an argument and is never parsed as shell
  // text.
  std::vector<std::string> argv = {cfg_.shell,  "-l",    "-c",   ScrubScript(),
                                   "wb-claude", program, "auth", "status"};
  if (cfg_.on_exec) cfg_.on_exec(argv);
  // Must come before Env, which gives whatever PATH is known at that moment and would otherwise
  // hand over the fallback.
  AwaitLoginPath();
  ProcSpec spec{argv, Env(), dir, false, true, false};
  auto res = Run(spec, std::chrono::seconds(20), ctx);
  if (!res) return "unknown";
  return ParseAuth(res->out, res->Ok());
}

// The login shell's profile sets PATH again before the agent starts, and need not list the folders
// the search widened it with: what starts is the absolute path found here, never the bare name.
std::string Manager::ClaudeProgram() {
  // A configured value with a slash is used as it stands or not at all: a path that is not
  // executable gives an empty result, with no search by its last element.
  if (cfg_.claude_bin.find('/') != std::string::npos)
    return IsExecFile(cfg_.claude_bin) ? cfg_.claude_bin : std::string();
  if (auto found = FindOnPath(LoginPath(), cfg_.claude_bin); !found.empty()) return found;
  std::unique_lock<std::shared_mutex> l(path_mu_);
  // The widened PATH is stored, not just searched, so the added folders remain for later lookups.
  login_path_ = WithClaudeDirs(login_path_, cfg_.home);
  return FindOnPath(login_path_, cfg_.claude_bin);
}

bool Manager::ClaudeResolvable() { return !ClaudeProgram().empty(); }

std::optional<SandboxNeed> Manager::SandboxMissing() const { return SandboxMissingOn(LoginPath()); }

void Manager::RemoveSocket(const std::string& sid) { unlink((tmux_dir_ + "/" + sid + ".sock").c_str()); }

// The checks that need no server come first, so a refused request leaves no tmux process behind.
// After the server has started, each failure path must kill it and remove what belongs to it.
base::Result<Record> Manager::Start(const base::Context& ctx, const Spec& spec) {
  if (spec.kind != "claude" && spec.kind != "shell") return base::Fail("workbench: unknown session kind");
  auto name = CleanName(spec.name);
  if (!name) return base::Fail(name.error());
  auto grant = cfg_.grants->Lookup(spec.grant_id);
  if (!grant) return base::Fail("workbench: no such repo grant");
  auto repo = RealPath(grant->repo);
  if (!repo) return base::Fail(repo.error().Wrap("workbench: repo grant folder"));
  std::string want = spec.cwd.empty() ? *repo : (spec.cwd[0] == '/' ? spec.cwd : *repo + "/" + spec.cwd);
  auto folder = RealPath(want);
  if (!folder) return base::Fail(folder.error().Wrap("workbench: folder"));
  // Both paths are resolved by now, so a link or ".." leading out of the repo is caught. The added
  // slash matters: for /src/app, /src/app/lib passes but /src/app2 does not. A grant on "/" is a
  // case of its own, since "//" would match no folder.
  if (*folder != *repo && folder->rfind(*repo == "/" ? "/" : *repo + "/", 0) != 0) {
    return base::Fail("workbench: that folder is outside the repo grant");
  }
  std::string created_by = spec.created_by.empty() ? "laptop" : spec.created_by;
  if (!spec.resume_claude_id.empty() && (spec.kind != "claude" || !ValidResumeId(spec.resume_claude_id))) {
    return base::Fail("workbench: that session cannot be resumed");
  }
  std::string auth = "unknown";
  std::string program;
  bool sandbox = !grant->sandbox_opt_out && spec.kind == "claude";
  std::optional<SandboxNeed> missing;
  if (spec.kind == "claude") {
    program = ClaudeProgram();
    if (program.empty()) return base::Fail("workbench: claude was not found on this laptop");
    // The agent fails closed without its sandbox's programs: a laptop start goes on honestly "off",
    // while going without the sandbox is never the phone's choice.
    if (sandbox && (missing = SandboxMissing())) {
      if (created_by == "phone") {
        return base::Failf(
            "workbench: the agent's sandbox needs {} (Debian package {}), which this laptop lacks; "
            "start the session at the laptop",
            missing->program, missing->package);
      }
      sandbox = false;
    }
    // A start from the phone waits for the login check and is refused unless the result equals the
    // one recorded in the grant. Other starts leave auth at "unknown" and have it filled in by a
    // background task further down.
    if (created_by == "phone") {
      if (grant->expected_login.empty()) {
        return base::Fail(
            "workbench: the repo grant records no expected login; start it at the laptop first");
      }
      std::string got = AuthStatusOf(ctx, *folder, program);
      if (got != grant->expected_login) return base::Fail(LoginMismatchError(grant->expected_login, got));
      auth = got;
    }
    if (cfg_.quivctl_path.empty()) return base::Fail("workbench: QuivctlPath is not set");
    if (cfg_.protected_places.empty()) {
      return base::Fail(
          "workbench: Config.Protected is empty (the sandbox would not deny the node's own files)");
    }
  }
  std::string sid = cfg_.new_id();
  if (!ValidSid(sid)) return base::Fail("workbench: bad session id");
  TmuxBinary bin;
  {
    std::lock_guard<std::mutex> l(mu_);
    // An early refusal before anything is created. The lock is dropped afterwards, so the id is
    // checked once more when the session is filed.
    if (sessions_.count(sid)) return base::Fail("workbench: session id in use");
    bin = tmux_;
  }
  Record rec;
  rec.sid = sid;
  rec.name = *name;
  rec.kind = spec.kind;
  rec.grant_id = spec.grant_id;
  rec.cwd = *folder;
  rec.created_by = created_by;
  rec.auth = auth;
  rec.sandbox = sandbox ? "on" : "off";
  rec.tmux_version = bin.version;
  rec.tmux_bin = bin.path;
  rec.state = kStateRunning;
  rec.since = cfg_.clock->Now();
  rec.seat = spec.seat;

  std::string start_dir = *folder;
  std::string worktree_name;
  bool agent_worktree = false;
  // A resumed session gets no new worktree, even when one was asked for.
  if (spec.worktree && spec.resume_claude_id.empty()) {
    auto top = RepoTop(*folder);
    if (!top) return base::Fail(top.error());
    worktree_name = Slug(*name) + "-" + sid.substr(0, 4);
    // The agent is given the worktree's name as an option, so the record only notes the folder and
    // branch, and the start folder stays the requested one. For a shell, the worktree is created
    // here and the shell starts inside it.
    if (spec.kind == "claude") {
      rec.worktree = *top + "/.claude/worktrees/" + worktree_name;
      rec.branch = "worktree-" + worktree_name;
      agent_worktree = true;
    } else {
      auto wt = AddWorktree(*top, worktree_name);
      if (!wt) return base::Fail(wt.error());
      rec.worktree = wt->first;
      rec.branch = wt->second;
      start_dir = wt->first;
    }
  }

  std::vector<std::string> command;
  if (spec.kind == "claude") {
    // A new session's id is chosen here and passed to the agent, so the record can be matched to
    // it before the agent has reported anything.
    rec.claude_session_id = spec.resume_claude_id.empty() ? NewUuid() : spec.resume_claude_id;
    bool auto_mode = spec.seat && cfg_.auto_seat && cfg_.auto_seat();
    auto settings =
        BuildSettings(cfg_.quivctl_path, cfg_.run_dir, sandbox, cfg_.protected_places, spec.seat, auto_mode);
    if (!settings) return base::Fail(settings.error());
    std::vector<std::string> args = {"--settings", *settings};
    if (!spec.resume_claude_id.empty()) {
      args.insert(args.end(), {"--resume", rec.claude_session_id});
    } else {
      args.insert(args.end(), {"--session-id", rec.claude_session_id});
    }
    if (agent_worktree) args.insert(args.end(), {"--worktree", worktree_name});
    // A seat's permission mode is always spelled out on the command line unless the arguments
    // already hold one. launch_mode is read back afterwards, so that it records what is really
    // passed.
    if (spec.seat && ArgvMode(args).empty())
      args.insert(args.end(), {"--permission-mode", auto_mode ? "auto" : "default"});
    rec.launch_mode = ArgvMode(args);
    std::vector<std::string> full = {program};
    full.insert(full.end(), args.begin(), args.end());
    // Checked on the finished argument list, program included; anything added to it after this
    // point would go unchecked.
    if (auto st = CheckArgvFor(full, auto_mode); !st) return base::Fail(st.error());
    command = {cfg_.shell, "-l", "-c", ScrubScript(), "wb-claude"};
    command.insert(command.end(), full.begin(), full.end());
  } else {
    command = {cfg_.shell, "-l"};
    if (!cfg_.quivctl_path.empty()) {
      // A shell the wrapper does not know, or a wrapper that cannot be written: the plain login shell.
      if (auto wrap = WrapShell(cfg_.run_dir, cfg_.shell, sid, cfg_.quivctl_path, cfg_.shell_breaker_ms)) {
        command = wrap->env;
        command.insert(command.end(), wrap->argv.begin(), wrap->argv.end());
        rec.wrapped = true;
      }
    }
  }
  auto unwrap = [&] {
    if (rec.wrapped) RemoveShellWrap(cfg_.run_dir, sid);
  };

  // The server starts detached with a window of 120 by 40. The "--" ends tmux's own options, and
  // env drops TMUX and TMUX_PANE, which tmux sets in its panes, so that programs inside do not
  // take themselves to be running in this private server.
  std::vector<std::string> args = {"-f",          conf_path_,
                                   "new-session", "-d",
                                   "-x",          "120",
                                   "-y",          "40",
                                   "-s",          "wb",
                                   "-n",          DoubleHash(*name),
                                   "-c",          DoubleHash(start_dir),
                                   "--",          "/usr/bin/env",
                                   "-u",          "TMUX",
                                   "-u",          "TMUX_PANE"};
  args.insert(args.end(), command.begin(), command.end());
  auto started = StartServer(bin.path, sid, args);
  if (!started || !started->Ok()) {
    RemoveSocket(sid);
    unwrap();
    std::string why = started ? started->Describe() : started.error().Text();
    std::string out = started ? TrimSpace(started->out) : std::string();
    return base::Failf("workbench: tmux new-session: {}: {}", why, out);
  }
  auto s = std::make_shared<Sess>();
  s->rec = rec;
  s->ring = std::make_shared<Ring>(cfg_.ring_bytes);
  s->started = rec.since;
  // The server is already running but not yet in the map, so a failed attach must kill it here;
  // nothing else could find it later.
  if (auto st = Attach(s); !st) {
    RunTmux(bin.path, sid, {"kill-server"});
    RemoveSocket(sid);
    unwrap();
    return base::Fail(st.error());
  }
  bool taken = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The check and the insertion share one hold of mu_, so of two starts with the same id only
    // one can file its session.
    taken = sessions_.count(sid) > 0;
    if (!taken) sessions_[sid] = s;
  }
  if (taken) {
    // Another start filed the same id meanwhile: this server must not run unrecorded.
    Detach(s);
    RunTmux(bin.path, sid, {"kill-server"});
    // The other start owns the socket and the wrapper folder of that id.
    return base::Fail("workbench: session id in use");
  }
  if (spec.kind == "claude") {
    if (cfg_.log) {
      cfg_.log->Info("workbench", "agent session started", "sid", sid, "program", program);
      if (missing) {
        cfg_.log->Warn("workbench", "the agent's sandbox is off: a program it needs is not on the login PATH",
                       "sid", sid, "program", missing->program, "package", missing->package);
      }
    }
    ArmWatch(s);
    // The task is counted before it is posted, and each of the two callbacks gives it back: the
    // first after the check, the second when the executor does not take the work.
    if (auth == "unknown" && TaskEnter()) {
      std::string dir = *folder;
      clock::PostOrElse(
          *cfg_.executor,
          [this, s, dir, program] {
            std::string kind = AuthStatusOf(life_, dir, program);
            bool changed = false;
            {
              std::lock_guard<std::mutex> l(s->mu);
              s->rec.auth = kind;
              changed = true;
            }
            // The check can last up to 20 seconds, in which the session may have been pruned.
            // Comparing the pointer, not just the id, makes sure the news concerns the session
            // that is filed now.
            if (changed && Find(s->rec.sid) == s) {
              Persist();
              Emit({s->rec.sid, "chip", kind});
            }
            TaskLeave();
          },
          [this] { TaskLeave(); });
    }
  }
  Persist();
  Emit({sid, "created", kStateRunning});
  // Read again from the session rather than returned from the local copy, as background work may
  // have changed the record since it was filed.
  std::lock_guard<std::mutex> l(s->mu);
  return s->rec;
}

base::Status Manager::Stop(const std::string& sid) {
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  std::string bin;
  std::shared_ptr<Control> ctl;
  int64_t server_pid;
  {
    std::lock_guard<std::mutex> l(s->mu);
    bin = s->rec.tmux_bin;
    ctl = s->ctl;
    server_pid = s->rec.server_pid;
    // Set before the server is killed, so that code which sees the server go down can already tell
    // that the end was asked for.
    s->stopping = true;
  }
  if (!bin.empty()) RunTmux(bin, sid, {"kill-server"});
  // The control client ends with its server, so its end shows that the kill worked. After three
  // seconds without it the server process is killed directly. The pid test matters because kill
  // treats 0 and negative numbers as process groups, and 1 is init.
  if (ctl && !ctl->WaitDone(std::chrono::seconds(3)) && server_pid > 1) {
    kill(static_cast<pid_t>(server_pid), SIGKILL);
  }
  Detach(s);
  RemoveSocket(sid);
  RemoveShellWrap(cfg_.run_dir, sid);
  s->ring->Reset();
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(s->mu);
    // The session may have been recorded as finished before or during this call. That end state
    // and its time are then kept, and no second event is raised.
    if (!s->rec.Finished()) {
      s->rec.state = kStateEnded;
      s->rec.since = cfg_.clock->Now();
      s->rec.needs.clear();
      s->rec.pending_id.clear();
      s->rec.source = "tmux";
      s->rec.confidence = "high";
      changed = true;
    }
  }
  Persist();
  if (changed) Emit({sid, "state", kStateEnded});
  return {};
}

// With a control client, tmux is renamed first, and a failure there leaves the record unchanged.
// Without one, only the record gets the new name.
base::Status Manager::Rename(const std::string& sid, std::string_view name) {
  auto clean = CleanName(name);
  if (!clean) return base::Fail(clean.error());
  auto s = Find(sid);
  if (!s) return base::Fail(kErrNoSession);
  std::shared_ptr<Control> ctl;
  std::string pane;
  {
    std::lock_guard<std::mutex> l(s->mu);
    ctl = s->ctl;
    pane = s->pane;
  }
  if (ctl) {
    // The hashes are doubled before quoting, since tmux removes the quotes first and expands
    // formats afterwards.
    std::string cmd = "rename-window -t " + pane + " " + QuoteArg(DoubleHash(*clean));
    if (cfg_.on_control) cfg_.on_control(cmd);
    if (auto r = ctl->Do(cmd); !r) return base::Fail(r.error());
  }
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->rec.name = *clean;
  }
  Persist();
  Emit({sid, "renamed", ""});
  return {};
}

// The destructor calls this again after an explicit Close, so each step must bear being repeated.
// It must not be called from a counted task, which would then wait for itself.
void Manager::Close() {
  std::vector<std::shared_ptr<Sess>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [_, s] : sessions_) all.push_back(s);
  }
  {
    std::lock_guard<std::mutex> l(task_mu_);
    // Set before the cancel, so that no new task can slip in while the running ones are being
    // wound up.
    closed_ = true;
  }
  life_.Cancel();
  // The login query's shell (and all it started) was ended by the cancel: its thread returns at once.
  if (login_thread_.joinable()) login_thread_.join();
  for (auto& s : all) {
    std::shared_ptr<clock::Timer> settle;
    {
      std::lock_guard<std::mutex> l(s->mu);
      settle = std::move(s->settle);
    }
    // A timer stopped in time never runs its callback, so its task is given back here. If it has
    // already fired, the count is left to the callback.
    if (settle && settle->Stop()) TaskLeave();
    Detach(s);
  }
  reader_->Shutdown();
  std::unique_lock<std::mutex> l(task_mu_);
  // Tasks use the manager's members, so returning any earlier would let the destructor free them
  // while still in use.
  task_cv_.wait(l, [&] { return tasks_ == 0; });
}

}  // namespace quiv::workbench
