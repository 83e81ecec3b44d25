/*
 * Exercises the daemon's start-up helpers directly, without running a daemon: command line
 * parsing, service manager notification, the search for quivctl beside the program, environment
 * fallbacks and the idle-time file. The parser and usage text take the kind of build as an
 * argument, so one test program covers both release and test builds. Where the operating system
 * matters, the tests use real sockets, files and links, under names carrying the process id so
 * that parallel runs do not collide. The notification test also changes this process's own
 * environment, while the fallback test passes in a lookup of its own.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery.h"
#include "flags.h"
#include "sdnotify.h"
#include "testing/tmptree.h"

namespace quiv::rader {
namespace {

namespace fs = std::filesystem;

TEST(FlagsTest, Defaults) {
  auto r = ParseArgs({}, false);
  ASSERT_EQ(r.kind, ParseOutcome::kOk);
  EXPECT_EQ(r.flags.log_level, "info");
  EXPECT_FALSE(r.flags.version);
  EXPECT_TRUE(r.flags.test.empty());
}

// A flag may have one dash or two, and its value may follow as the next word or after an equals
// sign. A boolean flag alone means true.
TEST(FlagsTest, Forms) {
  struct Row {
    std::vector<std::string> args;
    std::string level;
    bool version;
  } rows[] = {
      {{"-log-level", "debug"}, "debug", false},
      {{"--log-level=warn"}, "warn", false},
      {{"-version"}, "info", true},
      {{"--version=true"}, "info", true},
      {{"--version=false"}, "info", false},
      {{"--log-level", "error", "--version"}, "error", true},
      {{"--", "--version"}, "", false},
  };
  for (const auto& r : rows) {
    auto p = ParseArgs(r.args, false);
    // An empty level marks the row that must fail: "--" ends the flags, so the "--version" after
    // it is a leftover word and is refused.
    if (r.level.empty()) {
      EXPECT_EQ(p.kind, ParseOutcome::kError);
      EXPECT_EQ(p.error, "unexpected argument \"--version\"");
      continue;
    }
    ASSERT_EQ(p.kind, ParseOutcome::kOk) << r.args[0] << ": " << p.error;
    EXPECT_EQ(p.flags.log_level, r.level);
    EXPECT_EQ(p.flags.version, r.version);
  }
}

TEST(FlagsTest, TestOnlyFlagsRefusedInRelease) {
  // The exact count makes this test fail when a test-only flag is added or dropped, so such a
  // change has to be made here too.
  EXPECT_EQ(TestOnlyFlags().size(), 32u);
  for (const auto& name : TestOnlyFlags()) {
    auto p = ParseArgs({"--" + name + "=v"}, false);
    ASSERT_EQ(p.kind, ParseOutcome::kError) << name;
    EXPECT_EQ(p.error, "--" + name + " exists only in a test build (-tags simrig); this is a release build");
    EXPECT_THAT(p.parser_text, ::testing::HasSubstr("Usage of quivlets-rader:"));
  }
  // With one dash and no value the answer is still the refusal, spelled with two dashes, and not a
  // complaint about a missing argument.
  auto bare = ParseArgs({"-rig-witness"}, false);
  EXPECT_EQ(bare.error, "--rig-witness exists only in a test build (-tags simrig); this is a release build");
}

TEST(FlagsTest, TestOnlyFlagsTakeEffectInTestBuild) {
  // The bare --rig-witness must not swallow the word after it: it reads as "true" and --api-url
  // still gets its own value. A flag that was not given reads as "".
  auto p = ParseArgs(
      {"--socket-dir", "/tmp/s", "-config-dir=/tmp/c", "--rig-witness", "--api-url", "http://x"}, true);
  ASSERT_EQ(p.kind, ParseOutcome::kOk) << p.error;
  EXPECT_EQ(p.flags.Test("socket-dir"), "/tmp/s");
  EXPECT_EQ(p.flags.Test("config-dir"), "/tmp/c");
  EXPECT_EQ(p.flags.Test("rig-witness"), "true");
  EXPECT_EQ(p.flags.Test("api-url"), "http://x");
  EXPECT_EQ(p.flags.Test("token-file"), "");
}

TEST(FlagsTest, Failures) {
  struct Row {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    // The parser's messages name a known or unknown flag with one dash even when it was typed with
    // two, while a malformed one is echoed as typed. Parsing stops at the first plain word, so
    // "word" is reported and the --version behind it is not reached. A boolean flag takes no
    // separate value, which leaves "a b" over as an unexpected argument.
    std::string error;
  } rows[] = {
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
      {{"--bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus"},
      {{"--log-level"}, ParseOutcome::kError, "flag needs an argument: -log-level"},
      {{"---x"}, ParseOutcome::kError, "bad flag syntax: ---x"},
      {{"--version=maybe"},
       ParseOutcome::kError,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"word", "--version"}, ParseOutcome::kError, "unexpected argument \"word\""},
      {{"--version", "a b"}, ParseOutcome::kError, "unexpected argument \"a b\""},
  };
  for (const auto& r : rows) {
    auto p = ParseArgs(r.args, false);
    EXPECT_EQ(p.kind, r.kind) << r.args[0];
    EXPECT_EQ(p.error, r.error) << r.args[0];
  }
}

TEST(FlagsTest, UsageNamesTheFlagsOfItsBuild) {
  for (bool testbuild : {false, true}) {
    std::string u = Usage("quivlets-rader", testbuild);
    EXPECT_THAT(
        u, ::testing::HasSubstr("-log-level string\n    \tdebug | info | warn | error (default \"info\")"));
    EXPECT_THAT(u, ::testing::HasSubstr("-version\n    \tprint the version and exit"));
    for (const auto& n : TestOnlyFlags()) {
      // The leading spaces and dash match the start of a flag's entry, not a mention of its name
      // inside some description.
      if (testbuild)
        EXPECT_THAT(u, ::testing::HasSubstr("  -" + n)) << n;
      else
        EXPECT_THAT(u, ::testing::Not(::testing::HasSubstr("  -" + n))) << n;
    }
  }
  // The release build's whole usage: its two flags.
  EXPECT_EQ(Usage("quivlets-rader", false),
            "Usage of quivlets-rader:\n"
            "  -log-level string\n    \tdebug | info | warn | error (default \"info\")\n"
            "  -version\n    \tprint the version and exit\n");
}

// A manager's notify socket: a datagram socket bound at a path or an abstract name.
class NotifySocket {
 public:
  // The address must be non-empty and fit sun_path. A leading '@' stands for the zero byte that
  // marks an abstract name. The length passed to bind covers just the bytes of the address: in an
  // abstract name every byte counts, so binding the whole structure would add trailing zeros to
  // the name and senders would not find it.
  explicit NotifySocket(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (address[0] == '@') sa.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0) << address;
  }
  // Closing releases an abstract name, but the file of a path address stays until it is removed.
  ~NotifySocket() { ::close(fd_); }
  // The one datagram waiting, or "" when none is.
  std::string Take() {
    // Does not block: a local datagram is already queued when its send returns, so an empty queue
    // means that nothing was sent.
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

TEST(NotifierTest, SendsToTheManagersSocketAndKeepsItFromChildren) {
  const std::string path =
      (fs::temp_directory_path() / ("rader-notify-" + std::to_string(::getpid()))).string();
  // A file left at this path would make the bind fail.
  fs::remove(path);
  const std::string abstract = "@rader-notify-" + std::to_string(::getpid());
  NotifySocket at_path(path), at_name(abstract);
  struct Row {
    const char* env;  // NOTIFY_SOCKET, or null for none
    NotifySocket* hears;
  } rows[] = {{path.c_str(), &at_path},
              {abstract.c_str(), &at_name},
              {nullptr, nullptr},
              {"relative/sock", nullptr},
              {"vsock:2:1234", nullptr}};
  // The variable is set anew for each row because FromEnv removes it, even when the address is one
  // it cannot use, such as a relative path. Child processes therefore do not inherit it.
  for (const auto& r : rows) {
    if (r.env)
      ::setenv("NOTIFY_SOCKET", r.env, 1);
    else
      ::unsetenv("NOTIFY_SOCKET");
    Notifier n = Notifier::FromEnv();
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << (r.env ? r.env : "none");
    EXPECT_EQ(n.Active(), r.hears != nullptr);
    EXPECT_EQ(n.Send("READY=1\nSTATUS=serving on /run/q"), r.hears != nullptr);
    if (r.hears) EXPECT_EQ(r.hears->Take(), "READY=1\nSTATUS=serving on /run/q");
    // The second send shows that the notifier kept the address after the variable was gone.
    EXPECT_TRUE(n.Send("STOPPING=1") == (r.hears != nullptr));
    if (r.hears) EXPECT_EQ(r.hears->Take(), "STOPPING=1");
  }
  // Nothing is left over: no message was doubled, and the rows without a listener reached neither
  // socket.
  EXPECT_EQ(at_path.Take(), "");
  EXPECT_EQ(at_name.Take(), "");
  // A manager gone since: the send fails, and nothing else happens.
  fs::remove(path);
  // The socket is still open here, but a send finds it by its path, which no longer exists.
  EXPECT_FALSE(Notifier(path).Send("READY=1"));
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rader-disc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "links");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The mode is set after creation because the umask would otherwise narrow it.
  void Touch(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  fs::path root_;
};

TEST_F(DiscoveryTest, QuivctlBesideTheResolvedProgram) {
  Touch(root_ / "bin" / "quivlets-rader", 0755);
  EXPECT_EQ(FindQuivctl((root_ / "bin" / "quivlets-rader").string()), "");
  Touch(root_ / "bin" / "quivctl", 0644);
  EXPECT_EQ(FindQuivctl((root_ / "bin" / "quivlets-rader").string()), "") << "no execute bit";
  ::chmod((root_ / "bin" / "quivctl").c_str(), 0700);
  EXPECT_EQ(FindQuivctl((root_ / "bin" / "quivlets-rader").string()), (root_ / "bin" / "quivctl").string());
  // The daemon's own path is a link into bin: its target's folder is searched, not the link's.
  fs::create_symlink(root_ / "bin" / "quivlets-rader", root_ / "links" / "quivlets-rader");
  EXPECT_EQ(FindQuivctl((root_ / "links" / "quivlets-rader").string()), (root_ / "bin" / "quivctl").string());
  // A quivctl that is itself a link elsewhere is used as found.
  fs::remove(root_ / "bin" / "quivctl");
  Touch(root_ / "links" / "real-quivctl", 0755);
  fs::create_symlink(root_ / "links" / "real-quivctl", root_ / "bin" / "quivctl");
  // Only the daemon's own path is resolved. The answer is the link in bin, not the real-quivctl it
  // points to.
  EXPECT_EQ(FindQuivctl((root_ / "bin" / "quivlets-rader").string()), (root_ / "bin" / "quivctl").string());
  // A folder named quivctl is not a program.
  fs::remove(root_ / "bin" / "quivctl");
  fs::create_directories(root_ / "bin" / "quivctl");
  // A folder normally carries execute bits too, so a check of the mode alone would accept it.
  EXPECT_EQ(FindQuivctl((root_ / "bin" / "quivlets-rader").string()), "");
  EXPECT_EQ(FindQuivctl(""), "");
}

TEST(DiscoveryOwnTest, ProgramPathIsThisTest) {
  std::string p = ProgramPath();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0], '/');
  // Holds only while the test program is built and run under the name rader_test.
  EXPECT_THAT(p, ::testing::EndsWith("/rader_test"));
}

TEST(EnvTest, OverridesAndHookEnv) {
  std::map<std::string, std::string> vars = {
      {"A", "set"}, {"EMPTY", ""}, {"TMPDIR", "/t"}, {"XDG_CONFIG_HOME", ""}};
  // Keeps unset (nullopt) apart from set but empty, so both cases can be shown to fall back to the
  // build's value.
  auto lookup = [&](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(EnvOr("A", "build", lookup), "set");
  EXPECT_EQ(EnvOr("EMPTY", "build", lookup), "build");
  EXPECT_EQ(EnvOr("UNSET", "build", lookup), "build");
  auto env = HookEnv(lookup);
  // TMPDIR is passed on, the empty XDG_CONFIG_HOME is dropped, and A stays out although it has a
  // value.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"TMPDIR", "/t"}}));
}

TEST(RigIdleTest, WholeSecondsReadAtEachCall) {
  auto dir = fs::temp_directory_path() / ("rig-idle-" + std::to_string(getpid()));
  fs::create_directories(dir);
  quiv::testkit::RemoveWhenTestEnds(dir);
  auto file = (dir / "idle").string();
  struct Row {
    std::string text;
    std::optional<long long> seconds;  // nullopt: the reader's error
  } rows[] = {{"0", 0},           {" 600\n", 600},      {"12.5", std::nullopt}, {"-1", std::nullopt},
              {"", std::nullopt}, {"ten", std::nullopt}};
  for (auto& r : rows) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read. Rewriting one path for every row shows that no earlier value is kept: 0 is followed by
    // 600, with the blanks around it ignored.
    std::ofstream(file, std::ios::trunc) << r.text;
    auto got = ReadRigIdle(file);
    ASSERT_EQ(got.has_value(), r.seconds.has_value()) << r.text;
    if (got) EXPECT_EQ(*got, std::chrono::seconds(*r.seconds)) << r.text;
  }
  fs::remove_all(dir);
  // A missing file is an error that names the flag, not an idle time of zero.
  auto gone = ReadRigIdle(file);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Text(), ::testing::StartsWith("--rig-idle: "));
}

}  // namespace
}  // namespace quiv::rader
