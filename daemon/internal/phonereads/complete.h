// Where the user left off and what they are typing: the agent's earlier conversations of a granted
// repository, and completion of slash commands and file paths for a session. Both only read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/phonereads/phonereads.h"
#include "internal/workbench/records.h"

namespace quiv::phonereads {

inline const base::Error kErrNoRepoGrant =
    base::Error::Sentinel("workbench: no repo was granted under that id");
inline const base::Error kErrBadKind = base::Error::Sentinel("workbench: kind is slash or file");

struct ResumeItem {
  std::string claude_session_id, title, branch;
  base::Time updated_at{};
};

struct Resume {
  std::string projects;  // "<home>/.claude/projects"
  // The repository folder a grant names; empty or an error when there is no such grant.
  std::function<base::Result<std::string>(const std::string& grant_id)> grants;
  std::function<bool(const std::string& claude_session_id)> live;
  int limit = 0;  // 0 or less: 50

  base::Result<std::vector<ResumeItem>> List(const std::string& grant_id) const;
};

struct CompleteItem {
  std::string text, detail;
};

struct Completer {
  std::function<base::Result<workbench::Record>(const std::string& sid)> sessions;
  std::string home;
  GitFn git;  // unset: no git, the folder walk alone

  base::Result<std::vector<CompleteItem>> Complete(const std::string& sid, const std::string& kind,
                                                   const std::string& prefix, int limit) const;
};

// "under 1 KB", "N KB" or "N MB".
std::string HumanSize(uint64_t bytes);
// Whether a file name looks like it holds a secret (tested on the lower-cased last element).
bool SecretName(std::string_view path);
// "-Users-me-my-app" for /Users/me/my.app.
std::string ProjectName(std::string_view folder);

}  // namespace quiv::phonereads
