/*
 * Builds and starts child processes that run inside a bwrap sandbox, where the file system is
 * read-only, the network is cut off and chosen places are hidden. Wrap turns a ChildSpec into a
 * command line: Probe finds out once per process whether bwrap works, and Profile lists the
 * mounts. ResolveWall decides what is hidden, and CheckAllow refuses any allowance that would
 * touch a key place. The order of the mount options carries the meaning, since a later mount
 * covers an earlier one. Spawn then runs a finished command line in a process group of its own,
 * which Kill relies on.
 */
#include "internal/childbox/childbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

extern char** environ;

namespace quiv::childbox {

namespace {

// Bounds the symbolic links ResolveReal follows for one path, so a circle of links ends. The two
// limits below bound how much of a key place LinkWalk searches.
constexpr int kMaxLinks = 40;
constexpr int kMaxEntries = 2000;
constexpr int kMaxDepth = 4;

// Tidies a path by its text alone, without looking at the disk: "/a/./b//../c" becomes "/a/c",
// "/.." becomes "/", and an empty path becomes ".". The comparisons in Inside and Touches need
// this form, with no trailing or doubled slash.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." removes the element before it. At the root it is dropped, and at the start of a
      // relative path it is kept, so "../x" stays as it is.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// An empty side is ignored. An absolute second path is still placed under the first: "/a" and "/b"
// give "/a/b".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(std::string(a) + "/" + std::string(b));
}

// The parent of "/a" is "/", and a name without a slash has the parent ".".
std::string DirName(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}
std::string BaseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// child lies strictly inside parent. Everything lies inside "/".
bool Inside(const std::string& child, const std::string& parent) {
  // The root needs its own case, because its path already ends in the slash that the general test
  // looks for after the parent.
  if (parent == "/") return child.size() > 1 && child.front() == '/';
  // The slash check stops a shared prefix from counting: "/ab" is not inside "/a", while "/a/b"
  // is.
  return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 &&
         child[parent.size()] == '/';
}

// True in both directions, so opening a folder above a key place is caught just like opening one
// below it.
bool Touches(const std::string& a, const std::string& b) { return a == b || Inside(a, b) || Inside(b, a); }

std::vector<std::string> Components(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Finds an executable regular file on PATH and gives an empty string when there is none. Empty
// PATH elements, which a shell reads as the current folder, are skipped.
std::string LookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;
    std::string cand = dir + "/" + name;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
  }
  return "";
}

// Probe and Profile share this list, so the probe tries the very namespaces a real child will get.
// The read-only root comes first because /dev, /proc and every later mount lie on top of it.
const std::vector<std::string>& BaseOptions() {
  static const std::vector<std::string> opts = {"--ro-bind",
                                                "/",
                                                "/",
                                                "--dev",
                                                "/dev",
                                                "--proc",
                                                "/proc",
                                                "--unshare-net",
                                                "--unshare-pid",
                                                "--unshare-ipc",
                                                "--unshare-uts",
                                                "--unshare-cgroup-try",
                                                "--die-with-parent",
                                                "--new-session",
                                                "--cap-drop",
                                                "ALL"};
  return opts;
}

// Runs a program with its three standard streams on /dev/null and waits for it. The result is its
// exit code, or -1 if it could not be started, could not be waited for or was ended by a signal.
// The first argument must be a path, since posix_spawn does not search PATH.
int RunQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int r = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct CheckResult {
  std::string bwrap;  // empty: no sandbox
  std::string why;
};

// Finding bwrap is not enough, since a system can forbid the namespaces it needs, so it is run
// once with a harmless program. The result is kept for the life of the process: a bwrap installed
// later is noticed only after a restart.
const CheckResult& Probe() {
  static std::once_flag once;
  static CheckResult result;
  std::call_once(once, [] {
    std::string bwrap = LookPath("bwrap");
    if (bwrap.empty()) {
      result.why = "bwrap not found";
      return;
    }
    std::string truth = LookPath("true");
    if (truth.empty()) truth = "/bin/true";
    std::vector<std::string> argv = {bwrap};
    for (const auto& o : BaseOptions()) argv.push_back(o);
    argv.push_back("--");
    argv.push_back(truth);
    int code = RunQuiet(argv);
    if (code != 0) {
      result.why = fmt::format("bwrap cannot make its namespaces here (exit {})", code);
      return;
    }
    result.bwrap = bwrap;
  });
  return result;
}

