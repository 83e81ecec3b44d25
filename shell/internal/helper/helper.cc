/*
 * Turns starting at login on and off for the app and its daemon. The daemon is a systemd user
 * unit, handled by running systemctl and reading its exit code and text; the app's own entry is a
 * desktop file that is written or removed. Both are reduced to the same few status words, which
 * Login merges into one state and changes under its mutex. FirstLaunch and EnrollApp register once
 * and then leave a marker file, so that a later start does not turn back on what the user turned
 * off. When registration fails they write no marker, and the next start tries again.
 */
#include "internal/helper/helper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/peerwall/linux_source.h"

extern char** environ;

namespace quiv::helper {

namespace {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// lstat does not follow links, so a dangling symlink still counts as existing. Any error, a folder
// that may not be searched included, reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder that already exists keeps its mode; 0700 is set only on one made here. An empty path,
// the parent of a bare file name, needs no folder.
base::Status MakeFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::exists(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Failf("helper: mkdir {}: {}", dir.string(), ec.message());
  ::chmod(dir.c_str(), 0700);
  return {};
}

// Temporary file in the same folder and rename, so a reader never sees half a file.
base::Status WriteAtomic(const std::string& path, std::string_view body) {
  std::filesystem::path p(path);
  if (auto st = MakeFolder(p.parent_path()); !st) return st;
  // mkstemp replaces the six X in place, so from then on tmpl is the real name: for node.desktop
  // something like .node.desktop.a1B2c3.
  std::string tmpl = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(base::PathError("create", tmpl, errno).Wrap("helper"));
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  // Kept at once, because close and unlink below may overwrite errno before the error is built.
  int err = errno;
  // Some file systems report a failed write only at close, so its result counts too, but it must
  // not hide an earlier write error.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  // The rename did not happen, so an older file at path is still whole; only the temporary one has
  // to go.
  if (!ok) {
    ::unlink(tmpl.c_str());
    return base::Fail(base::PathError("write", path, err).Wrap("helper"));
  }
  return {};
}

// A desktop entry's Exec argument, in double quotes with its reserved characters escaped.
std::string QuoteExec(std::string_view arg) {
  std::string out = "\"";
  for (char ch : arg) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') out += '\\';
    // A percent sign starts a field code in Exec and is doubled to stand for itself: /opt/100%/app
    // becomes "/opt/100%%/app".
    if (ch == '%') out += '%';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

bool Installed(const std::string& program) { return peerwall::InstalledFile(program); }

// requires_approval counts as on, so Set does not register a second time and FirstLaunch takes it
// as success.
bool On(std::string_view s) { return s == "enabled" || s == "requires_approval"; }

// Blocks until the child has closed its output and exited. ran stays false when the pipe or the
// spawn fails, which tells "could not start" from a program that ran and returned an error.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  RunResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies, so the child keeps 1 and 2 while both original pipe
  // ends close at exec. Both streams share one pipe, so error messages land in output too.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[4096];
  // read returns 0 only when no write end is left open, which is why the parent closed its own
  // copy before this loop.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap the output is still read but thrown away, or a talkative child would block on a
    // full pipe and never exit. The size is checked before appending, so at most 65535 + 4096
    // bytes are kept.
    if (r.output.size() < 65536) r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave a zombie and no valid status.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.ran = true;
  // Death by a signal is reported as shells do it: signal 9 gives 137.
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string FindSystemctl(const char* path_env) {
  std::string_view path = path_env ? path_env : "";
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // When no colon is left the rest becomes empty and the loop ends. For "bin:/usr/bin" the
    // relative "bin" is skipped and /usr/bin/systemctl is tried next.
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;  // a relative folder would follow the app's own folder
    std::string candidate = std::string(dir) + "/systemctl";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  // Returned without a look at the disk; if nothing is there, the run fails and AgentStatus
  // answers "unsupported".
  return "/usr/bin/systemctl";
}

base::Status CheckUnit(std::string_view unit) {
  // systemctl would read a leading dash as an option, and a slash makes the argument a path. So
  // "--now" and "a/b" fail, while "x.service" passes. The empty test comes first because unit[0]
  // needs a character.
  if (unit.empty() || unit.find_first_of("/ \t\n") != std::string_view::npos || unit[0] == '-')
    return base::Failf("helper: not a unit name: \"{}\"", unit);
  return {};
}

Units::Units(Config c) : c_(std::move(c)) {
  if (c_.systemctl.empty()) c_.systemctl = "/usr/bin/systemctl";
}

RunResult Units::Run(const std::vector<std::string>& args) {
  // A run function in the config replaces the real program for every systemctl call of this class.
  if (c_.run) return c_.run(args);
  return RunProgram(c_.systemctl, args);
}

Status Units::AgentStatus(std::string_view unit) {
  if (!CheckUnit(unit)) return "unsupported";
  // is-enabled exits with 0 for more than "enabled", for example for "static", so the word and the
  // exit code must agree; "static" ends as "unsupported".
  RunResult r = Run({"--user", "is-enabled", std::string(unit)});
  if (!r.ran) return "unsupported";
  std::string out = Trim(r.output);
  // Only a plain answer counts; a message about the bus or anything else is "unsupported".
  if (r.exit == 0 && out == "enabled") return "enabled";
  if (r.exit != 0 && out == "disabled") return "not_registered";
  // A missing unit may be reported as the bare word or as a whole sentence. The sentence needs
  // both its start and its reason, as the same start with another reason does not mean the unit is
  // absent.
  if (r.exit != 0 && (out == "not-found" || (out.rfind("Failed to get unit file state for ", 0) == 0 &&
                                             out.find("No such file or directory") != std::string::npos)))
    return "not_found";
  return "unsupported";
}

// verb serves only the error text; the command itself is args. With not_loaded_ok a "not loaded"
// failure counts as success, since a unit that is not loaded is already stopped.
base::Status Units::Change(std::string_view verb, std::vector<std::string> args, bool not_loaded_ok) {
  RunResult r = Run(args);
  if (!r.ran) return base::Failf("helper: systemctl {}: could not run {}", verb, c_.systemctl);
  if (r.exit == 0) return {};
  std::string out = Trim(r.output);
  if (not_loaded_ok && out.find(" not loaded") != std::string::npos) return {};
  if (out.empty()) out = "exit status " + std::to_string(r.exit);
  return base::Failf("helper: systemctl {}: {}", verb, out);
}

base::Status Units::Register(std::string_view unit) {
  if (auto st = CheckUnit(unit); !st) return st;
  // The first two entries are fixed, so a size above 2 below means that at least one variable is
  // set. import-environment without names would import the whole environment.
  std::vector<std::string> import = {"--user", "import-environment"};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP"}) {
    const char* v = c_.env ? c_.env(name) : std::getenv(name);
    if (v && *v) import.push_back(name);
  }
  // Without the display the daemon still serves; what needs it says so then.
  if (import.size() > 2) Change("import-environment", import);
  // --now also starts the unit, so the display variables have to be imported before this for the
  // daemon to inherit them.
  return Change("enable", {"--user", "enable", "--now", std::string(unit)});
}

base::Status Units::Unregister(std::string_view unit) {
  if (auto st = CheckUnit(unit); !st) return st;
  return Change("disable", {"--user", "disable", "--now", std::string(unit)});
}

std::vector<std::string> Units::StartArgs() const { return {"--user", "start", c_.label}; }
std::vector<std::string> Units::StopArgs() const { return {"--user", "stop", c_.label}; }

base::Status Units::Start() {
  if (auto st = CheckUnit(c_.label); !st) return st;
  // A package update replaced the unit file: the manager would start the old definition.
  RunResult need = Run({"--user", "show", "-p", "NeedDaemonReload", "--value", c_.label});
  // A failed query is ignored and the start goes ahead, but a reload that was needed and failed
  // stops it.
  if (need.ran && need.exit == 0 && Trim(need.output) == "yes")
    if (auto st = Change("daemon-reload", {"--user", "daemon-reload"}); !st) return st;
  return Change("start", StartArgs());
}

base::Status Units::Stop() {
  if (auto st = CheckUnit(c_.label); !st) return st;
  return Change("stop", StopArgs(), true);
}

// The file is the whole state: missing or unreadable means off, and so does a Hidden=true line,
// the desktop standard's way to switch off an autostart entry without deleting it.
Status MainStatus(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "not_registered";
  std::string line;
  while (std::getline(in, line)) {
    if (Trim(line) == "Hidden=true") return "not_registered";
  }
  return "enabled";
}

base::Status RegisterMain(const std::string& path, const std::string& exec) {
  // The file is replaced whole, so an earlier Hidden=true does not survive. The --login-item
  // argument is what LaunchedAsLoginItem looks for at the next login.
  std::string body = "[Desktop Entry]\nType=Application\nName=Quivlets Node\nExec=" + QuoteExec(exec) +
                     " --login-item\nTryExec=" + exec +
                     "\nIcon=com.quivlets.node\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
  return WriteAtomic(path, body);
}

base::Status UnregisterMain(const std::string& path) {
  // A file that is already gone is the wanted result, so calling this twice is no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::PathError("remove", path, errno).Wrap("helper"));
  return {};
}

bool LaunchedAsLoginItem(const std::vector<std::string>& args) {
  // Only the first argument after the program name counts; the flag in any later place is ignored.
  return args.size() > 1 && args[1] == "--login-item";
}

base::Status WriteMarker(const std::string& path) {
  std::filesystem::path p(path);
  if (auto st = MakeFolder(p.parent_path()); !st) return st;
  // O_NOFOLLOW makes the open fail when path is a symlink, so the marker is never written through
  // one to another file. The mode given here applies only to a new file; the fchmod below sets it
  // on an old one too.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno).Wrap("helper"));
  ::fchmod(fd, 0600);
  static constexpr std::string_view kBody = "registered-on-first-launch\n";
  bool ok = ::write(fd, kBody.data(), kBody.size()) == static_cast<ssize_t>(kBody.size());
  int err = errno;
  ::close(fd);
  if (!ok) return base::Fail(base::PathError("write", path, err).Wrap("helper"));
  return {};
}

Login::Login(std::string plist, StatusFn status, CallFn reg, CallFn unreg)
    : plist_(std::move(plist)),
      status_(std::move(status)),
      register_(std::move(reg)),
      unregister_(std::move(unreg)) {}

Login& Login::WithApp(std::function<Status()> status, std::function<base::Status()> reg,
                      std::function<base::Status()> unreg) {
  app_status_ = std::move(status);
  app_register_ = std::move(reg);
  app_unregister_ = std::move(unreg);
  return *this;
}

Status Login::State() {
  if (!status_) return "unsupported";
  Status agent = status_(plist_);
  Status app = AppState();
  // An unsupported agent decides alone, even when the app's entry is on. Otherwise waiting for
  // approval outranks enabled, and one enabled side is enough: agent "not_registered" with app
  // "enabled" gives "enabled". With both off, the agent's word is returned.
  if (agent == "unsupported") return agent;
  if (agent == "requires_approval" || app == "requires_approval") return "requires_approval";
  if (agent == "enabled" || app == "enabled") return "enabled";
  return agent;
}

Status Login::Set(bool on) {
  if (!status_) return "unsupported";
  {
    // Reading a status and acting on it happen under one lock, so two callers cannot both find it
    // off and both register.
    std::lock_guard<std::mutex> l(mu_);
    Status agent = status_(plist_);
    if (agent == "unsupported") return agent;
    // Errors of the four calls are not reported: the state read afterwards shows the outcome.
    if (on && !On(agent) && register_) (void)register_(plist_);
    if (!on && On(agent) && unregister_) (void)unregister_(plist_);
    if (app_status_) {
      Status app = app_status_();
      // An app entry that is unsupported is left alone, and the agent's change above still stands.
      if (on && !On(app) && app != "unsupported" && app_register_) (void)app_register_();
      if (!on && On(app) && app_unregister_) (void)app_unregister_();
    }
  }
  return State();
}

std::string Login::EnrollApp(const std::string& marker) {
  if (!status_ || !app_status_) return "skip:no_app_login";
  if (Exists(marker)) return "done_before";
  // The mutex is not recursive and Set takes it too, so Set must not be called from here on.
  std::lock_guard<std::mutex> l(mu_);
  Status app = app_status_();
  Status agent = status_(plist_);
  if (app == "unsupported") return "skip:no_app_login";
  // Already on without our doing: the marker is still written, so that switching it off later is
  // respected.
  if (On(app)) {
    (void)WriteMarker(marker);
    return "skip:already_registered";
  }
  if (!On(agent)) return "skip:helper_off";  // the app never starts at login while its daemon is off
  if (app_register_) (void)app_register_();
  // Read again, because the result of the call was ignored; only a state that is really on earns
  // the marker.
  app = app_status_();
  if (!On(app)) return "failed:" + app;
  (void)WriteMarker(marker);
  return "registered:" + app;
}

std::string FirstLaunch(Enroller* e, const std::string& marker, const std::string& app_path,
                        const std::string& bundled_unit, const std::string& legacy_unit,
                        const std::function<bool(const std::string&)>& installed) {
  if (!e) return "skip:no_login";
  if (Exists(marker)) return "done_before";
  // A shell that is not root-installed would be refused by its own daemon; nothing is written, so a
  // later start from the installed place tries again.
  if (installed && !installed(app_path)) return "skip:running_from_disk_image";
  struct stat st {};
  if (::stat(bundled_unit.c_str(), &st) != 0) return "skip:no_bundled_agent";
  if (!legacy_unit.empty() && Exists(legacy_unit)) return "skip:legacy_agent_installed";
  Status now = e->State();
  if (On(now)) {
    (void)WriteMarker(marker);
    return "skip:already_registered";
  }
  // Only these two words mean a unit that can be turned on; anything else ends here without a
  // marker, so a later start looks again.
  if (now != "not_registered" && now != "not_found") return "skip:unsupported";
  Status after = e->Set(true);
  if (!On(after)) return "failed:" + after;
  // The registration stands even if the marker fails; the next start then finds it on and tries to
  // write the marker again.
  if (auto w = WriteMarker(marker); !w)
    return "registered:" + after + " (marker not written: " + w.error().Text() + ")";
  return "registered:" + after;
}

}  // namespace quiv::helper
