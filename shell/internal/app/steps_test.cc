// The app's start as a row of named steps over the fake window shell: the log names each step as it
// begins, in the row's order; each stop is pushed by the step that started its part, and the quit
// runs them from the last pushed back, which is the quit's fixed order; a step that fails ends the
// start and stops only what the steps before it started.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/app/shell.h"
#include "internal/clock/manual.h"
#include "testing/winkit/fake.h"

// A namespace of its own: the app's test files share one translation unit in the unity build.
namespace quiv::app::steps_test {
namespace {

using Strings = std::vector<std::string>;

const Strings kSteps = {"page guard",
                        "windows",
                        "tray and host",
                        "call and rooms windows",
                        "voice",
                        "wake",
                        "press book and gate",
                        "canvas",
                        "system watcher",
                        "tray menu",
                        "notifications",
                        "call media",
                        "call sound",
                        "keys",
                        "controller",
                        "material",
                        "panel control",
                        "routing and link",
                        "bridge",
                        "watchers",
                        "start handler",
                        "smoke"};

// The quit's order.
const Strings kStops = {"panel frame", "material",      "controller",     "keys", "call sound",
                        "call media",  "notifications", "system watcher", "wake", "voice"};

// One app over the fake shell, its Bridge bound as the window shell binds it; `fail` names a step
// the start is made to fail at ("" for none). Before each step it notes the stack of stops.
struct Start {
  std::mutex mu;
  Strings logs;
  std::map<std::string, Strings> stack_before;  // step -> the stops pushed before it
  std::shared_ptr<clock::PoolExecutor> executor = std::make_shared<clock::PoolExecutor>();
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::unique_ptr<Shell> shell;
  std::unique_ptr<testing::FakeApp> app;
  base::Status built;

  explicit Start(const std::string& fail) {
    ShellDeps d;
    d.log = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      logs.emplace_back(l);
    };
    d.env = [](const char*) -> const char* { return nullptr; };
    d.executor = executor;
    d.clock = clk;
    d.assets = {{"index.html", "placeholder"}};
    d.check_step = [this, fail](std::string_view step) -> base::Status {
      stack_before[std::string(step)] = shell->TheBridge().StopNames();
      if (step == fail) return base::Fail("app: made to fail here");
      return {};
    };
    shell = std::make_unique<Shell>(std::move(d));
    winkit::AppOptions o;
    o.services = {shell->TheBridge().Service()};
    app = std::make_unique<testing::FakeApp>(std::move(o));
    app->RunSync([&] { built = shell->Build(*app); });
  }
  ~Start() {
    app->StopServices();
    shell->Finish();
    executor->Drain();
  }
  // The lines that begin with `prefix`, the prefix taken off.
  Strings Lines(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu);
    Strings out;
    for (const auto& l : logs)
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }
};

TEST(StartSteps, TheLogNamesEachStepInOrder) {
  Start s("");
  ASSERT_TRUE(s.built) << s.built.error().Text();
  EXPECT_EQ(s.Lines("start: "), kSteps);
  // Nothing stops while the app runs.
  EXPECT_EQ(s.Lines("shutdown: "), Strings{});
}

TEST(StartSteps, EachStopIsPushedByItsStepAndTheQuitRunsThemFromTheLast) {
  Start s("");
  ASSERT_TRUE(s.built);
  // Which step pushed each stop: the one before which the stack did not hold it yet.
  std::map<std::string, std::string> pushed_by;
  Strings before;
  for (size_t i = 0; i < kSteps.size(); ++i) {
    const Strings after =
        i + 1 < kSteps.size() ? s.stack_before[kSteps[i + 1]] : s.shell->TheBridge().StopNames();
    ASSERT_GE(after.size(), before.size()) << kSteps[i];
    EXPECT_LE(after.size() - before.size(), 3u) << kSteps[i] << " pushes at most three stops";
    for (size_t j = before.size(); j < after.size(); ++j) pushed_by[after[j]] = kSteps[i];
    before = after;
  }
  EXPECT_EQ(pushed_by, (std::map<std::string, std::string>{{"voice", "voice"},
                                                           {"wake", "wake"},
                                                           {"system watcher", "system watcher"},
                                                           {"notifications", "notifications"},
                                                           {"call media", "call media"},
                                                           {"call sound", "call sound"},
                                                           {"keys", "keys"},
                                                           {"controller", "controller"},
                                                           {"material", "material"},
                                                           {"panel frame", "panel control"}}));
  // The quit: the link closes, then the stops run from the last pushed back.
  Strings pushed = s.shell->TheBridge().StopNames();
  ASSERT_TRUE(s.app->StartServices());
  s.app->StopServices();
  const Strings ran = s.Lines("shutdown: ");
  EXPECT_EQ(ran, Strings(pushed.rbegin(), pushed.rend()));
  EXPECT_EQ(ran, kStops);
  EXPECT_EQ(s.Lines("bridge: "), (Strings{"link started", "shut down cleanly"}));
  EXPECT_TRUE(s.shell->TheBridge().StopNames().empty());
}

TEST(StartSteps, AFailedStepEndsTheStartAndStopsOnlyWhatStarted) {
  struct Row {
    std::string fail;
    Strings stops;  // what runs at once, in order
  };
  const std::vector<Row> rows = {
      {"page guard", {}},           {"voice", {}},
      {"wake", {"voice"}},          {"call media", {"notifications", "system watcher", "wake", "voice"}},
      {"routing and link", kStops},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fail);
    Start s(row.fail);
    ASSERT_FALSE(s.built);
    EXPECT_EQ(s.built.error().Text(), "app: made to fail here");
    // The steps up to the failing one, then its failure and nothing after it.
    Strings want;
    for (const auto& step : kSteps) {
      want.push_back(step);
      if (step == row.fail) break;
    }
    want.push_back(row.fail + " failed: app: made to fail here");
    EXPECT_EQ(s.Lines("start: "), want);
    EXPECT_EQ(s.Lines("shutdown: "), row.stops);
    EXPECT_TRUE(s.shell->TheBridge().StopNames().empty());
  }
}

TEST(StartSteps, TheStackRunsFromTheLastPushedAndAddedStopsLast) {
  std::vector<std::string> logs;
  Bridge b([&](std::string_view l) { logs.emplace_back(l); });
  Strings ran;
  b.OnStop("a", [&] { ran.push_back("a"); });
  b.AddShutdown("z", [&] { ran.push_back("z"); });
  b.OnStop("b", [&] { ran.push_back("b"); });
  b.OnStop("c", nullptr);
  EXPECT_EQ(b.StopNames(), (Strings{"z", "a", "b", "c"}));
  b.ServiceShutdown();
  EXPECT_EQ(ran, (Strings{"b", "a", "z"}));
  EXPECT_EQ(logs, (Strings{"shutdown: c", "shutdown: b", "shutdown: a", "shutdown: z",
                           "bridge: shut down cleanly"}));
  b.ServiceShutdown();
  EXPECT_EQ(ran.size(), 3u) << "a stop runs once";
}

}  // namespace
}  // namespace quiv::app::steps_test
