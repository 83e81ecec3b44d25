/*
 * Keeps a log of JSON rows, one per line, in a live file and up to four rotated ones, number 4
 * being the oldest. Appends end in AppendLine, which rotates if needed, writes and syncs under
 * mu_; the readers take the same mutex and so do not meet a half-done rotation. RecentLines joins
 * the files oldest first, and Recent, Tail and RecoverOpen build on it, while ReadNewestFirst
 * hands over whole files starting with the live one. The free functions at the end replace a file
 * through a temporary one beside it and remove such temporaries when they were left behind.
 */
#include "internal/hands/audit.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/statefile.h"

namespace quiv::hands {

namespace {

// Gives "." for "a", "/" for "/a" and "/x" for "/x/a", so the result can be opened as a directory
// in each case.
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error ErrnoError(int err) { return MapWriteError(err, base::ErrnoText(err)); }

}  // namespace

base::Error MapWriteError(int err, std::string_view text) {
  // A used-up quota counts as a full disk. The text is searched too, case-sensitively, for errors
  // whose number does not say so; callers recognise the case by the mark.
  if (err == ENOSPC || err == EDQUOT || text.find("no space left") != std::string_view::npos) {
    return base::Error(fmt::format("hands: disk full: {}", text)).Mark(kErrDiskFull);
  }
  return base::Error(fmt::format("hands: {}", text));
}

// Empty strings, zeros and false flags are left out, and RowFromJson restores them as defaults.
// The ordered JSON type keeps the fields in the order they are set here.
nlohmann::ordered_json RowToJson(const Row& r) {
  nlohmann::ordered_json j;
  j["ts"] = base::FormatRFC3339Nano(r.ts);
  j["kind"] = r.kind;
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  str("call", r.call);
  str("tool", r.tool);
  str("class", r.cls);
  if (r.del) j["delete"] = true;
  str("origin", r.origin);
  str("via", r.via);
  if (r.tainted) j["tainted"] = true;
  j["outcome"] = r.outcome;
  str("reason", r.reason);
  str("approval", r.approval);
  str("grant", r.grant);
  num("objects", r.objects);
  num("bytes", r.bytes);
  num("ms", r.ms);
  return j;
}

// A row is taken whole or not at all: a field of the wrong type throws and gives nullopt. Missing
// or null fields keep their defaults and unknown ones are ignored, but a null ts is refused.
std::optional<Row> RowFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Row r;
  try {
    if (auto it = j.find("ts"); it != j.end()) {
      auto t = base::ParseRFC3339(it->get<std::string>());
      if (!t) return std::nullopt;
      r.ts = *t;
    }
    auto str = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto num = [&](const char* k, int64_t& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<int64_t>();
    };
    auto flag = [&](const char* k, bool& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<bool>();
    };
    str("kind", r.kind);
    str("call", r.call);
    str("tool", r.tool);
    str("class", r.cls);
    flag("delete", r.del);
    str("origin", r.origin);
    str("via", r.via);
    flag("tainted", r.tainted);
    str("outcome", r.outcome);
    str("reason", r.reason);
    str("approval", r.approval);
    str("grant", r.grant);
    num("objects", r.objects);
    num("bytes", r.bytes);
    num("ms", r.ms);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return r;
}

// Opens the live file right away, so an unusable directory or file shows here and not at the first
// append.
base::Result<std::unique_ptr<Audit>> Audit::Open(const std::string& dir, const std::string& name,
                                                 int64_t max) {
  if (auto st = base::MakePrivateDir(dir); !st) return base::Fail(st.error());
  std::unique_ptr<Audit> a(new Audit());
  a->path_ = dir + "/" + name;
  a->max_ = max > 0 ? max : kDefaultAuditMax;
  std::lock_guard<std::mutex> l(a->mu_);
  auto fd = base::OpenStateLogForAppend(a->path_);
  if (!fd) return base::Fail(fd.error());
  ::fchmod(fd->get(), 0600);
  a->fd_ = fd->release();
  return a;
}

Audit::~Audit() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Audit::Rotated(int n) const {
  size_t slash = path_.rfind('/');
  size_t dot = path_.rfind('.');
  // A dot before the last slash belongs to a directory, so "/a.d/log" becomes "/a.d/log.1", while
  // "/x/log.json" becomes "/x/log.1.json".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return fmt::format("{}.{}", path_, n);
  }
  return fmt::format("{}.{}{}", path_.substr(0, dot), n, path_.substr(dot));
}