// The first non-empty source wins: the spec, then HOME, then the user database.
std::string HomeOf(const ChildSpec& spec) {
  if (!spec.home.empty()) return spec.home;
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Creates each missing level with access for the owner alone; levels that exist keep their mode.
base::Status MakeDirs(const std::string& dir) {
  std::string p = Clean(dir);
  // A relative path is built up from ".", so "a/b" makes "./a" and then "./a/b".
  std::string cur = p.front() == '/' ? "" : ".";
  for (const auto& c : Components(p)) {
    cur += "/" + c;
    // An existing entry is accepted here even if it is a file; the stat after the loop is what
    // insists on a folder.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::PathError("childbox: mkdir", cur, errno));
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return base::Fail(base::PathError("childbox: stat", p, errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("childbox: mkdir {}: not a directory", p);
  return {};
}

// Walks a key place for symbolic links (to wall their targets) and hard-linked files (which cannot
// be walled by path).
class LinkWalk {
 public:
  explicit LinkWalk(std::function<void(const std::string&)> on_link) : on_link_(std::move(on_link)) {}

  // Visits the entries of a folder and then goes into its subfolders. All names are read and the
  // handle closed before going deeper, so only one folder is open at a time. Sorting makes the
  // walls come out in the same order on each run.
  base::Status Walk(const std::string& folder, int depth) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return base::Fail(base::PathError("open", folder, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before the loop and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return base::Fail(base::PathError("readdirent", folder, err));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string path = folder + "/" + n;
      if (auto st = Visit(path); !st) return st;
      struct stat st {};
      // lstat does not follow links, so a link to a folder is reported by Visit but not entered,
      // and a circle of links cannot trap the walk.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The walk starts at depth 0, so four nested folders below the key place are searched and
        // a fifth makes it fail.
        if (depth > kMaxDepth - 1) return base::Failf("deeper than {} levels", kMaxDepth);
        if (auto s = Walk(path, depth + 1); !s) return s;
      }
    }
    return {};
  }

 private:
  base::Status Visit(const std::string& path) {
    // The count runs across all folders of one walk, not per folder.
    if (++count_ > kMaxEntries) return base::Failf("more than {} entries", kMaxEntries);
    struct stat st {};
    // An entry that vanished after the listing has nothing left to hide and is passed over.
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      on_link_(path);
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      std::fprintf(stderr, "childbox: %s has more than one hard link; a hard link cannot be walled by path\n",
                   path.c_str());
    }
    return {};
  }

  std::function<void(const std::string&)> on_link_;
  int count_ = 0;
};

}  // namespace

// ResolveWall also uses this text as the key for dropping duplicates, so the same path as a file
// and as a folder makes two rules.
std::string Wall::String() const { return literal ? "--ro-bind /dev/null " + path : "--tmpfs " + path; }

std::vector<std::string> KeyPlaces(const std::string& home) {
  if (home.empty()) return {};
  return {Join(home, ".ssh"), Join(home, ".local/share/keyrings")};
}

// Gives the real path even when its end does not exist yet, which realpath alone refuses. If /a
// links to /b and /b/x is missing, "/a/x/y" becomes "/b/x/y". When the links cannot be followed,
// the tidied input comes back.
std::string ResolveReal(const std::string& path) {
  std::string cleaned = Clean(path);
  char buf[PATH_MAX];
  if (::realpath(cleaned.c_str(), buf)) return buf;
  std::string rest = cleaned;
  if (rest.front() != '/') {
    if (!::getcwd(buf, sizeof buf)) return cleaned;
    rest = Join(buf, rest);
  }
  int links = 0;
  for (;;) {
    std::vector<std::string> comps = Components(rest);
    std::string resolved = "/";
    bool restarted = false;
    for (size_t i = 0; i < comps.size(); ++i) {
      std::string cand = Join(resolved, comps[i]);
      struct stat st {};
      // From the first part that cannot be examined on, there are no links to follow, so the rest
      // is appended as written.
      if (::lstat(cand.c_str(), &st) != 0) {
        std::string out = cand;
        for (size_t k = i + 1; k < comps.size(); ++k) out = Join(out, comps[k]);
        return out;
      }
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return cleaned;
        ssize_t n = ::readlink(cand.c_str(), buf, sizeof buf - 1);
        if (n < 0) return cleaned;
        std::string target(buf, static_cast<size_t>(n));
        // A relative target counts from the folder that holds the link, which is what resolved
        // names at this point.
        std::string next = target.front() == '/' ? target : Join(resolved, target);
        for (size_t k = i + 1; k < comps.size(); ++k) next = Join(next, comps[k]);
        // The target may pass through links itself, so resolution starts over from the root with
        // the unread parts appended.
        rest = Clean(next);
        restarted = true;
        break;
      }
      resolved = cand;
    }
    if (!restarted) return resolved;
  }
}

