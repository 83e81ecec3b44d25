// git for sessions: the repository's top folder and worktrees for shell sessions.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "internal/workbench/gitsafe.h"
#include "internal/workbench/manager.h"

namespace quiv::workbench {

base::Result<std::string> Manager::Git(const std::string& dir, const std::vector<std::string>& args) {
  // Not a read (it makes worktrees), so it keeps the repository's own settings; but it gets the reads'
  // fixed arguments, no hooks or fsmonitor helper, and none of the user's global or system settings.
  std::vector<std::string> argv = {"git"};
  std::vector<std::string> safe = GitSafeArgs();
  argv.insert(argv.end(), safe.begin(), safe.end());
  argv.insert(argv.end(), args.begin(), args.end());
  if (cfg_.on_exec) cfg_.on_exec(argv);
  ProcSpec spec;
  spec.argv = argv;
  spec.env = {"PATH=" + KnownLoginPath(),    "HOME=" + cfg_.home,    "GIT_CONFIG_NOSYSTEM=1",
              "GIT_CONFIG_GLOBAL=/dev/null", "GIT_NO_LAZY_FETCH=1",  "GIT_TERMINAL_PROMPT=0",
              "GIT_ALLOW_PROTOCOL=",         "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C"};
  spec.dir = dir;
  spec.err_to_out = true;
  auto res = Run(spec, std::chrono::seconds(30));
  if (!res) return base::Fail(res.error());
  std::string out = res->out;
  const char* ws = " \t\r\n";
  size_t b = out.find_first_not_of(ws);
  out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of(ws) - b + 1);
  if (!res->Ok()) return base::Fail(base::Error(out.empty() ? res->Describe() : out));
  return out;
}

base::Result<std::string> Manager::RepoTop(const std::string& dir) {
  auto out = Git(dir, {"rev-parse", "--show-toplevel"});
  if (!out) return base::Fail("workbench: not a git repository, so no worktree");
  char buf[PATH_MAX];
  if (!realpath(out->c_str(), buf)) return base::Fail(base::PathError("lstat", *out, errno));
  return std::string(buf);
}

base::Result<std::pair<std::string, std::string>> Manager::AddWorktree(const std::string& top,
                                                                       const std::string& name) {
  // git follows a linked ".claude", so the folder it would write into must still lie inside the top.
  std::string parent = top + "/.claude/worktrees";
  std::string probe = top + "/.claude";
  char buf[PATH_MAX];
  for (const std::string& p : {probe, parent}) {
    if (realpath(p.c_str(), buf)) {
      std::string real(buf);
      if (real != top && real.rfind(top + "/", 0) != 0) {
        return base::Fail("workbench: the worktree folder leads outside the repository");
      }
    }
  }
  std::string folder = parent + "/" + name;
  std::string branch = "wb/" + name;
  struct stat st;
  if (lstat(folder.c_str(), &st) == 0) return base::Failf("workbench: worktree {} already exists", folder);
  auto out = Git(top, {"worktree", "add", "-b", branch, folder});
  if (!out) return base::Failf("workbench: git worktree add: {}", out.error().Text());
  return std::make_pair(folder, branch);
}

}  // namespace quiv::workbench
