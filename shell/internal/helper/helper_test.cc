/*
 * Checks the unit control, the "Open at login" pair, the autostart entry and the first-launch
 * registration, from in-memory fakes up to a fake systemctl run as a real program and the shell's
 * test binary. A Rig writes the fake's starting state to a file and names that file and a log in
 * the process environment, so it must exist before the command under test runs; the tests then
 * read back the logged arguments and the changed state. One test asks the real user manager and
 * skips itself where none answers.
 */
#include "internal/helper/helper.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/tmptree.h"

namespace quiv::helper {
namespace {

namespace fs = std::filesystem;

// Removed when the test ends.
std::string TempDir() { return testkit::TestTempDir("helper"); }

// A file that cannot be opened reads as an empty string and raises no error, so an expected ""
// does not prove that the file exists.
std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kFake = std::string(QUIV_SOURCE_DIR) + "/testing/systemctl/fake_systemctl.py";

// Set ignores its argument and returns `after` without touching `state`, so a test fixes the word
// before and the word after separately. The count in `sets` shows whether a skip really left the
// registration alone.
class FakeEnroller : public Enroller {
 public:
  Status state = "not_registered";
  Status after = "enabled";
  int sets = 0;
  Status Set(bool) override {
    ++sets;
    return after;
  }
  Status State() override { return state; }
};

// Apart from the last two rows, which reach Set, each row spoils one condition of a registration
// that would otherwise go ahead, and the word names that condition. The rows do not settle which
// reason wins when two hold at once.
TEST(FirstLaunch, Words) {
  struct Case {
    const char* name;
    Status state, after;
    bool marker_before, bundled, legacy, installed;
    std::string word;
    // A marker stays behind after a registration and also when the unit was already on, so the
    // next start ends at "done_before". The other skips and a failure leave none, and the
    // following start tries again.
    bool marker_after;
    int sets;
  } cases[] = {
      {"empty marker", "not_registered", "enabled", true, true, false, true, "done_before", true, 0},
      {"not installed", "not_registered", "enabled", false, true, false, false,
       "skip:running_from_disk_image", false, 0},
      {"no unit", "not_registered", "enabled", false, false, false, true, "skip:no_bundled_agent", false, 0},
      {"legacy", "not_registered", "enabled", false, true, true, true, "skip:legacy_agent_installed", false,
       0},
      {"approval", "requires_approval", "enabled", false, true, false, true, "skip:already_registered", true,
       0},
      {"unsupported", "unsupported", "enabled", false, true, false, true, "skip:unsupported", false, 0},
      {"set fails", "not_found", "not_registered", false, true, false, true, "failed:not_registered", false,
       1},
      {"registered", "not_registered", "requires_approval", false, true, false, true,
       "registered:requires_approval", true, 1},
  };
  for (const auto& c : cases) {
    // Taken inside the loop because a marker left by an earlier row would turn the next result
    // into "done_before".
    std::string dir = TempDir();
    // The "app" folder is missing unless the row makes it, so writing the marker has to create it
    // too; the 0700 check below depends on that.
    std::string marker = dir + "/app/first-launch-helper.done";
    if (c.marker_before) {
      fs::create_directories(dir + "/app");
      std::ofstream(marker).close();  // empty still counts
    }
    if (c.bundled) std::ofstream(dir + "/unit.service") << "[Unit]\n";
    if (c.legacy) std::ofstream(dir + "/legacy.service") << "[Unit]\n";
    FakeEnroller e;
    e.state = c.state;
    e.after = c.after;
    std::string word = FirstLaunch(&e, marker, "/usr/bin/quivlets-node-shell", dir + "/unit.service",
                                   dir + "/legacy.service", [&](const std::string&) { return c.installed; });
    EXPECT_EQ(word, c.word) << c.name;
    EXPECT_EQ(fs::exists(marker), c.marker_after) << c.name;
    EXPECT_EQ(e.sets, c.sets) << c.name;
    // Only a marker written by FirstLaunch is held to the text and the modes; the one the test
    // made is empty and has whatever mode the umask gave.
    if (c.marker_after && !c.marker_before) {
      EXPECT_EQ(Slurp(marker), "registered-on-first-launch\n");
      EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms(0600));
      EXPECT_EQ(fs::status(dir + "/app").permissions() & fs::perms::all, fs::perms(0700));
    }
  }
  // Without an enroller the call ends before the empty paths or the null callback matter.
  EXPECT_EQ(FirstLaunch(nullptr, "", "", "", "", nullptr), "skip:no_login");
  // The installed check itself: a root-installed program passes, a copy in a temporary folder does not.
  std::string dir = TempDir();
  fs::copy_file("/bin/true", dir + "/quivlets-node-shell");
  // Run as root, the test would make a copy that root owns, and the owner would no longer set it
  // apart from an installed program. Any other user already owns the copy.
  if (::geteuid() == 0)
    ASSERT_EQ(::chown((dir + "/quivlets-node-shell").c_str(), 65534, 65534), 0);  // a user's copy
  // The unit file is present, so a missing unit cannot be the reason for the skip.
  std::ofstream(dir + "/unit.service") << "[Unit]\n";
  FakeEnroller e;
  EXPECT_EQ(FirstLaunch(&e, dir + "/m", dir + "/quivlets-node-shell", dir + "/unit.service", "", Installed),
            "skip:running_from_disk_image");
  // canonical follows links, so Installed gets the path of the real file even where /usr/bin/true
  // is a link.
  EXPECT_TRUE(Installed(fs::canonical("/usr/bin/true").string()));
}

// Agent and login item over fakes that keep their state words.
struct Pair {
  Status agent = "not_registered";
  Status app = "not_registered";
  // When false, the app's register call still reports success but leaves `app` as it was. The
  // "failed" row then expects "failed:not_registered", which can only come from reading the state
  // again, not from the call's result.
  bool app_register_works = true;
  std::vector<std::string> calls;
  // The callbacks hold a pointer to this Pair, so it must outlive the Login and stay where it is.
  std::unique_ptr<Login> MakeLogin(bool with_app) {
    auto l = std::make_unique<Login>(
        "com.quivlets.node.test.service", [this](std::string_view) { return agent; },
        [this](std::string_view) -> base::Status {
          calls.push_back("register");
          agent = "enabled";
          return {};
        },
        [this](std::string_view) -> base::Status {
          calls.push_back("unregister");
          agent = "not_registered";
          return {};
        });
    // Without this step the app callbacks stay empty and the app's state reads "unsupported".
    if (with_app) {
      l->WithApp([this] { return app; },
                 [this]() -> base::Status {
                   calls.push_back("app-register");
                   if (app_register_works) app = "enabled";
                   return {};
                 },
                 [this]() -> base::Status {
                   calls.push_back("app-unregister");
                   app = "not_registered";
                   return {};
                 });
    }
    return l;
  }
};

// The "already" row has the helper off and the app entry on, and expects
// "skip:already_registered": the app's own state is judged before the helper's. The "failed" row
// gets as far as registering with the helper at "requires_approval", so that word counts as on
// here.
TEST(Login, EnrollAppWords) {
  struct Case {
    const char* name;
    Status agent, app;
    bool with_app, works, marker_before;
    std::string word;
    bool marker_after;
  } cases[] = {
      {"no app functions", "enabled", "not_registered", false, true, false, "skip:no_app_login", false},
      {"app unsupported", "enabled", "unsupported", true, true, false, "skip:no_app_login", false},
      {"marker", "enabled", "not_registered", true, true, true, "done_before", true},
      {"already", "not_registered", "enabled", true, true, false, "skip:already_registered", true},
      {"registered", "enabled", "not_registered", true, true, false, "registered:enabled", true},
      {"failed", "requires_approval", "not_registered", true, false, false, "failed:not_registered", false},
      {"helper off", "not_registered", "not_registered", true, true, false, "skip:helper_off", false},
  };
  for (const auto& c : cases) {
    std::string dir = TempDir();
    std::string marker = dir + "/app-login.done";
    if (c.marker_before) std::ofstream(marker).close();
    Pair p;
    p.agent = c.agent;
    p.app = c.app;
    p.app_register_works = c.works;
    auto l = p.MakeLogin(c.with_app);
    EXPECT_EQ(l->EnrollApp(marker), c.word) << c.name;
    EXPECT_EQ(fs::exists(marker), c.marker_after) << c.name;
  }
}

TEST(Login, StateAndSet) {
  struct Case {
    Status agent, app;
    // One word stands for the pair. An app entry that is on shows through an agent that is merely
    // not registered, but not through an unsupported one; of two words that mean on, the one
    // waiting for approval is shown.
    Status state;
  } states[] = {
      {"not_registered", "enabled", "enabled"},
      {"unsupported", "enabled", "unsupported"},
      {"enabled", "requires_approval", "requires_approval"},
      {"not_found", "not_registered", "not_found"},
  };
  for (const auto& c : states) {
    Pair p;
    p.agent = c.agent;
    p.app = c.app;
    EXPECT_EQ(p.MakeLogin(true)->State(), c.state) << c.agent << "/" << c.app;
  }
  Pair p;
  p.agent = p.app = "requires_approval";
  auto l = p.MakeLogin(true);
  // Turning the switch off has to undo both halves, the agent first, even though neither got
  // further than waiting for approval.
  EXPECT_EQ(l->Set(false), "not_registered");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"unregister", "app-unregister"}));
  // Cleared so that the next comparison sees only the calls made by Set(true).
  p.calls.clear();
  EXPECT_EQ(l->Set(true), "enabled");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"register", "app-register"}));
  Pair solo;
  EXPECT_EQ(solo.MakeLogin(false)->Set(true), "enabled");  // the agent alone outside release builds
}