// A path is compared both as written and as it really is, because a link in between would make two
// names for one place look unrelated.
std::vector<std::string> Spellings(const std::string& path) {
  std::string c = Clean(path);
  std::string r = ResolveReal(c);
  if (r == c) return {c};
  return {c, r};
}

// Returns the spellings under which a path may be opened, or kErrProtected if any of them touches
// a key place. For a literal file the file itself must not be a link, though its folder may be
// reached through one: with /l linking to /r, "/l/f" gives "/l/f" and "/r/f".
base::Result<std::vector<std::string>> CheckAllow(const std::string& path, bool literal,
                                                  const std::vector<std::string>& key_places) {
  std::string c = Clean(path);
  std::vector<std::string> allowed;
  if (literal) {
    struct stat st {};
    if (::lstat(c.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return base::Fail(base::Errorf("{}: {} is a symlink", kErrProtected.Text(), c).Mark(kErrProtected));
    allowed.push_back(c);
    std::string real = Join(ResolveReal(DirName(c)), BaseName(c));
    if (real != c) allowed.push_back(real);
  } else {
    allowed = Spellings(c);
  }
  for (const auto& k : key_places)
    for (const auto& K : Spellings(k))
      for (const auto& A : allowed)
        if (Touches(A, K))
          return base::Fail(base::Errorf("{}: {}", kErrProtected.Text(), c).Mark(kErrProtected));
  return allowed;
}

// Collects the places to hide: the given walls, the key places, and whatever the links inside the
// key places point to. Without the last, a key kept elsewhere and linked into .ssh would stay
// readable at its real path.
base::Result<std::vector<Wall>> ResolveWall(const std::vector<std::string>& key_places,
                                            const std::vector<std::string>& walls) {
  std::vector<Wall> out;
  std::set<std::string> rules;
  std::vector<std::string> walled_real;
  auto add = [&](Wall w) {
    if (rules.insert(w.String()).second) out.push_back(std::move(w));
  };
  std::vector<std::string> all = walls;
  all.insert(all.end(), key_places.begin(), key_places.end());
  for (const auto& p : all) {
    if (p.empty()) continue;
    for (auto& s : Spellings(p)) add(Wall{s, false});
    walled_real.push_back(ResolveReal(p));
  }
  for (const auto& k : key_places) {
    if (k.empty()) continue;
    std::string real = ResolveReal(k);
    struct stat st {};
    // A missing key place cannot be searched, but its own rule was already added above.
    if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    LinkWalk walk([&](const std::string& link) {
      std::string target = ResolveReal(link);
      // A target that touches a walled path gets no rule of its own. This also spares a folder
      // that encloses one: a link to the home folder does not empty the whole home.
      bool covered = target == "/";
      for (const auto& w : walled_real) covered = covered || Touches(target, w);
      if (covered) {
        std::fprintf(stderr, "childbox: link %s -> %s needs no wall of its own\n", link.c_str(),
                     target.c_str());
        return;
      }
      struct stat ts {};
      // A file is covered by /dev/null and a folder by an empty tmpfs; a target that does not
      // exist is entered as a folder.
      bool literal = ::stat(target.c_str(), &ts) == 0 && !S_ISDIR(ts.st_mode);
      add(Wall{target, literal});
    });
    // A search that was cut short could have missed a link, so the whole profile fails and no
    // child starts with an incomplete set of walls.
    if (auto r = walk.Walk(real, 0); !r)
      return base::Fail(base::Errorf("{}: {} could not be searched completely: {}", kErrIncomplete.Text(), k,
                                     r.error().Text())
                            .Mark(kErrIncomplete));
  }
  return out;
}

// Lists the bwrap options in a fixed order: the base, the walls, the allowances, and last the
// switch to read-only. Moving an allowance before the walls would hide it again.
base::Result<std::vector<std::string>> Profile(const ChildSpec& spec) {
  std::vector<std::string> keys = KeyPlaces(HomeOf(spec));
  std::vector<std::string> socket_allowed;
  if (!spec.socket_dir.empty()) {
    auto a = CheckAllow(spec.socket_dir, false, keys);
    if (!a) return base::Fail(a.error());
    socket_allowed = *a;
  }
  std::vector<std::string> opts = BaseOptions();
  std::vector<std::string> walls = spec.extra_walls;
  // The daemon's own folder is walled off like the extra walls.
  walls.push_back(spec.dir);
  auto resolved = ResolveWall(keys, walls);
  if (!resolved) return base::Fail(resolved.error());

  // bwrap mounts at a path as it resolves inside the sandbox, so each wall is mounted once at its real
  // path; what does not exist has nothing to hide.
  struct Mount {
    std::string real;
    bool dir = false;
  };
  std::vector<Mount> walled;
  std::set<std::string> mounted;
  // Folders that hold other programs' Unix sockets (the buses, agents, the display server, the
  // daemon's own socket under the runtime folder) are emptied: a socket on a read-only mount can
  // still be connected to, and no network namespace stops that.
  for (const char* shared : {"/tmp", "/var/tmp", "/run"}) {
    std::string real = ResolveReal(shared);
    struct stat st {};
    // Recording the real path drops doubles, for example when /var/tmp is a link to /tmp.
    if (real == "/" || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !mounted.insert(real).second)
      continue;
    walled.push_back({real, true});
  }
  for (const auto& w : *resolved) {
    std::string real = ResolveReal(w.path);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !mounted.insert(real).second) continue;
    walled.push_back({real, S_ISDIR(st.st_mode)});
  }
  // A wall inside a walled folder is already hidden by that folder's empty tmpfs. Mounted as well,
  // it would be covered when the outer one comes later (a cache folder inside the config folder),
  // and bwrap could then not find it to make it read-only: only the outermost walls are mounted.
  std::vector<std::string> tmpfs;
  for (const auto& m : walled) {
    // A mount does not cover itself, because Inside is strict, and only folders can cover others.
    bool covered = std::any_of(walled.begin(), walled.end(),
                               [&](const Mount& o) { return o.dir && Inside(m.real, o.real); });
    if (covered) continue;
    if (m.dir) {
      opts.insert(opts.end(), {"--tmpfs", m.real});
      tmpfs.push_back(m.real);
    } else {
      opts.insert(opts.end(), {"--ro-bind", "/dev/null", m.real});
    }
  }
  // The allowances come after the walls: a later mount covers an earlier one.
  std::set<std::string> bound;
  for (const auto& s : socket_allowed) {
    std::string real = ResolveReal(s);
    // This is the only writable bind. The read binds use the "try" form, which skips a missing
    // source, while a missing socket folder makes bwrap fail.
    if (bound.insert(real).second) opts.insert(opts.end(), {"--bind", real, real});
  }
  for (const auto& d : spec.read_dirs) {
    auto a = CheckAllow(d, false, keys);
    if (!a) return base::Fail(a.error());
    for (const auto& s : *a) {
      std::string real = ResolveReal(s);
      if (bound.insert(real).second) opts.insert(opts.end(), {"--ro-bind-try", real, real});
    }
  }
  // The files the child reads, and its own program where it really is: a program under a walled
  // folder (a build tree or an unpacked copy under /tmp) would otherwise not be there to start.
  std::vector<std::string> files = spec.read_files;
  // The program is resolved first because CheckAllow refuses a literal path that is a link, and
  // many installed programs are reached through one.
  files.push_back(ResolveReal(spec.bin));
  for (const auto& f : files) {
    auto a = CheckAllow(f, true, keys);
    if (!a) return base::Fail(a.error());
    for (const auto& s : *a) {
      std::string real = ResolveReal(s);
      if (bound.insert(real).second) opts.insert(opts.end(), {"--ro-bind-try", real, real});
    }
  }
  // Last, the walls' tmpfs become read-only too, after the allowances made their mount points.
  for (const auto& t : tmpfs) opts.insert(opts.end(), {"--remount-ro", t});
  return opts;
}

base::Status Check() {
  if (Probe().bwrap.empty()) return base::Fail(kErrNoSandbox);
  return {};
}

// Returns the command to run and the mode it runs in. An unsandboxed child gets its plain command
// before any sandbox check or folder creation; otherwise a missing sandbox is an error, never a
// silent fall back to running without one.
base::Result<Wrapped> Wrap(const ChildSpec& spec) {
  if (spec.bin.empty()) return base::Fail("childbox: no binary");
  std::vector<std::string> cmd = {spec.bin};
  cmd.insert(cmd.end(), spec.args.begin(), spec.args.end());
  if (spec.unsandboxed) return Wrapped{cmd, kModeNone};
  // Dir is walled, and allowing the same folder for the socket would lay it open again. Both are
  // tidied first, so "/a/b/" and "/a/b" count as equal.
  if (!spec.socket_dir.empty() && !spec.dir.empty() && Clean(spec.socket_dir) == Clean(spec.dir))
    return base::Fail("childbox: SocketDir must not be the daemon's own Dir");
  const CheckResult& probe = Probe();
  if (probe.bwrap.empty()) return base::Fail(kErrNoSandbox);
  if (spec.dir.empty()) return base::Fail("childbox: Dir is required for a sandboxed child");
  // The folder must exist before Profile runs, since Profile mounts nothing over a path that does
  // not exist.
  if (auto st = MakeDirs(spec.dir); !st) return base::Fail(st.error());
  auto opts = Profile(spec);
  if (!opts) return base::Fail(opts.error());
  Wrapped w;
  w.mode = kModeBwrap;
  w.argv.push_back(probe.bwrap);
  w.argv.insert(w.argv.end(), opts->begin(), opts->end());
  // Ends bwrap's own options, so arguments of the child that begin with a dash are not read as
  // bwrap's.
  w.argv.push_back("--");
  w.argv.insert(w.argv.end(), cmd.begin(), cmd.end());
  return w;
}

// Starts the program with the given descriptors as its standard streams and returns without
// waiting, so the caller has to reap the pid. A null env passes on this process's environment,
// while an empty list gives the child an empty one.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, int in, int out, int err,
                          const std::vector<std::string>* env) {
  if (argv.empty() || argv[0].empty()) return base::Fail("childbox: no binary");
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> e;
  if (env != nullptr) {
    for (const auto& s : *env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  // Ignored signals and the signal mask survive an exec. Resetting both keeps the child from
  // inheriting, say, an ignored SIGPIPE.
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group numbered like the child's pid, so Kill can reach its descendants in
  // that group through the negative pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  // File actions run in order, so this closes everything from 3 up only after the three streams
  // have been copied into place.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int r = ::posix_spawn(&pid, a[0], &fa, &attr, a.data(), env != nullptr ? e.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return base::Failf("childbox: start {}: {}", argv[0], base::ErrnoText(r));
  return pid;
}

void Kill(pid_t pid) {
  // For kill, 0 means the caller's own group and -1 nearly every process, so such values must not
  // get through.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Creates the file and refuses if anything already has that name, even a dangling link. The mode
// is narrowed by the umask. A failed write removes the partial file.
base::Status WriteNew(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::PathError("childbox: open", path, errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close and unlink may change errno, so the cause is kept first.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(base::PathError("childbox: write", path, e));
    }
    // A write may take only part of the bytes, so the loop goes on from where it stopped.
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::Fail(base::PathError("childbox: close", path, errno));
  return {};
}

}  // namespace quiv::childbox
