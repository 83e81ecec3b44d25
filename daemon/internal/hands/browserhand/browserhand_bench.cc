// The browser hand's own costs on real headless Chromium: launch to a ready session, and the time
// the request guard adds to a page of 100 subresources (the same page with interception switched off).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/hands/browserhand/cdp/cdp.h"
#include "internal/hands/browserhand/session.h"
#include "testing/httpd/httpd.h"

namespace quiv::browserhand {
namespace {

using namespace std::chrono_literals;

LaunchConfig Config() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "browser-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  LaunchConfig lc;
  lc.chrome_path = ChromeFinder{PlatformWord(), "", nullptr}.Find().path;
  lc.dirs = DirsFor(dir);
  lc.headless = true;
  lc.no_sandbox = geteuid() == 0;
  lc.hosts = {"shop.example.test"};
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
    state.PauseTiming();
    (*s)->Kill();
    std::this_thread::sleep_for(200ms);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchToReadySession)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_PageOf100(benchmark::State& state) {
  static auto server = [] {
    auto h = quiv::testing::Httpd::Start();
    std::string page = "<html><body>";
    for (int i = 0; i < 100; ++i) page += "<img src='/i" + std::to_string(i) + ".png'>";
    page += "</body></html>";
    (*h)->Page("/page", "text/html", page);
    for (int i = 0; i < 100; ++i) (*h)->Page("/i" + std::to_string(i) + ".png", "image/png", "x");
    return std::move(*h);
  }();
  LaunchConfig lc = Config();
  if (lc.chrome_path.empty()) return state.SkipWithError("no chromium");
  auto s = Launch({}, {}, lc);
  if (!s) return state.SkipWithError(s.error().Text().c_str());
  auto sess = *s;
  auto ctx = base::Context::WithTimeout({}, 60s);
  bool guarded = state.range(0) == 1;
  if (!guarded)
    (void)sess->Client()->Call(ctx, "Fetch.disable", nlohmann::json::object(), sess->TabSession());
  (void)sess->Client()->Call(ctx, "Network.enable", nlohmann::json::object(), sess->TabSession());
  (void)sess->Client()->Call(ctx, "Network.setCacheDisabled", {{"cacheDisabled", true}}, sess->TabSession());
  std::string url = "http://shop.example.test:" + std::to_string(server->Port()) + "/page";
  for (auto _ : state) {
    (void)sess->Client()->Call(ctx, "Page.navigate", {{"url", url}}, sess->TabSession());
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

}  // namespace
}  // namespace quiv::browserhand

BENCHMARK_MAIN();
