// The browser hand's own costs on real headless Chromium: launch to a ready session, and the time
// the request guard adds to a page of 100 subresources (the same page with interception switched off).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/hands/browserhand/cdp/cdp.h"
#include "internal/hands/browserhand/session.h"
#include "internal/hands/browserhand/watchsource.h"
#include "internal/hands/engine.h"
#include "testing/httpd/httpd.h"

namespace quiv::browserhand {
namespace {

using namespace std::chrono_literals;

LaunchConfig Config() {
  // Made once per process, so every launch in this program shares the same folders. mkdtemp fills
  // in the X's in place, which is why it gets the string's own buffer.
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "browser-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  LaunchConfig lc;
  // The path is empty when no browser is found; the benchmarks check for that and skip.
  lc.chrome_path = ChromeFinder{PlatformWord(), "", nullptr}.Find().path;
  lc.dirs = DirsFor(dir);
  lc.headless = true;
  // Chromium does not start as root with its sandbox on.
  lc.no_sandbox = geteuid() == 0;
  lc.hosts = {"shop.example.test"};
  // The allowed host resolves to loopback, so the pages of the local test server load under a host
  // name the session permits.
  lc.resolve = {{"shop.example.test", "127.0.0.1"}};
  lc.extra_flags = {"--disable-gpu"};
  return lc;
}

void BM_LaunchToReadySession(benchmark::State& state) {
  LaunchConfig lc = Config();
  if (lc.chrome_path.empty()) return state.SkipWithError("no chromium");
  for (auto _ : state) {
    auto s = Launch({}, {}, lc);
    if (!s) return state.SkipWithError(s.error().Text().c_str());
    // Killing the browser and giving it 200 ms to go away stay out of the measured time.
    state.PauseTiming();
    (*s)->Kill();
    std::this_thread::sleep_for(200ms);
    state.ResumeTiming();
  }
}
// One launch per repetition and five repetitions, of which only the aggregates such as mean and
// median are reported.
BENCHMARK(BM_LaunchToReadySession)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_PageOf100(benchmark::State& state) {
  // The function runs again for each argument; the static server keeps the same pages and port for
  // both, so the two results compare like with like.
  static auto server = [] {
    auto h = quiv::testing::Httpd::Start();
    std::string page = "<html><body>";
    for (int i = 0; i < 100; ++i) page += "<img src='/i" + std::to_string(i) + ".png'>";
    page += "</body></html>";
    (*h)->Page("/page", "text/html", page);
    // The body is no real PNG, which does not matter here: an image that failed to decode also
    // counts as complete in the wait below.
    for (int i = 0; i < 100; ++i) (*h)->Page("/i" + std::to_string(i) + ".png", "image/png", "x");
    return std::move(*h);
  }();
  LaunchConfig lc = Config();
  if (lc.chrome_path.empty()) return state.SkipWithError("no chromium");
  auto s = Launch({}, {}, lc);
  if (!s) return state.SkipWithError(s.error().Text().c_str());
  auto sess = *s;
  // One limit of 60 s covers the setup and all the iterations together, not each page load.
  auto ctx = base::Context::WithTimeout({}, 60s);
  // Argument 1 leaves the request guard on and 0 turns interception off, so the difference between
  // the two times is what the guard costs.
  bool guarded = state.range(0) == 1;
  if (!guarded)
    (void)sess->Client()->Call(ctx, "Fetch.disable", nlohmann::json::object(), sess->TabSession());
  (void)sess->Client()->Call(ctx, "Network.enable", nlohmann::json::object(), sess->TabSession());
  (void)sess->Client()->Call(ctx, "Network.setCacheDisabled", {{"cacheDisabled", true}}, sess->TabSession());
  std::string url = "http://shop.example.test:" + std::to_string(server->Port()) + "/page";
  for (auto _ : state) {
    (void)sess->Client()->Call(ctx, "Page.navigate", {{"url", url}}, sess->TabSession());
    // Polls until the document and all its images are done, so a measured time can run over by
    // about one 2 ms sleep and one Eval. An expired context also ends the loop, so a stuck page
    // cannot hang the run.
    for (;;) {
      auto v = sess->Eval(
          ctx, "document.readyState === 'complete' && [...document.images].every(i => i.complete)");
      if ((v && *v == true) || ctx.Done()) break;
      std::this_thread::sleep_for(2ms);
    }
  }
  sess->Kill();
}
BENCHMARK(BM_PageOf100)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

// The read and click verbs through a bound task, as the Companion drives them.
struct Approving : hands::Surface {
  // Set by VerbRig once the engine exists, because the engine itself takes this surface in its
  // configuration.
  hands::Engine* engine = nullptr;
  // Approves each card at once, with a fresh witness and the card's own digest. The work runs on a
  // detached thread, so Show returns without calling back into the engine; the thread has its own
  // copy of the card but only a plain pointer to the engine, which has to outlive it.
  void Show(const hands::Card& c) override {
    std::thread([e = engine, c] {
      auto w = e->IssueWitness(c.id, "shortcut", 0);
      if (w) (void)e->Approve(c.id, c.digest, "laptop", *w);
    }).detach();
  }
  void Drop(const std::string&, const std::string&) override {}
};
struct SecureLink : hands::Link {
  bool Secure() override { return true; }
};

// Holds the server, engine, session and bound task that the verb benchmarks share. The constructor
// stops at the first failure and leaves its text in error, so sess may be null and callers must
// look at error before calling Do.
struct VerbRig {
  std::unique_ptr<quiv::testing::Httpd> server;
  std::unique_ptr<hands::Engine> engine;
  std::shared_ptr<Approving> surface = std::make_shared<Approving>();
  std::shared_ptr<Session> sess;
  std::string base;
  int next = 0;
  std::string error;

