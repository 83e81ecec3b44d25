/*
 * Checks the exact bytes of the exclusion value, then the rules of Excluder against the in-memory
 * attribute layer, so that logic is tested on every platform. Outside macOS it also checks that
 * the package-level functions do nothing.
 */
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/tmexclude/tmexclude.h"

namespace quiv::tmexclude {
namespace {

TEST(ExcludeValue, IsTheBinaryPropertyList) {
  EXPECT_EQ(ExcludeValue().size(), 61u);
  EXPECT_EQ(base::HexEncode(ExcludeValue()),
            "62706c6973743030"                    // bplist00
            "5f1011"                              // string, length 17
            "636f6d2e6170706c652e6261636b757064"  // com.apple.backupd
            "08"                                  // offset table
            "000000000000"
            "01"
            "01"
            "0000000000000001"
            "0000000000000000"
            "000000000000001c");
}

TEST(Excluder, MarkWritesOnceAndHasChecksTheExactValue) {
  auto fake = std::make_shared<FakeAttributes>();
  Excluder ex(fake);
  fake->AddFile("/c/outbox.json");
  EXPECT_FALSE(ex.Has("/c/outbox.json"));
  ex.Mark("/c/outbox.json");
  ex.Mark("/c/outbox.json");
  EXPECT_TRUE(ex.Has("/c/outbox.json"));
  // The second Mark found the exact value in place and did not write again.
  EXPECT_EQ(fake->Writes(), 1u);

  // Another value, even another encoding of the same list, counts as unmarked and is overwritten.
  fake->Put("/c/other", kAttrName, "bplist00 something else");
  EXPECT_FALSE(ex.Has("/c/other"));
  ex.Mark("/c/other");
  EXPECT_TRUE(ex.Has("/c/other"));
  // 200 bytes exceed the 128 that Has asks for, so the fake fails with ERANGE and the file reads
  // as unmarked.
  fake->Put("/c/huge", kAttrName, std::string(200, 'x'));
  EXPECT_FALSE(ex.Has("/c/huge"));
}

TEST(Excluder, LinkIsItselfAndFailuresAreSilent) {
  auto fake = std::make_shared<FakeAttributes>();
  Excluder ex(fake);
  fake->AddFile("/c/target");
  fake->AddFile("/c/link");
  ex.Mark("/c/link");
  EXPECT_TRUE(ex.Has("/c/link"));
  EXPECT_FALSE(ex.Has("/c/target"));

  // This path was never added, so Set fails with ENOENT and Mark drops the error.
  ex.Mark("/c/missing");
  EXPECT_FALSE(ex.Has("/c/missing"));
  fake->AddFile("/ro/file", true);
  ex.Mark("/ro/file");
  EXPECT_FALSE(ex.Has("/ro/file"));
  // Only the link's mark was stored; the missing and read-only paths failed before the counter.
  EXPECT_EQ(fake->Writes(), 1u);
}

TEST(Excluder, WithoutAttributesDoesNothing) {
  Excluder ex(nullptr);
  ex.Mark("/tmp/x");
  EXPECT_FALSE(ex.Has("/tmp/x"));
#if !defined(__APPLE__)
  EXPECT_EQ(SystemAttributes(), nullptr);
  Mark("/tmp");
  EXPECT_FALSE(Has("/tmp"));
#endif
}

}  // namespace
}  // namespace quiv::tmexclude
