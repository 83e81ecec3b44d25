// The phone's reads on real repositories, through the safe git runner.
#include "internal/phonereads/phonereads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/phonereads/refusal.h"
#include "internal/phonereads/testfiles.h"
#include "internal/workbench/gitsafe.h"
#include "internal/workbench/proc.h"

namespace quiv::phonereads {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using workbench::Item;

// Gives each test its own temporary folder and a PhoneReads over a real GitRunner. The runner is
// declared before reads, so it is destroyed after the object whose callback uses it.
class Reads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "phonereads-XXXXXX").string();
    // mkdtemp fills in the X's within t and returns a pointer into it; root keeps a copy.
    root = mkdtemp(t.data());
    workbench::GitRunnerConfig c;
    // The runner's work folder lies under root, so TearDown removes it as well.
    c.work_dir = root + "/work";
    runner = std::make_unique<workbench::GitRunner>(c);
    reads = std::make_unique<PhoneReads>(
        [this](const std::string& d, const std::vector<std::string>& a) { return runner->Git(d, a); });
  }
  void TearDown() override { fs::remove_all(root); }
  // Sets up repositories without the runner under test. The fixed environment keeps the machine's
  // own git settings out, and the default branch is pinned to "main", which ChangesAndDiffs
  // expects. A failed ASSERT leaves only this helper, not the calling test.
  void Git(const std::string& dir, std::vector<std::string> args) {
    workbench::ProcSpec spec;
    spec.argv = {
        "git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + root, "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    spec.dir = dir;
    auto r = workbench::Run(spec, std::chrono::seconds(30));
    ASSERT_TRUE(r && r->Ok()) << args[0];
  }
  std::string Repo(const std::string& name) {
    std::string r = root + "/" + name;
    fs::create_directories(r);
    Git(r, {"init", "-q"});
    return r;
  }
  // The worktree is left empty so that cwd is read. The branch differs from any git would name,
  // which shows where a reply took its branch from.
  workbench::Record Rec(const std::string& dir) {
    workbench::Record rec;
    rec.cwd = dir;
    rec.branch = "from-record";
    return rec;
  }

  std::string root;
  std::unique_ptr<workbench::GitRunner> runner;
  std::unique_ptr<PhoneReads> reads;
};

TEST(PhoneItems, KindsIdsAndCuts) {
  Item prop{
      .seq = 3, .kind = "tool_proposed", .tool = "Bash\nrun", .tool_use_id = "toolu_01AB", .summary = "ls"};
  Item slash = prop;
  // '/' is not allowed in an id, so this item must fall back to its sequence number.
  slash.tool_use_id = "a/b";
  Item res{.seq = 4, .kind = "tool_result", .text = "ok"};
  Item sub{.seq = 5, .kind = "subagent", .summary = "looked"};
  // A role that is neither "user" nor "assistant", to pin the fallback.
  Item sys{.seq = 6, .kind = "message", .role = "system", .text = "hi"};
  Item task{.seq = 7, .kind = "task", .todos = {{"write tests", "in_progress"}, {"ship", "pending"}}};
  json p = PhoneItem(prop);
  EXPECT_EQ(p["id"], "toolu_01AB");
  EXPECT_EQ(p["k"], "tool_use");
  EXPECT_EQ(p["name"], "Bash run");
  EXPECT_EQ(p["input"]["summary"], "ls");
  EXPECT_EQ(PhoneItem(slash)["id"], "i3");
  EXPECT_FALSE(PhoneItem(res).contains("for"));
  EXPECT_EQ(PhoneItem(res)["id"], "i4");
  EXPECT_EQ(PhoneItem(sub)["name"], "helper");
  EXPECT_EQ(PhoneItem(sub)["text"], "looked");
  EXPECT_EQ(PhoneItem(sys)["role"], "assistant");
  EXPECT_EQ(PhoneItem(task)["text"], "Tasks: doing write tests · next ship");
  EXPECT_EQ(TodoLine({}), "Tasks changed");
  // A cut never splits a character.
  std::string words;
  for (int i = 0; i < 819; ++i) words += "abcd ";
  // The words take 819 * 5 = 4095 bytes and "é" two more, so the limit of 4096 falls inside it and
  // the whole character goes.
  EXPECT_EQ(Clean(words + "é", 4096), words + "…");
}

