/*
 * Checks the entry functions without a desktop: string streams stand in for the terminal, a
 * scripted agent for the service manager, a manual clock for time and a fake app for the windows.
 * The command-line and smoke-value tests run tables of cases, where nullopt means the app should
 * start or the smoke run stays off. The remaining tests follow an order of events: timers coming
 * due, threads racing on the counter, a panel being closed.
 */
#include "internal/app/entry.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "internal/clock/manual.h"
#include "testing/winkit/fake.h"

namespace quiv::app {
namespace {

// Keeps no registration state: Status gives the same answer before and after a change, so the
// tests see what HelperCLI prints and not what an agent would do. Only Status records the property
// list it was asked about.
class ScriptedAgent final : public LaunchAgent {
 public:
  std::string Status(std::string_view plist) override {
    asked.emplace_back(plist);
    return "not_registered";
  }
  base::Status Register(std::string_view) override {
    if (fail) return base::Fail("agent: refused");
    return {};
  }
  base::Status Unregister(std::string_view) override {
    if (fail) return base::Fail("agent: refused");
    return {};
  }
  // Makes Register and Unregister fail; Status still answers.
  bool fail = false;
  std::vector<std::string> asked;
};

TEST(InfoCLITest, HelpAndVersionAnswerAndEverythingElseStarts) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string first_line;
  } cases[] = {
      {{"shell", "--version"}, 0, "quivlets-node-shell 1.2.3"},
      {{"shell", "--help"}, 0, "Usage: quivlets-node-shell [SWITCH]"},
      {{"shell", "-h"}, 0, "Usage: quivlets-node-shell [SWITCH]"},
      // More arguments after it still get the help.
      {{"shell", "--help", "--register-helper"}, 0, "Usage: quivlets-node-shell [SWITCH]"},
      // What the desktop adds, or anything else, starts the app.
      {{"shell"}, std::nullopt, ""},
      {{"shell", "--bogus"}, std::nullopt, ""},
      {{"shell", "--login-item"}, std::nullopt, ""},
      {{"shell", "--helper-status"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(InfoCLI(c.args, "Quivlets Node", "1.2.3", out), c.status) << c.args.back();
    const std::string text = out.str();
    // With no output, find gives npos and substr returns the empty string, which matches the empty
    // first_line of the cases that start the app.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << c.args.back();
    // Looks at the last argument, so the "--help --register-helper" case skips this check of the
    // listed switches.
    if (c.args.back() == "--help") {
      for (const char* sw :
           {"--register-helper", "--unregister-helper", "--helper-status", "--login-item", "--version"})
        EXPECT_NE(text.find(sw), std::string::npos) << sw;
    }
  }
}

TEST(HelperCLITest, TheThreeSwitchesAndEverythingElse) {
  struct Case {
    std::vector<std::string> args;
    bool fail;
    std::optional<int> status;
    std::string out, err;
  } cases[] = {
      {{"shell", "--helper-status"}, false, 0, "not_registered\n", ""},
      {{"shell", "--register-helper"}, false, 0, "not_registered\n", ""},
      // A failed register still tells the status; a failed unregister does not.
      {{"shell", "--register-helper"}, true, 1, "not_registered\n", "register-helper: agent: refused\n"},
      {{"shell", "--unregister-helper"}, true, 1, "", "unregister-helper: agent: refused\n"},
      {{"shell", "--unregister-helper"}, false, 0, "not_registered\n", ""},
      {{"shell"}, false, std::nullopt, "", ""},
      {{"shell", "-psn_0_12345"}, false, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // A fresh agent and fresh streams for each case, so that no output carries over.
    ScriptedAgent agent;
    agent.fail = c.fail;
    std::ostringstream out, err;
    EXPECT_EQ(HelperCLI(c.args, "com.quivlets.node.plist", agent, out, err), c.status) << c.args.back();
    EXPECT_EQ(out.str(), c.out) << c.args.back();
    EXPECT_EQ(err.str(), c.err) << c.args.back();
  }
  // One agent serves both calls, so `asked` shows the two choices in order: the named
  // "other.plist" wins over the default and the fourth argument is ignored, then the default is
  // used when none is named.
  ScriptedAgent agent;
  std::ostringstream out, err;
  HelperCLI({"shell", "--helper-status", "other.plist", "ignored"}, "com.quivlets.node.plist", agent, out,
            err);
  HelperCLI({"shell", "--helper-status"}, "com.quivlets.node.test.plist", agent, out, err);
  EXPECT_EQ(agent.asked, (std::vector<std::string>{"other.plist", "com.quivlets.node.test.plist"}));
}

TEST(HelperCLITest, WithoutAServiceManagerTheStatusIsUnsupportedAndRegisterFails) {
  auto agent = NoServiceManager();
  std::ostringstream out, err;
  EXPECT_EQ(HelperCLI({"shell", "--register-helper"}, "x.plist", *agent, out, err), 1);
  EXPECT_EQ(out.str(), "unsupported\n");
  // Two prefixes meet here: HelperCLI puts "register-helper: " before the agent's own "helper: "
  // text.
  EXPECT_EQ(err.str(), "register-helper: helper: no service manager in this build\n");
}

// The table walks the edges of the parser: 86400 is the last value kept as it is, 86401 is cut by
// the cap, and the twenty-digit value overflows long long and takes the separate overflow branch.
// " 3" fails because from_chars skips no leading space.
TEST(SmokeTest, OnlyAPositiveCountArmsAndItIsCapped) {
  struct Case {
    const char* value;
    std::optional<int> want;
  } cases[] = {{nullptr, std::nullopt},
               {"", std::nullopt},
               {"0", std::nullopt},
               {"-1", std::nullopt},
               {"x", std::nullopt},
               {"3x", std::nullopt},
               {" 3", std::nullopt},
               {"3", 3},
               {"86400", 86400},
               {"86401", 86400},
               {"99999999999999999999", 86400}};
  for (const auto& c : cases) EXPECT_EQ(SmokeSeconds(c.value), c.want) << (c.value ? c.value : "unset");
}

TEST(SmokeTest, ThreeSecondsQuitsBeforeTheHide) {
  clock::ManualClock clock;
  std::vector<std::string> seen;
  std::vector<std::shared_ptr<clock::Timer>> keep;
  ArmSmoke(
      clock, 3, [&](std::string_view line) { seen.emplace_back(line); }, [&] { seen.push_back("show"); },
      [&] { seen.push_back("hide"); }, [&] { seen.push_back("quit"); }, keep);
  // One millisecond short of the show at 2 s, so nothing may have run yet.
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(seen.empty());
  // Brings the total to 3000 ms. This single step passes the show at 2 s and the quit at 3 s,
  // which must run in that order, each after its log line; the hide at 4 s is still ahead.
  clock.Advance(std::chrono::seconds(1) + std::chrono::milliseconds(1));
  EXPECT_EQ(seen, (std::vector<std::string>{"smoke: showing panel", "show", "smoke: 3s elapsed, quitting",
                                            "quit"}));
}

TEST(TalkCounterTest, NeverBelowZero) {
  TalkCounter talks;
  // An end without a start must leave the count at zero.
  talks.Ended();
  EXPECT_EQ(talks.Live(), 0);
  talks.Started();
  talks.Started();
  // Two starts against 2000 ends from two threads. Both threads can see the same last talk, and a
  // plain check followed by a subtraction could then take the count to -1; the counter's
  // compare-and-swap lets one of them win and makes the other look again.
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) talks.Ended();
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) talks.Ended();
  });
  a.join();
  b.join();
  EXPECT_EQ(talks.Live(), 0);
}

TEST(PanelCloseTest, ClosingThePanelHidesItAndKeepsIt) {
  testing::FakeApp app;
  winkit::Window* panel = nullptr;
  app.RunSync([&] {
    panel = app.NewWindow(winkit::WindowOptions{.name = "panel"});
    panel->Show();
  });
  // The hook captures `app` and `panel` by reference, which holds because both live until the test
  // ends.
  HidePanelOnClose(*panel, [&] { app.RunSync([&] { panel->Hide(); }); });
  // The hook returns true to cancel the close, which UserClose reports as false.
  EXPECT_FALSE(app.UserClose("panel"));
  app.Flush();
  bool visible = true;
  app.RunSync([&] { visible = panel->Visible(); });
  EXPECT_FALSE(visible);
  winkit::Window* found = nullptr;
  app.RunSync([&] { found = app.FindWindow("panel"); });
  // The same pointer as before shows that the window was kept, not closed and made anew.
  EXPECT_EQ(found, panel);
  EXPECT_EQ(PanelFramePath(""), "");
  EXPECT_EQ(PanelFramePath("/home/u/.config/Quivlets Node"),
            "/home/u/.config/Quivlets Node/panel-frame.json");
}

}  // namespace
}  // namespace quiv::app
