// The safe git runner: one shadow git folder per read, a closed environment, fixed arguments, a deadline
// that kills git's process group, and a minute's memory of folders that were slow or unreadable.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "internal/base/random.h"
#include "internal/workbench/gitsafe.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/proc.h"
#include "internal/workbench/text.h"

namespace quiv::workbench {
namespace {

using base::Fail;
using Deadline = std::chrono::steady_clock::time_point;

// Runs git for one read against a temporary shadow folder that stands in for the repository's
// common folder. GitRunner::Git first consults its memory of failures, then ReadOnce locates the
// repository, checks config and attributes, builds the shadow and hands over to RunShadowed. All
// steps of a read share one end time. The memory, the attribute verdicts with the folder lists,
// and the work folder are guarded by mem_mu_, attr_mu_ and dir_mu_. ExcludeLine stands apart: it
// appends to the repository's own exclude file and starts no git.
constexpr std::size_t kSmallFile = 4096;
constexpr std::size_t kSettingsFile = 1u << 20;
constexpr std::uint64_t kIndexLimit = 512ull << 20;
constexpr std::size_t kFailureCap = 256;
constexpr std::size_t kVerdictCap = 64;
constexpr auto kRemember = std::chrono::seconds(60);
// Reads of one work tree that follow each other within a second share one attribute verdict.
constexpr auto kVerdictFresh = std::chrono::seconds(1);
constexpr const char* kFixedPath = "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";

// "outer: inner", recognisable as both.
base::Error Wrapped(const base::Error& outer, const base::Error& inner) {
  return base::Error(outer.Text() + ": " + GitErrSentence(inner)).Mark(outer).Mark(inner);
}

// Keeps the kErrNotPlainFile mark under the refusal, because Git looks for that mark when it
// decides what to remember.
base::Error SettingErr(const base::Error& e) {
  return e.Is(kErrNotPlainFile) ? Wrapped(kErrRunsProgram, kErrNotPlainFile) : e;
}

// Gives the key under which Git and Forget keep a folder, so both must go through here. Links are
// not resolved; an empty result means there is no usable path.
std::string Abs(const std::string& dir) {
  if (dir.empty()) return {};
  if (dir[0] == '/') return CleanPath(dir);
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return {};
  return CleanPath(std::string(buf) + "/" + dir);
}

std::string Parent(const std::string& p) {
  size_t s = p.rfind('/');
  // The parent of "/a" and of "/" is "/", which gives LocateGit's climb its end.
  if (s == std::string::npos || s == 0) return "/";
  return p.substr(0, s);
}

std::string Base(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

std::string ResolveIn(const std::string& base, std::string_view p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  return CleanPath(base + "/" + std::string(p));
}

std::string FirstLine(std::string_view s) { return Trim(s.substr(0, s.find('\n'))); }

bool SamePath(const std::string& a, const std::string& b) {
  // Comparing the text comes first and needs no disk. Only differing spellings, such as one path
  // through a linked folder, go to realpath, which fails if either path does not exist.
  if (CleanPath(a) == CleanPath(b)) return true;
  char ra[PATH_MAX], rb[PATH_MAX];
  if (!realpath(a.c_str(), ra) || !realpath(b.c_str(), rb)) return false;
  return std::string_view(ra) == std::string_view(rb);
}

// Whether path is a directory; absent is "no" without error, another failure is kErrNotPlainFile.
base::Result<bool> StatDir(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (rc != 0) {
    // ENOTDIR means an earlier part of the path is a file, so the folder cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(kErrNotPlainFile);
  }
  return S_ISDIR(st.st_mode);
}

bool LooksLikeGitDir(const std::string& dir) {
  struct stat st;
  return stat((dir + "/HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool LooksLikeGitDirWithObjects(const std::string& dir) {
  if (!LooksLikeGitDir(dir)) return false;
  auto d = StatDir(dir + "/objects", true);
  return d && *d;
}

// Accepts a .git file only for a linked worktree whose two sides name each other. If /w/.git says
// gitdir: /r/.git/worktrees/w, then cand is that folder and common is /r/.git; commondir in cand
// must lead to common, and its gitdir file back to /w/.git.
base::Result<GitLayout> LocateLinked(const std::string& holder, const std::string& dotgit) {
  auto text = ReadData(dotgit, kSmallFile);
  if (!text) {
    if (text.error().Is(kErrNotPlainFile)) return Fail(Wrapped(kErrNotGitFolder, kErrNotPlainFile));
    return Fail(kErrNotGitFolder);
  }
  std::string line = FirstLine(*text);
  if (line.rfind("gitdir:", 0) != 0) return Fail(kErrNotGitFolder);
  std::string cand = ResolveIn(holder, Trim(line.substr(7)));
  std::string parent = Parent(cand);
  // A submodule's .git file points below "modules" instead, so it ends here.
  if (Base(parent) != "worktrees") return Fail(kErrNotGitFolder);
  std::string common = Parent(parent);
  for (auto [file, want] : {std::pair<const char*, std::string>{"commondir", common}, {"gitdir", dotgit}}) {
    auto t = ReadData(cand + "/" + file, kSmallFile);
    if (!t) {
      if (t.error().Is(kErrNotPlainFile)) return Fail(Wrapped(kErrNotGitFolder, kErrNotPlainFile));
      return Fail(kErrNotGitFolder);
    }
    if (!SamePath(ResolveIn(cand, FirstLine(*t)), want)) return Fail(kErrNotGitFolder);
  }
  if (!LooksLikeGitDir(cand) || !LooksLikeGitDirWithObjects(common)) return Fail(kErrNotGitFolder);
  return GitLayout{holder, cand, common};
}

// O_EXCL makes an existing file or link at path an error, so nothing already there is overwritten.
base::Status WriteNew(const std::string& path, std::string_view data) {
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(base::PathError("open", path, errno));
  if (!base::WriteAll(fd.get(), data)) return Fail(base::PathError("write", path, errno));
  // Closed by hand to see a late write error; release keeps UniqueFd from closing the descriptor a
  // second time.
  if (close(fd.release()) != 0) return Fail(base::PathError("close", path, errno));
  return {};
}

base::Status CopyIndex(const std::string& from, const std::string& to, std::string* identity) {
  auto src = OpenRegular(from);
  if (!src) {
    // A repository without an index is fine: nothing is copied, and identity stays empty, which
    // turns off the folder list cache in CheckTreeAttributes.
    if (src.error().Is(base::kErrNotExist)) return {};
    return Fail(src.error());
  }
  struct stat st;
  if (fstat(src->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kIndexLimit) {
    return Fail(kErrNotPlainFile);
  }
  base::UniqueFd dst(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst) return Fail(kErrNotPlainFile);
  std::uint64_t copied = 0;
  for (;;) {
    // One byte past the limit tells a file that grew since fstat.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(1u << 30, kIndexLimit + 1 - copied));
    // With null offsets both descriptors advance their own positions, so if this call stops being
    // supported midway, sendfile goes on from the same place.
    ssize_t n = copy_file_range(src->get(), nullptr, dst.get(), nullptr, want, 0);
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      n = sendfile(dst.get(), src->get(), nullptr, want);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(kErrNotPlainFile);
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Also keeps the size computed for the next round from wrapping: while copied is at most the
    // limit, limit + 1 - copied is at least 1.
    if (copied > kIndexLimit) return Fail(kErrNotPlainFile);
  }
  // git compares file times with the index's own to tell racily clean entries; keep the source's.
  timespec times[2] = {st.st_mtim, st.st_mtim};
  // Must follow the last write, which would set a new modification time again.
  if (futimens(dst.get(), times) != 0) return Fail(kErrNotPlainFile);
  if (close(dst.release()) != 0) return Fail(kErrNotPlainFile);
  // git replaces its index by a rename, never in place: a new file, or a new time, is a new index.
  *identity =
      fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return {};
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // remove_all deletes links without following them, so the repository's objects and refs behind
  // the shadow's links stay. Errors are dropped.
  std::filesystem::remove_all(path, ec);
}

// A shadow folder for one read; removed when it goes out of scope.
struct Shadow {
  // Empty until mkdtemp has succeeded, and then the destructor has nothing to remove.
  std::string path;
  Shadow() = default;
  // Not copyable, as a second owner would remove the folder while the first still uses it.
  Shadow(const Shadow&) = delete;
  Shadow& operator=(const Shadow&) = delete;
  ~Shadow() {
    if (!path.empty()) RemoveTree(path);
  }
};

base::Status MakeShadow(const std::string& work, const GitLayout& lay, const std::vector<std::string>& plan,
                        Shadow& sh, std::string* index_id) {
  // The "s-" prefix is what SetWorkDir looks for when it sweeps leftovers; change both together.
  std::string tmpl = work + "/s-XXXXXX";
  if (!mkdtemp(tmpl.data())) return Fail(base::PathError("mkdir", tmpl, errno));
  // Set before the remaining steps, so a failure in any of them still gets the folder removed by
  // the caller's Shadow.
  sh.path = tmpl;
  if (chmod(sh.path.c_str(), 0700) != 0) return Fail(base::PathError("chmod", sh.path, errno));
  std::string cfg;
  for (const auto& l : plan) cfg += l + "\n";
  if (auto st = WriteNew(sh.path + "/config", cfg); !st) return st;
  auto link = [&](const std::string& name) -> base::Status {
    std::string to = lay.common + "/" + name, at = sh.path + "/" + name;
    while (symlink(to.c_str(), at.c_str()) != 0) {
      if (errno != EINTR) return Fail(base::PathError("symlink", at, errno));
    }
    return {};
  };
  // Linked without looking: packed-refs is often absent, and a dangling link then reads like a
  // missing file.
  for (const char* name : {"objects", "refs", "packed-refs"}) {
    if (auto st = link(name); !st) return st;
  }
  for (const char* name : {"reftable", "shallow"}) {
    struct stat st;
    // These two are linked only if the repository has them.
    if (lstat((lay.common + "/" + name).c_str(), &st) == 0) {
      if (auto s = link(name); !s) return s;
    }
  }
  // Does not follow links, so an info that is itself a link counts as no folder and its exclude
  // file is left out.
  auto info = StatDir(lay.common + "/info", false);
  if (!info) return Fail(info.error());
  if (*info) {
    // Copied, not linked, so git reads the same bytes that passed the checks on file type and
    // size.
    auto ex = ReadData(lay.common + "/info/exclude", kSettingsFile);
    if (ex) {
      if (mkdir((sh.path + "/info").c_str(), 0700) != 0)
        return Fail(base::PathError("mkdir", sh.path, errno));
      if (auto st = WriteNew(sh.path + "/info/exclude", *ex); !st) return st;
    } else if (!ex.error().Is(base::kErrNotExist)) {
      return Fail(ex.error());
    }
  }
  return CopyIndex(lay.gitdir + "/index", sh.path + "/index", index_id);
}

// Three words that make "diff" a summary, bounded like any other read.
bool FullDiff(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "diff") return false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--stat" || a == "--quiet" || a == "--numstat" || a == "--name-only" || a == "--shortstat" ||
        a == "--name-status")
      return false;
  }
  return true;
}

bool PlainRelative(std::string_view p);

// Every folder that holds a tracked path, the top ("") included, from "ls-files -z" output.
std::vector<std::string> TrackedFolders(std::string_view all) {
  // The top folder is in the set from the start, even for an empty listing.
  std::unordered_set<std::string> folders = {""};
  std::string_view last;  // the index is sorted: files of one folder come together
  // memchr and memrchr: this loop sees every tracked path of the repository.
  const char* at = all.data();
  const char* stop = all.data() + all.size();
  while (at < stop) {
    const char* z = static_cast<const char*>(memchr(at, '\0', static_cast<size_t>(stop - at)));
    if (!z) z = stop;
    // The last slash within this one path: for a/b/c.txt the parent is a/b. Without a slash the
    // file lies at the top, which is already listed.
    const char* cut = static_cast<const char*>(memrchr(at, '/', static_cast<size_t>(z - at)));
    std::string_view parent(at, cut ? static_cast<size_t>(cut - at) : 0);
    at = z + 1;
    if (!cut) continue;
    if (parent.size() == last.size() && memcmp(parent.data(), last.data(), last.size()) == 0) continue;
    last = parent;
    if (!PlainRelative(parent)) continue;
    // Adds the folder and then its ancestors: a/b/c, a/b, a. Meeting a known one ends the walk,
    // because its own ancestors were added along with it.
    for (size_t s = parent.size(); s != std::string_view::npos && s > 0; s = parent.rfind('/', s - 1)) {
      if (!folders.emplace(parent.substr(0, s)).second) break;
    }
  }
  return {folders.begin(), folders.end()};
}

// A tracked path from the index names folders below the top only: no empty, "." or ".." element.
bool PlainRelative(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  size_t i = 0;
  // Running up to and including the size makes a trailing slash count: "a/" has an empty last
  // element and is refused.
  while (i <= p.size()) {
    size_t s = p.find('/', i);
    if (s == std::string_view::npos) s = p.size();
    std::string_view el = p.substr(i, s - i);
    if (el.empty() || el == "." || el == "..") return false;
    i = s + 1;
  }
  return true;
}

// Guards the map of locks, not the exclude files; it is held just long enough to find or add an
// entry.
std::mutex excl_mu;
std::unordered_map<std::string, std::shared_ptr<std::mutex>>& ExcludeLocks() {
  // Allocated once and not freed, so a thread still running at process exit finds it intact.
  static auto* m = new std::unordered_map<std::string, std::shared_ptr<std::mutex>>();
  return *m;
}

}  // namespace

std::vector<std::string> GitSafeArgs() { return {std::begin(kGitSafeArgs), std::end(kGitSafeArgs)}; }

base::Result<base::UniqueFd> OpenRegular(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last path element, though not in the folders above it.
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open until the type check below.
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Fail(base::kErrNotExist);
    return Fail(kErrNotPlainFile);
  }
  struct stat st;
  // Checks the open descriptor, not the path, so the file examined is the file that gets read even
  // if the path is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kErrNotPlainFile);
  return fd;
}

// Returns the whole file or an error, not a cut text: exactly limit bytes pass, one more fails.
// The size is counted while reading, so a file that grows is caught too.
base::Result<std::string> ReadData(const std::string& path, std::size_t limit) {
  auto fd = OpenRegular(path);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(kErrNotPlainFile);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(kErrNotPlainFile);
  }
  return out;
}

