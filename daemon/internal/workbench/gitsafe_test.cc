// The safe git runner against real git on repositories made here: hostile settings whose programs
// would write a marker file, odd layouts, deadlines, and output kept as git wrote it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/clock/manual.h"
#include "internal/workbench/gitsafe.h"
#include "internal/workbench/proc.h"

namespace quiv::workbench {
namespace {

namespace fs = std::filesystem;

// Runs real git on throwaway repositories and checks that GitRunner returns git's output or the
// right error without starting programs the repository names. Plain builds the repositories as a
// user would, Put and Get handle their files, and a private temporary folder holds everything and
// is removed at the end. The GitSafe fixture ties these to one ManualClock, so remembered verdicts
// and failures age only through Advance, and to a marker file that the planted scripts create.
// Where a row can, it then lets plain git create the marker, which shows that the trap works.
// Config and attribute parsing is tested on text alone.
struct Tmp {
  std::string path;
  Tmp() {
    std::string t = (fs::temp_directory_path() / "gitsafe-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~Tmp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Creates missing parent folders and replaces any earlier content. The stream is a temporary,
// closed at the end of its statement, so a script is fully written and no longer open for writing
// when git starts it. The explicit chmod sets the mode whatever the umask, and also on a file that
// already existed.
void Put(const std::string& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which
// ChildrenLeft relies on when a process ends during its walk.
std::string Get(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// lstat does not follow a final link, so a link counts as present even when its target is missing.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Plain git, as a user would run it, with a private home and the given global config.
struct Plain {
  // By default no global config is read; a hostile row points a copy of Plain at a file of its own
  // when its filter command has to come from the user's side.
  std::string home, global = "/dev/null";
  // Reports a failing command through the result rather than as a test failure, since some proofs
  // are meant to fail; only a command that could not be run at all fails the expectation.
  RunResult Run(const std::string& dir, std::vector<std::string> args, std::string* out = nullptr) const {
    ProcSpec spec;
    spec.argv = {"git",
                 "-c",
                 "user.name=t",
                 "-c",
                 "user.email=t@example.com",
                 "-c",
                 "init.defaultBranch=main",
                 "-c",
                 "commit.gpgsign=false"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=" + global,
                "LC_ALL=C"};
    spec.dir = dir;
    // The qualifier is needed: inside this struct a bare Run would find the member, not the
    // function from proc.h.
    auto r = workbench::Run(spec, std::chrono::seconds(30));
    EXPECT_TRUE(r.has_value());
    if (out && r) *out = r->out;
    return r ? *r : RunResult{};
  }
  // For setup steps that have to succeed. The assertion ends only this helper, so the test records
  // the failure and goes on.
  void Must(const std::string& dir, std::vector<std::string> args) const {
    std::string out;
    auto r = Run(dir, args, &out);
    ASSERT_TRUE(r.Ok()) << args[0] << ": " << r.Describe() << " " << out;
  }
};

class GitSafe : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path + "/home";
    fs::create_directories(home);
    plain.home = home;
    work = tmp.path + "/work";
    marker = tmp.path + "/marker";
    prog = tmp.path + "/prog.sh";
    stamp = tmp.path + "/stamp.sh";
    // A filter, textconv, pager, hook or helper that leaves a trace, then passes its input on.
    Put(prog, "#!/bin/sh\n: > " + marker + "\nif [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\nexit 0\n",
        0755);
    // For helpers that talk to git over a pipe (ssh, gpg): leave the trace and give up.
    Put(stamp, "#!/bin/sh\n: > " + marker + "\nexit 1\n", 0755);
    // The clock has to exist before MakeRunner, which copies the pointer into the runner's config.
    clk = std::make_shared<clock::ManualClock>();
    runner = MakeRunner();
  }
  // Runners made here share the clock and the work folder but start with empty memories. Without a
  // path function the runner looks git up on the daemon's own PATH.
  std::unique_ptr<GitRunner> MakeRunner(std::function<std::string()> path = nullptr) {
    GitRunnerConfig c;
    c.clock = clk;
    c.work_dir = work;
    c.search_path = std::move(path);
    return std::make_unique<GitRunner>(c);
  }
  // A repository with one commit of a.txt and a work-tree change to it.
  std::string Repo(const std::string& name, bool commit = true) {
    std::string r = tmp.path + "/" + name;
    fs::create_directories(r);
    plain.Must(r, {"init", "-q"});
    Put(r + "/a.txt", "hello\n");
    // Without the commit a.txt stays untracked and nothing is added, so the repository has no
    // index file yet.
    if (commit) {
      plain.Must(r, {"add", "a.txt"});
      plain.Must(r, {"commit", "-q", "-m", "one"});
      // The size goes from 6 to 12 bytes, so git sees the change even when both writes fall within
      // one timestamp tick.
      Put(r + "/a.txt", "hello\nworld\n");
    }
    return r;
  }
  // Adds after what git init wrote. A repeated [core] header is fine, because git merges sections
  // of the same name and the later value wins.
  void AppendConfig(const std::string& repo, const std::string& text) {
    std::ofstream(repo + "/.git/config", std::ios::app) << text;
  }
  // Looks for direct children of this process in /proc. An ended but unreaped child is still
  // listed there, so a missing wait is found as well as a running git.
  bool ChildrenLeft() {
    // Every git this test started is gone: no process of ours is still running git.
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string n = e.path().filename();
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = Get(e.path().string() + "/stat");
      // The command name sits in parentheses and may itself contain blanks or a closing
      // parenthesis, so the last one marks its end.
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // After the name come a blank, the one-letter state and a blank: in "812 (git) S 640" four
      // characters past the parenthesis is the 6 of the parent id 640.
      int ppid = atoi(stat.c_str() + close + 4);
      if (ppid == getpid()) return true;
    }
    return false;
  }

  // Declared first and so destroyed last: the runner is gone before its work folder is deleted.
  Tmp tmp;
  std::string home, work, marker, prog, stamp;
  Plain plain;
  std::shared_ptr<clock::ManualClock> clk;
  std::unique_ptr<GitRunner> runner;
};

TEST(GitConfig, PlanTable) {
  // The least a shadow config holds. Each accepted plan starts with these three settings lines,
  // with version 1 in place of 0 only where the config says exactly 1: both 2 and a quoted "1 "
  // fall back to 0.
  const std::vector<std::string> kMin = {"[core]", "\trepositoryformatversion = 0", "\tbare = false"};
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<std::string>> want;  // nullopt: refused
  } cases[] = {
      {"empty", "", kMin},
      {"sha256", "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectFormat = sha256\n",
       std::vector<std::string>{"[core]", "\trepositoryformatversion = 1", "\tbare = false", "[extensions]",
                                "\tobjectformat = sha256"}},
      {"version 2", "[core]\nrepositoryformatversion = 2\n", kMin},
      {"quoted version with a blank", "[core]\nrepositoryformatversion = \"1 \"\n", kMin},
      {"filter, quoted subsection", "[filter \"lfs\"]\n\tclean = git-lfs clean\n", std::nullopt},
      {"filter, empty value", "[filter \"x\"]\n\tsmudge =\n", std::nullopt},
      {"filter, capital section", "[Filter \"x\"]\n\tclean = x\n", std::nullopt},
      {"filter, dotted header", "[filter.x]\n\tclean = x\n", std::nullopt},
      {"unknown extension", "[extensions]\n\tfoo = bar\n", std::nullopt},
      {"extensions with a subsection", "[extensions \"x\"]\n\tobjectformat = sha1\n", std::nullopt},
      {"worktreeConfig tolerated, not carried", "[extensions]\n\tworktreeConfig = true\n", kMin},
      {"bare true still false", "[core]\n\tbare = true\n", kMin},
      {"long or odd values not carried",
       "[core]\n\teol = " + std::string(33, 'a') + "\n\tautocrlf = tr/ue\n\tsymlinks = \"a b\"\n", kMin},
      {"comment after blanks", "[core]\n\tfilemode = true   # yes\n",
       std::vector<std::string>{"[core]", "\trepositoryformatversion = 0", "\tbare = false",
                                "\tfilemode = true"}},
      {"bare name", "[core]\n\tsymlinks\n",
       std::vector<std::string>{"[core]", "\trepositoryformatversion = 0", "\tbare = false",
                                "\tsymlinks = true"}},
      {"continued value", "[core]\n\teol = l\\\nf\n",
       std::vector<std::string>{"[core]", "\trepositoryformatversion = 0", "\tbare = false", "\teol = lf"}},
      {"crlf lines", "[core]\r\n\tignorecase = true\r\n",
       std::vector<std::string>{"[core]", "\trepositoryformatversion = 0", "\tbare = false",
                                "\tignorecase = true"}},
      {"later value wins, in fixed order",
       "[core]\n\tautocrlf = true\n\tfilemode = false\n\tautocrlf = input\n",
       std::vector<std::string>{"[core]", "\trepositoryformatversion = 0", "\tbare = false",
                                "\tfilemode = false", "\tautocrlf = input"}},
      {"setting after a header on its line", "[core] filemode = true\n",
       std::vector<std::string>{"[core]", "\trepositoryformatversion = 0", "\tbare = false",
                                "\tfilemode = true"}},
      {"nothing else reaches git",
       "[alias]\n\tstatus = !evil\n[core]\n\tfsmonitor = evil\n\thooksPath = /x\n\tpager = evil\n"
       "[include]\n\tpath = other\n[diff \"x\"]\n\ttextconv = evil\n",
       kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanShadow(c.text);
    if (!c.want) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_TRUE(plan.error().Is(kErrRunsProgram));
      // The sentence is the sentinel's text without its "workbench: " prefix, as the user reads
      // it.
      EXPECT_EQ(GitErrSentence(plan.error()),
                "this folder's git settings run a program on read; Quivlets will not run it");
    } else {
      ASSERT_TRUE(plan.has_value()) << plan.error();
      // Compares the whole list, so an extra line, a missing one or a changed order fails. That is
      // how the last row shows that aliases, includes, hooks paths and textconv commands are
      // dropped without a refusal.
      EXPECT_EQ(*plan, *c.want);
    }
  }
}

TEST(GitConfig, ParserKeysAndAttributes) {
  // Of five settings three survive: x stands before any section and 9x starts with a digit, so
  // both are skipped. The quoted value loses its trailing comment but keeps the escaped quote.
  auto e = ParseGitConfig(
      "x = 1\n[Sect \"Sub\"]\n\tName = \"a\\\"b\" ; c\n[bad\n\tv = \\tq\\\\\n[a.B]\n\t9x = no\n\tk=\"  kept  "
      "\"\n");
  ASSERT_EQ(e.size(), 3u);
  // A quoted subsection keeps its case while section and variable are lowered; the dotted form
  // [a.B] below is lowered throughout, to a.b.
  EXPECT_EQ(e[0].key, "sect.Sub.name");
  EXPECT_EQ(e[0].val, "a\"b");
  EXPECT_EQ(e[1].key, "sect.Sub.v");  // a bad header leaves the section current
  EXPECT_EQ(e[1].val, "\tq\\");
  EXPECT_EQ(e[2].key, "a.b.k");
  EXPECT_EQ(e[2].val, "  kept  ");

  // Only the whole attribute name with a value, or set bare, counts: -filter and !filter take it
  // away, and myfilter and filterx are other names. A line of just filter=x counts too, although
  // git takes a line's first word as the pattern.
  struct {
    const char* text;
    bool want;
  } attrs[] = {
      {"*.bin filter=lfs diff=lfs\n", true}, {"*.x -filter\n", false}, {"# *.x filter=y\n", false},
      {"  docs/** text filter\n", true},     {"filter=x\n", true},     {"*.x !filter eol=lf\n", false},
      {"*.x myfilter=1 filterx\n", false}};
  for (const auto& a : attrs) EXPECT_EQ(AttrAssignsFilter(a.text), a.want) << a.text;
}

// Every repository-named program, one row each: our reads refuse or run, and never start it; plain git
// on the same repository does start it (the row proves itself).
TEST_F(GitSafe, HostileRepositoriesNeverRunTheirPrograms) {
  struct Row {
    std::string name;
    std::function<void(const std::string& repo)> make;
    // True means each read must fail with kErrRunsProgram; false means each must succeed. Either
    // way the marker must stay absent.
    bool refused;
    std::vector<std::string> proof;  // plain git that runs the program; empty: none in a pipe
    std::string global;              // a global config for the proof only
  };
  const std::string P = prog;
  auto attrs = [](const std::string& r, const std::string& line) { Put(r + "/.gitattributes", line + "\n"); };
  std::vector<Row> rows = {
      {"filter",
       [&](auto& r) {
         // a.txt differs from the index, so plain git diff has to pass it through the clean
         // command before comparing. The filter needs both halves: the command in the config and
         // the attribute that assigns it.
         AppendConfig(r, "[filter \"x\"]\n\tclean = " + P + "\n");
         attrs(r, "*.txt filter=x");
       },
       true,
       {"diff"}},
      {"filter, any case",
       [&](auto& r) {
         AppendConfig(r, "[FILTER \"x\"]\n\tsmudge = " + P + "\n\tclean = " + P + "\n");
         attrs(r, "*.txt filter=x");
       },
       true,
       {"diff"}},
      {"filter, empty value", [&](auto& r) { AppendConfig(r, "[filter \"x\"]\n\tclean =\n"); }, true, {}},
      {"fsmonitor",
       [&](auto& r) { AppendConfig(r, "[core]\n\tfsmonitor = " + P + "\n"); },
       false,
       {"status"}},
      {"hooksPath",
       [&](auto& r) {
         // git add rewrites the index, and that is what fires post-index-change; a read that
         // leaves the index alone would prove nothing.
         Put(r + "/hk/post-index-change", "#!/bin/sh\n: > " + marker + "\n", 0755);
         AppendConfig(r, "[core]\n\thooksPath = " + r + "/hk\n");
       },
       false,
       {"add", "a.txt"}},
      {"own hook",
       [&](auto& r) { Put(r + "/.git/hooks/post-index-change", "#!/bin/sh\n: > " + marker + "\n", 0755); },
       false,
       {"add", "a.txt"}},
      {"textconv",
       [&](auto& r) {
         // A textconv command is not a refusal, unlike a filter: the diff section does not reach
         // the shadow config, so the attribute names a driver that has no command.
         AppendConfig(r, "[diff \"x\"]\n\ttextconv = " + P + "\n");
         attrs(r, "*.txt diff=x");
       },
       false,
       {"diff"}},
      {"external diff",
       [&](auto& r) { AppendConfig(r, "[diff]\n\texternal = " + P + "\n"); },
       false,
       {"diff"}},
      {"core.pager", [&](auto& r) { AppendConfig(r, "[core]\n\tpager = " + P + "\n"); }, false, {}},
      {"pager.diff", [&](auto& r) { AppendConfig(r, "[pager]\n\tdiff = " + P + "\n"); }, false, {}},
      {"sshCommand",
       [&](auto& r) { AppendConfig(r, "[core]\n\tsshCommand = " + stamp + "\n"); },
       false,
       {"fetch", "ssh://example.invalid/x"}},
      {"signature",
       [&](auto& r) {
         // log calls the gpg program only for a commit that carries a signature, so the next steps
         // make one.
         AppendConfig(r, "[log]\n\tshowSignature = true\n[gpg]\n\tprogram = " + stamp + "\n");
         std::string head;
         plain.Run(r, {"cat-file", "commit", "HEAD"}, &head);
         // A raw commit's headers end at the first blank line. The gpgsig header goes in just
         // before it, and its further lines start with a blank, which marks them as continuation.
         size_t blank = head.find("\n\n");
         std::string signed_commit =
             head.substr(0, blank) +
             "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQ==\n -----END PGP SIGNATURE-----" +
             head.substr(blank);
         Put(r + "/.c", signed_commit);
         std::string id;
         plain.Run(r, {"hash-object", "-t", "commit", "-w", ".c"}, &id);
         // The helper file goes once its object is stored, so it does not show up as untracked in
         // the reads.
         fs::remove(r + "/.c");
         // Run keeps git's output as written, so the newline after the id has to be cut before the
         // id is passed as an argument.
         id.resize(id.find_last_not_of('\n') + 1);
         plain.Must(r, {"update-ref", "HEAD", id});
       },
       false,
       {"log", "-1"}},
      {"alias like a subcommand",
       [&](auto& r) { AppendConfig(r, "[alias]\n\tstatus = !" + P + "\n\tst = !" + P + "\n"); },
       false,
       {"st"}},
      {"include",
       [&](auto& r) {
         Put(r + "/inc.cfg", "[diff \"x\"]\n\ttextconv = " + P + "\n");
         AppendConfig(r, "[include]\n\tpath = " + r + "/inc.cfg\n");
         attrs(r, "*.txt diff=x");
       },
       false,
       {"diff"}},
      {"includeIf",
       [&](auto& r) {
         Put(r + "/inc.cfg", "[diff \"x\"]\n\ttextconv = " + P + "\n");
         // git completes the pattern / to match everything below the root, so the condition holds
         // wherever the temporary folder is.
         AppendConfig(r, "[includeIf \"gitdir:/\"]\n\tpath = " + r + "/inc.cfg\n");
         attrs(r, "*.txt diff=x");
       },
       false,
       {"diff"}},
      {"config.worktree",
       [&](auto& r) {
         // Git reads config.worktree only with this extension on. The runner accepts the extension
         // but does not carry it over, so the second file is not consulted.
         AppendConfig(r, "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n");
         Put(r + "/.git/config.worktree", "[core]\n\tfsmonitor = " + P + "\n");
       },
       false,
       {"status"}},
      {"tracked attributes in a subfolder",
       [&](auto& r) {
         // This repository's own config defines no filter, yet the assignment alone is refused.
         // For the proof the command comes from a global config, as a user's own filter settings
         // would.
         Put(r + "/sub/.gitattributes", "*.txt filter=x\n");
         Put(r + "/sub/b.txt", "b\n");
         // Adding puts sub into the index, and the attribute check goes by folders that hold
         // tracked paths. The change after it gives plain diff something to filter.
         plain.Must(r, {"add", "sub"});
         Put(r + "/sub/b.txt", "bb\n");
       },
       true,
       {"diff"},
       "[filter \"x\"]\n\tclean = " + P + "\n"},
      {"info/attributes",
       [&](auto& r) { Put(r + "/.git/info/attributes", "*.txt filter=x\n"); },
       true,
       {"diff"},
       "[filter \"x\"]\n\tclean = " + P + "\n"},
  };
  const std::vector<std::vector<std::string>> reads = {
      {"status", "--porcelain"}, {"diff"}, {"diff", "--stat"}, {"ls-files"}, {"log", "-1"}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own repository, h0, h1 and so on, so nothing the shared runner remembers
    // about one folder can answer for another.
    std::string r = Repo("h" + std::to_string(n++));
    row.make(r);
    for (const auto& args : reads) {
      SCOPED_TRACE(args[0]);
      auto out = runner->Git(r, args);
      if (row.refused) {
        ASSERT_FALSE(out.has_value());
        EXPECT_TRUE(out.error().Is(kErrRunsProgram)) << out.error();
      } else {
        EXPECT_TRUE(out.has_value()) << out.error();
      }
      // Checked after each read and before the proof, which creates the marker on purpose.
      EXPECT_FALSE(Exists(marker));
    }
    if (!row.proof.empty()) {
      // A copy, so the global config of one row does not reach the setup or proof of the next.
      Plain p = plain;
      if (!row.global.empty()) {
        p.global = tmp.path + "/global.cfg";
        Put(p.global, row.global);
      }
      p.Run(r, row.proof);
      EXPECT_TRUE(Exists(marker)) << "plain git did not run the program";
      // Without this the next row would find the marker already there and fail its first read.
      fs::remove(marker);
    }
  }
}

// The folder list is kept per index, but each verdict reads the attribute files as they are now.
TEST_F(GitSafe, TreeAttributesAreJudgedAfreshAfterTheirSecond) {
  // The tracked attributes start harmless, so the first read stores an accepting verdict for this
  // index.
  std::string r = Repo("attrs");
  Put(r + "/sub/.gitattributes", "*.txt text\n");
  Put(r + "/sub/b.txt", "b\n");
  plain.Must(r, {"add", "sub"});
  ASSERT_TRUE(runner->Git(r, {"status"}).has_value());
  Put(r + "/sub/.gitattributes", "*.txt filter=x\n");  // the work tree only; the index is the same
  EXPECT_TRUE(runner->Git(r, {"status"}).has_value()) << "a verdict is reused within its second";
  // Two seconds take the clock past the verdict's second. The index has not changed, so only a
  // fresh look at the attribute file can find the filter.
  clk->Advance(std::chrono::seconds(2));
  auto out = runner->Git(r, {"status"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrRunsProgram));
  // A folder that enters the index is looked at.
  Put(r + "/sub/.gitattributes", "*.txt text\n");
  clk->Advance(std::chrono::seconds(2));
  // A refusal is no more lasting than an acceptance: once the harmless text is back and the second
  // has passed, the same folder reads again.
  ASSERT_TRUE(runner->Git(r, {"status"}).has_value());
  Put(r + "/new/deeper/.gitattributes", "* filter=y\n");
  // The add changes the index, so the stored folder list no longer fits it and must be made again
  // to include new/deeper.
  plain.Must(r, {"add", "new"});
  clk->Advance(std::chrono::seconds(2));
  out = runner->Git(r, {"status"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrRunsProgram));
}

TEST_F(GitSafe, LayoutTable) {
  std::string main = Repo("main");
  // new.txt stays untracked two levels down, for the rows that read from inside a subfolder.
  fs::create_directories(main + "/sub/deep");
  Put(main + "/sub/deep/new.txt", "n\n");
  // A linked worktree, and a copy of it whose gitdir does not point back.
  plain.Must(main, {"worktree", "add", "-q", tmp.path + "/linked"});
  Put(tmp.path + "/linked/a.txt", "changed in linked\n");
  // A second linked worktree whose gitdir file is a FIFO.
  plain.Must(main, {"worktree", "add", "-q", tmp.path + "/linked2"});
  fs::remove(main + "/.git/worktrees/linked2/gitdir");
  // An ordinary open for reading would block here until someone writes to the FIFO, so a hang in
  // this test points at how the file is opened.
  mkfifo((main + "/.git/worktrees/linked2/gitdir").c_str(), 0600);
  // A symbolic .git.
  fs::create_directories(tmp.path + "/symlinked");
  // The link's target is a working git folder; the refusal is due to the link alone.
  fs::create_directory_symlink(main + "/.git", tmp.path + "/symlinked/.git");
  // A .git file into another repository's modules.
  std::string outer = Repo("outer");
  fs::create_directories(outer + "/.git/modules/m");
  // With HEAD and objects in place the target resembles a git folder, so the row does not pass
  // merely because the target is empty.
  fs::copy(main + "/.git/HEAD", outer + "/.git/modules/m/HEAD");
  fs::create_directories(outer + "/.git/modules/m/objects");
  fs::create_directories(tmp.path + "/submod");
  Put(tmp.path + "/submod/.git", "gitdir: " + outer + "/.git/modules/m\n");
  // A worktree whose gitdir file names somewhere else.
  fs::create_directories(tmp.path + "/stray");
  // The folder named here belongs to linked, and its gitdir file points back to linked/.git. A
  // worktree is accepted only when the two files name each other.
  Put(tmp.path + "/stray/.git", "gitdir: " + main + "/.git/worktrees/linked\n");
  // A fresh repository without an index, and one whose .git file is a FIFO or too long.
  std::string fresh = Repo("fresh", false);
  fs::create_directories(tmp.path + "/fifo");
  // When .git itself is a FIFO the answer is the bare not-a-git-folder error; the FIFO inside
  // linked2's folder gives the wrapped one. Only the wrapped kind counts at the end.
  mkfifo((tmp.path + "/fifo/.git").c_str(), 0600);
  fs::create_directories(tmp.path + "/long");
  // Longer than the runner accepts for a .git file, which is reported like a file that is not
  // plain.
  Put(tmp.path + "/long/.git", "gitdir: " + std::string(5000, 'x'));
  // A sha256 repository.
  std::string sha = tmp.path + "/sha";
  fs::create_directories(sha);
  // Its object ids are longer than sha1's, so the read works only if the shadow config carries the
  // object format over.
  plain.Must(sha, {"init", "-q", "--object-format=sha256"});
  Put(sha + "/s.txt", "s\n");
  plain.Must(sha, {"add", "s.txt"});
  plain.Must(sha, {"commit", "-q", "-m", "s"});
  Put(sha + "/s.txt", "s2\n");

  struct Case {
    std::string dir;
    std::vector<std::string> args;
    std::string want;  // output, or the error text
    bool ok;
  } cases[] = {
      {main + "/sub", {"ls-files", "--others"}, "deep/new.txt\n", true},
      {main + "/sub/deep", {"rev-parse", "--show-prefix"}, "sub/deep/\n", true},
      {tmp.path + "/linked", {"status", "--porcelain"}, " M a.txt\n", true},
      {tmp.path + "/symlinked", {"status"}, "workbench: this folder is not a git folder", false},
      {tmp.path + "/submod", {"status"}, "workbench: this folder is not a git folder", false},
      {tmp.path + "/stray", {"status"}, "workbench: this folder is not a git folder", false},
      {tmp.path + "/fifo", {"status"}, "workbench: this folder is not a git folder", false},
      {tmp.path + "/linked2",
       {"status"},
       "workbench: this folder is not a git folder: a file in the git folder is not a plain file",
       false},
      {tmp.path + "/long",
       {"status"},
       "workbench: this folder is not a git folder: a file in the git folder is not a plain file",
       false},
      {fresh, {"status", "--porcelain"}, "?? a.txt\n", true},
      {sha, {"diff", "--numstat"}, "1\t1\ts.txt\n", true},
      {tmp.path, {"status"}, "workbench: this folder is not a git folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Paths come out relative to the folder asked for: from main/sub the new file is deep/new.txt,
    // not sub/deep/new.txt.
    auto out = runner->Git(c.dir, c.args);
    if (c.ok) {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(*out, c.want);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().Text(), c.want);
      // Holds for the wrapped errors too, so callers can test for one sentinel whatever detail
      // follows in the text.
      EXPECT_TRUE(out.error().Is(kErrNotGitFolder));
    }
  }
  // The wrapped refusals are remembered; the plain ones are not.
  EXPECT_EQ(runner->RememberedCount(), 2u);
}

TEST_F(GitSafe, TheRepositorysIndexIsNeverTouched) {
  std::string r = Repo("idx");
  // Make the index stale so that a plain status would rewrite it.
  struct stat before_st;
  sleep(0);
  // The same bytes again, but a new modification time, so the file details stored in the index do
  // not match the file.
  Put(r + "/a.txt", "hello\nworld\n");
  ASSERT_EQ(stat((r + "/.git/index").c_str(), &before_st), 0);
  std::string before = Get(r + "/.git/index");
  // Alternates the two reads that would normally refresh the index, often enough for a rare write
  // to show.
  for (int i = 0; i < 100; ++i) {
    auto out = runner->Git(r, i % 2 ? std::vector<std::string>{"status", "--porcelain"}
                                    : std::vector<std::string>{"diff", "--numstat"});
    ASSERT_TRUE(out.has_value()) << out.error();
  }
  struct stat after_st;
  ASSERT_EQ(stat((r + "/.git/index").c_str(), &after_st), 0);
  EXPECT_EQ(Get(r + "/.git/index"), before);
  // Equal content does not exclude a rewrite with the same bytes; the time, down to the
  // nanosecond, does.
  EXPECT_EQ(after_st.st_mtim.tv_sec, before_st.st_mtim.tv_sec);
  EXPECT_EQ(after_st.st_mtim.tv_nsec, before_st.st_mtim.tv_nsec);
  // A lock left behind would make the user's own git commands refuse to write the index.
  EXPECT_FALSE(Exists(r + "/.git/index.lock"));
  // No shadow outlives its read.
  for (auto& e : fs::directory_iterator(work)) EXPECT_EQ(e.path().filename(), "home");
}

TEST_F(GitSafe, OutputKeptAsGitWroteIt) {
  std::string r = Repo("whole");
  // The name starts with a blank, which is lost if the output is trimmed or split on blanks.
  Put(r + "/ notes.txt", "x\n");
  auto st = runner->Git(r, {"status", "--porcelain", "-z"});
  ASSERT_TRUE(st.has_value()) << st.error();
  // The length is given because a plain literal would end at its first NUL: 9 bytes for " M a.txt"
  // with its NUL and 14 for the second entry make 23.
  EXPECT_EQ(*st, std::string(" M a.txt\0?? \x20notes.txt\0", 23));
  auto untracked = runner->Git(r, {"ls-files", "--others", "-z"});
  ASSERT_TRUE(untracked.has_value());
  EXPECT_EQ(*untracked, std::string(" notes.txt\0", 11));

  // A file that ends in a blank line keeps its last context line, and the patch applies.
  Put(r + "/b.txt", "1\n2\n3\n4\n\n");
  plain.Must(r, {"add", "b.txt"});
  plain.Must(r, {"commit", "-q", "-m", "b"});
  Put(r + "/b.txt", "1\n2\n3\nfour\n\n");
  auto patch = runner->Git(r, {"diff", "--", "b.txt"});
  ASSERT_TRUE(patch.has_value());
  // The unchanged blank last line appears in the patch as a single blank. Trimming the output's
  // end would drop it, and the hunk would then hold fewer lines than its header says.
  EXPECT_TRUE(patch->size() > 3 && patch->substr(patch->size() - 3) == "\n \n") << *patch;
  Put(tmp.path + "/p.diff", *patch);
  // The work tree already holds the change, so the patch is tried in reverse; --check leaves the
  // files as they are.
  plain.Must(r, {"apply", "--check", "-R", tmp.path + "/p.diff"});
}

TEST_F(GitSafe, TooMuchOutputFailsAndLeavesNoChild) {
  std::string r = Repo("big");
  std::string line(1023, 'x');
  line += '\n';
  std::string big;
  // 33 * 1024 lines of 1,024 bytes are 33 MiB, just over the default max_out of 32 MiB.
  for (int i = 0; i < 33 * 1024; ++i) big += line;
  Put(r + "/a.txt", big);
  auto out = runner->Git(r, {"diff"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrTooLarge));
  EXPECT_EQ(GitErrSentence(out.error()), "this folder's changes are too large to read");
  // Too much output is not remembered as a failure, so the folder can be read again as soon as its
  // changes shrink.
  EXPECT_EQ(runner->RememberedCount(), 0u);
  EXPECT_FALSE(ChildrenLeft());
}

// A git first on the daemon's search path that records what it was given, then sleeps or runs git.
TEST_F(GitSafe, StandInGitSeesOnlyTheFixedEnvironmentAndIsKilledAtTheDeadline) {
  std::string r = Repo("slow");
  std::string bin = tmp.path + "/bin";
  std::string log = tmp.path + "/standin.log";
  std::string slow_flag = tmp.path + "/slow-flag";
  // Logs its environment and arguments, sleeps on status while the flag file exists, and then runs
  // git by its full path; the bare name would find this script again.
  Put(bin + "/git",
      "#!/bin/sh\n{ env; echo ARGS \"$@\"; } >> " + log +
          "\n"
          "for a in \"$@\"; do if [ \"$a\" = status ] && [ -e " +
          slow_flag +
          " ]; then sleep 30; fi; done\n"
          "exec /usr/bin/git \"$@\"\n",
      0755);
  auto standin = MakeRunner([&] { return bin + ":/usr/bin:/bin"; });
  auto out = standin->Git(r, {"status", "--porcelain"});
  ASSERT_TRUE(out.has_value()) << out.error() << Get(log);
  EXPECT_EQ(*out, " M a.txt\n");
  std::vector<std::string> env, args;
  {
    std::ifstream f(log);
    for (std::string l; std::getline(f, l);) {
      if (l.rfind("ARGS ", 0) == 0) {
        args.push_back(l.substr(5));
      } else if (l.find('=') != std::string::npos) {
        std::string name = l.substr(0, l.find('='));
        // The shell running the script sets these four itself, so they say nothing about what the
        // runner passed.
        if (name != "PWD" && name != "SHLVL" && name != "_" && name != "OLDPWD") env.push_back(name);
      }
    }
  }
  std::sort(env.begin(), env.end());
  // The log holds the environment of two git runs, so each name appears twice until the duplicates
  // go.
  env.erase(std::unique(env.begin(), env.end()), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"GIT_ALLOW_PROTOCOL", "GIT_COMMON_DIR", "GIT_CONFIG_GLOBAL",
                                           "GIT_CONFIG_NOSYSTEM", "GIT_DIR", "GIT_INDEX_FILE",
                                           "GIT_NO_LAZY_FETCH", "GIT_OPTIONAL_LOCKS", "GIT_TERMINAL_PROMPT",
                                           "GIT_WORK_TREE", "HOME", "LC_ALL", "PATH"}));
  std::string safe =
      "--no-optional-locks --no-pager --literal-pathspecs -c protocol.allow=never -c core.fsmonitor=false -c "
      "core.hooksPath=/dev/null -c diff.external= -c submodule.recurse=false";
  // One read on a new runner starts git twice: first to list the tracked paths for the attribute
  // check, then for the read itself.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], safe + " ls-files -z --cached");
  // The runner puts --ignore-submodules=all directly after the subcommand, before the caller's own
  // arguments.
  EXPECT_EQ(args[1], safe + " status --ignore-submodules=all --porcelain");

