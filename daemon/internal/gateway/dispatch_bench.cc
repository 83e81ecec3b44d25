// Inbound stream frames through the whole dispatcher to a recording emitter, one frame per message
// and a hundred per message, beside cutting the same messages into frames alone (the floor).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/gateway/manager.h"
#include "internal/gateway/test_peer.h"

namespace quiv::gateway {
namespace {

// Counts events and ignores their content, so the emitter adds next to nothing to the measured
// dispatch time.
class CountingEmitter : public Emitter {
 public:
  void Emit(const std::string&, const Json&) override { ++n; }
  std::int64_t n = 0;
};

std::string Frame(int i) {
  return R"({"type":"stream","id":"t1","data":{"chunk":"word )" + std::to_string(i) + R"( "}})";
}

// Spreads the same 10000 frames over messages of `per` newline-joined frames: 1 gives 10000
// messages, 100 gives 100. `per` has to divide 10000; with 3 the last message would run on to
// 10002 frames and the count check in BM_HandleMessage would fail.
std::vector<std::string> Messages(int per) {
  std::vector<std::string> out;
  for (int i = 0; i < 10000; i += per) {
    std::string m;
    for (int j = 0; j < per; ++j) m += (j ? "\n" : "") + Frame(i + j);
    out.push_back(std::move(m));
  }
  return out;
}

void BM_HandleMessage(benchmark::State& state) {
  auto msgs = Messages(static_cast<int>(state.range(0)));
  auto out = std::make_shared<CountingEmitter>();
  Config cfg;
  cfg.out = out;
  auto m = Manager::New(std::move(cfg));
  // The id must match the one Frame writes into each frame.
  ManagerTestPeer::Activate(*m, "t1");
  for (auto _ : state) {
    for (const auto& msg : msgs) m->HandleMessage(msg);
    // Runs inside the timed loop, once per 10000 frames, so its cost is part of the result.
    ManagerTestPeer::ClearReply(*m);
  }
  // Demands exactly one event per frame, so a run that lost or merged events cannot report a
  // speed.
  if (out->n != 10000 * static_cast<std::int64_t>(state.iterations())) state.SkipWithError("events lost");
  state.counters["frames_per_s"] =
      benchmark::Counter(10000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandleMessage)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_SplitOnly(benchmark::State& state) {
  auto msgs = Messages(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& msg : msgs) n += Split(msg).frames.size();
    // Keeps the compiler from dropping the split as unused work.
    benchmark::DoNotOptimize(n);
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(10000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitOnly)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quiv::gateway

BENCHMARK_MAIN();