  VerbRig() {
    auto h = quiv::testing::Httpd::Start();
    server = std::move(*h);
    base = "http://shop.example.test:" + std::to_string(server->Port());
    std::string page = "<html><body>";
    // More lines than a read returns, so that the read benchmark measures a truncated result.
    for (int i = 0; i < 3200; ++i) page += "<p>line " + std::to_string(i) + "</p>";
    server->Page("/long", "text/html", page + "</body></html>");
    server->Page("/masked", "text/html",
                 "<html><body><form><input type=password aria-label=A><input autocomplete=one-time-code>"
                 "<p>Some text to look at.</p><button>Sign in</button></form></body></html>");
    server->Page("/button", "text/html",
                 "<html><body><button onclick='window.n=(window.n||0)+1'>More</button></body></html>");
    LaunchConfig lc = Config();
    // The engine gets a home of its own beside the browser's folders.
    std::string home = lc.dirs.home + "-engine";
    std::filesystem::create_directories(home);
    hands::Config cfg;
    cfg.dir = home + "/.config/quivlets";
    cfg.home = home;
    cfg.device_id = "laptop";
    cfg.link = std::make_shared<SecureLink>();
    cfg.surface = surface;
    auto e = hands::Engine::New(cfg);
    if (!e) {
      error = e.error().Text();
      return;
    }
    engine = std::move(*e);
    // Must come before StartBrowserTask, whose approval goes through this surface and needs the
    // pointer.
    surface->engine = engine.get();
    // The engine is resumed with a witness of its own before a task is asked for.
    auto w = engine->IssueWitness("resume", "tap", 0);
    (void)engine->Resume(*w);
    auto s = Launch({}, {}, lc);
    if (!s) {
      error = s.error().Text();
      return;
    }
    sess = *s;
    hands::Call c;
    c.id = "plan";
    c.tool = "laptop_browser_task";
    c.args = R"({"goal": "bench", "hosts": ["shop.example.test"]})";
    c.turn_id = "t";
    c.turn_origin = "app_ws";
    c.origin_device = "laptop";
    c.target_device = "laptop";
    // The task is limited to the one test host. When it is refused, the reason ends up in error
    // with "plan: " in front.
    auto [task, res] = engine->StartBrowserTask({}, c, "bench", {"shop.example.test"});
    if (!task) {
      error = "plan: " + res.reason;
      return;
    }
    sess->Bind(task);
  }
  ~VerbRig() {
    // The session is missing when the setup stopped early.
    if (sess) sess->Close();
  }
  hands::Result Do(const std::string& verb, nlohmann::json args = nlohmann::json::object()) {
    auto ctx = base::Context::WithTimeout({}, 60s);
    // Every call gets a new id, "b1", "b2" and so on, and its own 60 s limit.
    return sess->Do(ctx, "b" + std::to_string(++next), verb, args.dump());
  }
};

// Built on the first call and kept until the program exits, so the costly setup happens once and
// outside the timed loops. A failed setup is kept as well, and each benchmark then skips with the
// same error.
VerbRig& Rig() {
  static VerbRig rig;
  return rig;
}

void BM_ReadOf3000Lines(benchmark::State& state) {
  if (Config().chrome_path.empty()) return state.SkipWithError("no chromium");
  VerbRig& r = Rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  if (r.Do("open", {{"url", r.base + "/long"}}).status != "ok") return state.SkipWithError("open failed");
  for (auto _ : state) {
    auto res = r.Do("read");
    // A result that is not truncated counts as a failure, since the benchmark would then no longer
    // measure a read at its full size.
    if (res.status != "ok" || !res.data.value("truncated", false)) return state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadOf3000Lines)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ClickRoundTrip(benchmark::State& state) {
  if (Config().chrome_path.empty()) return state.SkipWithError("no chromium");
  VerbRig& r = Rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  if (r.Do("open", {{"url", r.base + "/button"}}).status != "ok") return state.SkipWithError("open failed");
  for (auto _ : state) {
    state.PauseTiming();
    // A read goes before every click, untimed, and its status is checked together with the
    // click's.
    auto read = r.Do("read");
    state.ResumeTiming();
    auto res = r.Do("click", {{"ref", "e1"}});
    if (read.status != "ok" || res.status != "ok") return state.SkipWithError("click failed");
  }
}
BENCHMARK(BM_ClickRoundTrip)->Iterations(10)->Unit(benchmark::kMillisecond);

// Masked captures of a page with two secret fields and a form: frames per second of the watch source.
void BM_MaskedCapture(benchmark::State& state) {
  if (Config().chrome_path.empty()) return state.SkipWithError("no chromium");
  VerbRig& r = Rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  if (r.Do("open", {{"url", r.base + "/masked"}}).status != "ok") return state.SkipWithError("open failed");
  auto src = NewWatchSource(r.sess);
  for (auto _ : state) {
    auto ctx = base::Context::WithTimeout({}, std::chrono::seconds(30));
    auto shot = src->Capture(ctx);
    if (!shot) return state.SkipWithError(shot.error().Text().c_str());
    // Keeps the compiler from dropping the result as unused.
    benchmark::DoNotOptimize(shot->jpeg.size());
  }
  // kIsRate divides the count by the elapsed time: 20 captures in 2 s show as 10 fps.
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Much of the work happens in the browser's processes, so the rate has to come from wall time and
// not from this thread's CPU time.
BENCHMARK(BM_MaskedCapture)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quiv::browserhand

BENCHMARK_MAIN();
