/*
 * Drives update states, helper stops and restores, and payload cleaning against fakes. Most cases
 * build a Rig, in which one Controller and one Coordinator share a manual clock, a fake unit, a
 * busy word and a private folder, so a test steers both by changing a field or advancing the
 * clock. Results are read back from the recorded states, the unit's call list and the marker file.
 * A few tests leave the fakes and use a Unix socket, child processes and real files, where real
 * time passes. The last group feeds scripted daemon answers and dirty text to the busy sources and
 * the cleaners.
 */
#include "internal/updater/updater.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/base/timefmt.h"
#include "internal/clock/manual.h"
#include "testing/tmptree.h"

namespace quiv::updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// Removed when the test ends.
std::string TempDir() { return testkit::TestTempDir("updater"); }

// A file that cannot be opened gives an empty string rather than an error, so callers that parse
// the result as JSON fail at the parse.
std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The daemon's unit: records every call; stop and start can be made to fail.
class FakeUnit : public Helper, public Keeper {
 public:
  // Register turns this on, but Unregister leaves it alone and merely records itself. The exact
  // comparisons of `calls` therefore also show that the daemon was not stopped by unregistering
  // it.
  bool registered = true;
  // Affects Stop alone. The call is recorded before the failure is returned, so a refused stop
  // still appears in `calls`.
  bool fail_stop = false;
  std::vector<std::string> calls;
  base::Status Register() override {
    calls.push_back("register");
    registered = true;
    return {};
  }
  bool Registered() override { return registered; }
  base::Status Unregister() override {
    calls.push_back("unregister");
    return {};
  }
  base::Status Start() override {
    calls.push_back("start");
    return {};
  }
  base::Status Stop() override {
    calls.push_back("stop");
    if (fail_stop) return base::Fail("helper: systemctl stop: failed");
    return {};
  }
};

// Reports itself registered but has no Start or Stop, which makes it the case the Coordinator has
// to refuse with kErrNotKeeper.
class HelperOnly : public Helper {
 public:
  base::Status Register() override { return {}; }
  bool Registered() override { return true; }
  base::Status Unregister() override { return {}; }
};

// The callbacks below capture `this`, so a Rig has to stay where it was built; moving it would
// leave them pointing at the old object.
struct Rig {
  std::string dir = TempDir();
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<FakeUnit> unit = std::make_shared<FakeUnit>();
  // Read by both the Coordinator and the Controller at the moment they ask, so a test can change
  // it between two calls.
  std::string busy;
  int triggers = 0;
  std::vector<std::string> states;
  std::vector<std::string> logs;
  // Declared before `ctl` because the Controller keeps a raw pointer to it. Members are destroyed
  // in reverse order, so the Controller goes first.
  std::unique_ptr<Coordinator> coord;
  std::unique_ptr<Controller> ctl;

  explicit Rig(std::string current_version = "1.0.0") {
    // `gone` and `stop_hands` stay empty here, so preparing and restoring touch just the fake unit
    // and the marker. The socket test builds its own config to add a probe.
    Coordinator::Config cc;
    cc.marker_path = dir + "/update-pending.json";
    cc.version = current_version;
    cc.helper = unit;
    cc.busy = [this] { return busy; };
    cc.clock = clk;
    cc.logf = [this](std::string_view l) { logs.emplace_back(l); };
    coord = std::make_unique<Coordinator>(cc);
    Controller::Config c;
    c.coord = coord.get();
    c.busy = [this] { return busy; };
    c.trigger = [this] { ++triggers; };
    c.clock = clk;
    c.wait_file = dir + "/update-waiting.json";
    c.current = current_version;
    c.logf = [this](std::string_view l) { logs.emplace_back(l); };
    ctl = std::make_unique<Controller>(c);
    // The returned unsubscribe function is dropped on purpose of scope: the listener stays for the
    // Rig's whole life. Entries read "state:version", with nothing after the colon when no version
    // is known.
    ctl->Subscribe([this](const Snapshot& s) { states.push_back(s.state + ":" + s.version); });
  }
  bool Marker() { return fs::exists(dir + "/update-pending.json"); }
};

