// The grant store on real folders: every refusal of Add and Resolve, links in and out of grants, and
// the file that stays as it was when a write fails.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/clock/manual.h"
#include "internal/hands/grants.h"
#include "internal/hands/records.h"
#include "internal/hands/testdir.h"

namespace quiv::hands {
namespace {

void MkdirP(const std::string& p) { std::filesystem::create_directories(p); }
// The stream is a temporary, so the file is flushed and closed when the statement ends; an
// existing file is cut to the single byte.
void Touch(const std::string& p) { std::ofstream(p) << "x"; }

// Gives a test a home folder with a config folder inside it, a few ordinary folders and a
// protected one, and a store opened on the config folder. Members are destroyed in reverse order,
// so the store goes before the folder tree in root_.
class GrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home/ada";
    config_ = home_ + "/.config/quivlets";
    MkdirP(config_);
    MkdirP(home_ + "/Documents/sub");
    MkdirP(home_ + "/Photos");
    MkdirP(home_ + "/.ssh");
    // The folders exist by now because the Hardline constructor looks up real paths, and that
    // lookup yields nothing for a folder that is missing.
    hl_ = std::make_shared<Hardline>(home_, config_, std::vector<std::string>{});
    auto s = GrantStore::Open(config_, clk_, hl_);
    ASSERT_TRUE(s) << s.error();
    store_ = std::move(*s);
  }
  // Joins the reason code and the message so that one comparison pins both. It dereferences the
  // refusal, so the error passed in has to carry one.
  std::string Reason(const base::Error& e) { return ReasonOf(e) + ": " + AsRefusal(e)->msg; }

  TestDir root_;
  std::string home_, config_;
  // The same clock serves the first open and later reopens, and it stands still unless moved, so
  // stored times can be compared for equality.
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Hardline> hl_;
  std::unique_ptr<GrantStore> store_;
};

// The refusal texts tell apart who said no. Contains catches the home's parent, .config (it holds
// the config folder) and .ssh (a listed place equals itself), hence "holds protected ground". A
// .git/hooks folder is in no list of places and is known to Check alone, hence the other text. The
// link to-home must give the same answer as the home itself, which needs the link resolved before
// the comparison.
TEST_F(GrantsTest, AddRefusals) {
  Touch(home_ + "/file.txt");
  MkdirP(home_ + "/Documents/repo/.git/hooks");
  ::symlink((home_).c_str(), (root_ / "to-home").c_str());
  // The folder really exists on disk, so its refusal comes from the byte 0xff, which is not valid
  // UTF-8, and not from a missing folder.
  std::string bad_utf8 = home_ + "/bad\xff";
  MkdirP(bad_utf8);
  struct Case {
    std::string path, mode, want;
  } cases[] = {
      {home_ + "/Documents", "read_write", "bad_args: mode must be read or read-write"},
      {"Documents", "read", "bad_args: the dialog gave a relative path"},
      {home_ + "/missing", "read", "bad_args: that folder is not reachable"},
      {home_ + "/file.txt", "read", "bad_args: that is not a folder"},
      {"/", "read", "hardline: grant a folder, not everything"},
      {home_, "read", "hardline: grant a folder, not everything"},
      {root_ / "to-home", "read", "hardline: grant a folder, not everything"},
      {root_ / "home", "read", "hardline: that folder holds protected ground; pick a narrower folder"},
      {home_ + "/.config", "read", "hardline: that folder holds protected ground; pick a narrower folder"},
      {home_ + "/.ssh", "read", "hardline: that folder holds protected ground; pick a narrower folder"},
      {home_ + "/Documents/repo/.git/hooks", "read", "hardline: that folder is protected"},
      {bad_utf8, "read", "bad_args: path not reachable"},
  };
  for (const auto& c : cases) {
    auto g = store_->Add(c.path, c.mode, false);
    ASSERT_FALSE(g) << c.path;
    EXPECT_EQ(Reason(g.error()), c.want) << c.path;
  }
  EXPECT_TRUE(store_->List().empty());
  // Opening a store with no grants file does not create one, and neither does a refused Add.
  EXPECT_FALSE(std::filesystem::exists(store_->FilePath()));
}