// The fake systemctl as a real program, its state in a file.
struct Rig {
  // Declared first because `state` and `log` are built from it, and members are initialised in the
  // order of declaration.
  std::string dir = TempDir();
  std::string state = dir + "/state.json";
  std::string log = dir + "/argv.log";
  // The two variables belong to the whole process and are overwritten here, so programs started
  // later talk to the newest Rig. Two Rigs cannot be used side by side.
  explicit Rig(const std::string& json) {
    std::ofstream(state) << json;
    ::setenv("QUIVLETS_FAKE_SYSTEMCTL_STATE", state.c_str(), 1);
    ::setenv("QUIVLETS_FAKE_SYSTEMCTL_LOG", log.c_str(), 1);
  }
  // Each line of the log is one run's arguments as a JSON array, oldest first. Before the first
  // run there is no log, and the result is empty.
  std::vector<std::vector<std::string>> Argv() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  // Reads the file again on each call, so it shows what the last run of the fake left. An unknown
  // unit comes back as JSON null.
  nlohmann::json Unit(const std::string& name) { return nlohmann::json::parse(Slurp(state))["units"][name]; }
};

TEST(Units, StatusWordsFromSystemctl) {
  struct Case {
    const char* state;
    Status word;
  } cases[] = {
      {R"({"units":{"q.service":{"enabled":true}}})", "enabled"},
      {R"({"units":{"q.service":{"enabled":false}}})", "not_registered"},
      {R"({"units":{}})", "not_found"},
      {R"({"no_manager":true})", "unsupported"},
  };
  for (const auto& c : cases) {
    Rig r(c.state);
    // The null runner makes Units start the fake as a child process, which covers RunProgram and
    // the reading of its output as well.
    Units u({"q.service", kFake, nullptr});
    EXPECT_EQ(u.AgentStatus("q.service"), c.word) << c.state;
  }
  // Anything the runner says that is not plainly one of its words is never "enabled".
  for (RunResult odd : {RunResult{true, 0, "enabled\nextra"}, RunResult{true, 1, "enabled"},
                        RunResult{true, 0, "static"}, RunResult{false, -1, ""}, RunResult{true, 0, ""}}) {
    // Word and exit status have to agree: "enabled" with exit 1 is refused, and so is exit 0 with
    // a second line after the word. With a runner set, the empty systemctl path is not used.
    Units u({"q.service", "", [&](const std::vector<std::string>&) { return odd; }});
    EXPECT_EQ(u.AgentStatus("q.service"), "unsupported") << odd.output;
  }
  // The constructor accepts the bad label; the error appears only when a command is about to use
  // it.
  Units u({"bad name", kFake, nullptr});
  EXPECT_EQ(u.Stop().error().Text(), "helper: not a unit name: \"bad name\"");
  // Passed on, this name would be read by systemctl as an option and not as a unit.
  EXPECT_EQ(u.AgentStatus("--global"), "unsupported");
  EXPECT_FALSE(u.Register("a/b"));
}