TEST(Controller, SetTellsOnlyOnChangeAndTheGuardKeepsAWaitingUpdate) {
  Rig r;
  // A fresh Controller already answers "off" although no state has been set, which is why the
  // first Off() below still counts as a change and is told.
  EXPECT_EQ(r.ctl->Get().state, "off");
  EXPECT_EQ(r.ctl->StateJSON(), R"({"state":"off"})");
  r.ctl->Off();  // unset -> "off" is a change
  r.ctl->Off();
  r.ctl->Checking();
  r.ctl->Ready("1.2.3", false, false);
  r.ctl->Ready("1.2.3", false, false);  // same state and version: nobody told
  r.ctl->Checking();                    // guarded
  r.ctl->Failed();                      // guarded
  // The guard holds back checks and failures, not a newer ready version: 1.2.4 replaces 1.2.3 and
  // listeners hear of it.
  r.ctl->Ready("1.2.4", false, false);
  EXPECT_EQ(r.states, (std::vector<std::string>{"off:", "checking:", "ready:1.2.3", "ready:1.2.4"}));
}

// The word depends on three flags. A critical update is "required" only with a signed feed, and
// one not yet staged is "available" even then, though its tray mark is already on. A version that
// is not a short x.y.z does not block the update: the state is still "ready", with an empty
// version shown.
TEST(Controller, ReadyStepWords) {
  struct Case {
    const char* version;
    bool critical, signed_feed, staged;
    const char* state;
    const char* shown;
    bool mark;
  } cases[] = {
      {"1.2.3", true, false, true, "ready", "1.2.3", false},  // critical without a signed feed
      {"1.2.3", true, true, true, "required", "1.2.3", true},
      {"1.2.3", true, true, false, "available", "1.2.3", true},
      {"1.2.3-beta", false, false, true, "ready", "", false},
      {"1.2.3333333333333333333333333333333", false, false, true, "ready", "", false},
  };
  for (const auto& c : cases) {
    Rig r;
    r.ctl->ReadyStaged(c.version, c.critical, c.signed_feed, c.staged);
    EXPECT_EQ(r.ctl->Get().state, c.state) << c.version;
    EXPECT_EQ(r.ctl->Get().version, c.shown) << c.version;
    EXPECT_EQ(r.ctl->Mark(), c.mark) << c.version;
  }
}

TEST(Controller, TheTrayMarkCountsFromTheWaitingFile) {
  struct Case {
    std::string file;
    bool mark;
  } cases[] = {
      {R"({"version":"2.0.0","since":"2025-12-28T23:00:00.5Z"})", true},  // 73 h before the clock's start
      {R"({"version":"2.0.0","since":"2026-01-05T00:00:00Z"})", false},   // in the future: ignored
      {R"({"version":"1.9.0","since":"2025-12-28T23:00:00Z"})", false},   // another version
      {"not json", false},
  };
  // The file is written before Ready because that call compares its version and time with the new
  // one. In the first row 2.0.0 has waited just under 73 h, past the 72 h limit, so the mark is on
  // at once. The other rows start counting from now.
  for (const auto& c : cases) {
    Rig r;
    std::ofstream(r.dir + "/update-waiting.json") << c.file;
    r.ctl->Ready("2.0.0", false, false);
    EXPECT_EQ(r.ctl->Mark(), c.mark) << c.file;
    // Whatever the file held before, it must name the version now waiting. The stream above
    // normally creates it with wider permissions, so the mode check also covers a file that
    // already existed.
    auto j = nlohmann::json::parse(Slurp(r.dir + "/update-waiting.json"));
    EXPECT_EQ(j["version"], "2.0.0");
    EXPECT_EQ(fs::status(r.dir + "/update-waiting.json").permissions() & fs::perms::all, fs::perms(0600));
  }
  // Without a file the mark comes on once the version has waited 72 h in this run, picked up by the poll.
  Rig r;
  // The limit is inclusive: nothing at 71 h, the mark at exactly 72 h. With the default poll of 15
  // s that is 17,280 intervals, so a poll can fall due right at the limit. The unchanged count
  // after 71 h shows that polls without news tell nobody.
  r.ctl->Ready("2.0.0", false, false);
  size_t told = r.states.size();
  r.clk->Advance(hours(71));
  EXPECT_FALSE(r.ctl->Mark());
  EXPECT_EQ(r.states.size(), told);
  r.clk->Advance(hours(1));
  EXPECT_TRUE(r.ctl->Mark());
  EXPECT_EQ(r.states.size(), told + 1);  // the poll told the tray again
}

