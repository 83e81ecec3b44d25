/*
 * Runs the update host and the stale-daemon check against a real controller and coordinator, with
 * fakes at the edges. Rig wires these together over a manual clock and a temporary directory, and
 * counts or records what the host does through its functions. FakeUnit notes the helper calls and
 * FakeDaemon plays the daemon's answers. The Gone test is the exception: it uses a real Unix
 * socket and real time.
 */
#include "internal/updatehost/updatehost.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "testing/tmptree.h"

namespace quiv::updatehost {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Removed when the test ends.
std::string TempDir() { return testkit::TestTempDir("updatehost"); }

// One object serves as the coordinator's helper and records its calls in order, so a test can tell
// stop then start from the reverse. Every call succeeds.
class FakeUnit : public updater::Helper, public updater::Keeper {
 public:
  std::vector<std::string> calls;
  base::Status Register() override {
    calls.push_back("register");
    return {};
  }
  // Not recorded, so that a mere query does not disturb the expected call lists.
  bool Registered() override { return true; }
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
    return {};
  }
};

// The controller over a coordinator with a fake unit, and a host that records what it sends.
struct Rig {
  // Declared first because the constructor builds file paths from it.
  std::string dir = TempDir();
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<FakeUnit> unit = std::make_shared<FakeUnit>();
  std::string busy;
  int checks = 0, autos = 0, trays = 0, triggers = 0;
  base::Status check_result;
  std::vector<std::pair<std::string, std::string>> sent;
  // These three are destroyed in reverse order: host, controller, coordinator. Each holds a plain
  // pointer to the one before it, so the order of the declarations matters.
  std::unique_ptr<updater::Coordinator> coord;
  std::unique_ptr<updater::Controller> ctl;
  std::unique_ptr<Host> host;

  Rig() {
    updater::Coordinator::Config cc;
    cc.marker_path = dir + "/update-pending.json";
    cc.version = "1.0.0";
    cc.helper = unit;
    // Reports the old daemon as gone at once, so a cycle in these tests does not wait for a real
    // socket.
    cc.gone = [](const base::Context&) { return base::Status{}; };
    // Reads the field at call time, so a test can change busy after the rig is built. The
    // functions capture this, so a Rig must stay where it was made.
    cc.busy = [this] { return busy; };
    cc.clock = clk;
    coord = std::make_unique<updater::Coordinator>(cc);
    updater::Controller::Config c;
    c.coord = coord.get();
    c.busy = cc.busy;
    // Installing only raises a counter, which lets a test prove that a refused install started
    // nothing.
    c.trigger = [this] { ++triggers; };
    c.current = "1.0.0";
    c.wait_file = dir + "/update-waiting.json";
    c.clock = clk;
    ctl = std::make_unique<updater::Controller>(c);
    Host::Config hc;
    hc.ctl = ctl.get();
    hc.check = [this] {
      ++checks;
      return check_result;
    };
    hc.set_auto = [this](bool) {
      ++autos;
      return base::Status{};
    };
    hc.emit = [this](std::string_view n, std::string_view j) { sent.emplace_back(n, j); };
    // No task function is set, so the tray refresh runs inside the state change and the counter is
    // ready when that call returns.
    hc.tray = [this] { ++trays; };
    host = std::make_unique<Host>(hc);
  }
  ~Rig() { fs::remove_all(dir); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [n, j] : sent) out.push_back(n);
    return out;
  }
};