// A grant is known by its real folder: granting it again by another path changes the existing
// entry and adds no second one.
TEST_F(GrantsTest, RegrantThroughALinkKeepsTheIdAndFileRoundTrips) {
  auto g = store_->Add(home_ + "/Documents/", "read", false);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->path, home_ + "/Documents");
  // Two characters of "g-" and 16 hexadecimal digits make 18.
  EXPECT_EQ(g->id.size(), 18u);
  EXPECT_EQ(g->id.rfind("g-", 0), 0u);
  ::symlink((home_ + "/Documents").c_str(), (root_ / "docs-link").c_str());
  // The link leads to the folder already granted, so the id and the first path stay, while mode
  // and search are taken from this second call.
  auto again = store_->Add(root_ / "docs-link", "read-write", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, g->id);
  EXPECT_EQ(again->path, home_ + "/Documents");
  EXPECT_EQ(again->mode, "read-write");
  EXPECT_TRUE(again->search);
  ASSERT_TRUE(store_->Update(g->id, std::nullopt, std::nullopt, true));

  auto text = base::ReadFile(store_->FilePath());
  ASSERT_TRUE(text);
  // Pins the key order and the two-space indent, with version first and id leading each grant.
  EXPECT_EQ(text->rfind("{\n  \"version\": 1,\n  \"grants\": [\n    {\n      \"id\"", 0), 0u) << *text;
  EXPECT_EQ(text->back(), '\n');
  auto reopened = GrantStore::Open(config_, clk_, hl_);
  ASSERT_TRUE(reopened);
  auto list = (*reopened)->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].repo);
  // The time has gone out to the file and back; the clock was not moved, so it must equal the
  // present reading.
  EXPECT_EQ(list[0].added_at, clk_->Now());

  EXPECT_EQ(Reason(store_->Update("g-none", "read", std::nullopt, std::nullopt).error()),
            "unknown_card: no such grant");
  // The id is a known one here, so the refusal can come only from the mode.
  EXPECT_EQ(Reason(store_->Update(g->id, "rw", std::nullopt, std::nullopt).error()),
            "bad_args: mode must be read or read-write");
  ASSERT_TRUE(store_->Revoke(g->id));
  // Revoking twice is an error the second time, not a silent success.
  EXPECT_EQ(Reason(store_->Revoke(g->id).error()), "unknown_card: no such grant");
  auto empty = base::ReadFile(store_->FilePath());
  // An empty list is written as [] and the file stays in place when the last grant goes.
  EXPECT_EQ(*empty, "{\n  \"version\": 1,\n  \"grants\": []\n}\n");
}

// Memory and file must agree: a change that could not be written must not show in List.
TEST_F(GrantsTest, AFailedWriteLeavesTheList) {
  auto g = store_->Add(home_ + "/Documents", "read", false);
  ASSERT_TRUE(g);
  // A folder where the file should be makes every later rename fail.
  ASSERT_EQ(::unlink(store_->FilePath().c_str()), 0);
  // The unlink has to come first, since mkdir fails while a file of that name exists.
  ASSERT_EQ(::mkdir(store_->FilePath().c_str(), 0700), 0);
  // Four ways to change the list: a new grant, a granted folder again, an update and a revoke.
  // Each would leave its own trace below if memory changed before the write had succeeded and was
  // not put back.
  EXPECT_FALSE(store_->Add(home_ + "/Photos", "read", false));
  EXPECT_FALSE(store_->Add(home_ + "/Documents", "read-write", true));
  EXPECT_FALSE(store_->Update(g->id, "read-write", true, true));
  EXPECT_FALSE(store_->Revoke(g->id));
  auto list = store_->List();
  // Two entries would mean the failed Add stayed, none that the failed Revoke did.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].mode, "read");
  EXPECT_FALSE(list[0].search || list[0].repo);
}

TEST_F(GrantsTest, UnreadableOrNewerFilesStopTheStoreAndStay) {
  for (const std::string& body :
       {std::string("{\"version\": 2, \"grants\": []}"), std::string("{not json")}) {
    ASSERT_TRUE(base::WriteFileAtomic(config_ + "/hands-grants.json", body));
    auto s = GrantStore::Open(config_, clk_, hl_);
    ASSERT_FALSE(s);
    // The file must be the same byte for byte, so that grants this program cannot read are not
    // lost to an empty list.
    EXPECT_EQ(*base::ReadFile(config_ + "/hands-grants.json"), body);
    // The second character tells the two bodies apart: a quote in {"version" and an n in {not
    // json.
    if (body[1] == '"') {
      EXPECT_EQ(s.error().Text(), "hands: grants were written by a newer Quivlets Node");
    } else {
      EXPECT_EQ(s.error().Text().rfind("hands: grants file unreadable: ", 0), 0u) << s.error();
    }
  }
  // A missing version, a null list and an unknown key are all accepted, and the result is an empty
  // store.
  ASSERT_TRUE(base::WriteFileAtomic(config_ + "/hands-grants.json", "{\"grants\": null, \"extra\": 1}"));
  auto ok = GrantStore::Open(config_, clk_, hl_);
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)->List().empty());
}