TEST(PhoneItems, TranscriptReplyBounds) {
  std::vector<Item> items;
  for (int i = 1; i <= 20; ++i)
    items.push_back(Item{.seq = i, .kind = "message", .role = "user", .text = std::string(30000, 'x')});
  json r = TranscriptReply(items, "ok", 0);
  // Each text is cut to 4096 bytes plus the three of "…", and 64 are added: 4163 an item. Ten
  // weigh 41630; an eleventh would make 45793, over the limit of 45056.
  EXPECT_EQ(r["items"].size(), 10u);
  EXPECT_TRUE(r["has_more"]);
  EXPECT_EQ(r["schema"], "ok");
  // An unknown schema changes only the "schema" word; the items are still sent.
  r = TranscriptReply({items.begin(), items.begin() + 3}, "unknown_schema", 0);
  EXPECT_EQ(r["items"].size(), 3u);
  EXPECT_FALSE(r["has_more"]);
  EXPECT_EQ(r["schema"], "unknown");
  // Starting past the last item gives an empty page with nothing more to fetch.
  r = TranscriptReply(items, "ok", 21);
  EXPECT_TRUE(r["items"].empty());
  EXPECT_FALSE(r["has_more"]);
  // from_seq is inclusive: the item with that very number comes first.
  r = TranscriptReply(items, "ok", 20);
  EXPECT_EQ(r["items"][0]["seq"], 20);
  json push = PhoneItemsPush("s1", {items[0]});
  EXPECT_EQ(push["t"], "wb.transcript.items");
  EXPECT_EQ(push["items"].size(), 1u);
}

