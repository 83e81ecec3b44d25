/*
 * Finds, reads and replaces files below a granted folder. FindTarget resolves a path, opens the
 * root and looks at what is there; ReadFileBelow then takes the content, checking that it is still
 * the file seen. For writing, PutAtomicMarked pulls bytes through a chain of Readers into a
 * temporary file beside the target and renames it into place as the last step that can fail.
 * SysErr marks errors that mean a full disk, and DiskErr turns these into the one failure reported
 * for it.
 */
#include "internal/hands/writehands/ops.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace quiv::writehands {

namespace {

// With these flags a symbolic link in place of a folder fails to open, with ELOOP or ENOTDIR,
// which MakeDirs reports as leaving the folder.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Error OffPath(std::string_view rel) {
  return base::Errorf("writehands: {}: the path would leave the granted folder", rel);
}

// Closes the temporary file and removes it unless the write got through.
struct TempGuard {
  int dir;
  std::string name;
  base::UniqueFd* fd;
  bool done = false;
  ~TempGuard() {
    if (done) return;
    fd->reset();
    ::unlinkat(dir, name.c_str(), 0);
  }
};

}  // namespace

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass
// untouched.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Each call consumes what it copies. Once the view is empty it returns zero, which readers here
// use for the end.
base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size());
  std::copy_n(s_.data(), k, buf);
  s_.remove_prefix(k);
  return k;
}

base::Result<size_t> LimitReader::Read(char* buf, size_t n) {
  if (left_ <= 0) return size_t{0};
  if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
  auto got = r_->Read(buf, n);
  // Only bytes actually delivered count. With 10 left, a request for 32768 is cut to 10; if the
  // inner reader then gives 4, 6 remain.
  if (got) left_ -= static_cast<int64_t>(*got);
  return got;
}

// The promised digest is lower-cased once here, so that its letter case does not matter in
// FinalCheck. The inner reader is borrowed and must outlive this one.
HashReader::HashReader(Reader* r, std::string want) : r_(r), want_(AsciiLower(want)) {
  crypto_hash_sha256_init(&h_);
}

base::Result<size_t> HashReader::Read(char* buf, size_t n) {
  auto got = r_->Read(buf, n);
  if (got && *got > 0) {
    crypto_hash_sha256_update(&h_, reinterpret_cast<const unsigned char*>(buf), *got);
    n_ += static_cast<int64_t>(*got);
  }
  return got;
}

std::string HashReader::Sum() {
  // Finalising uses up a hash state, so it is done on a copy; reading may go on afterwards and Sum
  // may be called again.
  crypto_hash_sha256_state copy = h_;
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&copy, out);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// Speaks only for the bytes read so far, so the stream must be drained first. Exactly kAttachMax
// bytes still pass, and an empty promise skips the digest comparison.
base::Status HashReader::FinalCheck() {
  if (n_ > kAttachMax)
    return base::Fail(hands::Refuse("too_large", "that attachment is too large to save here"));
  if (!want_.empty() && Sum() != want_) return base::Fail("attachment bytes are not the ones promised");
  return {};
}

std::string DirOf(std::string_view rel) {
  size_t i = rel.rfind('/');
  return i == std::string_view::npos ? "." : std::string(rel.substr(0, i));
}

std::string BaseOf(std::string_view rel) {
  size_t i = rel.rfind('/');
  return std::string(i == std::string_view::npos ? rel : rel.substr(i + 1));
}

// The "." for no folder is dropped, so for "b.txt" and "t" the result is "t", not "./t", and for
// "a/b.txt" it is "a/t".
std::string Beside(std::string_view rel, std::string_view name) {
  std::string d = DirOf(rel);
  return d == "." ? std::string(name) : d + "/" + std::string(name);
}

base::Result<hands::Folder> OpenRoot(const hands::Grant& g) {
  char buf[PATH_MAX];
  // The stored path must resolve to itself. If a component has become a link, or the folder is
  // gone, the result differs or fails and the grant counts as moved.
  if (!::realpath(g.real_path.c_str(), buf) || g.real_path != buf) return base::Fail(kMoved);
  return hands::Folder::Open(g.real_path, kMoved);
}

