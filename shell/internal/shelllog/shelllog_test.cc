/*
 * Runs the log writer against real files in a fresh temporary folder for each fixture test, and
 * checks contents, sizes and permission bits on disk afterwards. The cases cover the rotation
 * boundary, closing, refused paths and several threads sharing one Writer. The last test needs no
 * folder: it passes UserDir a made-up environment, so the real one has no effect, and matches a
 * formatted line by its shape.
 */
#include "internal/shelllog/shelllog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/base/files.h"

namespace quiv::shelllog {
namespace {

namespace fs = std::filesystem;

class ShellLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/shelllog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& p) {
    auto r = base::ReadFile(p);
    // A failed read becomes text that no test expects, so the comparison fails and shows why.
    return r ? *r : "<missing>";
  }
  static unsigned Mode(const std::string& p) {
    struct stat st;
    // lstat reports on a link itself, not on its target. A path that cannot be examined gives 0.
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  std::string dir_;
};

TEST_F(ShellLog, RotationLimits) {
  const long long mib2 = 2 * 1024 * 1024;
  struct Row {
    const char* what;
    long long before;
    size_t write;
    bool rotated;
  };
  // 2 MiB is 2097152 bytes: 10 more on top of 2097142 land exactly on the limit and stay, while 11
  // make 2097153 and rotate.
  const std::vector<Row> rows = {
      {"one byte under the limit after the write", mib2 - 10, 10, false},
      {"one byte over", mib2 - 10, 11, true},
      {"an empty file is never rotated", 0, 3 * 1024 * 1024, false},
  };
  for (const auto& r : rows) {
    // The row's index names its folder, so no row sees another's files.
    const std::string folder = dir_ + "/" + std::to_string(&r - rows.data());
    {
      // This Writer is a temporary, closed by the end of the statement, before the stream below
      // fills the file.
      ASSERT_TRUE(Open(folder, "shell.log", 0));  // makes the folder
      std::ofstream(folder + "/shell.log") << std::string(r.before, 'o');
    }
    // Opened only after the filling, because the starting size is read at open.
    auto w = Open(folder, "shell.log", 0);  // 0: the 2 MiB default
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ((*w)->Write(std::string(r.write, 'n')), r.write);
    ASSERT_TRUE((*w)->Close());
    if (r.rotated) {
      EXPECT_EQ(fs::file_size(folder + "/shell.log.1"), static_cast<uintmax_t>(r.before)) << r.what;
      EXPECT_EQ(fs::file_size(folder + "/shell.log"), r.write) << r.what;
    } else {
      EXPECT_FALSE(fs::exists(folder + "/shell.log.1")) << r.what;
      EXPECT_EQ(fs::file_size(folder + "/shell.log"), static_cast<uintmax_t>(r.before) + r.write) << r.what;
    }
  }
}

TEST_F(ShellLog, GenerationsModesAndClose) {
  const std::string folder = dir_ + "/a/b/Quivlets Node";
  // One parent exists already, so making the folders has to pass over it and still create the
  // rest.
  ASSERT_TRUE(fs::create_directories(dir_ + "/a"));
  auto w = Open(folder, "shell-test.log", 10);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder + "/shell-test.log"), 0600u);
  auto& log = **w;
  log.Write("0123456789ABCDEF");  // larger than the limit, into an empty file: written whole
  EXPECT_EQ(Read(folder + "/shell-test.log"), "0123456789ABCDEF");
  log.Write("one");  // rotates
  EXPECT_EQ(Read(folder + "/shell-test.log.1"), "0123456789ABCDEF");
  EXPECT_EQ(Read(folder + "/shell-test.log"), "one");
  // 3 + 3 = 6 stays within 10, so this joins "one" in the same file.
  log.Write("two");
  log.Write("three");  // 6 + 5 > 10: the second rotation replaces .1
  EXPECT_EQ(Read(folder + "/shell-test.log.1"), "onetwo");
  EXPECT_EQ(Read(folder + "/shell-test.log"), "three");
  EXPECT_EQ(Mode(folder + "/shell-test.log"), 0600u);
  ASSERT_TRUE(log.Close());
  EXPECT_EQ(log.Write("after"), 5u);  // dropped, still reported whole
  EXPECT_EQ(Read(folder + "/shell-test.log"), "three");
  // Closing again is a success, not an error.
  EXPECT_TRUE(log.Close());

  // An existing folder and file are made private again.
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder + "/shell-test.log").c_str(), 0644);
  // The temporary Writer writes nothing; opening alone has to restore both modes.
  ASSERT_TRUE(Open(folder, "shell-test.log", 0));
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder + "/shell-test.log"), 0600u);
}