// The busy word is checked before anything is stopped, so a refused install leaves the trigger
// unfired. A word outside the known set, such as "tmux", is reported as "hands" instead of being
// passed on to the panel.
TEST(Controller, InstallNowAnswers) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string error;  // empty: no error
    std::string state_after;
  } cases[] = {
      {"nothing ready", [](Rig& r) { r.ctl->Idle(); }, "update: nothing is ready to install", "idle"},
      {"busy call",
       [](Rig& r) {
         r.ctl->Ready("1.1.0", false, false);
         r.busy = "call";
       },
       "update: not now, call", "ready"},
      {"odd busy word",
       [](Rig& r) {
         r.ctl->Ready("1.1.0", false, false);
         r.busy = "tmux";
       },
       "update: not now, hands", "ready"},
      {"helpers fail",
       [](Rig& r) {
         r.ctl->Ready("1.1.0", false, false);
         r.unit->fail_stop = true;
       },
       "update: could not stop the helpers: update: cannot stop the helper: helper: systemctl stop: failed",
       "ready"},
      {"available fires the trigger", [](Rig& r) { r.ctl->ReadyStaged("1.1.0", false, false, false); }, "",
       "available"},
      {"free", [](Rig& r) { r.ctl->Ready("1.1.0", false, false); }, "", "installing"},
  };
  for (auto& c : cases) {
    Rig r;
    c.setup(r);
    auto st = r.ctl->InstallNow(base::Context::Background());
    // An error-free status becomes an empty string here, so one comparison covers both success and
    // the full chain of wrapped error texts.
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.name;
    EXPECT_EQ(r.ctl->Get().state, c.state_after) << c.name;
    if (!st && c.error.rfind("update: not now", 0) == 0) {
      // The reason travels as a typed payload beside the text. It has to match the snapshot's busy
      // word, so the caller and the panel give the same explanation; for "tmux" both say "hands".
      ASSERT_NE(st.error().As<BusyReason>(), nullptr);
      EXPECT_EQ(r.ctl->Get().busy, st.error().As<BusyReason>()->reason) << c.name;
      EXPECT_EQ(r.triggers, 0);
    }
    if (std::string(c.name) == "helpers fail") {
      // installing, then back to ready; the helpers were restored and the marker handled.
      EXPECT_EQ(r.states, (std::vector<std::string>{"ready:1.1.0", "installing:1.1.0", "ready:1.1.0"}));
      // The unit is started again even though its stop failed, since a failed stop does not prove
      // that the daemon is still running.
      EXPECT_EQ(r.unit->calls, (std::vector<std::string>{"stop", "start"}));
      EXPECT_FALSE(r.Marker());
    }
    if (std::string(c.name) == "free") {
      EXPECT_EQ(r.triggers, 1);
      // On success the marker stays and the unit stays stopped: restoring them is left to the next
      // start, or to the quit watch if the app never exits.
      EXPECT_TRUE(r.Marker());
      EXPECT_EQ(r.unit->calls, (std::vector<std::string>{"stop"}));
    }
  }
}