base::Result<std::optional<struct stat>> LstatRegular(const hands::Folder& root, std::string_view rel) {
  auto st = root.Lstat(rel);
  if (!st) {
    // A missing file is a success with an empty optional, so callers can tell a new file from a
    // failed look.
    if (hands::ErrnoOf(st.error()) == ENOENT) return std::optional<struct stat>();
    return base::Fail(st.error());
  }
  if (!S_ISREG(st->st_mode)) return base::Fail(hands::Refuse("bad_args", "that is not a plain file"));
  return std::optional<struct stat>(*st);
}

base::Result<Found> FindTarget(const hands::GrantStore* grants, const std::string& raw) {
  auto r = grants->Resolve(raw, true);
  if (!r) return base::Fail(r.error());
  if (r->rel == ".") return base::Fail(hands::Refuse("bad_args", "a file, not the folder"));
  auto root = OpenRoot(r->grant);
  if (!root) return base::Fail(root.error());
  auto st = LstatRegular(*root, r->rel);
  if (!st) return base::Fail(st.error());
  return Found{std::move(*r), std::move(*root), *st};
}

base::Result<FileBytes> ReadFileBelow(const hands::Folder& root, std::string_view rel, int64_t max) {
  auto before = root.Lstat(rel);
  if (!before) return base::Fail(before.error());
  return ReadFileBelow(root, rel, max, *before);
}