TEST_F(GrantsTest, ResolveRefusals) {
  std::string docs = home_ + "/Documents";
  ASSERT_TRUE(store_->Add(docs, "read-write", false));
  // A reading grant inside a writing one: the write to sub/new.txt must be refused even though the
  // outer folder allows it.
  ASSERT_TRUE(store_->Add(docs + "/sub", "read", false));
  ASSERT_TRUE(store_->Add(home_ + "/Photos", "read", true));
  MkdirP(root_ / "outside");
  Touch(root_ / "outside/x");
  Touch(docs + "/.env");
  Touch(docs + "/id_rsa");
  ::symlink((root_ / "outside").c_str(), (docs + "/out").c_str());
  ::symlink((home_ + "/Photos").c_str(), (docs + "/pics").c_str());
  ::symlink((root_ / "nowhere").c_str(), (docs + "/dangling").c_str());
  ::symlink((docs + "/loop").c_str(), (docs + "/loop").c_str());
  // The granted folder in other capitals. It counts as outside the grants, whereas Hardline
  // compares without regard to case.
  std::string upper = root_ / "HOME/ada/Documents/a";
  // The explicit length 4 keeps the NUL inside the string, which a plain literal would end at
  // "/a". The same outside/x gives symlink_escape when reached through a link in a grant and
  // outside_grant when named directly. A link to itself is reported like one to nowhere. The
  // ~/.ssh case shows that a path in no grant is reported as that, even where it is protected too.
  struct Case {
    std::string raw;
    bool write;
    std::string want;
  } cases[] = {
      {"", false, "bad_args: empty path"},
      {std::string("/a\0b", 4), false, "bad_args: empty path"},
      {"~ada/x", false, "bad_args: a path must be absolute or start with ~/"},
      {"Documents/x", false, "bad_args: a path must be absolute or start with ~/"},
      {docs + "/../Documents/x", false, "dotdot: a path may not climb"},
      {docs + "/.env", false, "hardline: hidden files and folders are not reachable"},
      {docs + "/id_rsa", false, "hardline: that path is protected"},
      {docs + "/sub/new.txt", true, "read_only_grant: that folder is granted for reading only"},
      {docs + "/out/x", false, "symlink_escape: that path leaves the folder"},
      {docs + "/dangling", false, "symlink_refused: a link on that path points nowhere"},
      {docs + "/loop", false, "symlink_refused: a link on that path points nowhere"},
      {root_ / "outside/x", false, "outside_grant: that path is not in a folder you granted"},
      {upper, false, "outside_grant: that path is not in a folder you granted"},
      {"~/.ssh/id_x", false, "outside_grant: that path is not in a folder you granted"},
  };
  for (const auto& c : cases) {
    auto r = store_->Resolve(c.raw, c.write);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(Reason(r.error()), c.want) << c.raw;
  }
}

TEST_F(GrantsTest, ResolveFindsTheRightGrant) {
  std::string docs = home_ + "/Documents";
  auto outer = store_->Add(docs, "read-write", false);
  auto inner = store_->Add(docs + "/sub", "read", false);
  auto photos = store_->Add(home_ + "/Photos", "read", true);
  ASSERT_TRUE(outer && inner && photos);
  ::symlink((home_ + "/Photos").c_str(), (docs + "/pics").c_str());

  // Neither new nor deeper exists; a path for a file yet to be written still resolves, with rel
  // counted from the granted folder.
  auto beside = store_->Resolve(docs + "/new/deeper/file.txt", true);
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_EQ(beside->grant.id, outer->id);
  EXPECT_EQ(beside->rel, "new/deeper/file.txt");
  auto in_sub = store_->Resolve("~/Documents/sub/a", false);
  ASSERT_TRUE(in_sub);
  // Both grants cover this path, and the deeper one wins.
  EXPECT_EQ(in_sub->grant.id, inner->id);
  auto via_link = store_->Resolve(docs + "/pics/cat.jpg", false);
  ASSERT_TRUE(via_link);
  // The link sits in Documents but leads into Photos, so the grant returned is that of the real
  // place, and its mode and search flag are the ones that count.
  EXPECT_EQ(via_link->grant.id, photos->id);
  EXPECT_EQ(via_link->real, home_ + "/Photos/cat.jpg");
  auto itself = store_->Resolve(docs + "/", false);
  ASSERT_TRUE(itself);
  EXPECT_EQ(itself->rel, ".");
  // These components begin with two dots but are not "..", so a climb check that looked only at
  // the prefix would give the reason dotdot here.
  for (const char* odd : {"/.../x", "/..x/y"}) {
    auto r = store_->Resolve(docs + odd, true);
    ASSERT_FALSE(r);  // allowed past the climb check, refused only as hidden
    EXPECT_EQ(ReasonOf(r.error()), "hardline") << odd;
  }
}

