/*
 * Turns session records into a JSON array and back, and keeps them in memory or in a file.
 * EncodeRecords and DecodeRecords handle the whole list, using ToJson and FromJson for a row, and
 * FileStore adds the disk work around them. Save writes a temporary file beside the target and
 * renames it into place; Load first removes such files left by an interrupted Save, then reads.
 * FileStore takes no lock, so Load must not overlap a Save on the same path, or it could delete
 * the temporary file in use.
 */
#include "internal/workbench/records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/statefile.h"

namespace quiv::workbench {
namespace {

using OJson = nlohmann::ordered_json;

// The keys are the file format: after a rename here, old files would load with that field at its
// default, because Take ignores a missing key. Fields left out when empty, zero or false rely on
// the same rule to come back. The ordered JSON type keeps the keys in the order written.
OJson ToJson(const Record& r) {
  OJson j;
  j["sid"] = r.sid;
  j["name"] = r.name;
  j["kind"] = r.kind;
  j["repo_grant_id"] = r.grant_id;
  j["cwd"] = r.cwd;
  if (!r.worktree.empty()) j["worktree"] = r.worktree;
  if (!r.branch.empty()) j["branch"] = r.branch;
  j["created_by"] = r.created_by;
  if (!r.claude_session_id.empty()) j["claude_session_id"] = r.claude_session_id;
  j["auth"] = r.auth;
  j["watched"] = r.watched;
  j["sandbox"] = r.sandbox;
  j["tmux_version"] = r.tmux_version;
  j["tmux_bin"] = r.tmux_bin;
  if (r.server_pid != 0) j["server_pid"] = r.server_pid;
  j["state"] = r.state;
  j["since"] = base::FormatRFC3339Nano(r.since);
  // Tested for presence, not value, so an exit code of 0 is written, whereas a server_pid of 0
  // means none and is left out.
  if (r.exit_code) j["exit_code"] = *r.exit_code;
  if (!r.resumed_from.empty()) j["resumed_from"] = r.resumed_from;
  if (r.seat) j["seat"] = true;
  if (r.wrapped) j["wrapped"] = true;
  if (!r.needs.empty()) j["needs"] = r.needs;
  if (!r.source.empty()) j["source"] = r.source;
  if (!r.confidence.empty()) j["confidence"] = r.confidence;
  if (!r.mode.empty()) j["mode"] = r.mode;
  if (!r.launch_mode.empty()) j["launch_mode"] = r.launch_mode;
  return j;
}

// A missing key or a null leaves out as it was. A value of the wrong type throws, which FromJson
// turns into an error.
template <class T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

base::Result<Record> FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("workbench: records file: a row is not an object");
  Record r;
  try {
    Take(j, "sid", r.sid);
    Take(j, "name", r.name);
    Take(j, "kind", r.kind);
    Take(j, "repo_grant_id", r.grant_id);
    Take(j, "cwd", r.cwd);
    Take(j, "worktree", r.worktree);
    Take(j, "branch", r.branch);
    Take(j, "created_by", r.created_by);
    Take(j, "claude_session_id", r.claude_session_id);
    Take(j, "auth", r.auth);
    Take(j, "watched", r.watched);
    Take(j, "sandbox", r.sandbox);
    Take(j, "tmux_version", r.tmux_version);
    Take(j, "tmux_bin", r.tmux_bin);
    Take(j, "server_pid", r.server_pid);
    Take(j, "state", r.state);
    std::string since;
    Take(j, "since", since);
    // An absent or empty time keeps the record's default; one that does not parse fails the row.
    if (!since.empty()) {
      auto t = base::ParseRFC3339(since);
      if (!t) return base::Fail(t.error().Wrap("workbench: records file"));
      r.since = *t;
    }
    auto ec = j.find("exit_code");
    if (ec != j.end() && !ec->is_null()) r.exit_code = ec->get<int>();
    Take(j, "resumed_from", r.resumed_from);
    Take(j, "seat", r.seat);
    Take(j, "wrapped", r.wrapped);
    Take(j, "needs", r.needs);
    Take(j, "source", r.source);
    Take(j, "confidence", r.confidence);
    Take(j, "mode", r.mode);
    Take(j, "launch_mode", r.launch_mode);
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("workbench: records file: {}", e.what());
  }
  return r;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can be opened as a
// folder in each case.
std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string EncodeRecords(const std::vector<Record>& records) {
  OJson arr = OJson::array();
  for (const auto& r : records) arr.push_back(ToJson(r));
  // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw. One odd
  // byte in a name thus cannot block a save, though that byte does not survive it.
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::vector<Record>> DecodeRecords(std::string_view text) {
  // With exceptions off, bad text gives a discarded value. Empty text counts as bad too, unlike a
  // missing file, which Load takes as an empty list.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("workbench: records file is not JSON");
  if (!j.is_array()) return base::Fail("workbench: records file is not a JSON array");
  std::vector<Record> out;
  for (const auto& row : j) {
    auto r = FromJson(row);
    // One bad row fails the whole load. With a partial list, the next Save would erase the rows
    // that were skipped.
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

base::Result<std::vector<Record>> MemStore::Load() {
  std::lock_guard<std::mutex> l(mu_);
  // The copy is made before the lock is released, so the caller gets a list of its own.
  return records_;
}

base::Status MemStore::Save(const std::vector<Record>& records) {
  std::lock_guard<std::mutex> l(mu_);
  records_ = records;
  return {};
}

base::Result<std::vector<Record>> FileStore::Load() {
  RemoveLeftovers();
  auto text = base::ReadStateFile(path_);
  if (!text) {
    // Only a missing file means no records yet. Other errors must reach the caller, since an empty
    // list saved later would replace a file that merely could not be read.
    if (text.error().Is(base::kErrNotExist)) return std::vector<Record>{};
    return base::Fail(text.error().Wrap(fmt::format("workbench: reading {}", path_)));
  }
  auto rows = DecodeRecords(*text);
  if (!rows) return base::Fail(rows.error().Wrap(path_));
  return rows;
}

void FileStore::RemoveLeftovers() {
  const std::string dir = Dir(path_);
  const std::string base_name =
      path_.substr(path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/') + 1);
  const std::string prefix = base_name + ".";
  DIR* d = ::opendir(dir.c_str());
  // The cleanup is best effort: a folder that cannot be opened is left for the read to report.
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // <file>.<12 hex>.tmp, as Save names its temporary file.
    if (name.size() != prefix.size() + 12 + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp"))
      continue;
    // For records.json the prefix is 13 bytes, so a match is 13 + 12 + 4 = 29 bytes long with the
    // hex at 13. Checking the digits spares other files that share the prefix and ending.
    std::string_view hex = name.substr(prefix.size(), 12);
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    ::unlink((dir + "/" + std::string(name)).c_str());
  }
  ::closedir(d);
}

// The order is write, sync, rename, then sync the folder, so a reader finds either the old list or
// the new one in full. The temporary file sits in the same folder because rename cannot cross file
// systems.
base::Status FileStore::Save(const std::vector<Record>& records) {
  std::string data = EncodeRecords(records);
  std::string dir = Dir(path_);
  if (auto st = base::MakePrivateDir(dir); !st) return st;
  std::string base_name = path_.substr(path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/') + 1);
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name that exists, and only that case earns another random name, up to eight
  // tries.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fmt::format("{}/{}.{}.tmp", dir, base_name, base::RandomHex(6));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  base::UniqueFd guard(fd);
  // err is passed in because closing and unlinking can overwrite errno before the message is
  // built.
  auto fail = [&](const char* op, int err) -> base::Status {
    guard.reset();
    unlink(tmp.c_str());
    return base::Fail(base::PathError(op, tmp, err));
  };
  // The umask can take bits from the mode given to open; this sets exactly 0600.
  if (fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (!base::WriteAll(fd, data)) return fail("write", errno);
  // Without this sync, a crash after the rename could leave the final name on an empty or partial
  // file.
  if (fsync(fd) != 0) return fail("sync", errno);
  // The guard gives up the descriptor first, so it is not closed twice. close is checked because
  // it can report a late write error.
  if (close(guard.release()) != 0) return fail("close", errno);
  if (rename(tmp.c_str(), path_.c_str()) != 0) return fail("rename", errno);
  // Syncing the folder makes the rename itself last through a crash. The new file is already in
  // place, so a failure here does not fail the save.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

}  // namespace quiv::workbench
