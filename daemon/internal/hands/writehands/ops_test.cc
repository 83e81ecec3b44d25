// The confined primitives and the folder trash on real folders: reads at their caps and under swaps,
// the atomic write and its races, the ways an old version is kept, and the journal's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/hands/testdir.h"
#include "internal/hands/testkit.h"
#include "internal/hands/writehands/ops.h"

namespace quiv::writehands {
namespace {

using hands::GetFile;
using hands::PutFile;

// Sorts because directory_iterator promises no order, so the tests can compare with a plain list.
// Hidden names are listed too, so a temporary file left behind would show up.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReasonOf(const base::Error& e) { return hands::ReasonOf(e); }
// The reason of a failed result, "ok" for a success.
template <class T>
std::string Why(const base::Result<T>& r) {
  return r ? "ok" : hands::ReasonOf(r.error());
}

// What it does and what it claims are set apart: `take` moves the file, `answer` is the row's ok.
// With both false it stands for a Trash that refuses. `bin` has to be on the same file system as
// the file, as rename does not cross one.
struct FakeTrasher : Trasher {
  bool take = true;  // move the path into the bin
  bool answer = true;
  std::string bin;
  std::vector<std::string> asked;
  base::Result<std::vector<TrashRow>> Trash(const base::Context&,
                                            const std::vector<std::string>& paths) override {
    std::vector<TrashRow> rows;
    for (const auto& p : paths) {
      asked.push_back(p);
      if (take) std::filesystem::rename(p, bin + "/" + std::filesystem::path(p).filename().string());
      rows.push_back(TrashRow{p, answer});
    }
    return rows;
  }
};

// Each test gets its own granted folder, already opened as root_. The folder has to exist before
// OpenRoot, and root_ is optional because a Folder is there only once that call has succeeded.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grant_.id = "g-1";
    grant_.path = grant_.real_path = dir_ / "granted";
    std::filesystem::create_directories(grant_.real_path);
    auto r = OpenRoot(grant_);
    ASSERT_TRUE(r) << r.error();
    root_.emplace(std::move(*r));
  }
  std::string P(const std::string& rel) { return grant_.real_path + "/" + rel; }
  // Uses lstat, so a link would be reported as itself and not as the file it points to.
  struct stat Stat(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(::lstat(P(rel).c_str(), &st), 0);
    return st;
  }

  hands::TestDir dir_;
  hands::Grant grant_;
  std::optional<hands::Folder> root_;
};