// Reports every variable as unset. Otherwise Register would add an import-environment run on a
// desktop and none on a build machine, and the expected log would differ between them.
const char* NoEnv(const char*) { return nullptr; }

TEST(Units, ChangesGoThroughSystemctl) {
  Rig r(R"({"units":{"q.service":{"enabled":false,"active":false}}})");
  Units u({"q.service", kFake, nullptr, NoEnv});
  ASSERT_TRUE(u.Register("q.service"));
  EXPECT_EQ(r.Unit("q.service"), nlohmann::json::parse(R"({"enabled":true,"active":true})"));
  ASSERT_TRUE(u.Stop());
  ASSERT_TRUE(u.Stop());  // an inactive unit is stopped
  EXPECT_FALSE(r.Unit("q.service")["active"].get<bool>());
  ASSERT_TRUE(u.Start());
  ASSERT_TRUE(u.Unregister("q.service"));
  EXPECT_EQ(r.Unit("q.service"), nlohmann::json::parse(R"({"enabled":false,"active":false})"));
  // The whole log is compared, so extra runs fail the test too. Stop does not look at the state
  // first: the second call runs systemctl again. Start is the one change here that takes two runs,
  // a question and then the start.
  EXPECT_EQ(r.Argv(), (std::vector<std::vector<std::string>>{
                          {"--user", "enable", "--now", "q.service"},
                          {"--user", "stop", "q.service"},
                          {"--user", "stop", "q.service"},
                          {"--user", "show", "-p", "NeedDaemonReload", "--value", "q.service"},
                          {"--user", "start", "q.service"},
                          {"--user", "disable", "--now", "q.service"}}));
  // Uses the state file of the Rig above, which knows only q.service.
  Units gone({"missing.service", kFake, nullptr});
  EXPECT_TRUE(gone.Stop());  // not loaded: nothing runs
  // The message names "start", so the reload question that comes before it did not end the call
  // for a missing unit.
  EXPECT_EQ(gone.Start().error().Text(),
            "helper: systemctl start: Failed to start missing.service: Unit missing.service not found.");
}

