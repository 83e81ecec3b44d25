/*
 * Walks paths below one held folder descriptor, one component at a time and without following
 * links. Folder::Open builds the descriptor from "/" downwards, and Parent repeats the walk for
 * each relative path, handing back the last folder and the final name. OpenAt and Lstat act on
 * that pair, and List reads through OpenAt. System call errors below the folder carry their number
 * as a payload, while a path that breaks the rules gets a refusal without one.
 */
#include "internal/hands/confined.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace quiv::hands {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of rel; false when one is empty, "." or ".." (rel "." alone gives none).
bool Split(std::string_view rel, std::vector<std::string>& out) {
  if (rel == "." || rel.empty()) return rel == ".";
  if (rel.front() == '/') return false;
  size_t i = 0;
  // The bound is inclusive so that a trailing slash is caught: for "a/" the second round starts at
  // 2, the size, finds an empty component and returns false.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    out.emplace_back(c);
    i = j + 1;
  }
  return true;
}

base::Error Refused(std::string_view rel) {
  return base::Errorf("hands: {}: the path would leave the granted folder", rel);
}

}  // namespace

int ErrnoOf(const base::Error& e) {
  const auto* n = e.As<SysErrno>();
  return n ? n->err : 0;
}

base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Error::WithPayload(base::PathError(op, path, err).Text(), SysErrno{err});
}

base::Result<Folder> Folder::Open(const std::string& real_path, const std::string& moved_text) {
  if (real_path.empty() || real_path[0] != '/') return base::Fail(moved_text);
  base::UniqueFd cur(::open("/", kDirFlags));
  if (!cur) return base::Fail(moved_text);
  std::vector<std::string> parts;
  if (real_path != "/" && !Split(std::string_view(real_path).substr(1), parts)) return base::Fail(moved_text);
  for (const auto& p : parts) {
    base::UniqueFd next(::openat(cur.get(), p.c_str(), kDirFlags));
    if (!next) return base::Fail(moved_text);
    cur = std::move(next);
  }
  return Folder(std::move(cur));
}

base::Result<std::pair<base::UniqueFd, std::string>> Folder::Parent(std::string_view rel) const {
  std::vector<std::string> parts;
  if (!Split(rel, parts)) return base::Fail(Refused(rel));
  // A duplicate lets the caller own and close the result while fd_ stays open for later walks.
  base::UniqueFd cur(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::Fail(SysError("open", rel, errno));
  if (parts.empty()) return std::pair<base::UniqueFd, std::string>(std::move(cur), ".");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    base::UniqueFd next(::openat(cur.get(), parts[i].c_str(), kDirFlags));
    if (!next) {
      int err = errno;
      // A link fails the open with one of these two codes, and a plain file used as a folder gives
      // ENOTDIR, so both become the refusal.
      if (err == ELOOP || err == ENOTDIR) return base::Fail(Refused(rel));
      return base::Fail(SysError("open", rel, err));
    }
    cur = std::move(next);
  }
  return std::pair<base::UniqueFd, std::string>(std::move(cur), parts.back());
}

base::Result<base::UniqueFd> Folder::OpenAt(std::string_view rel, int flags) const {
  auto parent = Parent(rel);
  if (!parent) return base::Fail(parent.error());
  auto& [dir, name] = *parent;
  if (name == ".") {
    base::UniqueFd fd(::openat(dir.get(), ".", flags | O_CLOEXEC));
    if (!fd) return base::Fail(SysError("open", rel, errno));
    return fd;
  }
  base::UniqueFd fd(::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return base::Fail(Refused(rel));
    return base::Fail(SysError("open", rel, err));
  }
  return fd;
}

base::Result<struct stat> Folder::Lstat(std::string_view rel) const {
  auto parent = Parent(rel);
  if (!parent) return base::Fail(parent.error());
  auto& [dir, name] = *parent;
  struct stat sb;
  int rc =
      name == "." ? ::fstat(dir.get(), &sb) : ::fstatat(dir.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return base::Fail(SysError("lstat", rel, errno));
  return sb;
}

base::Result<std::vector<DirEntry>> Folder::List(std::string_view rel, size_t max, bool* complete) const {
  auto fd = OpenAt(rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (!d) return base::Fail(SysError("open", rel, errno));
  // The stream now owns the descriptor and closedir will close it, so the UniqueFd must let go.
  // Had fdopendir failed, the UniqueFd would still close it.
  fd->release();
  std::vector<DirEntry> out;
  bool all = true;
  errno = 0;
  while (true) {
    // Checked before reading on, so a folder with exactly max entries also reports incomplete.
    if (out.size() >= max) {
      all = false;
      break;
    }
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      // A failure after some entries returns those, with complete set to false.
      if (err != 0 && out.empty()) return base::Fail(SysError("readdir", rel, err));
      if (complete) *complete = err == 0;
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), e->d_type});
  }
  ::closedir(d);
  if (complete) *complete = all;
  return out;
}

}  // namespace quiv::hands