TEST(Ops, TextSignatureAndMark) {
  EXPECT_TRUE(IsText(""));
  EXPECT_TRUE(IsText("h\u00e9llo\n"));
  EXPECT_FALSE(IsText(std::string(1, '\0')));
  EXPECT_FALSE(IsText("\xff"));
  struct stat st {};
  // The signature joins size, mtime in nanoseconds, inode and octal permissions. 1718000000 s and
  // 123456789 ns become 1718000000123456789, and 04644 becomes 644: the file type and the setuid
  // bit are not part of it.
  st.st_size = 1042;
  st.st_mtim = {1718000000, 123456789};
  st.st_ino = 8812345;
  st.st_mode = S_IFREG | 04644;
  EXPECT_EQ(SigOf(st), "s1042.1718000000123456789.8812345.644");
  // The time goes in as hexadecimal Unix seconds: 1700000000 is 6553f100.
  EXPECT_EQ(QuarantineValue(base::FromUnixSeconds(1700000000)), "0081;6553f100;Quivlets Node;");
  // The argument counts random bytes, each written as two hex digits, so 6 gives 12 characters.
  EXPECT_EQ(RandHex(6).size(), 12u);
  EXPECT_NE(RandHex(3), RandHex(3));
  EXPECT_EQ(Sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A full disk and a used-up quota both count, also under a wrapping message or when only the
  // text is left and no errno. Another I/O error such as EIO does not.
  EXPECT_TRUE(IsDisk(SysErr("write", "x", ENOSPC)));
  EXPECT_TRUE(IsDisk(SysErr("write", "x", EDQUOT).Wrap("outer")));
  EXPECT_TRUE(IsDisk(base::Error("write: no space left on device")));
  EXPECT_FALSE(IsDisk(SysErr("write", "x", EIO)));
  EXPECT_EQ(ReasonOf(DiskErr(SysErr("write", "x", ENOSPC))), "disk_full");
  // DiskErr changes only errors about a full disk; others pass through as they were.
  EXPECT_EQ(DiskErr(base::Error("other")).Text(), "other");
}

TEST(Ops, NamesOfKeptVersions) {
  base::Time t = base::FromUnixSeconds(1738333507);  // 2025-01-31 14:25:07 UTC
  // Only the base name is used, so "sub/" is gone, and the random digits sit just before the
  // closing bracket and the extension. The time in the middle is left unchecked.
  std::string name = KeptName("sub/report.pdf", t, "7c2e");
  EXPECT_EQ(name.substr(0, 41), "report (before your Companion changed it,");
  EXPECT_EQ(name.substr(name.size() - 10), " 7c2e).pdf");
  // A name whose only dot is its first character is all extension: the stem is empty, so the kept
  // name starts with the space before the bracket and ends in ".profile".
  std::string dot = KeptName(".profile", t, "0a0b");
  EXPECT_EQ(dot.substr(0, 2), " (");
  EXPECT_EQ(dot.substr(dot.size() - 8), ".profile");
  EXPECT_EQ(KeptName("Makefile", t, "0000").substr(0, 9), "Makefile ");
}

TEST(Ops, JournalRowsKeepKeyOrderAndEscapeLikeTheWeb) {
  JournalRow r{"aaaaaaaaaaaa",
               "bbbbbbbbbbbb",
               base::FromUnixSeconds(1738333507) + std::chrono::microseconds(123456),
               "move",
               "a<b>&c\u2028d\u2029.txt",
               "old.txt",
               Kept{"grant", "n"},
               false};
  EXPECT_EQ(
      EncodeJournalRow(r),
      R"({"id":"aaaaaaaaaaaa","group":"bbbbbbbbbbbb","ts":"2025-01-31T14:25:07.123456Z","op":"move",)"
      R"("path":"a\u003cb\u003e\u0026c\u2028d\u2029.txt","from":"old.txt","kept":{"where":"grant","name":"n"}})");
  // Empty and default values leave their key out: no "from" here and no "name" inside "kept". A
  // whole second has no fraction, and "undone" appears only when it is true.
  JournalRow bare{"1", "2", base::FromUnixSeconds(0), "replace", "x", "", Kept{"system_trash", ""}, true};
  EXPECT_EQ(EncodeJournalRow(bare),
            R"({"id":"1","group":"2","ts":"1970-01-01T00:00:00Z","op":"replace","path":"x",)"
            R"("kept":{"where":"system_trash"},"undone":true})");
  bare.kept.reset();
  bare.undone = false;
  EXPECT_EQ(EncodeJournalRow(bare).find("kept"), std::string::npos);
}

TEST_F(OpsTest, ReadsUpToTheCapAndNeverBlocksOnASwappedPipe) {
  PutFile(P("m.txt"), std::string(100, 'a'));
  // The cap is inclusive: 100 bytes pass at 100. At 99 the same file is refused as a whole, not
  // cut short.
  auto ok = ReadFileBelow(*root_, "m.txt", 100);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->bytes.size(), 100u);
  EXPECT_EQ(Why(ReadFileBelow(*root_, "m.txt", 99)), "too_large");

  std::filesystem::create_directory(P("dir"));
  EXPECT_EQ(Why(ReadFileBelow(*root_, "dir", 99)), "bad_args");
  // A missing file, even below a missing folder, is a success with an empty value. Callers have to
  // check both the result and the optional in it.
  auto none = LstatRegular(*root_, "missing/deeper.txt");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The look saw a plain file; a pipe took its place before the open.
  struct stat looked = Stat("m.txt");
  std::filesystem::remove(P("m.txt"));
  ASSERT_EQ(::mkfifo(P("m.txt").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang the test instead of failing it. Passing `looked` lets the read compare what it
  // opened with what was seen before.
  auto fifo = ReadFileBelow(*root_, "m.txt", 100, looked);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(ReasonOf(fifo.error()), "changed");
  // Another file under the same name is another inode.
  PutFile(P("other"), "other");  // made while the old name still holds the pipe: another inode
  std::filesystem::rename(P("other"), P("m.txt"));
  EXPECT_EQ(Why(ReadFileBelow(*root_, "m.txt", 100, looked)), "changed");
}

TEST_F(OpsTest, AtomicWriteMakesFoldersAndLeavesNoTemporaryFile) {
  ::umask(077);
  // Under umask 077 a plain create would give 0700 folders and a 0600 file. The checks for 0755
  // and 0644 below therefore prove that the modes are set whatever the umask is.
  StringReader in("hello");
  auto n = PutAtomicMarked(*root_, "a/b/c.txt", in, 0644, true, nullptr, nullptr);
  ::umask(022);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(GetFile(P("a/b/c.txt")), "hello");
  EXPECT_EQ(Stat("a").st_mode & 07777, 0755u);
  EXPECT_EQ(Stat("a/b").st_mode & 07777, 0755u);
  EXPECT_EQ(Stat("a/b/c.txt").st_mode & 07777, 0644u);
  EXPECT_EQ(Names(P("a/b")), std::vector<std::string>{"c.txt"});

  // Someone else makes the name between the plan and the rename: the newcomer stays.
  StringReader again("mine");
  auto raced = PutAtomicMarked(
      *root_, "a/b/new.txt", again, 0644, true,
      [&] {
        // The hook runs before the rename and reports success, so it is the rename itself that has
        // to notice the newcomer. The single quotes keep the shell from splitting the path.
        EXPECT_EQ(std::system(("printf newcomer > '" + P("a/b/new.txt") + "'").c_str()), 0);
        return base::Status();
      },
      nullptr);
  ASSERT_FALSE(raced);
  EXPECT_EQ(ReasonOf(raced.error()), "changed");
  EXPECT_EQ(GetFile(P("a/b/new.txt")), "newcomer");
  // The refused write has cleaned up its temporary file too, or a third name would be listed.
  EXPECT_EQ(Names(P("a/b")), (std::vector<std::string>{"c.txt", "new.txt"}));

  // A failing last look leaves the target and no temporary file.
  StringReader third("x");
  // Here the target may exist, as the fifth argument is false, so only the failing hook stands
  // between the new bytes and c.txt.
  auto refused = PutAtomicMarked(
      *root_, "a/b/c.txt", third, 0644, false, [] { return base::Status(base::Fail("no")); }, nullptr);
  EXPECT_FALSE(refused);
  EXPECT_EQ(GetFile(P("a/b/c.txt")), "hello");
  EXPECT_EQ(Names(P("a/b")).size(), 2u);
  // Both names exist at this point. kErrTaken lets a caller tell a name in use from any other
  // failed rename.
  EXPECT_TRUE(RenameNoReplace(*root_, "a/b/c.txt", "a/b/new.txt").error().Is(kErrTaken));
}

TEST_F(OpsTest, FoldersSwappedForLinksAreRefused) {
  std::filesystem::create_directories(P("a/b"));
  // The outside folder has its own "b", so a write that followed the link would succeed. The
  // refusal thus comes from the link and not from a missing folder.
  std::filesystem::create_directories(dir_ / "outside/b");
  std::filesystem::remove_all(P("a"));
  std::filesystem::create_directory_symlink(dir_ / "outside", P("a"));
  StringReader in("x");
  auto w = PutAtomicMarked(*root_, "a/b/c.txt", in, 0644, true, nullptr, nullptr);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find("would leave the granted folder"), std::string::npos) << w.error();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside/b/c.txt"));

  std::filesystem::rename(grant_.real_path, dir_ / "moved");
  // The link leads to the very same folder with the same contents, yet OpenRoot refuses it: the
  // granted path itself may not have become a link.
  std::filesystem::create_directory_symlink(dir_ / "moved", grant_.real_path);
  auto r = OpenRoot(grant_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "writehands: the granted folder is not where it was");
}

TEST_F(OpsTest, KeepsOldVersionsInTheFolderTrash) {
  PutFile(P("f.txt"), std::string(10240, 'k'));
  // UTIME_OMIT leaves the access time alone. The odd 5 ns shows that the copy keeps the
  // modification time to the nanosecond and not just to the second.
  struct timespec old[2] = {{0, UTIME_OMIT}, {1600000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("f.txt").c_str(), old, 0), 0);
  // Without a Trasher the folder trash is the one place left, and the fixed time makes the start
  // of the kept name predictable.
  Keeper keeper(nullptr, base::FromUnixSeconds(1738333507));
  auto a = keeper.KeepOld({}, *root_, grant_.real_path, "f.txt", Stat("f.txt"));
  auto b = keeper.KeepOld({}, *root_, grant_.real_path, "f.txt", Stat("f.txt"));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->where, "grant");
  // The name is a 15-character UTC stamp and a dash, six random digits at positions 16 to 21, then
  // a dash and the base name from position 22.
  EXPECT_EQ(a->name.substr(0, 16), "20250131-142507-");
  EXPECT_EQ(a->name.substr(22), "-f.txt");
  EXPECT_NE(a->name, b->name);  // the same second, other random digits
  struct stat copy = Stat(std::string(kTrashDir) + "/" + a->name);
  EXPECT_EQ(copy.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(copy.st_mtim.tv_nsec, 5);
  EXPECT_EQ(copy.st_mode & 07777, 0600u);
  EXPECT_EQ(Stat(kTrashDir).st_mode & 07777, 0700u);
  EXPECT_EQ(GetFile(P(std::string(kTrashDir) + "/" + a->name)), std::string(10240, 'k'));

  // The file is not the one the caller saw.
  struct stat stale = Stat("f.txt");
  // One changed field is enough to make the signature differ. KeepOld then refuses and leaves no
  // third copy behind.
  stale.st_ino += 1;
  EXPECT_EQ(Why(keeper.KeepOld({}, *root_, grant_.real_path, "f.txt", stale)), "changed");
  EXPECT_EQ(Names(P(kTrashDir)).size(), 2u);

  AppendJournal(*root_, {JournalRow{"1", "2", {}, "replace", "f.txt", "", *a, false}});
  // An empty list adds no line, so three calls leave two newlines.
  AppendJournal(*root_, {});
  AppendJournal(*root_, {JournalRow{"3", "2", {}, "replace", "f.txt", "", *b, false}});
  std::string journal = GetFile(P(std::string(kTrashDir) + "/" + kJournal));
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2);
  EXPECT_EQ(Stat(std::string(kTrashDir) + "/" + kJournal).st_mode & 07777, 0600u);
}

