/*
 * Tests the version parsing and ordering, then one whole update from the new package to the
 * resumed program. App wires a Glue, Controller, Coordinator and UnitHelper together over a
 * temporary prefix and a fake systemctl, with the relaunch recorded instead of carried out. Two
 * App objects over the same folders stand for the program before and after its relaunch, and what
 * passes between them is the marker file and the fake unit's state on disk.
 */
#include "internal/upkit/upkit.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/tmptree.h"

namespace quiv::upkit {
namespace {

namespace fs = std::filesystem;

// Removed when the test ends.
std::string TempDir() { return testkit::TestTempDir("upkit"); }

// The unnamed stream is destroyed at the end of its statement, so the body is flushed and closed
// before the rename. A watcher therefore sees the final name appear with its whole content.
void WriteByRename(const std::string& path, const std::string& body) {
  std::ofstream(path + ".dpkg-new") << body;
  fs::rename(path + ".dpkg-new", path);
}

// The bodies cover a missing line feed, a second line, too few numbers, a prefix letter, an empty
// file and a doubled line feed; only the first two are accepted.
TEST(Upkit, VersionFileAndOrder) {
  std::string dir = TempDir();
  struct Case {
    const char* body;
    const char* version;
  } cases[] = {{"1.2.3\n", "1.2.3"}, {"1.2.3", "1.2.3"}, {"1.2.3\n4.5.6\n", ""}, {"1.2\n", ""},
               {"v1.2.3\n", ""},     {"", ""},           {"1.2.3\n\n", ""}};
  for (const auto& c : cases) {
    std::ofstream(dir + "/version", std::ios::trunc) << c.body;
    EXPECT_EQ(ReadVersionFile(dir + "/version"), c.version) << c.body;
  }
  ::mkfifo((dir + "/fifo").c_str(), 0600);
  // Nothing writes to this FIFO, so a blocking open would hang the test here.
  EXPECT_EQ(ReadVersionFile(dir + "/fifo"), "");
  // Compared as text, "1.9.9" would win; as numbers 10 is greater than 9.
  EXPECT_TRUE(Newer("1.10.0", "1.9.9"));
  EXPECT_TRUE(Newer("2.0.0", "1.99.99"));
  EXPECT_FALSE(Newer("1.2.3", "1.2.3"));
  // False on either ground: read as numbers 1.2.4 is the greater, and a refused version is not
  // compared at all.
  EXPECT_FALSE(Newer("1.2.3", "01.2.4"));
  EXPECT_FALSE(Newer("", "1.0.0"));
  // The three failures give the three words the front end knows, and the default Status below, a
  // success, gives the empty one.
  EXPECT_EQ(InstallWord(base::Fail(updater::BusyError("recording"))), "update_busy:recording");
  EXPECT_EQ(InstallWord(base::Fail(updater::kErrNothingReady)), "update_not_now");
  EXPECT_EQ(InstallWord(base::Fail("update: could not stop the helpers: x")), "update_failed");
  EXPECT_EQ(InstallWord({}), "");
}

// The app's update parts over a real prefix and the fake systemctl.
struct App {
  std::string prefix;
  std::string support;
  std::string version;
  // Empty means idle; other text is the reason an install is refused. The coordinator and the
  // controller both read it through lambdas that capture this, so an App must stay where it was
  // built.
  std::string busy;
  std::unique_ptr<helper::Units> units;
  std::shared_ptr<UnitHelper> unit;
  std::unique_ptr<updater::Coordinator> coord;
  std::unique_ptr<updater::Controller> ctl;
  std::unique_ptr<Glue> glue;
  // Guards relaunched and serves the condition variable in WaitState.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> relaunched;