TEST(RealpathLoose, JoinsMissingComponentsToTheRealAncestor) {
  TestDir root;
  MkdirP(root / "real");
  ::symlink((root / "real").c_str(), (root / "link").c_str());
  auto r = RealpathLoose(root / "link/a/b");
  ASSERT_TRUE(r);
  // The link is replaced by its target and the missing a/b is appended. The comparison holds
  // because root is itself a real path.
  EXPECT_EQ(*r, root / "real/a/b");
  // The root has no parent to walk up to and must come back as a single slash.
  auto slash = RealpathLoose("/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(*slash, "/");
}

// The temporary files a write cut off by a kill leaves are the store's own to remove as it opens;
// anything else in the folder stays.
TEST_F(GrantsTest, OpenRemovesTheTemporaryFilesOfKilledWrites) {
  // Puts one good grant in the real file, so the reopen below can show that the file was kept and
  // read.
  ASSERT_TRUE(store_->Add(home_ + "/Documents", "read", false));
  // A name is removed when it is ".hands-", 16 lower-case hexadecimal digits and ".tmp" from end
  // to end. The others miss by one part: too few digits, a further suffix, no leading dot, or a
  // different name.
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".hands-0123456789abcdef.tmp", true}, {".hands-fedcba9876543210.tmp", true},
      {".hands-short.tmp", false},           {".hands-0123456789abcdef.tmp.keep", false},
      {"hands-0123456789abcdef.tmp", false}, {"notes.tmp", false},
  };
  for (const auto& c : cases)
    std::ofstream(config_ + "/" + c.name) << R"({"version": 1, "grants": [{"id": "g-)";
  auto reopened = GrantStore::Open(config_, clk_, hl_);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ((*reopened)->List().size(), 1u);
  for (const auto& c : cases)
    EXPECT_EQ(std::filesystem::exists(config_ + "/" + c.name), !c.removed) << c.name;
}

// A real kill -9 during a storm of grant writes, a dozen times: the next open leaves no temporary
// file behind, and the grants file reads whole.
TEST_F(GrantsTest, KilledGrantWritesLeaveNoTemporaryFileAfterAnOpen) {
  // The parent lets go of its store before forking; each child opens its own.
  store_.reset();
  int leftovers_seen = 0;
  // Round r waits 2000 + 1500 * r microseconds, from 2 ms in round 0 to 18.5 ms in round 11, so
  // the kills fall at different points of the writing.
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto s = GrantStore::Open(config_, clk_, hl_);
      // If the child leaves here, the pipe closes with nothing written, the parent's read returns
      // 0 and the test fails instead of hanging. _exit keeps the child from running the parent's
      // test code and destructors.
      if (!s) ::_exit(2);
      (void)!::write(ready[1], "r", 1);
      // Runs until killed. It alternates between two folders, so after the first two the calls
      // rewrite existing grants and the list stays at two.
      for (int i = 0;; ++i) {
        (void)(*s)->Add(home_ + (i % 2 ? "/Documents" : "/Photos"), i % 3 ? "read" : "read-write",
                        i % 2 == 0);
      }
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    // Some writes in, then the kill at a moment of the write's own choosing.
    ::usleep(static_cast<useconds_t>(2000 + 1500 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits for the child to be gone before the folder is listed, so that nothing changes during
    // the count.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (const auto& e : std::filesystem::directory_iterator(config_))
      if (e.path().filename().string().starts_with(".hands-")) ++leftovers_seen;
  }
  auto s = GrantStore::Open(config_, clk_, hl_);
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE((*s)->List().empty());
  for (const auto& e : std::filesystem::directory_iterator(config_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".hands-")) << e.path();
  // The count is recorded and not asserted, since no kill is certain to land in the middle of a
  // write.
  RecordProperty("leftovers_seen_before_open", leftovers_seen);
}

}  // namespace
}  // namespace quiv::hands
