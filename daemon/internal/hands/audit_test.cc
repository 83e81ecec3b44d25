// The audit file on real files: rotation at its limits, readers that skip torn lines, the tail, the
// recovery after a crash, a full file system, and the atomic write.
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/hands/audit.h"
#include "internal/hands/testdir.h"

namespace quiv::hands {
namespace {

// Any failed read gives the same "<missing>" text, so a test can check that a file is absent with
// the equality it uses for contents.
std::string Slurp(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// A line of exactly n bytes with its line feed: {"p":"xxx"}
nlohmann::json LineOf(size_t n) { return {{"p", std::string(n - 9, 'x')}}; }

TEST(Audit, RotatesOnlyPastTheLimitAndKeepsFourOlderFiles) {
  TestDir dir;
  auto a = Audit::Open(dir.path(), "hands-audit.jsonl", 1000);
  ASSERT_TRUE(a) << a.error();
  Audit& log = **a;
  EXPECT_EQ(log.Rotated(1), dir / "hands-audit.1.jsonl");
  // LineOf(990) holds 981 x's: the 8 bytes of {"p":""} and the line feed make up the other 9.
  ASSERT_TRUE(log.AppendValue(LineOf(990)));
  ASSERT_TRUE(log.AppendValue(LineOf(10)));  // exactly 1,000 bytes: no rotation
  EXPECT_EQ(Slurp(log.Path()).size(), 1000u);
  EXPECT_EQ(Slurp(log.Rotated(1)), "<missing>");
  ASSERT_TRUE(log.AppendValue(LineOf(10)));  // 1,010 would pass the limit
  // Both earlier lines moved together, 990 + 10 bytes, and the line that did not fit opens the new
  // live file.
  EXPECT_EQ(Slurp(log.Rotated(1)).size(), 1000u);
  EXPECT_EQ(Slurp(log.Path()).size(), 10u);
  struct stat sb;
  ASSERT_EQ(::stat(log.Path().c_str(), &sb), 0);
  // This is the live file made by the rotation, so the private mode must hold for it too. The mask
  // drops the file type bits from st_mode.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Five more rotations, each file marked by its own first line; the oldest mark drops out.
  for (int i = 0; i < 5; ++i) {
    // Each line is 18 bytes of JSON around 980 x's plus the line feed, 999 in all: it fits the
    // limit alone but can never share a file, so each append rotates.
    ASSERT_TRUE(log.AppendValue(nlohmann::json{{"gen", i}, {"pad", std::string(980, 'x')}}));
  }
  EXPECT_NE(Slurp(log.Path()).find("\"gen\":4"), std::string::npos);
  EXPECT_NE(Slurp(log.Rotated(1)).find("\"gen\":3"), std::string::npos);
  EXPECT_NE(Slurp(log.Rotated(4)).find("\"gen\":0"), std::string::npos);
  // 0 asks for all the lines. They come oldest first across the files, from rotation 4 up to the
  // live one.
  auto lines = log.RecentLines(0);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 5u);  // the 990 and 10 byte lines of the first file are gone
  EXPECT_NE(lines->front().find("\"gen\":0"), std::string::npos);
  // A limit keeps the newest lines, still in oldest-first order, so the last one written stays at
  // the back.
  auto last2 = log.RecentLines(2);
  ASSERT_EQ(last2->size(), 2u);
  EXPECT_NE(last2->back().find("\"gen\":4"), std::string::npos);
}

TEST(Audit, ReadersSkipTornLinesAndRowsSkipNonObjects) {
  TestDir dir;
  auto a = Audit::Open(dir.path(), "hands-audit.jsonl", 0);
  ASSERT_TRUE(a);
  Row r;
  r.kind = "hand";
  r.ts = base::FromUnixSeconds(1'700'000'000) + std::chrono::nanoseconds(120);
  r.call = "c1";
  ASSERT_TRUE((*a)->AppendRow(r));
  {
    // Written past the Audit through a second stream in append mode, so the bytes land after the
    // row's line feed as a crash mid-write would leave them.
    std::ofstream f((*a)->Path(), std::ios::app);
    f << "[1,2]\n{\"kind\":\"hand\",\"ca";  // a valid non-object line and a torn last line
  }
  auto lines = (*a)->RecentLines(0);
  ASSERT_TRUE(lines);
  // "[1,2]" is valid JSON and stays a line; the torn text does not parse and is dropped. Only
  // Recent, further down, also asks for an object.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[1], "[1,2]");
  // The 120 nanoseconds print as .00000012, without the trailing zero. Empty strings, false flags
  // and zero counts are left out, but outcome is written even when empty.
  EXPECT_EQ((*lines)[0], R"({"ts":"2023-11-14T22:13:20.00000012Z","kind":"hand","call":"c1","outcome":""})");
  auto rows = (*a)->Recent(0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].call, "c1");
}

TEST(Audit, TailLimitsAndMore) {
  TestDir dir;
  auto a = Audit::Open(dir.path(), "hands-audit.jsonl", 0);
  ASSERT_TRUE(a);
  base::Time t0 = base::FromUnixSeconds(1'700'000'000);
  for (int i = 0; i < 60; ++i) {
    Row r;
    r.ts = t0 + std::chrono::seconds(i);
    // Odd numbers are "hand" and even ones "control", 30 of each.
    r.kind = i % 2 ? "hand" : "control";
    r.call = std::to_string(i);
    ASSERT_TRUE((*a)->AppendRow(r));
  }
  // Limits outside the accepted range, one too low and one too high, both fall back to 50 rows; 10
  // of the 60 remain, so more is set.
  for (int limit : {0, 501}) {
    auto page = (*a)->Tail(limit, std::nullopt, nullptr);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rows.size(), 50u);
    EXPECT_TRUE(page->more);
    EXPECT_EQ(page->rows.front().call, "59");
  }
  auto hands = [](const Row& r) { return r.kind == "hand"; };
  // The 30th match is row 1. Row 0 is still older but is a "control" row, so more must count only
  // rows that pass the filter.
  auto p30 = (*a)->Tail(30, std::nullopt, hands);  // exactly 30 match
  EXPECT_EQ(p30->rows.size(), 30u);
  EXPECT_FALSE(p30->more);
  auto p29 = (*a)->Tail(29, std::nullopt, hands);
  EXPECT_TRUE(p29->more);
  // The bound is exclusive: the row at t0 + 10 s stays out and rows 9 down to 0 come back, newest
  // first.
  auto before = (*a)->Tail(500, t0 + std::chrono::seconds(10), nullptr);
  ASSERT_EQ(before->rows.size(), 10u);
  EXPECT_EQ(before->rows.front().call, "9");
  EXPECT_FALSE(before->more);
}

TEST(Audit, RecoveryMarksAnOpenCallOnceAndNeverTwice) {
  TestDir dir;
  base::Time now = base::FromUnixSeconds(1'800'000'000);
  {
    auto a = Audit::Open(dir.path(), "hands-audit.jsonl", 0);
    ASSERT_TRUE(a);
    for (const char* id : {"done", "open", "open"}) {  // "open" began twice, "done" ended
      Row b;
      b.kind = "begin";
      b.call = id;
      b.cls = "SEE";
      ASSERT_TRUE((*a)->AppendRow(b));
    }
    // A "hand" row with the same call id is what ends a "begin".
    Row h;
    h.kind = "hand";
    h.call = "done";
    ASSERT_TRUE((*a)->AppendRow(h));
  }
  // The second start reads the mark left by the first and must add nothing.
  for (int start = 0; start < 2; ++start) {
    auto a = Audit::Open(dir.path(), "hands-audit.jsonl", 0);
    ASSERT_TRUE(a);
    (*a)->RecoverOpen([&] { return now; });
  }
  auto a = Audit::Open(dir.path(), "hands-audit.jsonl", 0);
  auto rows = (*a)->Recent(0);
  ASSERT_TRUE(rows);
  // Three begins, one hand row and a single mark, although "open" began twice and recovery ran
  // twice.
  ASSERT_EQ(rows->size(), 5u);
  const Row& mark = rows->back();
  EXPECT_EQ(mark.kind, "control");
  EXPECT_EQ(mark.tool, "recover");
  EXPECT_EQ(mark.call, "open");
  // The class is carried over from the begin row, while the time comes from the clock passed to
  // RecoverOpen.
  EXPECT_EQ(mark.cls, "SEE");
  EXPECT_EQ(mark.outcome, "recovered_paused");
  EXPECT_EQ(mark.reason, "restart");
  EXPECT_EQ(mark.ts, now);
}

TEST(Audit, WriteErrorMapping) {
  EXPECT_TRUE(MapWriteError(ENOSPC, "no space left on device").Is(kErrDiskFull));
  EXPECT_TRUE(MapWriteError(EDQUOT, "disk quota exceeded").Is(kErrDiskFull));
  EXPECT_EQ(MapWriteError(EDQUOT, "disk quota exceeded").Text(), "hands: disk full: disk quota exceeded");
  // The text alone is enough: the number here is EIO, yet "no space left" in the message still
  // maps to a full disk.
  EXPECT_TRUE(MapWriteError(EIO, "write: no space left, said the driver").Is(kErrDiskFull));
  auto other = MapWriteError(EIO, "input/output error");
  EXPECT_FALSE(other.Is(kErrDiskFull));
  EXPECT_EQ(other.Text(), "hands: input/output error");
}

TEST(Audit, AFullFileSystemIsDiskFull) {
  TestDir dir;
  std::string mnt = dir / "small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  // Mounting needs privileges a normal test run may lack, so a refusal skips the test instead of
  // failing it.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << base::ErrnoText(errno) << ")";
  }
  // Declared after dir and before the audit, so on leaving the test the audit goes first, then the
  // mount, then the folder. MNT_DETACH detaches the mount even if something in it is still open.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // The limit is far above the 64 KiB of the mount, so the space runs out before a rotation could
  // be due.
  auto a = Audit::Open(mnt, "hands-audit.jsonl", 1 << 30);
  ASSERT_TRUE(a);
  base::Status st;
  // At most 16 lines of 4,096 bytes fit in 64 KiB; the loop stops at the first failure and 200
  // only bounds it.
  for (int i = 0; i < 200 && st; ++i) st = (*a)->AppendValue(LineOf(4096));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDiskFull));
  EXPECT_EQ(st.error().Text().rfind("hands: disk full", 0), 0u) << st.error();
  auto w = WriteAtomic(mnt + "/big", std::string(128 << 10, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kErrDiskFull));
  // The failed WriteAtomic must have removed its own temporary file.
  for (const auto& e : std::filesystem::directory_iterator(mnt)) {
    EXPECT_EQ(e.path().filename().string().rfind(".hands-", 0), std::string::npos) << e.path();
  }
}

TEST(WriteAtomic, ReplacesPrivatelyAndLeavesNoTemporaryFile) {
  TestDir dir;
  std::string p = dir / "f.json";
  ASSERT_TRUE(WriteAtomic(p, "one"));
  ASSERT_TRUE(WriteAtomic(p, "two"));
  EXPECT_EQ(Slurp(p), "two");
  struct stat sb;
  ASSERT_EQ(::stat(p.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1);
  ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0700), 0);
  ASSERT_FALSE(WriteAtomic(dir / "taken", "x"));  // a folder in the way: the rename fails
  n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++n;
  }
  // Only f.json and the folder "taken" remain, so the failed rename left no temporary file behind.
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace quiv::hands
