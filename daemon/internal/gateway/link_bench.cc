// The link's dial from Open to "connected" against the test gateway over loopback ws and wss (200
// dials, median and p99), the outbound path of one message frame (encode with its check, the check
// alone) beside a plain JSON parse of the same bytes, and a Stream frame from SendStreamEventID to
// the gateway's read beside a raw websocket write of the same bytes (1,000 each, median and p99);
// and the threads the link holds while it is up and idle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/gateway/frames.h"
#include "internal/gateway/manager.h"
#include "testing/bench/dials.h"
#include "testing/bench/threads.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/testcloud.h"

namespace quiv::gateway {
namespace {

using namespace std::chrono_literals;

// Hands out one fixed token for the user u1. Refresh reports success without changing it, and
// Expired does nothing, so a benchmark has no sign-in work in its figures.
class BenchAuth : public Auth {
 public:
  explicit BenchAuth(std::string token) : token_(std::move(token)) {}
  std::optional<Creds> GetCreds() override { return Creds{token_, "u1"}; }
  void Expired() override {}
  base::Status Refresh(const base::Context&) override { return {}; }

 private:
  std::string token_;
};

// One test cloud serves the whole process: the static is set up on the first call and shared by
// the benchmarks after it. A failed start aborts, as there would be nothing to return a reference
// to. The root certificates are replaced before the first caller gets the cloud, and so before it
// can dial over wss.
testcloud::Cloud& TheCloud() {
  static auto cloud = [] {
    auto c = testcloud::Cloud::Start();
    if (!c) std::abort();
    (void)egress::SetReplacementRoots((*c)->CaPem());
    return std::move(*c);
  }();
  return *cloud;
}

// Argument 1 dials over wss, other values over ws. Each sample builds a manager of its own, so no
// sample starts from a link that is already up.
void BM_DialToConnected(benchmark::State& state) {
  bool tls = state.range(0) == 1;
  auto& cloud = TheCloud();
  std::string url = cloud.Url("companion", tls);
  auto auth = std::make_shared<BenchAuth>(cloud.state().IssueSession("u1", ""));
  benchkit::TimeDials(state, [&]() -> std::optional<double> {
    // The mutex and the condition variable are declared before the manager because its callbacks
    // hold them by reference; they must outlive it, and Stop runs before the lambda returns.
    std::mutex mu;
    std::condition_variable cv;
    Config cfg;
    cfg.auth = auth;
    cfg.device_id = "bench";
    cfg.resolver = [&](const base::Context&, const Creds&) -> base::Result<Resolution> {
      return Resolution{"connecting", url, false};
    };
    // Taking the mutex before notifying closes the gap between the waiter's look at the state and
    // its going to sleep; without it a change landing there could be missed until the 10 s bound.
    cfg.changed = [&] {
      std::lock_guard l(mu);
      cv.notify_all();
    };
    auto m = Manager::New(std::move(cfg));
    m->Start();
    auto t0 = std::chrono::steady_clock::now();
    m->Open();
    bool up;
    {
      std::unique_lock l(mu);
      up = cv.wait_for(l, std::chrono::seconds(10),
                       [&] { return m->GetSnapshot().droplet.state == "connected"; });
    }
    // Read before Stop, so that tearing the link down is not counted. When the wait ran out the
    // figure is dropped and nullopt marks the failed dial.
    double took = benchkit::MsSince(t0);
    m->Stop();
    if (!up) return std::nullopt;
    return took;
  });
}
BENCHMARK(BM_DialToConnected)->Apply(benchkit::DialRuns);

// Threads of the process while the link is up and idle, beyond those before it started.
void BM_IdleThreads(benchmark::State& state) {
  auto& cloud = TheCloud();
  std::string url = cloud.Url("companion", true);
  auto auth = std::make_shared<BenchAuth>(cloud.state().IssueSession("u1", ""));
  int held = 0;
  for (auto _ : state) {
    // The lambda brings the link up on the executor it is given and returns the function that
    // stops it, or null when the link did not come up within 10 s.
    held = benchkit::HeldThreads([&](std::shared_ptr<clock::Executor> exec) -> std::function<void()> {
      Config cfg;
      cfg.auth = auth;
      cfg.device_id = "bench";
      cfg.executor = std::move(exec);
      cfg.resolver = [url](const base::Context&, const Creds&) -> base::Result<Resolution> {
        return Resolution{"connecting", url, false};
      };
      auto m = Manager::New(std::move(cfg));
      m->Start();
      m->Open();
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!m->LinkUp() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      if (!m->LinkUp()) {
        m->Stop();
        return nullptr;
      }
      // The closure's copy of the pointer keeps the manager alive after this lambda returns, so
      // the link stays up until the closure is run.
      return [m] { m->Stop(); };
    });
    if (held < 0) {
      state.SkipWithError("no connection");
      break;
    }
  }
  state.counters["threads_held"] = held;
}
// One iteration is enough: the result is the thread counter, not the time.
BENCHMARK(BM_IdleThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes the values by copy, so sorting leaves the caller's order alone. The index is the count
// times q, rounded down and capped at the last value: of 1,000 samples, 0.5 reads index 500 and
// 0.99 reads index 990. The list must not be empty, or the size less one would wrap round.
double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

// One Stream frame as the outbox hands it over: a thought of about 300 bytes.
Json StreamData(int i) {
  // Only dedupe_key changes with i (7 gives a key ending in 1700000000007), so the frames differ
  // while their size stays the same over a run.
  return Json{
      {"source", "reflect"},
      {"type", "voice_capture"},
      {"direction", "internal"},
      {"dedupe_key", "reflect:laptop:node-bench:" + std::to_string(1700000000000 + i)},
      {"summary", "a thought put down from the laptop"},
      {"payload",
       R"({"transcript":"a thought put down from the laptop, long enough to be a real one","surface":"laptop","captured_at":"2023-11-14T22:13:20.123Z"})"},
      {"salience", 55},
      {"timestamp", "2023-11-14T22:13:20.123Z"}};
}

// Sends the same data by two routes in turn, first through the manager and then on a raw socket,
// and times each until the gateway has the frame. Alternating them within one loop lets both meet
// the same conditions.
void BM_StreamFrameVsRawWrite(benchmark::State& state) {
  auto& cloud = TheCloud();
  auto& gw = cloud.Companion();
  std::string url = cloud.Url("companion", true);
  std::string token = cloud.state().IssueSession("u1", "");
  auto auth = std::make_shared<BenchAuth>(token);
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
  m->Open();
  {
    std::unique_lock l(mu);
    // Waits for the secure link and not just for "connected", because SendStreamEventID writes
    // only on a wss session that is up.
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return m->LinkSecure(); })) {
      state.SkipWithError("no secure link");
      m->Stop();
      return;
    }
  }
  // Adds the "/ws" path unless the address already ends in it. The length is tested first: on a
  // shorter string the start position would wrap and compare would throw.
  const std::string ws = url.size() >= 3 && url.compare(url.size() - 3, 3, "/ws") == 0 ? url : url + "/ws";
  auto raw = egress::WebSocket::Dial(base::Context::Background(), ws + "?token=" + token, {});
  if (!raw) {
    state.SkipWithError("no raw socket");
    m->Stop();
    return;
  }
  constexpr int kN = 1000;
  std::vector<double> frame_us, raw_us;
  for (auto _ : state) {
    for (int i = 0; i < kN; ++i) {
      const std::string id = "sp-" + std::to_string(i);
      const Json data = StreamData(i);
      // The count is read before the clock starts, so that waiting for one more frame means
      // waiting for this one. The next send begins only after that wait, which keeps the samples
      // from overlapping.
      size_t seen = gw.Frames().size();
      auto t0 = std::chrono::steady_clock::now();
      if (!m->SendStreamEventID(id, data) || !gw.WaitFrames(seen + 1)) {
        state.SkipWithError("the frame did not arrive");
        break;
      }
      auto t1 = std::chrono::steady_clock::now();
      frame_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      // The floor: the encoded bytes of the same frame, written on a plain websocket of our own.
      std::string bytes = *EncodeStreamEvent(id, data);
      // The bytes were encoded before the clock is taken again, so the raw figure holds the write
      // and the arrival but neither the encoding nor the outbound check.
      seen = gw.Frames().size();
      t0 = std::chrono::steady_clock::now();
      if (!(*raw)->Write(base::Context::Background(), bytes) || !gw.WaitFrames(seen + 1)) {
        state.SkipWithError("the raw write did not arrive");
        break;
      }
      t1 = std::chrono::steady_clock::now();
      raw_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  m->Stop();
  // The first send may already have failed, leaving a list empty, and Percentile cannot index an
  // empty list.
  if (frame_us.empty() || raw_us.empty()) return;
  const double fm = Percentile(frame_us, 0.5), fp = Percentile(frame_us, 0.99);
  const double rm = Percentile(raw_us, 0.5), rp = Percentile(raw_us, 0.99);
  state.counters["frame_median_us"] = fm;
  state.counters["frame_p99_us"] = fp;
  state.counters["raw_median_us"] = rm;
  state.counters["raw_p99_us"] = rp;
  state.counters["ratio_median"] = fm / rm;
  state.counters["ratio_p99"] = fp / rp;
}
// A single iteration, since the body takes its 1,000 samples itself.
BENCHMARK(BM_StreamFrameVsRawWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string Text() { return "Could you look at the plan for Thursday and tell me what is missing? Thanks!"; }

void BM_EncodeMessage(benchmark::State& state) {
  std::string text = Text();
  for (auto _ : state) {
    // The id and the text are the same in each pass, so the passes do equal work; DoNotOptimize
    // keeps the compiler from dropping a result nobody reads.
    auto r = EncodeMessage("3f2b8c1e-7a4d-4e7b-9c1a-2d5e6f708192", text, false);
    benchmark::DoNotOptimize(r);
  }
  state.counters["frames_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeMessage);

void BM_CheckOutboundOn(benchmark::State& state) {
  // Encoded once outside the loop, so that only the check is timed.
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
    // With exceptions off, malformed input would give a discarded value instead of a throw.
    auto j = Json::parse(bytes, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
  state.counters["frames_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainJsonParse);

}  // namespace
}  // namespace quiv::gateway