// The fake trigger only counts, so the app never quits and the install appears stuck. The default
// settle time of 20 s then runs out: still "installing" at 19 s, back to "ready" at 20 s with the
// daemon started and the marker gone.
TEST(Controller, QuitWatchRestoresAfterTwentySeconds) {
  Rig r;
  r.ctl->Ready("1.1.0", false, false);
  ASSERT_TRUE(r.ctl->InstallNow(base::Context::Background()));
  r.clk->Advance(seconds(19));
  EXPECT_EQ(r.ctl->Get().state, "installing");
  r.clk->Advance(seconds(1));
  EXPECT_EQ(r.ctl->Get().state, "ready");
  EXPECT_EQ(r.unit->calls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_FALSE(r.Marker());
}

TEST(Controller, DeferredInstallIsReleasedOnceThroughTheGate) {
  Rig r;
  r.ctl->Ready("1.1.0", false, false);
  r.busy = "recording";
  r.ctl->BeforeInstall();  // the package manager's own install while a recording runs
  EXPECT_EQ(r.ctl->Get().state, "installing");
  EXPECT_TRUE(r.unit->calls.empty());  // left running
  int released = 0;
  // True means the relaunch is held: the callback is kept for later and has not run yet. The state
  // falls back to "ready" so that the user can start the install again.
  EXPECT_TRUE(r.ctl->GateRelaunch([&] { ++released; }));
  EXPECT_EQ(r.ctl->Get().state, "ready");
  EXPECT_EQ(r.ctl->Get().busy, "recording");
  EXPECT_EQ(r.ctl->InstallNow(base::Context::Background()).error().Text(), "update: not now, recording");
  r.busy = "";
  // With the recording over, this call does the postponed work: it stops the daemon and then runs
  // the held callback. The next attempt finds the state "installing" and gets kErrNothingReady, so
  // the callback cannot run twice.
  ASSERT_TRUE(r.ctl->InstallNow(base::Context::Background()));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(r.ctl->Get().state, "installing");
  EXPECT_EQ(r.unit->calls, (std::vector<std::string>{"stop"}));
  EXPECT_TRUE(r.ctl->InstallNow(base::Context::Background()).error().Is(kErrNothingReady));
  EXPECT_EQ(released, 1);
  EXPECT_EQ(r.triggers, 0);  // the held relaunch was the install
}

// Here the helpers were already stopped when a call began. Holding the relaunch must start them
// again at once, otherwise the daemon would stay down for as long as the user remains busy.
TEST(Controller, GateAfterStoppedHelpersRestoresThem) {
  Rig r;
  r.ctl->Ready("1.1.0", false, false);
  ASSERT_TRUE(r.ctl->InstallNow(base::Context::Background()));
  r.busy = "call";
  EXPECT_TRUE(r.ctl->GateRelaunch([] {}));
  EXPECT_EQ(r.unit->calls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(r.ctl->Get().state, "ready");
  r.clk->Advance(seconds(30));  // the quit watch was stopped
  EXPECT_EQ(r.ctl->Get().state, "ready");
}

// A failure is shown only if the user asked for the check; a background one ends in "idle". The
// JSON carries "why" when a rejection was reported during the cycle, so a network failure the user
// asked about is "failed" without it.
TEST(Controller, EndOfCycle) {
  struct Case {
    bool asked, rejected;
    const char* error;
    const char* state;
    const char* json_why;
  } cases[] = {
      {false, false, "", "idle", nullptr},
      {false, false, "network down", "idle", nullptr},
      {true, false, "network down", "failed", nullptr},
      {true, true, "bad signature", "failed", "signature"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.ctl->Idle();
    // Asked comes before Checking and Rejected after it, the order in which a real cycle reports
    // them. Ended then judges both marks.
    if (c.asked) r.ctl->Asked();
    r.ctl->Checking();
    if (c.rejected) r.ctl->Rejected();
    r.ctl->Ended(c.error);
    EXPECT_EQ(r.ctl->Get().state, c.state) << c.error;
    auto j = nlohmann::json::parse(r.ctl->StateJSON());
    EXPECT_EQ(j.contains("why"), c.json_why != nullptr) << c.error;
    // The asked mark lives for one cycle: the next background failure is quiet.
    r.ctl->Checking();
    r.ctl->Ended("again");
    EXPECT_EQ(r.ctl->Get().state, "idle");
  }
}

// The app before the relaunch prepared (its marker is left); here a check ends at once, with no
// install of its own: the marker stays for the start's restore, which says what changed.
TEST(Controller, ACycleEndingAfterARelaunchLeavesTheEarlierMarkerToTheStart) {
  Rig r;
  // Prepares through the Coordinator directly, so this Controller has no record of an install of
  // its own. That stands in for a marker left by the previous process.
  ASSERT_TRUE(r.coord->Prepare(base::Context::Background()));
  ASSERT_TRUE(r.Marker());
  for (const char* error : {"", "network down"}) {
    r.ctl->Checking();
    r.ctl->Ended(error);
    EXPECT_TRUE(r.Marker()) << error;
  }
  auto [out, st] = r.coord->Resume(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(out.resumed);
  EXPECT_EQ(out.from, "1.0.0");
  EXPECT_FALSE(r.Marker());
}

// The reported check lies two minutes ahead of the clock, so "checked" falls back to now. The
// whole string is compared, which also fixes the key order, the lower-cased host without its port,
// and the absence of version, busy and why.
TEST(Controller, CheckTimeIsNowWhenTheFrameworkReportsTheFuture) {
  auto clk = std::make_shared<clock::ManualClock>();
  Controller::Config c;
  c.clock = clk;
  c.last_check = [&] { return clk->Now() + std::chrono::minutes(2); };
  c.current = "1.0.0";
  c.host = "Updates.Example.com:443";
  c.automatic = [] { return true; };
  Controller ctl(c);
  ctl.Idle();
  ctl.Checking();
  ctl.Ended("");
  EXPECT_EQ(ctl.StateJSON(),
            R"({"state":"idle","current":"1.0.0","host":"updates.example.com","auto":true,"checked":)" +
                std::to_string(base::UnixSeconds(clk->Now())) + "}");
}

TEST(Coordinator, PrepareAndResume) {
  // A second preparation keeps the first one's word; the restore kicks the unit and removes the marker.
  Rig r("1.0.0");
  ASSERT_TRUE(r.coord->Prepare(base::Context::Background()));
  r.unit->registered = false;
  // The unit now reports unregistered, as it might after a first, interrupted preparation. If this
  // call overwrote the marker, the later restore would believe there was nothing to bring back.
  ASSERT_TRUE(r.coord->Prepare(base::Context::Background()));
  auto m = ReadMarker(r.dir + "/update-pending.json");
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE((*m)->helper_was_registered);
  EXPECT_EQ((*m)->from_version, "1.0.0");
  EXPECT_EQ(fs::status(r.dir + "/update-pending.json").permissions() & fs::perms::all, fs::perms(0600));
  // Plays the new version after the relaunch: another Rig at 1.1.0 finds a copy of the marker.
  // "updated" follows from 1.0.0 differing from 1.1.0.
  Rig next("1.1.0");
  fs::copy_file(r.dir + "/update-pending.json", next.dir + "/update-pending.json");
  // The marker outranks the unit's present state: it says the helper was registered, so the
  // restore registers it first and then starts it.
  next.unit->registered = false;
  auto [out, st] = next.coord->Resume(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(out.resumed && out.updated && out.helper_restored);
  EXPECT_EQ(out.from, "1.0.0");
  EXPECT_EQ(next.unit->calls, (std::vector<std::string>{"register", "start"}));
  EXPECT_FALSE(next.Marker());

  // Not registered: nothing stopped, the restore only removes the marker.
  Rig off;
  off.unit->registered = false;
  ASSERT_TRUE(off.coord->Prepare(base::Context::Background()));
  auto [o2, s2] = off.coord->Resume(base::Context::Background());
  EXPECT_TRUE(s2 && o2.resumed && !o2.updated && !o2.helper_restored);
  EXPECT_TRUE(off.unit->calls.empty());

  // A marker that is not JSON is removed.
  Rig bad;
  std::ofstream(bad.dir + "/update-pending.json") << "{{{";
  auto [o3, s3] = bad.coord->Resume(base::Context::Background());
  ASSERT_FALSE(s3);
  EXPECT_EQ(s3.error().Text().rfind("update: marker unreadable: ", 0), 0u);
  EXPECT_FALSE(bad.Marker());
  // Removing the unreadable marker lets the next restore succeed with nothing to do, so one
  // damaged file does not fail every start.
  EXPECT_TRUE(bad.coord->Resume(base::Context::Background()).second);

  // A helper that cannot be stopped is refused before anything is written.
  Coordinator::Config cc;
  cc.marker_path = bad.dir + "/m.json";
  cc.helper = std::make_shared<HelperOnly>();
  Coordinator c(cc);
  EXPECT_TRUE(c.Prepare(base::Context::Background()).error().Is(kErrNotKeeper));
}

TEST(Coordinator, ResumeStopsAnOldDaemonStillAnsweringOnItsSocket) {
  Rig r("1.1.0");
  std::string sock = r.dir + "/node.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, 108 bytes on Linux, and a longer path would be cut short. The
  // zeroed struct and the length of size minus one keep it terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_TRUE(WriteMarker(r.dir + "/update-pending.json", Marker{"1.0.0", true, r.clk->Now()}));
  Coordinator::Config cc;
  cc.marker_path = r.dir + "/update-pending.json";
  cc.version = "1.1.0";
  auto unit = std::make_shared<FakeUnit>();
  cc.helper = unit;
  int listening = fd;
  // The unit's stop closes the old daemon's socket, as systemd would.
  struct Closing : FakeUnit {
    // Points at the test's own `listening`, which stays alive because Resume runs to its end
    // within this scope.
    int* fd;
    base::Status Stop() override {
      calls.push_back("stop");
      ::close(*fd);
      return {};
    }
  };
  auto closing = std::make_shared<Closing>();
  closing->fd = &listening;
  cc.helper = closing;
  cc.gone = [&](const base::Context& ctx) { return GoneProbe(ctx, sock); };
  Coordinator c(cc);
  auto [out, st] = c.Resume(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  // The restore finds the old daemon still answering, so it stops the unit before starting it. A
  // bare start would leave the old program running, since starting an active unit does nothing.
  EXPECT_EQ(closing->calls, (std::vector<std::string>{"stop", "start"}));
  // A socket nobody answers on is gone at once; one still answering fails by the deadline.
  EXPECT_TRUE(GoneProbe(base::Context::Background(), sock));
  int fd2 = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ::unlink(sock.c_str());
  // Closing a Unix socket leaves its file behind, and bind fails on an existing path, hence the
  // unlink just before. The earlier probe saw that leftover file and still reported the daemon
  // gone, because what counts is an answer.
  ASSERT_EQ(::bind(fd2, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd2, 16), 0);
  // Shortens the probe's own ten-second limit to 120 ms, so the failing case ends quickly.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(120));
  EXPECT_EQ(GoneProbe(ctx, sock).error().Text(), "still answering on " + sock);
  ::close(fd2);
}

// The margin is more than 2 s: a program changed 1 s after the start is left alone, one changed 3
// s after is cycled. Being busy puts the cycle off and is not an error. A cycle leaves no marker,
// as no relaunch follows.
TEST(Coordinator, CycleIfStale) {
  Time t0 = base::FromUnixSeconds(1'800'000'000);
  struct Case {
    int changed_after_s;
    std::string busy;
    bool cycled;
  } cases[] = {{1, "", false}, {3, "", true}, {3, "call", false}};
  for (const auto& c : cases) {
    Rig r;
    r.busy = c.busy;
    auto [cycled, st] =
        r.coord->CycleIfStale(base::Context::Background(), t0, t0 + seconds(c.changed_after_s));
    EXPECT_TRUE(st);
    EXPECT_EQ(cycled, c.cycled) << c.changed_after_s << c.busy;
    std::vector<std::string> want;
    if (c.cycled) want = {"stop", "start"};
    EXPECT_EQ(r.unit->calls, want);
    EXPECT_FALSE(r.Marker());
  }
  Rig r;
  // An unknown start time is an error. Taken at face value, the zero time would make the program
  // look long out of date.
  EXPECT_FALSE(r.coord->CycleIfStale(base::Context::Background(), Time{}, t0).second);
  // The program file's change time, as a package upgrade leaves it.
  std::string bin = r.dir + "/quivlets-rader";
  std::ofstream(bin) << "new";
  auto changed = BinaryChangedAt(bin);
  ASSERT_TRUE(changed);
  // The kernel sets the status-change time itself, so it is close to now even where an installer
  // restores an old modification time. Five seconds leaves room for coarse file timestamps.
  EXPECT_LT(std::chrono::abs(*changed - std::chrono::system_clock::now()), seconds(5));
  EXPECT_FALSE(BinaryChangedAt(r.dir + "/missing"));
}

// The argument "30" makes the copied sleep outlive the test's checks. If exec fails the child
// leaves through _exit, which skips the parent's exit handlers and buffered output. The caller has
// to reap the returned pid.
pid_t Spawn(const std::string& program) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "30", nullptr);
    ::_exit(127);
  }
  return pid;
}

TEST(Coordinator, StopProcessesAtMatchesTheProgramOnly) {
  std::string dir = TempDir();
  std::string hands = dir + "/quivlets-hands";
  std::string longer = dir + "/quivlets-hands-extra";
  // Copies of sleep give each process its own program path inside the test folder, so matching by
  // path cannot hit an unrelated sleep on the machine.
  fs::copy_file("/bin/sleep", hands);
  fs::copy_file("/bin/sleep", longer);
  pid_t a = Spawn(hands);
  pid_t b = Spawn(longer);
  // Wait (bounded) until the child has exec'd, so /proc names the program.
  for (int i = 0; i < 200 && ProcessesAt(hands).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ProcessesAt(hands), std::vector<int>{a});
  auto ctx = base::Context::Background();
  // The child belongs to this test, so after SIGTERM it remains a zombie with a live pid until
  // someone waits for it. Reaping on another thread lets that happen while StopProcessesAt is
  // still waiting.
  std::thread reaper([&] { ::waitpid(a, nullptr, 0); });
  EXPECT_TRUE(StopProcessesAt(ctx, hands, seconds(5)));
  reaper.join();
  EXPECT_EQ(::kill(b, 0), 0);  // the program whose path merely starts the same lives on
  ::kill(b, SIGKILL);
  ::waitpid(b, nullptr, 0);
  EXPECT_EQ(StopProcessesAt(ctx, "relative/hands", seconds(1)).error().Text(),
            "update: need the helper's full path, got \"relative/hands\"");
  // Our own program never matches.
  char self[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  EXPECT_TRUE(ProcessesAt(std::string(self, static_cast<size_t>(n))).empty());
}

// ---- sources and payloads ----

class ScriptedCaller : public nodelink::Caller {
 public:
  // Runs anew for each question, and `asked` counts them, which is how the caching is observed.
  std::function<base::Result<std::string>()> answer;
  int asked = 0;
  base::Result<std::string> Call(const base::Context&, std::string_view method, std::string_view) override {
    EXPECT_EQ(method, "status.get");
    ++asked;
    return answer();
  }
};

// Free and busy failures differ: an unreachable daemon or unreadable answer counts as free, but
// one that misses the deadline counts as "hands". An attached remote makes the workbench busy even
// with no sessions, and the workbench is named before the hands.
TEST(Sources, StatusReaderAndReasons) {
  struct Case {
    std::function<base::Result<std::string>()> answer;
    std::string reason;
  } cases[] = {
      {[]() -> base::Result<std::string> { return R"({"workbench":{"sessions":0,"remote_attached":1}})"; },
       "workbench"},
      {[]() -> base::Result<std::string> { return R"({"workbench":{"sessions":2},"hands":{"busy":true}})"; },
       "workbench"},
      {[]() -> base::Result<std::string> { return R"({"hands":{"busy":true}})"; }, "hands"},
      {[]() -> base::Result<std::string> { return "not json"; }, ""},
      {[]() -> base::Result<std::string> { return base::Fail(nodelink::kErrNotReachable); }, ""},
      {[]() -> base::Result<std::string> { return base::Fail(base::kErrDeadlineExceeded); }, "hands"},
  };
  for (auto& c : cases) {
    auto clk = std::make_shared<clock::ManualClock>();
    ScriptedCaller link;
    link.answer = c.answer;
    // The empty braces pass zero durations in place of the fields' initialisers. The counts below
    // still expect one question while the clock stands still and another after one second.
    StatusReader rd({&link, {}, {}, clk});
    Sources s;
    s.status = [&] { return rd.Read(); };
    EXPECT_EQ(s.Reason(), c.reason);
    EXPECT_EQ(s.Reason(), c.reason);
    EXPECT_EQ(link.asked, 1);  // within the TTL
    clk->Advance(seconds(1));
    s.Reason();
    EXPECT_EQ(link.asked, 2);
    s.call = [] { return true; };
    // The call wins although the daemon's answer may also report something busy, since it comes
    // first in the order.
    EXPECT_EQ(s.Reason(), "call");
  }
}

TEST(Sources, Cleaning) {
  EXPECT_EQ(SafeVersion("1.2.3"), "1.2.3");
  for (const char* bad : {"1.2", "1.2.3.4", "v1.2.3", "1.2.3 ", "1..3", ""})
    EXPECT_EQ(SafeVersion(bad), "") << bad;
  struct H {
    const char* in;
    const char* out;
  } hosts[] = {
      {"https://user@host.example", ""},
      {"https://a b.example", ""},
      {"https://Host.Example:8443/x", "host.example"},
      {"http://127.0.0.1:8080/feed", "127.0.0.1"},
      {"http://host.example/", ""},
      {"https://-bad.example", ""},
  };
  for (const auto& h : hosts) EXPECT_EQ(SafeHost(h.in), h.out) << h.in;
  // Both CRLF and a lone CR become one LF, and the tab becomes a space. The direction override,
  // the zero-width space, the invalid byte and the bell vanish without a replacement, and the
  // outer spaces are trimmed last.
  EXPECT_EQ(SafeNotes("  one\r\ntwo\rthree\tfour\xe2\x80\xae five\xe2\x80\x8b six\xff \x07  "),
            "one\ntwo\nthree four five six");
  EXPECT_EQ(SafeNotes(std::string(10000, 'x')).size(), 1200u);
  EXPECT_EQ(UpdatedJSON("1.2.3-rc1", "x"), "");
  EXPECT_EQ(UpdatedJSON("1.2.3", "new\r\nthings"), R"({"version":"1.2.3","notes":"new\nthings"})");
}

TEST(Sources, ReadNotesRefusesLinksFifosAndReadsAtMost4800Bytes) {
  std::string dir = TempDir();
  std::ofstream(dir + "/whatsnew.txt") << std::string(6000, 'a');
  fs::create_symlink(dir + "/whatsnew.txt", dir + "/link.txt");
  ::mkfifo((dir + "/fifo").c_str(), 0600);
  EXPECT_EQ(ReadNotes(dir + "/whatsnew.txt").size(), 1200u);
  // Shows that the byte limit applies before cleaning: 4,790 control bytes leave room for ten more
  // within 4,800, so "abc" is never read. Cleaning then drops the control bytes and keeps the
  // digits.
  std::ofstream(dir + "/short.txt") << std::string(4790, '\x01') << "0123456789abc";
  EXPECT_EQ(ReadNotes(dir + "/short.txt"), "0123456789");
  EXPECT_EQ(ReadNotes(dir + "/link.txt"), "");
  // The pipe has no writer, so an ordinary blocking open for reading would hang the test here
  // instead of returning empty.
  EXPECT_EQ(ReadNotes(dir + "/fifo"), "");
  EXPECT_EQ(ReadNotes(dir + "/missing"), "");
}

}  // namespace
}  // namespace quiv::updater
