#include "internal/phonereads/refusal.h"

#include "internal/phonereads/phonereads.h"
#include "internal/workbench/gitsafe.h"

namespace quiv::phonereads {

ReadRefusal RefusalOf(const base::Error& e) {
  using namespace workbench;
  if (e.Is(kErrNotAChange)) return {"not_a_change", "not_found", "that file is not among the changes", false};
  if (e.Is(kErrRunsProgram))
    return {"repo_runs_program", "git_runs_program", GitErrSentence(kErrRunsProgram), false};
  if (e.Is(kErrTooSlow)) return {"git_slow", "git_slow", GitErrSentence(kErrTooSlow), true};
  if (e.Is(kErrGitFailed)) return {"git_unreadable", "git_unreadable", GitErrSentence(kErrGitFailed), false};
  // Too much output is no fault of the folder's layout: it reads as unreadable, with its own sentence.
  if (e.Is(kErrTooLarge)) return {"git_unreadable", "git_unreadable", GitErrSentence(kErrTooLarge), false};
  return {"not_a_repository", "invalid_state", "that folder is not a git repository", false};
}

}  // namespace quiv::phonereads
