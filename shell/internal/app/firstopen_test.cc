/*
 * Drives FirstOpen with a hand-advanced clock and recorded callbacks, and LoginNote with real
 * files under the temp directory. Harness builds the config and collects what was logged and
 * shown, so a test sets the windows or the clock, fires an event and compares the lists.
 */
#include "internal/app/firstopen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/clock/manual.h"
#include "testing/winkit/fake.h"

namespace quiv::app {
namespace {

// The config's lambdas hold this and a pointer to the clock, so a Harness must stay in place and
// outlive the FirstOpen built from it. Declaring it first in each test ensures that, as locals are
// destroyed in reverse order.
struct Harness {
  clock::ManualClock clock;
  std::vector<std::string> logs, shown;
  std::vector<bool> there;
  FirstOpenConfig Config(bool test_build, std::map<std::string, std::string> env, bool login = false) {
    FirstOpenConfig c;
    c.test_build = test_build;
    c.login_launch = login;
    c.env = [env = std::move(env)](const char* name) -> const char* {
      // Keeps the returned pointer valid after the lambda ends. The next name that is found reuses
      // the same string; each case below sets one variable at most.
      static thread_local std::string v;
      auto it = env.find(name);
      if (it == env.end()) return nullptr;
      v = it->second;
      return v.c_str();
    };
    c.clock = &clock;
    c.log = [this](std::string_view l) { logs.emplace_back(l); };
    c.show_panel = [this](std::string_view r) { shown.emplace_back(r); };
    c.windows_there = [this] { return there; };
    // Runs the task inline, so shown is already filled when Reopen returns and the test needs no
    // waiting.
    c.task = [](std::function<void()> fn) { fn(); };
    return c;
  }
};

TEST(FirstOpenTest, LaunchShowOnlyWhenTheUserLaunched) {
  struct Case {
    const char* what;
    bool test_build, login;
    std::map<std::string, std::string> env;
    bool shows;
  } cases[] = {
      {"release", false, false, {}, true},
      {"release at login", false, true, {}, false},
      {"release smoke", false, false, {{"QUIVLETS_NODE_SMOKE_SECONDS", "x"}}, false},
      {"release empty smoke", false, false, {{"QUIVLETS_NODE_SMOKE_SECONDS", ""}}, true},
      {"test", true, false, {}, false},
      {"test open", true, false, {{"QUIVLETS_NODE_OPEN_ON_LAUNCH", "1"}}, true},
      {"test open yes", true, false, {{"QUIVLETS_NODE_OPEN_ON_LAUNCH", "yes"}}, false},
  };
  for (const auto& c : cases) {
    Harness h;
    FirstOpen fo(h.Config(c.test_build, c.env, c.login));
    fo.Started();
    // Stops one millisecond short of the 600 ms delay, then crosses it, so a show that comes too
    // early fails as surely as one that never comes.
    h.clock.Advance(std::chrono::milliseconds(599));
    EXPECT_TRUE(h.shown.empty()) << c.what;
    h.clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(h.shown, c.shows ? std::vector<std::string>{"launch"} : std::vector<std::string>{}) << c.what;
  }
}

TEST(FirstOpenTest, ReopenShowsOnlyWhenNothingIsThere) {
  Harness h;
  FirstOpen fo(h.Config(true, {}));
  h.there = {false, true};  // the panel hidden, the rooms window minimised
  fo.Reopen({winkit::AppEvent::kReopen, false});
  EXPECT_TRUE(h.shown.empty());
  EXPECT_EQ(h.logs.back(),
            "shell: reopened: a window is already there (appkit false, ours [false true]), nothing to do");
  h.there = {false, false};
  // Either source is enough to hold the panel back: here the event reports a visible window while
  // both of the app's own entries are false.
  fo.Reopen({winkit::AppEvent::kReopen, true});
  EXPECT_TRUE(h.shown.empty());
  fo.Reopen({winkit::AppEvent::kReopen, false});
  EXPECT_EQ(h.shown, std::vector<std::string>{"reopen"});
  EXPECT_EQ(h.logs.back(), "shell: reopened: no window is there (ours [false false]), showing the panel");
}

TEST(LoginNoteTest, SaidOnceAfterOneArm) {
  auto dir = std::filesystem::temp_directory_path() / ("loginnote-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since an old marker would
  // make the first SayIfArmed speak.
  std::filesystem::remove_all(dir);
  LoginNote note = NewLoginNote((dir / "Quivlets Node (test)").string());
  EXPECT_EQ(NewLoginNote("").path, "");
  testing::FakeApp app;
  note.SayIfArmed(&app);
  EXPECT_TRUE(app.MessageDialogs().empty());
  note.Arm();
  EXPECT_EQ(std::filesystem::status(note.path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The first call deletes the marker and speaks; the second finds no file to delete and stays
  // silent, so exactly one dialog is recorded.
  note.SayIfArmed(&app);
  note.SayIfArmed(&app);
  ASSERT_EQ(app.MessageDialogs().size(), 1u);
  EXPECT_EQ(app.MessageDialogs()[0].title, "Open at login");
  EXPECT_EQ(FirstRunWords("update.firstrun_move").first, "Install Quivlets Node");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quiv::app