// The caller holds mu_. Does nothing while the file is open; otherwise it reopens it, after a
// rotation as well as after Close, so an append after Close works again.
base::Status Audit::OpenLocked() {
  if (fd_ >= 0) return {};
  auto fd = base::OpenStateLogForAppend(path_);
  if (!fd) {
    if (fd.error().Is(base::kErrNotRegular)) return base::Fail(fd.error());
    return base::Fail(ErrnoError(errno));
  }
  ::fchmod(fd->get(), 0600);
  fd_ = fd->release();
  return {};
}

base::Status Audit::AppendValue(const nlohmann::ordered_json& value) {
  std::string line;
  // dump throws on a string that is not valid UTF-8; the caller gets that as an error and nothing
  // is written.
  try {
    line = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("hands: {}", e.what());
  }
  return AppendLine(std::move(line));
}

base::Status Audit::AppendValue(const nlohmann::json& value) {
  std::string line;
  try {
    line = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("hands: {}", e.what());
  }
  return AppendLine(std::move(line));
}

base::Status Audit::AppendLine(std::string line) {
  line += '\n';
  std::lock_guard<std::mutex> l(mu_);
  if (auto st = OpenLocked(); !st) return st;
  struct stat sb;
  // Rotates before the write that would pass the limit: with max_ 1000 and 990 bytes in the file,
  // a 10-byte line still fits and an 11-byte one rotates, newline included. A line longer than
  // max_ is still written whole.
  if (::fstat(fd_, &sb) == 0 && sb.st_size + static_cast<int64_t>(line.size()) > max_) {
    ::close(fd_);
    // The descriptor would follow the renamed file, so it is closed here and OpenLocked opens a
    // new one under the old path.
    fd_ = -1;
    ::unlink(Rotated(4).c_str());
    // Runs from the highest number down so that each target name is already free; upwards, 1 would
    // overwrite 2 before 2 had moved. Numbers that do not exist yet fail to rename, which is
    // ignored.
    for (int n = 3; n >= 1; --n) ::rename(Rotated(n).c_str(), Rotated(n + 1).c_str());
    if (::rename(path_.c_str(), Rotated(1).c_str()) != 0) return base::Fail(ErrnoError(errno));
    if (auto st = OpenLocked(); !st) return st;
  }
  if (!base::WriteAll(fd_, line)) return base::Fail(ErrnoError(errno));
  // Synced for each line, so a successful return means the row was flushed and not just buffered.
  if (::fsync(fd_) != 0) return base::Fail(ErrnoError(errno));
  return {};
}

// Gives the last n lines, oldest first, or the whole log when n is 0 or less.
base::Result<std::vector<std::string>> Audit::RecentLines(int n) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> files = {Rotated(4), Rotated(3), Rotated(2), Rotated(1), path_};
    for (const auto& f : files) {
      auto data = base::ReadStateFile(f, 64u << 20);
      if (!data) {
        if (data.error().Is(base::kErrNotExist)) continue;
        return base::Fail(data.error());
      }
      std::string_view rest = *data;
      while (!rest.empty()) {
        size_t j = rest.find('\n');
        // Without a further newline this takes the rest of the file. A line cut short by an
        // interrupted write is then dropped unless it is valid JSON, and so are empty lines.
        std::string_view line = rest.substr(0, j);
        if (line.size() > (1u << 20)) break;  // a line this long ends the reading of this file
        if (nlohmann::json::accept(line)) lines.emplace_back(line);
        if (j == std::string_view::npos) break;
        rest = rest.substr(j + 1);
      }
    }
  }
  if (n > 0 && static_cast<size_t>(n) < lines.size()) lines.erase(lines.begin(), lines.end() - n);
  return lines;
}

// fn runs with mu_ held, so it must not call a method of this Audit that locks. It gets a whole
// file at a time, with the lines inside still oldest first, and returns false to stop.
base::Status Audit::ReadNewestFirst(const std::function<bool(std::string&)>& fn) {
  std::lock_guard<std::mutex> l(mu_);
  for (int n = 0; n <= 4; ++n) {
    auto data = base::ReadStateFile(n == 0 ? path_ : Rotated(n), 64u << 20);
    if (!data) {
      if (data.error().Is(base::kErrNotExist)) continue;
      return base::Fail(data.error());
    }
    if (!fn(*data)) break;
  }
  return {};
}

