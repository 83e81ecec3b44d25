/*
 * Checks how a session id is escaped into a systemd unit name, how a tmux command line is wrapped
 * to run in its own scope, and when a systemd-run binary is picked for that. The first two tests
 * are plain string tables, while the third builds a small directory tree because the pick depends
 * on a search path. An empty runner links the two ends: the lookup gives it when no scope is
 * wanted, and the wrapper then returns the command unchanged.
 */
#include "internal/workbench/scope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quiv::workbench {
namespace {

namespace fs = std::filesystem;

// A slash becomes a bare dash, so a dash in the id has to be escaped or "a/b" and "a-b" would
// share a unit name. A dot is escaped at the start but kept inside, and "é" comes out as its two
// UTF-8 bytes.
TEST(ScopeTest, UnitEscapeKeepsNoByteAUnitNameCannotHold) {
  struct Row {
    std::string sid, escaped;
  } rows[] = {
      {"3f9a1c", "3f9a1c"},   {"a-b", "a\\x2db"},
      {"a/b", "a-b"},         {".hidden", "\\x2ehidden"},
      {"x.y:z_w", "x.y:z_w"}, {"a b;rm -rf ~", "a\\x20b\\x3brm\\x20\\x2drf\\x20\\x7e"},
      {"é", "\\xc3\\xa9"},    {"", ""},
  };
  for (const auto& r : rows) {
    std::string got = UnitEscape(r.sid);
    EXPECT_EQ(got, r.escaped) << r.sid;
    for (char c : got)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr(":_.\\-", c)) << r.sid;
  }
}

TEST(ScopeTest, TheLauncherArgvWithAndWithoutAUserManager) {
  const std::vector<std::string> tmux = {"/usr/bin/tmux", "-S", "s1.sock", "new-session", "-d"};
  struct Row {
    std::string runner, sid;
    std::vector<std::string> argv;
  } rows[] = {
      {"", "s1", tmux},
      {"/usr/bin/systemd-run",
       "s1",
       {"/usr/bin/systemd-run", "--user", "--scope", "--quiet", "--collect", "--unit=quivlets-wb-s1.scope",
        "--", "/usr/bin/tmux", "-S", "s1.sock", "new-session", "-d"}},
      {"/usr/bin/systemd-run",
       "a b/-c",
       {"/usr/bin/systemd-run", "--user", "--scope", "--quiet", "--collect",
        "--unit=quivlets-wb-a\\x20b-\\x2dc.scope", "--", "/usr/bin/tmux", "-S", "s1.sock", "new-session",
        "-d"}},
  };
  for (const auto& r : rows) EXPECT_EQ(ScopedArgv(r.runner, r.sid, tmux), r.argv) << r.runner << " " << r.sid;
}

TEST(ScopeTest, ScopeRunnerOnlyWhenTheDaemonIsItsOwnUnit) {
  const fs::path dir = fs::temp_directory_path() / ("wb-scope-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "empty");
  const fs::path runner = dir / "bin" / "systemd-run";
  std::ofstream(runner) << "#!/bin/sh\n";
  ::chmod(runner.c_str(), 0755);
  // The binary sits in the last entry, behind a directory without it and a relative entry, so the
  // lookup has to pass over both.
  const std::string path = (dir / "empty").string() + ":relative:" + (dir / "bin").string();
  struct Row {
    std::string own_unit;
    std::string path;
    std::string want;
  } rows[] = {
      {"com.quivlets.node.service", path, runner.string()},
      {"com.quivlets.node.test.service", path, runner.string()},
      // A terminal's scope or another app's unit: the daemon was started by hand there.
      {"vte-spawn-1.scope", path, ""},
      {"gnome-terminal-server.service", path, ""},
      {"", path, ""},
      {"com.quivlets.node.service", (dir / "empty").string(), ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ScopeRunner(r.own_unit, "com.quivlets.node", r.path.c_str()), r.want)
        << r.own_unit << " " << r.path;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quiv::workbench