TEST(UpdateHost, OffAnswersAndCallsNothing) {
  Rig r;
  r.ctl->Off();
  EXPECT_EQ(r.host->Check().error().Text(), "update_off");
  EXPECT_EQ(r.host->Install(base::Context::Background()).error().Text(), "update_off");
  EXPECT_EQ(r.host->SetAuto(true).error().Text(), "update_off");
  // One sum covers all three counters: none can go below zero, so zero means that nothing was
  // called.
  EXPECT_EQ(r.checks + r.autos + r.triggers, 0);
  // Without the glue's functions the host answers the same while the controller runs.
  r.ctl->Idle();
  // Only the controller is given; the check, set_auto, emit, tray and task functions are empty.
  // The controller is not off, so the answer must come from the missing functions.
  Host bare(Host::Config{r.ctl.get(), nullptr, nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(bare.Check().error().Text(), "update_off");
  EXPECT_EQ(bare.SetAuto(false).error().Text(), "update_off");
}

TEST(UpdateHost, ChecksInstallsAndTheirWords) {
  Rig r;
  // Subscribed before Idle so that the change to idle is among the recorded messages.
  auto unsubscribe = r.host->Start();
  r.ctl->Idle();
  ASSERT_FALSE(r.sent.empty());
  EXPECT_EQ(r.sent.back().first, "node:update");
  EXPECT_EQ(nlohmann::json::parse(r.sent.back().second)["state"], "idle");
  // At least one, not exactly one: the test does not fix how many changes the controller reports.
  EXPECT_GE(r.trays, 1);

  // A failed check is not left marked as asked: its end then goes back to idle, not "failed".
  r.check_result = base::Fail("upkit: the version file is unreadable");
  // The glue's own error text reaches the caller unchanged, not folded into "update_failed".
  EXPECT_EQ(r.host->Check().error().Text(), "upkit: the version file is unreadable");
  // Plays a later automatic check that fails. Had the mark from the refused check stayed, this end
  // would show as "failed".
  r.ctl->Checking();
  r.ctl->Ended("boom");
  EXPECT_EQ(r.ctl->Get().state, "idle");
  // A check that went: marked, so its failure shows.
  r.check_result = {};
  EXPECT_TRUE(r.host->Check());
  r.ctl->Checking();
  r.ctl->Ended("boom");
  EXPECT_EQ(r.ctl->Get().state, "failed");

  // Nothing ready: update_not_now. Ready while a call is up: update_busy:call. Free: installed.
  r.ctl->Idle();
  // Idle holds no update to install, so the host answers with its own sentinel word.
  EXPECT_EQ(r.host->Install(base::Context::Background()).error().Text(), "update_not_now");
  r.ctl->Ready("1.1.0", false, false);
  r.busy = "call";
  EXPECT_EQ(r.host->Install(base::Context::Background()).error().Text(), "update_busy:call");
  // Checked before busy is cleared, so the single trigger counted below belongs to the free
  // install alone.
  EXPECT_EQ(r.triggers, 0);
  r.busy.clear();
  EXPECT_TRUE(r.host->Install(base::Context::Background()));
  EXPECT_EQ(r.triggers, 1);
  EXPECT_TRUE(r.host->SetAuto(true));
  EXPECT_EQ(r.autos, 1);
  unsubscribe();
}

TEST(UpdateHost, ResayBeforeAndAfterTheUpdatedNote) {
  Rig r;
  r.ctl->Idle();
  r.host->Resay();
  // With no note kept, Resay repeats the state alone and sends no empty "node:updated".
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"node:update"}));
  // An empty or unsafe version keeps and sends nothing.
  r.host->SetUpdated("", "notes");
  // The semicolon and spaces make this no version, so the host keeps nothing.
  r.host->SetUpdated("1.2.0; rm -rf /", "notes");
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"node:update"}));
  r.sent.clear();
  // The notes carry a control character; the message must still go out and parse as JSON.
  r.host->SetUpdated("1.2.0", "Faster\x01 start");
  ASSERT_EQ(r.Names(), (std::vector<std::string>{"node:updated"}));
  const std::string updated = r.sent[0].second;
  EXPECT_EQ(nlohmann::json::parse(updated)["version"], "1.2.0");
  // Twice, because repeating the note must not use it up: a second page that attaches gets the
  // same text, byte for byte.
  for (int i = 0; i < 2; ++i) {
    r.sent.clear();
    r.host->Resay();
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"node:update", "node:updated"}));
    EXPECT_EQ(r.sent[1].second, updated);
  }
}

TEST(GoneTest, ARefusingSocketAtOnceAListeningOneUntilTheLimit) {
  const std::string dir = TempDir();
  const std::string path = dir + "/node.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing accepts here. The kernel completes connections into the backlog, so the socket still
  // counts as answering.
  ASSERT_EQ(::listen(fd, 16), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto st = Gone(base::Context::Background(), path, std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "still answering on " + path);
  // The floor sits a little under the 300 ms limit to allow for timer slack, and the ceiling is
  // wide for slow machines.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
  // The socket file left behind by a daemon that ended refuses at once.
  ::close(fd);
  // The clock starts again after the close, so the first wait is not counted.
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Gone(base::Context::Background(), path, std::chrono::seconds(10)));
  // Far below the 10 s it was given: only a refused socket waited on fails this.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  fs::remove_all(dir);
}

