// Stopping the daemon's unit and the hands helper before an install, and bringing the daemon back
// after it, even across the relaunch: the marker is left before anything is stopped, and whoever
// starts next restores from it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/base/timefmt.h"
#include "internal/updater/updater.h"

namespace quiv::updater {

namespace {

using std::chrono::milliseconds;

// The child ends after d at the latest, or sooner when the parent does.
base::Context Within(const base::Context& parent, Duration d) {
  return base::Context::WithTimeout(parent,
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

// True at the caller's own limit, on a cancelled context or at the context's deadline, whichever
// comes first.
bool PastDeadline(const base::Context& ctx, std::chrono::steady_clock::time_point until) {
  auto now = std::chrono::steady_clock::now();
  if (now >= until || ctx.Done()) return true;
  if (auto d = ctx.Deadline(); d && now >= *d) return true;
  return false;
}

}  // namespace

// There are three results: no file gives an empty optional, a file that cannot be opened or is not
// a JSON object gives an error, and an object gives a marker. Fields that are missing or of the
// wrong type keep the defaults of Marker.
base::Result<std::optional<Marker>> ReadMarker(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<Marker>();
    return base::Fail(base::PathError("open", path, errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return base::Fail("the marker is not a JSON object");
  Marker m;
  if (auto v = j.find("from_version"); v != j.end() && v->is_string()) m.from_version = v->get<std::string>();
  if (auto v = j.find("helper_was_registered"); v != j.end() && v->is_boolean())
    m.helper_was_registered = v->get<bool>();
  if (auto v = j.find("at"); v != j.end() && v->is_string()) {
    if (auto t = base::ParseRFC3339(v->get<std::string>())) m.at = *t;
  }
  return std::optional<Marker>(m);
}

// Writes a temporary file and renames it over the marker, so a reader finds the old marker or the
// new one but not a half-written one.
base::Status WriteMarker(const std::string& path, const Marker& m) {
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Failf("mkdir {}: {}", dir.string(), ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  nlohmann::ordered_json j;
  j["from_version"] = m.from_version;
  j["helper_was_registered"] = m.helper_was_registered;
  j["at"] = base::FormatRFC3339Nano(m.at);
  std::string body = j.dump();
  // The temporary file sits in the marker's own directory because rename cannot cross file
  // systems. The 4 passed to mkstemps is the length of ".tmp", which has to stay behind the six X.
  std::string tmpl = (dir / (p.filename().string() + ".XXXXXX.tmp")).string();
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return base::Fail(base::PathError("create", tmpl, errno));
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  // Saved at once, since close can overwrite errno. A failed close counts as a failed write,
  // because some file systems report write errors only then.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmpl.c_str());
    return base::Fail(base::PathError("write", path, err));
  }
  return {};
}

// Two seconds of leeway: for a daemon started at 10:00:00, a binary changed at 10:00:02 is not
// stale, and one changed at 10:00:03 is.
bool Stale(Time started, Time changed) { return changed - started > std::chrono::seconds(2); }

base::Result<Time> BinaryChangedAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  // This is the inode change time and not the modification time. Package managers often set the
  // latter back to the build date, while the former moves when the file is put in place; a chmod
  // or a rename moves it too.
  auto since = std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
  return Time(std::chrono::duration_cast<Time::duration>(since));
}

// Finds processes by the file they run, not by name. Device and inode are compared first, then the
// text of the link, which also works when nothing is at the path any more.
std::vector<int> ProcessesAt(const std::string& path) {
  std::vector<int> pids;
  struct stat want {};
  bool have = ::stat(path.c_str(), &want) == 0;
  const std::string deleted = path + " (deleted)";
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  const int self = static_cast<int>(::getpid());
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries that are not plain numbers are skipped: "self" parses as 0 and fails the first test.
    // This process is left out too, so StopProcessesAt cannot signal its own caller.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::string exe = std::string("/proc/") + e->d_name + "/exe";
    // A process that ends between the listing and these reads is simply skipped.
    struct stat st {};
    bool same = have && ::stat(exe.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
    if (!same) {
      char buf[4096];
      ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
      if (n <= 0) continue;
      // readlink writes no closing zero, so the length has to come from n.
      std::string_view link(buf, static_cast<size_t>(n));
      // A program that the package manager replaced runs on from its old, deleted file.
      same = link == path || link == deleted;
    }
    if (same) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return pids;
}

// Sends SIGTERM once to each process found, then looks again every 50 ms. The result of kill is
// not used; only a fresh listing decides, and it also counts a process that started from the same
// path meanwhile. SIGKILL is not used, so a process that stays leads to an error.
base::Status StopProcessesAt(const base::Context& ctx, const std::string& path, Duration wait) {
  // The links in /proc hold absolute paths, so a relative one could not match their text.
  if (path.empty() || path[0] != '/')
    return base::Failf("update: need the helper's full path, got \"{}\"", path);
  auto pids = ProcessesAt(path);
  if (pids.empty()) return {};
  for (int pid : pids) ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  for (;;) {
    // The listing comes before the deadline test, so even a wait of zero gets one more look.
    pids = ProcessesAt(path);
    if (pids.empty()) return {};
    if (PastDeadline(ctx, until)) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return base::Failf("update: {} process(es) from {} did not end", pids.size(), path);
}

// Asks by connecting whether a daemon still listens, for at most 10 seconds or until ctx ends.
// Success means that nobody answered.
base::Status GoneProbe(const base::Context& ctx, const std::string& socket_path) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Non-blocking, so a full backlog returns EAGAIN instead of hanging past the deadline.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A Unix socket connects at once or not at all; EAGAIN means a full backlog, so someone is there.
    bool answered = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    if (!answered) return {};
    if (PastDeadline(ctx, until)) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return base::Fail("still answering on " + socket_path);
}

Coordinator::Coordinator(Config c) : c_(std::move(c)) {
  if (!c_.clock) c_.clock = clock::Real();
}

base::Status Coordinator::Prepare(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  return PrepareLocked(ctx);
}

// Needs mu_ held. The marker goes down before the first stop, so a crash or relaunch at any later
// step still leaves Resume something to restore from.
base::Status Coordinator::PrepareLocked(const base::Context& ctx) {
  auto* keeper = dynamic_cast<Keeper*>(c_.helper.get());
  if (!keeper) {
    Log("update: " + kErrNotKeeper.Text());
    return base::Fail(kErrNotKeeper);
  }
  bool was = c_.helper->Registered();
  auto m = ReadMarker(c_.marker_path);
  if (m && *m) {
    // The first call noted true; if a later call finds the helper unregistered, true still stands
    // and Resume brings it back. A marker that cannot be read is replaced by a new one.
    was = (*m)->helper_was_registered;  // a repeated preparation keeps the first one's word
  } else {
    auto st = WriteMarker(c_.marker_path, Marker{c_.version, was, c_.clock->Now()});
    if (!st) return base::Fail(st.error().Wrap("update: cannot leave the marker"));
  }
  // The marker stays in this case as well, so that the next start can tell whether the version
  // changed.
  if (!was) {
    Log("update: the helper was not registered; nothing of ours to stop");
    return {};
  }
  if (auto st = keeper->Stop(); !st) return base::Fail(st.error().Wrap("update: cannot stop the helper"));
  // Stopping the unit is not taken as proof: the daemon must have stopped answering before the
  // hands helper is stopped.
  if (c_.gone) {
    if (auto st = c_.gone(ctx); !st) return base::Fail(st.error().Wrap("update: the daemon is still there"));
  }
  if (c_.stop_hands) {
    if (auto st = c_.stop_hands(ctx); !st)
      return base::Fail(st.error().Wrap("update: the Hands helper is still there"));
  }
  Log("update: daemon stopped, helper still registered, marker left (from " + c_.version + ")");
  return {};
}

std::pair<Outcome, base::Status> Coordinator::Resume(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  return ResumeLocked(ctx);
}

// Needs mu_ held. The marker is removed only after the daemon is started again, so a failure on
// the way leaves it for the next start to try once more. No marker at all is a success with
// resumed left false.
std::pair<Outcome, base::Status> Coordinator::ResumeLocked(const base::Context& ctx) {
  auto m = ReadMarker(c_.marker_path);
  if (!m) {
    // An unreadable marker never blocks later starts.
    ::unlink(c_.marker_path.c_str());
    return {Outcome{}, base::Fail(m.error().Wrap("update: marker unreadable"))};
  }
  if (!*m) return {Outcome{}, {}};
  Outcome out;
  out.resumed = true;
  out.from = (*m)->from_version;
  out.now = c_.version;
  // A marker from 1.2.0 read by 1.3.0 gives updated true; after an install that was given up both
  // are equal and it is false.
  out.updated = out.from != out.now;
  if ((*m)->helper_was_registered) {
    auto* keeper = dynamic_cast<Keeper*>(c_.helper.get());
    if (!keeper) return {out, base::Fail(kErrNotKeeper)};
    if (c_.gone) {
      // A short look of 300 ms is enough in the usual case, when the daemon has already gone. If
      // it still answers it is stopped and given the caller's full time, so that Start does not
      // meet the old one.
      if (!c_.gone(Within(ctx, milliseconds(300)))) {
        if (auto st = keeper->Stop(); !st)
          return {out, base::Fail(st.error().Wrap("update: cannot stop the old helper"))};
        if (auto st = c_.gone(ctx); !st)
          return {out, base::Fail(st.error().Wrap("update: the old daemon is still there"))};
      }
    }
    if (!c_.helper->Registered()) {
      if (auto st = c_.helper->Register(); !st) return {out, st};
    }
    if (auto st = keeper->Start(); !st)
      return {out, base::Fail(st.error().Wrap("update: cannot register the helper again"))};
    out.helper_restored = true;
  }
  if (::unlink(c_.marker_path.c_str()) != 0 && errno != ENOENT)
    return {out, base::Fail(base::PathError("remove", c_.marker_path, errno))};
  Log(fmt::format("update: resumed after {} -> {} (updated={}, helper restored={})", out.from, c_.version,
                  out.updated, out.helper_restored));
  return {out, {}};
}

// The first value says whether a cycle was tried, and it is true even when that cycle failed. A
// busy daemon is left alone and gives false without an error.
std::pair<bool, base::Status> Coordinator::CycleIfStale(const base::Context& ctx, Time started,
                                                        Time changed) {
  if (started == Time{} || changed == Time{})
    return {false, base::Fail("update: stale check needs both times")};
  if (!Stale(started, changed) || !c_.helper || !c_.helper->Registered()) return {false, {}};
  std::lock_guard<std::mutex> l(mu_);
  if (c_.busy) {
    if (std::string why = c_.busy(); !why.empty()) {
      Log("update: the daemon is older than its binary but " + why +
          " is at work; it is left until a quiet start");
      return {false, {}};
    }
  }
  Log("update: the daemon (started " + base::FormatRFC3339(started) + ") is older than its binary (changed " +
      base::FormatRFC3339(changed) + "): cycling the helper");
  // A failed preparation is only logged, because the resume has to run in any case to start again
  // what was stopped. Both calls are the Locked forms, since mu_ is already held here.
  if (auto st = PrepareLocked(ctx); !st) Log("update: stale cycle: " + st.error().Text());
  auto [out, st] = ResumeLocked(ctx);
  if (!st) return {true, base::Fail(st.error().Wrap("update: stale cycle"))};
  return {true, {}};
}

base::Status Runner::BeforeInstall() {
  // Set before the preparation and kept when that fails, so that Aborted can restore after a stop
  // that got only halfway.
  installing_.store(true);
  if (!coord_) return base::Fail("update: no coordinator in this build");
  return coord_->Prepare(Within(base::Context::Background(), prepare_for_));
}

std::pair<Outcome, base::Status> Runner::Aborted(std::string_view reason) {
  // The cycle ended well with an install under way: the relaunched app restores from the marker.
  if (installing_.load() && reason.empty()) return {Outcome{}, {}};
  // Only what this process prepared is restored here. A marker the process before it left is the
  // start's to restore, and only the start tells the person what changed: a check that ends at once
  // after a relaunch must not take it first.
  if (!installing_.exchange(false)) return {Outcome{}, {}};
  if (!coord_) return {Outcome{}, {}};
  // The restore has its own 15 seconds and does not use up the time given to the preparation.
  return coord_->Resume(Within(base::Context::Background(), std::chrono::seconds(15)));
}

}  // namespace quiv::updater