// Climbs from dir to the root, and the nearest .git decides: if it is unusable the search fails
// instead of going on to a repository further up.
base::Result<GitLayout> LocateGit(const std::string& dir) {
  std::string p = dir;
  for (;;) {
    std::string dotgit = p == "/" ? "/.git" : p + "/.git";
    struct stat st;
    if (lstat(dotgit.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        struct stat cd;
        // A commondir file would send git to another common folder than this one, so a plain .git
        // folder holding one is refused.
        if (lstat((dotgit + "/commondir").c_str(), &cd) == 0 || !LooksLikeGitDirWithObjects(dotgit)) {
          return Fail(kErrNotGitFolder);
        }
        return GitLayout{p, dotgit, dotgit};
      }
      if (S_ISREG(st.st_mode)) return LocateLinked(p, dotgit);
      // lstat does not follow links, so a linked .git is neither folder nor file and ends here.
      return Fail(kErrNotGitFolder);
    }
    if (p == "/") return Fail(kErrNotGitFolder);
    p = Parent(p);
  }
}

std::vector<std::string> GitEnvFor(const GitLayout& lay, const std::string& shadow, const std::string& home) {
  // GIT_DIR stays the real folder, so HEAD is the worktree's own, while GIT_COMMON_DIR points to
  // the shadow, from which git takes its config, objects and refs. The index is the shadow's copy.
  // PATH is the fixed one; the caller's search path serves only to find git itself.
  return {"GIT_DIR=" + lay.gitdir,
          "GIT_COMMON_DIR=" + shadow,
          "GIT_WORK_TREE=" + lay.top,
          "GIT_INDEX_FILE=" + shadow + "/index",
          "GIT_CONFIG_NOSYSTEM=1",
          "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_NO_LAZY_FETCH=1",
          "GIT_OPTIONAL_LOCKS=0",
          "GIT_TERMINAL_PROMPT=0",
          "GIT_ALLOW_PROTOCOL=",
          std::string("PATH=") + kFixedPath,
          "HOME=" + home,
          "LC_ALL=C"};
}