TEST_F(ShellLog, NoPlaceToWrite) {
  EXPECT_EQ(Open("", "shell.log", 0).error().Text(), "shelllog: no place to write");
  EXPECT_EQ(Open(dir_, "", 0).error().Text(), "shelllog: no place to write");
  std::ofstream(dir_ + "/file") << "x";
  // mkdir on the plain file itself reports EEXIST and is passed over. The step below it then fails
  // with ENOTDIR, which is why the message names the longer path.
  auto under_file = Open(dir_ + "/file/logs", "shell.log", 0);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Text(), "mkdir " + dir_ + "/file/logs: not a directory");
}

TEST_F(ShellLog, ExtraLogOnlyInARegularFile) {
  std::ofstream(dir_ + "/plain") << "kept\n";
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ + "/plain", dir_ + "/link");
  fs::create_directory(dir_ + "/folder");
  struct Row {
    std::string name;
    bool usable;
  };
  for (const auto& r : std::vector<Row>{
           {"plain", true}, {"new", true}, {"fifo", false}, {"link", false}, {"folder", false}}) {
    // Each refusal has its own cause: opening a FIFO for writing without a reader fails at once
    // under O_NONBLOCK, O_NOFOLLOW stops the link, and a folder cannot be opened for writing.
    auto w = OpenExtra(dir_ + "/" + r.name);  // a FIFO without a reader must not block here
    EXPECT_EQ(static_cast<bool>(w), r.usable) << r.name;
    if (w) (*w)->Write("line\n");
  }
  // A single added line also shows that nothing came through the link, which points at this file.
  EXPECT_EQ(Read(dir_ + "/plain"), "kept\nline\n");
  EXPECT_EQ(Read(dir_ + "/new"), "line\n");
  EXPECT_EQ(Mode(dir_ + "/new"), 0600u);
}

TEST_F(ShellLog, LinesFromManyTasksStayWhole) {
  // Each line is 57 bytes, so 71 fit in 4096 and the 800 lines force many rotations while the
  // threads compete.
  auto w = Open(dir_, "shell.log", 4096);
  ASSERT_TRUE(w);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        (*w)->Write(fmt::format("task {} line {:03} {}\n", t, i, std::string(40, 'x')));
    });
  }
  for (auto& th : threads) th.join();
  (*w)->Close();
  // Only the last two generations survive, so the test checks that the remaining lines are whole,
  // not that all 800 are there.
  std::string all = Read(dir_ + "/shell.log.1") + Read(dir_ + "/shell.log");
  std::regex line(R"(task [0-3] line \d{3} x{40})");
  std::istringstream in(all);
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++n;
  }
  EXPECT_GT(n, 0);
}

TEST(ShellLogText, UserDirAndLineFormat) {
  auto env = [](std::map<std::string, std::string> m) {
    // The map is captured by value, because the returned function outlives the call that made it.
    return [m](const char* k) -> std::optional<std::string> {
      auto it = m.find(k);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(UserDir("Quivlets Node", env({{"HOME", "/home/ada"}})), "/home/ada/.local/state/Quivlets Node");
  EXPECT_EQ(UserDir("Quivlets Node", env({{"HOME", "/home/ada"}, {"XDG_STATE_HOME", "/s"}})),
            "/s/Quivlets Node");
  EXPECT_EQ(UserDir("Quivlets Node", env({{"HOME", "/home/ada"}, {"XDG_STATE_HOME", "rel"}})),
            "/home/ada/.local/state/Quivlets Node");  // a relative XDG folder is not used
  EXPECT_EQ(UserDir("Quivlets Node", env({})), "");

  // The message has no newline, yet the pattern demands one: FormatLine adds it. The time varies,
  // so only its digits' layout is matched.
  std::string line = FormatLine(std::chrono::system_clock::now(), "shell: started");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[node-shell\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} shell: started\n)")))
      << line;
}

}  // namespace
}  // namespace quiv::shelllog
