// The freedesktop Trash: the home trash for items on its file system, else the trash at the top of
// the item's own file system. The .trashinfo is made first with O_EXCL, which claims the name; the
// move is one rename that never replaces anything, so an item is never copied and never lost. The
// item is reached through its folder as it was screened, opened without following a link, so that a
// link put in its way after the screening cannot lead the move somewhere else.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/base/files.h"
#include "internal/handscore/handsos/handsos.h"

namespace quiv::handsos {

namespace {

bool MakeDir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mount point holding `path`: the highest folder above it on the same device.
std::string TopDir(const std::string& path, dev_t dev) {
  std::string top = Parent(path);
  while (top != "/") {
    std::string up = Parent(top);
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    top = up;
  }
  return top;
}

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// The screened folder (every link in it already resolved), opened so that no link is followed on
// the way. When a link has taken the place of one of its folders since, the open fails (ELOOP).
base::UniqueFd OpenScreenedFolder(const std::string& dir) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return base::UniqueFd(static_cast<int>(fd));
  // A kernel older than openat2: open it, then make sure that the folder opened is the one screened.
  base::UniqueFd opened(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return opened;
  std::string link = "/proc/self/fd/" + std::to_string(opened.get());
  std::string where(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), where.data(), where.size());
  if (n <= 0 || std::string_view(where.data(), static_cast<size_t>(n)) != dir) {
    errno = ELOOP;
    return base::UniqueFd();
  }
  return opened;
}

std::string ErrorWord(int err) {
  if (err == EACCES || err == EPERM) return "denied";
  if (err == ENOENT) return "not_found";
  return "failed";
}

}  // namespace

std::string FreedesktopTrash::EncodePath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

FreedesktopTrash::FreedesktopTrash(TrashConfig cfg) : uid_(cfg.uid) {
  std::string data = cfg.data_home;
  if (data.empty() || data.front() != '/') data = cfg.home + "/.local/share";
  home_trash_ = data + "/Trash";
}

handscore::TrashRow FreedesktopTrash::Move(const handscore::ScreenedPath& screened) {
  handscore::TrashRow row{screened.path, std::nullopt, std::nullopt};
  // Where the item really is: the Trash is chosen for that file system, and the .trashinfo says
  // where to put it back.
  const std::string& path = screened.real;
  base::UniqueFd folder = OpenScreenedFolder(Parent(path));
  if (!folder) {
    row.error = ErrorWord(errno);
    return row;
  }
  const std::string name = Base(path);
  struct stat item {};
  if (::fstatat(folder.get(), name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) {
    row.error = ErrorWord(errno);
    return row;
  }
  // The home trash when the item shares its file system (the trash folder, or where it would be).
  std::string trash;
  std::string info_path_of;  // the Path= text
  struct stat home {};
  // The folders above the trash may be links (a moved ~/.local); only the shared trash at the top of
  // another file system is made without following one.
  bool home_ok = base::MakePrivateDir(home_trash_ + "/files") &&
                 base::MakePrivateDir(home_trash_ + "/info") && ::stat(home_trash_.c_str(), &home) == 0;
  if (home_ok && home.st_dev == item.st_dev) {
    trash = home_trash_;
    info_path_of = path;
  } else {
    std::string top = TopDir(path, item.st_dev);
    trash = (top == "/" ? "" : top) + "/.Trash-" + std::to_string(uid_);
    if (!MakeDir(trash, 0700) || !MakeDir(trash + "/files", 0700) || !MakeDir(trash + "/info", 0700)) {
      row.error = ErrorWord(errno);
      return row;
    }
    // Relative to the top folder, as the trash of a removable disk keeps them.
    info_path_of = top == "/" ? path.substr(1) : path.substr(top.size() + 1);
  }
  std::string body =
      "[Trash Info]\nPath=" + EncodePath(info_path_of) + "\nDeletionDate=" + LocalStamp() + "\n";
  for (int n = 1; n < 10000; ++n) {
    std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    std::string info = trash + "/info/" + candidate + ".trashinfo";
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      row.error = ErrorWord(errno);
      return row;
    }
    bool written = base::WriteAll(fd, body);
    ::close(fd);
    if (!written) {
      ::unlink(info.c_str());
      row.error = "failed";
      return row;
    }
    std::string target = trash + "/files/" + candidate;
    if (::syscall(SYS_renameat2, folder.get(), name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
        0) {
      row.trashed_to = target;
      return row;
    }
    int err = errno;
    ::unlink(info.c_str());
    if (err == EEXIST) continue;  // a file left in files/ without its info
    row.error = ErrorWord(err);
    return row;
  }
  row.error = "failed";
  return row;
}

}  // namespace quiv::handsos