// The content is accepted only from the same device and inode as in looked; a file swapped in
// between the look and the open gives Changed.
base::Result<FileBytes> ReadFileBelow(const hands::Folder& root, std::string_view rel, int64_t max,
                                      const struct stat& looked) {
  const struct stat* before = &looked;
  if (!S_ISREG(before->st_mode)) return base::Fail(hands::Refuse("bad_args", "that is not a plain file"));
  auto too_large = [] { return hands::Refuse("too_large", "that file is too large to change here"); };
  if (before->st_size > max) return base::Fail(too_large());
  // Non-blocking, because a FIFO could have taken the name since the look and would otherwise hang
  // the open.
  auto fd = root.OpenAt(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    int err = hands::ErrnoOf(fd.error());
    // A permission error is passed on as it is, since it does not mean that the file changed.
    if (err == EACCES || err == EPERM) return base::Fail(fd.error());
    return base::Fail(Changed());  // gone, or swapped for a link, since the look
  }
  FileBytes out;
  if (::fstat(fd->get(), &out.info) != 0 || !S_ISREG(out.info.st_mode) || out.info.st_dev != before->st_dev ||
      out.info.st_ino != before->st_ino) {
    return base::Fail(Changed());
  }
  // Room for one byte more than allowed: a file that grew after the look shows itself by filling
  // that byte, without being read to its end.
  size_t cap = static_cast<size_t>(max) + 1;
  // The spare byte lets the end be found without growing the buffer. A 10-byte file gets 11: the
  // first read can take 10, and the next asks for 1 and gets 0.
  out.bytes.resize(std::min<size_t>(cap, static_cast<size_t>(out.info.st_size) + 1));
  size_t got = 0;
  while (got < cap) {
    // Reached when the file is longer than its stat said. The buffer at least doubles but never
    // passes cap, and a read into zero bytes, which would look like the end, cannot happen.
    if (got == out.bytes.size()) out.bytes.resize(std::min(cap, out.bytes.size() * 2 + kChunk));
    ssize_t n = ::read(fd->get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysErr("read", rel, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(max)) return base::Fail(too_large());
  out.bytes.resize(got);
  return out;
}

// A NUL byte is valid UTF-8, so it needs its own test.
bool IsText(std::string_view b) { return b.find('\0') == std::string_view::npos && base::IsValidUtf8(b); }

std::string Sha(std::string_view b) { return base::Sha256Hex(b); }

std::string RandHex(size_t n) { return base::RandomHex(n); }

// Built from metadata alone, without reading the content. A 5-byte file changed at 1 s and 2 ns,
// with inode 7 and mode 0644, gives "s5.1000000002.7.644".
std::string SigOf(const struct stat& st) {
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("s{}.{}.{}.{:o}", static_cast<int64_t>(st.st_size), ns, static_cast<uint64_t>(st.st_ino),
                     st.st_mode & 0777);
}

// An error can show a full disk in three ways: by the mark from SysErr, by its errno, or only by
// its text. A used-up quota counts as full too.
bool IsDisk(const base::Error& e) {
  int err = hands::ErrnoOf(e);
  return e.Is(kErrDisk) || err == ENOSPC || err == EDQUOT ||
         e.Text().find("no space left") != std::string::npos;
}

base::Error DiskErr(base::Error e) { return IsDisk(e) ? hands::Fail("failed", "disk_full") : std::move(e); }

base::Error Changed() { return hands::Fail("changed", "changed"); }

base::Error SysErr(std::string_view op, std::string_view rel, int err) {
  base::Error e = hands::SysError(op, rel, err);
  return err == ENOSPC || err == EDQUOT ? e.Mark(kErrDisk) : e;
}

// Returns the bytes written once the reader gives zero. A reader's own error passes through
// unchanged, so a refusal raised in the chain keeps its meaning.
base::Result<int64_t> WriteChunks(int fd, Reader& r) {
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  while (true) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return total;
    if (!base::WriteAll(fd, std::string_view(buf.data(), *n))) return base::Fail(SysErr("write", "", errno));
    total += static_cast<int64_t>(*n);
  }
}

base::Result<base::UniqueFd> DirFd(const hands::Folder& root, std::string_view rel) {
  if (rel == "." || rel.empty()) {
    // A duplicate of the root's descriptor, so that the caller can close its result without
    // closing the root.
    base::UniqueFd fd(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return base::Fail(SysErr("open", ".", errno));
    return fd;
  }
  return root.OpenAt(rel, O_RDONLY | O_DIRECTORY);
}

base::Result<base::UniqueFd> MakeDirs(const hands::Folder& root, std::string_view rel, mode_t mode) {
  base::UniqueFd cur(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::Fail(SysErr("open", ".", errno));
  if (rel == "." || rel.empty()) return cur;
  size_t i = 0;
  // For "a/b" the rounds take "a", then "b", and i = 4 ends the loop. Since i may equal the size,
  // a trailing slash yields an empty component and is refused like "..".
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string c(rel.substr(i, j - i));
    if (c.empty() || c == "." || c == ".." || rel.front() == '/') return base::Fail(OffPath(rel));
    // An existing name is no error here, even if another process made it a moment ago; the open
    // below decides whether it is a real folder. Only a folder made by this call gets its mode
    // set.
    bool made = ::mkdirat(cur.get(), c.c_str(), mode) == 0;
    if (!made && errno != EEXIST) return base::Fail(SysErr("mkdir", rel.substr(0, j), errno));
    base::UniqueFd next(::openat(cur.get(), c.c_str(), kDirFlags));
    if (!next) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) return base::Fail(OffPath(rel));
      return base::Fail(SysErr("open", rel.substr(0, j), err));
    }
    if (made) ::fchmod(next.get(), mode);  // the umask must not narrow what the folder is made with
    cur = std::move(next);
    i = j + 1;
  }
  return cur;
}