GitRunner::GitRunner(GitRunnerConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  // Zero stands for the default of 32 MiB, 33554432 bytes.
  if (cfg_.max_out == 0) cfg_.max_out = 32u << 20;
  dir_ = cfg_.work_dir;
}

base::Time GitRunner::Now() { return cfg_.clock->Now(); }

std::string GitRunner::WorkDir() {
  std::lock_guard<std::mutex> l(dir_mu_);
  if (!dir_.empty()) return dir_;
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The user id in the name gives users who share /tmp separate
  // folders.
  std::string base = tmp && *tmp ? tmp : "/tmp";
  return base + "/quivlets-gitsafe-" + std::to_string(geteuid());
}

base::Result<std::string> GitRunner::SafeBase() {
  // Must come before the lock below: WorkDir takes dir_mu_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  std::string dir = WorkDir();
  std::lock_guard<std::mutex> l(dir_mu_);
  std::error_code ec;
  bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(base::PathError("mkdir", dir, ec.value()));
  if (made) chmod(dir.c_str(), 0700);  // made under the umask; one that was there is checked below
  struct stat st;
  // lstat, so a link placed at this path is seen as a link and refused.
  if (lstat(dir.c_str(), &st) != 0) return Fail(base::PathError("lstat", dir, errno));
  // No permission for group or others may be set: 0700 passes, 0750 leaves 050 and fails.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0)
    return Fail("git: the daemon's work folder is not private");
  if (st.st_uid != geteuid()) return Fail("git: the daemon's work folder is not ours");
  std::string home = dir + "/home";
  if (mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return Fail(base::PathError("mkdir", home, errno));
  return dir;
}

// Sets the folder, then removes shadows left behind by a process that ended before its destructors
// ran. The sweep does not tell a leftover from a shadow in use, so call it before the first read.
// The lock ends before SafeBase, which takes it again.
void GitRunner::SetWorkDir(const std::string& dir) {
  {
    std::lock_guard<std::mutex> l(dir_mu_);
    dir_ = dir;
  }
  auto base = SafeBase();
  if (!base) return;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(*base, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind("s-", 0) == 0) RemoveTree(it->path().string());
  }
}

