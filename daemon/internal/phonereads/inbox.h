// Files the phone hands to a session: named, checked by their bytes and stored in an inbox folder
// inside the session's repository, kept out of git. The folder is opened once and every write goes
// through that descriptor, so a folder swapped for a link between the check and the write leads
// nothing outside.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/workbench/records.h"

namespace quiv::phonereads {

inline const base::Error kErrFileName = base::Error::Sentinel("workbench: that file name is not accepted");
inline const base::Error kErrFileKind = base::Error::Sentinel("workbench: that kind of file is not accepted");
inline const base::Error kErrFileBytes =
    base::Error::Sentinel("workbench: the bytes are not the kind of file the name says");
inline const base::Error kErrFileTooBig = base::Error::Sentinel("workbench: that file is too big");
inline const base::Error kErrNoInboxFolder =
    base::Error::Sentinel("workbench: the session's folder cannot take files");
inline const base::Error kErrInboxWrite = base::Error::Sentinel("workbench: the inbox could not be written");

struct StoredFile {
  std::string path;  // absolute, inside the repository with its links resolved
  std::string rel;   // ".quivlets-inbox/<name>"
  std::string name;
  size_t bytes = 0;
  bool image = false;
  std::string sha256;  // lower-case hex
};

struct Inbox {
  std::function<base::Result<workbench::Record>(const std::string& sid)> sessions;
  std::shared_ptr<clock::Clock> clock;
  // Called after the inbox folder was examined and before it is opened (tests swap it here).
  std::function<void(const std::string& inbox_dir)> on_checked;

  base::Result<StoredFile> PutMime(const std::string& sid, const std::string& name, const std::string& mime,
                                   std::string_view bytes) const;
};

inline constexpr const char* kInboxFolder = ".quivlets-inbox";
inline constexpr size_t kInboxKeep = 200;

// (stem, lower-case extension) or kErrFileName.
base::Result<std::pair<std::string, std::string>> CleanFileName(std::string_view name);
// The name, with an extension added when it had none and the bytes or the MIME type give one.
std::string NameWithExt(std::string_view name, std::string_view mime, std::string_view bytes);
// The text to type for a path (shell-style escapes, one space at the end), or nullopt when unsafe.
std::optional<std::string> TypedPath(std::string_view path);

}  // namespace quiv::phonereads