// One repository with every status the list can carry, checked first as a list and then file by
// file as patches.
TEST_F(Reads, ChangesAndDiffs) {
  std::string r = Repo("r");
  Put(r + "/a.txt", "one\n");
  Put(r + "/gone.txt", "bye\n");
  // The NUL makes git treat the file as binary. The length is given because a plain literal would
  // end at that NUL.
  Put(r + "/bin.dat", std::string("\0\1\2", 3));
  Git(r, {"add", "."});
  Git(r, {"commit", "-q", "-m", "c"});
  Put(r + "/a.txt", "one\ntoken = \"sk_live_abcdefghijklmnop1234\"\n");
  fs::remove(r + "/gone.txt");
  Put(r + "/bin.dat", std::string("\0\1\3", 3));
  Put(r + "/new.txt", "n\n");
  // Staged but not committed: the diff against HEAD sees it as added and counts its line, unlike
  // the untracked files below.
  Git(r, {"add", "new.txt"});
  // The leading blank is part of the name and must survive both the list and the patch request.
  Put(r + "/ notes.txt", "x\ny\n");
  // 300 KiB is over the 256 KiB limit for untracked files, so its patch is expected to be empty.
  Put(r + "/big.txt", std::string(300 * 1024, 'b'));
  Put(r + "/nul.txt", std::string("a\0b", 3));

  auto ch = reads->ChangesReply(Rec(r));
  ASSERT_TRUE(ch.has_value()) << ch.error();
  // Byte order puts the name with the leading blank first, as a blank sorts before letters.
  json want_files = json::array({
      {{"path", " notes.txt"}, {"status", "untracked"}, {"added", 0}, {"removed", 0}},
      {{"path", "a.txt"}, {"status", "modified"}, {"added", 1}, {"removed", 0}},
      {{"path", "big.txt"}, {"status", "untracked"}, {"added", 0}, {"removed", 0}},
      {{"path", "bin.dat"}, {"status", "modified"}, {"added", 0}, {"removed", 0}, {"binary", true}},
      {{"path", "gone.txt"}, {"status", "deleted"}, {"added", 0}, {"removed", 1}},
      {{"path", "new.txt"}, {"status", "added"}, {"added", 1}, {"removed", 0}},
      {{"path", "nul.txt"}, {"status", "untracked"}, {"added", 0}, {"removed", 0}},
  });
  EXPECT_EQ((*ch)["files"], want_files);
  // One line each from a.txt and new.txt; untracked files add nothing to the totals.
  EXPECT_EQ((*ch)["added"], 2);
  EXPECT_EQ((*ch)["removed"], 1);
  EXPECT_EQ((*ch)["branch"], "main");

  // Empty patches come from two routes: bin.dat carries the binary flag from numstat, while the
  // oversized file and the one with a NUL are untracked and carry no flag.
  struct Case {
    std::string path;
    std::string patch;  // "!": not a change
    bool binary = false;
  } cases[] = {
      {" notes.txt", "@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"big.txt", ""},
      {"nul.txt", ""},
      {"bin.dat", "", true},
      {"../r/a.txt", "!"},
      {"/etc/passwd", "!"},
      {"a.txt\n", "!"},
      {"notes.txt", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = reads->DiffReply(c.path, Rec(r));
    // These paths are refused though some lead to a real file: a path must match a listed name
    // exactly, so "notes.txt" without its blank fails too.
    if (c.patch == "!") {
      ASSERT_FALSE(d.has_value());
      EXPECT_TRUE(d.error().Is(kErrNotAChange));
      EXPECT_EQ(d.error().Text(), "phonereads: that file is not among the changes");
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ((*d)["patch"], c.patch);
    EXPECT_EQ(d->contains("binary"), c.binary);
  }
  auto d = reads->DiffReply("a.txt", Rec(r));
  ASSERT_TRUE(d.has_value());
  std::string patch = (*d)["patch"];
  // The changed line itself must remain, with only the secret's value replaced.
  EXPECT_NE(patch.find("+token = "), std::string::npos) << patch;
  EXPECT_EQ(patch.find("sk_live_abcdefghijklmnop1234"), std::string::npos) << patch;
  EXPECT_NE(patch.find("[redacted:"), std::string::npos);
}

TEST_F(Reads, FreshRepositoryCapAndRefusals) {
  std::string r = Repo("fresh");
  // The names run from f1000 to f1300, all with four digits, so byte order equals number order and
  // f1300 is the one the cap drops.
  for (int i = 0; i < 301; ++i) Put(r + "/f" + std::to_string(1000 + i), "x\n");
  Git(r, {"add", "."});
  auto ch = reads->ChangesReply(Rec(r));
  ASSERT_TRUE(ch.has_value()) << ch.error();
  EXPECT_EQ((*ch)["files"].size(), 300u);
  // Without a commit the base is the empty tree, so each staged file counts as added.
  EXPECT_EQ((*ch)["files"][0]["status"], "added");
  EXPECT_EQ((*ch)["more"], 1);
  EXPECT_EQ((*ch)["branch"], "from-record");  // no commit yet: git names no branch
  // f1299 is the 300th file, the last one inside the cap; f1300 is listed nowhere and so has no
  // patch.
  EXPECT_TRUE(reads->DiffReply("f1299", Rec(r)).has_value());
  auto last = reads->DiffReply("f1300", Rec(r));
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(last.error().Is(kErrNotAChange));

  std::string h = Repo("hostile");
  // A clean filter is a command git may run while comparing files. The reply must be the typed
  // refusal, not a list.
  std::ofstream(h + "/.git/config", std::ios::app)
      << "[filter \"x\"]\n\tclean = touch " << root << "/marker\n";
  auto refused = reads->ChangesReply(Rec(h));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(workbench::kErrRunsProgram));
  // root only holds the repositories and is not one itself.
  auto none = reads->ChangesReply(Rec(root));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(workbench::kErrNotGitFolder));
  // An error that matches none of the typed ones becomes kErrGitFailed.
  EXPECT_TRUE(TypedEnd(base::Error("workbench: git diff: exit status 128")).Is(workbench::kErrGitFailed));
}

// Pins the words and sentences a reader and the audit get for each error. Only the slow read may
// be retried.
TEST(Refusals, EachReadErrorHasItsReasonAndAuditWhy) {
  struct Case {
    base::Error err;
    std::string why, reason, message;
    bool retry;
  } cases[] = {
      {kErrNotAChange, "not_a_change", "not_found", "that file is not among the changes", false},
      {workbench::kErrRunsProgram.Wrap("workbench: read"), "repo_runs_program", "git_runs_program",
       "this folder's git settings run a program on read; Quivlets will not run it", false},
      {workbench::kErrTooSlow, "git_slow", "git_slow", "reading this folder's changes took too long", true},
      {workbench::kErrGitFailed, "git_unreadable", "git_unreadable",
       "git could not read this folder's changes", false},
      {workbench::kErrTooLarge, "git_unreadable", "git_unreadable",
       "this folder's changes are too large to read", false},
      {workbench::kErrNotGitFolder, "not_a_repository", "invalid_state",
       "that folder is not a git repository", false},
  };
  for (const auto& c : cases) {
    auto r = RefusalOf(c.err);
    EXPECT_EQ(r.audit_why, c.why) << c.err;
    EXPECT_EQ(r.reason, c.reason) << c.err;
    EXPECT_EQ(r.message, c.message) << c.err;
    EXPECT_EQ(r.retryable, c.retry) << c.err;
  }
}

}  // namespace
}  // namespace quiv::phonereads
