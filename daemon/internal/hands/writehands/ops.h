// The file primitives of the write hands: every one works below a confined root on a granted folder,
// and every change is made so that a concurrent change by someone else is noticed, not overwritten.
#pragma once

#include <sodium.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/hands/confined.h"
#include "internal/hands/grants.h"
#include "internal/hands/records.h"
#include "internal/hands/writehands/writehands.h"

namespace quiv::writehands {

inline constexpr size_t kChunk = 32768;
inline constexpr int64_t kTextMax = 1 << 20;
inline constexpr int64_t kReadMax = 4 << 20;
inline constexpr int64_t kAppendMax = 5 << 20;
inline constexpr int64_t kAttachMax = 25 << 20;
inline constexpr int64_t kKeepMax = 32 << 20;
inline constexpr const char* kMoved = "writehands: the granted folder is not where it was";
inline constexpr const char* kTrashDir = ".quivlets-trash";
inline constexpr const char* kJournal = "journal.jsonl";
inline constexpr const char* kMarkAttr = "user.quivlets.quarantine";

inline const base::Error kErrTaken = base::Error::Sentinel("writehands: something is already there");
inline const base::Error kErrKeepChanged =
    base::Error::Sentinel("writehands: the file changed while it was being kept");
inline const base::Error kErrDisk = base::Error::Sentinel("writehands: disk full");

// A call refused for its arguments, with what the Companion should hear about them.
inline base::Error Bad(std::string msg) { return hands::Refuse("bad_args", std::move(msg)); }
// The time on the hands' clock, the real one when the deps give none.
inline base::Time NowOf(const Deps& d) { return (d.clock ? d.clock : clock::Real())->Now(); }

class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view s_;
};

// Passes at most `max` bytes of the inner reader, then reports the end.
class LimitReader : public Reader {
 public:
  LimitReader(Reader* r, int64_t max) : r_(r), left_(max) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader* r_;
  int64_t left_;
};

// Hashes what passes and counts it; the final check holds it against the size cap and the promise.
class HashReader : public Reader {
 public:
  HashReader(Reader* r, std::string want);
  base::Result<size_t> Read(char* buf, size_t n) override;
  std::string Sum();
  base::Status FinalCheck();

 private:
  Reader* r_;
  crypto_hash_sha256_state h_;
  std::string want_;
  int64_t n_ = 0;
};

// The folder part of rel ("." when none) and its last component.
std::string DirOf(std::string_view rel);
std::string BaseOf(std::string_view rel);
// rel's folder joined with a name.
std::string Beside(std::string_view rel, std::string_view name);

base::Result<hands::Folder> OpenRoot(const hands::Grant& g);
// A plain file's information, nothing when no file is there, or an error (a Refusal for anything but a
// plain file).
base::Result<std::optional<struct stat>> LstatRegular(const hands::Folder& root, std::string_view rel);

// A path resolved for writing that names a file below its grant (not the folder itself), the grant's
// root opened, and what is there.
struct Found {
  hands::Resolved res;
  hands::Folder root;
  std::optional<struct stat> st;
};
base::Result<Found> FindTarget(const hands::GrantStore* grants, const std::string& raw);

struct FileBytes {
  std::string bytes;
  struct stat info;
};
base::Result<FileBytes> ReadFileBelow(const hands::Folder& root, std::string_view rel, int64_t max);
// The same read of the file that `looked` (an lstat the caller already made) saw.
base::Result<FileBytes> ReadFileBelow(const hands::Folder& root, std::string_view rel, int64_t max,
                                      const struct stat& looked);

bool IsText(std::string_view b);
std::string AsciiLower(std::string_view s);
std::string Sha(std::string_view b);
std::string RandHex(size_t n);
std::string SigOf(const struct stat& st);
bool IsDisk(const base::Error& e);
base::Error DiskErr(base::Error e);
base::Error Changed();
// A system error that is also recognised as a disk-full one when errno says so.
base::Error SysErr(std::string_view op, std::string_view rel, int err);

base::Result<int64_t> WriteChunks(int fd, Reader& r);
// Makes rel and its missing parents (mode) one component at a time, never through a link, and gives
// the folder opened.
base::Result<base::UniqueFd> MakeDirs(const hands::Folder& root, std::string_view rel, mode_t mode);
base::Result<base::UniqueFd> DirFd(const hands::Folder& root, std::string_view rel);

using LastLook = std::function<base::Status()>;
using Marker = std::function<base::Status(int fd)>;
base::Result<int64_t> PutAtomicMarked(const hands::Folder& root, std::string_view rel, Reader& r, mode_t mode,
                                      bool no_replace, const LastLook& check, const Marker& mark);
void SyncDir(const hands::Folder& root, std::string_view rel);
// Renames without ever replacing: kErrTaken when the name exists.
base::Status RenameNoReplace(const hands::Folder& root, std::string_view from, std::string_view to);
base::Status RenameAtNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

std::string QuarantineValue(base::Time t);
base::Status MarkDownloaded(int fd);

// The folder trash.
struct Kept {
  std::string where;  // "grant" or "system_trash"
  std::string name;
};

struct JournalRow {
  std::string id, group;
  base::Time ts;
  std::string op, path, from;
  std::optional<Kept> kept;
  bool undone = false;
};

// One journal line, without its line feed; "<", ">", "&", U+2028 and U+2029 written as escapes.
std::string EncodeJournalRow(const JournalRow& row);

class Keeper {
 public:
  Keeper(std::shared_ptr<Trasher> trash, base::Time now) : trash_(std::move(trash)), now_(now) {}
  base::Result<Kept> KeepOld(const base::Context& ctx, const hands::Folder& root, const std::string& real,
                             const std::string& rel, const struct stat& info) const;

 private:
  std::shared_ptr<Trasher> trash_;
  base::Time now_;
};

std::string KeptName(std::string_view rel, base::Time local, std::string_view hex4);
// Copies src to a new dst below root; `seen`, when given, is the file src must still be.
base::Status CopyBelow(const hands::Folder& root, std::string_view src, std::string_view dst,
                       const struct stat* seen = nullptr);
void AppendJournal(const hands::Folder& root, const std::vector<JournalRow>& rows);

}  // namespace quiv::writehands