TEST_F(OpsTest, BigFilesGoToTheSystemTrashOrAreNotReplaced) {
  int fd = ::open(P("big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  // Growing the file with ftruncate sets its size, one byte past the limit, without writing 32 MiB
  // of data.
  ASSERT_EQ(::ftruncate(fd, kKeepMax + 1), 0);
  ::close(fd);
  Keeper none(nullptr, base::FromUnixSeconds(1738333507));
  EXPECT_EQ(Why(none.KeepOld({}, *root_, grant_.real_path, "big.bin", Stat("big.bin"))), "cannot_keep_old");

  auto trasher = std::make_shared<FakeTrasher>();
  trasher->bin = dir_ / "bin";
  std::filesystem::create_directory(trasher->bin);
  Keeper with(trasher, base::FromUnixSeconds(1738333507));
  // KeepOld gives the file a second name and hands that one to the Trash, so big.bin stays in
  // place until it is replaced. The result has no name, only the place.
  auto k = with.KeepOld({}, *root_, grant_.real_path, "big.bin", Stat("big.bin"));
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->where, "system_trash");
  EXPECT_TRUE(k->name.empty());
  ASSERT_EQ(trasher->asked.size(), 1u);
  // rfind with position 0 looks for a match at the very start, so this checks the prefix. The
  // Trasher gets an absolute path.
  EXPECT_EQ(trasher->asked[0].rfind(grant_.real_path + "/big (before your Companion changed it, ", 0), 0u);
  EXPECT_EQ(Names(trasher->bin).size(), 1u);
  EXPECT_EQ(Names(grant_.real_path), std::vector<std::string>{"big.bin"});

  trasher->take = false;
  trasher->answer = false;
  EXPECT_EQ(Why(with.KeepOld({}, *root_, grant_.real_path, "big.bin", Stat("big.bin"))), "cannot_keep_old");
  EXPECT_EQ(Names(grant_.real_path), std::vector<std::string>{"big.bin"});  // the link is gone again

  // Exactly 32 MiB is still copied.
  ASSERT_EQ(::truncate(P("big.bin").c_str(), kKeepMax), 0);
  // `none` has no Trasher, so success at exactly kKeepMax can only come from the copy into the
  // folder trash.
  auto exact = none.KeepOld({}, *root_, grant_.real_path, "big.bin", Stat("big.bin"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->where, "grant");
}

TEST_F(OpsTest, APlantedLinkInsteadOfTheFolderTrashKeepsNothing) {
  PutFile(P("f.txt"), "x");
  std::filesystem::create_directory(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", P(kTrashDir));
  Keeper keeper(nullptr, base::FromUnixSeconds(1738333507));
  EXPECT_EQ(Why(keeper.KeepOld({}, *root_, grant_.real_path, "f.txt", Stat("f.txt"))), "cannot_keep_old");
  // The journal goes through the same folder trash, so it must not follow the link either. The
  // empty folder checked below shows that neither call wrote through it.
  AppendJournal(*root_, {JournalRow{"1", "2", {}, "replace", "f.txt", "", std::nullopt, false}});
  EXPECT_TRUE(Names(dir_ / "elsewhere").empty());
}

TEST(Ops, HashReaderChecksSizeAndPromise) {
  std::string data = "attachment";
  StringReader in(data);
  HashReader h(&in, "0000");
  char buf[4];
  // The sum grows as bytes pass through, so Sum and FinalCheck mean something only after reading
  // to the end. With a 4-byte buffer the 10 bytes need several reads, which tests the hashing
  // across pieces.
  while (*h.Read(buf, sizeof buf) > 0) {
  }
  EXPECT_EQ(h.Sum(), Sha(data));
  EXPECT_EQ(h.FinalCheck().error().Text(), "attachment bytes are not the ones promised");
  std::string upper = Sha(data);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  StringReader in2(data);
  // The promised hash may be in capitals, as hex digits compare without regard to case.
  HashReader good(&in2, upper);
  while (*good.Read(buf, sizeof buf) > 0) {
  }
  EXPECT_TRUE(good.FinalCheck());
  StringReader in3(data);
  LimitReader lim(&in3, 4);
  EXPECT_EQ(*lim.Read(buf, sizeof buf), 4u);
  // Six bytes are left in the source, but the limit shows up as a normal end and not as an error.
  EXPECT_EQ(*lim.Read(buf, sizeof buf), 0u);
}

}  // namespace
}  // namespace quiv::writehands