// Until the rename the target is untouched, so a failure in any earlier step leaves the old file
// as it was. mark and check may be empty; the result is the number of bytes written.
base::Result<int64_t> PutAtomicMarked(const hands::Folder& root, std::string_view rel, Reader& r, mode_t mode,
                                      bool no_replace, const LastLook& check, const Marker& mark) {
  std::string d = DirOf(rel), base = BaseOf(rel);
  auto dir = MakeDirs(root, d, 0755);
  if (!dir) return base::Fail(DiskErr(dir.error()));
  // Made in the target's own folder, because a rename works only within one file system.
  std::string tmp = ".hands-" + RandHex(6) + ".tmp";
  base::UniqueFd fd(
      ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(DiskErr(SysErr("create", Beside(rel, tmp), errno)));
  // Declared after dir and fd, so it is destroyed before them and can still use both descriptors.
  TempGuard guard{dir->get(), tmp, &fd};
  auto n = WriteChunks(fd.get(), r);
  if (!n) return base::Fail(DiskErr(n.error()));
  // The mark is set while the file has only its temporary name, so the file never appears at the
  // target unmarked.
  if (mark) {
    if (auto st = mark(fd.get()); !st) return base::Fail(st.error());
  }
  // Set explicitly, since the umask does not touch fchmod. The mask drops the setuid, setgid and
  // sticky bits.
  if (::fchmod(fd.get(), mode & 0777) != 0) return base::Fail(SysErr("chmod", Beside(rel, tmp), errno));
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // a file with missing content.
  if (::fsync(fd.get()) != 0) return base::Fail(DiskErr(SysErr("sync", Beside(rel, tmp), errno)));
  if (::close(fd.release()) != 0) return base::Fail(DiskErr(SysErr("close", Beside(rel, tmp), errno)));
  // The caller's last look comes after all the slow work, right before the rename, to keep the
  // time in which a change could slip by short.
  if (check) {
    if (auto st = check(); !st) return base::Fail(st.error());
  }
  if (no_replace) {
    auto st = RenameAtNoReplace(dir->get(), tmp, dir->get(), base);
    // Where nothing may be replaced, a name taken in the meantime means that the situation
    // changed, and it is reported that way.
    if (!st) return base::Fail(st.error().Is(kErrTaken) ? Changed() : DiskErr(st.error()));
  } else if (::renameat(dir->get(), tmp.c_str(), dir->get(), base.c_str()) != 0) {
    return base::Fail(DiskErr(SysErr("rename", rel, errno)));
  }
  // The temporary name no longer exists, so the guard must not act. Syncing the folder then makes
  // the rename itself durable; its result does not affect the call.
  guard.done = true;
  ::fsync(dir->get());
  return *n;
}

void SyncDir(const hands::Folder& root, std::string_view rel) {
  auto fd = DirFd(root, rel);
  if (fd) ::fsync(fd->get());
}

base::Status RenameAtNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EEXIST) return base::Fail(kErrTaken);
  // EINVAL leads to the fallback below; any other error ends here. In the fallback both names
  // exist for a moment, until the old one is unlinked.
  if (err != EINVAL) return base::Fail(SysErr("rename", to, err));
  // A file system without the exclusive rename: a hard link never replaces either.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
    err = errno;
    if (err == EEXIST) return base::Fail(kErrTaken);
    return base::Fail(SysErr("link", to, err));
  }
  ::unlinkat(from_dir, from.c_str(), 0);
  return {};
}

// Opens both parent folders first and renames relative to them, so the two names may lie in
// different folders.
base::Status RenameNoReplace(const hands::Folder& root, std::string_view from, std::string_view to) {
  auto fd = DirFd(root, DirOf(from));
  if (!fd) return base::Fail(fd.error());
  auto td = DirFd(root, DirOf(to));
  if (!td) return base::Fail(td.error());
  return RenameAtNoReplace(fd->get(), BaseOf(from), td->get(), BaseOf(to));
}

std::string QuarantineValue(base::Time t) {
  // The time is written as whole seconds in hexadecimal: 255 appears as ff.
  return fmt::format("0081;{:x};Quivlets Node;", base::UnixSeconds(t));
}

base::Status MarkDownloaded(int fd) {
  std::string v = QuarantineValue(std::chrono::system_clock::now());
  // With flags of zero the attribute is created or, if already there, replaced.
  if (::fsetxattr(fd, kMarkAttr, v.data(), v.size(), 0) == 0) return {};
  if (errno == ENOTSUP || errno == EOPNOTSUPP) return {};  // no attributes here: the mark is left out
  return base::Fail(SysErr("setxattr", kMarkAttr, errno));
}

}  // namespace quiv::writehands