void GitRunner::Forget(const std::string& dir) {
  std::string abs = Abs(dir);
  if (abs.empty()) return;
  std::lock_guard<std::mutex> l(mem_mu_);
  // Lets the next read of this folder try at once instead of waiting out the minute.
  failures_.erase(abs);
}

std::size_t GitRunner::RememberedCount() {
  std::lock_guard<std::mutex> l(mem_mu_);
  return failures_.size();
}

base::Result<std::string> GitRunner::Git(const std::string& dir, const std::vector<std::string>& args) {
  std::string abs = Abs(dir);
  if (abs.empty()) return Fail(kErrNotGitFolder);
  {
    std::lock_guard<std::mutex> l(mem_mu_);
    auto it = failures_.find(abs);
    if (it != failures_.end()) {
      // Answers with the remembered error without touching the disk or starting git.
      if (Now() < it->second.until) return Fail(it->second.err);
      failures_.erase(it);
    }
  }
  auto limit = FullDiff(args) ? cfg_.diff_deadline : cfg_.deadline;
  // Runs without mem_mu_, so a slow folder does not hold up reads of others.
  auto res = ReadOnce(std::chrono::steady_clock::now() + limit, abs, args);
  // Other errors are not remembered, so the next call tries afresh. The memory goes by folder, not
  // by command: a diff that ran out of time also makes status fail for the next 60 seconds.
  if (!res && (res.error().Is(kErrTooSlow) || res.error().Is(kErrNotPlainFile))) {
    std::lock_guard<std::mutex> l(mem_mu_);
    // Checked before the insert, so the map can reach 257 entries and then starts over empty.
    if (failures_.size() > kFailureCap) failures_.clear();
    failures_.insert_or_assign(abs, Memory{Now() + kRemember, res.error()});
  }
  return res;
}

