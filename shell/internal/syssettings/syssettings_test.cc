/*
 * Checks the settings code against shell scripts that stand in for the desktop programs. The
 * fixture points PATH at a temporary folder, and each script writes down the name and arguments it
 * was called with, so a test can compare what a program really received. Waited-for runs are read
 * back from a plain record file, while programs started without waiting report through a FIFO. The
 * desktop mapping is pure and is tested from a table without the fixture.
 */
#include "internal/syssettings/syssettings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.h"

namespace quiv::syssettings {
namespace {

namespace fs = std::filesystem;

// A folder of stand-in programs that append their name and arguments, one a line, to a record and
// exit with the status they were made with. PATH holds only that folder while a test runs.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/syssettings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/bin");
    const char* p = std::getenv("PATH");
    // An unset PATH is remembered as empty, and TearDown then sets it to the empty string.
    old_path_ = p ? p : "";
    ::setenv("PATH", ("relative/bin:" + dir_ + "/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void StandIn(const std::string& name, int status, const std::string& record = "") {
    std::string rec = record.empty() ? dir_ + "/record" : record;
    std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\n{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' "
                           "\"$a\"; done; echo; } >> '"
                        << rec << "'\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string Record() {
    auto r = base::ReadFile(dir_ + "/record");
    return r ? *r : "";
  }
  std::string dir_;
  std::string old_path_;
};

TEST_F(Settings, RunPassesArgvByteForByteAndReportsTheExit) {
  StandIn("tool", 0);
  StandIn("bad", 3);
  // The arguments hold a blank, a command substitution, nothing at all and a wildcard: a shell in
  // between would split, run, drop or expand them.
  ASSERT_TRUE(syssettings::Run(Find("tool"), {"a b", "$(id)", "", "*"}));
  EXPECT_EQ(Record(), "tool [a b] [$(id)] [] [*]\n");
  auto st = syssettings::Run(Find("bad"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "syssettings: " + dir_ + "/bin/bad exited with status 3");
  // A full path skips Find, so the failure comes from the spawn itself. Run gets it directly and
  // Start through its pipe, yet the texts must be equal.
  EXPECT_EQ(syssettings::Run(dir_ + "/none", {}).error().Text(),
            "syssettings: start " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(Start(dir_ + "/none", {}).error().Text(),
            "syssettings: start " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(Find("none"), "");
}

TEST(SettingsDesktop, ChosenByTheCurrentDesktop) {
  const Command gnome_mic{"gnome-control-center", {"sound"}};
  const Command gnome_notify{"gnome-control-center", {"notifications"}};
  const Command kde_mic{"systemsettings", {"kcm_pulseaudio"}};
  const Command kde_notify{"systemsettings", {"kcm_notifications"}};
  struct Row {
    std::string xdg;
    Desktop desktop;
  };
  // Besides plain names, the rows cover order ("KDE:GNOME" is KDE), unknown entries before a known
  // one, wrong case, longer names that merely begin with a known one, and lists of empty entries.
  const std::vector<Row> rows = {
      {"GNOME", Desktop::kGnome},
      {"ubuntu:GNOME", Desktop::kGnome},
      {"Budgie:GNOME", Desktop::kGnome},
      {"GNOME-Classic:GNOME", Desktop::kGnome},
      {"Unity", Desktop::kGnome},
      {"KDE", Desktop::kKde},
      {"X-Generic:KDE", Desktop::kKde},
      {"KDE:GNOME", Desktop::kKde},
      {"XFCE", Desktop::kOther},
      {"sway", Desktop::kOther},
      {"", Desktop::kOther},
      {"gnome", Desktop::kOther},
      {"GNOMEX:KDEX", Desktop::kOther},
      {"::", Desktop::kOther},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(DesktopOf(r.xdg), r.desktop) << r.xdg;
    auto mic = PaneCommand(r.desktop, Pane::kMic);
    auto notify = PaneCommand(r.desktop, Pane::kNotify);
    // Each desktop is checked for both panes, and kOther must give no command for either.
    switch (r.desktop) {
      case Desktop::kGnome:
        EXPECT_EQ(mic, gnome_mic) << r.xdg;
        EXPECT_EQ(notify, gnome_notify) << r.xdg;
        break;
      case Desktop::kKde:
        EXPECT_EQ(mic, kde_mic) << r.xdg;
        EXPECT_EQ(notify, kde_notify) << r.xdg;
        break;
      case Desktop::kOther:
        EXPECT_FALSE(mic) << r.xdg;
        EXPECT_FALSE(notify) << r.xdg;
        break;
    }
  }
}

// The pane opens through a stand-in of the desktop's program, started without waiting (the stand-in
// writes into a FIFO, so the test waits for the started program, never for time); where it cannot,
// the user is told what to do instead.
TEST_F(Settings, OpenStartsTheDesktopsOwnProgramOrSaysWhy) {
  struct Row {
    std::string xdg;
    Pane pane;
    std::vector<std::string> present;
    std::string want;   // the stand-in's record line; empty: an error
    std::string error;  // the error's text
  };
  const std::string other_mic =
      "syssettings: Quivlets can open the sound input settings only on GNOME and KDE Plasma; open them "
      "from your desktop's settings";
  const std::string other_notify =
      "syssettings: Quivlets can open the notification settings only on GNOME and KDE Plasma; open them "
      "from your desktop's settings";
  // pavucontrol is never an expected result: it is there to show that another sound program is not
  // started in place of the desktop's own.
  const std::vector<std::string> both = {"gnome-control-center", "systemsettings", "pavucontrol"};
  const std::vector<Row> rows = {
      {"ubuntu:GNOME", Pane::kMic, both, "gnome-control-center [sound]", ""},
      {"GNOME", Pane::kNotify, both, "gnome-control-center [notifications]", ""},
      {"KDE", Pane::kMic, both, "systemsettings [kcm_pulseaudio]", ""},
      {"KDE", Pane::kNotify, both, "systemsettings [kcm_notifications]", ""},
      {"XFCE", Pane::kMic, both, "", other_mic},
      {"", Pane::kNotify, both, "", other_notify},
      {"GNOME",
       Pane::kMic,
       {"systemsettings", "pavucontrol"},
       "",
       "syssettings: the sound input settings could not be opened: gnome-control-center is not installed; "
       "open them from your desktop's settings"},
      {"KDE",
       Pane::kNotify,
       {"gnome-control-center"},
       "",
       "syssettings: the notification settings could not be opened: systemsettings is not installed; open "
       "them from your desktop's settings"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.xdg + (r.pane == Pane::kMic ? " mic" : " notify"));
    fs::remove_all(dir_ + "/bin");
    fs::create_directory(dir_ + "/bin");
    const std::string fifo = dir_ + "/fifo";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    for (const auto& p : r.present) StandIn(p, 0, fifo);
    auto st = r.pane == Pane::kMic ? OpenMic(r.xdg) : OpenNotify(r.xdg);
    if (r.want.empty()) {
      // Failing rows start nothing, so only the message is compared and the FIFO is closed unread.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), r.error);
      ::close(rd);
      continue;
    }
    ASSERT_TRUE(st) << st.error();
    std::string got;
    // The script prints its line in several writes, so one read may return just "systemsettings";
    // pieces are gathered until the newline. The 5 s limit applies to each poll and only bounds a
    // failure.
    while (got.find('\n') == std::string::npos) {
      pollfd p{rd, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0) << "the settings program did not start";
      char buf[256];
      ssize_t n = ::read(rd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(rd);
    EXPECT_EQ(got, r.want + "\n");
  }
}

}  // namespace
}  // namespace quiv::syssettings