// n counts JSON lines, not rows: a line that is valid JSON but not a row is dropped afterwards, so
// fewer than n may come back.
base::Result<std::vector<Row>> Audit::Recent(int n) {
  auto lines = RecentLines(n);
  if (!lines) return base::Fail(lines.error());
  std::vector<Row> rows;
  for (const auto& line : *lines) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (auto r = RowFromJson(j)) rows.push_back(std::move(*r));
  }
  return rows;
}

base::Result<Audit::TailPage> Audit::Tail(int limit, std::optional<base::Time> before,
                                          std::function<bool(const Row&)> filter) {
  auto rows = Recent(0);
  if (!rows) return base::Fail(rows.error());
  // A limit outside 1 to 500 is replaced by 50, not clamped to the nearer end.
  int eff = limit >= 1 && limit <= 500 ? limit : 50;
  TailPage page;
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    if (before && !(it->ts < *before)) continue;
    if (filter && !filter(*it)) continue;
    // Reached only when a further matching row exists: with a limit of 2, a third match sets more,
    // while exactly two matches leave it false.
    if (static_cast<int>(page.rows.size()) >= eff) {
      page.more = true;
      return page;
    }
    page.rows.push_back(*it);
  }
  return page;
}

base::Status Audit::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close fails, so neither the destructor nor a later call closes the same
  // number again.
  fd_ = -1;
  if (rc != 0) return base::Fail(ErrnoError(errno));
  return {};
}

// Marks calls that began but have no closing row: begin A, begin B, hand A leaves only B. The mark
// is itself a closing row, so the next restart does not mark B again. If the log cannot be read,
// nothing is marked.
void Audit::RecoverOpen(const std::function<base::Time()>& now) {
  auto rows = Recent(0);
  if (!rows) return;
  std::map<std::string, Row> open;
  std::vector<std::string> order;
  for (const auto& r : *rows) {
    if (r.kind == "begin") {
      // The map sorts by call id, so this list keeps the order in which the calls began.
      if (!open.count(r.call)) order.push_back(r.call);
      open[r.call] = r;
    } else if (r.kind == "hand" || r.kind == "plan_step" || r.kind == "task_step" ||
               (r.kind == "control" && r.tool == "recover")) {
      open.erase(r.call);
    }
  }
  for (const auto& id : order) {
    auto it = open.find(id);
    if (it == open.end()) continue;
    Row mark;
    mark.ts = now();
    mark.kind = "control";
    mark.tool = "recover";
    mark.outcome = "recovered_paused";
    mark.reason = "restart";
    mark.call = id;
    mark.cls = it->second.cls;
    (void)AppendRow(mark);
    open.erase(it);  // a call id met twice in the list is marked once
  }
}

void RemoveWriteLeftovers(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  constexpr std::string_view kPrefix = ".hands-", kSuffix = ".tmp";
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The 16 is the length of the hex part that WriteAtomic puts in the name, so both must change
    // together. A temporary file still being written matches too, so this must not run during a
    // WriteAtomic in the same directory.
    if (name.size() == kPrefix.size() + 16 + kSuffix.size() && name.starts_with(kPrefix) &&
        name.ends_with(kSuffix))
      ::unlink((dir + "/" + std::string(name)).c_str());
  }
  ::closedir(d);
}

base::Status WriteAtomic(const std::string& path, std::string_view data) {
  std::string dir = Dir(path);
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 16 && fd < 0; ++tries) {
    // Placed in the target's directory because a rename cannot cross file systems. O_EXCL refuses
    // an existing name, and a clash leads to another random one, up to 16 times.
    tmp = dir + "/.hands-" + base::RandomHex(8) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Fail(ErrnoError(errno));
  }
  if (fd < 0) return base::Fail(ErrnoError(EEXIST));
  // Callers build the error from errno before this runs, so the close and unlink here cannot
  // change it. fd is set to -1 after the regular close so that it is not closed twice.
  auto fail = [&](base::Error e) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (!base::WriteAll(fd, data)) return fail(ErrnoError(errno));
  // The data must be on disk before the rename; otherwise a crash could leave the path naming an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail(ErrnoError(errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(ErrnoError(errno));
  if (::chmod(tmp.c_str(), 0600) != 0) return fail(base::PathError("chmod", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoError(errno));
  // Syncing the directory makes the rename itself last through a crash. Failures are ignored, as
  // the new content is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace quiv::hands