// Register hands the manager the display variables that are set before it enables the unit, so the
// daemon it starts sees the person's display; the others are not named.
TEST(Units, RegisterImportsTheDisplayFirst) {
  // `argv` is the full log, so a missing import is checked as strictly as a present one: no
  // variables set means one run, DISPLAY and XDG_CURRENT_DESKTOP set means two, with the import
  // first.
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::vector<std::string>> argv;
  } cases[] = {
      {{}, {{"--user", "enable", "--now", "q.service"}}},
      {{{"DISPLAY", ":3"}, {"XDG_CURRENT_DESKTOP", "GNOME"}, {"HOME", "/home/a"}},
       {{"--user", "import-environment", "DISPLAY", "XDG_CURRENT_DESKTOP"},
        {"--user", "enable", "--now", "q.service"}}},
      {{{"DISPLAY", ":3"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"XAUTHORITY", "/run/user/1/xauth"},
        {"XDG_CURRENT_DESKTOP", "KDE"}},
       {{"--user", "import-environment", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP"},
        {"--user", "enable", "--now", "q.service"}}},
      {{{"DISPLAY", ""}}, {{"--user", "enable", "--now", "q.service"}}},  // set but empty: not named
  };
  for (const auto& c : cases) {
    Rig r(R"({"units":{"q.service":{"enabled":false,"active":false}}})");
    // Answers like getenv, null for an unset name. The returned pointer reaches into the row's
    // map, which outlives the Units.
    Units u({"q.service", kFake, nullptr, [&](const char* name) -> const char* {
               auto it = c.env.find(name);
               return it == c.env.end() ? nullptr : it->second.c_str();
             }});
    ASSERT_TRUE(u.Register("q.service"));
    EXPECT_EQ(r.Argv(), c.argv);
    EXPECT_TRUE(r.Unit("q.service")["enabled"].get<bool>());
  }
}

