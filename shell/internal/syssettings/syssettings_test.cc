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
  ASSERT_TRUE(syssettings::Run(Find("tool"), {"a b", "$(id)", "", "*"}));
  EXPECT_EQ(Record(), "tool [a b] [$(id)] [] [*]\n");
  auto st = syssettings::Run(Find("bad"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "syssettings: " + dir_ + "/bin/bad exited with status 3");
  EXPECT_EQ(syssettings::Run(dir_ + "/none", {}).error().Text(),
            "syssettings: start " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(Start(dir_ + "/none", {}).error().Text(),
            "syssettings: start " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(Find("none"), "");
}

TEST_F(Settings, OpenMicStartsTheFirstProgramFoundWithoutWaiting) {
  struct Row {
    std::vector<std::string> present;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{"pavucontrol", "systemsettings", "gnome-control-center"}, "gnome-control-center [sound]"},
      {{"pavucontrol", "systemsettings"}, "systemsettings [kcm_pulseaudio]"},
      {{"pavucontrol"}, "pavucontrol"},
  };
  for (const auto& r : rows) {
    fs::remove_all(dir_ + "/bin");
    fs::create_directory(dir_ + "/bin");
    // The stand-in writes into a FIFO, so the test waits for the started program, never for time.
    const std::string fifo = dir_ + "/fifo";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    for (const auto& p : r.present) StandIn(p, 0, fifo);
    ASSERT_TRUE(OpenMic());
    std::string got;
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
  fs::remove_all(dir_ + "/bin");
  EXPECT_EQ(OpenMic().error().Text(), "syssettings: no settings program for this on this desktop");
}

TEST_F(Settings, OpenNotifyFallsBackAndReturnsTheLastError) {
  struct Row {
    std::vector<std::pair<std::string, int>> present;
    std::string record;
    std::string error;  // empty: success
  };
  const std::vector<Row> rows = {
      {{{"gnome-control-center", 0}, {"systemsettings", 0}}, "gnome-control-center [notifications]\n", ""},
      {{{"gnome-control-center", 1}, {"systemsettings", 0}},
       "gnome-control-center [notifications]\nsystemsettings [kcm_notifications]\n",
       ""},
      {{{"gnome-control-center", 1}, {"systemsettings", 2}},
       "gnome-control-center [notifications]\nsystemsettings [kcm_notifications]\n",
       "/bin/systemsettings exited with status 2"},
      {{{"gnome-control-center", 4}},
       "gnome-control-center [notifications]\n",
       "/bin/gnome-control-center exited with status 4"},
      {{}, "", "syssettings: no settings program for this on this desktop"},
  };
  for (const auto& r : rows) {
    fs::remove_all(dir_ + "/bin");
    fs::create_directory(dir_ + "/bin");
    fs::remove(dir_ + "/record");
    for (const auto& [name, status] : r.present) StandIn(name, status);
    auto st = OpenNotify();
    EXPECT_EQ(Record(), r.record);
    if (r.error.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(r.error), std::string::npos) << st.error();
    }
  }
}

}  // namespace
}  // namespace quiv::syssettings
