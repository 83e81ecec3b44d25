// Reading a user's repository without running anything the repository names. Every read git makes for
// the phone, the completer, the inbox and the clean check comes through here: git never sees the
// repository's own configuration, hooks or attributes-driven programs, only a private shadow git folder
// made for the one read, with a fixed, closed environment, fixed arguments and a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/clock/clock.h"

namespace quiv::workbench {

// ---- the repository's config, read by us (gitconfig.cc); pure text work

struct CfgEntry {
  std::string key;  // "section.variable" or "section.subsection.variable"; section and variable lower-cased
  std::string val;
};

inline const base::Error kErrRunsProgram = base::Error::Sentinel(
    "workbench: this folder's git settings run a program on read; Quivlets will not run it");
inline const base::Error kErrNotGitFolder =
    base::Error::Sentinel("workbench: this folder is not a git folder");
inline const base::Error kErrTooSlow =
    base::Error::Sentinel("workbench: reading this folder's changes took too long");
inline const base::Error kErrGitFailed =
    base::Error::Sentinel("workbench: git could not read this folder's changes");
inline const base::Error kErrNotPlainFile =
    base::Error::Sentinel("workbench: a file in the git folder is not a plain file");
// Beyond the output cap: a diff of a vendored tree must not take the daemon's memory.
inline const base::Error kErrTooLarge =
    base::Error::Sentinel("workbench: this folder's changes are too large to read");

// The sentence of a git-read error as the user reads it: the text without the package's prefix.
std::string GitErrSentence(const base::Error& e);

// Never fails: what it cannot read it skips.
std::vector<CfgEntry> ParseGitConfig(std::string_view text);
// The shadow config's lines, or kErrRunsProgram (a content filter, or an extension outside the known lists).
base::Result<std::vector<std::string>> PlanShadow(std::string_view config_text);
// Whether an attributes text assigns a content filter anywhere.
bool AttrAssignsFilter(std::string_view text);

// ---- the runner (gitsafe.cc)

inline constexpr std::string_view kGitSafeArgs[] = {
    "--no-optional-locks",    "--no-pager", "--literal-pathspecs",      "-c", "protocol.allow=never", "-c",
    "core.fsmonitor=false",   "-c",         "core.hooksPath=/dev/null", "-c", "diff.external=",       "-c",
    "submodule.recurse=false"};
std::vector<std::string> GitSafeArgs();

struct GitLayout {
  std::string top;     // the work tree top: the folder holding .git
  std::string gitdir;  // .git, or the folder a linked worktree's .git file names
  std::string common;  // the git folder, or for a linked worktree the main repository's
};

// What a git read runs with; tests make their own runner, the daemon uses the process-wide one.
struct GitRunnerConfig {
  std::shared_ptr<clock::Clock> clock;  // the failure memory and the verdict cache; unset: the system clock
  std::string work_dir;                 // unset: $TMPDIR (or /tmp) + "/quivlets-gitsafe-<uid>"
  // The search path git is looked up on; unset: the daemon's own PATH.
  std::function<std::string()> search_path;
  std::size_t max_out = 32u << 20;
  std::chrono::milliseconds deadline{4000};       // every read but a full diff
  std::chrono::milliseconds diff_deadline{8000};  // a full diff
};

class GitRunner {
 public:
  explicit GitRunner(GitRunnerConfig cfg);

  // git's standard output as written, or one of the errors above (git's own failure keeps its output
  // in the error text).
  base::Result<std::string> Git(const std::string& dir, const std::vector<std::string>& args);
  // Sets the work folder, prepares it and removes shadows an earlier run left ("s-*"). Quiet on failure.
  void SetWorkDir(const std::string& dir);
  void Forget(const std::string& dir);
  // Adds `pattern` to the repository's local exclude file once, after a line `comment`. Quiet on failure.
  void ExcludeLine(const std::string& dir, const std::string& comment, const std::string& pattern);

  // For tests: the environment the last read gave git, and how many entries the two memories hold.
  std::size_t RememberedCount();
  std::string WorkDir();

 private:
  struct Memory {
    base::Time until;
    base::Error err;
  };
  struct Verdict {
    base::Time at;
    bool refused = false;
  };
  using Deadline = std::chrono::steady_clock::time_point;

  base::Result<std::string> ReadOnce(Deadline end, const std::string& dir, std::vector<std::string> args);
  base::Result<std::string> SafeBase();
  base::Status CheckTreeAttributes(Deadline end, const GitLayout& lay, const std::vector<std::string>& env,
                                   const std::string& index_id);
  base::Result<std::string> RunShadowed(Deadline end, const std::string& dir,
                                        const std::vector<std::string>& env,
                                        const std::vector<std::string>& args);
  base::Time Now();

  GitRunnerConfig cfg_;
  std::mutex dir_mu_;  // the work folder and its preparation
  std::string dir_;
  std::mutex mem_mu_;
  std::unordered_map<std::string, Memory> failures_;
  std::mutex attr_mu_;
  std::unordered_map<std::string, Verdict> verdicts_;
  // Per repository: the index it was listed from, and the folders that hold tracked paths.
  std::unordered_map<std::string, std::pair<std::string, std::shared_ptr<const std::vector<std::string>>>>
      folder_lists_;
};

// The process-wide runner every workbench read uses.
GitRunner& DefaultGitRunner();
base::Result<std::string> DefaultGit(const std::string& dir, const std::vector<std::string>& args);
void SetGitWorkDir(const std::string& dir);
void ForgetGitFolder(const std::string& dir);
void ExcludeLine(const std::string& dir, const std::string& comment, const std::string& pattern);
// Whether the working tree at dir is clean: "status --porcelain" through the safe runner, empty output.
base::Result<bool> GitClean(const std::string& dir);

// Opens a regular file reached without following a final link, read-only, non-blocking, close-on-exec.
// Absent: base::kErrNotExist; anything else that is not a regular file: kErrNotPlainFile.
base::Result<base::UniqueFd> OpenRegular(const std::string& path);
// At most `limit` bytes through OpenRegular; more is kErrNotPlainFile.
base::Result<std::string> ReadData(const std::string& path, std::size_t limit);
// The repository layout for a folder (absolute), or kErrNotGitFolder (possibly wrapping kErrNotPlainFile).
base::Result<GitLayout> LocateGit(const std::string& dir);
// The thirteen variables git gets, nothing else.
std::vector<std::string> GitEnvFor(const GitLayout& lay, const std::string& shadow, const std::string& home);

}  // namespace quiv::workbench
