/*
 * Saves the old content of a file before it is changed, and appends records of operations to a
 * journal. KeepOld picks the way by size: up to kKeepMax it has CopyBelow write a copy into the
 * trash folder under the root, and above that it hands a hard link to the system trash. The caller
 * passes the stat it took earlier, and the copy fails if the file is no longer that one.
 * AppendJournal is called separately and writes into the same trash folder; both create that
 * folder when needed.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/hands/writehands/ops.h"

namespace quiv::writehands {

namespace {

// Borrows the descriptor and the name: it closes nothing, and both must outlive the reader. A
// result of zero means the end of the file.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string_view name) : fd_(fd), name_(name) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(SysErr("read", name_, errno));
    }
  }

 private:
  int fd_;
  std::string_view name_;
};

// Uses the reentrant calls, which fill the caller's struct instead of a static one shared between
// threads.
struct tm Broken(base::Time t, bool local) {
  time_t s = static_cast<time_t>(base::UnixSeconds(t));
  struct tm out;
  if (local) {
    localtime_r(&s, &out);
  } else {
    gmtime_r(&s, &out);
  }
  return out;
}

base::Error CannotKeep() { return hands::Fail("failed", "cannot_keep_old"); }

}  // namespace

// The ordered JSON type keeps the keys in the order they are set here. "from", the kept name and
// "undone" are written only when they hold something.
std::string EncodeJournalRow(const JournalRow& row) {
  nlohmann::ordered_json j;
  j["id"] = row.id;
  j["group"] = row.group;
  j["ts"] = base::FormatRFC3339Nano(row.ts);
  j["op"] = row.op;
  j["path"] = row.path;
  if (!row.from.empty()) j["from"] = row.from;
  if (row.kept) {
    nlohmann::ordered_json k;
    k["where"] = row.kept->where;
    if (!row.kept->name.empty()) k["name"] = row.kept->name;
    j["kept"] = std::move(k);
  }
  if (row.undone) j["undone"] = true;
  // Written on one line with UTF-8 left as it is. A path may hold bytes that are not valid UTF-8;
  // the replace handler substitutes them, where the default would throw.
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These characters appear only inside strings here, so escaping them byte-wise keeps the JSON valid.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the third byte decides. The loop's own step
      // passes the first byte, and the extra two pass the rest.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The random part goes before the last extension, so the kept file still opens as its type:
// "docs/report.pdf" becomes "report (before your Companion changed it, 2026-01-02 ab12).pdf". For
// "a.tar.gz" only ".gz" counts as the extension.
std::string KeptName(std::string_view rel, base::Time local, std::string_view hex4) {
  std::string base = BaseOf(rel);
  size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  struct tm t = Broken(local, true);
  return fmt::format("{} (before your Companion changed it, {:04d}-{:02d}-{:02d} {}){}", stem,
                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, hex4, ext);
}

base::Status CopyBelow(const hands::Folder& root, std::string_view src, std::string_view dst,
                       const struct stat* seen) {
  // Non-blocking, so that a FIFO found under this name cannot hang the open; the fstat below then
  // turns it away.
  auto in = root.OpenAt(src, O_RDONLY | O_NONBLOCK);
  if (!in) return base::Fail(in.error());
  struct stat first;
  if (::fstat(in->get(), &first) != 0 || !S_ISREG(first.st_mode))
    return base::Fail("writehands: not a plain file");
  // Device and inode together identify the file, so another one put under the same name since the
  // caller's look is noticed.
  if (seen && (first.st_dev != seen->st_dev || first.st_ino != seen->st_ino))
    return base::Fail(kErrKeepChanged);
  auto parent = root.Parent(dst);
  if (!parent) return base::Fail(parent.error());
  auto& [dir, name] = *parent;
  base::UniqueFd out(
      ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return base::Fail(SysErr("create", dst, errno));
  // Set up only after the exclusive create succeeded, so a file that already stood at dst is never
  // removed. Any later return without keep deletes the partial copy.
  struct Remove {
    int dir;
    const std::string& name;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlinkat(dir, name.c_str(), 0);
    }
  } remove{dir.get(), name};
  FdReader r(in->get(), src);
  if (auto n = WriteChunks(out.get(), r); !n) return base::Fail(n.error());
  if (::fsync(out.get()) != 0) return base::Fail(SysErr("sync", dst, errno));
  struct stat after;
  // Compares size and modification time with those from before the copying, so that a write to the
  // source in the meantime fails the copy instead of keeping a mix of old and new.
  if (::fstat(in->get(), &after) != 0 || after.st_size != first.st_size ||
      after.st_mtim.tv_sec != first.st_mtim.tv_sec || after.st_mtim.tv_nsec != first.st_mtim.tv_nsec) {
    return base::Fail(kErrKeepChanged);
  }
  // Gives the copy the source's modification time. It has to follow the writing, which would set
  // the time anew; a failure is ignored.
  struct timespec times[2] = {{0, UTIME_NOW}, first.st_mtim};
  (void)::futimens(out.get(), times);
  // Released first, so that the owner does not close the descriptor a second time.
  if (::close(out.release()) != 0) return base::Fail(SysErr("close", dst, errno));
  remove.keep = true;
  return {};
}

base::Result<Kept> Keeper::KeepOld(const base::Context& ctx, const hands::Folder& root,
                                   const std::string& real, const std::string& rel,
                                   const struct stat& info) const {
  if (info.st_size <= kKeepMax) {
    struct tm t = Broken(now_, false);
    std::string name =
        fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}-{}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                    t.tm_hour, t.tm_min, t.tm_sec, RandHex(3), BaseOf(rel));
    if (!MakeDirs(root, kTrashDir, 0700)) return base::Fail(CannotKeep());
    auto st = CopyBelow(root, rel, std::string(kTrashDir) + "/" + name, &info);
    if (!st) {
      // A file that changed is reported as such, apart from a full disk and from other failures to
      // keep it.
      if (st.error().Is(kErrKeepChanged)) return base::Fail(Changed());
      if (IsDisk(st.error())) return base::Fail(hands::Fail("failed", "disk_full"));
      return base::Fail(CannotKeep());
    }
    return Kept{"grant", name};
  }
  if (!trash_) return base::Fail(CannotKeep());
  // The link lies in the file's own folder and so on the same file system, which a hard link
  // needs. It adds a second name and copies no data.
  std::string link = Beside(rel, KeptName(rel, now_, RandHex(2)));
  auto parent = root.Parent(rel);
  if (!parent) return base::Fail(CannotKeep());
  auto& [dir, base] = *parent;
  std::string link_base = BaseOf(link);
  if (::linkat(dir.get(), base.c_str(), dir.get(), link_base.c_str(), 0) != 0)
    return base::Fail(CannotKeep());
  std::string abs = real + "/" + link;
  auto rows = trash_->Trash(ctx, {abs});
  // Counts as kept only if the single row reports success for exactly this path. Otherwise the
  // extra name is removed again and the original stays.
  if (rows && rows->size() == 1 && (*rows)[0].ok && (*rows)[0].path == abs) return Kept{"system_trash", ""};
  ::unlinkat(dir.get(), link_base.c_str(), 0);
  return base::Fail(CannotKeep());
}

// Best effort: each failure just ends the call and the caller is not told.
void AppendJournal(const hands::Folder& root, const std::vector<JournalRow>& rows) {
  if (rows.empty()) return;
  auto dir = MakeDirs(root, kTrashDir, 0700);
  if (!dir) return;
  base::UniqueFd fd(
      ::openat(dir->get(), kJournal, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string lines;
  // JSON escapes line feeds inside strings, so each row takes exactly one line. All rows are
  // gathered first and handed over in one write to a descriptor opened for appending.
  for (const auto& r : rows) lines += EncodeJournalRow(r) + "\n";
  if (base::WriteAll(fd.get(), lines)) ::fsync(fd.get());
}

}  // namespace quiv::writehands
