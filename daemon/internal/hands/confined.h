// A held descriptor on a granted folder through which every later open, stat and listing walks, one
// component at a time, never following a link, so no path from outside can leave the folder: not
// through "..", not through a link, not through a folder swapped for a link after it was checked.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace quiv::hands {

struct DirEntry {
  std::string name;
  unsigned char type = 0;  // DT_* from the listing; DT_UNKNOWN when the file system does not say
};

// The system error number a failed call of this helper carries, through any wrapping; 0 for none.
struct SysErrno {
  int err = 0;
};
int ErrnoOf(const base::Error& e);
// "op path: errno text", carrying the number for ErrnoOf.
base::Error SysError(std::string_view op, std::string_view path, int err);

class Folder {
 public:
  // Opens real_path from "/" component by component without following links. A link, a missing
  // component or anything but a folder on the way fails with `moved_text` (each package keeps its own
  // sentence).
  static base::Result<Folder> Open(const std::string& real_path, const std::string& moved_text);

  Folder(Folder&&) = default;
  Folder& operator=(Folder&&) = default;

  // Opens rel below the folder; every component but the last is opened as a folder, the last with
  // `flags` (O_NOFOLLOW and O_CLOEXEC are always added). "." is the folder itself.
  base::Result<base::UniqueFd> OpenAt(std::string_view rel, int flags) const;
  // Looks at rel without following a final link.
  base::Result<struct stat> Lstat(std::string_view rel) const;
  // Reads at most `max` entries of the folder at rel ("." and ".." left out); `complete` is false when
  // the listing stopped at `max`.
  base::Result<std::vector<DirEntry>> List(std::string_view rel, size_t max, bool* complete) const;

  // The folder holding the last component of rel, and that component ("." for the folder itself).
  base::Result<std::pair<base::UniqueFd, std::string>> Parent(std::string_view rel) const;

  int fd() const { return fd_.get(); }

 private:
  explicit Folder(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::UniqueFd fd_;
};

}  // namespace quiv::hands