base::Result<std::string> GitRunner::ReadOnce(Deadline end, const std::string& dir,
                                              std::vector<std::string> args) {
  auto lay = LocateGit(dir);
  if (!lay) return Fail(lay.error());
  std::string cfg;
  if (auto t = ReadData(lay->common + "/config", kSettingsFile)) {
    cfg = std::move(*t);
  } else if (!t.error().Is(base::kErrNotExist)) {
    return Fail(SettingErr(t.error()));
  }
  auto plan = PlanShadow(cfg);
  // A missing config file leaves cfg empty, which still gives a plan with the default [core]
  // lines.
  if (!plan) return Fail(plan.error());
  if (auto t = ReadData(lay->common + "/info/attributes", kSettingsFile)) {
    if (AttrAssignsFilter(*t)) return Fail(kErrRunsProgram);
  } else if (!t.error().Is(base::kErrNotExist)) {
    return Fail(SettingErr(t.error()));
  }
  if (std::chrono::steady_clock::now() >= end) return Fail(kErrTooSlow);
  auto work = SafeBase();
  if (!work) return Fail(kErrGitFailed);
  // Lives until this function returns, so the folder is still there for both git runs below.
  Shadow sh;
  std::string index_id;
  if (auto st = MakeShadow(*work, *lay, *plan, sh, &index_id); !st) {
    // A file that is not plain keeps its mark and is remembered by Git; any other trouble with the
    // shadow becomes a general failure and is not.
    return Fail(st.error().Is(kErrNotPlainFile) ? Wrapped(kErrRunsProgram, kErrNotPlainFile) : kErrGitFailed);
  }
  auto env = GitEnvFor(*lay, sh.path, *work + "/home");
  // Comes after the shadow is built, because it may need to run git ls-files with the same
  // environment.
  if (auto st = CheckTreeAttributes(end, *lay, env, index_id); !st) return Fail(st.error());
  if (!args.empty() && (args[0] == "diff" || args[0] == "status")) {
    // Placed right after the command, which also guarantees the two elements the next insert
    // relies on: diff --stat ends up as diff --ignore-submodules=all --no-ext-diff --stat. Git
    // then does not look into submodules, which have configs of their own.
    args.insert(args.begin() + 1, "--ignore-submodules=all");
  }
  // git 2.39 takes the empty diff.external of the fixed arguments for a program named "" and fails
  // every plain diff; no external diff can reach a read anyway (neither config nor environment
  // carries one), so diff is told not to look.
  if (!args.empty() && args[0] == "diff") args.insert(args.begin() + 2, "--no-ext-diff");
  return RunShadowed(end, dir, env, args);
}