TEST(Uptime, OnlyASaneCountOfSeconds) {
  // A fraction is cut, not rounded: 7.9 gives 7. Other fields in the object are ignored.
  EXPECT_EQ(UptimeOf(R"({"uptime_s":42})"), 42);
  EXPECT_EQ(UptimeOf(R"({"uptime_s":7.9,"version":"1"})"), 7);
  // Covers text that does not parse, a non-object, a string in place of a number, a negative, a
  // missing key, and 400,000,000 seconds, which is over the limit of 316,224,000.
  for (const char* bad : {"", "nope", "[]", R"({"uptime_s":"42"})", R"({"uptime_s":-1})", R"({"uptime":4})",
                          R"({"uptime_s":400000000})"})
    EXPECT_FALSE(UptimeOf(bad)) << bad;
}

// The daemon as diag.info answers it: failing, or with an uptime.
class FakeDaemon : public nodelink::Caller {
 public:
  // Empty means that the daemon does not answer; a value is returned as its uptime on every call.
  std::optional<long long> uptime;
  int calls = 0;
  base::Result<std::string> Call(const base::Context&, std::string_view method,
                                 std::string_view params) override {
    ++calls;
    // The check must send this exact method with an empty object, whatever the case under test.
    EXPECT_EQ(method, "diag.info");
    EXPECT_EQ(params, "{}");
    // A plain failure, not the bad-result error, so the cycle tries again instead of ending at the
    // first answer.
    if (!uptime) return base::Fail("nodelink: the daemon cannot be reached");
    return nlohmann::json{{"uptime_s", *uptime}}.dump();
  }
};

TEST(StaleCycle, ThirtyTriesThenQuietStaleOrNotAndBusy) {
  struct Case {
    const char* name;
    std::optional<long long> uptime;  // none: the daemon never answers
    long long changed_ago;            // the program file changed this many seconds ago
    std::string busy;
    int calls;
    std::vector<std::string> unit;
    std::string log;
  };
  // In the second case the daemon started 60 seconds ago and the file changed 120 seconds ago, so
  // it already runs the new program. In the third it started 540 seconds before the change and is
  // cycled. The last has the same ages, but a recording blocks the restart without a log line.
  const std::vector<Case> cases = {
      {"never answers", std::nullopt, 10, "", 30, {}, ""},
      {"started after the change", 60, 120, "", 1, {}, ""},
      {"started before the change",
       600,
       60,
       "",
       1,
       {"stop", "start"},
       "update: the daemon was older than the installed bundle; the helper is cycled"},
      {"older but busy", 600, 60, "recording", 1, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.busy = c.busy;
    FakeDaemon d;
    d.uptime = c.uptime;
    std::vector<std::string> logs;
    bool done = false;
    StaleCycle::Config sc;
    sc.program = "/usr/bin/quivlets-rader";
    sc.call = &d;
    sc.coord = r.coord.get();
    sc.clock = r.clk;
    // Fixed before the clock moves, so it stays the same moment while tries go by.
    const clock::Time changed = r.clk->Now() - seconds(c.changed_ago);
    sc.changed_at = [changed](const std::string&) -> base::Result<clock::Time> { return changed; };
    sc.logf = [&](std::string_view l) { logs.emplace_back(l); };
    sc.done = [&] { done = true; };
    // The temporary pointer is gone after this line; a pending timer keeps the cycle alive. With
    // no task function the first try has already run.
    StaleCycle::New(sc)->Run();
    // Each turn is one pause between tries. Thirty tries need 29 turns, so 40 leave room and still
    // end the loop if done is never called.
    for (int i = 0; i < 40 && !done; ++i) r.clk->Advance(seconds(2));
    EXPECT_TRUE(done);
    EXPECT_EQ(d.calls, c.calls);
    EXPECT_EQ(r.unit->calls, c.unit);
    if (c.log.empty()) {
      // The front entry is read only when the check fails, so an empty list is not touched.
      EXPECT_TRUE(logs.empty()) << logs.front();
    } else {
      EXPECT_EQ(logs, (std::vector<std::string>{c.log}));
    }
  }
  // Without the program file's time there is no check at all.
  Rig r;
  FakeDaemon d;
  bool done = false;
  StaleCycle::Config sc;
  // changed_at keeps its default here and looks for the real file, which does not exist, so the
  // run ends before the daemon is asked.
  sc.program = "/nonexistent/quivlets-rader";
  sc.call = &d;
  sc.coord = r.coord.get();
  sc.clock = r.clk;
  sc.done = [&] { done = true; };
  StaleCycle::New(sc)->Run();
  // Done is called even when the check never began, so a caller waiting for it is not left
  // hanging.
  EXPECT_TRUE(done);
  EXPECT_EQ(d.calls, 0);
}

}  // namespace
}  // namespace quiv::updatehost