// Start reloads the manager only when it says the unit file changed under it.
TEST(Units, StartReloadsOnlyWhenAsked) {
  const std::vector<std::string> show = {"--user", "show", "-p", "NeedDaemonReload", "--value", "q.service"};
  // Has to fall between the question and the start, since a manager that has not reloaded would
  // start the unit from its old definition.
  const std::vector<std::string> reload = {"--user", "daemon-reload"};
  const std::vector<std::string> start = {"--user", "start", "q.service"};
  struct Case {
    const char* state;
    std::vector<std::vector<std::string>> argv;
    int reloads;
  } cases[] = {
      {R"({"units":{"q.service":{"enabled":true,"need_reload":false}}})", {show, start}, 0},
      {R"({"units":{"q.service":{"enabled":true,"need_reload":true}}})", {show, reload, start}, 1},
  };
  for (const auto& c : cases) {
    Rig r(c.state);
    Units u({"q.service", kFake, nullptr, NoEnv});
    ASSERT_TRUE(u.Start());
    EXPECT_EQ(r.Argv(), c.argv) << c.state;
    auto state = nlohmann::json::parse(Slurp(r.state));
    // The fallback of 0 covers a state file in which no reload was ever counted.
    EXPECT_EQ(state.value("reloads", 0), c.reloads);
    EXPECT_TRUE(state["units"]["q.service"]["active"].get<bool>());
  }
}

TEST(Units, SystemctlAsTheSessionFindsIt) {
  const std::string dir = TempDir();
  fs::create_directories(dir + "/bin");
  fs::create_directories(dir + "/plain");
  // The two files are told apart by the permission bits set below, 0755 and 0644, not by what they
  // contain.
  std::ofstream(dir + "/bin/systemctl") << "#!/bin/sh\n";
  std::ofstream(dir + "/plain/systemctl") << "not a program\n";
  ::chmod((dir + "/bin/systemctl").c_str(), 0755);
  ::chmod((dir + "/plain/systemctl").c_str(), 0644);
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir + "/bin:/usr/bin", dir + "/bin/systemctl"},
      {dir + "/plain:" + dir + "/bin", dir + "/bin/systemctl"},  // not executable: passed over
      {"bin:" + dir + "/plain", "/usr/bin/systemctl"},           // relative folders are not looked in
      {"", "/usr/bin/systemctl"},
  };
  for (const auto& c : cases) EXPECT_EQ(FindSystemctl(c.path.c_str()), c.want) << c.path;
  // getenv gives null when PATH is not set at all; the fixed path is the answer then too.
  EXPECT_EQ(FindSystemctl(nullptr), "/usr/bin/systemctl");
}

TEST(Units, RealUserManager) {
  // The exit status is not looked at, because this command also exits non-zero for a manager that
  // runs in a degraded state. Only the printed text decides about skipping.
  RunResult r = RunProgram("/usr/bin/systemctl", {"--user", "is-system-running"});
  if (!r.ran || r.output.find("Failed to connect") != std::string::npos ||
      r.output.find("offline") != std::string::npos || r.output.empty()) {
    GTEST_SKIP() << "no systemd user manager runs here: " << r.output;
  }
  // A name that no machine should have, so the test changes nothing in the session of the person
  // running it.
  Units u({"quivlets-test-absent-unit.service", "/usr/bin/systemctl", nullptr});
  EXPECT_EQ(u.AgentStatus("quivlets-test-absent-unit.service"), "not_found");
  EXPECT_TRUE(u.Stop());
}