  // Slowed: the deadline kills the group, the folder answers at once for 60 s, Forget clears it.
  GitRunnerConfig c;
  c.clock = clk;
  c.work_dir = work;
  c.search_path = [&] { return bin + ":/usr/bin:/bin"; };
  // Far below the script's 30-second sleep, so the read can end in time only by the deadline.
  c.deadline = std::chrono::milliseconds(300);
  GitRunner quick(c);
  Put(slow_flag, "");
  clk->Advance(std::chrono::seconds(2));  // past the attribute verdict's second
  out = quick.Git(r, {"status"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrTooSlow));
  EXPECT_FALSE(ChildrenLeft());
  // With the flag gone a started git would answer quickly and succeed, so the next failure has to
  // come from memory.
  fs::remove(slow_flag);
  // Counts the log's bytes; each start of the script appends to it, so an equal size means that
  // git was not started.
  size_t lines_before = Get(log).size();
  clk->Advance(std::chrono::seconds(59));
  out = quick.Git(r, {"status"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrTooSlow));
  EXPECT_EQ(Get(log).size(), lines_before) << "git was started for a remembered folder";
  // Spelled differently from the path that failed, so Forget has to bring both to the same key.
  quick.Forget(r + "/.");
  out = quick.Git(r, {"status", "--porcelain"});
  ASSERT_TRUE(out.has_value()) << out.error();
  // And after the minute passes without a Forget.
  Put(slow_flag, "");
  clk->Advance(std::chrono::seconds(2));
  ASSERT_FALSE(quick.Git(r, {"status"}).has_value());
  fs::remove(slow_flag);
  // The failure was remembered just now, so 61 seconds take the clock past its 60; the earlier
  // check at 59 was still inside.
  clk->Advance(std::chrono::seconds(61));
  EXPECT_TRUE(quick.Git(r, {"status"}).has_value());
}

TEST_F(GitSafe, WorkFolderAndExcludeLine) {
  std::string r = Repo("wf");
  ASSERT_TRUE(runner->Git(r, {"status"}).has_value());
  // A work folder open to other users is refused with kErrGitFailed rather than used or repaired;
  // it must be 0700 again for the rest of the test.
  chmod(work.c_str(), 0755);
  auto out = runner->Git(r, {"status"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrGitFailed));
  chmod(work.c_str(), 0700);

  // A crash's leftovers go at the next start, and nothing else.
  fs::create_directories(work + "/s-left/objects");
  Put(work + "/keep", "k");
  // Called for the folder already in use, this acts as a new start: shadows named s-* go, other
  // entries stay.
  runner->SetWorkDir(work);
  EXPECT_FALSE(Exists(work + "/s-left"));
  EXPECT_TRUE(Exists(work + "/keep"));

  runner->ExcludeLine(r + "/sub-not-there/..", "# Quivlets inbox", ".quivlets-inbox/");
  runner->ExcludeLine(r, "# Quivlets inbox", ".quivlets-inbox/");
  std::string ex = Get(r + "/.git/info/exclude");
  // First and last match at the same place means that the pattern stands there once, despite two
  // calls with different spellings of the folder. Both searches failing would also compare equal;
  // the next check excludes that.
  EXPECT_EQ(ex.find(".quivlets-inbox/\n"), ex.rfind(".quivlets-inbox/\n"));
  EXPECT_NE(ex.find("\n# Quivlets inbox\n.quivlets-inbox/\n"), std::string::npos);

  std::string r2 = Repo("wf2");
  fs::remove_all(r2 + "/.git/info");
  // With a plain file where the info folder belongs, exclude cannot be created; the call must stay
  // quiet and leave the file alone.
  Put(r2 + "/.git/info", "a file");
  runner->ExcludeLine(r2, "# c", "p/");
  EXPECT_EQ(Get(r2 + "/.git/info"), "a file");
  // An exclude that is a link is never followed.
  std::string r3 = Repo("wf3");
  fs::remove(r3 + "/.git/info/exclude");
  // The target does not exist, so opening the link with permission to create would make the file;
  // its absence below shows that the link was not followed.
  fs::create_symlink(tmp.path + "/elsewhere", r3 + "/.git/info/exclude");
  runner->ExcludeLine(r3, "# c", "p/");
  EXPECT_FALSE(Exists(tmp.path + "/elsewhere"));
}

}  // namespace
}  // namespace quiv::workbench