base::Result<std::string> GitRunner::RunShadowed(Deadline end, const std::string& dir,
                                                 const std::vector<std::string>& env,
                                                 const std::vector<std::string>& args) {
  // Git gets what is left of the read's shared time, not a fresh allowance.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Fail(kErrTooSlow);
  std::string path;
  if (cfg_.search_path) {
    path = cfg_.search_path();
  } else if (const char* p = getenv("PATH")) {
    path = p;
  }
  std::string git = FindOnPath(path, "git");
  if (git.empty()) return Fail(kErrGitFailed.Wrap("workbench: git not found on the search path"));
  ProcSpec spec;
  spec.argv = {git};
  // The fixed arguments go before the command, where git expects its global options.
  for (auto a : kGitSafeArgs) spec.argv.emplace_back(a);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env;
  spec.dir = dir;
  auto res = Run(spec, left, base::Context(), cfg_.max_out, /*kill_over=*/true);
  if (!res) return Fail(base::Error("workbench: git: " + res.error().Text()));
  // Tested before the timeout, so a run with both flags set counts as too large, which Git does
  // not remember, unlike too slow.
  if (res->overflow) return Fail(kErrTooLarge);
  if (res->timed_out) return Fail(kErrTooSlow);
  if (!res->Ok()) {
    std::string first = args.empty() ? std::string("git") : "git " + args[0];
    return Fail(base::Error("workbench: " + first + ": " + res->Describe()));
  }
  return std::move(res->out);
}

