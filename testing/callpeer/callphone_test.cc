// The call phone itself: its own graph and sealer against a second copy of themselves (a tone each
// way over ICE on 127.0.0.1, a replay, a wrong role and binding, a stranger's box, silence), run
// through the driver the app's test uses.
#include "testing/callpeer/callphone.h"

#include <gtest/gtest.h>

namespace {

TEST(CallPhone, ItsGraphAndSealerHoldAgainstThemselves) {
  quiv::callpeer::CallPhone phone(std::vector<std::string>{"--selftest"});
  // A real media path is waited for: the self-test's own bound is 20 s, the driver's far above it.
  auto r = phone.ReadLine(std::chrono::seconds(90));
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["problems"], nlohmann::json::array());
  EXPECT_GE(r["heard_ms"]["440"].get<int>(), 1000);
  EXPECT_GE(r["heard_ms"]["660"].get<int>(), 1000);
  EXPECT_EQ(phone.Wait(std::chrono::seconds(30)), 0);
}

TEST(CallPhone, AnswersEveryLineAndSaysWhyItCannotStart) {
  // No cloud behind the address: the phone says so on its first line and ends.
  quiv::callpeer::CallPhone phone(
      quiv::callpeer::CallPhoneOptions{.control = "http://127.0.0.1:9",
                                       .laptop = "42",
                                       .laptop_pub = "CQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
  auto r = phone.Ready(std::chrono::seconds(30));
  EXPECT_FALSE(r.value("ok", true)) << r.dump();
  EXPECT_NE(r.value("error", "").find("cloud"), std::string::npos) << r.dump();
  EXPECT_EQ(phone.Wait(std::chrono::seconds(30)), 1);
}

}  // namespace
