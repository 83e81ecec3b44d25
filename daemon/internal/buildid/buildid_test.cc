/*
 * Checks the keychain service against its literal text, since stored items are named by it, and
 * the version line against the constants.
 */
#include "internal/buildid/buildid.h"

#include <gtest/gtest.h>

namespace quiv::buildid {
namespace {

TEST(BuildId, KeychainServiceIsTheBuildLabel) {
  EXPECT_EQ(KeychainService, "com.quivlets.node");
  EXPECT_EQ(KeychainService, kLabel);
}

TEST(BuildId, VersionLine) {
  EXPECT_EQ(VersionLine(), "quivlets-rader " + std::string(kVersion) + " (release, com.quivlets.node)");
  EXPECT_FALSE(kTestBuild);
}

}  // namespace
}  // namespace quiv::buildid