base::Status GitRunner::CheckTreeAttributes(Deadline end, const GitLayout& lay,
                                            const std::vector<std::string>& env,
                                            const std::string& index_id) {
  // Paths cannot contain NUL, so two different pairs cannot give the same key.
  std::string key = lay.gitdir + '\0' + lay.top;
  {
    std::lock_guard<std::mutex> l(attr_mu_);
    auto it = verdicts_.find(key);
    // A fresh verdict answers for both outcomes, refusal included.
    if (it != verdicts_.end() && Now() - it->second.at < kVerdictFresh) {
      if (it->second.refused) return Fail(kErrRunsProgram);
      return {};
    }
  }
  // The folders that may hold attribute files follow from the index alone; they are listed again
  // only when the index is another one. Every verdict still reads the attribute files as they are.
  std::shared_ptr<const std::vector<std::string>> folders;
  {
    std::lock_guard<std::mutex> l(attr_mu_);
    auto it = folder_lists_.find(key);
    // An empty index_id means there was no index to identify, so it matches no stored list. The
    // list is shared and const: it can be walked after the lock is gone, even if another thread
    // replaces the map entry.
    if (!index_id.empty() && it != folder_lists_.end() && it->second.first == index_id)
      folders = it->second.second;
  }
  if (!folders) {
    auto listed = RunShadowed(end, lay.top, env, {"ls-files", "-z", "--cached"});
    if (!listed && listed.error().Is(kErrTooSlow)) return Fail(listed.error());
    if (listed) {
      auto made = std::make_shared<std::vector<std::string>>(TrackedFolders(*listed));
      folders = made;
      if (!index_id.empty()) {
        std::lock_guard<std::mutex> l(attr_mu_);
        if (folder_lists_.size() > kVerdictCap) folder_lists_.clear();
        folder_lists_.insert_or_assign(key, std::make_pair(index_id, folders));
      }
    }
  }
  bool refused = false;
  if (folders) {
    for (const auto& f : *folders) {
      // Checked per folder, since a big repository may have very many of them.
      if (std::chrono::steady_clock::now() >= end) return Fail(kErrTooSlow);
      std::string at = f.empty() ? lay.top + "/.gitattributes" : lay.top + "/" + f + "/.gitattributes";
      struct stat st;
      if (lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      auto t = ReadData(at, kSettingsFile);
      if (!t) {
        // The file may vanish between lstat and the read; that is the same as not having one.
        if (t.error().Is(base::kErrNotExist)) continue;
        return Fail(SettingErr(t.error()));
      }
      if (AttrAssignsFilter(*t)) {
        refused = true;
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> l(attr_mu_);
    if (verdicts_.size() > kVerdictCap) verdicts_.clear();
    // Only a finished check gets here; running out of time or failing to read a file returns
    // earlier and leaves no verdict.
    verdicts_.insert_or_assign(key, Verdict{Now(), refused});
  }
  if (refused) return Fail(kErrRunsProgram);
  return {};
}

// Adds the pattern to the repository's info/exclude unless it is already there. It reports
// nothing: whatever goes wrong, it returns without a word.
void GitRunner::ExcludeLine(const std::string& dir, const std::string& comment, const std::string& pattern) {
  std::string abs = Abs(dir);
  if (abs.empty()) return;
  auto lay = LocateGit(abs);
  if (!lay) return;
  std::string info = lay->common + "/info";
  auto d = StatDir(info, false);
  if (!d) return;
  if (!*d) {
    struct stat st;
    // StatDir says "no" both for a missing info and for one that is no folder; only the missing
    // one may be created.
    if (lstat(info.c_str(), &st) == 0) return;
    if (mkdir(info.c_str(), 0755) != 0 && errno != EEXIST) return;
    // EEXIST was let through above, so what another process created there meanwhile must be looked
    // at again.
    auto again = StatDir(info, false);
    if (!again || !*again) return;
  }
  std::string file = info + "/exclude";
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard<std::mutex> l(excl_mu);
    auto& slot = ExcludeLocks()[file];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  // Held from reading to appending, so two threads with the same pattern cannot both find it
  // missing and add it twice.
  std::lock_guard<std::mutex> l(*mu);
  auto cur = ReadData(file, kSettingsFile);
  if (cur) {
    if (cur->find(pattern + "\n") != std::string::npos) return;
  } else if (!cur.error().Is(base::kErrNotExist)) {
    return;
  }
  base::UniqueFd fd(
      open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd) return;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The leading newline ends a last line that lacks one, which would otherwise run into the
  // comment; elsewhere it just leaves an empty line.
  base::WriteAll(fd.get(), "\n" + comment + "\n" + pattern + "\n");
}

GitRunner& DefaultGitRunner() {
  // Created at first use and not destroyed, so reads still running at exit keep a valid runner.
  static auto* r = new GitRunner(GitRunnerConfig{});
  return *r;
}

base::Result<std::string> DefaultGit(const std::string& dir, const std::vector<std::string>& args) {
  return DefaultGitRunner().Git(dir, args);
}
void SetGitWorkDir(const std::string& dir) { DefaultGitRunner().SetWorkDir(dir); }
void ForgetGitFolder(const std::string& dir) { DefaultGitRunner().Forget(dir); }
void ExcludeLine(const std::string& dir, const std::string& comment, const std::string& pattern) {
  DefaultGitRunner().ExcludeLine(dir, comment, pattern);
}

base::Result<bool> GitClean(const std::string& dir) {
  auto out = DefaultGit(dir, {"status", "--porcelain"});
  if (!out) return Fail(out.error());
  // Porcelain status prints nothing for a clean tree. Untracked files count as changes; ignored
  // files and submodules do not. A failed read is returned as an error, not as "not clean".
  return out->empty();
}

}  // namespace quiv::workbench