TEST(Autostart, EntryLifecycle) {
  std::string dir = TempDir();
  // Neither "config" nor "autostart" exists yet, so RegisterMain must create the folders on the
  // way.
  std::string path = dir + "/config/autostart/quivlets-node-shell.desktop";
  EXPECT_EQ(MainStatus(path), "not_registered");
  ASSERT_TRUE(RegisterMain(path, "/opt/Quivlets Node/bin/quivlets-node-shell"));
  EXPECT_EQ(MainStatus(path), "enabled");
  std::string body = Slurp(path);
  EXPECT_NE(body.find("Type=Application\n"), std::string::npos);
  // The blank in the path forces quotes in Exec, which is split into arguments. TryExec below
  // names a single file and takes the path bare.
  EXPECT_NE(body.find("Exec=\"/opt/Quivlets Node/bin/quivlets-node-shell\" --login-item\n"),
            std::string::npos);
  EXPECT_NE(body.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
  // The session skips the entry once the program is gone, and shows the app's own icon for it.
  EXPECT_NE(body.find("\nTryExec=/opt/Quivlets Node/bin/quivlets-node-shell\n"), std::string::npos);
  EXPECT_NE(body.find("\nIcon=com.quivlets.node\n"), std::string::npos);
  // A valid entry by the desktop's own checker, a program path with a blank in it included.
  const std::string validate = "desktop-file-validate '" + path + "' >'" + dir + "/validate.out' 2>&1";
  EXPECT_EQ(std::system(validate.c_str()), 0) << Slurp(dir + "/validate.out");
  // Silence is required as well as exit 0, to catch remarks that do not change the exit status.
  EXPECT_EQ(Slurp(dir + "/validate.out"), "");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  // The entry stays on disk and is only switched off, which must read the same as no entry.
  std::ofstream(path, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(MainStatus(path), "not_registered");
  ASSERT_TRUE(UnregisterMain(path));
  // The second call finds no file and still succeeds, so removal can be repeated.
  ASSERT_TRUE(UnregisterMain(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(LaunchedAsLoginItem({"shell", "--login-item"}));
  EXPECT_FALSE(LaunchedAsLoginItem({"shell"}));
  // The flag counts only directly after the program name.
  EXPECT_FALSE(LaunchedAsLoginItem({"shell", "--other", "--login-item"}));
}

struct CliRun {
  int exit = -1;
  std::string out, err;
};

// `args` goes into the command unquoted so that it can hold several words, as in
// "--register-helper other.service". The child inherits the state and log variables that the Rig
// set.
CliRun Shell(const Rig& r, const std::string& args) {
  std::string bin = std::string(QUIV_BIN_DIR) + "/quivlets-node-shell-testbuild";
  std::string cmd = "QUIVLETS_RIG_SYSTEMCTL='" + kFake + "' '" + bin + "' " + args + " >'" + r.dir +
                    "/out' 2>'" + r.dir + "/err' </dev/null";
  int st = std::system(cmd.c_str());
  // A child ended by a signal has no exit status and is reported as -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, Slurp(r.dir + "/out"), Slurp(r.dir + "/err")};
}

TEST(HelperCLI, ThroughTheShellBinary) {
  // "fail_disable" makes the fake refuse the disable step, which gives the last part of the round
  // trip its error.
  Rig r(
      R"({"units":{"com.quivlets.node.test.service":{"enabled":false,"active":false,"fail_disable":true}}})");
  CliRun st = Shell(r, "--helper-status");
  EXPECT_EQ(st.exit, 0);
  EXPECT_EQ(st.out, "not_registered\n");
  CliRun reg = Shell(r, "--register-helper");
  EXPECT_EQ(reg.exit, 0) << reg.err;
  EXPECT_EQ(reg.out, "enabled\n");
  EXPECT_EQ(r.Unit("com.quivlets.node.test.service")["active"], true);
  CliRun unreg = Shell(r, "--unregister-helper");
  EXPECT_EQ(unreg.exit, 1);
  EXPECT_EQ(unreg.out, "");
  // rfind with position 0 matches only at the start, so this checks the prefix and lets the fake's
  // further text vary.
  EXPECT_EQ(unreg.err.rfind("unregister-helper: helper: systemctl disable: Failed to disable unit", 0), 0u)
      << unreg.err;
  auto argv = r.Argv();
  // An assert, because reading argv[1] from a shorter list would be undefined. Entry 0 belongs to
  // the status question before it.
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[1],
            (std::vector<std::string>{"--user", "enable", "--now", "com.quivlets.node.test.service"}));
  CliRun missing = Shell(r, "--register-helper other.service");
  EXPECT_EQ(missing.exit, 1);
  // A failed registration still prints the state word, while the failed removal above printed
  // nothing to standard output.
  EXPECT_EQ(missing.out, "not_found\n");
  EXPECT_NE(missing.err.find("register-helper: "), std::string::npos);
}

}  // namespace
}  // namespace quiv::helper