  App(std::string prefix_, std::string support_, std::string version_)
      : prefix(std::move(prefix_)), support(std::move(support_)), version(std::move(version_)) {
    units = std::make_unique<helper::Units>(helper::Units::Config{
        "com.quivlets.node.test.service",
        std::string(QUIV_SOURCE_DIR) + "/testing/systemctl/fake_systemctl.py", nullptr});
    unit = std::make_shared<UnitHelper>(units.get());
    updater::Coordinator::Config cc;
    // The marker lives in the support folder, so a second App given the same folder can find what
    // the first one left.
    cc.marker_path = support + "/update-pending.json";
    cc.version = version;
    cc.helper = unit;
    cc.busy = [this] { return busy; };
    coord = std::make_unique<updater::Coordinator>(cc);
    Glue::Config gc;
    gc.share_dir = prefix + "/share/quivlets-node";
    gc.running_version = version;
    gc.program = prefix + "/bin/quivlets-node-shell";
    // Replaces the default execv, which would turn the test process itself into the installed
    // program.
    gc.relaunch = [this](const std::string& p) {
      std::lock_guard<std::mutex> l(mu);
      relaunched.push_back(p);
    };
    glue = std::make_unique<Glue>(gc);
    updater::Controller::Config c;
    c.coord = coord.get();
    c.busy = [this] { return busy; };
    // The controller starts the relaunch through this, closing the circle: InstallNow leads to
    // Glue::Install, whose gate hook asks the controller again.
    c.trigger = [this] { (void)glue->Install(); };
    c.current = version;
    c.wait_file = support + "/update-waiting.json";
    ctl = std::make_unique<updater::Controller>(c);
    ctl->Subscribe([this](const updater::Snapshot&) { cv.notify_all(); });
    ctl->Idle();
  }
  // Waits up to one second for a state set on another thread. The predicate reads the state before
  // waiting and once more at the time limit, so a change that came before the call is still seen.
  bool WaitState(const std::string& s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(1), [&] { return ctl->Get().state == s; });
  }
};

TEST(Upkit, ANewerPackageIsReadyAndItsInstallIsTheRelaunch) {
  std::string root = TempDir();
  std::string share = root + "/share/quivlets-node";
  fs::create_directories(share);
  fs::create_directories(root + "/bin");
  WriteByRename(share + "/version", "1.0.0\n");
  std::string state = root + "/systemctl.json";
  // The unit starts out active, so the install stopping it and the resume starting it both show in
  // this file.
  std::ofstream(state) << R"({"units":{"com.quivlets.node.test.service":{"enabled":true,"active":true}}})";
  ::setenv("QUIVLETS_FAKE_SYSTEMCTL_STATE", state.c_str(), 1);
  ::setenv("QUIVLETS_FAKE_SYSTEMCTL_LOG", (root + "/argv.log").c_str(), 1);
  // Parses the file afresh on each call, because the fake systemctl changes it from outside the
  // test.
  auto unit_active = [&] {
    std::ifstream in(state);
    return nlohmann::json::parse(in)["units"]["com.quivlets.node.test.service"]["active"].get<bool>();
  };
  {
    App app(root, root + "/support", "1.0.0");
    ASSERT_TRUE(app.glue->Start(HooksFor(app.ctl.get(), nullptr)));
    // No wait is needed: Start runs its first check on this thread before it returns.
    EXPECT_EQ(app.ctl->Get().state, "idle");  // the same version: nothing
    // The package manager installs 1.1.0: its version file arrives by rename.
    WriteByRename(share + "/whatsnew.txt", "Faster\r\nstarts\x07\n");
    // Written after the notes, so they are in place when this name sets off a check; the loop
    // ignores events for whatsnew.txt.
    WriteByRename(share + "/version", "1.1.0\n");
    // This check runs on the watch loop's thread, hence the wait.
    ASSERT_TRUE(app.WaitState("ready"));
    EXPECT_EQ(app.ctl->StateJSON(), R"({"state":"ready","version":"1.1.0","current":"1.0.0"})");
    // The refusal must come before anything is touched: the unit is still active afterwards.
    app.busy = "recording";
    EXPECT_EQ(InstallWord(app.ctl->InstallNow(base::Context::Background())), "update_busy:recording");
    EXPECT_TRUE(unit_active());
    app.busy = "";
    ASSERT_TRUE(app.ctl->InstallNow(base::Context::Background()));
    EXPECT_FALSE(unit_active());
    EXPECT_TRUE(fs::exists(root + "/support/update-pending.json"));
    // Exactly one entry shows that the gate and the once flag together let a single relaunch
    // through.
    EXPECT_EQ(app.relaunched, std::vector<std::string>{root + "/bin/quivlets-node-shell"});
    EXPECT_EQ(app.ctl->Get().state, "installing");
  }
  // The relaunched program is the new one: it resumes from the marker.
  App next(root, root + "/support", "1.1.0");
  // The resume must report the update, start the unit again and remove the marker, so that a later
  // start does not resume a second time.
  auto [out, st] = next.coord->Resume(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(out.updated && out.helper_restored);
  EXPECT_TRUE(unit_active());
  EXPECT_FALSE(fs::exists(root + "/support/update-pending.json"));
  // The carriage return and the control byte 0x07 written into the notes are gone, while the line
  // feed between the two words stays.
  EXPECT_EQ(updater::UpdatedJSON("1.1.0", updater::ReadNotes(next.glue->NotesPath())),
            R"({"version":"1.1.0","notes":"Faster\nstarts"})");
  ASSERT_TRUE(next.glue->Start(HooksFor(next.ctl.get(), nullptr)));
  // Installed and running versions are now both 1.1.0, so the first check finds nothing newer.
  EXPECT_EQ(next.ctl->Get().state, "idle");
  EXPECT_TRUE(next.glue->SetAutomatic(true).error().Is(kErrNotLinked));
}

}  // namespace
}  // namespace quiv::upkit
