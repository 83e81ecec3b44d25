// The resume list over a projects folder made here, and completion on a real repository.
#include "internal/phonereads/complete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/phonereads/testfiles.h"
#include "internal/workbench/config.h"
#include "internal/workbench/gitsafe.h"
#include "internal/workbench/proc.h"

namespace quiv::phonereads {
namespace {

namespace fs = std::filesystem;

struct TmpDir {
  std::string path;
  TmpDir() {
    std::string t = (fs::temp_directory_path() / "complete-XXXXXX").string();
    path = fs::canonical(mkdtemp(t.data()));
  }
  ~TmpDir() { fs::remove_all(path); }
};

std::string Line(const std::string& type, const std::string& extra) {
  return "{\"type\":\"" + type + "\"" + extra + "}\n";
}

TEST(Resume, ProjectsOfTheGrantedRepository) {
  TmpDir t;
  std::string repo = t.path + "/my.app";
  fs::create_directories(repo + "/sub");
  fs::create_directory_symlink(repo + "/sub", t.path + "/alias");
  std::string projects = t.path + "/projects";
  std::string key = ProjectName(repo);
  const char* ids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-a222-222222222222",
                       "33333333-3333-4333-b333-333333333333", "44444444-4444-4444-9444-444444444444",
                       "55555555-5555-4555-8555-555555555555"};
  auto cwd = [](const std::string& d) { return ",\"cwd\":\"" + d + "\""; };
  // A caveat first, then the real prompt; a branch.
  Put(projects + "/" + key + "/" + ids[0] + ".jsonl",
      Line("user", cwd(repo) + ",\"gitBranch\":\"main\",\"message\":{\"content\":\"Caveat: local\"}") +
          Line("user", ",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"  fix the\\nbuild  \"}]}"));
  // Only a summary, in a worktree project, reached through a link into the repository.
  Put(projects + "/" + key + "-feature/" + ids[1] + ".jsonl",
      Line("summary", ",\"summary\":\"Refactor\"") + Line("user", cwd(t.path + "/alias")));
  // A neighbour whose name only starts alike, a live one, bad names, one outside the repository.
  Put(projects + "/" + key + "le/" + ids[2] + ".jsonl",
      Line("user", cwd(repo) + ",\"message\":{\"content\":\"x\"}"));
  Put(projects + "/" + key + "/" + ids[3] + ".jsonl",
      Line("user", cwd(repo) + ",\"message\":{\"content\":\"y\"}"));
  Put(projects + "/" + key + "/notes.jsonl", Line("user", cwd(repo) + ",\"message\":{\"content\":\"z\"}"));
  Put(projects + "/" + key + "/AAAAAAAA-1111-4111-8111-111111111111.jsonl",
      Line("user", cwd(repo) + ",\"message\":{\"content\":\"z\"}"));
  Put(projects + "/" + key + "/" + ids[4] + ".jsonl",
      Line("user", cwd("/elsewhere") + ",\"message\":{\"content\":\"w\"}"));

  Resume r;
  r.projects = projects;
  r.grants = [&](const std::string& id) -> base::Result<std::string> {
    if (id == "g1") return repo;
    return base::Fail("no");
  };
  r.live = [&](const std::string& id) { return id == ids[3]; };
  auto items = r.List("g1");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  std::map<std::string, ResumeItem> by;
  for (auto& i : *items) by[i.claude_session_id] = i;
  EXPECT_EQ(by[ids[0]].title, "fix the build");
  EXPECT_EQ(by[ids[0]].branch, "main");
  EXPECT_EQ(by[ids[1]].title, "Refactor");
  EXPECT_EQ(by[ids[1]].branch, "");
  auto none = r.List("nope");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "workbench: no repo was granted under that id");
}

TEST(Completion, SlashAndFiles) {
  TmpDir t;
  std::string repo = t.path + "/repo", home = t.path + "/home";
  fs::create_directories(repo);
  workbench::ProcSpec spec;
  spec.argv = {"git", "init", "-q"};
  spec.env = {"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  spec.dir = repo;
  ASSERT_TRUE(workbench::Run(spec, std::chrono::seconds(10)).has_value());
  Put(home + "/.claude/commands/git/sync.md", "---\ndescription: \"sync the branch\"\n---\nbody\n");
  Put(home + "/.claude/commands/deploy.md", "# Deploy it\n");
  Put(repo + "/.claude/commands/deploy.md", "# The project's deploy\n");
  Put(repo + "/.claude/skills/lint/SKILL.md", "Lint everything\n");
  Put(repo + "/src/main.go", std::string(1023, 'm'));
  Put(repo + "/lib/src/map.go", std::string(1048576, 'p'));
  for (const char* s : {".env.local", "id_rsa.pub", "server.key", "ok.txt"}) Put(repo + "/" + s, "x");
  Put(t.path + "/outside.txt", "o");

  workbench::Record agent, shell;
  agent.kind = "claude";
  agent.cwd = repo;
  shell.kind = "shell";
  shell.cwd = repo;
  workbench::GitRunnerConfig gc;
  gc.work_dir = t.path + "/work";
  workbench::GitRunner runner(gc);
  Completer c;
  c.home = home;
  c.git = [&](const std::string& d, const std::vector<std::string>& a) { return runner.Git(d, a); };
  c.sessions = [&](const std::string& sid) -> base::Result<workbench::Record> {
    if (sid == "a") return agent;
    if (sid == "s") return shell;
    return base::Fail(workbench::kErrNoSession);
  };
  auto texts = [](const std::vector<CompleteItem>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.text);
    return out;
  };
  auto com = c.Complete("a", "slash", "/com", 0);
  ASSERT_TRUE(com.has_value());
  EXPECT_EQ(texts(*com), (std::vector<std::string>{"/compact", "/pr-comments"}));
  auto all = c.Complete("a", "slash", "", 50);
  ASSERT_TRUE(all.has_value());
  std::map<std::string, std::string> detail;
  for (auto& i : *all) detail[i.text] = i.detail;
  EXPECT_EQ(detail["/git:sync"], "yours · sync the branch");
  EXPECT_EQ(detail["/deploy"], "project · The project's deploy");
  EXPECT_EQ(detail["/lint"], "skill · Lint everything");
  EXPECT_TRUE(c.Complete("s", "slash", "/", 0)->empty());

  auto files = c.Complete("a", "file", "@src/ma", 0);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(texts(*files), (std::vector<std::string>{"@src/main.go", "@lib/src/map.go"}));
  EXPECT_EQ((*files)[0].detail, "under 1 KB");
  EXPECT_EQ((*files)[1].detail, "1 MB");
  auto every = c.Complete("a", "file", "", 50);
  ASSERT_TRUE(every.has_value());
  for (auto& i : *every) {
    EXPECT_FALSE(SecretName(i.text)) << i.text;
    EXPECT_EQ(i.text.find("outside"), std::string::npos);
  }
  EXPECT_EQ(every->size(), 5u);  // ok.txt, the two sources and the two files under .claude
  for (const char* q : {"../x", "/etc", "a/../../x"})
    EXPECT_TRUE(c.Complete("a", "file", q, 0)->empty()) << q;
  auto bad = c.Complete("a", "words", "", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "workbench: kind is slash or file");
  EXPECT_FALSE(c.Complete("zz", "file", "", 0).has_value());
  EXPECT_EQ(HumanSize(1023), "under 1 KB");
  EXPECT_EQ(HumanSize(1048576), "1 MB");
}

}  // namespace
}  // namespace quiv::phonereads
