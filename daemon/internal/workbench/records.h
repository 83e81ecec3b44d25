// The session row, the events the manager reports, and where the rows are kept between daemon runs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace quiv::workbench {

inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateUnwatched = "unwatched";
inline constexpr const char* kStateEnded = "ended";
inline constexpr const char* kStateCrashed = "crashed";

// The last runner failure and the last finished shell command; kept in memory only.
struct RunFailure {
  std::string kind, runner;
  std::vector<std::string> names;
  int count = 0;
};
struct ShellCommand {
  std::optional<int> exit_code;
  int64_t duration_ms = 0;
  std::string command_sha256;
  base::Time at{};
};

struct Record {
  std::string sid;
  std::string name;
  std::string kind;
  std::string grant_id;
  std::string cwd;
  std::string worktree;
  std::string branch;
  std::string created_by;
  std::string claude_session_id;
  std::string auth;
  bool watched = false;
  std::string sandbox;
  std::string tmux_version;
  std::string tmux_bin;
  int64_t server_pid = 0;
  std::string state;
  base::Time since{};
  std::optional<int> exit_code;
  std::string resumed_from;
  bool seat = false;
  bool wrapped = false;
  std::string needs;
  std::string pending_id;  // memory only
  std::string source;
  std::string confidence;
  bool tainted = false;  // memory only
  std::string mode;
  std::string launch_mode;
  std::optional<RunFailure> failure;       // memory only
  std::string quota;                       // memory only
  std::optional<ShellCommand> shell_last;  // memory only

  bool Finished() const { return state == kStateEnded || state == kStateCrashed; }
};

struct Event {
  std::string sid;
  std::string kind;  // "created", "state", "renamed", "removed", "chip"
  std::string state;
};

// The records file: a JSON array of rows, keys in the row's order, no white space.
std::string EncodeRecords(const std::vector<Record>& records);
base::Result<std::vector<Record>> DecodeRecords(std::string_view text);

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<std::vector<Record>> Load() = 0;
  virtual base::Status Save(const std::vector<Record>& records) = 0;
};

class MemStore final : public Store {
 public:
  base::Result<std::vector<Record>> Load() override;
  base::Status Save(const std::vector<Record>& records) override;

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

// A file written whole and atomically: an exclusive temporary beside it (0600), write, sync, rename,
// sync the folder, so a crash leaves the old list or the new one and never a torn file. Load, the
// store's open, first removes the temporary files a kill mid-write left.
class FileStore final : public Store {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  base::Result<std::vector<Record>> Load() override;
  base::Status Save(const std::vector<Record>& records) override;
  const std::string& Path() const { return path_; }

 private:
  void RemoveLeftovers();
  std::string path_;
};

}  // namespace quiv::workbench
