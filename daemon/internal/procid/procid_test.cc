/*
 * Compares the path lookups with the link of the test process itself, and pins the fixed answers
 * of the other calls, including that their output arguments keep what they held before.
 */
#include "internal/procid/procid.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quiv::procid {
namespace {

TEST(ProcId, PathOfSelfAndOthers) {
  std::string want = std::filesystem::read_symlink("/proc/self/exe").string();
  char buf[4096];
  int n = Path(::getpid(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want);
  EXPECT_EQ(*SelfPath(), want);
  EXPECT_EQ(*PathOf(::getpid()), want);
  // Four bytes hold three characters and the NUL, so the test binary's absolute path is expected
  // not to fit; the buffer must then come back empty, not cut.
  char tiny[4];
  EXPECT_LE(Path(::getpid(), tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "");
  EXPECT_LE(Path(-1, buf, sizeof buf), 0);
  EXPECT_FALSE(PathOf(0));
}

TEST(ProcId, DegradedAnswersWithoutSignaturesOrResponsibility) {
  char id[64] = "untouched";
  char team[64] = "untouched";
  EXPECT_EQ(Identity(::getpid(), false, id, sizeof id, team, sizeof team), kNoCode);
  EXPECT_EQ(Identity(0, true, id, sizeof id, team, sizeof team), kNoCode);
  EXPECT_STREQ(id, "untouched");  // nothing written on failure
  EXPECT_STREQ(team, "untouched");
  EXPECT_EQ(Satisfies(::getpid(), "Q7V3L9T2XK"), 0);
  EXPECT_EQ(Satisfies(::getpid(), "a\"b"), 0);
  EXPECT_EQ(DisclaimAvailable(), 0);
  EXPECT_EQ(Responsible(::getpid()), -1);
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  // A marker value: a write through the child pointer would show in the comparison below.
  pid_t child = 12345;
  EXPECT_EQ(Spawn("/bin/true", argv, envp, 0, 1, 2, &child), kNoDisclaim);
  EXPECT_EQ(child, 12345);  // nothing started
}

}  // namespace
}  // namespace quiv::procid
