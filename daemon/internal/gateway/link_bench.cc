// The link's dial from Open to "connected" against the test gateway over loopback ws and wss (200
// dials, median and p99), and the outbound path of one message frame (encode with its check, the
// check alone) beside a plain JSON parse of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/gateway/frames.h"
#include "internal/gateway/manager.h"
#include "testing/cloud/testcloud.h"

namespace quiv::gateway {
namespace {

class BenchAuth : public Auth {
 public:
  explicit BenchAuth(std::string token) : token_(std::move(token)) {}
  std::optional<Creds> GetCreds() override { return Creds{token_, "u1"}; }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override { return {}; }

 private:
  std::string token_;
};

testcloud::Cloud& TheCloud() {
  static auto cloud = [] {
    auto c = testcloud::Cloud::Start();
    if (!c) std::abort();
    (void)egress::SetReplacementRoots((*c)->CaPem());
    return std::move(*c);
  }();
  return *cloud;
}

void BM_DialToConnected(benchmark::State& state) {
  bool tls = state.range(0) == 1;
  auto& cloud = TheCloud();
  std::string url = cloud.Url("companion", tls);
  auto auth = std::make_shared<BenchAuth>(cloud.state().IssueSession("u1", ""));
  std::vector<double> ms;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    Config cfg;
    cfg.auth = auth;
    cfg.device_id = "bench";
    cfg.resolver = [&](const base::Context&, const Creds&) -> base::Result<Resolution> {
      return Resolution{"connecting", url, false};
    };
    cfg.changed = [&] {
      std::lock_guard l(mu);
      cv.notify_all();
    };
    auto m = Manager::New(std::move(cfg));
    m->Start();
    auto t0 = std::chrono::steady_clock::now();
    m->Open();
    {
      std::unique_lock l(mu);
      bool up = cv.wait_for(l, std::chrono::seconds(10),
                            [&] { return m->GetSnapshot().droplet.state == "connected"; });
      if (!up) {
        state.SkipWithError("no connection");
        m->Stop();
        break;
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    m->Stop();
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_DialToConnected)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("tls")
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::string Text() { return "Could you look at the plan for Thursday and tell me what is missing? Thanks!"; }

void BM_EncodeMessage(benchmark::State& state) {
  std::string text = Text();
  for (auto _ : state) {
    auto r = EncodeMessage("3f2b8c1e-7a4d-4e7b-9c1a-2d5e6f708192", text, false);
    benchmark::DoNotOptimize(r);
  }
  state.counters["frames_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeMessage);

void BM_CheckOutboundOn(benchmark::State& state) {
  std::string bytes = *EncodeMessage("3f2b8c1e-7a4d-4e7b-9c1a-2d5e6f708192", Text(), false);
  for (auto _ : state) {
    auto r = CheckOutboundOn(bytes, false);
    benchmark::DoNotOptimize(r);
  }
  state.counters["frames_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CheckOutboundOn);

void BM_PlainJsonParse(benchmark::State& state) {
  std::string bytes = *EncodeMessage("3f2b8c1e-7a4d-4e7b-9c1a-2d5e6f708192", Text(), false);
  for (auto _ : state) {
    auto j = Json::parse(bytes, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
  state.counters["frames_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainJsonParse);

}  // namespace
}  // namespace quiv::gateway
